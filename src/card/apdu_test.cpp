/*
 * Runs send, the selection functions and readBinary against scripted exchanges and compares the
 * commands they issue and the results they return. Most tests are tables: a row lists its steps in
 * order, load turns them into expectations on a new ScriptedCard, and the function under test then
 * talks to that card. Changing the order or number of commands in the command layer therefore
 * means changing the steps here. A helper for one READ BINARY, one for a run of full chunks and
 * one for an unfinished chain build the longer scripts.
 */
#include "card/apdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_card.h"

namespace oskel::card {
namespace {

using test::cat;
using test::hex;
using test::hexText;
using test::ScriptedCard;

// One scripted exchange: the command expected and the card's answer or transport error.
struct Step {
  // The whole APDU as sent, header first, so that a wrong P1, Lc or Le shows and not just a wrong
  // instruction.
  Bytes command;
  // A value is the raw response with its status word still attached; an error means that the
  // exchange itself failed and no status word came.
  Result<Bytes> answer;
};

void load(ScriptedCard& card, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    // Tests for a value, not for bytes: an empty answer is still a response and goes to expect,
    // and only the error state goes to expectFail.
    if (step.answer) {
      card.expect(step.command, *step.answer);
    } else {
      card.expectFail(step.command, step.answer.error());
    }
  }
}

// The same error: the same shared value, or a plain error with the same text.
void expectError(const Error& got, const Error& want) {
  // Plain errors are made from a text alone, so the text has to be compared besides the code to
  // tell one from another.
  EXPECT_EQ(got.code(), want.code()) << got.text();
  EXPECT_EQ(got.text(), want.text());
}

// The hex is the complete response: "61 20" is a status word without data, and "90" is one byte
// too short to hold a status word.
Result<Bytes> answer(std::string_view responseHex) { return hex(responseHex); }
// For generated data: the status word is appended, so a chunk of 252 bytes need not be spelled out
// in hex.
Result<Bytes> answer(Bytes data, std::string_view swHex) { return cat(std::move(data), hex(swHex)); }
Result<Bytes> transportError(Code code) { return std::unexpected(Error::shared(code)); }
// Returns the bare unexpected, which converts both to the Status and to the Result<Bytes> that the
// rows expect.
std::unexpected<Error> plain(std::string text) { return std::unexpected(Error::other(text)); }
std::unexpected<Error> shared(Code code) { return std::unexpected(Error::shared(code)); }

// Bytes `from` .. `from + n` of a file whose every byte differs from its neighbours, so that a
// chunk joined at the wrong place or twice shows.
Bytes content(std::size_t from, std::size_t n) {
  Bytes out(n);
  // The pattern repeats after 251 bytes, one less than a full chunk of 252, so every following
  // chunk starts one value later: offset 0 gives 00, offset 252 gives 01, offset 504 gives 02.
  // With a modulus of 252 all chunks would be equal and a repeated one would go unnoticed.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) % 251);
  return out;
}

// READ BINARY at `offset` with `le`.
Bytes readAt(std::size_t offset, std::uint8_t le) {
  // The offset travels in P1 and P2, high byte first: 504 becomes 01 F8 and 4032 becomes 0F C0. No
  // Lc is sent, so the fifth byte is Le.
  return {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
          le};
}

// `n` full chunks of 252 bytes from offset 0.
std::vector<Step> fullChunks(int n) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) {
    // Two chunks cover bytes 0 to 503, so the next read is at 504; sixteen end at 4032, still
    // below the limit of 4096, and seventeen end at 4284, above it. A full chunk never shows the
    // end of the file, so a row must append the step that ends it unless it expects the limit to
    // do so.
    const std::size_t offset = static_cast<std::size_t>(i) * 252;
    steps.push_back({readAt(offset, 0xFC), answer(content(offset, 252), "90 00")});
  }
  return steps;
}

// A READ BINARY whose answer still says 61 01 after the eighth GET RESPONSE.
std::vector<Step> endlessChain() {
  std::vector<Step> steps{{readAt(0, 0xFC), answer("61 01")}};
  // Eight is the most that send follows. It then hands back the eight bytes AA with status 6101,
  // and there is no step for a ninth GET RESPONSE.
  for (int i = 0; i < 8; ++i) steps.push_back({hex("00 C0 00 00 01"), answer("AA 61 01")});
  return steps;
}

// Lets a row write its full chunks and its last exchanges as one expression; `a` is taken by
// value, so it can be extended and returned.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- send

TEST(Send, ShortResponses) {
  const Bytes command = hex("00 A4 02 0C 02 DF 01");
  struct Row {
    std::string name;
    std::vector<Step> steps;
  };
  // A response can be too short at the first command or at any link of the chain. In the last row
  // AA, BB and CC have already been collected when the empty answer comes, and the whole call
  // still fails: partial data is not returned. SW2 differs at each link there, so each Le has to
  // come from the answer just before it.
  const std::vector<Row> rows = {
      {"no bytes", {{command, answer("")}}},
      {"one byte", {{command, answer("90")}}},
      {"one byte to GET RESPONSE", {{command, answer("61 20")}, {hex("00 C0 00 00 20"), answer("90")}}},
      {"no bytes to the third GET RESPONSE",
       {{command, answer("AA 61 01")},
        {hex("00 C0 00 00 01"), answer("BB 61 02")},
        {hex("00 C0 00 00 02"), answer("CC 61 03")},
        {hex("00 C0 00 00 03"), answer("")}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;
    load(card, row.steps);
    auto got = send(card, command);
    ASSERT_FALSE(got.has_value());
    expectError(got.error(), Error::other("short response"));
    card.verifyDone();
  }
}

TEST(Send, GetResponseJoinsTheChainAndKeepsTheLastStatus) {
  ScriptedCard card;
  // 61 20 announces 32 bytes but only three follow. send takes what comes, stops at the first SW1
  // other than 61, and returns 62 83 as the status of a successful call, leaving its meaning to
  // the caller.
  card.expect("00 A4 08 0C 06 3F 00 DF 01 40 31", "01 02 61 20")
      .expect("00 C0 00 00 20", "03 04 05 62 83");
  auto got = send(card, hex("00 A4 08 0C 06 3F 00 DF 01 40 31"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(hexText(got->data), "01 02 03 04 05");
  EXPECT_EQ(got->sw, 0x6283);
  card.verifyDone();
}

TEST(Send, StopsAfterEightGetResponses) {
  std::uint8_t next = 0x10;
  // Each answer is one data byte with that same byte as SW2: 10 61 10, then 11 61 11. The data
  // shows the order of joining, and SW2 shows where the next Le was taken from.
  test::FunctionCard card([&](const Bytes&) -> Result<Bytes> {
    const std::uint8_t n = next++;
    return Bytes{n, 0x61, n};
  });
  auto got = send(card, hex("00 B0 00 00 FC"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The command itself and eight GET RESPONSE. The assertion stops the test on a smaller count,
  // because the loop below indexes up to received[8].
  ASSERT_EQ(card.received.size(), 9u);
  for (std::size_t i = 1; i < 9; ++i) {
    SCOPED_TRACE(i);
    // Each GET RESPONSE asks for SW2 of the answer before it.
    EXPECT_EQ(card.received[i], cat(hex("00 C0 00 00"), Bytes{static_cast<std::uint8_t>(0x10 + i - 1)}));
  }
  // One byte from each of the nine answers, the ninth included. The status stays 61 18, which is
  // how a caller learns that the chain was cut off.
  EXPECT_EQ(hexText(got->data), "10 11 12 13 14 15 16 17 18");
  EXPECT_EQ(got->sw, 0x6118);
}

TEST(Send, TransportErrorsPassUnchanged) {
  {
    ScriptedCard card;
    card.expectFail("00 B0 00 00 FC", Error::shared(Code::no_card));
    auto got = send(card, hex("00 B0 00 00 FC"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(Code::no_card));
  }
  {
    SCOPED_TRACE("during GET RESPONSE");
    ScriptedCard card;
    // The byte 01 has arrived when the second exchange fails; the error replaces it, and its text,
    // made of the function name and the code in hex, comes through unaltered.
    card.expect("00 B0 00 00 FC", "01 61 05")
        .expectFail("00 C0 00 00 05", Error::formatted("SCardTransmit", 0x80100016));
    auto got = send(card, hex("00 B0 00 00 FC"));
    ASSERT_FALSE(got.has_value());
    expectError(got.error(), Error::other("SCardTransmit 80100016"));
    card.verifyDone();
  }
}

// --- selection

const Bytes selectApplet = hex("00 A4 04 0C 0F A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF");

TEST(Select, SelectInIdentityDirSendsThePathUnderTheIdentityDirectory) {
  ScriptedCard card;
  // Lc is 06 because the path sent starts with the master file 3F 00, although callers of
  // selectPath leave it out.
  card.expect("00 A4 08 0C 06 3F 00 DF 01 40 31", "90 00");
  EXPECT_TRUE(selectInIdentityDir(card, fidID).has_value());
  card.verifyDone();
}

TEST(Select, SelectFIDBuildsTheCommandAndDropsTheData) {
  ScriptedCard card;
  // Four data bytes come before the status word although P2 0C asked for none. The refusal 6A 82
  // is returned as a value, since selectFID fails only when the exchange does.
  card.expect("00 A4 02 0C 02 50 39", "6F 02 AA BB 6A 82");
  auto got = selectFID(card, 0x02, fidSignCert);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0x6A82);
  card.verifyDone();
}

TEST(Select, FallbackThroughTheApplet) {
  const Bytes byPath = hex("00 A4 08 0C 06 3F 00 DF 00 50 3C");
  // The fallback selects the directory with P1 02, the same mode as for the file inside it.
  const Bytes dir = hex("00 A4 02 0C 02 DF 00");
  const Bytes file = hex("00 A4 02 0C 02 50 3C");
  struct Row {
    std::string name;
    std::vector<Step> steps;
    Status want;
  };
  // A refusal of the path, 6A 82 or 6A 86, starts the fallback, while a failed exchange or a
  // response without a full status word ends the selection at once with its own error. The status
  // of the applet SELECT is ignored, but a transport error there is not. After that each
  // identifier must be accepted before the next one is sent, and a refusal gives not_eid.
  const std::vector<Row> rows = {
      {"applet selected, both identifiers found",
       {{byPath, answer("6A 82")}, {selectApplet, answer("90 00")}, {dir, answer("90 00")},
        {file, answer("90 00")}},
       {}},
      {"applet SELECT answered 6A 82 changes nothing",
       {{byPath, answer("6A 82")}, {selectApplet, answer("6A 82")}, {dir, answer("90 00")},
        {file, answer("90 00")}},
       {}},
      {"directory missing: the file is not asked for",
       {{byPath, answer("6A 86")}, {selectApplet, answer("90 00")}, {dir, answer("6A 82")}},
       shared(Code::not_eid)},
      {"file missing",
       {{byPath, answer("6A 82")}, {selectApplet, answer("90 00")}, {dir, answer("90 00")},
        {file, answer("6A 82")}},
       shared(Code::not_eid)},
      {"transport error on the path", {{byPath, transportError(Code::no_card)}}, shared(Code::no_card)},
      {"transport error on the applet",
       {{byPath, answer("6A 82")}, {selectApplet, transportError(Code::refused_apdu)}},
       shared(Code::refused_apdu)},
      {"transport error on the file",
       {{byPath, answer("6A 82")}, {selectApplet, answer("90 00")}, {dir, answer("90 00")},
        {file, transportError(Code::no_card)}},
       shared(Code::no_card)},
      {"short answer to the path", {{byPath, answer("6A")}}, plain("short response")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;
    load(card, row.steps);
    auto got = selectIn(card, fidPKIDir, fidRRNCert);
    // An assertion, because the next line reads row.want.error(), which is valid only when both
    // sides hold an error.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) expectError(got.error(), row.want.error());
    card.verifyDone();
  }
}

// The certificate directory alone, as signing selects it before MANAGE SECURITY ENVIRONMENT.
TEST(Select, DirectoryAloneFallsBackThroughTheApplet) {
  const Bytes byPath = hex("00 A4 08 0C 04 3F 00 DF 00");
  const Bytes dir = hex("00 A4 02 0C 02 DF 00");
  struct Row {
    std::string name;
    std::vector<Step> steps;
    Status want;
  };
  // With one directory in the path the fallback is the applet and a single SELECT by identifier;
  // nothing may follow it.
  const std::vector<Row> rows = {
      {"by path", {{byPath, answer("90 00")}}, {}},
      {"applet (not examined), then identifier",
       {{byPath, answer("6A 82")}, {selectApplet, answer("6A 82")}, {dir, answer("90 00")}},
       {}},
      {"identifier fails",
       {{byPath, answer("6A 86")}, {selectApplet, answer("90 00")}, {dir, answer("6A 82")}},
       shared(Code::not_eid)},
      {"path exchange fails", {{byPath, transportError(Code::no_card)}}, shared(Code::no_card)},
      {"applet exchange fails",
       {{byPath, answer("6A 82")}, {selectApplet, transportError(Code::no_card)}},
       shared(Code::no_card)},
      {"identifier exchange fails",
       {{byPath, answer("6A 82")}, {selectApplet, answer("90 00")},
        {dir, transportError(Code::no_card)}},
       shared(Code::no_card)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;
    load(card, row.steps);
    auto got = selectDir(card, fidPKIDir);
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) expectError(got.error(), row.want.error());
    card.verifyDone();
  }
}

// --- readBinary

TEST(ReadBinary, Outcomes) {
  struct Row {
    std::string name;
    std::vector<Step> steps;
    // The same status can mean different things: 6B 00 is the end of the file once data has been
    // read, but not_eid at offset 0. An error after full chunks discards them.
    Result<Bytes> want;
  };
  // The limit of 4096 bytes counts only while the end has not shown. Sixteen full chunks make 4032
  // bytes; a seventeenth of 251 is short, so the file ends and all 4283 bytes are returned. A
  // seventeenth of 252 is full and fails, and so does one of 64 bytes for Le 40, which brings the
  // total to exactly 4096.
  const std::vector<Row> rows = {
      {"100-byte file", {{readAt(0, 0xFC), answer(content(0, 100), "90 00")}}, content(0, 100)},
      {"empty file", {{readAt(0, 0xFC), answer("90 00")}}, Bytes{}},
      {"504 bytes, then 6B 00 at 01 F8",
       fullChunks(2) + std::vector<Step>{{readAt(504, 0xFC), answer("6B 00")}}, content(0, 504)},
      {"504 bytes, then 90 00 without data",
       fullChunks(2) + std::vector<Step>{{readAt(504, 0xFC), answer("90 00")}}, content(0, 504)},
      {"chunk ending in GET RESPONSE",
       {{readAt(0, 0xFC), answer(content(0, 100), "61 32")},
        {hex("00 C0 00 00 32"), answer(content(100, 50), "90 00")}},
       content(0, 150)},
      {"6C 80: same offset with Le 80, then Le FC again",
       {{readAt(0, 0xFC), answer("6C 80")},
        {readAt(0, 0x80), answer(content(0, 0x80), "90 00")},
        {readAt(0x80, 0xFC), answer(content(0x80, 10), "90 00")}},
       content(0, 0x8A)},
      {"three 6C in a row, the fourth answer is data",
       {{readAt(0, 0xFC), answer("6C 40")},
        {readAt(0, 0x40), answer("6C 30")},
        {readAt(0, 0x30), answer("6C 20")},
        {readAt(0, 0x20), answer(content(0, 5), "90 00")}},
       content(0, 5)},
      {"four 6C in a row: no fifth command",
       {{readAt(0, 0xFC), answer("6C 40")},
        {readAt(0, 0x40), answer("6C 30")},
        {readAt(0, 0x30), answer("6C 20")},
        {readAt(0, 0x20), answer("6C 10")}},
       plain("read binary status 0000")},
      {"6C 00 is not repeated", {{readAt(0, 0xFC), answer("6C 00")}}, plain("read binary status 6C00")},
      {"6B 00 at offset 0", {{readAt(0, 0xFC), answer("6B 00")}}, shared(Code::not_eid)},
      {"6A 82 after two full chunks",
       fullChunks(2) + std::vector<Step>{{readAt(504, 0xFC), answer("6A 82")}}, shared(Code::not_eid)},
      {"69 86 (no current file)", {{readAt(0, 0xFC), answer("69 86")}}, shared(Code::not_eid)},
      {"69 82", {{readAt(0, 0xFC), answer("69 82")}}, plain("read binary status 6982")},
      {"status printed in upper case",
       fullChunks(1) + std::vector<Step>{{readAt(252, 0xFC), answer("6F FA")}},
       plain("read binary status 6FFA")},
      {"253 bytes for Le FC", {{readAt(0, 0xFC), answer(content(0, 253), "90 00")}},
       plain("card sent more than asked")},
      {"more than the length the card asked for",
       {{readAt(0, 0xFC), answer("6C 10")}, {readAt(0, 0x10), answer(content(0, 0x11), "90 00")}},
       plain("card sent more than asked")},
      {"chain left at 61 01 by send", endlessChain(), plain("read binary status 6101")},
      {"short answer", {{readAt(0, 0xFC), answer("90")}}, plain("short response")},
      {"card pulled out after a chunk",
       fullChunks(1) + std::vector<Step>{{readAt(252, 0xFC), transportError(Code::no_card)}},
       shared(Code::no_card)},
      {"seventeenth chunk at 0F C0 ends the file",
       fullChunks(16) + std::vector<Step>{{hex("00 B0 0F C0 FC"), answer(content(4032, 251), "90 00")}},
       content(0, 4283)},
      {"seventeenth chunk full: file too large, no eighteenth command", fullChunks(17),
       plain("file too large")},
      {"exactly 4096 bytes collected: file too large without asking further",
       fullChunks(16) + std::vector<Step>{{hex("00 B0 0F C0 FC"), answer("6C 40")},
                                          {hex("00 B0 0F C0 40"), answer(content(4032, 64), "90 00")}},
       plain("file too large")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;
    load(card, row.steps);
    auto got = readBinary(card);
    // Comes before the assertions, since a failed ASSERT leaves the test and the script would then
    // go unchecked.
    card.verifyDone();
    if (row.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // The size gives a readable message on its own; the contents are compared inside EXPECT_TRUE
      // so that a mismatch does not print thousands of bytes.
      EXPECT_EQ(got->size(), row.want->size());
      EXPECT_TRUE(*got == *row.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->size() << " bytes";
      expectError(got.error(), row.want.error());
    }
  }
}

}  // namespace
}  // namespace oskel::card
