/*
 * Turns a Command into short APDU bytes and back; the number of bytes after the four header bytes
 * decides which form parse sees.
 */
#include "card/command.h"

#include <algorithm>

namespace oskel::card {

Bytes Command::encode() const {
  Bytes out(size());
  auto at = out.begin();
  *at++ = cla;
  *at++ = static_cast<std::uint8_t>(ins);
  *at++ = p1;
  *at++ = p2;
  if (!data.empty()) {
    *at++ = static_cast<std::uint8_t>(data.size());
    at = std::ranges::copy(data, at).out;
  }
  if (le) *at = *le;
  return out;
}

std::optional<Command> Command::parse(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 4) return std::nullopt;
  Command c{apdu[0], static_cast<Ins>(apdu[1]), apdu[2], apdu[3], {}, std::nullopt};
  const auto body = apdu.subspan(4);
  if (body.empty()) return c;  // no data, no Le
  if (body.size() == 1) {      // Le alone
    c.le = body[0];
    return c;
  }
  const std::size_t lc = body[0];
  if (lc == 0) return std::nullopt;
  // One byte beyond Lc and its data is Le: with Lc 02, four body bytes include an Le and three do
  // not.
  if (body.size() == 1 + lc + 1) {
    c.le = body.back();
  } else if (body.size() != 1 + lc) {
    return std::nullopt;
  }
  c.data = body.subspan(1, lc);
  return c;
}

}  // namespace oskel::card
