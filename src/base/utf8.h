#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string_view>

namespace oskel {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 sequence, 1 to 4
};

// The well-formed UTF-8 sequence at the front of `s`, or nullopt when `s` is empty or its first
// byte does not start one.
[[nodiscard]] std::optional<CodePoint> decodeUtf8(std::string_view s);

}  // namespace oskel
