#pragma once
// Hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>

namespace oskel {

enum class HexCase { lower, upper };

// The value of one hexadecimal digit (either case), or -1.
[[nodiscard]] constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the low `digits` hexadecimal digits of `value`, most significant first.
void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters = HexCase::lower);

// Two digits per byte, no separators.
[[nodiscard]] std::string toHex(std::span<const std::uint8_t> bytes,
                                HexCase letters = HexCase::lower);

}  // namespace oskel
