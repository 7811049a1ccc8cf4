#pragma once
// The sign endpoints: /v1/sign-cert hands out the signing certificate and its identifier;
// /v1/sign has the card sign a 48-byte digest after the holder typed the PIN into the dialog
// behind `pinPrompt`, or on the keypad of a PIN-pad reader while `pinPadNotice` shows the request.
// The card lock is held across both card sessions and the prompt, and on the keypad road until the
// reader has answered, also when the reply went out before (the holder cancelled the notice).
// Both take a signRequest body.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/card_access.h"
#include "http/message.h"
#include "http/pin_hook.h"
#include "http/replies.h"

namespace oskel::http {

// /v1/sign-cert after the gate: decoding, consent, hook, the lock, card work.
void serveSignCert(CardAccess& card, Response& w, std::string_view body);
// /v1/sign after the gate: decoding, consent, hook, field checks, the lock, card work.
void serveSign(CardAccess& card, Response& w, std::string_view body);

// The card work of /v1/sign-cert; called with the lock held.
[[nodiscard]] signResponse signCert(CardAccess& card);
// The card work of /v1/sign. First card session: the certificate, the tries left and whether the
// reader has a keypad (FEATURE_VERIFY_PIN_DIRECT). Without a keypad: PIN prompt, then the second
// card session. With one: the second card session on a card thread of its own, which shows the
// notice, verifies on the keypad and signs; this thread answers when it is done, or "cancelled"
// at once when the holder cancels the notice (the card thread keeps `hold` until the reader
// answers, and signs nothing). Called with the lock, `hold`, held, with a digest of
// sign::digestSize bytes, a cleaned name and a well-formed certificate identifier.
[[nodiscard]] signResponse signWithPrompt(CardAccess& card, const Hold& hold,
                                          std::span<const std::uint8_t> digest,
                                          const std::string& name, const std::string& certSha256);
// What follows the PIN prompt: the hook's error, the PIN format and the second card session.
// Zeroes answer.pin on every return.
[[nodiscard]] signResponse afterPrompt(CardAccess& card, PinAnswer& answer,
                                       std::span<const std::uint8_t> digest,
                                       const std::string& certSha256);

// Whether `id` is a certificate identifier: 64 lower-case hexadecimal characters.
[[nodiscard]] bool certHashOK(std::string_view id);

}  // namespace oskel::http
