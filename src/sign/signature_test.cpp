/*
 * Drives PIN checking, the tries query and both ways of signing against a scripted card, with the
 * expected commands and answers set up before each run. The SignDigest tests put a recorder
 * between the code and that card, and the recorder and the wipe observer append to one shared log,
 * so the order of exchanges and wipes can be checked afterwards. The log is reached through a
 * global pointer that is set only while a test of that fixture runs. The keypad tests reuse the
 * fixture's data but hand the card over directly, since they need its control call too. Tables
 * that run several cases in one test start each row with a fresh card.
 */
#include "sign/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sign/cert.h"
#include "sign/sign_guard.h"
#include "sign_fixtures.h"
#include "scripted_card.h"

namespace oskel::sign {
namespace {

using test::expectRead;
using test::fixture;
using test::cat;
using test::filled;
using test::hex;
using test::ScriptedCard;
using namespace test::signCommands;

// Copies the text byte for byte without a terminator, so a multi-byte UTF-8 character becomes
// several elements.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The text is compared for Code::other alone, where it is what tells one failure from another.
// With any other code the argument is ignored, which is why the tables leave it empty there.
void expectError(const Error& e, Code code, std::string_view text = {}) {
  EXPECT_EQ(e.code(), code) << e.text();
  if (code == Code::other) {
    EXPECT_EQ(e.text(), text);
  }
}

// ----- pinFormatOK and pinBlock

TEST(PinFormatAndBlock, Table) {
  // One optional drives both functions: a row with a block must be accepted by pinFormatOK and
  // pinBlock, a row without one refused by both.
  struct Row {
    const char* name;
    Bytes pin;
    std::optional<Bytes> block;  // nullopt: "pin_format"
  };
  // The first byte of a block is 2 in the high nibble and the digit count in the low one, so 11
  // digits give 2B and 12 give 2C. "12345" packs to 12 34 5F and the rest is FF. Among the refused
  // rows, '/' and ':' are the direct neighbours of '0' and '9' in ASCII. The full-width PIN is 12
  // bytes long and the Arabic-Indic one 8, so both pass on length and must fail on their bytes.
  const Row rows[] = {
      {"4 digits", bytes("1234"), hex("24 12 34 FF FF FF FF FF")},
      {"5 digits: odd count ends in F", bytes("12345"), hex("25 12 34 5F FF FF FF FF")},
      {"6 zeros", bytes("000000"), hex("26 00 00 00 FF FF FF FF")},
      {"11 digits", bytes("98765432109"), hex("2B 98 76 54 32 10 9F FF")},
      {"12 digits: no F before byte 7", bytes("123456789012"), hex("2C 12 34 56 78 90 12 FF")},
      {"empty", {}, std::nullopt},
      {"3 digits", bytes("123"), std::nullopt},
      {"13 digits", bytes("1234567890123"), std::nullopt},
      {"space", bytes("12 34"), std::nullopt},
      {"sign", bytes("+1234"), std::nullopt},
      {"letter", bytes("12a4"), std::nullopt},
      {"byte below 0", bytes("12/4"), std::nullopt},
      {"byte above 9", bytes("12:4"), std::nullopt},
      {"NUL byte", Bytes{'1', '2', '3', 0x00}, std::nullopt},
      {"full-width digits", bytes("\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94"), std::nullopt},
      {"Arabic-Indic digits", bytes("\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4"), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pinFormatOK(row.pin), row.block.has_value());
    const auto block = pinBlock(row.pin);
    if (row.block) {
      // Stops the test here when there is no block, because the next line dereferences it.
      ASSERT_TRUE(block);
      EXPECT_EQ(Bytes(block->begin(), block->end()), *row.block);
    } else {
      ASSERT_FALSE(block);
      EXPECT_TRUE(block.error().is(Code::pin_format));
    }
  }
}

// ----- pinStatus

TEST(PinStatus, Answers) {
  // The first data byte is the counter, taken as it is: 255 is not cut down, and in 02 07 90 00
  // the 07 is skipped. It counts only with status 90 00, so 03 6A 86 gives -1 although a byte came
  // along.
  const struct {
    const char* name;
    std::optional<Bytes> answer;  // nullopt: the exchange fails
    int tries;
  } rows[] = {
      {"3 tries", hex("03 90 00"), 3},
      {"0 tries", hex("00 90 00"), 0},
      {"255", hex("FF 90 00"), 255},
      {"further data ignored", hex("02 07 90 00"), 2},
      {"no data", hex("90 00"), -1},
      {"error status", hex("6A 86"), -1},
      {"data with an error status", hex("03 6A 86"), -1},
      {"chaining not followed", hex("61 01"), -1},
      {"one byte", hex("90"), -1},
      {"empty", Bytes{}, -1},
      {"failed exchange", std::nullopt, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;  // strict: a GET RESPONSE after 61 01 fails the test
    if (row.answer) {
      // The command is spelled out instead of taken from pinStatusCommand, so a changed constant
      // shows up as a mismatch here.
      card.expect(hex("80 EA 00 01 01"), *row.answer);
    } else {
      card.expectFail("80 EA 00 01 01", Error::shared(Code::no_card));
    }
    EXPECT_EQ(pinStatus(card), row.tries);  // through the sign allow-list of its own
    card.verifyDone();
  }
}

// ----- SignDigest

// Everything the card saw and every wipe of a secret, in the order they happened.
struct Event {
  enum Kind { transmit, wipeBefore, wipeAfter } kind;
  // Serves to tell buffers apart and is compared, not dereferenced: by the time the log is
  // examined the buffer may no longer exist.
  const std::uint8_t* at;
  // A copy made when the event happened. A view would show the zeros of the later wipe instead of
  // the secret.
  Bytes bytes;
};
// Points at the running fixture's events. Recorder and observeWipe use it without a null check, so
// they work only between SetUp and TearDown of SignDigestTest.
std::vector<Event>* eventLog = nullptr;

// Called twice per buffer, with the secret still in it and again after the wipe; both entries
// carry the same address when it really is the same memory.
void observeWipe(WipePhase phase, std::span<const std::uint8_t> buffer) {
  eventLog->push_back({phase == WipePhase::before ? Event::wipeBefore : Event::wipeAfter,
                       buffer.data(), Bytes(buffer.begin(), buffer.end())});
}

// Records each command, and where its bytes are, before the card answers it.
class Recorder final : public Transmitter {
 public:
  // Keeps a reference, so the inner transmitter must outlive the recorder.
  explicit Recorder(Transmitter& inner) : inner_(inner) {}
  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
    // Logged before forwarding, so a command whose exchange fails is in the log as well, and its
    // wipe comes after it in order.
    eventLog->push_back({Event::transmit, command.data(), Bytes(command.begin(), command.end())});
    return inner_.Transmit(command);
  }

 private:
  Transmitter& inner_;
};

// Public members: the rows of the tables script the card through the fixture.
class SignDigestTest : public ::testing::Test {
 public:
  // The pointer stays good when a row calls events.clear(), since the vector object itself remains
  // in place.
  void SetUp() override { eventLog = &events; }
  // The vector dies with the fixture, so the global must not keep pointing at it.
  void TearDown() override { eventLog = nullptr; }

  // SignDigest with the block of `thePin`, its wipes watched.
  Result<Bytes> sign(std::string_view certId, const Bytes& thePin) {
    Recorder recorder(card);
    // 99 is a value SignDigest does not report (-1 or 0..15), so a later check of tries proves
    // that the outcome was really copied.
    tries = 99;
    const auto theBlock = pinBlock(thePin);
    if (!theBlock) return std::unexpected(theBlock.error());
    // The block is passed by value, so the wipes that are observed concern SignDigest's own copy
    // and not theBlock.
    SignOutcome outcome = SignDigest(recorder, certId, Digest(digest), *theBlock, observeWipe);
    tries = outcome.triesLeft;
    return std::move(outcome.signature);
  }
  Result<Bytes> sign() { return sign(id, pin); }

  // Scripts the part where the certificate is found and read whole. Whether it matches is decided
  // by the identifier the test passes, so rows with a wrong identifier use this too.
  void expectCertificate() {
    card.expect(selectSignCertPath, "90 00");
    expectRead(card, padded);
  }
  // The fixed order before a PIN is sent: certificate, directory, security environment. Tests
  // append the VERIFY or keypad answer and whatever follows it.
  void expectUpToVerify() {
    expectCertificate();
    card.expect(selectDF00Path, "90 00").expect(mseSet, "90 00");
  }

  std::size_t count(Event::Kind kind) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(events, [&](const Event& e) { return e.kind == kind; }));
  }

  // The PIN block was wiped as the very last thing; the VERIFY command, when it was sent, right
  // after its exchange and before anything else reached the card. Each buffer held its secret
  // just before and nothing but zeros just after.
  void expectWiped(bool verifySent) {
    // Guards the indexing from the end: with fewer than two events, size() - 2 would wrap around
    // to a huge index.
    ASSERT_GE(events.size(), 2u);
    const Event& before = events[events.size() - 2];
    const Event& after = events.back();
    EXPECT_EQ(before.kind, Event::wipeBefore);
    EXPECT_EQ(before.bytes, block);
    EXPECT_EQ(after.kind, Event::wipeAfter);
    // The same address before and after shows that the secret's own memory was cleared, not some
    // other buffer of zeros.
    EXPECT_EQ(after.at, before.at);
    EXPECT_EQ(after.bytes, Bytes(8, 0x00));

    // Matches the whole command including the PIN block, so the search finds a VERIFY only if it
    // carried the expected PIN.
    auto sent = std::ranges::find_if(events, [&](const Event& e) {
      return e.kind == Event::transmit && e.bytes == verifyCommand;
    });
    // Without a VERIFY there is one secret, the PIN block, and so exactly one pair of wipe events
    // in the log.
    if (!verifySent) {
      EXPECT_EQ(sent, events.end());
      EXPECT_EQ(count(Event::wipeBefore), 1u);
      EXPECT_EQ(count(Event::wipeAfter), 1u);
      return;
    }
    ASSERT_NE(sent, events.end());
    const auto i = static_cast<std::size_t>(sent - events.begin());
    // Both wipe entries that must directly follow the VERIFY have to exist before they are
    // indexed. Since they are at i + 1 and i + 2, no other command can have come between the
    // exchange and the wipe.
    ASSERT_LT(i + 2, events.size());
    EXPECT_EQ(events[i + 1].kind, Event::wipeBefore);
    EXPECT_EQ(events[i + 1].at, sent->at);  // the very buffer handed to the card
    EXPECT_EQ(events[i + 1].bytes, verifyCommand);
    EXPECT_EQ(events[i + 2].kind, Event::wipeAfter);
    EXPECT_EQ(events[i + 2].at, sent->at);
    // 13 bytes are the 5 header bytes of VERIFY and the 8 of the block; the header is wiped along
    // with the secret.
    EXPECT_EQ(events[i + 2].bytes, Bytes(13, 0x00));
    // Two pairs in all, one for the VERIFY command and one for the block, so neither buffer is
    // reported twice.
    EXPECT_EQ(count(Event::wipeBefore), 2u);
    EXPECT_EQ(count(Event::wipeAfter), 2u);
  }

  ScriptedCard card;
  std::vector<Event> events;
  int tries = 99;
  const Bytes cert = fixture("sign_p384.der");
  // What the card's file holds, the certificate followed by padding. The identifier is taken over
  // the certificate alone, and CertificateProblems checks that a hash over the padded bytes is
  // refused.
  const Bytes padded = fixture("sign_padded.bin");
  // Members are initialised in the order they are declared, so cert must stay above id, digest
  // above signCommand, and block above verifyCommand.
  const std::string id = certSHA256(cert);
  // 4 + 44 bytes make the 48 of a SHA-384 digest, which the fixed-size span Digest requires.
  const Bytes digest = cat(hex("00 0A FF 10"), filled(44, 0x5A));
  const Bytes pin = bytes("1234");
  const Bytes block = hex("24 12 34 FF FF FF FF FF");
  const Bytes verifyCommand = cat(hex("00 20 00 01 08"), block);
  // The length byte 30 is 48, the digest. No Le follows, so a card may answer 61 xx and leave the
  // signature to be fetched.
  const Bytes signCommand = cat(hex("00 2A 9E 9A 30"), digest);
  const Bytes signature = filled(96, 0xC5);
};

// Writes out each read instead of using expectRead, which pins down the chunk size and the
// offsets.
TEST_F(SignDigestTest, ExactCommandSequenceWithChainedSignature) {
  card.expect(selectSignCertPath, "90 00");
  // P1 and P2 hold the file offset: 00 00, then 00 FC for 252, then 01 F8 for 504. The length
  // asked for stays FC (252) in the last read too, although fewer bytes come back.
  card.expect(hex("00 B0 00 00 FC"), cat(Bytes(padded.begin(), padded.begin() + 252), hex("90 00")));
  card.expect(hex("00 B0 00 FC FC"),
              cat(Bytes(padded.begin() + 252, padded.begin() + 504), hex("90 00")));
  card.expect(hex("00 B0 01 F8 FC"), cat(Bytes(padded.begin() + 504, padded.end()), hex("90 00")));
  card.expect(selectDF00Path, "90 00")
      .expect(mseSet, "90 00")
      .expect(verifyCommand, hex("90 00"))
      .expect(signCommand, hex("61 60"))
      .expect(hex("00 C0 00 00 60"), cat(signature, hex("90 00")));
  // Three chunks, the last one short, whatever size make_certs.py gave the certificate.
  ASSERT_GT(padded.size(), 504u);
  // 756 is three times 252. From a size of 757 on, a fourth read would be needed and the script
  // above would no longer fit.
  ASSERT_LT(padded.size(), 756u);

  auto result = sign();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, signature);
  EXPECT_EQ(tries, -1);
  card.verifyDone();
  expectWiped(true);
}

// The certificate is still found by its path here; only the later selection of the directory fails
// with 6A 82 and goes through the applet and the file identifier. The signature comes in one
// answer, without GET RESPONSE.
TEST_F(SignDigestTest, DirectorySelectionFallsBackToTheApplet) {
  expectCertificate();
  card.expect(selectDF00Path, "6A 82")
      .expect(selectApplet, "90 00")
      .expect(selectDF00FID, "90 00")
      .expect(mseSet, "90 00")
      .expect(verifyCommand, hex("90 00"))
      .expect(signCommand, cat(signature, hex("90 00")));
  auto result = sign();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, signature);
  card.verifyDone();
  expectWiped(true);
}

// In 63 Cx the low nibble is the tries left: 63 C2 gives 2 and 63 CF gives 15. The C is required,
// so 63 00 and 63 D2 are card errors without a count. 63 C0 stays "pin_wrong" with 0 left;
// "pin_blocked" comes from 69 83.
TEST_F(SignDigestTest, VerifyAnswers) {
  const struct {
    const char* name;
    std::optional<Bytes> answer;  // nullopt: the exchange fails
    Code code;
    std::string text;
    int tries;
  } rows[] = {
      {"63 C2", hex("63 C2"), Code::pin_wrong, "", 2},
      {"63 C0: wrong, counter at 0", hex("63 C0"), Code::pin_wrong, "", 0},
      {"63 CF", hex("63 CF"), Code::pin_wrong, "", 15},
      {"69 83", hex("69 83"), Code::pin_blocked, "", 0},
      {"69 84", hex("69 84"), Code::other, "card_error", -1},
      {"63 00", hex("63 00"), Code::other, "card_error", -1},
      {"63 D2", hex("63 D2"), Code::other, "card_error", -1},
      {"69 82", hex("69 82"), Code::other, "card_error", -1},
      {"short response", hex("90"), Code::other, "short response", -1},
      {"exchange fails", std::nullopt, Code::no_card, "", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    card = ScriptedCard();
    // expectWiped counts events and looks at the last two, so entries left over from the previous
    // row would spoil both checks.
    events.clear();
    expectUpToVerify();
    if (row.answer) {
      card.expect(verifyCommand, *row.answer);
    } else {
      card.expectFail(verifyCommand, Error::shared(Code::no_card));
    }
    auto result = sign();  // strict card: the signature command would fail the test
    ASSERT_FALSE(result);
    expectError(result.error(), row.code, row.text);
    EXPECT_EQ(tries, row.tries);
    card.verifyDone();
    expectWiped(true);
  }
}

TEST_F(SignDigestTest, SignatureAnswers) {
  const struct {
    const char* name;
    // A function instead of a plain answer, because some rows take two exchanges: the signature
    // command and then GET RESPONSE.
    std::function<void(ScriptedCard&, const Bytes& command, const Bytes& signature)> answer;
    std::optional<Code> code;  // nullopt: the signature comes back
    std::string text;
  } rows[] = {
      {"96 bytes at once",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes& sig) {
         c.expect(cmd, cat(sig, hex("90 00")));
       },
       std::nullopt, ""},
      {"chained in two parts",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes& sig) {
         // 32 bytes arrive at once and 61 40 announces 64 more; together they are the 96 of a
         // signature.
         c.expect(cmd, cat(Bytes(sig.begin(), sig.begin() + 32), hex("61 40")))
             .expect(hex("00 C0 00 00 40"), cat(Bytes(sig.begin() + 32, sig.end()), hex("90 00")));
       },
       std::nullopt, ""},
      {"64 bytes",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes&) {
         c.expect(cmd, cat(filled(64, 0xC5), hex("90 00")));
       },
       Code::other, "card_error"},
      {"97 bytes",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes& sig) {
         c.expect(cmd, cat(cat(sig, hex("00")), hex("90 00")));
       },
       Code::other, "card_error"},
      {"no data",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes&) { c.expect(cmd, hex("90 00")); },
       Code::other, "card_error"},
      {"96 bytes with a warning status",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes& sig) {
         // The data is complete here, yet any status other than 90 00 must not yield a signature.
         c.expect(cmd, cat(sig, hex("62 83")));
       },
       Code::other, "card_error"},
      {"security status not satisfied",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes&) { c.expect(cmd, hex("69 82")); },
       Code::other, "card_error"},
      {"exchange fails",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes&) {
         // A reader error at this point keeps its own text. On the keypad road a failed control
         // call is reduced to "card_error" instead.
         c.expectFail(cmd, Error::formatted("SCardTransmit", 0x80100016));
       },
       Code::other, "SCardTransmit 80100016"},
      {"GET RESPONSE fails",
       [](ScriptedCard& c, const Bytes& cmd, const Bytes&) {
         c.expect(cmd, hex("61 60")).expectFail(hex("00 C0 00 00 60"),
                                                Error::shared(Code::no_card));
       },
       Code::no_card, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    card = ScriptedCard();
    events.clear();
    expectUpToVerify();
    card.expect(verifyCommand, hex("90 00"));
    row.answer(card, signCommand, signature);
    auto result = sign();
    if (!row.code) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, signature);
    } else {
      ASSERT_FALSE(result);
      expectError(result.error(), *row.code, row.text);
    }
    // The PIN was accepted in every row, so no count is reported, whether or not the signature
    // then succeeds.
    EXPECT_EQ(tries, -1);
    card.verifyDone();
    expectWiped(true);
  }
}

// A failure here must end the request before VERIFY, so that no PIN try is spent on a signature
// that cannot be made.
TEST_F(SignDigestTest, ManageSecurityEnvironmentAnswers) {
  const struct {
    const char* name;
    std::optional<Bytes> answer;
    Code code;
    std::string text;
  } rows[] = {
      {"refused by the card", hex("6A 80"), Code::other, "card_error"},
      {"key not found", hex("6A 88"), Code::other, "card_error"},
      {"exchange fails", std::nullopt, Code::no_card, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    card = ScriptedCard();
    events.clear();
    expectCertificate();
    card.expect(selectDF00Path, "90 00");
    if (row.answer) {
      card.expect(hex(mseSet), *row.answer);
    } else {
      card.expectFail(mseSet, Error::shared(Code::no_card));
    }
    auto result = sign();  // no VERIFY may follow
    ASSERT_FALSE(result);
    expectError(result.error(), row.code, row.text);
    EXPECT_EQ(tries, -1);
    card.verifyDone();
    // The block was handed over at the start, so it has to be wiped even though it was never sent.
    expectWiped(false);
  }
}

TEST_F(SignDigestTest, CertificateProblems) {
  std::string upper = id;
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  // Confirms that the identifier contains a letter at all; with digits alone the upper-case row
  // would pass the right identifier and test nothing.
  ASSERT_NE(upper, id);
  const Error gone = Error::shared(Code::no_card);
  // The same lost card gives different codes depending on when it happens. While the certificate
  // is being selected or read, any failure becomes "no_sign_cert"; once it has matched, the error
  // of the directory selection comes through unchanged, as "no_card" or "not_eid".
  const struct {
    const char* name;
    std::string certId;
    std::function<void(SignDigestTest&)> script;
    Code code;
  } rows[] = {
      {"identifier in upper case", upper, [](SignDigestTest& t) { t.expectCertificate(); },
       Code::cert_changed},
      {"identifier of the padded file", certSHA256(padded),
       [](SignDigestTest& t) { t.expectCertificate(); }, Code::cert_changed},
      {"identifier of another certificate", certSHA256(fixture("p384_cc_only.der")),
       [](SignDigestTest& t) { t.expectCertificate(); }, Code::cert_changed},
      {"empty identifier", "", [](SignDigestTest& t) { t.expectCertificate(); },
       Code::cert_changed},
      {"certificate file missing", id,
       [](SignDigestTest& t) {
         // The full fallback for the certificate: the path fails, then applet, directory and the
         // file itself are selected in turn. Only when the last of these fails is the certificate
         // given up.
         t.card.expect(selectSignCertPath, "6A 82")
             .expect(selectApplet, "90 00")
             .expect(selectDF00FID, "90 00")
             .expect("00 A4 02 0C 02 50 39", "6A 82");
       },
       Code::no_sign_cert},
      {"card gone during selection", id,
       [&](SignDigestTest& t) { t.card.expectFail(selectSignCertPath, gone); },
       Code::no_sign_cert},
      {"card gone during reading", id,
       [&](SignDigestTest& t) {
         t.card.expect(selectSignCertPath, "90 00").expectFail("00 B0 00 00 FC", gone);
       },
       Code::no_sign_cert},
      {"read status", id,
       [](SignDigestTest& t) {
         t.card.expect(selectSignCertPath, "90 00").expect("00 B0 00 00 FC", "69 82");
       },
       Code::no_sign_cert},
      {"directory cannot be selected", id,
       [](SignDigestTest& t) {
         t.expectCertificate();
         t.card.expect(selectDF00Path, "6A 82")
             .expect(selectApplet, "6A 82")
             .expect(selectDF00FID, "6A 82");
       },
       Code::not_eid},
      {"card gone selecting the directory", id,
       [&](SignDigestTest& t) {
         t.expectCertificate();
         t.card.expectFail(selectDF00Path, gone);
       },
       Code::no_card},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    card = ScriptedCard();
    events.clear();
    row.script(*this);
    auto result = sign(row.certId, pin);
    ASSERT_FALSE(result);
    expectError(result.error(), row.code);
    EXPECT_EQ(tries, -1);
    card.verifyDone();
    expectWiped(false);
  }
}

// ----- the keypad road

using std::chrono::milliseconds;
using std::chrono::seconds;

// The structure written out byte by byte, with 60.5 s left: bTimerOut and bTimerOut2 58 s,
// bmFormatString 89 (bytes, digits from byte 1, left, BCD), bmPINBlockString 47 (4-bit length,
// 7 digit bytes), bmPINLengthFormat 04 (length at bit 4), wPINMaxExtraDigit 12 and 4
// (little-endian 0x040C), bEntryValidationCondition 02 (OK key), bNumberMessage 01, wLangId 0409,
// bMsgIndex 00, bTeoPrologue 00 00 00, ulDataLength 13, then the VERIFY with an empty format 2
// block.
TEST(PinVerifyStructure, Bytes) {
  // 19 bytes of fields and the 13 of the VERIFY make 32. 3A is 58: 60.5 s less the reserve of 2 s
  // is 58.5 s, cut to whole seconds.
  const Bytes expected = hex(
      "3A 3A 89 47 04 0C 04 02 01 09 04 00 00 00 00 0D 00 00 00"
      " 00 20 00 01 08 2F FF FF FF FF FF FF FF");
  const auto structure = pinVerifyStructure(milliseconds(60500));
  ASSERT_TRUE(structure);
  EXPECT_EQ(Bytes(structure->begin(), structure->end()), expected);
  // The PIN length limits are the card's, the same that pinFormatOK applies.
  EXPECT_EQ((*structure)[6], 4);
  // The limits are one little-endian field, so the maximum (0C) comes first and the minimum (04)
  // second.
  EXPECT_EQ((*structure)[5], 12);
  EXPECT_TRUE(pinFormatOK(bytes("1234")) && pinFormatOK(bytes("123456789012")));
  EXPECT_FALSE(pinFormatOK(bytes("123")) || pinFormatOK(bytes("1234567890123")));
}

// The keypad entry ends pinPadReserve (2 s) before the moment, in whole seconds; one byte holds
// at most 255; and with not one second left there is no entry (0 would be the reader's default).
TEST(PinVerifyStructure, TimersFromTheTimeLeft) {
  // The reserve is taken off before rounding down: 30.999 s leaves 28.999 and gives 28, while
  // 2.999 s leaves 0.999, which is no whole second, so there is no structure. 257 s gives exactly
  // 255, and ten minutes would give 598 but is capped at 255.
  const struct {
    const char* name;
    std::chrono::steady_clock::duration left;
    std::optional<int> timer;  // nullopt: no structure
  } rows[] = {
      {"a minute", seconds(60), 58},
      {"fractions round down", milliseconds(30999), 28},
      {"the last whole second", seconds(3), 1},
      {"just under", milliseconds(2999), std::nullopt},
      {"the reserve alone", seconds(2), std::nullopt},
      {"none", seconds(0), std::nullopt},
      {"past", seconds(-5), std::nullopt},
      {"the most a byte holds", seconds(257), 255},
      {"more than a byte holds", std::chrono::minutes(10), 255},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto structure = pinVerifyStructure(row.left);
    // Ends the test if one side has a value and the other has not, so that past the next line both
    // optionals can be dereferenced.
    ASSERT_EQ(structure.has_value(), row.timer.has_value());
    if (!structure) continue;
    EXPECT_EQ((*structure)[0], *row.timer);  // bTimerOut
    EXPECT_EQ((*structure)[1], *row.timer);  // bTimerOut2
  }
}

constexpr std::uint32_t kVerifyCode = 0x42330006;

// The allow-list judges the template as the VERIFY it becomes: one the list refuses never
// reaches the reader.
TEST(VerifyOnPinPad, TemplateJudgedByTheAllowList) {
  EXPECT_TRUE(signAPDUAllowed(verifyTemplate.encode()));
  ScriptedCard card;  // strict: any control call would fail the test
  // A minute is ample time for an entry, so the refusal can come only from the list and not from
  // the deadline.
  auto refused = verifyOnPinPad(
      card, kVerifyCode,
      [](std::span<const std::uint8_t> c) {
        return !(c.size() > 1 && c[1] == 0x20);  // a list without VERIFY
      },
      std::chrono::steady_clock::now() + seconds(60));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Code::refused_apdu));
  EXPECT_TRUE(card.controls.empty());
}

// An entry that could not end before the moment is not started: "cancelled", and the reader is
// never asked.
TEST(VerifyOnPinPad, TooLittleTimeLeftAsksNoReader) {
  // 2.5 s is more than the reserve but leaves just half a second, less than the one second an
  // entry needs. -1 s is a deadline that has already passed.
  for (const auto left : {std::chrono::steady_clock::duration(milliseconds(2500)),
                          std::chrono::steady_clock::duration(seconds(-1))}) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(left).count());
    ScriptedCard card;  // strict: any control call would fail the test
    auto verified =
        verifyOnPinPad(card, kVerifyCode, signAPDUAllowed, std::chrono::steady_clock::now() + left);
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().is(Code::cancelled)) << verified.error().text();
    EXPECT_TRUE(card.controls.empty());
  }
}

class SignOnPinPadTest : public SignDigestTest {
 public:
  // `stillWanted` is what entryEnded returns; false plays the holder who cancelled in the dialog
  // while the reader was waiting.
  Result<Bytes> signOnPad(bool stillWanted = true) {
    // Half a second over a whole one: the expected structure's timers hold while the test runs.
    PinPadEntry entry{kVerifyCode, std::chrono::steady_clock::now() + kLeft,
                      [this] { order.push_back("starts"); },
                      [this, stillWanted] {
                        order.push_back("ended");
                        return stillWanted;
                      }};
    // The card goes in without the Recorder, which is only a Transmitter, while the keypad road
    // needs a Session for its control call. The events log therefore stays empty here.
    SignOutcome outcome = SignDigestOnPinPad(card, id, Digest(digest), entry);
    tries = outcome.triesLeft;
    return std::move(outcome.signature);
  }
  void expectKeypad(std::optional<Bytes> answer, Error failure = Error::shared(Code::no_card)) {
    // Computed from the full kLeft, while the code under test sees slightly less. Both give 58 s
    // as long as under half a second passes between setting the deadline and building the
    // structure.
    const auto s = *pinVerifyStructure(kLeft);
    if (answer) {
      card.expectControl(kVerifyCode, Bytes(s.begin(), s.end()), *answer);
    } else {
      card.expectControlFail(kVerifyCode, Bytes(s.begin(), s.end()), std::move(failure));
    }
  }
  // Shared by the deadline and the expected structure; the two must use the same value or the
  // timer bytes will differ.
  static constexpr milliseconds kLeft{60500};
  std::vector<std::string> order;
};

TEST_F(SignOnPinPadTest, SignsAfterTheKeypad) {
  expectUpToVerify();
  expectKeypad(hex("90 00"));
  card.expect(signCommand, cat(signature, hex("90 00")));
  auto result = signOnPad();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, signature);
  EXPECT_EQ(order, (std::vector<std::string>{"starts", "ended"}));
  // No VERIFY of ours and no PIN block: the reader built them.
  EXPECT_EQ(std::ranges::count_if(card.received, [](const Bytes& c) { return c[1] == 0x20; }), 0);
  EXPECT_EQ(count(Event::wipeBefore), 0u);  // no secret of ours to wipe
  card.verifyDone();
}

// The reader's own 64 xx answers are sorted out before the card's: 64 00 and 64 01 mean no PIN was
// given, 64 03 one of the wrong length, and none carries a count. The answer must be exactly two
// bytes, so 01 90 00 is an error although it ends in a success status.
TEST_F(SignOnPinPadTest, KeypadAnswers) {
  const struct {
    const char* name;
    std::optional<Bytes> answer;  // nullopt: the control call fails with `failure`
    Error failure;
    Code code;
    std::string text;
    int tries;
  } rows[] = {
      {"63 C2", hex("63 C2"), Error::shared(Code::no_card), Code::pin_wrong, "", 2},
      {"69 83", hex("69 83"), Error::shared(Code::no_card), Code::pin_blocked, "", 0},
      {"timeout 64 00", hex("64 00"), Error::shared(Code::no_card), Code::cancelled, "", -1},
      {"cancel 64 01", hex("64 01"), Error::shared(Code::no_card), Code::cancelled, "", -1},
      {"wrong length 64 03", hex("64 03"), Error::shared(Code::no_card), Code::pin_format, "",
       -1},
      {"structure refused 6B 80", hex("6B 80"), Error::shared(Code::no_card), Code::other,
       "card_error", -1},
      {"data before the status", hex("01 90 00"), Error::shared(Code::no_card), Code::other,
       "card_error", -1},
      {"short answer", hex("90"), Error::shared(Code::no_card), Code::other, "card_error", -1},
      {"card pulled", std::nullopt, Error::shared(Code::no_card), Code::no_card, "", -1},
      {"reader refuses the call", std::nullopt, Error::formatted("SCardControl", 0x80100016),
       Code::other, "card_error", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    card = ScriptedCard();
    order.clear();
    expectUpToVerify();
    expectKeypad(row.answer, row.failure);
    auto result = signOnPad();  // strict card: the signature command would fail the test
    ASSERT_FALSE(result);
    expectError(result.error(), row.code, row.text);
    EXPECT_EQ(tries, row.tries);
    // entryEnded must run after a failed control call too, otherwise the dialog's notice would
    // stay open.
    EXPECT_EQ(order, (std::vector<std::string>{"starts", "ended"}));
    card.verifyDone();
  }
}

// The holder cancelled in the dialog while the reader waited: whatever the reader answers
// afterwards, nothing more reaches the card.
TEST_F(SignOnPinPadTest, CancelledMeanwhileSendsNothingMore) {
  // Left to themselves these would lead to a signature, to "pin_wrong" with 1 try left, and to the
  // reader's own cancel. The holder's cancel outranks all three, and after 90 00 the signature
  // command must not follow even though the PIN was right.
  for (const char* answer : {"90 00", "63 C1", "64 01"}) {
    SCOPED_TRACE(answer);
    card = ScriptedCard();
    expectUpToVerify();
    expectKeypad(hex(answer));
    auto result = signOnPad(false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(Code::cancelled)) << result.error().text();
    card.verifyDone();
  }
}

// Nothing reaches the reader when the request fails before VERIFY: a certificate that changed.
TEST_F(SignOnPinPadTest, NoEntryBeforeTheCardIsChecked) {
  card.expect(selectSignCertPath, "90 00");
  // A readable certificate whose hash is not `id`. Nothing further is scripted, because the
  // request has to end at this comparison.
  expectRead(card, fixture("p384_ds_only.der"));
  auto result = signOnPad();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(Code::cert_changed)) << result.error().text();
  // The keypad notice must not appear for a request that has already failed, so neither callback
  // may have run.
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(card.controls.empty());
}

}  // namespace
}  // namespace oskel::sign
