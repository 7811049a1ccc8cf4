#pragma once
// Standard Base64 (RFC 4648, section 4) for the JSON replies and the digest of /v1/sign.
// Written out by hand so that the hello and read paths need no cryptographic library.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace oskel::service {

// With padding, on one line; the empty text for no bytes. Text of the holder's data is made a
// WipedString (b64<WipedString>), which zeroes its memory when it goes.
template <class Text = std::string>
[[nodiscard]] Text b64(std::span<const std::uint8_t> bytes);
// Strict: alphabet A-Z a-z 0-9 + /, padding to a multiple of four, no other characters, unused
// bits zero. nullopt otherwise.
[[nodiscard]] std::optional<Bytes> unb64(std::string_view text);

}  // namespace oskel::service
