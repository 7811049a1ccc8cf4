/*
 * Drives forEachCard over fake readers and checks three things for each row: the returned status,
 * which readers' cards were used and in what order, and that sessions are balanced. The callback
 * plays the card logic by looking up the outcome its reader was given, so no command is exchanged
 * with the scripted cards.
 */
#include "card/readers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_card.h"

namespace oskel::card {
namespace {

using test::FakeSystem;
using test::ScriptedCard;

// The loop itself, with a skip rule of the test's own; the read and signing test it with theirs
// (eid_test.cpp, sign/sign_card_test.cpp).
bool skipNotEid(const Error& e) { return e.is(Code::not_eid); }

TEST(ForEachCard, AppliesTheSkipRuleItIsGiven) {
  const Error notEid = Error::shared(Code::not_eid);
  const Error other = Error::other("card_error");
  const Error held = Error::formatted("SCardConnect", 0x8010000B);
  struct Reader {
    std::string name;
    std::optional<Error> connectError;
    // Has no effect when connectError is set, because the callback never runs for that reader.
    std::optional<Error> outcome;  // what `use` returns on its card; nullopt: success
  };
  struct Row {
    std::string name;
    std::vector<Reader> readers;
    std::optional<Error> want;  // nullopt: success
    std::vector<std::string> wantUses;
  };
  // The third row pins down precedence: a is skipped with not_eid, b fails to connect, and the
  // result is still a's not_eid, neither b's error nor no_card.
  const std::vector<Row> rows = {
      {"skipped, then success", {{"a", {}, notEid}, {"b", {}, {}}}, {}, {"a", "b"}},
      {"not skipped: returned at once", {{"a", {}, other}, {"b", {}, {}}}, other, {"a"}},
      {"all skipped: the last skip", {{"a", {}, notEid}, {"b", held, {}}}, notEid, {"a"}},
      {"nothing connected", {{"a", held, {}}}, Error::shared(Code::no_card), {}},
      {"no readers", {}, Error::shared(Code::no_reader), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem system;
    // Held by pointer so that each card keeps its address while the vector grows; the system is
    // given a reference to it.
    std::vector<std::unique_ptr<ScriptedCard>> cards;
    for (const auto& reader : row.readers) {
      if (reader.connectError) {
        system.withoutCard(reader.name, *reader.connectError);
        continue;
      }
      cards.push_back(std::make_unique<ScriptedCard>());
      system.withCard(reader.name, *cards.back());
    }
    std::vector<std::string> uses;
    const Status got = forEachCard(
        system,
        [&](Session&) -> Status {
          // The callback receives only a session, so the reader's name is taken from the latest
          // connect.
          uses.push_back(system.connects.back());
          // Exactly one: the previous reader's session must already be closed when the next card
          // is used.
          EXPECT_EQ(system.openSessions, 1);
          for (const auto& reader : row.readers) {
            if (reader.name == uses.back() && reader.outcome) return std::unexpected(*reader.outcome);
          }
          return {};
        },
        skipNotEid);
    if (row.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), row.want->code());
      EXPECT_EQ(got.error().text(), row.want->text());
    } else {
      EXPECT_TRUE(got) << got.error().text();
    }
    EXPECT_EQ(uses, row.wantUses);
    int closes = 0;
    for (const auto& card : cards) closes += card->closes;
    EXPECT_EQ(closes, static_cast<int>(uses.size()));  // every session used is closed, once
    EXPECT_EQ(system.openSessions, 0);
    // The system belongs to the caller, so the loop must leave it unreleased.
    EXPECT_EQ(system.releases, 0);
  }
}

}  // namespace
}  // namespace oskel::card
