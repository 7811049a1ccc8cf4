// Byte helpers of the client: standard Base64 (RFC 4648, section 4, with padding, as the
// service writes and reads it), hexadecimal, the SHA-384 digest the card signs and the
// confirmation code the PIN dialog shows beside the PIN.

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** Standard Base64 with padding of `bytes` (a Uint8Array, ArrayBuffer or other view). */
export function toBase64(bytes) {
  const view = asBytes(bytes);
  let binary = '';
  // String.fromCharCode takes its arguments on the stack: go in slices.
  for (let i = 0; i < view.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

/**
 * The bytes of standard Base64 text. Only canonical text is taken: the standard alphabet,
 * padded to a multiple of four, no white space, no URL-safe letters. Throws TypeError otherwise.
 */
export function fromBase64(text) {
  if (typeof text !== 'string' || !BASE64.test(text)) {
    throw new TypeError('not standard Base64 text');
  }
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  // Padding bits that are not zero would decode the same as canonical text: refuse them, so
  // that text and bytes correspond one to one.
  if (toBase64(out) !== text) throw new TypeError('not canonical Base64 text');
  return out;
}

/** Lower-case hexadecimal of `bytes`, no separators. */
export function toHex(bytes) {
  return Array.from(asBytes(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * The confirmation code the PIN dialog shows for `digest`: its first four bytes as upper-case
 * hexadecimal in two groups of four ("0123 ABCD"); the empty text for fewer than four bytes.
 */
export function confirmationCode(digest) {
  const view = asBytes(digest);
  if (view.length < 4) return '';
  const hex = toHex(view.subarray(0, 4)).toUpperCase();
  return `${hex.slice(0, 4)} ${hex.slice(4)}`;
}

/**
 * The SHA-384 digest (48 bytes) of a document: a Uint8Array, ArrayBuffer, other view, or a
 * Blob (a File from an input element). `subtle` defaults to the page's crypto.subtle, which
 * browsers give only to secure contexts (https pages, and http://localhost).
 */
export async function sha384(document, subtle = globalThis.crypto?.subtle) {
  if (!subtle) {
    throw new TypeError('crypto.subtle is missing: the page is not a secure context ' +
                        '(serve it over https, or from http://localhost)');
  }
  const data = typeof Blob !== 'undefined' && document instanceof Blob
    ? await document.arrayBuffer()
    : asBytes(document);
  return new Uint8Array(await subtle.digest('SHA-384', data));
}

/** A Uint8Array over the same memory as `bytes`; TypeError for anything that is not bytes. */
export function asBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new TypeError('expected bytes: a Uint8Array, an ArrayBuffer or another ArrayBuffer view');
}
