// The signing order's own checks: a request's fields checked once, and what follows the PIN
// prompt, with the PIN zeroed on every path. The order as a whole, both roads, runs in the
// service's tests (src/service/sign_endpoint_test.cpp).

#include "sign/order.h"

#include <gtest/gtest.h>

#include <string>

#include "emu_card.h"
#include "sign_fixtures.h"

namespace oskel::sign {
namespace {

using test::hex;

Bytes digestOf(std::size_t size) { return Bytes(size, 0x5A); }

TEST(CheckOrder, EachFieldOnce) {
  const std::string id(64, 'a');
  const struct {
    std::string name;
    Bytes digest;
    std::string holder, certSha256;
    bool ok;
  } rows[] = {
      {"well-formed", digestOf(48), "  Ann\u202ELee ", id, true},
      {"digest of 47 bytes", digestOf(47), "Ann", id, false},
      {"digest of 49 bytes", digestOf(49), "Ann", id, false},
      {"no digest", {}, "Ann", id, false},
      {"name of spaces", digestOf(48), "   ", id, false},
      {"identifier in upper case", digestOf(48), "Ann", std::string(64, 'A'), false},
      {"identifier of 63 characters", digestOf(48), "Ann", std::string(63, 'a'), false},
      {"identifier of 65 characters", digestOf(48), "Ann", std::string(65, 'a'), false},
      {"identifier not hexadecimal", digestOf(48), "Ann", "g" + std::string(63, 'a'), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto order = checkOrder(row.digest, row.holder, row.certSha256);
    ASSERT_EQ(order.has_value(), row.ok);
    if (!order) {
      EXPECT_TRUE(order.error().is(Code::bad_request)) << order.error().text();
      continue;
    }
    EXPECT_EQ(Bytes(order->digest.begin(), order->digest.end()), row.digest);
    EXPECT_EQ(order->name, "AnnLee");  // cleaned: what the holder is shown
    EXPECT_EQ(order->certSha256, row.certSha256);
  }
}

// After the prompt: the PIN goes to the card only in a block of the right form, and the PIN the
// prompt answered is zeroed however the signature ends.
TEST(AfterPrompt, PinIsZeroedOnEveryPath) {
  const Bytes cert = test::fixture("sign_p384.der");
  const struct {
    std::string name;
    PinAnswer answer;
    std::optional<Bytes> verify;
    Code code;         // of the error, when there is no signature
    std::string text;  // of an "other" error
    bool signs;
    int opens;  // 0: no second session
  } cases[] = {
      {"cancelled with bytes", {Bytes{'9', '9'}, Error::shared(Code::cancelled)}, {},
       Code::cancelled, "", false, 0},
      {"own error with bytes", {Bytes{'1', '2', '3', '4'}, Error::other("x")}, {}, Code::other,
       "x", false, 0},
      {"bad form", {Bytes{'1', '2', 'x', '4'}, std::nullopt}, {}, Code::pin_format, "", false, 0},
      {"three digits", {Bytes{'1', '2', '3'}, std::nullopt}, {}, Code::pin_format, "", false, 0},
      {"rejected by the card", {Bytes{'1', '2', '3', '5'}, std::nullopt}, hex("63 C1"),
       Code::pin_wrong, "", false, 1},
      {"signature made", {Bytes{'1', '2', '3', '4'}, std::nullopt}, {}, Code::other, "", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EmuCard card;
    card.put("3F 00 DF 00 50 39", cert);
    card.verifyAnswer = c.verify;
    test::FakeSystem system;
    system.withCard("reader 1", card);
    test::CountingOpener opener;
    opener.systems = {&system};
    Order order{.digest = {}, .name = "Ann", .certSha256 = certSHA256(cert)};
    order.digest.fill(0x42);

    PinAnswer answer = c.answer;
    const std::size_t size = answer.pin.size();
    const Signed got = afterPrompt(opener.fn(), answer, order,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(60), {});
    EXPECT_EQ(answer.pin, Bytes(size, 0));
    EXPECT_EQ(opener.opens, c.opens);
    if (c.signs) {
      ASSERT_TRUE(got.signature) << got.signature.error().text();
      EXPECT_EQ(*got.signature, card.signature);
      EXPECT_FALSE(got.triesLeft);
      continue;
    }
    ASSERT_FALSE(got.signature);
    EXPECT_EQ(got.signature.error().code(), c.code);
    if (c.code == Code::other) {
      EXPECT_EQ(got.signature.error().text(), c.text);
    }
    if (c.code == Code::pin_wrong) {
      EXPECT_EQ(got.triesLeft, 1);
    } else {
      EXPECT_FALSE(got.triesLeft);
    }
  }
}

}  // namespace
}  // namespace oskel::sign
