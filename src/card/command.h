#pragma once
// Command APDUs of ISO/IEC 7816-4 in their short form (the card takes no other): the one value
// that the command layer and the signature build, that is sent, and that the allow-lists judge;
// and the names of the classes, instructions and selection modes the service uses, so that no
// command byte is typed in two places.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace oskel::card {

// CLA: the class byte.
inline constexpr std::uint8_t claInterindustry = 0x00;  // no secure messaging, basic channel
inline constexpr std::uint8_t claProprietary = 0x80;    // the card's own commands

// INS: the instruction byte.
enum class Ins : std::uint8_t {
  verify = 0x20,
  manageSecurityEnvironment = 0x22,
  performSecurityOperation = 0x2A,
  select = 0xA4,
  readBinary = 0xB0,
  getResponse = 0xC0,
  pinStatus = 0xEA,  // the card's own, class 80: the PIN tries left
};

// SELECT's P1: what its data names.
namespace selectBy {
inline constexpr std::uint8_t fid = 0x00;         // the master file, a DF or an EF by identifier
inline constexpr std::uint8_t childEF = 0x02;     // an EF of the current DF by identifier
inline constexpr std::uint8_t name = 0x04;        // an application by its identifier (AID)
inline constexpr std::uint8_t pathFromMF = 0x08;  // a path from the master file
}  // namespace selectBy
// SELECT's P2: the first occurrence, and no response data.
inline constexpr std::uint8_t selectNoData = 0x0C;

// One command: the header CLA INS P1 P2, then Lc and the data when there is data, then Le when
// there is one. The data is a view: whoever builds or parses a command keeps its bytes alive, so
// the fixed commands are compile-time constants and a PIN block is never copied into one.
struct Command {
  // What one Lc byte can count.
  static constexpr std::size_t maxData = 255;

  std::uint8_t cla = claInterindustry;
  Ins ins{};
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  // At most maxData bytes; none means no Lc either.
  std::span<const std::uint8_t> data{};
  // Le 00 asks for up to 256 bytes.
  std::optional<std::uint8_t> le{};

  // The same command carrying `bytes` as its data.
  constexpr Command with(std::span<const std::uint8_t> bytes) const {
    Command c = *this;
    c.data = bytes;
    return c;
  }

  // The length of the encoding.
  constexpr std::size_t size() const {
    return 4 + (data.empty() ? 0 : 1 + data.size()) + (le ? 1 : 0);
  }

  // The short APDU, in a buffer of exactly size() bytes (it never grows, so a secret in the data
  // has one copy here, the caller's to wipe).
  [[nodiscard]] Bytes encode() const;

  // The command that `apdu` encodes, its data a view into `apdu`; nullopt for fewer than four
  // bytes, an Lc that does not account for the bytes after it, or Lc 00 followed by more bytes
  // (the extended form). Pure.
  [[nodiscard]] static std::optional<Command> parse(std::span<const std::uint8_t> apdu);
};

}  // namespace oskel::card
