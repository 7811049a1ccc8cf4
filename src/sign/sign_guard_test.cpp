/*
 * Checks the signing allow-list in two ways: as a plain predicate over command bytes, and as the
 * filter of a card::Guard placed in front of a scripted card. The table sets the commands signing
 * sends beside near misses that differ in a class, parameter, length or data byte. The guard tests
 * then show that a refusal is answered without the card, while an accepted command and its answer
 * or error pass through unchanged. The predicate keeps no state, so the order of the table rows
 * does not matter.
 */
#include "sign/sign_guard.h"

#include <gtest/gtest.h>

#include "card/guard.h"
#include "scripted_card.h"

namespace oskel::sign {
namespace {

using test::cat;
using test::filled;
using test::hex;

// Fifteen bytes, matching Lc 0F in the SELECT rows. Kept as hex text so that a row can append an
// Le or cut the last three characters, a space and two digits, to get the 14-byte variant with Lc
// 0E.
const std::string aid = "A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF";

// `allowed` is the expected verdict; `name` appears in the trace when a row fails.
struct Row {
  const char* name;
  Bytes command;
  bool allowed;
};

// Many refused rows change one thing in an accepted command, so a failure points at the part of
// the rule that became too loose. The MSE SET ending in 84 83 passes, for example, and the one
// ending in 84 82 does not. When a rule is widened on purpose, its near misses here have to be
// revisited.
TEST(SignAPDUAllowed, Table) {
  // The block is what pinBlock builds for the PIN 1234: 0x20 + 4 gives 24, the digits pack into 12
  // 34, and FF fills the other five bytes. The rule fixes only the header and the length of 8,
  // which is why a block of zeros is accepted as well.
  const Bytes verify = hex("00 20 00 01 08 24 12 34 FF FF FF FF FF");
  // Lc 30 is 48, the digest size. The digest's content is free, but both Lc and the real number of
  // bytes must be 48: the rows with 32 bytes, with 47 bytes under Lc 30 and with a trailing Le are
  // refused.
  const Bytes sign = cat(hex("00 2A 9E 9A 30"), filled(48, 0xAB));
  // Files are matched as whole identifiers or whole paths, not by prefix. 3F 00 is accepted at the
  // start of a path to DF 00 or its two certificates, but refused as a path of its own and as a
  // single identifier. By identifier, P1 may be 00 or 02, while 01 and 03 are refused.
  const Row rows[] = {
      // The commands signing sends.
      {"pin status", hex("80 EA 00 01 01"), true},
      {"verify", verify, true},
      {"verify, any block", cat(hex("00 20 00 01 08"), filled(8, 0x00)), true},
      {"mse set", hex("00 22 41 B6 05 04 80 40 84 83"), true},
      {"compute signature", sign, true},
      {"select path DF00", hex("00 A4 08 0C 04 3F 00 DF 00"), true},
      {"select path sign cert", hex("00 A4 08 0C 06 3F 00 DF 00 50 39"), true},
      {"select path CA cert", hex("00 A4 08 0C 06 3F 00 DF 00 50 3A"), true},
      {"select applet", hex("00 A4 04 0C 0F " + aid), true},
      {"select fid DF00", hex("00 A4 02 0C 02 DF 00"), true},
      {"select fid sign cert", hex("00 A4 02 0C 02 50 39"), true},
      {"select fid CA cert", hex("00 A4 02 0C 02 50 3A"), true},
      {"select fid P1 00", hex("00 A4 00 0C 02 50 39"), true},
      {"select fid P2 not inspected", hex("00 A4 02 04 02 50 3A"), true},
      {"read binary", hex("00 B0 00 00 FC"), true},
      {"read binary, offset not limited", hex("00 B0 7F FF FC"), true},
      // P1 bit 8 names a file by short identifier: a file nobody selected.
      {"read binary of short file 01", hex("00 B0 81 00 FC"), false},
      {"read binary of short file 1F at 20", hex("00 B0 9F 20 FC"), false},
      {"read binary with P1 FF", hex("00 B0 FF FF FC"), false},
      {"get response", hex("00 C0 00 00 60"), true},

      // Length and class.
      {"empty", {}, false},
      {"3 bytes", hex("80 EA 00"), false},
      {"3 bytes, CLA 00", hex("00 B0 00"), false},
      {"read binary without Le", hex("00 B0 00 00"), false},
      {"read binary with 6 bytes", hex("00 B0 00 00 FC 00"), false},
      {"get response with 4 bytes", hex("00 C0 00 00"), false},
      {"CLA 0C", hex("0C B0 00 00 FC"), false},
      {"CLA 10", cat(hex("10 2A 9E 9A 30"), filled(48, 0xAB)), false},
      {"CLA 84", cat(hex("84 20 00 01 08"), filled(8, 0x11)), false},
      {"CLA 01", hex("01 A4 08 0C 04 3F 00 DF 00"), false},

      // PIN status.
      {"pin status Le 00", hex("80 EA 00 01 00"), false},
      {"pin status P2 02", hex("80 EA 00 02 01"), false},
      {"pin status 6 bytes", hex("80 EA 00 01 01 00"), false},
      {"pin status 4 bytes", hex("80 EA 00 01"), false},
      {"CLA 80 other INS", hex("80 CA 00 01 01"), false},
      {"pin status with CLA 00", hex("00 EA 00 01 01"), false},

      // VERIFY.
      {"verify P2 81", cat(hex("00 20 00 81 08"), filled(8, 0x11)), false},
      {"verify P1 01", cat(hex("00 20 01 01 08"), filled(8, 0x11)), false},
      {"verify with Le", cat(verify, hex("00")), false},
      {"verify 7-byte block", cat(hex("00 20 00 01 07"), filled(7, 0x11)), false},
      {"verify Lc 09 with 8 bytes", cat(hex("00 20 00 01 09"), filled(8, 0x11)), false},
      {"verify without data", hex("00 20 00 01"), false},

      // MANAGE SECURITY ENVIRONMENT.
      {"mse other key", hex("00 22 41 B6 05 04 80 40 84 82"), false},
      {"mse other algorithm", hex("00 22 41 B6 05 04 80 20 84 83"), false},
      {"mse authentication template", hex("00 22 41 A4 05 04 80 40 84 83"), false},
      {"mse restore", hex("00 22 F3 01"), false},
      {"mse with Le", hex("00 22 41 B6 05 04 80 40 84 83 00"), false},

      // PERFORM SECURITY OPERATION.
      {"sign 32-byte digest", cat(hex("00 2A 9E 9A 20"), filled(32, 0xAB)), false},
      {"sign with Le", cat(sign, hex("00")), false},
      {"sign Lc 30 with 47 bytes", cat(hex("00 2A 9E 9A 30"), filled(47, 0xAB)), false},
      {"decipher", cat(hex("00 2A 80 86 30"), filled(48, 0xAB)), false},
      {"hash", cat(hex("00 2A 90 A0 30"), filled(48, 0xAB)), false},

      // SELECT.
      {"select fid master file", hex("00 A4 02 0C 02 3F 00"), false},
      {"select fid identity dir", hex("00 A4 02 0C 02 DF 01"), false},
      {"select fid RRN cert", hex("00 A4 02 0C 02 50 3C"), false},
      {"select fid identity file", hex("00 A4 00 0C 02 40 31"), false},
      {"select P1 01", hex("00 A4 01 0C 02 DF 00"), false},
      {"select P1 03", hex("00 A4 03 0C 02 DF 00"), false},
      {"select P1 09", hex("00 A4 09 0C 04 3F 00 DF 00"), false},
      {"select fid with Le", hex("00 A4 02 0C 02 50 39 00"), false},
      {"select fid Lc 03", hex("00 A4 02 0C 03 50 39 00"), false},
      {"select fid Lc 01", hex("00 A4 02 0C 01 50"), false},
      {"select without Lc", hex("00 A4 02 0C"), false},
      {"select path identity file", hex("00 A4 08 0C 06 3F 00 DF 01 40 31"), false},
      {"select path RRN cert", hex("00 A4 08 0C 06 3F 00 DF 00 50 3C"), false},
      {"select path DF00 with Le", hex("00 A4 08 0C 04 3F 00 DF 00 00"), false},
      {"select path without master file", hex("00 A4 08 0C 04 DF 00 50 39"), false},
      {"select path master file only", hex("00 A4 08 0C 02 3F 00"), false},
      {"select path empty", hex("00 A4 08 0C 00"), false},
      {"select path Lc too long", hex("00 A4 08 0C 07 3F 00 DF 00 50 39"), false},
      {"select applet 14 bytes",
       hex("00 A4 04 0C 0E " + aid.substr(0, aid.size() - 3)), false},
      {"select applet with Le", hex("00 A4 04 0C 0F " + aid + " 00"), false},
      {"select other applet", hex("00 A4 04 0C 0F A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FE"),
       false},

      // Anything else.
      {"get data", hex("00 CA 01 00 00"), false},
      {"update binary", hex("00 D6 00 00 01 00"), false},
      {"change reference data", cat(hex("00 24 00 01 10"), filled(16, 0x11)), false},
      {"reset retry counter", cat(hex("00 2C 00 01 08"), filled(8, 0x11)), false},
      {"get challenge", hex("00 84 00 00 08"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT, so that one wrong verdict does not hide those of the later rows.
    EXPECT_EQ(signAPDUAllowed(row.command), row.allowed);
  }
}

// The three commands fail for different reasons: a path outside the signing files, a READ BINARY
// without its Le byte, and an MSE SET naming another key.
TEST(SignGuard, RefusedCommandNeverReachesTheCard) {
  test::ScriptedCard card;  // strict and empty: any command reaching it fails the test
  card::Guard guard(card, signAPDUAllowed);
  for (const Bytes& command : {hex("00 A4 08 0C 06 3F 00 DF 01 40 31"), hex("00 B0 00 00"),
                               hex("00 22 41 B6 05 04 80 40 84 82")}) {
    // These commands have no names, so the trace shows their bytes.
    SCOPED_TRACE(test::hexText(command));
    auto answer = guard.Transmit(command);
    ASSERT_FALSE(answer);
    // The code tells the guard's own refusal from an error reported by the card.
    EXPECT_TRUE(answer.error().is(Code::refused_apdu));
  }
  EXPECT_TRUE(card.received.empty());
}

// The script is consumed in order, so a command added, dropped or changed by the guard would meet
// the wrong expectation.
TEST(SignGuard, AllowedCommandPassesUnchangedBothWays) {
  test::ScriptedCard card;
  // The first answer is five data bytes followed by 61 10, which announces 16 more. The guard must
  // not fetch them itself: GET RESPONSE is a separate command that its caller sends.
  card.expect("00 B0 00 00 FC", "30 03 02 01 05 61 10")  // a chaining answer passes as it is
      .expectFail("00 C0 00 00 10", Error::shared(Code::no_card))
      .expect("80 EA 00 01 01", "03 90 00");
  // The same combination of guard and predicate that signWith and pinStatus put around their
  // session.
  card::Guard guard(card, signAPDUAllowed);

  auto read = guard.Transmit(hex("00 B0 00 00 FC"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, hex("30 03 02 01 05 61 10"));

  auto more = guard.Transmit(hex("00 C0 00 00 10"));
  ASSERT_FALSE(more);
  // An error from the card's side keeps its code and is not turned into "refused_apdu", so callers
  // can still tell a missing card from a refused command.
  EXPECT_TRUE(more.error().is(Code::no_card));

  // A refusal in between leaves the session usable.
  EXPECT_FALSE(guard.Transmit(hex("00 A4 02 0C 02 3F 00")));
  auto status = guard.Transmit(hex("80 EA 00 01 01"));
  ASSERT_TRUE(status);
  // The status word stays attached to the data; splitting the answer is left to the caller.
  // pinStatus would read 3 from these bytes.
  EXPECT_EQ(*status, hex("03 90 00"));
  card.verifyDone();
}

}  // namespace
}  // namespace oskel::sign
