/*
 * Runs raw commands through readAPDUAllowed and compares each verdict with the one its row
 * expects. No card is involved and the predicate keeps no state, so rows are independent and can
 * be added or reordered freely. Many refused rows differ from an admitted one in a single respect,
 * such as the parent directory, P1, the length or the class, so a rule loosened in that respect
 * fails under the row's own name.
 */
#include "card/read_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_card.h"

namespace oskel::card {
namespace {

using test::hex;

// Kept as text so that rows can lengthen or shorten it before hex() turns it into bytes. It is 15
// bytes, hence Lc 0F; cutting the last three characters drops " FF" and leaves 14 bytes for Lc 0E,
// and appending " 00" gives 16 for Lc 10. Because Lc is adjusted too, those rows test the
// comparison of the name and not a mismatched length.
const std::string aid = "A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF";

TEST(ReadAPDUAllowed, Table) {
  struct Row {
    std::string name;
    // The whole command as sent, header included; it may be malformed or empty, since the
    // predicate has to refuse those as well.
    Bytes command;
    bool allowed;
  };
  // File 40 31 passes under DF 01 and is refused under DF 00, which shows that a known last
  // identifier is not enough. For READ BINARY, 7F is the highest P1 with the top bit clear, so 7F
  // FF is the last admitted offset, while 81, 9F and FF have that bit set. A new row in the
  // allow-list needs an admitted case here and its near misses.
  const std::vector<Row> rows = {
      // SELECT by path: exact membership of the whole path.
      {"identity file by path", hex("00 A4 08 0C 06 3F 00 DF 01 40 31"), true},
      {"address file by path", hex("00 A4 08 0C 06 3F 00 DF 01 40 33"), true},
      {"identity signature by path", hex("00 A4 08 0C 06 3F 00 DF 01 40 32"), true},
      {"address signature by path", hex("00 A4 08 0C 06 3F 00 DF 01 40 34"), true},
      {"RRN certificate by path", hex("00 A4 08 0C 06 3F 00 DF 00 50 3C"), true},
      {"signing certificate by path", hex("00 A4 08 0C 06 3F 00 DF 00 50 39"), false},
      {"CA certificate by path", hex("00 A4 08 0C 06 3F 00 DF 00 50 3A"), false},
      {"certificate directory alone", hex("00 A4 08 0C 04 3F 00 DF 00"), false},
      {"identity file under the certificate directory", hex("00 A4 08 0C 06 3F 00 DF 00 40 31"), false},
      {"RRN certificate under the identity directory", hex("00 A4 08 0C 06 3F 00 DF 01 50 3C"), false},
      {"path with a trailing Le", hex("00 A4 08 0C 06 3F 00 DF 01 40 31 00"), false},
      {"Lc longer than the data", hex("00 A4 08 0C 06 3F 00 DF 01"), false},
      // SELECT by file identifier.
      {"DF 01 with P1 02", hex("00 A4 02 0C 02 DF 01"), true},
      {"MF with P1 00", hex("00 A4 00 0C 02 3F 00"), true},
      {"DF 00 with P1 02", hex("00 A4 02 0C 02 DF 00"), true},
      {"RRN certificate with P1 02", hex("00 A4 02 0C 02 50 3C"), true},
      {"P2 is free", hex("00 A4 02 04 02 40 31"), true},
      {"P1 01", hex("00 A4 01 0C 02 DF 01"), false},
      {"signing certificate by identifier", hex("00 A4 02 0C 02 50 39"), false},
      {"CA certificate by identifier", hex("00 A4 02 0C 02 50 3A"), false},
      {"identifier with three data bytes", hex("00 A4 02 0C 03 DF 01 00"), false},
      {"identifier with a trailing Le", hex("00 A4 02 0C 02 DF 01 00"), false},
      {"SELECT without Lc", hex("00 A4 02 0C"), false},
      // SELECT by name.
      {"applet", hex("00 A4 04 0C 0F " + aid), true},
      {"applet, other P2", hex("00 A4 04 00 0F " + aid), true},
      {"applet name cut to 14 bytes", hex("00 A4 04 0C 0E " + aid.substr(0, aid.size() - 3)), false},
      {"applet name with a byte more", hex("00 A4 04 0C 10 " + aid + " 00"), false},
      {"other name of 15 bytes", hex("00 A4 04 0C 0F A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FE"), false},
      // READ BINARY and GET RESPONSE: exactly five bytes.
      {"READ BINARY at 0F C0", hex("00 B0 0F C0 FC"), true},
      {"READ BINARY at 7F FF", hex("00 B0 7F FF FC"), true},
      // P1 bit 8 names a file by short identifier: a file nobody selected.
      {"READ BINARY of short file 01", hex("00 B0 81 00 FC"), false},
      {"READ BINARY of short file 1F at 20", hex("00 B0 9F 20 FC"), false},
      {"READ BINARY with P1 FF", hex("00 B0 FF FF FC"), false},
      {"GET RESPONSE", hex("00 C0 00 00 20"), true},
      {"READ BINARY of 4 bytes", hex("00 B0 00 00"), false},
      {"READ BINARY of 6 bytes", hex("00 B0 00 00 FC 00"), false},
      {"GET RESPONSE of 6 bytes", hex("00 C0 00 00 20 00"), false},
      {"proprietary class", hex("80 B0 00 00 FC"), false},
      {"SELECT with class 0C", hex("0C A4 02 0C 02 DF 01"), false},
      // Everything signing needs, and anything else.
      {"VERIFY", hex("00 20 00 01 08 24 12 34 FF FF FF FF FF"), false},
      {"VERIFY, short", hex("00 20 00 01"), false},
      {"MANAGE SECURITY ENVIRONMENT", hex("00 22 41 B6 05 04 80 40 84 83"), false},
      {"PERFORM SECURITY OPERATION", hex("00 2A 9E 9A 30"), false},
      {"UPDATE BINARY", hex("00 D6 00 00 01 00"), false},
      {"empty", Bytes{}, false},
      {"three bytes", hex("00 B0 00"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
    EXPECT_EQ(readAPDUAllowed(row.command), row.allowed) << test::hexText(row.command);
  }
}

}  // namespace
}  // namespace oskel::card
