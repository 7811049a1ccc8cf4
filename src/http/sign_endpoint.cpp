#include "http/sign_endpoint.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

using Clock = std::chrono::steady_clock;

// How long the holder's PIN dialog or keypad entry may last, counted from the start of the card
// work: the connections' write limit, as this layer does not know when the request came in.
constexpr auto kHolderTime = std::chrono::seconds(60);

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

// Takes the card lock for `work`, which is given the hold, or answers "busy".
template <class Work>
void withLock(CardAccess& card, Response& w, Work&& work) {
  auto hold = card.tryHold();
  if (!hold) return writeReply(w, signResponse{.Code = std::string(kBusy)});
  writeReply(w, work(*hold));
  w.hold = std::move(*hold);  // released once the connection has written and dropped the reply
}

// What the keypad road's card thread and the request thread share.
struct KeypadRun {
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;       // the card thread has its reply
  bool cancelled = false;  // the holder cancelled the notice
  bool noKeypad = false;   // the second session's reader has no keypad (the card moved)
  signResponse reply;
};

// The second card session of either road: `signOnCard` verifies the PIN and has the signing
// card sign; the reply carries the signature, or the error with the tries left where they are due.
signResponse secondSession(System& system, const std::string& certSha256,
                           const std::function<sign::SignOutcome(Session&)>& signOnCard) {
  int triesAfterVerify = -1;
  Bytes signature;
  const Status second = sign::withSignCard(system, [&](Session& session) -> Status {
    sign::SignOutcome outcome = signOnCard(session);
    triesAfterVerify = outcome.triesLeft;
    OSKEL_ASSIGN_OR_RETURN(signature, std::move(outcome.signature));
    return {};
  });
  if (!second) {
    signResponse reply{.Code = signCode(second.error())};
    if (second.error().is(Code::pin_wrong) || second.error().is(Code::pin_blocked))
      reply.TriesLeft = triesAfterVerify;
    return reply;
  }
  return {.OK = true, .CertSHA256 = certSha256, .Signature = b64(signature)};
}

// The second card session of the keypad road, run on the card thread. Owns copies of everything
// it uses: the request thread may have answered long before it ends.
signResponse keypadSession(const SystemOpener& open, KeypadRun& run, const Bytes& digest,
                           const std::string& name, const std::string& certSha256, int tries,
                           Clock::time_point deadline) {
  const PinPadNoticeHook notice = pinPadNotice;
  auto opened = open();
  if (!opened) return {.Code = signCode(opened.error())};
  System& system = **opened;
  signResponse reply = secondSession(system, certSha256, [&](Session& session) -> sign::SignOutcome {
    auto verifyCode = readerFeature(session, featureVerifyPinDirect);
    if (!verifyCode) return {.signature = std::unexpected(std::move(verifyCode).error())};
    if (!*verifyCode) {
      const std::lock_guard lock(run.mu);
      run.noKeypad = true;
      return {.signature = fail("no keypad")};
    }
    std::unique_ptr<sign::PinPadNotice> shown;
    const sign::PinPadEntry entry{
        **verifyCode,
        deadline,
        [&] {
          if (!notice) return;
          shown = notice(name, sign::CheckCode(digest), tries, deadline, {}, [&run] {
            const std::lock_guard lock(run.mu);
            run.cancelled = true;
            run.changed.notify_all();
          });
        },
        [&] {
          if (shown) shown->close();
          const std::lock_guard lock(run.mu);
          return !run.cancelled;
        }};
    return sign::SignDigestOnPinPad(session, certSha256, digest, entry);
  });
  system.Release();
  return reply;
}

// The keypad road after the first card session: the card thread, and the wait for its reply or
// the holder's cancel. nullopt when the second session found no keypad.
std::optional<signResponse> signOnKeypad(CardAccess& card, const Hold& hold,
                                         std::span<const std::uint8_t> digest,
                                         const std::string& name, const std::string& certSha256,
                                         int tries, Clock::time_point deadline) {
  auto run = std::make_shared<KeypadRun>();
  // pcsc-lite cannot end a keypad entry from outside (SCardCancel does nothing, SCardDisconnect
  // from another thread waits for the entry and holds the library's lock meanwhile), so the card
  // thread is never interrupted: it ends when the reader answers, and keeps the lock until then.
  std::thread([run, hold = Hold(hold), open = card.open,
               digest = Bytes(digest.begin(), digest.end()), name, certSha256, tries,
               deadline]() mutable {
    signResponse reply = keypadSession(open, *run, digest, name, certSha256, tries, deadline);
    // Let go of the lock before the reply is handed over: the request thread still holds it
    // when it has not answered yet, and after a cancel the next request must find it free.
    hold.reset();
    const std::lock_guard lock(run->mu);
    run->reply = std::move(reply);
    run->done = true;
    run->changed.notify_all();
  }).detach();

  std::unique_lock lock(run->mu);
  run->changed.wait(lock, [&] { return run->done || run->cancelled; });
  if (run->noKeypad) return std::nullopt;
  if (!run->done) return signResponse{.Code = std::string(codeText(Code::cancelled))};
  return std::move(run->reply);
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
  withLock(card, w, [&card](const Hold&) { return signCert(card); });
}

void serveSign(CardAccess& card, Response& w, std::string_view body) {
  const auto req = acceptSignRequest(w, body);
  if (!req) return;
  // Which field failed is not told to the page.
  const auto digest = unb64(req->Digest);
  const auto name = sign::CleanName(req->Name);
  if (!digest || digest->size() != sign::digestSize || !name || !certHashOK(req->CertSHA256))
    return writeReply(w, signResponse{.Code = std::string(codeText(Code::bad_request))});
  withLock(card, w, [&](const Hold& hold) {
    return signWithPrompt(card, hold, *digest, *name, req->CertSHA256);
  });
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

signResponse signWithPrompt(CardAccess& card, const Hold& hold,
                            std::span<const std::uint8_t> digest, const std::string& name,
                            const std::string& certSha256) {
  const Clock::time_point deadline = Clock::now() + kHolderTime;
  // First card session: the card still holds the certificate the page named, its counter, and
  // whether its reader has a keypad.
  int tries = -1;
  bool keypad = false;
  const Status first = card.withSystem([&](System& system) {
    return sign::withSignCard(system, [&](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(const sign::SignCerts certs, sign::ReadSignCerts(session));
      if (sign::certSHA256(certs.Cert) != certSha256) return fail(Code::cert_changed);
      tries = sign::pinStatus(session);
      OSKEL_ASSIGN_OR_RETURN(const auto verifyCode,
                             readerFeature(session, featureVerifyPinDirect));
      keypad = verifyCode.has_value();
      return {};
    });
  });
  if (!first) return {.Code = signCode(first.error())};
  if (tries == 0) return {.Code = std::string(codeText(Code::pin_blocked)), .TriesLeft = 0};
  if (keypad) {
    // A card that moved to a reader without a keypad meanwhile takes the dialog road.
    if (auto reply = signOnKeypad(card, hold, digest, name, certSha256, tries, deadline))
      return *reply;
  }
  // No card system is open while the holder types.
  PinAnswer answer = pinPrompt(name, sign::CheckCode(digest), tries, deadline, {});
  return afterPrompt(card, answer, digest, certSha256);
}

signResponse afterPrompt(CardAccess& card, PinAnswer& answer,
                         std::span<const std::uint8_t> digest, const std::string& certSha256) {
  const ScopedWipe wipePin(answer.pin);
  if (answer.error) return {.Code = signCode(*answer.error)};
  if (!sign::pinFormatOK(answer.pin)) return {.Code = std::string(codeText(Code::pin_format))};
  // Second card session: SignDigest checks the certificate again, verifies the PIN and signs.
  std::optional<signResponse> reply;
  const Status opened = card.withSystem([&](System& system) -> Status {
    reply = secondSession(system, certSha256, [&](Session& session) {
      return sign::SignDigest(session, certSha256, digest, answer.pin);
    });
    return {};
  });
  if (!opened) return {.Code = signCode(opened.error())};
  return std::move(*reply);
}

}  // namespace oskel::http
