// The sign endpoints: /v1/sign-cert hands out the signing certificate and its identifier;
// /v1/sign has the card sign a 48-byte digest after the holder typed the PIN into the dialog
// behind `pinPrompt`. The server's lock is held across both card sessions and the prompt.

#include <algorithm>
#include <utility>

#include "http/server.h"
#include "sign/sign.h"

namespace oskel::http {

PinPrompt pinPrompt;

namespace {

constexpr std::string_view kSign = "/v1/sign";

// Zeroes a secret byte string when the scope ends, whatever the path out.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { wipe(bytes); }
};

// Releases a card system when the scope ends.
struct ReleaseOnExit {
  System& system;
  ~ReleaseOnExit() { system.Release(); }
};

}  // namespace

bool signAvailable() { return static_cast<bool>(pinPrompt); }

// The pattern ^[0-9a-f]{64}$ of a certificate identifier (a SHA-256 in lower-case hexadecimal),
// checked directly: there is nothing to compile.
bool certHashOK(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string signCode(const Error& err) {
  for (Code c : {Code::no_sign_cert, Code::card_unsupported, Code::cert_changed, Code::pin_wrong,
                 Code::pin_blocked, Code::cancelled, Code::pin_format, Code::sign_unsupported,
                 Code::bad_request})
    if (err.is(c)) return std::string(codeText(c));
  return code(err);
}

Status Server::withSystem(const std::function<Status(System&)>& operation) {
  auto system = open();
  if (!system) return std::unexpected(std::move(system).error());
  ReleaseOnExit release{**system};
  return operation(**system);
}

void Server::serveSign(Response& w, std::string_view path, std::string_view body) {
  const auto req = decodeSignRequest(body);
  if (!req) return refuse(w, 400);
  if (!req->Consent) return writeSign(w, {.Code = "consent"});
  if (!signAvailable()) return writeSign(w, {.Code = "sign_unsupported"});
  const bool signing = path == kSign;
  std::optional<Bytes> digest;
  std::optional<std::string> name;
  if (signing) {
    // Which field failed is not told to the page.
    digest = unb64(req->Digest);
    name = sign::CleanName(req->Name);
    if (!digest || digest->size() != 48 || !name || !certHashOK(req->CertSHA256))
      return writeSign(w, {.Code = "bad_request"});
  }
  auto hold = tryHold();
  if (!hold) return writeSign(w, {.Code = "busy"});
  writeSign(w, signing ? sign(*digest, *name, req->CertSHA256) : signCert());
  w.hold = std::move(*hold);  // released once the session has written and dropped the reply
}

signResponse Server::signCert() {
  sign::SignCerts certs;
  const Status status = withSystem([&certs](System& system) {
    return sign::withSignCard(system, [&certs](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(certs, sign::ReadSignCerts(session));
      return {};
    });
  });
  if (!status) return {.Code = signCode(status.error())};
  return {.OK = true,
          .Cert = b64(certs.Cert),
          .CACert = b64(certs.CA),
          .CertSHA256 = sign::certSHA256(certs.Cert)};
}

signResponse Server::sign(std::span<const std::uint8_t> digest, const std::string& name,
                          const std::string& certSha256) {
  // First card session: the card still holds the certificate the page named, and its counter.
  int tries = -1;
  const Status first = withSystem([&](System& system) {
    return sign::withSignCard(system, [&](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(const sign::SignCerts certs, sign::ReadSignCerts(session));
      if (sign::certSHA256(certs.Cert) != certSha256) return fail(Code::cert_changed);
      sign::signGuard guard(session);
      tries = sign::pinStatus(guard);
      return {};
    });
  });
  if (!first) return {.Code = signCode(first.error())};
  if (tries == 0) return {.Code = "pin_blocked", .TriesLeft = 0};
  // No card system is open while the holder types.
  PinAnswer answer = pinPrompt(name, sign::CheckCode(digest), tries);
  return afterPrompt(answer, digest, certSha256);
}

signResponse Server::afterPrompt(PinAnswer& answer, std::span<const std::uint8_t> digest,
                                 const std::string& certSha256) {
  WipeOnExit wipePin{answer.pin};
  if (answer.error) return {.Code = signCode(*answer.error)};
  if (auto block = sign::pinBlock(answer.pin); block) {
    wipe(*block);  // only the verdict is used here; SignDigest builds its own block
  } else {
    return {.Code = "pin_format"};
  }
  // Second card session: SignDigest checks the certificate again, verifies the PIN and signs.
  int triesAfterVerify = -1;
  Bytes signature;
  const Status second = withSystem([&](System& system) {
    return sign::withSignCard(system, [&](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(
          signature, sign::SignDigest(session, certSha256, digest, answer.pin, triesAfterVerify));
      return {};
    });
  });
  if (!second) {
    signResponse reply{.Code = signCode(second.error())};
    if (second.error().is(Code::pin_wrong) || second.error().is(Code::pin_blocked))
      reply.TriesLeft = triesAfterVerify;
    return reply;
  }
  return {.OK = true, .CertSHA256 = certSha256, .Signature = b64(signature)};
}

}  // namespace oskel::http
