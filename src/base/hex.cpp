/*
 * Writes numbers and bytes as hexadecimal text, four bits at a time from the top.
 */
#include "base/hex.h"

namespace oskel {

void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
  const char* alphabet = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  // With two digits, 0x9F is shifted by 4, then 0: "9", "f". More than eight digits would shift
  // past the value's 32 bits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += alphabet[(value >> shift) & 0xF];
}

std::string toHex(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) appendHex(out, b, 2, letters);
  return out;
}

}  // namespace oskel
