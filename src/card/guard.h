#pragma once
// The allow-lists: a card wrapper that lets only listed commands through, and the rules the lists
// are written in. Each list is a table with one row per admitted command over the parsed command
// (card/command.h: CLA INS P1 P2, then Lc and data or Le), so admitting a command is adding a row.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "card/apdu.h"
#include "card/command.h"
#include "reader/pcsc.h"

namespace oskel::card {

// What an admitted command carries after its four header bytes.
struct Body {
  enum class Kind : std::uint8_t { le, data };
  Kind kind;
  // Kind::le: an Le and no data, this Le when set, any Le otherwise.
  std::optional<std::uint8_t> le;
  // Kind::data: data and no Le. The data is one of `choices`, or when there are none, any
  // `length` bytes.
  std::size_t length = 0;
  std::vector<Bytes> choices;

  static Body anyLe() { return {Kind::le, std::nullopt, 0, {}}; }
  static Body leOf(std::uint8_t value) { return {Kind::le, value, 0, {}}; }
  static Body dataOfLength(std::size_t n) { return {Kind::data, std::nullopt, n, {}}; }
  static Body dataOneOf(std::vector<Bytes> values) {
    return {Kind::data, std::nullopt, 0, std::move(values)};
  }
};

// One admitted command: its class and instruction, P1 and P2 (any value when unset) and body;
// with `p1Clear`, an unset P1 must also have those bits zero.
struct Rule {
  std::uint8_t cla;
  Ins ins;
  std::optional<std::uint8_t> p1;
  std::optional<std::uint8_t> p2;
  Body body;
  std::uint8_t p1Clear = 0;

  // `command` and nothing else; a command with data or with an Le, not both.
  static Rule exactly(const Command& command);
  // `command`'s header with `body`.
  static Rule header(const Command& command, Body body);
};

// READ BINARY's P1 bit 8: when set, ISO/IEC 7816-4 reads the file named by the short identifier
// in bits 5 to 1 without a SELECT, so the lists admit READ BINARY only with it clear, and a read
// reaches only the file the list let the caller select.
inline constexpr std::uint8_t kShortFileID = 0x80;

// The identifiers in `list`, one after the other: the data of a SELECT by identifier or by path.
[[nodiscard]] Bytes fids(std::initializer_list<FID> list);

// The rows that admit what selectPath and readBinary send for the files a list admits: SELECT
// of one of `byFID` by identifier (P1 00 or 02) and of one of `byPath` by path from the master
// file, SELECT of the applet by name, READ BINARY of the current file (any offset and length)
// and GET RESPONSE. SELECT leaves P2 to the caller.
[[nodiscard]] std::vector<Rule> fileRules(std::vector<Bytes> byFID, std::vector<Bytes> byPath);

// Whether `command` parses (Command::parse) and matches one of `rules`. Pure.
[[nodiscard]] bool matchesAny(std::span<const Rule> rules, std::span<const std::uint8_t> command);

// A Transmitter that passes on only the commands `allowed` accepts, unchanged both ways; any
// other gets "refused_apdu" without reaching `inner`. Owns nothing, keeps no state.
class Guard final : public Transmitter {
 public:
  using Predicate = bool (*)(std::span<const std::uint8_t> command);
  Guard(Transmitter& inner, Predicate allowed) : inner_(inner), allowed_(allowed) {}
  [[nodiscard]] Result<Bytes> Transmit(std::span<const std::uint8_t> command) override;

 private:
  Transmitter& inner_;
  Predicate allowed_;
};

}  // namespace oskel::card
