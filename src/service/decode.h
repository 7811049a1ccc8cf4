#pragma once
// The JSON request records and the one set of rules by which every request body is decoded.
//
// A body is exactly one JSON value (RFC 8259) with optional white space around it, and that
// value is an object or null. Member names match the record's keys without regard to case
// (Unicode simple case folding; an exact match is preferred), unknown members are skipped
// whatever their well-formed value, a later duplicate wins, null leaves a field unchanged, and
// the types are strict: a boolean field takes true or false, an integer field a number written
// as digits with an optional minus within the signed 64-bit range, a text field a string. Both
// records take "v", the API version a page may send, as an integer field whose value nothing
// uses.
// Bytes that are not valid UTF-8 inside a kept string read as U+FFFD, one per byte.

#include <optional>
#include <string>
#include <string_view>

namespace oskel::service {

// The body of /v1/hello and /v1/read.
struct readRequest {
  bool Consent = false;  // "consent": must be true for /v1/read
};

// The body of /v1/sign-cert and /v1/sign.
struct signRequest {
  bool Consent = false;    // "consent": must be true
  std::string Digest;      // "digest": standard Base64 of the 48 bytes to sign
  std::string Name;        // "name": the signer's display name
  std::string CertSHA256;  // "certSha256": the certificate identifier the page expects
};

// nullopt when `body` breaks a decoding rule.
[[nodiscard]] std::optional<readRequest> decodeReadRequest(std::string_view body);
[[nodiscard]] std::optional<signRequest> decodeSignRequest(std::string_view body);

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string replaceInvalidUTF8(std::string_view text);

}  // namespace oskel::service
