#pragma once
// The read allow-list: during an identity read nothing but selection of the identity files and
// reading reaches the card. The wrapper that applies it is `Guard(card, readAPDUAllowed)`.

#include <cstdint>
#include <span>

namespace oskel::card {

// Whether `command` is one of the commands of the identity read. Pure.
[[nodiscard]] bool readAPDUAllowed(std::span<const std::uint8_t> command);

}  // namespace oskel::card
