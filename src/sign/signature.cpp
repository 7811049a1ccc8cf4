#include "sign/signature.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/wipe.h"
#include "card/apdu.h"
#include "card/guard.h"
#include "sign/cert.h"
#include "sign/crypto.h"
#include "sign/sign_guard.h"

namespace oskel::sign {

namespace {

constexpr std::size_t minPinDigits = 4;
constexpr std::size_t maxPinDigits = 12;

using PinBlock = std::array<std::uint8_t, pinBlockSize>;

// Wipes a secret buffer where the test hook sees it. Every secret also has a ScopedWipe, which
// covers the paths that end before this runs.
void wipeSecret(std::span<std::uint8_t> secret) {
  if (detail::wipeObserver) detail::wipeObserver(detail::WipePhase::before, secret);
  wipe(secret);
  if (detail::wipeObserver) detail::wipeObserver(detail::WipePhase::after, secret);
}

Error cardError() { return Error::other("card_error"); }

// VERIFY with `block`; the command, which holds the block, is wiped right after its exchange,
// before the outcome is looked at, failed exchange or not.
Result<card::Response> verify(Transmitter& card, const PinBlock& block) {
  std::array<std::uint8_t, verifyHeader.size() + pinBlockSize> command;
  ScopedWipe wiped(command);
  std::ranges::copy(verifyHeader, command.begin());
  std::ranges::copy(block, command.begin() + verifyHeader.size());
  auto verified = card::send(card, command);
  wipeSecret(command);
  return verified;
}

// SignDigest once the PIN block is built.
SignOutcome signWithBlock(Transmitter& session, std::string_view certSha256,
                          std::span<const std::uint8_t> digest, const PinBlock& block) {
  if (digest.size() != digestSize) return {fail(Code::bad_request)};

  card::Guard g(session, signAPDUAllowed);
  // Whatever stops the certificate from being read, this card cannot sign for the request; the
  // caller's reader loop moves on.
  if (!card::selectIn(g, card::fidPKIDir, card::fidSignCert)) return {fail(Code::no_sign_cert)};
  const auto file = card::readBinary(g);
  if (!file) return {fail(Code::no_sign_cert)};
  const std::string identifier = certSHA256(derOnly(*file));
  if (identifier.empty()) return {fail(libcryptoMissing())};
  if (identifier != certSha256) return {fail(Code::cert_changed)};

  if (auto selected = card::selectDir(g, card::fidPKIDir); !selected) {
    return {std::unexpected(std::move(selected).error())};
  }

  auto mse = card::send(g, mseSetCommand);
  if (!mse) return {std::unexpected(std::move(mse).error())};
  if (!mse->ok()) return {std::unexpected(cardError())};

  auto verified = verify(g, block);
  if (!verified) return {std::unexpected(std::move(verified).error())};
  if (verified->sw == card::sw::pinBlocked) return {fail(Code::pin_blocked), 0};
  if ((verified->sw & card::sw::pinWrongMask) == card::sw::pinWrong) {
    return {fail(Code::pin_wrong), verified->sw & 0x0F};
  }
  if (!verified->ok()) return {std::unexpected(cardError())};

  std::array<std::uint8_t, signHeader.size() + digestSize> sign;
  std::ranges::copy(signHeader, sign.begin());
  std::ranges::copy(digest, sign.begin() + signHeader.size());
  auto signature = card::send(g, sign);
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
  auto answer = g.Transmit(pinStatusCommand);
  if (!answer) return -1;
  auto response = card::splitResponse(*answer);
  if (!response || !response->ok() || response->data.empty()) return -1;
  return response->data[0];
}

SignOutcome SignDigest(Transmitter& session, std::string_view certSha256,
                       std::span<const std::uint8_t> digest, std::span<const std::uint8_t> pin) {
  auto block = pinBlock(pin);  // judges the PIN before anything else
  if (!block) return {fail(Code::pin_format)};
  ScopedWipe wiped(*block);
  SignOutcome outcome = signWithBlock(session, certSha256, digest, *block);
  wipeSecret(*block);  // the last thing done, whatever the outcome
  return outcome;
}

}  // namespace oskel::sign
