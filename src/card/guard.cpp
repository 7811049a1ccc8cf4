#include "card/guard.h"

#include <algorithm>

namespace oskel::card {

namespace {

bool matches(const Body& body, std::span<const std::uint8_t> rest) {
  switch (body.kind) {
    case Body::Kind::le:
      return rest.size() == 1 && (!body.le || rest[0] == *body.le);
    case Body::Kind::data: {
      // Lc must account for every byte after it: no Le byte may follow the data.
      if (rest.empty() || rest[0] != rest.size() - 1) return false;
      const auto data = rest.subspan(1);
      if (body.choices.empty()) return data.size() == body.length;
      return std::ranges::any_of(body.choices,
                                 [&](const Bytes& choice) { return std::ranges::equal(choice, data); });
    }
  }
  return false;
}

}  // namespace

bool matchesAny(std::span<const Rule> rules, std::span<const std::uint8_t> command) {
  if (command.size() < 4) return false;
  const auto rest = command.subspan(4);
  return std::ranges::any_of(rules, [&](const Rule& rule) {
    return command[0] == rule.cla && command[1] == rule.ins &&
           (!rule.p1 || command[2] == *rule.p1) && (command[2] & rule.p1Clear) == 0 &&
           (!rule.p2 || command[3] == *rule.p2) &&
           matches(rule.body, rest);
  });
}

Result<Bytes> Guard::Transmit(std::span<const std::uint8_t> command) {
  if (!allowed_(command)) return fail(Code::refused_apdu);
  return inner_.Transmit(command);
}

}  // namespace oskel::card
