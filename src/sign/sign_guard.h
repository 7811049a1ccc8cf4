#pragma once
// The sign allow-list: during signing nothing but the certificate directory, the two certificates,
// the PIN status, VERIFY and the signature commands reach the card. The wrapper that applies it is
// `card::Guard(session, signAPDUAllowed)`.

#include <cstdint>
#include <span>

namespace oskel::sign {

// Whether `command` is one of the commands of signing. Pure.
[[nodiscard]] bool signAPDUAllowed(std::span<const std::uint8_t> command);

}  // namespace oskel::sign
