// Base64 both ways, the confirmation code and the SHA-384 digest, against node's own
// implementations where it has one.

import assert from 'node:assert/strict';
import { createHash, webcrypto } from 'node:crypto';
import { test } from 'node:test';

import { confirmationCode, fromBase64, sha384, toBase64 } from '../index.js';

const bytes = (hex) => Uint8Array.from(hex.match(/[0-9a-f]{2}/gi) ?? [], (h) => parseInt(h, 16));

test('Base64: RFC 4648 vectors both ways', () => {
  for (const [text, b64] of [['', ''], ['f', 'Zg=='], ['fo', 'Zm8='], ['foo', 'Zm9v'],
                             ['foob', 'Zm9vYg=='], ['fooba', 'Zm9vYmE='], ['foobar', 'Zm9vYmFy']]) {
    const raw = new TextEncoder().encode(text);
    assert.equal(toBase64(raw), b64, text);
    assert.deepEqual(fromBase64(b64), raw, b64);
  }
  // The letters past the alphabet's middle and the two symbols.
  assert.equal(toBase64(bytes('fbff bf')), '+/+/');
  assert.deepEqual(fromBase64('+/+/'), bytes('fbffbf'));
});

test('Base64: every byte value, views of a larger buffer and data over one slice', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.equal(toBase64(all), Buffer.from(all).toString('base64'));
  const view = new DataView(all.buffer, 10, 5);
  assert.equal(toBase64(view), Buffer.from(all.subarray(10, 15)).toString('base64'));
  const big = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 7919) & 0xff);
  const text = toBase64(big);
  assert.equal(text, Buffer.from(big).toString('base64'));
  assert.deepEqual(fromBase64(text), big);
});

test('Base64: only canonical standard text is taken', () => {
  for (const [name, text] of [
    ['no padding', 'Zg'], ['short padding', 'Zg='], ['URL-safe letters', '-_-_'],
    ['white space', 'Zm9v Yg=='], ['line break', 'Zm9v\nYg=='], ['padding inside', 'Zg==Zg=='],
    ['non-zero padding bits', 'Zh=='], ['three pads', 'Z==='], ['not a text', 42],
  ]) {
    assert.throws(() => fromBase64(text), TypeError, name);
  }
});

test('confirmation code: the first four digest bytes as the dialog shows them', () => {
  for (const [name, hex, code] of [
    ['48 bytes', '000aff10' + 'ee'.repeat(44), '000A FF10'],
    ['upper case', '0123abcdef', '0123 ABCD'],
    ['exactly 4 bytes', 'ffffffff', 'FFFF FFFF'],
    ['3 bytes', '0123ab', ''],
    ['empty', '', ''],
  ]) {
    assert.equal(confirmationCode(bytes(hex)), code, name);
  }
});

test('sha384: the document\'s digest from bytes, a view and a Blob', async () => {
  const doc = new TextEncoder().encode('The document to sign.\n');
  const want = new Uint8Array(createHash('sha384').update(doc).digest());
  assert.deepEqual(await sha384(doc, webcrypto.subtle), want);
  assert.deepEqual(await sha384(doc.buffer, webcrypto.subtle), want);
  assert.deepEqual(await sha384(new Blob([doc]), webcrypto.subtle), want);
  await assert.rejects(sha384('text', webcrypto.subtle), TypeError);
  await assert.rejects(sha384(doc, null), /secure context/);
});
