/*
 * Decodes one code point from the front of a string: the first byte sets the length and smallest
 * allowed value, and the rest add six bits each.
 */
#include "base/utf8.h"

namespace oskel {

std::optional<CodePoint> decodeUtf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return CodePoint{b0, 1};
  std::size_t length = 0;
  char32_t cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte, C0, C1 or F5..FF
  }
  if (s.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (b & 0x3Fu);
  }
  // Catches what the lead byte alone cannot: E0 80 AF yields 0x2F, below 0x800, so it is overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, length};
}

}  // namespace oskel
