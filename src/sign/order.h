#pragma once
// The signing order: the steps of one signature for a page, in the order the card and the holder
// take them. First card session (the certificate the page named, the PIN counter, whether the
// reader has a keypad), then either the PIN prompt and a second card session, or the keypad road:
// the second card session on a card thread of its own, the PIN typed on the reader while a notice
// shows the request. The checks of a request's fields are here too, each made once.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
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

// What signing needs from the service around it, fixed when the service is built.
struct Signer {
  SystemOpener open{};              // one card system per card session
  PinPrompt prompt{};               // the PIN dialog; without it the service cannot sign
  PinPadNoticeHook pinPadNotice{};  // optional: without it a keypad entry runs with no notice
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
// this thread returns when it is done, or "cancelled" at once when the holder cancels the notice.
// That card thread keeps a copy of `cardLock` until the reader has answered (pcsc-lite cannot end
// a keypad entry from outside), and signs nothing after a cancel. A card that moved to a reader
// without a keypad meanwhile takes the prompt. Called holding `cardLock`. `deadline` (when the
// page can no longer get the reply) and `stop` (the page went away) are not acted on yet.
[[nodiscard]] Signed SignInOrder(const Signer& signer, const Order& order,
                                 std::shared_ptr<void> cardLock,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop);

// What follows the PIN prompt: the prompt's error, the PIN's form (its block is made once, here,
// so a PIN the card would not take opens no card system) and the second card session. Zeroes
// answer.pin on every return.
[[nodiscard]] Signed afterPrompt(const SystemOpener& open, PinAnswer& answer, const Order& order);

}  // namespace oskel::sign
