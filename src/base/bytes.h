#pragma once
// The byte string of the whole service: command and response APDUs, file contents, digests,
// signatures and PIN material.

#include <cstdint>
#include <vector>

namespace oskel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace oskel
