#pragma once
// The read allow-list: during an identity read nothing but selection of the identity files and
// reading reaches the card.

#include <cstdint>
#include <span>

#include "reader/pcsc.h"

namespace oskel::card {

// Whether `command` is one of the commands of the identity read. Pure.
[[nodiscard]] bool apduAllowed(std::span<const std::uint8_t> command);

// A Transmitter that passes on only the commands `apduAllowed` accepts; any other gets an empty
// response and "refused_apdu" without reaching `t`. Owns nothing.
class guardedCard final : public Transmitter {
 public:
  explicit guardedCard(Transmitter& card) : t(card) {}
  [[nodiscard]] Result<Bytes> Transmit(std::span<const std::uint8_t> command) override;

 private:
  Transmitter& t;
};

}  // namespace oskel::card
