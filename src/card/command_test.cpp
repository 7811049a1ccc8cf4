/*
 * Checks Command against byte strings written out by hand: valid forms in both directions,
 * malformed ones that parse must refuse, and the replacement of the data. A Command only views its
 * data, so the buffers here are locals or row members that outlive the commands pointing into
 * them.
 */
#include "card/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scripted_card.h"

namespace oskel::card {
namespace {

using test::cat;
using test::filled;
using test::hex;
using test::hexText;

// The four cases of ISO/IEC 7816-4 short commands, both ways: each encoding parses back into the
// same fields, with its data a view into the bytes parsed.
TEST(Command, EncodesAndParsesTheFourCases) {
  const Bytes data = hex("3F 00 DF 01");
  // The largest length that one Lc byte can express, encoded as FF.
  const Bytes longest = filled(255, 0x5A);
  struct Row {
    std::string name;
    Command command;
    Bytes encoded;
  };
  const std::vector<Row> rows = {
      {"header only", {claInterindustry, Ins::select, 0x00, 0x00}, hex("00 A4 00 00")},
      {"Le", {claInterindustry, Ins::readBinary, 0x01, 0x02, {}, 0xFC}, hex("00 B0 01 02 FC")},
      {"Le 00", {claProprietary, Ins::pinStatus, 0x00, 0x01, {}, 0x00}, hex("80 EA 00 01 00")},
      {"data",
       {claInterindustry, Ins::select, 0x08, 0x0C, data},
       hex("00 A4 08 0C 04 3F 00 DF 01")},
      {"data and Le",
       {claInterindustry, Ins::select, 0x08, 0x00, data, 0x00},
       hex("00 A4 08 00 04 3F 00 DF 01 00")},
      {"255 data bytes",
       {claInterindustry, Ins::performSecurityOperation, 0x9E, 0x9A, longest},
       cat(hex("00 2A 9E 9A FF"), longest)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.command.size(), row.encoded.size());
    EXPECT_EQ(hexText(row.command.encode()), hexText(row.encoded));

    const auto parsed = Command::parse(row.encoded);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->cla, row.command.cla);
    EXPECT_EQ(parsed->ins, row.command.ins);
    EXPECT_EQ(parsed->p1, row.command.p1);
    EXPECT_EQ(parsed->p2, row.command.p2);
    // Spans have no equality operator, so both views are copied into Bytes to compare their
    // contents.
    EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()),
              Bytes(row.command.data.begin(), row.command.data.end()));
    EXPECT_EQ(parsed->le, row.command.le);
    if (!parsed->data.empty()) {
      // The data starts after four header bytes and Lc, at index 5. Equal addresses prove a view
      // and not a copy; without data there is no such position to compare.
      EXPECT_EQ(parsed->data.data(), row.encoded.data() + 5);
    }
  }
}

TEST(Command, ParseRefusesWhatIsNoShortCommand) {
  // The length rows miss by one: Lc 03 with two bytes, and Lc 02 with two bytes left over where
  // one could be Le. Lc 00 followed by anything is refused before lengths are compared.
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"nothing", {}},
      {"three bytes", hex("00 B0 00")},
      {"Lc one more than the data", hex("00 A4 02 0C 03 DF 01")},
      {"two bytes after the data", hex("00 A4 02 0C 02 DF 01 00 00")},
      {"Lc 00 and a byte", hex("00 B0 00 00 00 FC")},
      {"extended Le", hex("00 B0 00 00 00 01 00")},
      {"extended Lc", cat(hex("00 2A 9E 9A 00 01 00"), filled(256, 0xAB))},
      {"Lc FF with 254 bytes", cat(hex("00 2A 9E 9A FF"), filled(254, 0xAB))},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Command::parse(bytes).has_value());
  }
}

TEST(Command, WithKeepsTheHeaderAndViewsTheNewData) {
  constexpr Command verify{claInterindustry, Ins::verify, 0x00, 0x01};
  const Bytes block = hex("24 12 34 FF FF FF FF FF");
  const Command withBlock = verify.with(block);
  EXPECT_EQ(withBlock.data.data(), block.data());
  EXPECT_EQ(hexText(withBlock.encode()), "00 20 00 01 08 24 12 34 FF FF FF FF FF");
  // with works on a copy, so the constant still encodes to its bare header, without an Lc.
  EXPECT_EQ(hexText(verify.encode()), "00 20 00 01");
}

}  // namespace
}  // namespace oskel::card
