#pragma once
// The digest signature: the PIN format and its ISO 9564-1 block, the card's PIN-status query, and
// the card work of one signature (the certificate checked again, VERIFY, the signature itself),
// with the fixed commands that work sends.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "card/command.h"
#include "reader/pcsc.h"

namespace oskel::sign {

// The digest the card signs: SHA-384, 48 bytes.
inline constexpr std::size_t digestSize = 48;
using Digest = std::span<const std::uint8_t, digestSize>;
// An ECDSA P-384 signature as the card gives it: r and s, 48 bytes each.
inline constexpr std::size_t signatureSize = 96;

// The commands of signing, also admitted by the sign allow-list.

// PIN status (the card's own): Le 01, the answer is one byte, the PIN tries left.
inline constexpr card::Command pinStatusCommand{card::claProprietary, card::Ins::pinStatus, 0x00,
                                                0x01, {}, 0x01};
// MANAGE SECURITY ENVIRONMENT, SET (P1 41) for the digital-signature template (P2 B6): 04, then
// tag 80 with the algorithm reference 40 and tag 84 with the key reference 83.
inline constexpr std::array<std::uint8_t, 5> mseSetData{0x04, 0x80, 0x40, 0x84, 0x83};
inline constexpr card::Command mseSetCommand{
    card::claInterindustry, card::Ins::manageSecurityEnvironment, 0x41, 0xB6, mseSetData};
// The PIN block of VERIFY.
inline constexpr std::size_t pinBlockSize = 8;
// VERIFY of PIN reference 01; its data is the PIN block.
inline constexpr card::Command verifyPin{card::claInterindustry, card::Ins::verify, 0x00, 0x01};
// PERFORM SECURITY OPERATION, COMPUTE DIGITAL SIGNATURE (9E out, 9A in); its data is the digest,
// and there is no Le.
inline constexpr card::Command computeSignature{
    card::claInterindustry, card::Ins::performSecurityOperation, 0x9E, 0x9A};

using PinBlock = std::array<std::uint8_t, pinBlockSize>;

// Whether `pin` is 4 to 12 ASCII digits, the PINs the card takes. Pure.
[[nodiscard]] bool pinFormatOK(std::span<const std::uint8_t> pin);

// ISO 9564-1 format 2 block of `pin`; "pin_format" when pinFormatOK refuses it: the one check of
// a PIN's form. The caller wipes the block.
[[nodiscard]] Result<PinBlock> pinBlock(std::span<const std::uint8_t> pin);

// Tries left from the card's PIN-status command, sent once through the sign allow-list around the
// bare session `session`; -1 when unknown.
[[nodiscard]] int pinStatus(Transmitter& session);

// The outcome of SignDigest: the signature or the error, and the tries left that the card
// reported: 0 with "pin_blocked", 0..15 with "pin_wrong", -1 otherwise.
struct SignOutcome {
  Result<Bytes> signature;
  int triesLeft = -1;
};

// Sees each secret buffer of SignDigest (its PIN block and the VERIFY command) just before and
// just after it is wiped; how the tests watch the wiping.
enum class WipePhase { before, after };
using WipeObserver = std::function<void(WipePhase, std::span<const std::uint8_t> buffer)>;

// Verifies the PIN of `block` and has the card sign `digest` with the key of the certificate
// named by `certSha256` (confirmSignCert: any failure to read it gives "no_sign_cert", another
// certificate "cert_changed"). Every command goes through the sign allow-list around the bare
// session `session`. Its copy of the block is wiped as the last thing, the VERIFY command right
// after its exchange, each seen by `observer` when there is one.
[[nodiscard]] SignOutcome SignDigest(Transmitter& session, std::string_view certSha256,
                                     Digest digest, PinBlock block,
                                     const WipeObserver& observer = nullptr);

// Secure PIN entry on a PIN-pad reader (PC/SC part 10, FEATURE_VERIFY_PIN_DIRECT): the holder
// types the PIN on the reader's keypad, the reader builds the PIN block into the VERIFY it is
// given and sends it to the card, and the PIN never passes through this computer.

// The VERIFY the reader completes: verifyPin with a format 2 block without digits (length 0,
// F fill); the reader writes the length nibble and the BCD digits into the block.
inline constexpr std::array<std::uint8_t, pinBlockSize> blankPinBlock{0x2F, 0xFF, 0xFF, 0xFF,
                                                                      0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr card::Command verifyTemplate = verifyPin.with(blankPinBlock);

// PIN_VERIFY_STRUCTURE: 19 bytes of fields, then verifyTemplate.
inline constexpr std::size_t pinVerifyStructureSize = 19 + verifyTemplate.size();

// The keypad entry ends this long before the moment it must be over by: the reader's own clock,
// the VERIFY it sends to the card when the holder confirms in the last second, and its answer's
// way back through the driver and pcscd.
inline constexpr std::chrono::seconds pinPadReserve{2};

// The PIN_VERIFY_STRUCTURE of signing, multi-byte fields little-endian as the CCID command that
// carries it: the card's 4 to 12 digits, format 2, the reader's OK key ends the entry, and the
// entry's time-outs (bTimerOut, bTimerOut2) the whole seconds of `timeLeft` less pinPadReserve,
// at most 255. nullopt when that leaves not one second: a time-out of 0 would be the reader's
// own default. Pure.
[[nodiscard]] std::optional<std::array<std::uint8_t, pinVerifyStructureSize>> pinVerifyStructure(
    std::chrono::steady_clock::duration timeLeft);

// VERIFY on the keypad of the reader behind `session`, through its control code `verifyCode`,
// an entry that ends before `deadline`. The template is judged by `allowed` as the VERIFY it
// becomes ("refused_apdu" without reaching the reader). Blocks until the reader answers. Returns
// the card's status word (no data); the reader's own answers for a timeout (64 00) and a cancel
// on the keypad (64 01) give "cancelled", as does too little time left for an entry (the reader
// is not asked); a PIN shorter or longer than the card's (64 03) gives "pin_format", any other
// failure of the reader "card_error", a card that left "no_card".
[[nodiscard]] Result<std::uint16_t> verifyOnPinPad(
    Session& session, std::uint32_t verifyCode,
    bool (*allowed)(std::span<const std::uint8_t> command),
    std::chrono::steady_clock::time_point deadline);

// What SignDigestOnPinPad needs beyond the card: the keypad's control code, the moment by which
// the keypad entry must be over, and two calls around the keypad entry: `entryStarts` just
// before the reader waits for the holder (the dialog shows its notice), `entryEnded` once the
// reader has answered (the notice closes); `entryEnded` returns false when the holder cancelled
// the request meanwhile elsewhere, and nothing further is sent to the card.
struct PinPadEntry {
  std::uint32_t verifyCode = 0;
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> entryStarts;
  std::function<bool()> entryEnded;
};

// SignDigest with the PIN typed on the reader's keypad: the same checks and commands, except
// that VERIFY is verifyOnPinPad's. An entry that `entryEnded` calls cancelled gives "cancelled".
[[nodiscard]] SignOutcome SignDigestOnPinPad(Session& session, std::string_view certSha256,
                                             Digest digest, const PinPadEntry& entry);

}  // namespace oskel::sign
