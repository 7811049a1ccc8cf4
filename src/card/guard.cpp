/*
 * Decides whether a raw card command may pass, by parsing it once and comparing it with a table of
 * rules. Guard::Transmit asks its predicate first and calls the wrapped transmitter only on a yes;
 * a predicate built on matchesAny goes through the two matches overloads, header first and body
 * last. One matching row is enough, so the order of rows has no effect and adding a row can only
 * widen a list. A command that does not parse, or an empty table, is refused.
 */
#include "card/guard.h"

#include <algorithm>
#include <utility>

namespace oskel::card {

namespace {

bool matches(const Body& body, const Command& command) {
  switch (body.kind) {
    case Body::Kind::le:
      // The command needs an Le even when the rule names none, so a bare four-byte header fails
      // here.
      return command.data.empty() && command.le && (!body.le || *command.le == *body.le);
    case Body::Kind::data:
      if (command.data.empty() || command.le) return false;
      // Data is not empty at this point, so the length 0 that dataOneOf({}) leaves behind matches
      // nothing.
      if (body.choices.empty()) return command.data.size() == body.length;
      return std::ranges::any_of(body.choices, [&](const Bytes& choice) {
        return std::ranges::equal(choice, command.data);
      });
  }
  return false;
}

bool matches(const Rule& rule, const Command& command) {
  return command.cla == rule.cla && command.ins == rule.ins &&
         (!rule.p1 || command.p1 == *rule.p1) && (command.p1 & rule.p1Clear) == 0 &&
         (!rule.p2 || command.p2 == *rule.p2) && matches(rule.body, command);
}

}  // namespace

Rule Rule::exactly(const Command& command) {
  if (command.le) return header(command, Body::leOf(*command.le));
  return header(command, Body::dataOneOf({Bytes(command.data.begin(), command.data.end())}));
}

Rule Rule::header(const Command& command, Body body) {
  return {command.cla, command.ins, command.p1, command.p2, std::move(body)};
}

Bytes fids(std::initializer_list<FID> list) {
  Bytes out;
  for (FID fid : list) out.insert(out.end(), fid.begin(), fid.end());
  return out;
}

std::vector<Rule> fileRules(std::vector<Bytes> byFID, std::vector<Bytes> byPath) {
  const Bytes aid(appletAID.begin(), appletAID.end());
  return {
      {claInterindustry, Ins::select, selectBy::fid, {}, Body::dataOneOf(byFID)},
      {claInterindustry, Ins::select, selectBy::childEF, {}, Body::dataOneOf(std::move(byFID))},
      {claInterindustry, Ins::select, selectBy::name, {}, Body::dataOneOf({aid})},
      {claInterindustry, Ins::select, selectBy::pathFromMF, {},
       Body::dataOneOf(std::move(byPath))},
      {claInterindustry, Ins::readBinary, {}, {}, Body::anyLe(), kShortFileID},
      {claInterindustry, Ins::getResponse, {}, {}, Body::anyLe()},
  };
}

bool matchesAny(std::span<const Rule> rules, std::span<const std::uint8_t> command) {
  const auto parsed = Command::parse(command);
  return parsed &&
         std::ranges::any_of(rules, [&](const Rule& rule) { return matches(rule, *parsed); });
}

Result<Bytes> Guard::Transmit(std::span<const std::uint8_t> command) {
  if (!allowed_(command)) return fail(Code::refused_apdu);
  return inner_.Transmit(command);
}

}  // namespace oskel::card
