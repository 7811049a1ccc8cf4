#pragma once
// The signing order: the steps of one signature for a page, in the order the card and the holder
// take them. First card session (the certificate the page named, the PIN counter, whether the
// reader has a keypad), then either the PIN prompt and a second card session, or the keypad road:
// the second card session on a card thread of its own, the PIN typed on the reader while a notice
// shows the request. The checks of a request's fields are here too, each made once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "reader/pcsc.h"
#include "sign/cert.h"
#include "sign/prompt.h"
#include "sign/signature.h"

namespace oskel::sign {

// The end of a sign request kept back for the card work after the holder's PIN and for the
// reply: the second card session up to VERIFY, VERIFY, the signature command and the write of
// the reply. Measured from the PIN's answer to the reply's arrival at the page, 8 signatures
// each, sanitizer build on a loaded 2-processor machine: 0.05 s to 0.16 s with the dialog and
// the virtual card, 0.03 s to 0.08 s on the PIN-pad reader (its VERIFY included). A real card
// computes a P-384 signature in about a second; 8 s stays well above all of it.
// The holder's time (the PIN dialog, the keypad entry) ends this long before the request's
// deadline; VERIFY, on the card or on the keypad, is sent only with this much left, the
// signature command only with half of it left (VERIFY has been answered by then).
inline constexpr std::chrono::seconds kSignMargin{8};

class KeypadThreads;

// What signing needs from the service around it, fixed when the service is built.
struct Signer {
  SystemOpener open{};              // one card system per card session
  PinPrompt prompt{};               // the PIN dialog; without it the service cannot sign
  PinPadNoticeHook pinPadNotice{};  // optional: without it a keypad entry runs with no notice
  // The keypad road's card threads; whoever ends the signer waits for them (see KeypadThreads).
  std::shared_ptr<KeypadThreads> keypadThreads = std::make_shared<KeypadThreads>();
};

// The card threads of keypad entries still running. pcsc-lite cannot end a keypad entry from
// outside, so such a thread runs until the reader answers; its entry's own time-outs end it by
// its request's deadline. The destructor waits for every thread until that deadline and a grace
// after it (a reader that ignores its time-outs); a thread still held by its reader then is the
// only one left running, and it owns copies of everything it uses.
class KeypadThreads {
 public:
  KeypadThreads() = default;
  KeypadThreads(const KeypadThreads&) = delete;
  KeypadThreads& operator=(const KeypadThreads&) = delete;
  ~KeypadThreads();

  // Runs `work` on a card thread of its own, whose entry ends by `deadline`.
  void start(std::chrono::steady_clock::time_point deadline, std::function<void()> work);

 private:
  struct Run;
  std::mutex mu_;
  std::list<std::shared_ptr<Run>> runs_;
};

// A signature a page asked for, its fields checked.
struct Order {
  std::array<std::uint8_t, digestSize> digest;
  std::string name;        // cleaned by CleanName: what the holder is shown
  std::string certSha256;  // 64 lower-case hexadecimal characters
};

// The one check of a sign request's fields: a digest of digestSize bytes, a name that CleanName
// keeps, an identifier of 64 lower-case hexadecimal characters; "bad_request" otherwise, without
// saying which field failed.
[[nodiscard]] Result<Order> checkOrder(std::span<const std::uint8_t> digest,
                                       std::string_view name, std::string_view certSha256);

// How a signature ended: the card's 96 bytes, or the error; with "pin_wrong" and "pin_blocked"
// also the tries left that the card reported.
struct Signed {
  Result<Bytes> signature;
  std::optional<int> triesLeft = std::nullopt;
};

// The card work of handing out the signing certificate: ReadSignCerts on the first card of the
// sign-card loop that has one, in one card system.
[[nodiscard]] Result<SignCerts> readSigningCertificate(const SystemOpener& open);

// One signature in order, blocking until it is done: the first card session; "pin_blocked"
// (tries left 0) when the counter reads 0, before anyone is asked. Then, without a keypad, the
// PIN prompt (no card system open while the holder types) and afterPrompt. With a keypad: the
// second card session on a card thread, which shows the notice, verifies on the keypad and signs;
// this thread returns when it is done, or "cancelled" at once when the holder cancels the notice
// or `stop` is signalled. That card thread keeps a copy of `cardLock` until the reader has
// answered (pcsc-lite cannot end a keypad entry from outside), and signs nothing after a cancel.
// A card that moved to a reader without a keypad meanwhile takes the prompt. Called holding
// `cardLock`.
//
// `deadline`: when the page can no longer get the reply. The holder has until kSignMargin before
// it; VERIFY and the signature command are sent only in time (kSignMargin), and never once
// `stop` is signalled (the page went away): "cancelled" instead, with nothing sent.
[[nodiscard]] Signed SignInOrder(const Signer& signer, const Order& order,
                                 std::shared_ptr<void> cardLock,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop);

// What follows the PIN prompt: the prompt's error, the PIN's form (its block is made once, here,
// so a PIN the card would not take opens no card system), whether there is still time and a page
// to answer (kSignMargin before `deadline`, `stop`; "cancelled" with no card system opened) and
// the second card session, in which VERIFY and the signature command are sent only in time.
// Zeroes answer.pin on every return.
[[nodiscard]] Signed afterPrompt(const SystemOpener& open, PinAnswer& answer, const Order& order,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop);

}  // namespace oskel::sign
