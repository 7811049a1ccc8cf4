#pragma once
// What the endpoints answer: the two JSON reply records and their one writer, and the one
// mapping from an endpoint's failure to the reply code the page sees.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "http/message.h"

namespace oskel::service {

// The "version" member of every JSON reply.
inline constexpr std::string_view kVersion = "0.3.0";

// The JSON reply of /v1/hello and /v1/read that succeeded. After "ok" and "version", members are
// written in this order; text members only when not empty, `sign` only when true. The holder's
// files are WipedStrings: their Base64 is zeroed when the reply goes.
struct readResponse {
  WipedString ID{};       // "id": Base64 of the identity file
  WipedString Address{};  // "address"
  WipedString IDSig{};    // "idSig"
  WipedString AddrSig{};  // "addressSig"
  std::string RRNCert{};  // "rrnCert"
  bool Sign = false;      // "sign": the hello's report that the service can sign
};

// The JSON reply of /v1/sign-cert and /v1/sign that succeeded. After "ok" and "version", members
// are written in this order, text members only when not empty.
struct signResponse {
  std::string Cert{};        // "cert": Base64 of the signing certificate's DER
  std::string CACert{};      // "caCert": Base64 of the CA certificate's DER
  std::string CertSHA256{};  // "certSha256": the certificate identifier
  std::string Signature{};   // "signature": Base64 of the card's 96-byte signature
};

// Why an endpoint did not succeed: the error, and with "pin_wrong" and "pin_blocked" the tries
// left that the card reported ("triesLeft", 0 included).
struct Failure {
  // Implicit: an endpoint fails with an error value as it comes (fail(Code::consent)).
  Failure(Error e, std::optional<int> tries = std::nullopt)
      : error(std::move(e)), triesLeft(tries) {}
  Error error;
  std::optional<int> triesLeft;
};

// An endpoint's answer: its record, or why not.
template <class Record>
using Answer = std::expected<Record, Failure>;
using ReadAnswer = Answer<readResponse>;
using SignAnswer = Answer<signResponse>;

// Which endpoints report an error by its own code; the others report "card_error".
enum class ReportedBy { all, sign };
struct ReplyCodeRow {
  Code code;  // its text (codeText) is the reply code
  ReportedBy by;
};
// Every error with a reply code of its own; adding a reply code for an error is one row here.
inline constexpr ReplyCodeRow kReplyCodes[] = {
    {Code::consent, ReportedBy::all},           {Code::busy, ReportedBy::all},
    {Code::no_reader, ReportedBy::all},         {Code::no_card, ReportedBy::all},
    {Code::not_eid, ReportedBy::all},           {Code::no_sign_cert, ReportedBy::sign},
    {Code::card_unsupported, ReportedBy::sign}, {Code::cert_changed, ReportedBy::sign},
    {Code::pin_wrong, ReportedBy::sign},        {Code::pin_blocked, ReportedBy::sign},
    {Code::cancelled, ReportedBy::sign},        {Code::pin_format, ReportedBy::sign},
    {Code::sign_unsupported, ReportedBy::sign}, {Code::bad_request, ReportedBy::sign},
};

// The answers a request gets on the serving thread before any card work. Each is the same for
// every request from one origin, so the service keeps them ready for each origin it accepts.
enum class Early {
  hello,           // the hello's reply
  badBody,         // 400: a body that does not decode
  tooLarge,        // 413: a body over the route's limit
  busy,            // "busy": card work holds the card
  consent,         // "consent": the holder's consent is missing
  signUnsupported, // "sign_unsupported": a build without a PIN dialog
  badSignRequest,  // "bad_request": a sign request's fields; the last
};
inline constexpr std::size_t kEarlyAnswers = static_cast<std::size_t>(Early::badSignRequest) + 1;

// The reply `early` to a page of `origin`, an origin the gate let through; `canSign`: the hello's
// "sign".
[[nodiscard]] http::Response earlyReply(Early early, std::string_view origin, bool canSign);

// The reply code of `err` at endpoints `by`: its row's, or "card_error".
[[nodiscard]] std::string_view replyCode(const Error& err, ReportedBy by);

// The JSON reply of `answer` with status 200: compact, one line feed after it. A failure of the
// hello and read endpoints is reported by ReportedBy::all, of the sign endpoints by
// ReportedBy::sign. The body is allocated once, at its final size, and no other copy of it is left
// behind: the connection wipes it once written.
void writeAnswer(http::Response& w, const ReadAnswer& answer);
void writeAnswer(http::Response& w, const SignAnswer& answer);
// The JSON reply of `failure` as endpoints `by` report it.
void writeFailure(http::Response& w, const Failure& failure, ReportedBy by);

}  // namespace oskel::service
