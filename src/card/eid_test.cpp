/*
 * Runs the identity read against one scripted card, then the search over several readers against a
 * fake system. The scripts are put together from one select and one read per file, in the order in
 * which ReadEID asks: identity, address, then the three optional files. Reordering the reads there
 * breaks the scripts here. The reader tests also check which readers were connected, in what
 * order, and that sessions were closed.
 */
#include "card/eid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_card.h"

namespace oskel::card {
namespace {

using test::cat;
using test::FakeSystem;
using test::filled;
using test::hex;
using test::ScriptedCard;

const std::string selectID = "00 A4 08 0C 06 3F 00 DF 01 40 31";
const std::string selectAddress = "00 A4 08 0C 06 3F 00 DF 01 40 33";
const std::string selectIDSig = "00 A4 08 0C 06 3F 00 DF 01 40 32";
const std::string selectAddrSig = "00 A4 08 0C 06 3F 00 DF 01 40 34";
// The one file here that is not under DF 01: its path goes through DF 00.
const std::string selectRRNCert = "00 A4 08 0C 06 3F 00 DF 00 50 3C";
const std::string selectApplet = "00 A4 04 0C 0F A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF";
const std::string readFirst = "00 B0 00 00 FC";
const Bytes ok = hex("90 00");

// The five files of a card; `tag` tells cards apart, and every field differs from the others.
EIDFiles filesOf(std::uint8_t tag) {
  // Lengths and fill bytes both differ, so two swapped files show. A card uses the values `tag` to
  // `tag` + 4, and the rows space their tags 0x10 apart so that cards do not overlap.
  return {filled(30, tag), filled(20, static_cast<std::uint8_t>(tag + 1)),
          filled(16, static_cast<std::uint8_t>(tag + 2)), filled(17, static_cast<std::uint8_t>(tag + 3)),
          filled(40, static_cast<std::uint8_t>(tag + 4))};
}

void scriptFile(ScriptedCard& card, const std::string& select, const Bytes& content) {
  // One READ BINARY is enough because the scripted files are shorter than the 252 bytes asked for.
  // Empty content leaves a bare 90 00, which reads as an empty file.
  card.expect(select, "90 00").expect(hex(readFirst), cat(content, ok));
}

void scriptRequired(ScriptedCard& card, const EIDFiles& files) {
  scriptFile(card, selectID, files.ID);
  scriptFile(card, selectAddress, files.Address);
}

void scriptOptional(ScriptedCard& card, const EIDFiles& files) {
  scriptFile(card, selectIDSig, files.IDSig);
  scriptFile(card, selectAddrSig, files.AddrSig);
  scriptFile(card, selectRRNCert, files.RRNCert);
}

void expectFiles(const EIDFiles& got, const EIDFiles& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.IDSig, want.IDSig);
  EXPECT_EQ(got.AddrSig, want.AddrSig);
  EXPECT_EQ(got.RRNCert, want.RRNCert);
}

// A failed ASSERT leaves only this helper, not the test that called it, so the checks after the
// call still run.
void expectOutcome(const Result<EIDFiles>& got, const Result<EIDFiles>& want) {
  if (want) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    expectFiles(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), want.error().code()) << got.error().text();
    EXPECT_EQ(got.error().text(), want.error().text());
  }
}

std::unexpected<Error> shared(Code code) { return std::unexpected(Error::shared(code)); }

TEST(ReadEID, Outcomes) {
  const EIDFiles full = filesOf(0x10);
  struct Row {
    std::string name;
    // A function, because a row may mix whole files with single exchanges. It captures `full` by
    // reference, which outlives the rows.
    std::function<void(ScriptedCard&)> script;
    Result<EIDFiles> want;
  };
  // The rows that expect an error script nothing for the signatures and the certificate: ReadEID
  // has to return before it asks for them.
  const std::vector<Row> rows = {
      {"all five files",
       [&](ScriptedCard& c) {
         scriptRequired(c, full);
         scriptOptional(c, full);
       },
       full},
      {"empty address file is accepted",
       [&](ScriptedCard& c) {
         // scriptRequired uses just the first two fields, so the remaining ones can stay empty.
         scriptRequired(c, {full.ID, {}, {}, {}, {}});
         scriptOptional(c, full);
       },
       EIDFiles{full.ID, {}, full.IDSig, full.AddrSig, full.RRNCert}},
      {"no RRN certificate; an unreadable identity signature is skipped",
       [&](ScriptedCard& c) {
         scriptRequired(c, full);
         // The select succeeds and the read fails; readOptional turns that into an empty field,
         // and the next file is still asked for.
         c.expect(selectIDSig, "90 00").expect(readFirst, "69 82");
         scriptFile(c, selectAddrSig, full.AddrSig);
         // A missing file is given up only after the fallback: applet, directory and file
         // identifier follow the refused path, four exchanges in all.
         c.expect(selectRRNCert, "6A 82")
             .expect(selectApplet, "90 00")
             .expect("00 A4 02 0C 02 DF 00", "90 00")
             .expect("00 A4 02 0C 02 50 3C", "6A 82");
       },
       EIDFiles{full.ID, full.Address, {}, full.AddrSig, {}}},
      {"empty identity file",
       [&](ScriptedCard& c) { scriptRequired(c, {{}, full.Address, {}, {}, {}}); },
       shared(Code::not_eid)},
      {"empty identity file and an unreadable address file: the address error wins",
       [&](ScriptedCard& c) {
         // Both required files are bad. The address file is read before the identity file is
         // checked for being empty, so status 6982 is reported and not not_eid.
         scriptFile(c, selectID, {});
         c.expect(selectAddress, "90 00").expect(readFirst, "69 82");
       },
       std::unexpected(Error::other("read binary status 6982"))},
      {"no address file",
       [&](ScriptedCard& c) {
         scriptFile(c, selectID, full.ID);
         // The applet's refusal does not end the fallback; the refused file identifier does, and
         // it makes the result not_eid.
         c.expect(selectAddress, "6A 82")
             .expect(selectApplet, "6A 82")
             .expect("00 A4 02 0C 02 DF 01", "90 00")
             .expect("00 A4 02 0C 02 40 33", "6A 82");
       },
       shared(Code::not_eid)},
      {"card pulled out during the address file",
       [&](ScriptedCard& c) {
         scriptFile(c, selectID, full.ID);
         // A failed exchange starts no fallback, and ReadEID passes no_card on unchanged.
         c.expectFail(selectAddress, Error::shared(Code::no_card));
       },
       shared(Code::no_card)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;
    row.script(card);
    expectOutcome(ReadEID(card), row.want);
    card.verifyDone();
  }
}

// How the card in one reader behaves.
enum class Kind {
  identity,            // reads in full
  notEID,              // neither path nor identifiers select
  pulledAfterAddress,  // gone once the address file is read
  pulledDuringID,      // gone after the first chunk of the identity file
  neverConnected,      // scripted with nothing: a connect would show as a failed command
};

struct ReaderSetup {
  std::string name;
  std::optional<Error> connectError;  // set: Connect fails with it
  // Has no effect when connectError is set, since no card is scripted for that reader.
  Kind kind = Kind::identity;
  std::uint8_t tag = 0;
};

void scriptCard(ScriptedCard& card, const ReaderSetup& setup) {
  const EIDFiles files = filesOf(setup.tag);
  switch (setup.kind) {
    case Kind::identity:
      scriptRequired(card, files);
      scriptOptional(card, files);
      break;
    case Kind::notEID:
      // The refused directory ends the fallback, so the identity file is not asked for by
      // identifier.
      card.expect(selectID, "6A 82").expect(selectApplet, "6A 82").expect("00 A4 02 0C 02 DF 01", "6A 82");
      break;
    case Kind::pulledAfterAddress:
      scriptRequired(card, files);
      // Each optional file fails on its own and the failure is swallowed, so all three selects are
      // still sent to a card that is gone.
      for (const auto& select : {selectIDSig, selectAddrSig, selectRRNCert})
        card.expectFail(select, Error::shared(Code::no_card));
      break;
    case Kind::pulledDuringID:
      // 252 bytes are a full chunk, so reading goes on at offset 252. In the next command the
      // first FC is the low byte of that offset and the second is Le.
      card.expect(selectID, "90 00")
          .expect(hex(readFirst), cat(filled(252, setup.tag), ok))
          .expectFail("00 B0 00 FC FC", Error::shared(Code::no_card));
      break;
    case Kind::neverConnected:
      break;
  }
}

TEST(ReadFromReaders, ReaderLoop) {
  const Error noCard = Error::shared(Code::no_card);
  const Error held = Error::formatted("SCardConnect", 0x8010000B);  // sharing violation
  const Error listFailed = Error::formatted("SCardListReaders", 0x80100017);
  struct Row {
    std::string name;
    std::vector<ReaderSetup> readers;
    std::optional<Error> readersError;
    Result<EIDFiles> want;
    // The readers that must have been connected, in order; a reader missing here must have been
    // left alone.
    std::vector<std::string> wantConnects;
  };
  // A connect error, the sharing violation included, ends as no_card. A card that connects but
  // does not read gives not_eid, even when the cause was its removal, and an empty reader after it
  // does not change that. Either way the search goes on, and the first full read ends it. Removal
  // after the address file still counts as a success, with the three optional files empty.
  const std::vector<Row> rows = {
      {"no readers", {}, std::nullopt, shared(Code::no_reader), {}},
      {"Readers fails: its error unchanged", {{"A", std::nullopt, Kind::neverConnected}}, listFailed,
       std::unexpected(listFailed), {}},
      {"two readers without a card", {{"A", noCard}, {"B", noCard}}, std::nullopt,
       shared(Code::no_card), {"A", "B"}},
      {"card held by another application", {{"A", held}}, std::nullopt, shared(Code::no_card), {"A"}},
      {"not an identity card", {{"A", std::nullopt, Kind::notEID}}, std::nullopt,
       shared(Code::not_eid), {"A"}},
      {"not an identity card, then an identity card",
       {{"A", std::nullopt, Kind::notEID}, {"B", std::nullopt, Kind::identity, 0x20}}, std::nullopt,
       filesOf(0x20), {"A", "B"}},
      {"first of two identity cards wins",
       {{"A", std::nullopt, Kind::identity, 0x30}, {"B", std::nullopt, Kind::neverConnected}},
       std::nullopt, filesOf(0x30), {"A"}},
      {"empty reader, then an identity card",
       {{"A", noCard}, {"B", std::nullopt, Kind::identity, 0x40}}, std::nullopt, filesOf(0x40),
       {"A", "B"}},
      {"card pulled out after the address file",
       {{"A", std::nullopt, Kind::pulledAfterAddress, 0x50}}, std::nullopt,
       EIDFiles{filesOf(0x50).ID, filesOf(0x50).Address, {}, {}, {}}, {"A"}},
      {"card pulled out during the identity file",
       {{"A", std::nullopt, Kind::pulledDuringID, 0x60}}, std::nullopt, shared(Code::not_eid), {"A"}},
      {"card pulled out during the identity file, other reader empty",
       {{"A", std::nullopt, Kind::pulledDuringID, 0x60}, {"B", noCard}}, std::nullopt,
       shared(Code::not_eid), {"A", "B"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem system;
    system.readersError = row.readersError;
    // Held by pointer so that a card already handed to `system` keeps its address while the vector
    // grows.
    std::vector<std::unique_ptr<ScriptedCard>> cards;
    for (const auto& setup : row.readers) {
      // Such a reader gets no ScriptedCard, so `cards` can be shorter than the list of readers.
      if (setup.connectError) {
        system.withoutCard(setup.name, *setup.connectError);
        continue;
      }
      cards.push_back(std::make_unique<ScriptedCard>());
      scriptCard(*cards.back(), setup);
      system.withCard(setup.name, *cards.back());
    }

    expectOutcome(ReadFromReaders(system), row.want);

    EXPECT_EQ(system.connects, row.wantConnects);
    EXPECT_EQ(system.openSessions, 0);
    EXPECT_LE(system.maxOpenSessions, 1);  // each session closed before the next connect
    // ReadFromReaders leaves releasing the system to its caller.
    EXPECT_EQ(system.releases, 0);
    int closes = 0;
    for (const auto& card : cards) {
      // Together with the total below this rules out that one card closed twice makes up for
      // another left open.
      EXPECT_LE(card->closes, 1);
      closes += card->closes;
      card->verifyDone();
    }
    int connectedCards = 0;
    for (const auto& setup : row.readers) {
      // Counts the readers that had a card and were reached. One whose connect failed opened no
      // session, and one after the first identity card was never tried.
      if (!setup.connectError && std::ranges::count(row.wantConnects, setup.name) > 0) ++connectedCards;
    }
    EXPECT_EQ(closes, connectedCards);
  }
}

}  // namespace
}  // namespace oskel::card
