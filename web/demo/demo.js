// The demo page: the service's hello, a card read shown field by field, and a signature made
// with sign-cert then sign, whose confirmation code is shown while the PIN dialog is open and
// which is verified here against the card's certificate. With ?auto=read or ?auto=sign in the
// address the page runs that on its own (with a built-in document) and writes what happened,
// as JSON, into #outcome.

import { CindermoorClient, CindermoorError, toHex } from '../client/index.js';
import { certificateParts, nameText, records, validityText, verifySignature } from './der.js';
import { ADDRESS_FIELDS, IDENTITY_FIELDS, certificateTimeText, fieldName } from './fields.js';

const $ = (id) => document.getElementById(id);
const auto = new URLSearchParams(location.search).get('auto');
const outcome = {};

const client = new CindermoorClient({
  busyRetries: 2,
  // The holder's consent is the ticked box of the section that asks for the operation.
  consent: (operation) => $(operation === 'read' ? 'read-consent' : 'sign-consent').checked,
});

// ----- Small DOM helpers: card data only ever goes in as text.

function el(tag, attributes = {}, ...content) {
  const node = document.createElement(tag);
  Object.assign(node, attributes);
  node.append(...content.flat().map((c) => (c instanceof Node ? c : String(c))));
  return node;
}

function bytesBlock(label, bytes, base64) {
  return el('details', {}, el('summary', {}, `${label}: ${bytes.length} bytes`),
            el('div', { className: 'bytes' }, 'hex: ', toHex(bytes)),
            el('div', { className: 'bytes' }, 'Base64: ', base64 ?? ''));
}

function say(id, text, kind = '') {
  $(id).className = kind;
  $(id).textContent = text;
}

function describe(error) {
  if (error instanceof CindermoorError) return `${error.name} (${error.code}): ${error.message}`;
  return `${error?.name ?? 'Error'}: ${error?.message ?? error}`;
}

function errorRecord(error) {
  return { error: { name: error?.name, code: error?.code, message: String(error?.message ?? error) } };
}

function finish() {
  $('outcome').textContent = JSON.stringify(outcome);
}

// A value as text when it is printable UTF-8, otherwise as hexadecimal.
function valueText(value) {
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(value);
    if (/^[^\p{Cc}]*$/u.test(text)) return { text, kind: 'text' };
  } catch {
    // Not UTF-8: shown as hexadecimal below.
  }
  return { text: toHex(value), kind: 'hex' };
}

// ----- hello

async function hello() {
  try {
    const got = await client.hello();
    outcome.hello = got;
    say('hello-status', `The service answers: protocol ${got.version}, ` +
        (got.sign ? 'signing available.' : 'no signing in this build (no PIN dialog).'), 'ok');
    $('sign-button').disabled = !got.sign;
  } catch (error) {
    outcome.hello = errorRecord(error);
    say('hello-status', describe(error), 'error');
  }
}

// ----- read

// A card file's records by name (`fields`: IDENTITY_FIELDS or ADDRESS_FIELDS), for the page
// and for the outcome record.
function recordsTable(file, fields) {
  const { records: list, rest } = records(file);
  const shown = list.map(({ tag, value }) => ({ tag, name: fieldName(fields, tag), ...valueText(value) }));
  const rows = shown.map(({ name, text, kind }) =>
    el('tr', {}, el('th', {}, name), el('td', { className: kind === 'hex' ? 'bytes' : '' }, text)));
  const table = el('table', {}, rows);
  const tail = rest.length ? el('p', {}, `${rest.length} bytes after the last record`) : '';
  return [table, tail, shown.map(({ tag, name, text }) => ({ tag, name, text }))];
}

async function read() {
  say('read-status', 'Reading the card…');
  $('read-files').replaceChildren();
  try {
    const files = await client.read();
    const shown = {};
    for (const [key, label] of [['id', 'Identity file'], ['address', 'Address file'],
                                ['idSig', 'Signature of the identity file'],
                                ['addressSig', 'Signature of the address file'],
                                ['rrnCert', 'RRN certificate']]) {
      const bytes = files[key];
      if (!bytes) {
        $('read-files').append(el('p', {}, `${label}: not on this card`));
        continue;
      }
      shown[key] = { size: bytes.length };
      $('read-files').append(el('h3', {}, label));
      if (key === 'id' || key === 'address') {
        const [table, tail, list] = recordsTable(bytes, key === 'id' ? IDENTITY_FIELDS : ADDRESS_FIELDS);
        $('read-files').append(table, tail);
        shown[key].records = list;
      }
      $('read-files').append(bytesBlock('bytes', bytes, files.base64[key]));
    }
    outcome.read = shown;
    say('read-status', `Read protocol ${files.version}.`, 'ok');
  } catch (error) {
    outcome.read = errorRecord(error);
    say('read-status', describe(error), 'error');
  }
  finish();
}

// ----- sign

function certificateTable(der) {
  const parts = certificateParts(der);
  const valid = validityText(parts.validity).map(certificateTimeText);
  return {
    node: el('table', {},
             el('tr', {}, el('th', {}, 'Holder'), el('td', {}, nameText(parts.subject))),
             el('tr', {}, el('th', {}, 'Issued by'), el('td', {}, nameText(parts.issuer))),
             el('tr', {}, el('th', {}, 'Valid'), el('td', {}, `from ${valid[0]} until ${valid[1]}`))),
    subject: nameText(parts.subject),
    valid,
  };
}

async function sign(documentBytes, fileName) {
  $('sign-code').replaceChildren();
  $('sign-result').replaceChildren();
  const result = {};
  outcome.sign = result;
  try {
    say('sign-status', 'Reading the signing certificate…');
    const certificate = await client.signCertificate();
    const cert = certificateTable(certificate.cert);
    result.certSha256 = certificate.certSha256;
    result.subject = cert.subject;
    result.valid = cert.valid;
    $('sign-result').append(el('h3', {}, 'Signing certificate'), cert.node,
                            el('p', {}, 'Identifier (SHA-256): ', el('code', {}, certificate.certSha256)),
                            bytesBlock('certificate', certificate.cert, certificate.base64.cert));

    say('sign-status', `Type your PIN in the dialog that opened to sign ${fileName}.`);
    const signed = await client.sign(documentBytes, $('sign-name').value, certificate, {
      onConfirmationCode: (code) => {
        result.confirmationCode = code;
        $('sign-code').replaceChildren(
          el('p', {}, 'The PIN dialog shows this code. Type your PIN only if it shows the same:'),
          el('div', { className: 'code' }, code));
      },
    });
    const valid = await verifySignature(certificate.cert, signed.signature, documentBytes);
    result.verified = valid;
    result.signature = signed.base64.signature;
    $('sign-result').append(
      el('h3', {}, 'Signature'),
      el('p', {}, 'SHA-384 of the document: ', el('code', {}, toHex(signed.digest))),
      el('p', {}, 'Confirmation code the PIN dialog showed: ', el('code', {}, signed.confirmationCode)),
      bytesBlock('signature (r then s)', signed.signature, signed.base64.signature),
      el('p', { className: valid ? 'ok' : 'error' },
         valid ? 'The signature verifies against the certificate (ECDSA P-384, SHA-384).'
               : 'The signature does NOT verify against the certificate.'));
    say('sign-status', `Signed ${fileName}.`, 'ok');
  } catch (error) {
    Object.assign(result, errorRecord(error));
    say('sign-status', describe(error), 'error');
  } finally {
    // The hint is for the open PIN dialog only: once the card has answered, no PIN is asked for.
    $('sign-code').replaceChildren();
  }
  finish();
}

$('read-button').addEventListener('click', read);
$('sign-button').addEventListener('click', async () => {
  const file = $('sign-file').files[0];
  if (!file) {
    say('sign-status', 'Choose a document first.', 'error');
    return;
  }
  await sign(new Uint8Array(await file.arrayBuffer()), file.name);
});

await hello();
if (auto === 'read') {
  $('read-consent').checked = true;
  await read();
} else if (auto === 'sign') {
  $('sign-consent').checked = true;
  await sign(new TextEncoder().encode('A document signed by the Oskel Cindermoor demo page.\n'),
             'the demo document');
} else {
  finish();
}
