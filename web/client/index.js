// The web page's side of the local Oskel Cindermoor service: one promise per operation, the
// digest and the confirmation code of a signature made in the page, the version check, busy
// retries, and errors that name what went wrong (see README.md beside this file).

import { asBytes, confirmationCode, fromBase64, sha384, toBase64 } from './bytes.js';
import {
  BusyError, CindermoorError, ConsentError, DEVELOPMENT_ORIGIN, PRODUCTION_ORIGIN,
  ProtocolError, SERVICE_URL, VersionError, browserEngine, diagnose, isLoopbackOrigin,
  pendingError, replyError,
} from './errors.js';

export * from './bytes.js';
export * from './errors.js';

/** The protocol version this client speaks. */
export const PROTOCOL_VERSION = '0.3.0';

/** The names under which browsers expose the local network permission, newest first. */
export const PERMISSION_NAMES = Object.freeze(['loopback-network', 'local-network-access']);

const CERT_SHA256 = /^[0-9a-f]{64}$/;

// What a refusal that reaches the page means (the others carry no CORS headers).
const REFUSALS = {
  400: 'the service could not decode the request body',
  403: 'the service refused the page\'s origin',
  404: 'the service has no such path',
  405: 'the service takes only POST',
  413: 'the request body is over the service\'s limit (is the signer\'s name very long?)',
  415: 'the service takes only application/json',
  421: 'the service answers only the Host 127.0.0.1:47613',
  431: 'the request headers are too large',
};

/**
 * True when a service speaking `serviceVersion` understands this client: the same major
 * version, and while the major version is 0 the same minor version too (semantic versioning).
 */
export function compatibleVersion(serviceVersion, clientVersion = PROTOCOL_VERSION) {
  const parse = (v) => /^(\d+)\.(\d+)\.(\d+)$/.exec(v)?.slice(1).map(Number);
  const s = typeof serviceVersion === 'string' ? parse(serviceVersion) : undefined;
  const c = parse(clientVersion);
  if (!s || !c) return false;
  return s[0] === c[0] && (c[0] !== 0 || s[1] === c[1]);
}

/**
 * The waits in milliseconds before each retry of a "busy" call: `retries` waits, doubling from
 * `delay`, none longer than `maxDelay`. An empty list means no retry.
 */
export function retryDelays({ retries = 0, delay = 500, maxDelay = 8000 } = {}) {
  return Array.from({ length: Math.max(0, retries) }, (_, i) => Math.min(maxDelay, delay * 2 ** i));
}

/** A client of the local service. All options are optional; see index.d.ts for each. */
export class CindermoorClient {
  constructor(options = {}) {
    this.baseURL = (options.baseURL ?? SERVICE_URL).replace(/\/+$/, '');
    this.allowedOrigins = [...(options.allowedOrigins ?? [PRODUCTION_ORIGIN, DEVELOPMENT_ORIGIN])];
    this.pageOrigin = 'pageOrigin' in options ? options.pageOrigin : globalThis.location?.origin;
    this.permissionWait = options.permissionWait ?? 60_000;
    this.busy = { retries: options.busyRetries ?? 0, delay: options.busyDelay ?? 500,
                  maxDelay: options.busyMaxDelay ?? 8000 };
    this.checkVersion = options.checkVersion ?? true;
    this.consent = options.consent ?? (() => true);
    this._fetch = options.fetch ?? globalThis.fetch?.bind(globalThis);
    this._permissions = 'permissions' in options ? options.permissions
                                                  : globalThis.navigator?.permissions;
    this._subtle = options.subtle ?? globalThis.crypto?.subtle;
    this.engine = options.engine ?? browserEngine(globalThis.navigator);
  }

  /** The service's version and whether it can sign. Touches no card, needs no consent. */
  async hello(options = {}) {
    const reply = await this._call('/v1/hello', {}, options);
    return { version: reply.version, sign: reply.sign === true };
  }

  /** The identity files of the card, as bytes and as the service's Base64. */
  async read(options = {}) {
    const reply = await this._cardCall('read', '/v1/read', {}, options);
    return { version: reply.version, ...files(reply, ['id', 'address', 'idSig', 'addressSig', 'rrnCert']) };
  }

  /** The signing certificate, its CA certificate (when the card has one) and its identifier. */
  async signCertificate(options = {}) {
    const reply = await this._cardCall('signCertificate', '/v1/sign-cert', {}, options);
    if (typeof reply.certSha256 !== 'string' || !CERT_SHA256.test(reply.certSha256) || !reply.cert) {
      throw new ProtocolError('the certificate reply lacks cert or certSha256', 200);
    }
    return { version: reply.version, certSha256: reply.certSha256, ...files(reply, ['cert', 'caCert']) };
  }

  /**
   * Has the card sign a document after the holder typed the PIN into the service's dialog.
   * `document` is the document's bytes (or a Blob), hashed here with SHA-384, or
   * `{digest}` with its 48-byte SHA-384 digest. `name` is the signer's name the dialog shows.
   * `certificate` is the result of signCertificate() or its certSha256; when left out, the
   * client asks for it first. `options.onConfirmationCode(code, digest)` is called before the
   * request goes out, so the page can show the code the dialog shows.
   */
  async sign(document, name, certificate, options = {}) {
    if (typeof name !== 'string' || name.trim() === '') {
      throw new TypeError('sign: the signer\'s name must be a non-empty text');
    }
    const digest = document !== null && typeof document === 'object' && 'digest' in document
      ? new Uint8Array(asBytes(document.digest))
      : await sha384(document, this._subtle);
    if (digest.length !== 48) throw new TypeError('sign: the digest must be 48 bytes (SHA-384)');
    if (certificate === undefined || certificate === null) {
      certificate = await this.signCertificate(options);
    }
    const certSha256 = typeof certificate === 'string' ? certificate : certificate.certSha256;
    if (typeof certSha256 !== 'string' || !CERT_SHA256.test(certSha256)) {
      throw new TypeError('sign: certificate must be the result of signCertificate() or its certSha256');
    }
    const code = confirmationCode(digest);
    options.onConfirmationCode?.(code, digest);
    const reply = await this._cardCall('sign', '/v1/sign',
                                       { digest: toBase64(digest), name, certSha256 }, options);
    const { signature, base64 } = files(reply, ['signature']);
    if (!signature || signature.length !== 96) {
      throw new ProtocolError('the signature reply lacks a 96-byte signature', 200);
    }
    return { version: reply.version, signature, digest, confirmationCode: code,
             certSha256: reply.certSha256 ?? certSha256,
             base64: { ...base64, digest: toBase64(digest) } };
  }

  // A card operation: consent first, then the call, retried while the service is busy.
  async _cardCall(operation, path, body, options) {
    if (!(await this.consent(operation))) {
      throw new ConsentError('consent', 'the holder did not agree to this operation',
                             { ok: false, code: 'consent' });
    }
    const delays = retryDelays({ ...this.busy, retries: options.busyRetries ?? this.busy.retries });
    for (let attempt = 0; ; attempt++) {
      try {
        return await this._call(path, { consent: true, ...body }, options);
      } catch (error) {
        if (!(error instanceof BusyError) || attempt >= delays.length) throw error;
        await sleep(delays[attempt], options.signal);
      }
    }
  }

  // One POST to the service: the JSON reply of an "ok" answer, or a CindermoorError.
  async _call(path, body, options) {
    if (!this._fetch) throw new CindermoorError('not_running', 'this environment has no fetch()');
    const state = await this._permissionState();
    const controller = new AbortController();
    const forward = () => controller.abort(options.signal.reason);
    options.signal?.throwIfAborted();
    options.signal?.addEventListener('abort', forward, { once: true });
    let watch = null;
    try {
      const request = this._fetch(this.baseURL + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        mode: 'cors',
        credentials: 'omit',
        cache: 'no-store',
        // Chromium: the request goes to the loopback address space (asked for by the local
        // network access permission); other browsers ignore the member.
        targetAddressSpace: 'loopback',
        signal: controller.signal,
      });
      let response;
      if (state.value === 'prompt') {
        watch = this._watchPrompt(state, controller);
        response = await Promise.race([request, watch.given]);
      } else {
        response = await request;
      }
      watch?.stop();
      return await this._reply(response);
    } catch (error) {
      watch?.stop();
      if (options.signal?.aborted) throw options.signal.reason;
      if (error instanceof CindermoorError) throw error;
      throw this._diagnose(error, (await this._permissionState()).value);
    } finally {
      options.signal?.removeEventListener('abort', forward);
    }
  }

  // While the browser may be showing its permission prompt, the fetch stays pending. Gives up
  // after permissionWait unless the permission was granted meanwhile (a granted call may wait
  // long on purpose: the PIN dialog), and aborts the request so that it cannot reach the card
  // later with nobody waiting for it. A denial seen meanwhile ends the wait at once.
  _watchPrompt(state, controller) {
    let timer = null;
    let stopped = false;
    const given = new Promise((_, reject) => {
      const check = async (final) => {
        const now = (await this._permissionState()).value;
        if (stopped || now === 'granted' || (!final && now !== 'denied')) return;
        const error = now === 'denied'
          ? this._diagnose(null, now)
          : pendingError(this.permissionWait,
                         { baseURL: this.baseURL, pageOrigin: this.pageOrigin, permission: now,
                           engine: this.engine });
        controller.abort(error);
        reject(error);
      };
      timer = setTimeout(() => check(true), this.permissionWait);
      if (state.status) state.status.onchange = () => check(false);
    });
    given.catch(() => {});
    return {
      given,
      stop: () => {
        stopped = true;
        clearTimeout(timer);
        if (state.status) state.status.onchange = null;
      },
    };
  }

  // The local network permission's state (`value`) and its status object, or a null `value`
  // when the permission does not apply (a page on loopback) or the browser does not tell.
  async _permissionState() {
    if (!this._permissions || isLoopbackOrigin(this.pageOrigin)) return { value: null };
    for (const name of PERMISSION_NAMES) {
      try {
        const status = await this._permissions.query({ name });
        return { value: status.state, status };
      } catch {
        // This browser does not know the name: try the next.
      }
    }
    return { value: null };
  }

  _diagnose(cause, permission) {
    return diagnose({ cause, baseURL: this.baseURL, pageOrigin: this.pageOrigin,
                      allowedOrigins: this.allowedOrigins, permission, engine: this.engine });
  }

  async _reply(response) {
    if (response.status !== 200) {
      const meaning = REFUSALS[response.status] ?? 'the service refused the request';
      throw new ProtocolError(`HTTP ${response.status}: ${meaning}`, response.status);
    }
    let reply;
    try {
      reply = await response.json();
    } catch (cause) {
      throw new ProtocolError('the reply is not JSON', response.status, { cause });
    }
    if (reply === null || typeof reply !== 'object' || typeof reply.ok !== 'boolean') {
      throw new ProtocolError('the reply has no "ok" member', response.status);
    }
    if (this.checkVersion && !compatibleVersion(reply.version)) {
      throw new VersionError(reply.version, PROTOCOL_VERSION);
    }
    if (!reply.ok) throw replyError(reply);
    return reply;
  }
}

// The named Base64 members of a reply as bytes, and as the Base64 texts under `base64`. A member
// the service left out (an empty file) is left out here too.
function files(reply, names) {
  const out = { base64: {} };
  for (const name of names) {
    const text = reply[name];
    if (typeof text !== 'string' || text === '') continue;
    try {
      out[name] = fromBase64(text);
    } catch (cause) {
      throw new ProtocolError(`the reply's ${name} is not Base64`, 200, { cause });
    }
    out.base64[name] = text;
  }
  return out;
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    signal?.throwIfAborted();
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(timer);
      reject(signal.reason);
    }, { once: true });
  });
}

