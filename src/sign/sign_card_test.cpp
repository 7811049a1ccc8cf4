/*
 * Runs withSignCard over fake readers and scripted cards to pin down which outcomes move the loop
 * on to the next reader and which end it. A table gives each reader a connect failure or an
 * outcome. The callback finds its reader through the fake system's connect log and returns that
 * outcome; the log, the close counts and the session counters then show what the loop did. Two
 * further tests cover a reader list that fails and the loop running ReadSignCerts itself.
 */
#include "sign/sign_card.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sign/cert.h"
#include "sign_fixtures.h"
#include "scripted_card.h"

namespace oskel::sign {
namespace {

using test::expectRead;
using test::fixture;
using test::ScriptedCard;
using namespace test::signCommands;

// With `connectError` set, `outcome` plays no part, because fn must not run for that reader.
struct ReaderCase {
  const char* name;
  std::optional<Error> connectError;  // set: the reader cannot be connected
  std::optional<Error> outcome;       // what fn returns for this reader's card; nullopt: success
};

struct LoopRow {
  const char* name;
  std::vector<ReaderCase> readers;
  std::optional<Error> expected;           // nullopt: success
  std::vector<std::string> connects;       // Connect calls, in order
};

Error skipNoCert() { return Error::shared(Code::no_sign_cert); }
// The loop's own answer when no card could be connected has this same code and text, so a row with
// only such readers expects it even where the last connect failed with another error.
Error unconnectable() { return Error::shared(Code::no_card); }

TEST(WithSignCard, ReaderSituations) {
  // A PC/SC failure has none of the three skip codes, so the loop must stop at the reader that
  // gave it.
  const Error transmitFailed = Error::formatted("SCardTransmit", 0x80100016);
  const LoopRow rows[] = {
      {"usable card after one without certificate",
       {{"a", {}, skipNoCert()}, {"b", {}, {}}},
       {},
       {"a", "b"}},
      {"usable card first: the second is never connected",
       {{"a", {}, {}}, {"b", {}, skipNoCert()}},
       {},
       {"a"}},
      {"both cert_changed",
       {{"a", {}, Error::shared(Code::cert_changed)}, {"b", {}, Error::shared(Code::cert_changed)}},
       Error::shared(Code::cert_changed),
       {"a", "b"}},
      {"not_eid then no_sign_cert: the latest",
       {{"a", {}, Error::shared(Code::not_eid)}, {"b", {}, skipNoCert()}},
       skipNoCert(),
       {"a", "b"}},
      {"no_sign_cert then not_eid: the latest",
       {{"a", {}, skipNoCert()}, {"b", {}, Error::shared(Code::not_eid)}},
       Error::shared(Code::not_eid),
       {"a", "b"}},
      {"a wrapped skip error still skips",
       {{"a", {}, Error::shared(Code::cert_changed).wrapped("first session")}, {"b", {}, {}}},
       {},
       {"a", "b"}},
      {"skip error, then an unconnectable reader",
       {{"a", {}, skipNoCert()}, {"b", unconnectable(), {}}},
       skipNoCert(),
       {"a", "b"}},
      {"unconnectable, then card_unsupported",
       {{"a", unconnectable(), {}}, {"b", {}, Error::shared(Code::card_unsupported)}},
       Error::shared(Code::card_unsupported),
       {"a", "b"}},
      {"card error returned at once",
       {{"a", {}, transmitFailed}, {"b", {}, {}}},
       transmitFailed,
       {"a"}},
      {"refused command returned at once, even after a skip",
       {{"a", {}, skipNoCert()}, {"b", {}, Error::shared(Code::refused_apdu)}, {"c", {}, {}}},
       Error::shared(Code::refused_apdu),
       {"a", "b"}},
      {"pin_wrong returned at once",
       {{"a", {}, Error::shared(Code::pin_wrong)}, {"b", {}, {}}},
       Error::shared(Code::pin_wrong),
       {"a"}},
      {"only unconnectable readers",
       {{"a", unconnectable(), {}}, {"b", Error::formatted("SCardConnect", 0x8010000B), {}}},
       unconnectable(),
       {"a", "b"}},
      {"no readers", {}, Error::shared(Code::no_reader), {}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Held by pointer so that a card keeps its address while the vector grows, and declared before
    // `sys` so that the cards outlive the system that uses them.
    std::vector<std::unique_ptr<ScriptedCard>> cards;
    test::FakeSystem sys;
    for (const auto& r : row.readers) {
      if (r.connectError) {
        sys.withoutCard(r.name, *r.connectError);
      } else {
        cards.push_back(std::make_unique<ScriptedCard>());
        sys.withCard(r.name, *cards.back());
      }
    }

    std::vector<std::string> calls;
    const auto status = withSignCard(sys, [&](Session&) -> Status {
      // A Session does not tell which reader it belongs to. The last logged connect does, since fn
      // runs before the loop connects the next reader.
      const std::string& reader = sys.connects.back();
      calls.push_back(reader);
      EXPECT_EQ(sys.openSessions, 1);  // open while fn runs
      for (const auto& r : row.readers) {
        if (r.name != reader) continue;
        if (r.outcome) return std::unexpected(*r.outcome);
        return {};
      }
      ADD_FAILURE() << "fn called for unknown reader " << reader;
      return {};
    });

    if (row.expected) {
      // ASSERT because error() may not be read on a success; a failure here also ends the test for
      // the remaining rows.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().code(), row.expected->code());
      // The text is compared as well as the code, so a PC/SC error must come back with its
      // function name and number intact.
      EXPECT_EQ(status.error().text(), row.expected->text());
    } else {
      EXPECT_TRUE(status) << status.error().text();
    }
    EXPECT_EQ(sys.connects, row.connects);
    // fn ran once on every connected reader, and each session was closed after it.
    std::vector<std::string> connected;
    // Built from the connect log and not from the row, so that readers the loop never got to are
    // left out. For a skip followed by an unconnectable reader the log is a, b and this list is
    // just a.
    for (const auto& name : sys.connects) {
      for (const auto& r : row.readers) {
        if (r.name == name && !r.connectError) connected.push_back(name);
      }
    }
    EXPECT_EQ(calls, connected);
    // At most one close per card, together with a total equal to the connected readers, rules out
    // one card closed twice making up for another left open.
    for (const auto& card : cards) EXPECT_LE(card->closes, 1);
    int closes = 0;
    for (const auto& card : cards) closes += card->closes;
    EXPECT_EQ(closes, static_cast<int>(connected.size()));
    EXPECT_EQ(sys.openSessions, 0);
    // One even when two readers were connected: the first session has to be closed before the
    // second is opened.
    EXPECT_EQ(sys.maxOpenSessions, connected.empty() ? 0 : 1);
    EXPECT_EQ(sys.releases, 0);  // the caller releases the system
  }
}

// A failure to list the readers is returned as it is, not turned into "no_reader", and nothing is
// connected although a reader with a card exists.
TEST(WithSignCard, ReadersErrorUnchanged) {
  ScriptedCard card;  // strict and empty: never reached
  test::FakeSystem sys;
  sys.withCard("a", card);
  sys.readersError = Error::formatted("SCardListReaders", 0x8010001D);
  bool called = false;
  const auto status = withSignCard(sys, [&](Session&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "SCardListReaders 8010001D");
  EXPECT_FALSE(called);
  EXPECT_TRUE(sys.connects.empty());
}

TEST(WithSignCard, RealCardLogicThroughTheSession) {
  // The loop with ReadSignCerts itself: the first card has no signing certificate.
  const Bytes cert = fixture("sign_p384.der");
  ScriptedCard empty;
  // The file can be selected but its first read, at offset 0, is refused. ReadSignCerts must turn
  // this into one of the skip codes, or the loop would end here and never reach the second card.
  empty.expect(selectSignCertPath, "90 00").expect("00 B0 00 00 FC", "6B 00");
  ScriptedCard usable;
  usable.expect(selectSignCertPath, "90 00");
  expectRead(usable, cert);
  // The CA certificate fails by path and again by way of the applet and DF 00. Reading must still
  // succeed, since only the signing certificate is required.
  usable.expect(selectCACertPath, "6A 82")
      .expect(selectApplet, "90 00")
      .expect("00 A4 02 0C 02 DF 00", "6A 82");
  test::FakeSystem sys;
  sys.withCard("empty", empty).withCard("usable", usable);

  // Declared outside because fn can return only a Status; the certificates leave the loop through
  // the capture.
  SignCerts found;
  const auto status = withSignCard(sys, [&](Session& s) -> Status {
    OSKEL_ASSIGN_OR_RETURN(found, ReadSignCerts(s));
    return {};
  });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(found.Cert, cert);
  // The skipped card's session is closed too, not just that of the card that succeeded.
  EXPECT_EQ(empty.closes, 1);
  EXPECT_EQ(usable.closes, 1);
  empty.verifyDone();
  usable.verifyDone();
}

}  // namespace
}  // namespace oskel::sign
