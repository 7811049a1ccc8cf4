#pragma once
// What the holder is shown beside the PIN entry: the page's display name, cleaned, and the
// confirmation code of the digest.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oskel::sign {

// "0123 ABCD" from the first four digest bytes; empty for fewer than 4 bytes.
[[nodiscard]] std::string CheckCode(std::span<const std::uint8_t> digest);

// The display name without control characters, line and paragraph separators and direction
// overrides, trimmed of white space; nullopt when it is not UTF-8, ends up empty or kept more
// than 120 code points.
[[nodiscard]] std::optional<std::string> CleanName(std::string_view name);

}  // namespace oskel::sign
