// The PC/SC binding against a scripted stand-in of pcsc-lite (tests/support/fake_winscard.cpp):
// every status the binding maps, every argument it passes, and every handle it must give back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_winscard.h"
#include "reader/pcsc.h"
#include "reader/pcsc_unix.h"
#include "scripted_card.h"

namespace oskel {
namespace {

using test::fakeWinscard;
using test::hex;
using Calls = std::vector<std::string>;

// The tests script statuses and answers in one shared fake, run the binding, then read back the
// recorded calls and handle counts. The helpers check with EXPECT because they return a value; on
// failure they return null, which a test must check before using the pointer.
class PcscUnix : public ::testing::Test {
 protected:
  // The fake's state is shared between tests, so it is replaced as a whole: scripted statuses,
  // recorded calls and counts.
  void SetUp() override { fakeWinscard() = {}; }

  std::unique_ptr<System> open() {
    auto system = openPcscSystem();
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a system.
    EXPECT_TRUE(system.has_value()) << system.error().text();
    return system ? std::move(*system) : nullptr;
  }
  std::unique_ptr<Session> connect(System& system) {
    auto session = system.Connect("Reader A");
    EXPECT_TRUE(session.has_value()) << session.error().text();
    return session ? std::move(*session) : nullptr;
  }
  // A reference to the live record: a test clears it to look only at the calls that follow.
  Calls& calls() { return fakeWinscard().calls; }
};

// Opening calls the library with the user scope and null reserved pointers.
TEST_F(PcscUnix, OpenerEstablishesAUserContext) {
  auto system = open();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(calls(), (Calls{"SCardEstablishContext(0, null)"}));
  system->Release();
  EXPECT_EQ(fakeWinscard().openContexts, 0);
}

// Two statuses mean that there is no reader to work with and become the shared "no_reader". The
// others keep the name of the library call and the status as eight hex digits.
TEST_F(PcscUnix, OpenerStatuses) {
  struct Row {
    const char* name;
    std::uint32_t status;
    Code code;          // expected shared value, or Code::other
    const char* text;   // expected text of an other error
  };
  const Row rows[] = {
      {"no service", 0x8010001D, Code::no_reader, ""},
      {"no readers", 0x8010002E, Code::no_reader, ""},
      {"no memory", 0x80100006, Code::other, "SCardEstablishContext 80100006"},
      {"internal error", 0x80100001, Code::other, "SCardEstablishContext 80100001"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row afresh, so no status scripted for the row before remains.
    fakeWinscard() = {};
    fakeWinscard().establish = row.status;
    auto system = openPcscSystem();
    ASSERT_FALSE(system.has_value());
    // A shared code is compared by value alone; an other error must also match in its text, which
    // carries the status.
    if (row.code == Code::other) {
      EXPECT_EQ(system.error().code(), Code::other);
      EXPECT_EQ(system.error().text(), row.text);
    } else {
      EXPECT_TRUE(system.error().is(row.code)) << system.error().text();
    }
  }
}

// The reader list takes two library calls, and their failures differ: a failing first call is an
// error unless it says that there are no readers, while a failing second call gives an empty list.
TEST_F(PcscUnix, ReadersListing) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::uint32_t first, second;
    // The raw multi-string with its zero bytes. The rows that hold such bytes use the s suffix,
    // which keeps the full length; a conversion from a plain literal would stop at the first zero.
    std::string multi;
    // The length the second call reports, where a row scripts one. With 9, "Reader A" and its zero
    // byte are covered, and "Reader B" behind them must be ignored although it is in the text.
    std::optional<DWORD> secondLength;
    std::vector<std::string> want;
    const char* error;  // expected error text, "" for none
  };
  const Row rows[] = {
      {"two readers in order", 0, 0, "Reader B\0Reader A\0\0"s, {}, {"Reader B", "Reader A"}, ""},
      {"empty pieces dropped", 0, 0, "\0Reader A\0\0Reader B\0\0"s, {}, {"Reader A", "Reader B"},
       ""},
      {"only what the second call reports", 0, 0, "Reader A\0Reader B\0\0"s, 9, {"Reader A"}, ""},
      {"no reader at first call", 0x8010002E, 0, "", {}, {}, ""},
      {"first call fails", 0x80100006, 0, "", {}, {}, "SCardListReaders 80100006"},
      {"list changed in between", 0, 0x80100008, "Reader A\0\0"s, {}, {}, ""},
      {"readers gone in between", 0, 0x8010002E, "Reader A\0\0"s, {}, {}, ""},
      {"empty list", 0, 0, ""s, {}, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeWinscard() = {};
    auto& f = fakeWinscard();
    f.listFirst = row.first;
    f.listSecond = row.second;
    f.readers = row.multi;
    f.secondLength = row.secondLength;
    auto system = open();
    ASSERT_NE(system, nullptr);
    auto names = system->Readers();
    // Tests the first character: an empty text means that the row expects a list.
    if (*row.error) {
      ASSERT_FALSE(names.has_value());
      EXPECT_EQ(names.error().text(), row.error);
      EXPECT_EQ(names.error().code(), Code::other);
    } else {
      ASSERT_TRUE(names.has_value()) << names.error().text();
      EXPECT_EQ(*names, row.want);
    }
    system->Release();
  }
}

// Two calls: the first with no buffer asks for the length, the second gets exactly that much
// (one byte when the length is 0); no group list either time.
TEST_F(PcscUnix, ReadersAsksForTheLengthThenTheList) {
  // The count is needed to keep the zero bytes: 8 characters and 2 terminators make 10, the size
  // expected in the second call.
  fakeWinscard().readers = std::string("Reader A\0\0", 10);
  auto system = open();
  ASSERT_TRUE(system->Readers().has_value());
  EXPECT_EQ(calls(), (Calls{"SCardEstablishContext(0, null)", "SCardListReaders(null, 0)",
                            "SCardListReaders(buffer, 10)"}));

  // The system stays open while the fake is reset, so the record starts without the establish call
  // and the reader list is empty. The reported length 0 is raised to 1, which gives the second
  // call a real buffer; a null pointer there would ask for the length again.
  fakeWinscard() = {};
  ASSERT_TRUE(system->Readers().has_value());
  EXPECT_EQ(calls(), (Calls{"SCardListReaders(null, 0)", "SCardListReaders(buffer, 1)"}));
  system->Release();
}

// Connecting has two steps, and they treat the same status differently: 80100069 from SCardConnect
// is "no_card", but from SCardBeginTransaction it is a formatted error. A failed connect has
// nothing to give back, whereas a failed transaction must be followed by a disconnect.
TEST_F(PcscUnix, ConnectStatuses) {
  struct Row {
    const char* name;
    std::uint32_t connect, begin;
    Code code;
    const char* text;
    Calls calls;
  };
  // The 2 is shared mode and the 3 is both protocols, T0 (1) or T1 (2). Exclusive use comes from
  // the transaction and not from the share mode.
  const char* conn = "SCardConnect(Reader A, 2, 3)";
  const Row rows[] = {
      {"no card", 0x8010000C, 0, Code::no_card, "", {conn}},
      {"unpowered card", 0x80100067, 0, Code::no_card, "", {conn}},
      {"removed card", 0x80100069, 0, Code::no_card, "", {conn}},
      {"sharing violation", 0x8010000B, 0, Code::other, "SCardConnect 8010000B", {conn}},
      {"unknown reader", 0x80100009, 0, Code::other, "SCardConnect 80100009", {conn}},
      {"unresponsive card", 0x80100066, 0, Code::other, "SCardConnect 80100066", {conn}},
      // A session is never handed out half-open: the card is disconnected again, left as is.
      {"transaction refused", 0, 0x80100069, Code::other, "SCardBeginTransaction 80100069",
       {conn, "SCardBeginTransaction", "SCardDisconnect(0)"}},
      {"transaction on a reset card", 0, 0x80100068, Code::other,
       "SCardBeginTransaction 80100068", {conn, "SCardBeginTransaction", "SCardDisconnect(0)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeWinscard() = {};
    auto system = open();
    ASSERT_NE(system, nullptr);
    // Drops the establish call, so the expected lists begin with the connect.
    fakeWinscard().calls.clear();
    fakeWinscard().connect = row.connect;
    fakeWinscard().begin = row.begin;
    auto session = system->Connect("Reader A");
    ASSERT_FALSE(session.has_value());
    if (row.code == Code::other) {
      EXPECT_EQ(session.error().code(), Code::other);
      EXPECT_EQ(session.error().text(), row.text);
    } else {
      EXPECT_TRUE(session.error().is(row.code)) << session.error().text();
    }
    EXPECT_EQ(calls(), row.calls);
    // No card handle may stay open after a failed connect, whichever step failed.
    EXPECT_EQ(fakeWinscard().openCards, 0);
    system->Release();
  }
}

TEST_F(PcscUnix, SessionLifecycle) {
  auto system = open();
  auto session = connect(*system);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(calls(), (Calls{"SCardEstablishContext(0, null)", "SCardConnect(Reader A, 2, 3)",
                            "SCardBeginTransaction"}));
  // Clearing before each step leaves only that step's calls to compare.
  calls().clear();
  session->Close();
  // The transaction ends and the card is disconnected, both leaving the card as it is.
  EXPECT_EQ(calls(), (Calls{"SCardEndTransaction(0)", "SCardDisconnect(0)"}));
  calls().clear();
  system->Release();
  EXPECT_EQ(calls(), (Calls{"SCardReleaseContext"}));
  EXPECT_EQ(fakeWinscard().openCards, 0);
  EXPECT_EQ(fakeWinscard().openContexts, 0);
}

// The owners call Close and Release once; a second call, or none before destruction, still
// gives every handle back exactly once.
TEST_F(PcscUnix, HandlesGoBackExactlyOnce) {
  {
    auto system = open();
    auto session = connect(*system);
    session->Close();
    session->Close();
    // Runs the destructor, which calls Close once more: the third call on this session, and the
    // closed flag must stop it like the second.
    session.reset();
    system->Release();
    system->Release();
  }
  EXPECT_EQ(fakeWinscard().openCards, 0);
  EXPECT_EQ(fakeWinscard().openContexts, 0);
  // The count of open cards alone does not show how often the disconnect was called, so the call
  // itself is counted.
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "SCardDisconnect(0)"), 1);

  fakeWinscard() = {};
  {
    // Locals are destroyed in reverse order, so the session goes before its system. The expected
    // list depends on that: the card is disconnected before the context is released.
    auto system = open();
    auto session = connect(*system);
  }  // dropped without Close and Release
  EXPECT_EQ(calls(), (Calls{"SCardEstablishContext(0, null)", "SCardConnect(Reader A, 2, 3)",
                            "SCardBeginTransaction", "SCardEndTransaction(0)",
                            "SCardDisconnect(0)", "SCardReleaseContext"}));
}

TEST_F(PcscUnix, TransmitPassesCommandAndProtocolAndOffers258Bytes) {
  // The request header must carry the protocol that the connect reported; running both values
  // shows that it is not a fixed one.
  for (DWORD protocol : {DWORD{SCARD_PROTOCOL_T0}, DWORD{SCARD_PROTOCOL_T1}}) {
    SCOPED_TRACE(protocol);
    fakeWinscard() = {};
    fakeWinscard().activeProtocol = protocol;
    fakeWinscard().response = hex("90 00");
    auto system = open();
    auto session = connect(*system);
    auto command = hex("00 A4 08 0C 06 3F 00 DF 01 40 31");
    auto response = session->Transmit(command);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    auto& f = fakeWinscard();
    EXPECT_EQ(f.command, command);
    EXPECT_EQ(f.sendPci.dwProtocol, protocol);
    EXPECT_EQ(f.sendPci.cbPciLength, sizeof(SCARD_IO_REQUEST));
    EXPECT_TRUE(f.recvPciNull);
    // 256 data bytes and 2 status bytes.
    EXPECT_EQ(f.offeredLength, 258u);
    session->Close();
    system->Release();
  }
}

// The session returns what the library delivered without judging it: an empty answer and a lone
// byte succeed just like a complete one. The last answer has 256 + 2 = 258 bytes and fills the
// buffer exactly, so nothing may be cut off.
TEST_F(PcscUnix, TransmitReturnsTheWholeAnswer) {
  const Bytes answers[] = {{}, hex("6A"), hex("90 00"), test::cat(test::filled(256, 0xA5),
                                                                       hex("90 00"))};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.size());
    fakeWinscard() = {};
    fakeWinscard().response = answer;
    auto system = open();
    auto session = connect(*system);
    auto response = session->Transmit(hex("00 B0 00 00 00"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(*response, answer);
    session->Close();
    system->Release();
  }
}

// The mapping is narrower than in Connect, where 8010000C and 80100067 also give "no_card"; here
// both are formatted errors.
TEST_F(PcscUnix, TransmitStatuses) {
  struct Row {
    const char* name;
    std::uint32_t status;
    Code code;
    const char* text;
  };
  const Row rows[] = {
      {"removed card", 0x80100069, Code::no_card, ""},
      // Only a removed card means "no_card" during an exchange.
      {"no card", 0x8010000C, Code::other, "SCardTransmit 8010000C"},
      {"unpowered card", 0x80100067, Code::other, "SCardTransmit 80100067"},
      {"reset card", 0x80100068, Code::other, "SCardTransmit 80100068"},
      {"answer too long", 0x80100008, Code::other, "SCardTransmit 80100008"},
      {"not transacted", 0x80100016, Code::other, "SCardTransmit 80100016"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeWinscard() = {};
    fakeWinscard().transmit = row.status;
    auto system = open();
    auto session = connect(*system);
    auto response = session->Transmit(hex("00 B0 00 00 FC"));
    ASSERT_FALSE(response.has_value());
    if (row.code == Code::other) {
      EXPECT_EQ(response.error().code(), Code::other);
      EXPECT_EQ(response.error().text(), row.text);
    } else {
      EXPECT_TRUE(response.error().is(row.code)) << response.error().text();
    }
    session->Close();
    system->Release();
  }
}

TEST_F(PcscUnix, TransmitWithoutACallToTheLibrary) {
  auto system = open();
  auto session = connect(*system);
  calls().clear();

  // The session is open, so the error comes from the check for an empty command and not from a
  // closed handle.
  auto empty = session->Transmit({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "empty apdu");
  EXPECT_EQ(empty.error().code(), Code::other);
  EXPECT_TRUE(calls().empty());

  // After Close the handle belongs to nobody; it is not handed to the library again.
  session->Close();
  calls().clear();
  auto closed = session->Transmit(hex("00 B0 00 00 FC"));
  ASSERT_FALSE(closed.has_value());
  // The session builds this text itself, with the status for an invalid handle; the empty call
  // record shows that the library was not asked.
  EXPECT_EQ(closed.error().text(), "SCardTransmit 80100003");
  EXPECT_TRUE(calls().empty());
  system->Release();
}

// The input goes to the reader as given, and the answer comes back whole, here two bytes. Control
// offers a buffer of the same 258 bytes as Transmit. After Close it fails by itself, as Transmit
// does, and makes no library call.
TEST_F(PcscUnix, ControlPassesCodeAndInputAndReturnsTheAnswer) {
  fakeWinscard().response = hex("63 C2");
  auto system = open();
  auto session = connect(*system);
  auto answer = session->Control(0x42330006, hex("00 01 02"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, hex("63 C2"));
  auto& f = fakeWinscard();
  EXPECT_EQ(f.controlCode, 0x42330006u);
  EXPECT_EQ(f.controlInput, hex("00 01 02"));
  EXPECT_EQ(f.controlOffered, 258u);
  session->Close();
  calls().clear();
  auto closed = session->Control(0x42330006, {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "SCardControl 80100003");
  EXPECT_TRUE(calls().empty());
  system->Release();
}

// A failed control call asks whether the card is still there: a keypad reader whose card was
// pulled during the entry reports a status of its own.
TEST_F(PcscUnix, ControlStatuses) {
  struct Row {
    const char* name;
    std::uint32_t control;
    // The status and, below it, the state bits that the query for the card's state gives.
    std::uint32_t cardStatus;
    DWORD cardState;
    Code code;
    const char* text;
  };
  // The first row is settled by the control status alone, although its state says present. "card
  // there" goes through all ten state queries with nine pauses of 100 ms, so this row takes about
  // 0.9 seconds. The presence test looks at one bit, so further state bits do not matter.
  // "unsupported feature" returns without a state query.
  const Row rows[] = {
      {"removed card", 0x80100069, 0, SCARD_PRESENT, Code::no_card, ""},
      {"not transacted, card gone", 0x80100016, 0, SCARD_ABSENT, Code::no_card, ""},
      {"not transacted, state says removed", 0x80100016, 0x80100069, 0, Code::no_card, ""},
      {"not transacted, card there", 0x80100016, 0, SCARD_PRESENT | SCARD_SPECIFIC, Code::other,
       "SCardControl 80100016"},
      {"unsupported feature", 0x8010001F, 0, SCARD_PRESENT, Code::other, "SCardControl 8010001F"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeWinscard() = {};
    fakeWinscard().control = row.control;
    fakeWinscard().cardStatus = row.cardStatus;
    fakeWinscard().cardState = row.cardState;
    auto system = open();
    auto session = connect(*system);
    auto answer = session->Control(controlGetFeatureRequest, {});
    ASSERT_FALSE(answer.has_value());
    if (row.code == Code::other) {
      EXPECT_EQ(answer.error().code(), Code::other);
      EXPECT_EQ(answer.error().text(), row.text);
    } else {
      EXPECT_TRUE(answer.error().is(row.code)) << answer.error().text();
    }
    session->Close();
    system->Release();
  }
}

// In the first row the search skips 2 + 4 bytes, finds tag 06 and reads 42 33 00 06 as 0x42330006,
// highest byte first. In the last row the length 8 needs 10 bytes and only 8 are there, so the
// search ends, and the 06 04 in the tail is not taken for an entry.
TEST(ReaderFeatures, FindFeature) {
  struct Row {
    const char* name;
    const char* tlv;
    std::optional<std::uint32_t> code;
  };
  const Row rows[] = {
      {"second entry", "0A 04 42 33 00 0A 06 04 42 33 00 06", 0x42330006},
      {"first entry", "06 04 42 33 00 06", 0x42330006},
      {"absent", "0A 04 42 33 00 0A 07 04 42 33 00 07", std::nullopt},
      {"empty", "", std::nullopt},
      {"truncated value", "06 04 42 33 00", std::nullopt},
      {"length not 4", "06 02 42 33", std::nullopt},
      {"after a truncated entry", "0A 08 42 33 00 0A 06 04", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(findFeature(hex(row.tlv), featureVerifyPinDirect), row.code);
  }
}

// A reader that refuses the feature request has no features; only a card gone is an error.
TEST_F(PcscUnix, ReaderFeature) {
  // One session goes through all three outcomes. This list stays scripted throughout and only the
  // control status changes, so the later results come from the status and not from the list.
  fakeWinscard().response = hex("0A 04 42 33 00 0A 06 04 42 33 00 06");
  auto system = open();
  auto session = connect(*system);
  auto found = readerFeature(*session, featureVerifyPinDirect);
  ASSERT_TRUE(found.has_value());
  // The Result holds an optional: one dereference reaches the optional, which is then compared
  // with the code.
  EXPECT_EQ(*found, 0x42330006u);
  EXPECT_EQ(fakeWinscard().controlCode, 0x42000D48u);
  EXPECT_TRUE(fakeWinscard().controlInput.empty());

  fakeWinscard().control = 0x8010001F;
  found = readerFeature(*session, featureVerifyPinDirect);
  // The Result succeeds while the optional in it is empty; that is how a missing feature differs
  // from a failed request.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::nullopt);

  // The removed card is the one failure here that readerFeature passes on to its caller.
  fakeWinscard().control = 0x80100069;
  found = readerFeature(*session, featureVerifyPinDirect);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().is(Code::no_card));
  session->Close();
  system->Release();
}

}  // namespace
}  // namespace oskel
