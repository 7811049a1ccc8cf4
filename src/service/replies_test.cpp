// Reply codes, the JSON reply writer, Base64 and wiping.

#include "service/replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/wipe.h"
#include "service/base64.h"

namespace oskel::service {
namespace {

// Each error is looked up twice, as the read endpoints and as the sign endpoints report it.
// Wrapping an error keeps its code, while an error that merely has a code's text is not that code
// and falls to card_error.
TEST(ReplyCodes, ReadAndSignEndpoints) {
  const struct {
    std::string name;
    Error err;
    std::string code, signCode;
  } cases[] = {
      {"consent", Error::shared(Code::consent), "consent", "consent"},
      {"busy", Error::shared(Code::busy), "busy", "busy"},
      {"no_reader", Error::shared(Code::no_reader), "no_reader", "no_reader"},
      {"no_card", Error::shared(Code::no_card), "no_card", "no_card"},
      {"not_eid", Error::shared(Code::not_eid), "not_eid", "not_eid"},
      {"wrapped no_card", Error::shared(Code::no_card).wrapped("reader 2"), "no_card", "no_card"},
      {"refused_apdu", Error::shared(Code::refused_apdu), "card_error", "card_error"},
      {"formatted", Error::formatted("SCardConnect", 0x80100069), "card_error", "card_error"},
      {"text card_error", Error::other("card_error"), "card_error", "card_error"},
      {"text no_reader is not no_reader", Error::other("no_reader"), "card_error", "card_error"},
      {"no_sign_cert", Error::shared(Code::no_sign_cert), "card_error", "no_sign_cert"},
      {"card_unsupported", Error::shared(Code::card_unsupported), "card_error", "card_unsupported"},
      {"wrapped cert_changed", Error::shared(Code::cert_changed).wrapped("x"), "card_error",
       "cert_changed"},
      {"pin_wrong", Error::shared(Code::pin_wrong), "card_error", "pin_wrong"},
      {"pin_blocked", Error::shared(Code::pin_blocked), "card_error", "pin_blocked"},
      {"cancelled", Error::shared(Code::cancelled), "card_error", "cancelled"},
      {"pin_format", Error::shared(Code::pin_format), "card_error", "pin_format"},
      {"sign_unsupported", Error::shared(Code::sign_unsupported), "card_error", "sign_unsupported"},
      {"bad_request", Error::shared(Code::bad_request), "card_error", "bad_request"},
      {"text cancelled is a hook's own error", Error::other("cancelled"), "card_error",
       "card_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For pin_wrong the row is marked for signing, so with ReportedBy::all no row matches and the
    // loop ends at card_error; with ReportedBy::sign the same row gives pin_wrong.
    EXPECT_EQ(replyCode(c.err, ReportedBy::all), c.code);
    EXPECT_EQ(replyCode(c.err, ReportedBy::sign), c.signCode);
  }
}

// What reaches the page for a failure of each kind of endpoint: the code of that endpoint's
// mapping, the tries left only where the failure carries them (0 included).
TEST(ReplyCodes, FailureReplies) {
  const struct {
    std::string name;
    // Each case makes its own call, since the answer's type picks the writeAnswer overload and
    // with it the mapping.
    std::function<void(http::Response&)> write;
    std::string body;
  } cases[] = {
      {"read: its own code", [](http::Response& w) { writeAnswer(w, ReadAnswer(fail(Code::not_eid))); },
       "{\"ok\":false,\"code\":\"not_eid\",\"version\":\"0.3.0\"}\n"},
      {"read: a signing code is a card error",
       [](http::Response& w) { writeAnswer(w, ReadAnswer(fail(Code::pin_wrong))); },
       "{\"ok\":false,\"code\":\"card_error\",\"version\":\"0.3.0\"}\n"},
      {"sign: its own code",
       [](http::Response& w) { writeAnswer(w, SignAnswer(fail(Code::cert_changed))); },
       "{\"ok\":false,\"code\":\"cert_changed\",\"version\":\"0.3.0\"}\n"},
      {"sign: tries left 0",
       [](http::Response& w) {
         // The count is optional, so 0 is a value that is present and gets written; a test of the
         // number itself would lose it.
         writeAnswer(w, SignAnswer(std::unexpected(Failure(Error::shared(Code::pin_blocked), 0))));
       },
       "{\"ok\":false,\"code\":\"pin_blocked\",\"version\":\"0.3.0\",\"triesLeft\":0}\n"},
      {"busy, as every endpoint says it",
       [](http::Response& w) { writeFailure(w, Error::shared(Code::busy), ReportedBy::all); },
       "{\"ok\":false,\"code\":\"busy\",\"version\":\"0.3.0\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w;
    // Starts with another type to show that the writer replaces the header.
    w.set("Content-Type", "text/html");
    c.write(w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(*w.find("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(WriteJSON, MembersInRecordOrderEmptyOnesLeftOut) {
  http::Response w;
  w.set("Content-Type", "text/html");
  // Every member is set, so the expected text fixes both the names and their order.
  readResponse all{.ID = "i",
                   .Address = "a",
                   .IDSig = "s",
                   .AddrSig = "t",
                   .RRNCert = "r",
                   .Sign = true};
  writeAnswer(w, all);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(*w.find("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"ok\":true,\"version\":\"0.3.0\",\"id\":\"i\",\"address\":\"a\","
            "\"idSig\":\"s\",\"addressSig\":\"t\",\"rrnCert\":\"r\",\"sign\":true}\n");

  signResponse sign{.Cert = "x", .CACert = "y", .CertSHA256 = "h", .Signature = "s"};
  // The response is used again on purpose: the body must be replaced, not added to.
  writeAnswer(w, sign);
  EXPECT_EQ(w.body,
            "{\"ok\":true,\"version\":\"0.3.0\",\"cert\":\"x\",\"caCert\":\"y\","
            "\"certSha256\":\"h\",\"signature\":\"s\"}\n");
  // With every member empty only the head is left, and no stray comma, because each member writes
  // its own comma before its name.
  writeAnswer(w, signResponse{});
  EXPECT_EQ(w.body, "{\"ok\":true,\"version\":\"0.3.0\"}\n");
  // A text member that JSON must escape.
  writeAnswer(w, signResponse{.Cert = "a\"\\\n\x01"});
  EXPECT_EQ(w.body, "{\"ok\":true,\"version\":\"0.3.0\",\"cert\":\"a\\\"\\\\\\n\\u0001\"}\n");
}

// The inputs cover each remainder of a length divided by three. The bytes FB FF BF split into the
// six-bit values 62, 63, 62, 63, the two symbols in which the standard and URL-safe alphabets
// differ.
TEST(Base64, StandardAlphabetWithPadding) {
  const struct {
    Bytes in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(b64(c.in), c.out);
    EXPECT_EQ(unb64(c.out), c.in);
  }
  const Bytes big(1000, 0xA5);
  // 1000 bytes are 333 full groups and one byte over, so 334 blocks of 4 characters.
  EXPECT_EQ(b64(big).size(), 1336u);  // one line, no breaks
  EXPECT_EQ(unb64(b64(big)), big);
}

TEST(Base64, StrictDecodingRefuses) {
  // 48 bytes are 16 whole groups, so the text has no padding, and the URL-safe form made from it
  // can be refused for its alphabet alone.
  const std::string digest = b64(Bytes(48, 0xFB));  // "+/v7..."
  ASSERT_EQ(digest.size(), 64u);
  std::string urlSafe = digest;
  // Swaps just the two symbols that differ, so the text starts with -_v7.
  for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // A decoder could read several of these leniently, but each byte string must have one accepted
  // spelling. In Zh== the h is 33, binary 100001, and its last four bits belong to no byte; the
  // accepted form is Zg==, where they are zero. In Zm9= the same holds for the last two bits of
  // the 9.
  for (const std::string& bad : {
           urlSafe,                  // URL-safe alphabet
           std::string("Zg"),        // padding missing
           std::string("Zm8"),       // padding missing
           std::string("Zg==="),     // too much padding
           std::string("Zm9v===="),  // a block of padding
           std::string("Zg==Zg=="),  // padding inside
           std::string("Z==="),      // one character of a block
           std::string("Zh=="),      // unused bits set
           std::string("Zm9="),      // unused bits set
           std::string("Zm9v\n"),    // a line break
           std::string(" Zm9v"),     // white space
           std::string("Zm9v YmFy"),
           std::string("Zm.v"),
       }) {
    SCOPED_TRACE(bad);
    // Refusal is the absence of a value, not empty bytes: the empty text decodes to an empty value
    // in the test above.
    EXPECT_FALSE(unb64(bad).has_value());
  }
}

TEST(Wipe, ZeroesInPlace) {
  Bytes b = {1, 2, 3};
  wipe(b);
  // The size stays 3; only the contents change.
  EXPECT_EQ(b, Bytes(3, 0));
  Bytes none;
  // An empty buffer is valid input and stays empty.
  wipe(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace oskel::service
