#pragma once
// The PIN_VERIFY_STRUCTURE of FEATURE_VERIFY_PIN_DIRECT (PC/SC part 10), as a strict PIN-pad
// reader reads and checks it, and the VERIFY command it builds from the template and the digits
// the holder typed. Pure: no I/O.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace oskel::pinpad {

// Why a structure is refused. `size`: the bytes do not make a structure at all (too short, or
// ulDataLength disagrees with the length); the driver fails the control call, as a CCID driver
// does. `parameter`: a field a real keypad would reject; the reader answers 6B 80.
enum class Refusal { size, parameter };

// The fields, read from their packed little-endian bytes; offsets are those of reader.h.
struct PinVerify {
  std::uint8_t timeout = 0;         // bTimerOut: seconds; 0 = the reader's default
  std::uint8_t timeout2 = 0;        // bTimerOut2: seconds after the first key (ignored)
  std::uint8_t format = 0;          // bmFormatString
  std::uint8_t block = 0;           // bmPINBlockString
  std::uint8_t length_format = 0;   // bmPINLengthFormat
  std::uint8_t min_digits = 0;      // wPINMaxExtraDigit, high byte
  std::uint8_t max_digits = 0;      // wPINMaxExtraDigit, low byte
  std::uint8_t validation = 0;      // bEntryValidationCondition
  std::uint8_t messages = 0;        // bNumberMessage
  std::uint16_t language = 0;       // wLangId
  std::uint8_t message_index = 0;   // bMsgIndex
  std::vector<std::uint8_t> apdu;   // abData: the command template, ulDataLength bytes

  // bEntryValidationCondition bits.
  static constexpr std::uint8_t kMaxSizeReached = 0x01;
  static constexpr std::uint8_t kValidationKey = 0x02;
  static constexpr std::uint8_t kTimeoutValidates = 0x04;
};

// The fixed part of the structure before abData.
inline constexpr std::size_t kPinVerifyHeader = 19;

// Reads and checks a structure as sent to the control code of FEATURE_VERIFY_PIN_DIRECT.
[[nodiscard]] std::expected<PinVerify, Refusal> parsePinVerify(
    std::span<const std::uint8_t> bytes);

// The command to send to the card: the template with `digits` (0-9, their count within
// min_digits..max_digits, checked by the caller) placed as bmFormatString says and their count
// written where bmPINBlockString and bmPINLengthFormat say.
[[nodiscard]] std::vector<std::uint8_t> fillPin(const PinVerify& pv, std::string_view digits);

}  // namespace oskel::pinpad
