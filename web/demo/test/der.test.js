// The demo's certificate walker and signature check on a P-384 certificate made for this test,
// against node's own X.509 parser and its ECDSA signer.

import assert from 'node:assert/strict';
import { X509Certificate, createPrivateKey, sign, webcrypto } from 'node:crypto';
import { test } from 'node:test';

import { certificateParts, element, nameText, records, validityText, verifySignature } from '../der.js';
import { certificateTimeText } from '../fields.js';

// openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -set_serial 0x1234
//   -subj "/C=BE/O=Oskel Test/CN=Tamsin Specimen (Signature)" -addext keyUsage=critical,nonRepudiation
const CERT = Buffer.from(
  'MIICHzCCAaagAwIBAgICEjQwCgYIKoZIzj0EAwIwSDELMAkGA1UEBhMCQkUxEzARBgNVBAoMCk9za2VsIFRlc3Qx' +
  'JDAiBgNVBAMMG1RhbXNpbiBTcGVjaW1lbiAoU2lnbmF0dXJlKTAeFw0yNjEyMTYyMDE2MzRaFw0zNjEyMTMyMDE2' +
  'MzRaMEgxCzAJBgNVBAYTAkJFMRMwEQYDVQQKDApPc2tlbCBUZXN0MSQwIgYDVQQDDBtUYW1zaW4gU3BlY2ltZW4g' +
  'KFNpZ25hdHVyZSkwdjAQBgcqhkjOPQIBBgUrgQQAIgNiAAQKkfYw7R5Bv+hMHV+qa74DtCa2dLovHWX4yaNtcCN9' +
  'Vc/7CGj9o7Swt1cOspZKbo1Qs0sQ1ZMnSkQGf2LJxLl9cO8LNtWkDuPLfWn0vX1jRvYUwQ256BJ1FAaO2Y4PwBij' +
  'YzBhMB0GA1UdDgQWBBQTFeUl1oNixkBaLDHGNhEMJGx6JjAfBgNVHSMEGDAWgBQTFeUl1oNixkBaLDHGNhEMJGx6' +
  'JjAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIGQDAKBggqhkjOPQQDAgNnADBkAjARL2vpP9JFMv0Wwf60' +
  'RxZXP1WG5PiRwesaYRhpUNw5yF2wRb2KuHhhw/Wq7+ry+VwCMELvzq901B5pB/Gnu5mDwVwXk82KEHE4SaI7Oq6d' +
  'VSGKGhocG9k46niiExdVhDxLRA==', 'base64');
const KEY = createPrivateKey(
  '-----BEGIN PRIVATE KEY-----\n' +
  'MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAWLGJAe3BFuApT/zMb\n' +
  '8OTl1J9s1AOPJ+1Vm+YKpqtuTdnxoda+2Clcjdz3ujLHQ+qhZANiAAQKkfYw7R5B\n' +
  'v+hMHV+qa74DtCa2dLovHWX4yaNtcCN9Vc/7CGj9o7Swt1cOspZKbo1Qs0sQ1ZMn\n' +
  'SkQGf2LJxLl9cO8LNtWkDuPLfWn0vX1jRvYUwQ256BJ1FAaO2Y4PwBg=\n' +
  '-----END PRIVATE KEY-----\n');

test('the certificate walker finds what node\'s X.509 parser finds', () => {
  const der = new Uint8Array(CERT);
  const node = new X509Certificate(CERT);
  const parts = certificateParts(der);
  assert.deepEqual(Buffer.from(parts.subjectPublicKeyInfo),
                   node.publicKey.export({ type: 'spki', format: 'der' }));
  assert.equal(nameText(parts.subject), 'C=BE, O=Oskel Test, CN=Tamsin Specimen (Signature)');
  assert.equal(nameText(parts.issuer), nameText(parts.subject));
  assert.deepEqual(Buffer.from(parts.serial).toString('hex'), '1234');
  const [from, until] = validityText(parts.validity);
  assert.equal(new Date(node.validFrom).getTime(), utc(from));
  assert.equal(new Date(node.validTo).getTime(), utc(until));
  assert.deepEqual([from, until].map(certificateTimeText),
                   ['16 December 2026, 20:16 UTC', '13 December 2036, 20:16 UTC']);
});

// A UTCTime "YYMMDDHHMMSSZ" as milliseconds since 1970.
function utc(text) {
  const [yy, mo, dd, hh, mi, ss] = text.match(/\d\d/g).map(Number);
  return Date.UTC(2000 + yy, mo - 1, dd, hh, mi, ss);
}

test('malformed DER is refused, not misread', () => {
  const der = new Uint8Array(CERT);
  for (const [name, bytes] of [
    ['cut short', der.subarray(0, der.length - 1)],
    ['trailing byte', Uint8Array.of(...der, 0)],
    ['not a sequence', Uint8Array.of(0x04, ...der.subarray(1))],
    ['empty', new Uint8Array(0)],
  ]) {
    assert.throws(() => certificateParts(bytes), RangeError, name);
  }
  assert.deepEqual(element(Uint8Array.of(0x04, 0x81, 0x80, ...new Uint8Array(128))),
                   { tag: 0x04, start: 3, end: 131, header: 3 });
  assert.throws(() => element(Uint8Array.of(0x04, 0x80)), RangeError, 'indefinite length');
  assert.throws(() => element(Uint8Array.of(0x1f, 0x01, 0x00)), RangeError, 'multi-byte tag');
});

test('a raw r||s signature from the card verifies against the certificate', async () => {
  const doc = new TextEncoder().encode('A document the holder signs.\n');
  // What the card answers: r and s, 48 bytes each.
  const signature = sign('sha384', doc, { key: KEY, dsaEncoding: 'ieee-p1363' });
  assert.equal(signature.length, 96);
  const cert = new Uint8Array(CERT);
  assert.equal(await verifySignature(cert, signature, doc, webcrypto.subtle), true);
  const other = Uint8Array.of(...doc, 0x20);
  assert.equal(await verifySignature(cert, signature, other, webcrypto.subtle), false);
  const flipped = Uint8Array.from(signature);
  flipped[95] ^= 1;
  assert.equal(await verifySignature(cert, flipped, doc, webcrypto.subtle), false);
});

test('card file records: one-byte tags and lengths, padding and a cut record left over', () => {
  const file = Uint8Array.of(0x01, 0x02, 0x41, 0x42, 0x07, 0x00, 0x0c, 0x01, 0xc3, 0x00, 0x00);
  const { records: got, rest } = records(file);
  assert.deepEqual(got.map((r) => [r.tag, [...r.value]]), [[1, [0x41, 0x42]], [7, []], [12, [0xc3]]]);
  assert.deepEqual([...rest], [0, 0]);
  const cut = records(Uint8Array.of(0x01, 0x01, 0x41, 0x02, 0x05, 0x41));
  assert.equal(cut.records.length, 1);
  assert.deepEqual([...cut.rest], [0x02, 0x05, 0x41]);
});
