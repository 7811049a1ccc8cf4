// What the demo page shows in words: the names of the records of the card's identity and address
// files, and the time of a certificate's validity.

// The records of the identity card's files by tag (one-byte tags and lengths, see der.js
// `records`): the layout of the sample card too (tests/world/vcard.py).
export const IDENTITY_FIELDS = Object.freeze({
  0x01: 'Card number',
  0x02: 'Chip serial number',
  0x03: 'Card valid from',
  0x04: 'Card valid until',
  0x05: 'Place of issue',
  0x06: 'Holder number',
  0x07: 'Surname',
  0x08: 'Given names',
  0x09: 'Place of birth',
  0x0a: 'Date of birth',
  0x0b: 'Sex',
  0x0c: 'Remark',
  0x0d: 'Hash of the photo',
});

export const ADDRESS_FIELDS = Object.freeze({
  0x01: 'Street and number',
  0x02: 'Postal code',
  0x03: 'Municipality',
});

/** The name of record `tag` in `fields`; a tag the table lacks is named by its number. */
export function fieldName(fields, tag) {
  return fields[tag] ?? `Field 0x${tag.toString(16).padStart(2, '0')}`;
}

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
                'September', 'October', 'November', 'December'];

/**
 * The moment of a certificate time (RFC 5280, section 4.1.2.5): UTCTime "YYMMDDHHMMSSZ", whose
 * years 50 to 99 are 1950 to 1999, or GeneralizedTime "YYYYMMDDHHMMSSZ". null for any other
 * form, which DER does not allow there.
 */
export function certificateTime(text) {
  const match = /^(\d{2}|\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})Z$/.exec(text);
  if (!match) return null;
  const [year, month, day, hour, minute, second] = match.slice(1).map(Number);
  const fullYear = match[1].length === 4 ? year : year + (year >= 50 ? 1900 : 2000);
  const date = new Date(Date.UTC(fullYear, month - 1, day, hour, minute, second));
  // Date.UTC rolls 31 February over into March: a time that does not exist is not a time.
  if (date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day || hour > 23 ||
      minute > 59 || second > 59) {
    return null;
  }
  return date;
}

/** A certificate time for people, "17 December 2026, 06:54 UTC"; the text itself if unreadable. */
export function certificateTimeText(text) {
  const date = certificateTime(text);
  if (!date) return text;
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getUTCDate()} ${MONTHS[date.getUTCMonth()]} ${date.getUTCFullYear()}, ` +
         `${two(date.getUTCHours())}:${two(date.getUTCMinutes())} UTC`;
}
