#include "sign/signature.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/wipe.h"
#include "card/apdu.h"
#include "card/guard.h"
#include "sign/cert.h"
#include "sign/sign_guard.h"

namespace oskel::sign {

namespace {

constexpr std::size_t minPinDigits = 4;
constexpr std::size_t maxPinDigits = 12;

// Wipes a secret buffer where `observer` sees it. Every secret also has a ScopedWipe, which
// covers the paths that end before this runs.
void wipeSecret(std::span<std::uint8_t> secret, const WipeObserver& observer) {
  if (observer) observer(WipePhase::before, secret);
  wipe(secret);
  if (observer) observer(WipePhase::after, secret);
}

Error cardError() { return Error::other("card_error"); }

// VERIFY with `block`; the command, which holds the block, is wiped right after its exchange,
// before the outcome is looked at, failed exchange or not.
Result<card::Response> verify(Transmitter& card, const PinBlock& block,
                              const WipeObserver& observer) {
  Bytes command = verifyPin.with(block).encode();
  ScopedWipe wiped(command);
  auto verified = card::send(card, command);
  wipeSecret(command, observer);
  return verified;
}

// The PIN_VERIFY_STRUCTURE's fields, as far as the standard leaves them to us.
// bmFormatString: system units are bytes (bit 7), the digits start 1 byte into the block
// (bits 6-3), left-justified (bit 2 clear), BCD (bits 1-0 = 01).
constexpr std::uint8_t formatString = 0x80 | 1 << 3 | 0x01;
// bmPINBlockString: a 4-bit length field (bits 7-4) and a 7-byte block of digits (bits 3-0): the
// block after its control byte.
constexpr std::uint8_t blockString = 4 << 4 | (pinBlockSize - 1);
// bmPINLengthFormat: units are bits (bit 4 clear), the length nibble starts 4 bits into the block.
constexpr std::uint8_t lengthFormat = 4;
// bEntryValidationCondition: only the OK key ends the entry (not the maximum length reached, not
// the timeout: a PIN is never sent before the holder confirms it).
constexpr std::uint8_t validationOKKey = 0x02;
constexpr std::uint8_t oneMessage = 0x01;        // bNumberMessage: the reader's "enter PIN"
constexpr std::uint16_t langEnglishUS = 0x0409;  // wLangId
constexpr std::uint8_t msgEnterPin = 0x00;       // bMsgIndex: the PIN insertion prompt

// A VERIFY step of signWith: the card's status word, or why there is none.
using Verifier = std::function<Result<std::uint16_t>(Transmitter& guarded)>;

// SignDigest with its VERIFY step `verify`.
SignOutcome signWith(Transmitter& session, std::string_view certSha256, Digest digest,
                     const Verifier& verify) {
  card::Guard g(session, signAPDUAllowed);
  if (auto confirmed = confirmSignCert(g, certSha256); !confirmed) {
    return {std::unexpected(std::move(confirmed).error())};
  }

  if (auto selected = card::selectDir(g, card::fidPKIDir); !selected) {
    return {std::unexpected(std::move(selected).error())};
  }

  auto mse = card::send(g, mseSetCommand);
  if (!mse) return {std::unexpected(std::move(mse).error())};
  if (!mse->ok()) return {std::unexpected(cardError())};

  auto verified = verify(g);
  if (!verified) return {std::unexpected(std::move(verified).error())};
  if (*verified == card::sw::pinBlocked) return {fail(Code::pin_blocked), 0};
  if ((*verified & card::sw::pinWrongMask) == card::sw::pinWrong) {
    return {fail(Code::pin_wrong), *verified & 0x0F};
  }
  if (*verified != card::sw::ok) return {std::unexpected(cardError())};

  auto signature = card::send(g, computeSignature.with(digest));
  if (!signature) return {std::unexpected(std::move(signature).error())};
  if (!signature->ok() || signature->data.size() != signatureSize) {
    return {std::unexpected(cardError())};
  }
  return {std::move(signature->data)};
}

}  // namespace

bool pinFormatOK(std::span<const std::uint8_t> pin) {
  return pin.size() >= minPinDigits && pin.size() <= maxPinDigits &&
         std::ranges::all_of(pin, [](std::uint8_t b) { return b >= '0' && b <= '9'; });
}

Result<PinBlock> pinBlock(std::span<const std::uint8_t> pin) {
  if (!pinFormatOK(pin)) return fail(Code::pin_format);
  // Built in the returned object itself, so that no copy of the block is left behind here.
  Result<PinBlock> out(std::in_place);
  auto& block = *out;
  // ISO 9564-1 format 2: control nibble 2, the length, the digits, F fill.
  block.fill(0xFF);
  block[0] = static_cast<std::uint8_t>(0x20 + pin.size());
  for (std::size_t j = 0; j < pin.size(); ++j) {
    const auto d = static_cast<std::uint8_t>(pin[j] - '0');
    auto& b = block[j / 2 + 1];
    b = j % 2 == 0 ? static_cast<std::uint8_t>(d << 4 | 0x0F)
                   : static_cast<std::uint8_t>((b & 0xF0) | d);
  }
  return out;
}

int pinStatus(Transmitter& session) {
  card::Guard g(session, signAPDUAllowed);
  // One exchange on purpose: a 61 xx answer is not followed up.
  auto answer = g.Transmit(pinStatusCommand.encode());
  if (!answer) return -1;
  auto response = card::splitResponse(*answer);
  if (!response || !response->ok() || response->data.empty()) return -1;
  return response->data[0];
}

SignOutcome SignDigest(Transmitter& session, std::string_view certSha256, Digest digest,
                       PinBlock block, const WipeObserver& observer) {
  ScopedWipe wiped(block);
  const Verifier withBlock = [&](Transmitter& card) -> Result<std::uint16_t> {
    auto verified = verify(card, block, observer);
    if (!verified) return std::unexpected(std::move(verified).error());
    return verified->sw;
  };
  SignOutcome outcome = signWith(session, certSha256, digest, withBlock);
  wipeSecret(block, observer);  // the last thing done, whatever the outcome
  return outcome;
}

std::optional<std::array<std::uint8_t, pinVerifyStructureSize>> pinVerifyStructure(
    std::chrono::steady_clock::duration timeLeft) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(timeLeft - pinPadReserve).count();
  if (seconds < 1) return std::nullopt;
  // bTimerOut bounds the entry. bTimerOut2, the seconds allowed after the first key, is not in
  // the CCID command; it gets the same value, so that a reader that reads it allows no more time
  // after the first key than for the whole entry.
  const auto timer = static_cast<std::uint8_t>(std::min<decltype(seconds)>(seconds, 255));
  constexpr auto dataLength = static_cast<std::uint8_t>(verifyTemplate.size());
  std::array<std::uint8_t, pinVerifyStructureSize> s{
      timer,
      timer,
      formatString,
      blockString,
      lengthFormat,
      static_cast<std::uint8_t>(maxPinDigits),  // wPINMaxExtraDigit = minimum << 8 | maximum
      static_cast<std::uint8_t>(minPinDigits),
      validationOKKey,
      oneMessage,
      static_cast<std::uint8_t>(langEnglishUS & 0xFF),
      static_cast<std::uint8_t>(langEnglishUS >> 8),
      msgEnterPin,
      0, 0, 0,  // bTeoPrologue: T=1 prologue, filled in by the reader
      dataLength, 0, 0, 0,  // ulDataLength
  };
  std::ranges::copy(verifyTemplate.encode(), s.begin() + 19);
  return s;
}

Result<std::uint16_t> verifyOnPinPad(Session& session, std::uint32_t verifyCode,
                                     bool (*allowed)(std::span<const std::uint8_t> command),
                                     std::chrono::steady_clock::time_point deadline) {
  if (!allowed(verifyTemplate.encode())) return fail(Code::refused_apdu);
  const auto structure = pinVerifyStructure(deadline - std::chrono::steady_clock::now());
  if (!structure) return fail(Code::cancelled);
  auto answer = session.Control(verifyCode, *structure);
  if (!answer) {
    if (answer.error().is(Code::no_card)) return std::unexpected(std::move(answer).error());
    return std::unexpected(cardError());
  }
  auto response = card::splitResponse(*answer);
  if (!response || !response->data.empty()) return std::unexpected(cardError());
  if (response->sw == card::sw::entryTimeout || response->sw == card::sw::entryCancelled) {
    return fail(Code::cancelled);
  }
  if (response->sw == card::sw::entryLength) return fail(Code::pin_format);
  return response->sw;
}

SignOutcome SignDigestOnPinPad(Session& session, std::string_view certSha256, Digest digest,
                               const PinPadEntry& entry) {
  const Verifier onKeypad = [&](Transmitter&) -> Result<std::uint16_t> {
    if (entry.entryStarts) entry.entryStarts();
    auto verified = verifyOnPinPad(session, entry.verifyCode, signAPDUAllowed, entry.deadline);
    if (entry.entryEnded && !entry.entryEnded()) return fail(Code::cancelled);
    return verified;
  };
  return signWith(session, certSha256, digest, onKeypad);
}

}  // namespace oskel::sign
