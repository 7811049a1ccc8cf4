#include "pin_verify.h"

#include <algorithm>

namespace oskel::pinpad {
namespace {

// The only command this keypad sends: VERIFY of the card's signature PIN with an 8-byte ISO
// 9564-1 block. A structure for anything else is a fault of the caller, so it is refused here
// rather than left for the card to answer.
constexpr std::uint8_t kVerifyHeader[] = {0x00, 0x20, 0x00, 0x01, 0x08};
constexpr std::size_t kVerifySize = sizeof kVerifyHeader + 8;

enum PinFormat : std::uint8_t { kBinary = 0, kBcd = 1, kAscii = 2 };

// Where the digits and their count go, in bits from the first bit (most significant) of the
// command's data field, the byte after Lc.
struct Layout {
  unsigned pin_bit;      // start of the PIN block
  unsigned block_bits;   // its size
  unsigned digit_bits;   // one digit: 4 in BCD, 8 in ASCII and binary
  unsigned length_bit;   // start of the PIN length field
  unsigned length_bits;  // its size; 0 = the count is not written
  bool right;            // digits end at the block's end (else start at its start)
  std::uint8_t pin_format;
};

Layout layoutOf(const PinVerify& pv) {
  // bmFormatString: b7 system units (1 bytes, 0 bits), b6-3 PIN position in those units,
  // b2 justification (1 right), b1-0 format (00 binary, 01 BCD, 10 ASCII).
  const unsigned unit = (pv.format & 0x80) ? 8 : 1;
  // bmPINLengthFormat: b7-5 RFU, b4 units of the position (1 bytes, 0 bits), b3-0 position.
  const unsigned length_unit = (pv.length_format & 0x10) ? 8 : 1;
  const auto pin_format = static_cast<std::uint8_t>(pv.format & 0x03);
  return Layout{
      .pin_bit = ((pv.format >> 3) & 0x0F) * unit,
      // bmPINBlockString: b7-4 size of the length field in bits, b3-0 PIN block size in bytes.
      .block_bits = (pv.block & 0x0Fu) * 8,
      .digit_bits = pin_format == kBcd ? 4u : 8u,
      .length_bit = (pv.length_format & 0x0Fu) * length_unit,
      .length_bits = static_cast<unsigned>(pv.block >> 4),
      .right = (pv.format & 0x04) != 0,
      .pin_format = pin_format,
  };
}

bool parameterValid(const PinVerify& pv) {
  if (pv.apdu.size() != kVerifySize ||
      !std::equal(std::begin(kVerifyHeader), std::end(kVerifyHeader), pv.apdu.begin())) {
    return false;
  }
  const Layout l = layoutOf(pv);
  const unsigned data_bits = static_cast<unsigned>(pv.apdu.size() - sizeof kVerifyHeader) * 8;
  if (l.pin_format > kAscii || (pv.length_format & 0xE0) != 0) return false;
  if (l.block_bits == 0 || l.pin_bit + l.block_bits > data_bits) return false;
  if (pv.min_digits < 1 || pv.max_digits < pv.min_digits) return false;
  if (pv.max_digits * l.digit_bits > l.block_bits) return false;
  if (l.length_bits != 0) {
    const unsigned end = l.length_bit + l.length_bits;
    if (end > data_bits) return false;
    if (end > l.pin_bit && l.length_bit < l.pin_bit + l.block_bits) return false;  // overlap
    if (pv.max_digits >= (1u << l.length_bits)) return false;  // the count would not fit
  }
  if (pv.validation == 0 || pv.validation > 0x07) return false;
  // bNumberMessage: none, one (bMsgIndex), or the reader's default; one prompt for a VERIFY.
  if (pv.messages != 0x00 && pv.messages != 0x01 && pv.messages != 0xFF) return false;
  return pv.message_index == 0;
}

// Writes the low `bits` bits of `value` at bit `at` of `data`, most significant bit first.
void putBits(std::span<std::uint8_t> data, unsigned at, unsigned bits, unsigned value) {
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned bit = at + i;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((value >> (bits - 1 - i)) & 1u) {
      data[bit / 8] |= mask;
    } else {
      data[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

std::expected<PinVerify, Refusal> parsePinVerify(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPinVerifyHeader || le(bytes, 15, 4) != bytes.size() - kPinVerifyHeader) {
    return std::unexpected(Refusal::size);
  }
  PinVerify pv;
  pv.timeout = bytes[0];
  pv.timeout2 = bytes[1];
  pv.format = bytes[2];
  pv.block = bytes[3];
  pv.length_format = bytes[4];
  pv.max_digits = bytes[5];  // wPINMaxExtraDigit is 0xXXYY, XX minimum, YY maximum
  pv.min_digits = bytes[6];
  pv.validation = bytes[7];
  pv.messages = bytes[8];
  pv.language = static_cast<std::uint16_t>(le(bytes, 9, 2));
  pv.message_index = bytes[11];
  // bTeoPrologue (12-14) matters only to a reader that frames T=1 blocks itself; this one
  // hands whole commands to the card.
  pv.apdu.assign(bytes.begin() + kPinVerifyHeader, bytes.end());
  if (!parameterValid(pv)) return std::unexpected(Refusal::parameter);
  return pv;
}

std::vector<std::uint8_t> fillPin(const PinVerify& pv, std::string_view digits) {
  std::vector<std::uint8_t> apdu = pv.apdu;
  const auto data = std::span(apdu).subspan(sizeof kVerifyHeader);
  const Layout l = layoutOf(pv);
  const auto n = static_cast<unsigned>(digits.size());
  unsigned at = l.pin_bit + (l.right ? l.block_bits - n * l.digit_bits : 0);
  for (const char c : digits) {
    const auto d = static_cast<unsigned>(c - '0');
    putBits(data, at, l.digit_bits, l.pin_format == kAscii ? 0x30 + d : d);
    at += l.digit_bits;
  }
  if (l.length_bits != 0) putBits(data, l.length_bit, l.length_bits, n);
  return apdu;
}

}  // namespace oskel::pinpad
