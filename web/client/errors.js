// The errors the client rejects with, the service's reply codes, and the diagnosis of a call
// that never got an answer. Every error is a CindermoorError with a `code`: the service's own
// reply code when the service answered, one of the client's codes when it did not.

export const SERVICE_URL = 'http://127.0.0.1:47613';
export const PRODUCTION_ORIGIN = 'https://oskel.mesk';
export const DEVELOPMENT_ORIGIN = 'http://localhost:3000';

/** Every error of the client. `code` tells what happened; `cause` holds an underlying error. */
export class CindermoorError extends Error {
  constructor(code, message, options = {}) {
    super(message, options.cause === undefined ? undefined : { cause: options.cause });
    this.name = new.target.name;
    this.code = code;
  }
}

// ----- The service answered: a JSON reply with "ok": false.

/** The service answered with "ok": false. `reply` is its whole JSON reply. */
export class ServiceError extends CindermoorError {
  constructor(code, message, reply = {}) {
    super(code, message);
    this.reply = reply;
    if (Number.isInteger(reply.triesLeft)) this.triesLeft = reply.triesLeft;
  }
}
/** "consent": the request did not carry the holder's consent. */
export class ConsentError extends ServiceError {}
/** "busy": another card operation is running; nobody waits, try again later. */
export class BusyError extends ServiceError {}
/** The reader or the card: "no_reader", "no_card", "not_eid", "card_error". */
export class CardError extends ServiceError {}
/** The signing certificate: "no_sign_cert", "card_unsupported", "cert_changed". */
export class SignCertError extends ServiceError {}
/** The PIN: "pin_wrong" and "pin_blocked" (with `triesLeft`), "pin_format". */
export class PinError extends ServiceError {}
/** "cancelled": the holder closed the PIN dialog. */
export class CancelledError extends ServiceError {}
/** "sign_unsupported": this build of the service has no PIN dialog. */
export class SignUnsupportedError extends ServiceError {}
/** "bad_request": the digest, the name or the certificate identifier was refused. */
export class BadRequestError extends ServiceError {}

/** Each reply code of the service: the error class it rejects with and what it means. */
export const REPLY_CODES = Object.freeze({
  consent: [ConsentError, 'the request did not carry the holder\'s consent'],
  busy: [BusyError, 'another card operation is running (a PIN dialog may be open): try again'],
  no_reader: [CardError, 'no smart-card reader is attached, or the PC/SC service is not running'],
  no_card: [CardError, 'no card is in the reader, or it was taken out'],
  not_eid: [CardError, 'the card is not an identity card, or its files cannot be read'],
  no_sign_cert: [SignCertError, 'the card holds no usable signing certificate'],
  card_unsupported: [SignCertError, 'the card\'s signing key is not ECDSA on NIST P-384'],
  cert_changed: [SignCertError, 'the card no longer holds the certificate this signature was ' +
                                'prepared for (another card is in the reader): ask for the ' +
                                'certificate again'],
  pin_wrong: [PinError, 'the card refused the PIN'],
  pin_blocked: [PinError, 'the PIN is blocked'],
  cancelled: [CancelledError, 'the holder cancelled the PIN dialog'],
  pin_format: [PinError, 'the PIN must be 4 to 12 digits'],
  sign_unsupported: [SignUnsupportedError, 'this build of the service cannot sign (no PIN dialog)'],
  bad_request: [BadRequestError, 'the service refused the digest, the signer\'s name or the ' +
                                 'certificate identifier'],
  card_error: [CardError, 'the card or the PC/SC service failed'],
});

/** The error for a JSON reply with "ok": false. An unknown code gives a plain ServiceError. */
export function replyError(reply) {
  const code = typeof reply.code === 'string' && reply.code !== '' ? reply.code : 'unknown';
  const known = Object.hasOwn(REPLY_CODES, code) ? REPLY_CODES[code] : null;
  // The message is for people and the code for programs: a page that shows both shows each once.
  const [Class, meaning] = known ?? [ServiceError, `the service reported a failure (${code})`];
  let message = meaning;
  if (Number.isInteger(reply.triesLeft)) message += ` (tries left: ${reply.triesLeft})`;
  return new Class(code, message, reply);
}

// ----- The service did not answer with JSON, or an answer was unusable.

/**
 * An HTTP answer that is not a JSON reply (`status` is its status, e.g. 413 for a body over the
 * limit), or a reply the client cannot read. Only refusals that carry the CORS headers (405,
 * 415, 413, 400) ever reach a page; the others look like a failed call (see ConnectionError).
 */
export class ProtocolError extends CindermoorError {
  constructor(message, status = 0, options = {}) {
    super('protocol', message, options);
    this.status = status;
  }
}

/** "version": the service speaks a protocol version this client was not written for. */
export class VersionError extends CindermoorError {
  constructor(serviceVersion, clientVersion) {
    super('version', `the service speaks protocol version ${JSON.stringify(serviceVersion)}, ` +
                     `this client ${clientVersion}: update the service or the client`);
    this.serviceVersion = serviceVersion;
    this.clientVersion = clientVersion;
  }
}

// ----- The call never got an answer the page may read.

/**
 * The browser gave the page no answer. A CORS refusal, a denied local network permission and a
 * service that is not running all look alike to a page, so the client tells them apart by what
 * it knows: its base URL, the page's origin, the permission's state and the browser engine.
 * `details` holds these.
 */
export class ConnectionError extends CindermoorError {
  constructor(code, message, details = {}, options = {}) {
    super(code, message, options);
    this.details = details;
  }
}
/** "not_running": nothing answered (or the browser blocked the call in a way it does not tell). */
export class NotRunningError extends ConnectionError {}
/** "permission_denied": the browser's local network permission is denied for this page. */
export class PermissionDeniedError extends ConnectionError {}
/** "permission_pending": the browser is still asking the user (or the prompt was dismissed). */
export class PermissionPendingError extends ConnectionError {}
/** "wrong_address": the client calls something other than http://127.0.0.1:47613. */
export class WrongAddressError extends ConnectionError {}
/** "wrong_origin": the page is not on an origin the service answers. */
export class WrongOriginError extends ConnectionError {}
/**
 * "browser_blocked": the browser never lets this page reach http://127.0.0.1 (WebKit on an https
 * page: no connection is even attempted), whether the service runs or not.
 */
export class BrowserBlockedError extends ConnectionError {}

/**
 * The browser engine as far as the page can tell: 'webkit', 'chromium', 'gecko' or 'unknown'.
 * `navigator.vendor` is fixed by each engine, not by the browser built on it: WebKit says
 * "Apple Computer, Inc." in Safari, GNOME Web and every browser on iPhone and iPad alike, Blink
 * "Google Inc." (and only Blink has `userAgentData`), Gecko the empty text. A browser that
 * pretends to be another engine is taken at its word.
 */
export function browserEngine(navigator = globalThis.navigator) {
  if (!navigator) return 'unknown';
  if ('userAgentData' in navigator || navigator.vendor === 'Google Inc.') return 'chromium';
  if (navigator.vendor === 'Apple Computer, Inc.') return 'webkit';
  if (navigator.vendor === '' && /\bGecko\/\d/.test(navigator.userAgent ?? '')) return 'gecko';
  return 'unknown';
}

/**
 * Whether the engine keeps a page on `pageOrigin` from calling http://127.0.0.1 at all. WebKit
 * takes a call from an https page to http://127.0.0.1 as mixed content and blocks it before
 * any connection (WebKitGTK 2.50, and Safari); from a page on loopback it lets it through.
 */
export function browserBlocksService(engine, pageOrigin) {
  if (engine !== 'webkit' || pageOrigin === undefined || isLoopbackOrigin(pageOrigin)) return false;
  try {
    return new URL(pageOrigin).protocol === 'https:';
  } catch {
    return false;
  }
}

/** What is wrong with the service address `baseURL`, or '' when it is the right one. */
export function addressProblem(baseURL) {
  let url;
  try {
    url = new URL(baseURL);
  } catch {
    return `${JSON.stringify(baseURL)} is not a URL: call ${SERVICE_URL}`;
  }
  const host = url.hostname;
  if (host === 'localhost' || host.endsWith('.localhost')) {
    return `the client calls ${url.host}, but the service answers only the Host ` +
           `127.0.0.1:47613 and refuses "${url.host}" with 421 (the browser shows it as a ` +
           `CORS error): call ${SERVICE_URL}, never localhost`;
  }
  if (host === '[::1]') {
    return `the service listens on IPv4 loopback only, not on [::1]: call ${SERVICE_URL}`;
  }
  if (host !== '127.0.0.1') {
    return `the client calls ${url.host}; the service listens only on 127.0.0.1 and refuses ` +
           `any other Host with 421: call ${SERVICE_URL}`;
  }
  if (url.protocol !== 'http:') {
    return `the service speaks plain http (Chromium and Firefox let https pages call http on ` +
           `127.0.0.1): ` +
           `call ${SERVICE_URL}, not ${url.protocol}//`;
  }
  if (url.port !== '47613') {
    return `the service listens on port 47613, not ${url.port || 80}: call ${SERVICE_URL}`;
  }
  if (url.pathname !== '/' || url.search !== '' || url.hash !== '') {
    return `the base URL must be the bare ${SERVICE_URL}, without a path or a query`;
  }
  return '';
}

/** What is wrong with the page's origin, or '' when it is allowed (or unknown). */
export function originProblem(pageOrigin, allowedOrigins) {
  if (pageOrigin === undefined || allowedOrigins.includes(pageOrigin)) return '';
  const allowed = allowedOrigins.join(' or ');
  if (pageOrigin === 'null') {
    return `the page has no origin of its own (a file:, data: or sandboxed page): serve it ` +
           `from ${allowed}`;
  }
  let host = '';
  try {
    host = new URL(pageOrigin).hostname;
  } catch {
    // Not a URL: the general message below says enough.
  }
  const loopbackNames = ['localhost', '127.0.0.1', '0.0.0.0', '[::1]'];
  const dev = allowedOrigins.find((o) => o.startsWith('http://localhost:'));
  if (dev && loopbackNames.includes(host)) {
    return `the page is on ${pageOrigin}, but the development origin is exactly ${dev} ` +
           `(127.0.0.1, 0.0.0.0 or another port are other origins, refused with 403): open ` +
           `the page as ${dev}/..., and start the service with -dev`;
  }
  return `the page is on ${pageOrigin}, but the service answers only pages on exactly ` +
         `${allowed} (scheme, host name and port must all match; any other origin is refused ` +
         `with 403, which the browser shows as a CORS error)`;
}

/** True when the page itself is on the loopback network, where no permission is asked. */
export function isLoopbackOrigin(pageOrigin) {
  if (pageOrigin === undefined || pageOrigin === 'null') return false;
  try {
    const host = new URL(pageOrigin).hostname;
    return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' ||
           /^127\.\d+\.\d+\.\d+$/.test(host);
  } catch {
    return false;
  }
}

/**
 * The error for a call that failed without an answer (`cause`, usually the browser's
 * TypeError). `permission` is the state of the local network permission at the time:
 * 'granted', 'denied', 'prompt', or null when the browser does not tell. `engine` is
 * browserEngine()'s answer.
 */
export function diagnose({ cause, baseURL, pageOrigin, allowedOrigins, permission,
                           engine = 'unknown' }) {
  const details = { baseURL, pageOrigin, permission, engine };
  const address = addressProblem(baseURL);
  if (address) return new WrongAddressError('wrong_address', address, details, { cause });
  const origin = originProblem(pageOrigin, allowedOrigins);
  if (origin) return new WrongOriginError('wrong_origin', origin, details, { cause });

  const start = 'start the Oskel Cindermoor service on this computer';
  if (isLoopbackOrigin(pageOrigin)) {
    // A page on loopback calling loopback needs no permission.
    const dev = pageOrigin.startsWith('http://') ? ' with -dev (it answers this origin only then)' : '';
    return new NotRunningError('not_running', `the service did not answer: ${start}${dev}`,
                               details, { cause });
  }
  if (browserBlocksService(engine, pageOrigin)) {
    // WebKit fails such a call at once with its TypeError, exactly as for a closed port: the
    // page cannot know whether the service runs, and it does not matter, as no call can pass.
    return new BrowserBlockedError(
      'browser_blocked',
      'this browser does not let a web page reach the Oskel Cindermoor service on this computer: ' +
      'WebKit browsers (Safari, GNOME Web, every browser on iPhone and iPad) block a secure page\'s ' +
      'calls to http://127.0.0.1 without trying; open this page in Firefox or a Chromium-based ' +
      'browser (Chrome, Edge, Chromium)',
      details, { cause });
  }
  if (permission === 'denied') {
    return new PermissionDeniedError(
      'permission_denied',
      'the browser does not let this page reach services on this computer (the local network ' +
      'access permission is denied): allow it in the site settings of this page, then try again',
      details, { cause });
  }
  if (permission === 'prompt') {
    return new NotRunningError(
      'not_running',
      `the service did not answer, and this page may not reach this computer yet: either ${start}, ` +
      'or allow local network access when the browser asks (a dismissed prompt, or a browser ' +
      'that cannot show one, refuses the call)',
      details, { cause });
  }
  return new NotRunningError(
    'not_running',
    `the service did not answer: ${start}; if it runs, the browser or an extension blocked the call`,
    details, { cause });
}

/** The error for a call given up while the browser was still asking for the permission. */
export function pendingError(waitedMs, details) {
  return new PermissionPendingError(
    'permission_pending',
    `the browser is still asking whether this page may reach services on this computer ` +
    `(no answer after ${Math.round(waitedMs / 1000)} s): allow local network access in the ` +
    `browser's prompt, then try again`,
    details);
}
