// The client against a fake fetch and a fake permissions object: reply codes to error classes,
// the requests it sends, the version check, busy retries, and the diagnosis of a call that got
// no answer (wrong address, wrong origin, permission denied or still asked, not running).

import assert from 'node:assert/strict';
import { createHash, webcrypto } from 'node:crypto';
import { test } from 'node:test';

import {
  BadRequestError, BrowserBlockedError, BusyError, CancelledError, CardError, CindermoorClient,
  CindermoorError, ConsentError, NotRunningError, PermissionDeniedError, PermissionPendingError,
  PinError, ProtocolError, ServiceError, SignCertError, SignUnsupportedError, VersionError,
  WrongAddressError, WrongOriginError, browserEngine, compatibleVersion, retryDelays, toBase64,
} from '../index.js';

const PAGE = 'https://oskel.mesk';
const CERT_SHA256 = 'ab'.repeat(32);
const SIGNATURE = Uint8Array.from({ length: 96 }, (_, i) => i + 1);

// A fetch that answers each call with the next of `answers`: a reply object (sent as JSON with
// status 200 and the version filled in), {status}, an Error to throw, or a function of the call.
function fakeFetch(...answers) {
  const calls = [];
  const fetch = async (url, init) => {
    const call = { url, init, body: JSON.parse(init.body) };
    calls.push(call);
    let answer = answers.length > 1 ? answers.shift() : answers[0];
    if (typeof answer === 'function') answer = await answer(call);
    if (answer instanceof Error) throw answer;
    if (answer.status) return { status: answer.status, json: async () => { throw new SyntaxError(); } };
    return { status: 200, json: async () => ({ version: '0.3.0', ...answer }) };
  };
  return { fetch, calls };
}

// navigator.permissions as far as the client uses it; `state` may change during a test.
function fakePermissions(state, known = ['loopback-network']) {
  const status = { state, onchange: null };
  return {
    status,
    asked: [],
    async query({ name }) {
      this.asked.push(name);
      if (!known.includes(name)) throw new TypeError(`unknown permission ${name}`);
      return status;
    },
    set(next) {
      status.state = next;
      status.onchange?.();
    },
  };
}

const client = (options) => new CindermoorClient({
  pageOrigin: PAGE, permissions: null, subtle: webcrypto.subtle, engine: 'chromium', ...options,
});

test('every reply code rejects with its error class, carrying the code', async (t) => {
  const table = [
    ['consent', ConsentError], ['busy', BusyError], ['no_reader', CardError],
    ['no_card', CardError], ['not_eid', CardError], ['card_error', CardError],
    ['no_sign_cert', SignCertError], ['card_unsupported', SignCertError],
    ['cert_changed', SignCertError], ['pin_wrong', PinError], ['pin_blocked', PinError],
    ['pin_format', PinError], ['cancelled', CancelledError],
    ['sign_unsupported', SignUnsupportedError], ['bad_request', BadRequestError],
    ['a_code_from_a_newer_service', ServiceError],
  ];
  for (const [code, Class] of table) {
    await t.test(code, async () => {
      const { fetch } = fakeFetch({ ok: false, code });
      const error = await client({ fetch }).read().catch((e) => e);
      assert.ok(error instanceof Class, `${error}`);
      assert.ok(error instanceof ServiceError && error instanceof CindermoorError);
      assert.equal(error.code, code);
      assert.equal(error.reply.code, code);
      // A page shows `${e.code}: ${e.message}` or the message alone: either way once.
      assert.ok(!error.message.includes(`${code}:`), error.message);
      assert.equal(error.triesLeft, undefined);
    });
  }
  await t.test('triesLeft 0 is kept', async () => {
    const { fetch } = fakeFetch({ ok: false, code: 'pin_blocked', triesLeft: 0 });
    const error = await client({ fetch }).sign({ digest: new Uint8Array(48) }, 'A', CERT_SHA256)
      .catch((e) => e);
    assert.ok(error instanceof PinError);
    assert.equal(error.triesLeft, 0);
    assert.match(error.message, /tries left: 0/);
  });
});

test('read: the consent flag, the request as the service wants it, files as bytes and Base64', async () => {
  const id = new TextEncoder().encode('\x01\x03abc');
  const { fetch, calls } = fakeFetch({ ok: true, id: toBase64(id), idSig: 'AAEC' });
  const got = await client({ fetch }).read();
  assert.equal(calls.length, 1);
  const [{ url, init, body }] = calls;
  assert.equal(url, 'http://127.0.0.1:47613/v1/read');
  assert.equal(init.method, 'POST');
  assert.equal(init.headers['Content-Type'], 'application/json');
  assert.equal(init.targetAddressSpace, 'loopback');
  assert.deepEqual(body, { consent: true });
  assert.deepEqual(got.id, id);
  assert.deepEqual(got.idSig, Uint8Array.of(0, 1, 2));
  assert.deepEqual(got.base64, { id: toBase64(id), idSig: 'AAEC' });
  assert.ok(!('address' in got), 'a file the service left out is left out');
});

test('consent: a page that says no sends nothing; hello needs none', async () => {
  const { fetch, calls } = fakeFetch({ ok: true, sign: true });
  const asked = [];
  const c = client({ fetch, consent: async (op) => { asked.push(op); return false; } });
  await assert.rejects(c.read(), (e) => e instanceof ConsentError && e.code === 'consent' &&
                                        !e.message.includes('consent:'));
  await assert.rejects(c.sign({ digest: new Uint8Array(48) }, 'A', CERT_SHA256), ConsentError);
  assert.deepEqual(asked, ['read', 'sign']);
  assert.equal(calls.length, 0);
  assert.deepEqual(await c.hello(), { version: '0.3.0', sign: true });
  assert.deepEqual(calls[0].body, {});
});

test('sign: hashes the document, shows the code first, sends digest, name and identifier', async () => {
  const doc = new TextEncoder().encode('contract text');
  const digest = new Uint8Array(createHash('sha384').update(doc).digest());
  const events = [];
  const { fetch, calls } = fakeFetch(
    { ok: true, cert: 'MIIB', certSha256: CERT_SHA256 },
    (call) => {
      events.push('request');
      return { ok: true, certSha256: call.body.certSha256, signature: toBase64(SIGNATURE) };
    });
  const got = await client({ fetch }).sign(doc, 'Tamsin Specimen', undefined, {
    onConfirmationCode: (code, d) => events.push(code, d),
  });
  // No certificate given: the client asked for it first.
  assert.deepEqual(calls.map((c) => new URL(c.url).pathname), ['/v1/sign-cert', '/v1/sign']);
  assert.deepEqual(calls[1].body, {
    consent: true, digest: toBase64(digest), name: 'Tamsin Specimen', certSha256: CERT_SHA256,
  });
  const code = Buffer.from(digest.subarray(0, 4)).toString('hex').toUpperCase().replace(/^(.{4})/, '$1 ');
  assert.deepEqual(events, [code, digest, 'request']);
  assert.deepEqual(got.signature, SIGNATURE);
  assert.deepEqual(got.digest, digest);
  assert.equal(got.confirmationCode, code);
  assert.equal(got.base64.signature, toBase64(SIGNATURE));
});

test('sign: arguments the service would refuse fail before any request', async (t) => {
  const { fetch, calls } = fakeFetch({ ok: true });
  const c = client({ fetch });
  for (const [name, args] of [
    ['47-byte digest', [{ digest: new Uint8Array(47) }, 'A', CERT_SHA256]],
    ['49-byte digest', [{ digest: new Uint8Array(49) }, 'A', CERT_SHA256]],
    ['blank name', [{ digest: new Uint8Array(48) }, '  ', CERT_SHA256]],
    ['upper-case identifier', [{ digest: new Uint8Array(48) }, 'A', CERT_SHA256.toUpperCase()]],
    ['short identifier', [{ digest: new Uint8Array(48) }, 'A', { certSha256: 'ab' }]],
    ['document not bytes', ['text', 'A', CERT_SHA256]],
  ]) {
    await t.test(name, () => assert.rejects(c.sign(...args), TypeError));
  }
  assert.equal(calls.length, 0);
});

test('replies that are not usable reject with ProtocolError or VersionError', async (t) => {
  for (const [name, answer, Class, check] of [
    ['413 refusal', { status: 413 }, ProtocolError, (e) => e.status === 413 && /limit/.test(e.message)],
    ['no ok member', { version: '0.3.0' }, ProtocolError, (e) => e.status === 200],
    ['newer minor version', { ok: true, version: '0.4.0' }, VersionError, (e) => e.serviceVersion === '0.4.0'],
    ['no version', { ok: true, version: undefined }, VersionError, (e) => e.code === 'version'],
    ['bad Base64', { ok: true, id: 'Zg' }, ProtocolError, (e) => /id/.test(e.message)],
  ]) {
    await t.test(name, async () => {
      const { fetch } = fakeFetch(answer);
      const error = await client({ fetch }).read().catch((e) => e);
      assert.ok(error instanceof Class, `${error}`);
      assert.ok(check(error), error.message);
    });
  }
  await t.test('the version check can be turned off', async () => {
    const { fetch } = fakeFetch({ ok: true, version: '9.0.0' });
    assert.equal((await client({ fetch, checkVersion: false }).hello()).version, '9.0.0');
  });
});

test('compatible versions: same major, and same minor below 1.0', () => {
  for (const [service, client_, want] of [
    ['0.3.0', '0.3.0', true], ['0.3.9', '0.3.0', true], ['0.4.0', '0.3.0', false],
    ['1.0.0', '0.3.0', false], ['1.4.2', '1.0.0', true], ['2.0.0', '1.9.0', false],
    ['0.3', '0.3.0', false], [undefined, '0.3.0', false], ['v0.3.0', '0.3.0', false],
  ]) {
    assert.equal(compatibleVersion(service, client_), want, `${service} for ${client_}`);
  }
});

test('busy: bounded retries with doubling waits; other errors are not retried', async (t) => {
  assert.deepEqual(retryDelays({}), []);
  assert.deepEqual(retryDelays({ retries: 5, delay: 100, maxDelay: 500 }), [100, 200, 400, 500, 500]);
  assert.deepEqual(retryDelays({ retries: -1 }), []);

  const busy = { ok: false, code: 'busy' };
  for (const [name, retries, answers, calls, outcome] of [
    ['succeeds on the third try', 2, [busy, busy, { ok: true }], 3, null],
    ['gives up after the retries', 1, [busy, busy, { ok: true }], 2, BusyError],
    ['no retry by default', undefined, [busy, { ok: true }], 1, BusyError],
    ['a card error is final', 3, [{ ok: false, code: 'no_card' }, { ok: true }], 1, CardError],
  ]) {
    await t.test(name, async () => {
      const { fetch, calls: made } = fakeFetch(...answers);
      const c = client({ fetch, busyRetries: retries, busyDelay: 1 });
      const result = await c.read().then(() => null, (e) => e.constructor);
      assert.equal(result, outcome);
      assert.equal(made.length, calls);
    });
  }
  await t.test('per call', async () => {
    const { fetch, calls } = fakeFetch(busy, { ok: true });
    await client({ fetch, busyDelay: 1 }).read({ busyRetries: 1 });
    assert.equal(calls.length, 2);
  });
});

test('a call without an answer is diagnosed from the address, the origin and the permission', async (t) => {
  const failed = new TypeError('Failed to fetch');
  const table = [
    // name, client options, permission state (undefined: no permission API), class, message
    ['localhost as the service address', { baseURL: 'http://localhost:47613' }, 'granted',
     WrongAddressError, /421.*127\.0\.0\.1:47613, never localhost/],
    ['IPv6 loopback', { baseURL: 'http://[::1]:47613' }, 'granted', WrongAddressError, /IPv4/],
    ['another port', { baseURL: 'http://127.0.0.1:8080' }, 'granted', WrongAddressError, /47613/],
    ['https to the service', { baseURL: 'https://127.0.0.1:47613' }, 'granted', WrongAddressError, /plain http/],
    ['page on 127.0.0.1:3000', { pageOrigin: 'http://127.0.0.1:3000' }, undefined,
     WrongOriginError, /exactly http:\/\/localhost:3000.*403/],
    ['page on 0.0.0.0:3000', { pageOrigin: 'http://0.0.0.0:3000' }, undefined,
     WrongOriginError, /exactly http:\/\/localhost:3000/],
    ['page on another port', { pageOrigin: 'http://localhost:3001' }, undefined,
     WrongOriginError, /localhost:3000/],
    ['page with a trailing www', { pageOrigin: 'https://www.oskel.mesk' }, 'granted',
     WrongOriginError, /exactly https:\/\/oskel\.mesk.*403/],
    ['file: page', { pageOrigin: 'null' }, undefined, WrongOriginError, /serve it/],
    ['permission denied', {}, 'denied', PermissionDeniedError, /local network access/],
    ['permission granted', {}, 'granted', NotRunningError, /not answer.*blocked/],
    ['no permission API', {}, undefined, NotRunningError, /not answer.*blocked/],
    ['prompt dismissed or never shown', {}, 'prompt', NotRunningError, /either.*allow local network/],
    ['dev page: no permission applies', { pageOrigin: 'http://localhost:3000' }, 'denied',
     NotRunningError, /-dev/],
    ['own origin list', { pageOrigin: 'https://app.example', allowedOrigins: ['https://app.example'] },
     'denied', PermissionDeniedError, /denied/],
    // WebKit fails every call of an https page to http://127.0.0.1 without trying.
    ['WebKit, production page', { engine: 'webkit' }, undefined, BrowserBlockedError,
     /WebKit.*Firefox or a Chromium-based browser/],
    ['WebKit, development page: nothing blocks loopback to loopback',
     { engine: 'webkit', pageOrigin: 'http://localhost:3000' }, undefined, NotRunningError, /-dev/],
    ['WebKit, wrong origin: the page\'s own fault first', { engine: 'webkit', pageOrigin: 'https://www.oskel.mesk' },
     undefined, WrongOriginError, /exactly https:\/\/oskel\.mesk/],
    ['WebKit, wrong address', { engine: 'webkit', baseURL: 'http://localhost:47613' }, undefined,
     WrongAddressError, /never localhost/],
  ];
  for (const [name, options, state, Class, message] of table) {
    await t.test(name, async () => {
      const { fetch } = fakeFetch(failed);
      const permissions = state === undefined ? null : fakePermissions(state);
      const error = await client({ fetch, permissions, ...options }).hello().catch((e) => e);
      assert.ok(error instanceof Class, `${error}`);
      assert.match(error.message, message);
      assert.equal(error.cause, failed);
      assert.equal(error.details.engine, options.engine ?? 'chromium');
    });
  }
  await t.test('the older permission name is asked when the newer is unknown', async () => {
    const { fetch } = fakeFetch(failed);
    const permissions = fakePermissions('denied', ['local-network-access']);
    await assert.rejects(client({ fetch, permissions }).hello(), PermissionDeniedError);
    assert.deepEqual(permissions.asked.slice(0, 2), ['loopback-network', 'local-network-access']);
  });
});

// A fetch that stays pending, as browsers leave it while their permission prompt is open,
// until it is aborted or `release` answers it. `started` resolves once the request is made.
function pendingFetch() {
  let release;
  let started;
  const state = { signal: null, started: new Promise((r) => { started = r; }) };
  const fetch = (url, init) => new Promise((resolve, reject) => {
    state.signal = init.signal;
    init.signal.addEventListener('abort', () => reject(init.signal.reason));
    release = () => resolve({ status: 200, json: async () => ({ ok: true, version: '0.3.0' }) });
    started();
  });
  return { fetch, state, release: () => release() };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('while the browser asks for the permission', async (t) => {
  await t.test('the call gives up after the wait and aborts the request', async () => {
    const { fetch, state } = pendingFetch();
    const c = client({ fetch, permissions: fakePermissions('prompt'), permissionWait: 20 });
    const error = await c.read().catch((e) => e);
    assert.ok(error instanceof PermissionPendingError, `${error}`);
    assert.equal(error.code, 'permission_pending');
    assert.ok(state.signal.aborted, 'a late grant must not reach the card');
  });
  await t.test('a grant during the wait lets the call wait on (the PIN dialog may be open)', async () => {
    const { fetch, state, release } = pendingFetch();
    const permissions = fakePermissions('prompt');
    const call = client({ fetch, permissions, permissionWait: 20 }).read();
    await state.started;
    permissions.set('granted');
    await sleep(60);
    assert.ok(!state.signal.aborted);
    release();
    assert.equal((await call).version, '0.3.0');
  });
  await t.test('a page on loopback waits on: no permission applies there', async () => {
    const { fetch, state, release } = pendingFetch();
    const permissions = fakePermissions('prompt');
    const call = client({ fetch, permissions, permissionWait: 20, pageOrigin: 'http://localhost:3000' }).read();
    await state.started;
    await sleep(60);
    release();
    assert.equal((await call).version, '0.3.0');
  });
  await t.test('a denial during the wait ends it at once', async () => {
    const { fetch, state } = pendingFetch();
    const permissions = fakePermissions('prompt');
    const call = client({ fetch, permissions, permissionWait: 60_000 }).read();
    await state.started;
    permissions.set('denied');
    const error = await Promise.race([call.catch((e) => e), sleep(1000).then(() => 'still waiting')]);
    assert.ok(error instanceof PermissionDeniedError, `${error}`);
    assert.ok(state.signal.aborted);
  });
  await t.test('the caller\'s abort wins and is passed on as it is', async () => {
    const { fetch, state } = pendingFetch();
    const controller = new AbortController();
    const call = client({ fetch, permissions: fakePermissions('prompt'), permissionWait: 60_000 })
      .read({ signal: controller.signal });
    await state.started;
    controller.abort(new Error('page closed the form'));
    await assert.rejects(call, /page closed the form/);
  });
});

test('the browser engine, from what each engine puts in navigator', () => {
  const safari = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15';
  const chromeOnIphone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/126.0.6478.54 Mobile/15E148 Safari/604.1';
  const chromium = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 Safari/537.36';
  const firefox = 'Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0';
  for (const [name, navigator, engine] of [
    // WebKitGTK 2.50's MiniBrowser, as the WebKit browser test sees it.
    ['WebKitGTK', { vendor: 'Apple Computer, Inc.', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15' }, 'webkit'],
    ['Safari', { vendor: 'Apple Computer, Inc.', userAgent: safari }, 'webkit'],
    ['Chrome on iPhone (WebKit underneath)', { vendor: 'Apple Computer, Inc.', userAgent: chromeOnIphone }, 'webkit'],
    ['Chromium', { vendor: 'Google Inc.', userAgent: chromium, userAgentData: {} }, 'chromium'],
    ['Chromium on a page without userAgentData', { vendor: 'Google Inc.', userAgent: chromium }, 'chromium'],
    ['Firefox', { vendor: '', userAgent: firefox }, 'gecko'],
    ['something else', { vendor: 'Other', userAgent: 'Other/1.0' }, 'unknown'],
    ['no navigator (node, a worker without one)', null, 'unknown'],
  ]) {
    assert.equal(browserEngine(navigator), engine, name);
  }
});
