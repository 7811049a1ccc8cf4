#include "http/sign_endpoint.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/wipe.h"
#include "http/base64.h"
#include "http/decode.h"
#include "sign/cert.h"
#include "sign/display.h"
#include "sign/sign_card.h"
#include "sign/signature.h"

namespace oskel::http {
namespace {

// The steps both sign endpoints share before their card work: decoding, consent and the hook.
// nullopt when `w` holds the answer.
std::optional<signRequest> acceptSignRequest(Response& w, std::string_view body) {
  auto req = decodeSignRequest(body);
  if (!req) {
    refuse(w, 400);
    return std::nullopt;
  }
  std::optional<std::string_view> code;
  if (!req->Consent)
    code = kConsent;
  else if (!signAvailable())
    code = codeText(Code::sign_unsupported);
  if (code) {
    writeReply(w, signResponse{.Code = std::string(*code)});
    return std::nullopt;
  }
  return req;
}

// Takes the card lock for `work`, or answers "busy".
template <class Work>
void withLock(CardAccess& card, Response& w, Work&& work) {
  auto hold = card.tryHold();
  if (!hold) return writeReply(w, signResponse{.Code = std::string(kBusy)});
  writeReply(w, work());
  w.hold = std::move(*hold);  // released once the connection has written and dropped the reply
}

}  // namespace

// The pattern ^[0-9a-f]{64}$ of a certificate identifier (a SHA-256 in lower-case hexadecimal),
// checked directly: there is nothing to compile.
bool certHashOK(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void serveSignCert(CardAccess& card, Response& w, std::string_view body) {
  if (!acceptSignRequest(w, body)) return;
  withLock(card, w, [&card] { return signCert(card); });
}

void serveSign(CardAccess& card, Response& w, std::string_view body) {
  const auto req = acceptSignRequest(w, body);
  if (!req) return;
  // Which field failed is not told to the page.
  const auto digest = unb64(req->Digest);
  const auto name = sign::CleanName(req->Name);
  if (!digest || digest->size() != sign::digestSize || !name || !certHashOK(req->CertSHA256))
    return writeReply(w, signResponse{.Code = std::string(codeText(Code::bad_request))});
  withLock(card, w, [&] { return signWithPrompt(card, *digest, *name, req->CertSHA256); });
}

signResponse signCert(CardAccess& card) {
  sign::SignCerts certs;
  const Status status = card.withSystem([&certs](System& system) {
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

signResponse signWithPrompt(CardAccess& card, std::span<const std::uint8_t> digest,
                            const std::string& name, const std::string& certSha256) {
  // First card session: the card still holds the certificate the page named, and its counter.
  int tries = -1;
  const Status first = card.withSystem([&](System& system) {
    return sign::withSignCard(system, [&](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(const sign::SignCerts certs, sign::ReadSignCerts(session));
      if (sign::certSHA256(certs.Cert) != certSha256) return fail(Code::cert_changed);
      tries = sign::pinStatus(session);
      return {};
    });
  });
  if (!first) return {.Code = signCode(first.error())};
  if (tries == 0) return {.Code = std::string(codeText(Code::pin_blocked)), .TriesLeft = 0};
  // No card system is open while the holder types.
  PinAnswer answer = pinPrompt(name, sign::CheckCode(digest), tries);
  return afterPrompt(card, answer, digest, certSha256);
}

signResponse afterPrompt(CardAccess& card, PinAnswer& answer,
                         std::span<const std::uint8_t> digest, const std::string& certSha256) {
  const ScopedWipe wipePin(answer.pin);
  if (answer.error) return {.Code = signCode(*answer.error)};
  if (!sign::pinFormatOK(answer.pin)) return {.Code = std::string(codeText(Code::pin_format))};
  // Second card session: SignDigest checks the certificate again, verifies the PIN and signs.
  int triesAfterVerify = -1;
  Bytes signature;
  const Status second = card.withSystem([&](System& system) {
    return sign::withSignCard(system, [&](Session& session) -> Status {
      sign::SignOutcome outcome = sign::SignDigest(session, certSha256, digest, answer.pin);
      triesAfterVerify = outcome.triesLeft;
      OSKEL_ASSIGN_OR_RETURN(signature, std::move(outcome.signature));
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
