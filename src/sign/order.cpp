#include "sign/order.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/wipe.h"
#include "card/apdu.h"
#include "sign/display.h"
#include "sign/sign_card.h"

namespace oskel::sign {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the page still waits and at least `needed` of its time is left.
bool inTime(Clock::time_point deadline, const std::stop_token& stop, Clock::duration needed) {
  return !stop.stop_requested() && Clock::now() + needed <= deadline;
}

// The session of the second card session as the signing order sends through it: VERIFY (on the
// card or on the keypad) only with kSignMargin of the request left, the signature command only
// with half of it left, neither once the page went away; "cancelled" in their place. So a card
// that answered late, or a PIN that came late, spends no try and makes no signature that nobody
// could be told of.
class InTime final : public Session {
 public:
  InTime(Session& inner, std::uint32_t verifyCode, Clock::time_point deadline,
         std::stop_token stop)
      : inner_(inner), verifyCode_(verifyCode), deadline_(deadline), stop_(std::move(stop)) {}

  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
    if (command.size() >= 2) {
      const auto ins = static_cast<card::Ins>(command[1]);
      if (ins == card::Ins::verify && !inTime(deadline_, stop_, kSignMargin))
        return fail(Code::cancelled);
      if (ins == card::Ins::performSecurityOperation && !inTime(deadline_, stop_, kSignMargin / 2))
        return fail(Code::cancelled);
    }
    return inner_.Transmit(command);
  }
  Result<Bytes> Control(std::uint32_t code, std::span<const std::uint8_t> data) override {
    if (code == verifyCode_ && !inTime(deadline_, stop_, kSignMargin))
      return fail(Code::cancelled);
    return inner_.Control(code, data);
  }
  void Close() override { inner_.Close(); }

 private:
  Session& inner_;
  std::uint32_t verifyCode_;
  Clock::time_point deadline_;
  std::stop_token stop_;
};

// The pattern ^[0-9a-f]{64}$ of a certificate identifier (a SHA-256 in lower-case hexadecimal).
bool isIdentifier(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What the keypad road's card thread and the thread of the order share.
struct KeypadRun {
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;       // the card thread has its outcome
  bool cancelled = false;  // the holder cancelled the notice
  bool noKeypad = false;   // the second session's reader has no keypad (the card moved)
  Signed outcome;
};

// The second card session of either road: `signOnCard` verifies the PIN and has the signing card
// sign, on the card the sign-card loop finds.
Signed secondSession(const SystemOpener& open,
                     const std::function<SignOutcome(Session&)>& signOnCard) {
  int triesAfterVerify = -1;
  Bytes signature;
  const Status second = withSystem(open, [&](System& system) {
    return withSignCard(system, [&](Session& session) -> Status {
      SignOutcome outcome = signOnCard(session);
      triesAfterVerify = outcome.triesLeft;
      OSKEL_ASSIGN_OR_RETURN(signature, std::move(outcome.signature));
      return {};
    });
  });
  if (second) return {std::move(signature)};
  Signed failed{std::unexpected(second.error())};
  if (second.error().is(Code::pin_wrong) || second.error().is(Code::pin_blocked))
    failed.triesLeft = triesAfterVerify;
  return failed;
}

// The second card session of the keypad road, run on the card thread. Owns copies of everything
// it uses: the thread of the order may have returned long before it ends.
Signed keypadSession(const SystemOpener& open, const PinPadNoticeHook& notice, KeypadRun& run,
                     const Order& order, int tries, Clock::time_point deadline,
                     const std::stop_token& stop) {
  return secondSession(open, [&](Session& session) -> SignOutcome {
    auto verifyCode = readerFeature(session, featureVerifyPinDirect);
    if (!verifyCode) return {.signature = std::unexpected(std::move(verifyCode).error())};
    if (!*verifyCode) {
      const std::lock_guard lock(run.mu);
      run.noKeypad = true;
      return {.signature = fail("no keypad")};
    }
    const Clock::time_point holderBy = deadline - kSignMargin;
    std::unique_ptr<PinPadNotice> shown;
    const PinPadEntry entry{
        **verifyCode, holderBy,
        [&] {
          if (!notice) return;
          shown = notice(order.name, CheckCode(order.digest), tries, holderBy, stop, [&run] {
            const std::lock_guard lock(run.mu);
            run.cancelled = true;
            run.changed.notify_all();
          });
        },
        [&] {
          if (shown) shown->close();
          const std::lock_guard lock(run.mu);
          return !run.cancelled && !stop.stop_requested();
        }};
    InTime timed(session, **verifyCode, deadline, stop);
    return SignDigestOnPinPad(timed, order.certSha256, order.digest, entry);
  });
}

// The keypad road after the first card session: the card thread, and the wait for its outcome or
// the holder's cancel. nullopt when the second session found no keypad.
std::optional<Signed> signOnKeypad(const Signer& signer, const Order& order,
                                   std::shared_ptr<void> cardLock, int tries,
                                   Clock::time_point deadline, const std::stop_token& stop) {
  auto run = std::make_shared<KeypadRun>();
  // pcsc-lite cannot end a keypad entry from outside (SCardCancel does nothing, SCardDisconnect
  // from another thread waits for the entry and holds the library's lock meanwhile), so the card
  // thread is never interrupted: it ends when the reader answers, and keeps the lock until then.
  signer.keypadThreads->start(deadline, [run, cardLock = std::move(cardLock), open = signer.open,
                                         notice = signer.pinPadNotice, order, tries, deadline,
                                         stop]() mutable {
    Signed outcome = keypadSession(open, notice, *run, order, tries, deadline, stop);
    // Let go of the lock before the outcome is handed over: the order's thread still holds it
    // when it has not returned yet, and after a cancel the next request must find it free.
    cardLock.reset();
    const std::lock_guard lock(run->mu);
    run->outcome = std::move(outcome);
    run->done = true;
    run->changed.notify_all();
  });

  // The page that went away ends the wait as a cancel of the notice would.
  const std::stop_callback leave(stop, [&run] {
    const std::lock_guard lock(run->mu);
    run->cancelled = true;
    run->changed.notify_all();
  });
  std::unique_lock lock(run->mu);
  run->changed.wait(lock, [&] { return run->done || run->cancelled; });
  if (run->noKeypad) return std::nullopt;
  if (!run->done) return Signed{fail(Code::cancelled)};
  return std::move(run->outcome);
}

}  // namespace

Result<Order> checkOrder(std::span<const std::uint8_t> digest, std::string_view name,
                         std::string_view certSha256) {
  auto cleaned = CleanName(name);
  if (digest.size() != digestSize || !cleaned || !isIdentifier(certSha256))
    return fail(Code::bad_request);
  Order order{.digest = {}, .name = std::move(*cleaned), .certSha256 = std::string(certSha256)};
  std::ranges::copy(digest, order.digest.begin());
  return order;
}

Result<SignCerts> readSigningCertificate(const SystemOpener& open) {
  SignCerts certs;
  OSKEL_TRY(withSystem(open, [&certs](System& system) {
    return withSignCard(system, [&certs](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(certs, ReadSignCerts(session));
      return {};
    });
  }));
  return certs;
}

// One card thread of KeypadThreads; shared with the thread, which may outlive the set.
struct KeypadThreads::Run {
  std::mutex mu;
  std::condition_variable changed;
  bool ended = false;
  Clock::time_point deadline;
  std::thread thread;
};

KeypadThreads::~KeypadThreads() {
  // A reader that ignores its entry's time-outs gets this long after the deadline.
  constexpr auto kGrace = std::chrono::seconds(5);
  for (const auto& run : runs_) {
    std::unique_lock lock(run->mu);
    if (run->changed.wait_until(lock, run->deadline + kGrace, [&] { return run->ended; })) {
      lock.unlock();
      run->thread.join();
    } else {
      run->thread.detach();
    }
  }
}

void KeypadThreads::start(Clock::time_point deadline, std::function<void()> work) {
  auto run = std::make_shared<Run>();
  run->deadline = deadline;
  const std::lock_guard lock(mu_);
  // The threads that have ended are joined here, so that the list holds the running ones.
  std::erase_if(runs_, [](const std::shared_ptr<Run>& r) {
    {
      const std::lock_guard ended(r->mu);
      if (!r->ended) return false;
    }
    r->thread.join();
    return true;
  });
  run->thread = std::thread([run, work = std::move(work)] {
    work();
    const std::lock_guard ended(run->mu);
    run->ended = true;
    run->changed.notify_all();
  });
  runs_.push_back(std::move(run));
}

Signed SignInOrder(const Signer& signer, const Order& order, std::shared_ptr<void> cardLock,
                   std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // First card session: the card still holds the certificate the page named, its counter, and
  // whether its reader has a keypad.
  //
  // The certificate is read twice, with different readings of a failure. Here with
  // ReadSignCerts, as /v1/sign-cert reads it: a card that went away or a refused command is
  // reported as what it is. In the second session, right before the signature, with
  // confirmSignCert inside SignDigest: any failure means this card cannot sign for the request,
  // "no_sign_cert", and the sign-card loop tries the next reader's card.
  int tries = -1;
  bool keypad = false;
  const Status first = withSystem(signer.open, [&](System& system) {
    return withSignCard(system, [&](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(const SignCerts certs, ReadSignCerts(session));
      OSKEL_TRY(isNamedCert(certs.Cert, order.certSha256));
      tries = pinStatus(session);
      OSKEL_ASSIGN_OR_RETURN(const auto verifyCode,
                             readerFeature(session, featureVerifyPinDirect));
      keypad = verifyCode.has_value();
      return {};
    });
  });
  if (!first) return {std::unexpected(first.error())};
  if (tries == 0) return {fail(Code::pin_blocked), 0};
  if (keypad) {
    if (auto outcome = signOnKeypad(signer, order, cardLock, tries, deadline, stop))
      return std::move(*outcome);
  }
  // No card system is open while the holder types; the dialog is gone kSignMargin before the
  // deadline, or as soon as the page goes away.
  PinAnswer answer =
      signer.prompt(order.name, CheckCode(order.digest), tries, deadline - kSignMargin, stop);
  return afterPrompt(signer.open, answer, order, deadline, stop);
}

Signed afterPrompt(const SystemOpener& open, PinAnswer& answer, const Order& order,
                   std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const ScopedWipe wipePin(answer.pin);
  if (answer.error) return {std::unexpected(*answer.error)};
  auto block = pinBlock(answer.pin);
  if (!block) return {std::unexpected(std::move(block).error())};
  const ScopedWipe wipeBlock(*block);
  if (!inTime(deadline, stop, kSignMargin)) return {fail(Code::cancelled)};
  // Second card session: SignDigest checks the certificate again, verifies the PIN and signs.
  return secondSession(open, [&](Session& session) {
    InTime timed(session, 0, deadline, stop);
    return SignDigest(timed, order.certSha256, order.digest, *block);
  });
}

}  // namespace oskel::sign
