#pragma once
// What the endpoints answer: the two JSON reply records, their one writer, the plain-text
// refusal, and the one mapping from an error of the card layers to the reply code the page sees.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "http/message.h"

namespace oskel::http {

// The "version" member of every JSON reply.
inline constexpr std::string_view kVersion = "0.3.0";

// The JSON reply of /v1/hello and /v1/read. After "ok", "code" and "version", members are
// written in this order; text members only when not empty, `sign` only when true. The holder's
// files are WipedStrings: their Base64 is zeroed when the reply goes.
struct readResponse {
  bool OK = false;
  std::string Code{};
  WipedString ID{};       // "id": Base64 of the identity file
  WipedString Address{};  // "address"
  WipedString IDSig{};    // "idSig"
  WipedString AddrSig{};  // "addressSig"
  std::string RRNCert{};  // "rrnCert"
  bool Sign = false;      // "sign": the hello's report that a PIN-entry hook is installed
};

// The JSON reply of /v1/sign-cert and /v1/sign. After "ok", "code" and "version", members are
// written in this order; text members only when not empty, `triesLeft` only when it has a value
// (0 included).
struct signResponse {
  bool OK = false;
  std::string Code{};
  std::string Cert{};        // "cert": Base64 of the signing certificate's DER
  std::string CACert{};      // "caCert": Base64 of the CA certificate's DER
  std::string CertSHA256{};  // "certSha256": the certificate identifier
  std::string Signature{};   // "signature": Base64 of the card's 96-byte signature
  std::optional<int> TriesLeft{};
};

// Refusal with status `status`: Content-Type text/plain, a body of one line feed. Headers already
// on `w` other than Content-Length stay.
void refuse(Response& w, int status);
// A JSON reply with status 200: compact, one line feed after it. The body is allocated once, at
// its final size, and no other copy of it is left behind: the connection wipes it once written.
void writeReply(Response& w, const readResponse& reply);
void writeReply(Response& w, const signResponse& reply);

// Which endpoints report an error by its own code; the others report "card_error".
enum class ReportedBy { all, sign };
struct ReplyCodeRow {
  Code code;  // its text (codeText) is the reply code
  ReportedBy by;
};
// Every error with a reply code of its own; adding a reply code for an error is one row here.
inline constexpr ReplyCodeRow kReplyCodes[] = {
    {Code::no_reader, ReportedBy::all},           {Code::no_card, ReportedBy::all},
    {Code::not_eid, ReportedBy::all},             {Code::no_sign_cert, ReportedBy::sign},
    {Code::card_unsupported, ReportedBy::sign},   {Code::cert_changed, ReportedBy::sign},
    {Code::pin_wrong, ReportedBy::sign},          {Code::pin_blocked, ReportedBy::sign},
    {Code::cancelled, ReportedBy::sign},          {Code::pin_format, ReportedBy::sign},
    {Code::sign_unsupported, ReportedBy::sign},   {Code::bad_request, ReportedBy::sign},
};
// The reply codes that are not errors: no consent, and the card lock taken.
inline constexpr std::string_view kConsent = "consent";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kCardError = "card_error";

// The reply code of `err` at the read endpoint: no_reader, no_card, not_eid or card_error.
[[nodiscard]] std::string readCode(const Error& err);
// The reply code of `err` at the sign endpoints.
[[nodiscard]] std::string signCode(const Error& err);

}  // namespace oskel::http
