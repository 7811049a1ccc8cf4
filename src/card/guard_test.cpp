#include "card/guard.h"

#include <gtest/gtest.h>

#include "card/apdu.h"
#include "card/read_guard.h"
#include "scripted_card.h"

namespace oskel::card {
namespace {

using test::hex;

// The wrapper, here around the read allow-list; the lists' tables are in read_guard_test.cpp and
// sign/sign_guard_test.cpp.
TEST(Guard, RefusedCommandNeverReachesTheCard) {
  test::ScriptedCard card;  // strict: any command reaching it fails the test
  Guard guard(card, readAPDUAllowed);
  for (const auto& command : {hex("00 A4 02 0C 02 50 39"), hex("00 20 00 01"), Bytes{}}) {
    SCOPED_TRACE(test::hexText(command));
    auto got = guard.Transmit(command);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(Code::refused_apdu));
  }
  EXPECT_TRUE(card.received.empty());
}

TEST(Guard, AllowedCommandPassesBothWaysUnchanged) {
  test::ScriptedCard card;
  card.expect("00 B0 00 00 FC", "01 02 6C 10")
      .expectFail("00 C0 00 00 20", Error::formatted("SCardTransmit", 0x80100016));
  Guard guard(card, readAPDUAllowed);

  auto answered = guard.Transmit(hex("00 B0 00 00 FC"));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, hex("01 02 6C 10"));

  auto failed = guard.Transmit(hex("00 C0 00 00 20"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), Code::other);
  EXPECT_EQ(failed.error().text(), "SCardTransmit 80100016");
  card.verifyDone();
}

// A refusal reaches the command layer as an ordinary transport error.
TEST(Guard, RefusalEndsASelection) {
  test::ScriptedCard card;
  Guard guard(card, readAPDUAllowed);
  auto got = selectIn(guard, fidPKIDir, fidSignCert);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(Code::refused_apdu));
  EXPECT_TRUE(card.received.empty());
}

}  // namespace
}  // namespace oskel::card
