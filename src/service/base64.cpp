/*
 * Turns bytes into padded Base64 and back through 24-bit groups, three bytes against four
 * characters of six bits. The decoder refuses every spelling the encoder would not write, so a
 * byte string has one accepted text.
 */
#include "service/base64.h"

#include <algorithm>

namespace oskel::service {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

template <class Text>
Text b64(std::span<const std::uint8_t> bytes) {
  Text out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    // n bytes fill n + 1 characters and the rest is padding: the single byte 0x4D gives "TQ==".
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// The template's body is in this file, so another text type needs its own instantiation here.
template std::string b64<std::string>(std::span<const std::uint8_t>);
template WipedString b64<WipedString>(std::span<const std::uint8_t>);

std::optional<Bytes> unb64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.ends_with("==") ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = sextet(text[i]);
    if (v < 0) return std::nullopt;  // also "=" anywhere but at the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // A padded last group never reaches i % 4 == 3, so its bits are still in acc: "TQ==" leaves
  // 0x4D0, which yields 0x4D.
  if (pad == 2) {  // xx== : one byte, the last 4 bits unused
    if (acc & 0x0F) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (pad == 1) {  // xxx= : two bytes, the last 2 bits unused
    // Three characters hold 18 bits, 16 of them data.
    if (acc & 0x03) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace oskel::service
