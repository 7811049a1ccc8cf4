// Just enough DER (ITU-T X.690) for the demo page: walk an X.509 certificate to its subject,
// issuer, validity and SubjectPublicKeyInfo, and check a card signature with WebCrypto. Also the
// tag-length-value records of the card's identity and address files.

/**
 * The element at `offset`: { tag, start, end, header } where the value is bytes[start, end)
 * and the whole element bytes[start - header, end). Single-byte tags, definite lengths only
 * (DER has no others for what a certificate holds). Throws RangeError on malformed input.
 */
export function element(bytes, offset = 0) {
  if (offset + 2 > bytes.length) throw new RangeError(`DER: no element at ${offset}`);
  const tag = bytes[offset];
  if ((tag & 0x1f) === 0x1f) throw new RangeError(`DER: multi-byte tag at ${offset}`);
  let length = bytes[offset + 1];
  let header = 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4) throw new RangeError(`DER: unsupported length at ${offset}`);
    if (offset + 2 + count > bytes.length) throw new RangeError(`DER: cut length at ${offset}`);
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[offset + 2 + i];
    header += count;
  }
  const start = offset + header;
  const end = start + length;
  if (end > bytes.length) throw new RangeError(`DER: element at ${offset} runs past the end`);
  return { tag, start, end, header };
}

/** The elements inside a constructed element `parent`, in order. */
export function children(bytes, parent) {
  const out = [];
  for (let at = parent.start; at < parent.end;) {
    const child = element(bytes, at);
    if (child.end > parent.end) throw new RangeError('DER: child runs past its parent');
    out.push(child);
    at = child.end;
  }
  return out;
}

const whole = (bytes, e) => bytes.subarray(e.start - e.header, e.end);
const SEQUENCE = 0x30;

/**
 * The parts of an X.509 certificate (RFC 5280, section 4.1) the demo shows and uses, each as
 * the bytes of its whole element: subject, issuer, validity and subjectPublicKeyInfo.
 */
export function certificateParts(der) {
  const cert = element(der, 0);
  if (cert.tag !== SEQUENCE || cert.end !== der.length) throw new RangeError('not a DER certificate');
  const [tbs] = children(der, cert);
  if (tbs?.tag !== SEQUENCE) throw new RangeError('certificate without tbsCertificate');
  const fields = children(der, tbs);
  // version is [0] EXPLICIT and may be absent (version 1).
  const at = fields[0]?.tag === 0xa0 ? 1 : 0;
  const [serial, , issuer, validity, subject, spki] = fields.slice(at);
  if (spki?.tag !== SEQUENCE || subject.tag !== SEQUENCE || issuer.tag !== SEQUENCE) {
    throw new RangeError('certificate fields are not where RFC 5280 puts them');
  }
  return {
    serial: der.subarray(serial.start, serial.end),
    issuer: whole(der, issuer),
    validity: whole(der, validity),
    subject: whole(der, subject),
    subjectPublicKeyInfo: whole(der, spki),
  };
}

/** Dotted text of an OBJECT IDENTIFIER's value bytes. */
export function oidText(value) {
  const arcs = [];
  let n = 0;
  for (const b of value) {
    n = n * 128 + (b & 0x7f);
    if (!(b & 0x80)) {
      arcs.push(n);
      n = 0;
    }
  }
  if (arcs.length === 0) return '';
  const first = arcs[0] < 80 ? Math.floor(arcs[0] / 40) : 2;
  return [first, arcs[0] - first * 40, ...arcs.slice(1)].join('.');
}

const NAME_KEYS = {
  '2.5.4.3': 'CN', '2.5.4.4': 'SN', '2.5.4.5': 'serialNumber', '2.5.4.6': 'C', '2.5.4.7': 'L',
  '2.5.4.8': 'ST', '2.5.4.10': 'O', '2.5.4.11': 'OU', '2.5.4.42': 'GN',
};

/** A distinguished name (the bytes of a Name element) as "CN=..., O=..., C=..." text. */
export function nameText(name) {
  const parts = [];
  for (const set of children(name, element(name, 0))) {
    for (const attribute of children(name, set)) {
      const [type, value] = children(name, attribute);
      const oid = oidText(name.subarray(type.start, type.end));
      const text = new TextDecoder().decode(name.subarray(value.start, value.end));
      parts.push(`${NAME_KEYS[oid] ?? oid}=${text}`);
    }
  }
  return parts.join(', ');
}

/** The validity element as [notBefore, notAfter] texts (UTCTime or GeneralizedTime as written). */
export function validityText(validity) {
  return children(validity, element(validity, 0))
    .map((e) => new TextDecoder().decode(validity.subarray(e.start, e.end)));
}

/**
 * Whether `signature` (the card's 96 bytes: r then s, which is the form WebCrypto's ECDSA takes)
 * is a valid ECDSA P-384 signature with SHA-384 over `document` by the key of `certificate`.
 */
export async function verifySignature(certificate, signature, document, subtle = crypto.subtle) {
  const key = await subtle.importKey('spki', certificateParts(certificate).subjectPublicKeyInfo,
                                     { name: 'ECDSA', namedCurve: 'P-384' }, false, ['verify']);
  return subtle.verify({ name: 'ECDSA', hash: 'SHA-384' }, key, signature, document);
}

/**
 * The records of a card file of one-byte tags and one-byte lengths: [{ tag, value }], and the
 * bytes after the last whole record (zero padding, or data of another layout) as `rest`.
 */
export function records(file) {
  const out = [];
  let at = 0;
  while (at + 2 <= file.length && file[at] !== 0x00) {
    const length = file[at + 1];
    if (at + 2 + length > file.length) break;
    out.push({ tag: file[at], value: file.subarray(at + 2, at + 2 + length) });
    at += 2 + length;
  }
  return { records: out, rest: file.subarray(at) };
}
