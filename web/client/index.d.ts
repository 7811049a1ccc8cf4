// Types of @oskel/cindermoor-client: the browser client of the local Oskel Cindermoor service.

/** http://127.0.0.1:47613: the only address the service answers. */
export declare const SERVICE_URL: string;
/** The production origin this client expects by default: https://oskel.mesk. */
export declare const PRODUCTION_ORIGIN: string;
/** The development origin (service started with -dev): http://localhost:3000. */
export declare const DEVELOPMENT_ORIGIN: string;
/** The protocol version this client speaks: "0.3.0". */
export declare const PROTOCOL_VERSION: string;
/** The names of the local network permission asked with navigator.permissions.query, in order. */
export declare const PERMISSION_NAMES: readonly string[];

/** Bytes as the client takes them. */
export type BytesLike = Uint8Array | ArrayBuffer | ArrayBufferView;

/** The service's reply codes. */
export type ReplyCode =
  | 'consent' | 'busy' | 'no_reader' | 'no_card' | 'not_eid' | 'no_sign_cert'
  | 'card_unsupported' | 'cert_changed' | 'pin_wrong' | 'pin_blocked' | 'cancelled'
  | 'pin_format' | 'sign_unsupported' | 'bad_request' | 'card_error';

/** The client's own codes, for calls the service did not answer usably. */
export type ClientCode =
  | 'not_running' | 'permission_denied' | 'permission_pending' | 'browser_blocked'
  | 'wrong_address' | 'wrong_origin' | 'protocol' | 'version';

/** The browser engine as far as a page can tell (browserEngine). */
export type BrowserEngine = 'webkit' | 'chromium' | 'gecko' | 'unknown';

/** The local network permission's state, or null when it does not apply or cannot be read. */
export type PermissionStateOrUnknown = 'granted' | 'denied' | 'prompt' | null;

export interface ClientOptions {
  /** The service's address. Default and only working value: http://127.0.0.1:47613. */
  baseURL?: string;
  /**
   * The origins the service answers, used only to explain a refused page: the service's build
   * decides what it answers. Default: the production and the development origin.
   */
  allowedOrigins?: string[];
  /** The page's origin. Default: location.origin. */
  pageOrigin?: string;
  /** How long a call may stay pending while the permission prompt is open, in ms. Default 60000. */
  permissionWait?: number;
  /** How often a "busy" card call is retried. Default 0 (no retry). */
  busyRetries?: number;
  /** The first wait before a retry, in ms, doubled for each further one. Default 500. */
  busyDelay?: number;
  /** The longest wait before a retry, in ms. Default 8000. */
  busyMaxDelay?: number;
  /** Reject replies of an incompatible protocol version with VersionError. Default true. */
  checkVersion?: boolean;
  /**
   * Asked before every card operation; false rejects with ConsentError without a request.
   * Default: the call itself is the consent (make it from the holder's own action, e.g. a click).
   */
  consent?: (operation: 'read' | 'signCertificate' | 'sign') => boolean | Promise<boolean>;
  /** The browser engine, for the diagnosis of a call without an answer. Default: browserEngine(). */
  engine?: BrowserEngine;
  /** For tests: fetch, navigator.permissions and crypto.subtle to use. */
  fetch?: typeof fetch;
  permissions?: Pick<Permissions, 'query'> | null;
  subtle?: SubtleCrypto;
}

export interface CallOptions {
  /** Aborts the call; the promise then rejects with the signal's reason. */
  signal?: AbortSignal;
  /** Overrides the client's busyRetries for this call. */
  busyRetries?: number;
}

export interface SignOptions extends CallOptions {
  /** Called with the confirmation code ("0123 ABCD") before the request goes out: show it. */
  onConfirmationCode?: (code: string, digest: Uint8Array) => void;
}

export interface Hello {
  version: string;
  /** Whether this build of the service can sign (has a PIN dialog). */
  sign: boolean;
}

/** The card's files; a file the card does not have (empty) is left out. */
export interface IdentityFiles {
  version: string;
  /** The identity file (tag-length-value records). */
  id?: Uint8Array;
  /** The address file (tag-length-value records). */
  address?: Uint8Array;
  /** The signature of the identity file. */
  idSig?: Uint8Array;
  /** The signature of the address file. */
  addressSig?: Uint8Array;
  /** The RRN certificate (DER). */
  rrnCert?: Uint8Array;
  /** The same files as the service's Base64 texts. */
  base64: { id?: string; address?: string; idSig?: string; addressSig?: string; rrnCert?: string };
}

export interface SignCertificate {
  version: string;
  /** The signing certificate (DER). */
  cert: Uint8Array;
  /** The issuing CA's certificate (DER), when the card has a readable one. */
  caCert?: Uint8Array;
  /** The certificate's identifier: its SHA-256 in 64 lower-case hexadecimal digits. */
  certSha256: string;
  base64: { cert: string; caCert?: string };
}

export interface Signature {
  version: string;
  /** The card's 96-byte ECDSA P-384 signature, r then s (as WebCrypto's verify takes it). */
  signature: Uint8Array;
  /** The 48-byte SHA-384 digest that was signed. */
  digest: Uint8Array;
  /** The confirmation code the PIN dialog showed. */
  confirmationCode: string;
  certSha256: string;
  base64: { signature: string; digest: string };
}

export declare class CindermoorClient {
  constructor(options?: ClientOptions);
  readonly baseURL: string;
  readonly allowedOrigins: string[];
  readonly pageOrigin: string | undefined;
  readonly engine: BrowserEngine;
  /** The service's version and whether it can sign. No consent, no card. */
  hello(options?: CallOptions): Promise<Hello>;
  /** The card's identity files. */
  read(options?: CallOptions): Promise<IdentityFiles>;
  /** The card's signing certificate and its identifier. */
  signCertificate(options?: CallOptions): Promise<SignCertificate>;
  /**
   * Signs a document (its bytes or a Blob, hashed here with SHA-384) or a ready digest
   * ({digest}: 48 bytes) after the holder typed the PIN into the service's dialog. `name` is
   * shown in the dialog. `certificate` is signCertificate()'s result or its certSha256; when
   * left out the client asks for it first.
   */
  sign(document: BytesLike | Blob | { digest: BytesLike }, name: string,
       certificate?: SignCertificate | string | null, options?: SignOptions): Promise<Signature>;
}

// ----- Errors

export declare class CindermoorError extends Error {
  constructor(code: string, message: string, options?: { cause?: unknown });
  readonly code: ReplyCode | ClientCode | string;
}

/** The service answered "ok": false. */
export declare class ServiceError extends CindermoorError {
  readonly code: ReplyCode | string;
  /** The whole JSON reply. */
  readonly reply: Record<string, unknown>;
  /** PIN tries left, with pin_wrong and pin_blocked. */
  readonly triesLeft?: number;
}
export declare class ConsentError extends ServiceError {}
export declare class BusyError extends ServiceError {}
/** no_reader, no_card, not_eid, card_error. */
export declare class CardError extends ServiceError {}
/** no_sign_cert, card_unsupported, cert_changed. */
export declare class SignCertError extends ServiceError {}
/** pin_wrong, pin_blocked (both with triesLeft), pin_format. */
export declare class PinError extends ServiceError {}
export declare class CancelledError extends ServiceError {}
export declare class SignUnsupportedError extends ServiceError {}
export declare class BadRequestError extends ServiceError {}

/** An HTTP refusal the page could read (status 400, 405, 413, 415), or an unreadable reply. */
export declare class ProtocolError extends CindermoorError {
  readonly code: 'protocol';
  readonly status: number;
}
/** The service speaks an incompatible protocol version. */
export declare class VersionError extends CindermoorError {
  readonly code: 'version';
  readonly serviceVersion: unknown;
  readonly clientVersion: string;
}

/** The browser gave the page no answer; the subclass says why, as far as the page can know. */
export declare class ConnectionError extends CindermoorError {
  readonly details: {
    baseURL: string;
    pageOrigin: string | undefined;
    permission: PermissionStateOrUnknown;
    engine: BrowserEngine;
  };
}
/** Nothing answered: the service is not running, or (if it runs) something blocked the call. */
export declare class NotRunningError extends ConnectionError { readonly code: 'not_running'; }
/** The browser's local network permission is denied for this page. */
export declare class PermissionDeniedError extends ConnectionError { readonly code: 'permission_denied'; }
/** The browser still asked the user after permissionWait; the request was aborted. */
export declare class PermissionPendingError extends ConnectionError { readonly code: 'permission_pending'; }
/** The client calls another address than http://127.0.0.1:47613 (localhost gets 421). */
export declare class WrongAddressError extends ConnectionError { readonly code: 'wrong_address'; }
/** The page is not on an allowed origin (the service answers 403). */
export declare class WrongOriginError extends ConnectionError { readonly code: 'wrong_origin'; }
/** The browser never lets this page call http://127.0.0.1 (WebKit on an https page). */
export declare class BrowserBlockedError extends ConnectionError { readonly code: 'browser_blocked'; }

/** Each reply code's error class and meaning. */
export declare const REPLY_CODES: Readonly<Record<ReplyCode, readonly [new (...args: any[]) => ServiceError, string]>>;
/** The error for a JSON reply with "ok": false. */
export declare function replyError(reply: { code?: string; triesLeft?: number }): ServiceError;
/** The error for a failed call, from what the page knows. */
export declare function diagnose(facts: {
  cause?: unknown;
  baseURL: string;
  pageOrigin: string | undefined;
  allowedOrigins: string[];
  permission: PermissionStateOrUnknown;
  engine?: BrowserEngine;
}): ConnectionError;
export declare function pendingError(waitedMs: number, details: ConnectionError['details']): PermissionPendingError;
/** What is wrong with a service address, or '' when it is right. */
export declare function addressProblem(baseURL: string): string;
/** What is wrong with a page origin, or '' when it is allowed or unknown. */
export declare function originProblem(pageOrigin: string | undefined, allowedOrigins: string[]): string;
/** Whether a page origin is on loopback (no local network permission applies). */
export declare function isLoopbackOrigin(pageOrigin: string | undefined): boolean;
/** The browser engine, from navigator.vendor and navigator.userAgentData. */
export declare function browserEngine(navigator?: { vendor?: string; userAgent?: string } | null): BrowserEngine;
/** Whether that engine keeps a page on that origin from calling http://127.0.0.1 at all. */
export declare function browserBlocksService(engine: BrowserEngine, pageOrigin: string | undefined): boolean;

// ----- Helpers

/** Whether a service of that version understands this client (same major; same minor below 1.0). */
export declare function compatibleVersion(serviceVersion: unknown, clientVersion?: string): boolean;
/** The waits before each busy retry: `retries` waits doubling from `delay`, capped at `maxDelay`. */
export declare function retryDelays(policy?: { retries?: number; delay?: number; maxDelay?: number }): number[];
/** Standard Base64 with padding. */
export declare function toBase64(bytes: BytesLike): string;
/** Bytes of canonical standard Base64; TypeError otherwise. */
export declare function fromBase64(text: string): Uint8Array;
/** Lower-case hexadecimal. */
export declare function toHex(bytes: BytesLike): string;
/** The confirmation code of a digest: "0123 ABCD"; '' below 4 bytes. */
export declare function confirmationCode(digest: BytesLike): string;
/** The SHA-384 digest of a document (bytes or Blob). */
export declare function sha384(document: BytesLike | Blob, subtle?: SubtleCrypto): Promise<Uint8Array>;
/** A Uint8Array view of bytes. */
export declare function asBytes(bytes: BytesLike): Uint8Array;
