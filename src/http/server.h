#pragma once
// The one HTTP handler of the service: a gate (Host, origin, path, CORS, method, content type,
// body size), then the hello, read and sign endpoints. Pure: no sockets.
//
// How the HTTP layer drives it, per request:
//   1. Build a Request from the header section and call admit(). A returned Response (a
//      refusal or the preflight answer) is written as it is; the body is not read.
//   2. Otherwise read at most bodyLimit(path) + 1 bytes of body into Request::body; set
//      Request::bodyFailed when reading fails. Then call ServeHTTP() and write what it returns.
//   3. Destroy the Response only after it has been written: a reply to a card request carries
//      the server's lock in Response::hold, and destroying the reply releases it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "card/eid.h"
#include "http/decode.h"
#include "http/message.h"
#include "reader/pcsc.h"
#include "sign/prompt.h"

namespace oskel::http {

inline constexpr int kPort = 47613;
inline constexpr const char* kVersion = "0.3.0";
inline constexpr const char* kDevOrigin = "http://localhost:3000";

using sign::PinAnswer;
using sign::PinPrompt;
// Process-wide, optional. Installed before the first request and never changed afterwards.
extern PinPrompt pinPrompt;
// Whether a PIN-entry hook is installed.
bool signAvailable();

// A lock that is only ever tried, never waited for; it may be released from any thread (the
// reply that holds it is written on the HTTP layer's thread).
class TryMutex {
 public:
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

using SystemOpener = std::function<Result<std::unique_ptr<System>>()>;

// The JSON reply of /v1/hello and /v1/read. Members are written in this order; text members
// only when not empty, `sign` only when true.
struct readResponse {
  bool OK = false;
  std::string Code{};
  std::string Version = kVersion;
  std::string ID{};       // "id": Base64 of the identity file
  std::string Address{};  // "address"
  std::string IDSig{};    // "idSig"
  std::string AddrSig{};  // "addressSig"
  std::string RRNCert{};  // "rrnCert"
  bool Sign = false;      // "sign": the hello's report that a PIN-entry hook is installed
};

// The JSON reply of /v1/sign-cert and /v1/sign. Members are written in this order; text members
// only when not empty, `triesLeft` only when it has a value (0 included).
struct signResponse {
  bool OK = false;
  std::string Code{};
  std::string Version = kVersion;
  std::string Cert{};        // "cert": Base64 of the signing certificate's DER
  std::string CACert{};      // "caCert": Base64 of the CA certificate's DER
  std::string CertSHA256{};  // "certSha256": the certificate identifier
  std::string Signature{};   // "signature": Base64 of the card's 96-byte signature
  std::optional<int> TriesLeft{};
};

class Server {
 public:
  std::set<std::string> origins;  // exact, case-sensitive comparison of the whole text
  std::string host;               // the only accepted Host value, "127.0.0.1:47613"
  TryMutex mu;                    // serialises all card work; only ever tried
  SystemOpener open;              // one card system per card operation

  // The body limit of an API path: 2048 for /v1/sign, 1024 for the others.
  static std::size_t bodyLimit(std::string_view path);

  // Gate steps 1-6, which need only the header section: a refusal or the preflight answer, or
  // nullopt when the body is to be read and ServeHTTP called.
  std::optional<Response> admit(const Request& head) const;

  // The whole gate and the endpoints. A reply that took `mu` carries it in `hold` until the
  // reply is destroyed.
  Response ServeHTTP(const Request& request);

  // --- endpoints, public for the unit tests

  // The card work of one /v1/read; called with `mu` held. Opens one card system and releases it
  // exactly once before returning (never when opening failed).
  readResponse read();
  // The sign endpoints after the gate: decoding, consent, hook, field checks, `mu`, card work.
  void serveSign(Response& w, std::string_view path, std::string_view body);
  // The card work of /v1/sign-cert; called with `mu` held.
  signResponse signCert();
  // The card work of /v1/sign: first card session, PIN prompt, second card session. Called with
  // `mu` held, with a 48-byte digest, a cleaned name and a well-formed certificate identifier.
  signResponse sign(std::span<const std::uint8_t> digest, const std::string& name,
                    const std::string& certSha256);
  // What follows the PIN prompt in `sign`: the hook's error, the PIN form check and the second
  // card session. Zeroes answer.pin on every return.
  signResponse afterPrompt(PinAnswer& answer, std::span<const std::uint8_t> digest,
                           const std::string& certSha256);
  // Opens a card system, runs `operation` on it and releases it; nothing is released when
  // opening fails.
  Status withSystem(const std::function<Status(System&)>& operation);

 private:
  // Steps 1-6 onto `w`; true when they answered (a refusal or the preflight).
  bool gate(const Request& r, Response& w) const;
  // Takes `mu` without waiting; the returned hold releases it when the last copy goes.
  std::optional<Hold> tryHold();
};

std::unique_ptr<Server> NewServer(bool dev, SystemOpener open);

// The reply of a successful read: the five files in Base64, after which ID, Address, IDSig and
// AddrSig are zeroed. RRNCert, a public certificate, is left as it is.
readResponse readReply(card::EIDFiles& files);

// Refusal with status `status`: Content-Type text/plain, a body of one line feed.
void refuse(Response& w, int status);
// A JSON reply with status 200: compact, members in record order, one line feed after it.
void writeJSON(Response& w, const readResponse& reply);
// The same for the sign endpoints, with `version` set to "0.3.0".
void writeSign(Response& w, signResponse reply);

// The reply code of an error of the card layers: no_reader, no_card, not_eid or card_error.
std::string code(const Error& err);
// The reply code of an error of the sign endpoints; falls back to `code`.
std::string signCode(const Error& err);

// Standard Base64 with padding (RFC 4648, section 4); the empty text for no bytes.
std::string b64(std::span<const std::uint8_t> bytes);
// Strict standard Base64 (RFC 4648, section 4): alphabet A-Z a-z 0-9 + /, padding to a multiple
// of four, no other characters, unused bits zero. nullopt otherwise.
std::optional<Bytes> unb64(std::string_view text);
// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes);
// Whether `id` is a certificate identifier: 64 lower-case hexadecimal characters.
bool certHashOK(std::string_view id);

}  // namespace oskel::http
