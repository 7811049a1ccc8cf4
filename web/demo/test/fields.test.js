// The words the demo page shows for the card's records and a certificate's validity.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ADDRESS_FIELDS, IDENTITY_FIELDS, certificateTime, certificateTimeText, fieldName,
} from '../fields.js';

test('records are named by their file\'s table; an unknown tag by its number', () => {
  assert.equal(fieldName(IDENTITY_FIELDS, 0x07), 'Surname');
  assert.equal(fieldName(IDENTITY_FIELDS, 0x0a), 'Date of birth');
  assert.equal(fieldName(ADDRESS_FIELDS, 0x02), 'Postal code');
  // The same tag means another thing in the other file.
  assert.equal(fieldName(ADDRESS_FIELDS, 0x07), 'Field 0x07');
  assert.equal(fieldName(IDENTITY_FIELDS, 0xe0), 'Field 0xe0');
});

test('certificate times: both ASN.1 forms, the century rule, and what is not a time', () => {
  for (const [text, iso, shown] of [
    // The demo certificate's notBefore, as the page showed it raw before.
    ['261217065438Z', '2026-12-17T06:54:38.000Z', '17 December 2026, 06:54 UTC'],
    ['500101000000Z', '1950-01-01T00:00:00.000Z', '1 January 1950, 00:00 UTC'],
    ['491231235959Z', '2049-12-31T23:59:59.000Z', '31 December 2049, 23:59 UTC'],
    ['20500101000000Z', '2050-01-01T00:00:00.000Z', '1 January 2050, 00:00 UTC'],
  ]) {
    assert.equal(certificateTime(text)?.toISOString(), iso, text);
    assert.equal(certificateTimeText(text), shown, text);
  }
  for (const text of ['260230000000Z', '261217245438Z', '2612170654Z', '261217065438+0100',
                      '261217065438', '']) {
    assert.equal(certificateTime(text), null, text);
    assert.equal(certificateTimeText(text), text, 'shown as it is');
  }
});
