// The production page of the browser tests: each scenario runs the client as a web application
// would and answers plain JSON (bytes in Base64, errors as their code, class and message), so the
// test can read it through the DevTools protocol (`run(...)`) or, with ?run=a,b&report, from
// what the page posts to /result.

import { CindermoorClient, toBase64 } from '/client/index.js';

const DOCUMENT = new TextEncoder().encode('The holder agrees to the terms, version 7.\n');
const SIGNER = 'Tamsin Specimen';

function failure(error) {
  return {
    error: {
      code: error?.code ?? null,
      name: error?.name ?? typeof error,
      message: String(error?.message ?? error),
      cause: error?.cause === undefined ? null : String(error.cause),
      permission: error?.details?.permission ?? null,
    },
  };
}

// One DER element (ITU-T X.690) at `pos`: its tag, where its contents start, where it ends.
function element(bytes, pos) {
  let length = bytes[pos + 1];
  let head = 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[pos + 2 + i];
    head += count;
  }
  return { tag: bytes[pos], body: pos + head, end: pos + head + length };
}

// The subjectPublicKeyInfo of an X.509 certificate (RFC 5280, section 4.1): the seventh field of
// tbsCertificate, or the sixth when the explicit version is left out.
function publicKeyInfo(cert) {
  const tbs = element(cert, element(cert, 0).body);
  let pos = tbs.body;
  if (element(cert, pos).tag === 0xa0) pos = element(cert, pos).end;
  for (let i = 0; i < 5; i++) pos = element(cert, pos).end; // serial ... subject
  return cert.slice(pos, element(cert, pos).end);
}

async function verify(cert, signature, document) {
  const key = await crypto.subtle.importKey('spki', publicKeyInfo(cert),
                                            { name: 'ECDSA', namedCurve: 'P-384' }, false,
                                            ['verify']);
  // The card's signature is the raw r || s that WebCrypto takes for ECDSA.
  return crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-384' }, key, signature, document);
}

const scenarios = {
  async hello(client) {
    return { hello: await client.hello() };
  },
  async read(client) {
    const hello = await client.hello();
    const read = await client.read();
    return { hello, files: read.base64 };
  },
  async sign(client) {
    const certificate = await client.signCertificate();
    let shown = null;
    const signed = await client.sign(DOCUMENT, SIGNER, certificate, {
      onConfirmationCode: (code) => { shown = code; },
    });
    return {
      cert: certificate.base64.cert,
      certSha256: certificate.certSha256,
      digest: signed.base64.digest,
      signature: signed.base64.signature,
      confirmationCode: signed.confirmationCode,
      shown,
      verified: await verify(certificate.cert, signed.signature, DOCUMENT),
      document: toBase64(DOCUMENT),
    };
  },
};

const query = new URLSearchParams(location.search);
// ?production=ORIGIN: the production origin of the service under test, when not the client's.
const allowed = query.has('production') ? { allowedOrigins: [query.get('production')] } : {};
// ?wait=MS: how long a call may stay pending on the browser's permission prompt.
if (query.has('wait')) allowed.permissionWait = Number(query.get('wait'));

// Runs one scenario with a new client (`options` go to its constructor); never throws.
async function run(name, options = {}) {
  try {
    return { ok: true, ...(await scenarios[name](new CindermoorClient({ ...allowed, ...options }))) };
  } catch (error) {
    return { ok: false, ...failure(error) };
  }
}
window.run = run;

// ?run=read,sign&report: runs the scenarios in turn and posts what they answered to /result.
if (query.has('run')) {
  (async () => {
    const results = {};
    for (const name of query.get('run').split(',')) results[name] = await run(name);
    document.getElementById('outcome').textContent = JSON.stringify(results);
    if (query.has('report')) {
      await fetch('/result', { method: 'POST', body: JSON.stringify(results) });
    }
  })();
}
