// The sign endpoints through the whole service: consent, the PIN dialog, the field checks, the
// card lock, both card sessions around the PIN prompt, and the keypad road.

#include "service/sign_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_fakes.h"
#include "service/base64.h"
#include "service/service.h"
#include "sign/cert.h"
#include "sign/signature.h"

namespace oskel::service {
namespace {

using http::Response;
using std::chrono::milliseconds;
using sign::PinAnswer;
using test::CountingOpener;
using test::Exchanged;
using test::FakeSystem;
using test::hex;
using test::EmuCard;
using test::makeSignCert;
using test::post;

// The tests compare whole bodies as text, so key order and the closing newline count:
// reply("busy") gives {"ok":false,"code":"busy","version":"0.3.0"} and a line feed.
std::string reply(const std::string& code) {
  return "{\"ok\":false,\"code\":\"" + code + "\",\"version\":\"0.3.0\"}\n";
}
// For the PIN failures that report the counter. `triesLeft` comes last and is written even at 0,
// so reply("pin_blocked", 0) is a different body from reply("pin_blocked").
std::string reply(const std::string& code, int tries) {
  return "{\"ok\":false,\"code\":\"" + code +
         "\",\"version\":\"0.3.0\",\"triesLeft\":" + std::to_string(tries) + "}\n";
}

std::string signBody(const std::string& digest, const std::string& name, const std::string& id) {
  return "{\"consent\":true,\"digest\":\"" + digest + "\",\"name\":\"" + name +
         "\",\"certSha256\":\"" + id + "\"}";
}

// A digest beginning 01 23 AB CD; the rest makes "+" and "/" appear in its Base64.
Bytes sampleDigest(std::size_t n = sign::digestSize) {
  // Three bytes FB FB FB encode as "+/v7", which is where the two characters come from that differ
  // between plain and URL-safe Base64.
  Bytes d(n, 0xFB);
  const Bytes head = hex("01 23 AB CD");
  // The bound on the copy keeps a digest shorter than the four-byte head from being written past
  // its end.
  std::copy(head.begin(), head.begin() + std::min<std::size_t>(4, n), d.begin());
  return d;
}

// Without a `pinPrompt` the sign endpoints stop at acceptSignRequest, and the rows follow its
// order: a body that does not decode is 400, then missing consent, then "sign_unsupported". The
// digest "x" gets that last answer too, because the fields are checked only after it.
TEST(SignWithoutPinDialog, NeverTouchesLockOrCard) {
  CountingOpener opener;
  opener.error = Error::shared(Code::no_reader);
  Service service({.open = opener.fn()});
  const struct {
    std::string path, body;
    int status;
    std::string want;
  } cases[] = {
      {"/v1/sign-cert", "{\"consent\":true}", 200, reply("sign_unsupported")},
      {"/v1/sign", "{\"consent\":true}", 200, reply("sign_unsupported")},
      {"/v1/sign", "{\"consent\":true,\"digest\":\"x\"}", 200, reply("sign_unsupported")},
      {"/v1/sign-cert", "{\"consent\":false}", 200, reply("consent")},
      {"/v1/sign", "{\"consent\":false}", 200, reply("consent")},
      {"/v1/sign", "{}", 200, reply("consent")},
      {"/v1/sign-cert", "[]", 400, "\n"},
      {"/v1/sign", "[]", 400, "\n"},
      {"/v1/sign-cert", "{\"consent\":true,\"digest\":1}", 400, "\n"},
      {"/v1/sign", "{\"consent\":true,\"digest\":1}", 400, "\n"},
  };
  // A lock held by a read changes none of these answers.
  const Exchanged read = test::exchange(service, post("/v1/read", "{\"consent\":true}"));
  // `read` stays in scope to the end of the test and its `keep` holds the card lock. If it were
  // empty, the loop below would run with a free lock and prove nothing about it.
  ASSERT_TRUE(read.keep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Exchanged got = test::exchange(service, post(c.path, c.body));
    EXPECT_EQ(got.reply.status, c.status);
    EXPECT_EQ(got.reply.body, c.want);
    // These answers are decided before serve() tries the lock, so there is no lock to travel with
    // the reply.
    EXPECT_FALSE(got.keep);
  }
  EXPECT_EQ(opener.opens, 1);  // the read's
}

// A PIN dialog over one card holding a fresh signing certificate; one card system for each of
// the two sessions of a signature. The keypad notice, when a test sets `notice`.
struct SignRig {
  // Both card systems refer to the same `card`, so a change to its files or answers shows in
  // either session, and `card.received` gathers the commands of both. The order of the list
  // matters: the first open gets `first`, the one after the PIN prompt gets `second`.
  SignRig() {
    card.put("3F 00 DF 00 50 39", cert);
    card.put("3F 00 DF 00 50 3A", ca);
    first.withCard("reader 1", card);
    second.withCard("reader 1", card);
    opener.systems = {&first, &second};
  }

  // The result carries the card lock in `keep` when card work produced the reply. A test that
  // stores the result keeps the card busy until that variable goes out of scope.
  Exchanged exchange(const std::string& path, const std::string& body) {
    return test::exchange(service, post(path, body));
  }
  // Only the reply is returned. The lock goes with the temporary Exchanged, so the next request
  // can find the card free.
  Response serve(const std::string& path, const std::string& body) {
    return exchange(path, body).reply;
  }
  // A request that is good in all its fields: the digest is 48 bytes and the identifier is that of
  // the certificate on `card`. `name` goes into the JSON unescaped.
  Exchanged sign(const std::string& name = "Ann Lee") {
    return exchange("/v1/sign", signBody(b64(digest), name, certId));
  }

  // One call of a hook as the service made it. The keypad tests reuse the type for their notices
  // and leave `moment` at its default.
  struct Prompt {
    std::string name, code;
    int tries;
    std::chrono::steady_clock::time_point moment{};  // by which the dialog must be gone
  };

  // Declaration order carries meaning here: `certId` is computed from `cert`, and the constructor
  // body can fill `card` only because both certificates exist by then.
  const Bytes cert = makeSignCert("Holder A");
  const Bytes ca = makeSignCert("Test CA");
  const std::string certId = sign::certSHA256(cert);
  const Bytes digest = sampleDigest();
  EmuCard card;
  FakeSystem first, second;
  CountingOpener opener;
  // Four digits and no error, which leads to a signature unless a test changes it. The hook
  // returns a copy, so the same answer serves several signatures in one test.
  PinAnswer answer{Bytes{'1', '2', '3', '4'}, std::nullopt};
  // Runs inside the PIN hook, on the card thread and with the card lock held. Tests use it to look
  // at the state, or change it, while the holder is supposed to be typing.
  std::function<void()> onPrompt;
  std::vector<Prompt> prompts;
  sign::PinPadNoticeHook notice;
  // Last member, so it is destroyed first: its destructor waits for the card threads while the
  // card, the systems and the hooks' data still exist. The hooks read `answer`, `onPrompt` and
  // `notice` when called, so a test may set them after construction.
  Service service{{.open = opener.fn(),
                   .pinPrompt =
                       [this](const std::string& name, const std::string& code, int tries,
                              std::chrono::steady_clock::time_point moment, std::stop_token) {
                         // Recorded before `onPrompt` runs, because the deadline test reads
                         // prompts.back().moment from inside that callback.
                         prompts.push_back({name, code, tries, moment});
                         if (onPrompt) onPrompt();
                         return answer;
                       },
                   .pinPadNotice =
                       [this](const std::string& name, const std::string& code, int tries,
                              std::chrono::steady_clock::time_point deadline,
                              std::stop_token stop, std::function<void()> onCancel) {
                         // With no `notice` set the hook returns null, which stands for no notice
                         // on the screen.
                         return notice ? notice(name, code, tries, deadline, std::move(stop),
                                                std::move(onCancel))
                                       : nullptr;
                       }}};
};

// The rig is a separate struct so that table tests can build a fresh one for each row, while
// single-case tests inherit it as a fixture.
class SignTest : public ::testing::Test, public SignRig {};

// Each body decodes and has consent, so it passes acceptSignRequest and fails in unb64 or
// checkOrder. Both run on the serving thread before the lock is tried, hence no `keep`, no open
// and no prompt.
TEST_F(SignTest, MalformedFieldsAreBadRequestWithoutLockOrCard) {
  const std::string good = b64(digest);
  std::string urlSafe = good;
  for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Guards the URL-safe row: if the digest's Base64 had neither "+" nor "/", the replacement would
  // change nothing and that row would send a valid digest.
  ASSERT_NE(urlSafe, good);
  std::string upper = certId;
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One fault per row, the other fields being good. Text length alone does not give the fault
  // away: 47 bytes encode to 64 characters with one "=", just as long as the 64 characters of a
  // right digest of 48 bytes, so the decoded size has to be checked.
  const struct {
    std::string name, body;
  } cases[] = {
      {"digest a byte short", signBody(b64(sampleDigest(sign::digestSize - 1)), "Ann", certId)},
      {"digest a byte long", signBody(b64(sampleDigest(sign::digestSize + 1)), "Ann", certId)},
      {"URL-safe digest", signBody(urlSafe, "Ann", certId)},
      {"digest with padding added", signBody(good + "==", "Ann", certId)},
      {"digest cut short", signBody(good.substr(0, 63), "Ann", certId)},
      {"no digest", signBody("", "Ann", certId)},
      {"identifier in upper case", signBody(good, "Ann", upper)},
      {"63-character identifier", signBody(good, "Ann", certId.substr(0, 63))},
      {"65-character identifier", signBody(good, "Ann", certId + "0")},
      {"identifier not hexadecimal", signBody(good, "Ann", "g" + certId.substr(1))},
      {"no identifier", signBody(good, "Ann", "")},
      {"name of spaces", signBody(good, "   ", certId)},
      {"name of 121 letters", signBody(good, std::string(121, 'a'), certId)},
      {"name of control characters", signBody(good, "\\u0001\\u0002", certId)},
      {"no name", signBody(good, "", certId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchanged got = exchange("/v1/sign", c.body);
    EXPECT_EQ(got.reply.status, 200);
    EXPECT_EQ(got.reply.body, reply("bad_request"));
    EXPECT_FALSE(got.keep);
  }
  EXPECT_EQ(opener.opens, 0);
  EXPECT_TRUE(prompts.empty());
  // The lock is free: the next card request reaches the card.
  EXPECT_NE(serve("/v1/sign-cert", "{\"consent\":true}").body, reply("busy"));
  // This one open belongs to the sign-cert request just above; the malformed requests added none.
  EXPECT_EQ(opener.opens, 1);
}

// serveSignCert takes only the decoding and consent steps from the shared request, so values that
// /v1/sign would refuse pass here. Their JSON types still count: a number as digest is a 400, as
// the test without a PIN dialog shows.
TEST_F(SignTest, SignCertIgnoresTheSignFields) {
  const Exchanged got = exchange(
      "/v1/sign-cert", "{\"consent\":true,\"digest\":\"?\",\"name\":\"\",\"certSha256\":\"x\"}");
  EXPECT_EQ(got.reply.body, "{\"ok\":true,\"version\":\"0.3.0\",\"cert\":\"" + b64(cert) +
                                "\",\"caCert\":\"" + b64(ca) + "\",\"certSha256\":\"" + certId +
                                "\"}\n");
  // A successful card reply leaves with the lock, unlike the early answers, and a single session
  // was opened and released for it.
  EXPECT_TRUE(got.keep);
  EXPECT_EQ(opener.opens, 1);
  EXPECT_EQ(first.releases, 1);
  EXPECT_TRUE(prompts.empty());
}

TEST_F(SignTest, SignCertWithoutCACert) {
  // Without the CA file the request still succeeds, and the `caCert` key is left out of the reply
  // altogether rather than sent as an empty string.
  card.files.erase(hex("3F 00 DF 00 50 3A"));
  EXPECT_EQ(serve("/v1/sign-cert", "{\"consent\":true}").body,
            "{\"ok\":true,\"version\":\"0.3.0\",\"cert\":\"" + b64(cert) + "\",\"certSha256\":\"" +
                certId + "\"}\n");
}

// `releases` tells how far a row got: 0 when no card system could be opened, 1 when one was opened
// and had to be released despite the failure.
TEST(SignRows, SignCertFailures) {
  const struct {
    std::string name;
    std::function<void(SignRig&)> setup;
    std::string code;
    int releases;
  } cases[] = {
      {"no card service", [](SignRig& t) { t.opener.error = Error::shared(Code::no_reader); },
       "no_reader", 0},
      {"no reader", [](SignRig& t) { t.first.readers.clear(); }, "no_reader", 1},
      {"no card",
       [](SignRig& t) {
         // Clearing the list and adding an empty reader separates "no_card" from "no_reader",
         // which the row above gets from a list with no reader at all.
         t.first.readers.clear();
         t.first.withoutCard("reader 1");
       },
       "no_card", 1},
      {"no signing certificate", [](SignRig& t) { t.card.files.clear(); }, "no_sign_cert", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignRig t;
    c.setup(t);
    EXPECT_EQ(t.serve("/v1/sign-cert", "{\"consent\":true}").body, reply(c.code));
    EXPECT_EQ(t.first.releases, c.releases);
  }
}

TEST_F(SignTest, SuccessPromptsBetweenTwoSessions) {
  // The card thread runs this while the test thread waits for the reply. The first session must be
  // over by now, so that a slow typist does not keep the card system open.
  onPrompt = [this] {
    // While the holder types no card system is open, and the first one is released.
    EXPECT_EQ(opener.opens, 1);
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(first.openSessions, 0);
  };
  // The name shown to the holder is cleaned first: the outer spaces go and so does U+202E, which
  // would reverse the text after it, leaving "AnnLee".
  const Exchanged got = sign("  Ann\\u202ELee ");
  const std::string signature = b64(card.signature);
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(got.reply.body, "{\"ok\":true,\"version\":\"0.3.0\",\"certSha256\":\"" + certId +
                                "\",\"signature\":\"" + signature + "\"}\n");
  EXPECT_TRUE(got.keep);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].name, "AnnLee");
  // The first four digest bytes, 01 23 AB CD, as hexadecimal in two groups, for the holder to
  // compare.
  EXPECT_EQ(prompts[0].code, "0123 ABCD");
  EXPECT_EQ(prompts[0].tries, 3);
  EXPECT_EQ(opener.opens, 2);
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 1);
  // The card signed the digest of the request.
  ASSERT_FALSE(card.received.empty());
  // The last command sent must be the signature command: its length byte 30 is hexadecimal for 48,
  // followed by the digest unchanged.
  EXPECT_EQ(card.received.back(), oskel::test::cat(hex("00 2A 9E 9A 30"), digest));
}

// The card answers with the counter byte followed by 90 00. A counter of 0 ends the request before
// anyone is asked for a PIN; an error status or a missing byte is passed on as -1, unknown, and
// does not stop the signature.
TEST(SignRows, PinCounterBeforeThePrompt) {
  const struct {
    std::string name;
    Bytes answer;
    int hookSees;  // -2: the hook is not called
    std::string want;
  } cases[] = {
      {"counter at 0", hex("00 90 00"), -2, reply("pin_blocked", 0)},
      {"counter unknown", hex("6A 86"), -1, ""},
      {"counter with no data", hex("90 00"), -1, ""},
      {"counter at 255", hex("FF 90 00"), 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignRig t;
    t.card.pinStatusAnswer = c.answer;
    const Response got = t.sign().reply;
    // Only the blocked row compares the whole body. The others leave `want` empty and check that
    // the signature succeeded with the counter the hook was given.
    if (c.hookSees == -2) {
      EXPECT_EQ(got.body, c.want);
      EXPECT_TRUE(t.prompts.empty());
      EXPECT_EQ(t.opener.opens, 1);
    } else {
      ASSERT_EQ(t.prompts.size(), 1u);
      EXPECT_EQ(t.prompts[0].tries, c.hookSees);
      EXPECT_NE(got.body.find("\"ok\":true"), std::string::npos);
    }
  }
}

// The number of opens shows whether a PIN try could have been spent: a cancelled, failed or
// misformed entry ends after the first session, before any VERIFY. From the second session on, the
// card's status decides: in 63 C2 the last digit is the tries left, 2, while 69 83 means blocked
// and is reported with 0.
TEST(SignRows, OutcomesAfterThePrompt) {
  const struct {
    std::string name;
    std::function<void(SignRig&)> setup;
    std::string want;
    int opens;  // 1: no second session
  } cases[] = {
      {"cancelled",
       [](SignRig& t) {
         // Two digits come along with the error on purpose: the error has to win, or the reply
         // would be "pin_format".
         t.answer = {Bytes{'1', '2'}, Error::shared(Code::cancelled)};
       },
       reply("cancelled"), 1},
      {"hook's own error",
       [](SignRig& t) {
         // The hook's own text does not reach the page, which sees the general "card_error".
         t.answer = {{}, Error::other("dialog failed")};
       },
       reply("card_error"), 1},
      {"PIN with a letter",
       [](SignRig& t) {
         t.answer.pin = {'1', '2', 'a', '4'};
       },
       reply("pin_format"), 1},
      {"PIN of three digits",
       [](SignRig& t) {
         // One digit fewer than the default answer, which signs.
         t.answer.pin = {'1', '2', '3'};
       },
       reply("pin_format"), 1},
      {"PIN of thirteen digits", [](SignRig& t) { t.answer.pin = Bytes(13, '1'); },
       reply("pin_format"), 1},
      {"no PIN", [](SignRig& t) { t.answer.pin = {}; }, reply("pin_format"), 1},
      {"PIN wrong, two tries left", [](SignRig& t) { t.card.verifyAnswer = hex("63 C2"); },
       reply("pin_wrong", 2), 2},
      {"PIN wrong, none left", [](SignRig& t) { t.card.verifyAnswer = hex("63 C0"); },
       reply("pin_wrong", 0), 2},
      {"PIN blocked on this attempt", [](SignRig& t) { t.card.verifyAnswer = hex("69 83"); },
       reply("pin_blocked", 0), 2},
      {"other VERIFY status", [](SignRig& t) { t.card.verifyAnswer = hex("69 84"); },
       reply("card_error"), 2},
      {"card pulled out during the prompt",
       [](SignRig& t) {
         // The change waits for the prompt, so the first session sees the card and only the second
         // one misses it.
         t.onPrompt = [&t] {
           t.second.readers.clear();
           t.second.withoutCard("reader 1");
         };
       },
       reply("no_card"), 2},
      {"another card system fails",
       [](SignRig& t) {
         t.onPrompt = [&t] { t.second.readersError = Error::formatted("SCardListReaders", 6); };
       },
       reply("card_error"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignRig t;
    c.setup(t);
    const Response got = t.sign().reply;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.want);
    EXPECT_EQ(t.prompts.size(), 1u);
    EXPECT_EQ(t.opener.opens, c.opens);
    EXPECT_EQ(t.first.releases, 1);
    // A session that was opened is released whatever its outcome, and one that was not opened has
    // nothing to release.
    EXPECT_EQ(t.second.releases, c.opens == 2 ? 1 : 0);
  }
}

TEST_F(SignTest, AnotherCardsCertificate) {
  EmuCard other;
  const Bytes otherCert = makeSignCert("Holder B");
  other.put("3F 00 DF 00 50 39", otherCert);

  // Named before the prompt: the first session refuses, nobody is asked for a PIN.
  EXPECT_EQ(serve("/v1/sign", signBody(b64(digest), "Ann", sign::certSHA256(otherCert))).body,
            reply("cert_changed"));
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(opener.opens, 1);

  // Swapped while the holder types: the second session refuses.
  FakeSystem third, fourth;
  third.withCard("reader 1", card);
  fourth.withCard("reader 1", other);
  // One open has already happened, so `first` only fills the place already used; the two opens of
  // the next signature take `third` and then `fourth`, three in all.
  opener.systems = {&first, &third, &fourth};
  EXPECT_EQ(sign().reply.body, reply("cert_changed"));
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_EQ(opener.opens, 3);
  EXPECT_EQ(fourth.releases, 1);
  for (const Bytes& c : other.received) {  // it was never asked for a PIN or a signature
    // Byte 1 of a command is its instruction: 20 is VERIFY, 2A the signature command.
    EXPECT_NE(c[1], 0x20);
    EXPECT_NE(c[1], 0x2A);
  }
}

TEST_F(SignTest, BusyWhileTheDialogIsOpen) {
  std::vector<std::pair<std::string, Exchanged>> during;
  // These requests are made from the one card thread, which is inside the hook and cannot take
  // another job until it returns. Each must be answered without it: the card requests fail at
  // tryLock, the others are decided before the lock.
  onPrompt = [&] {
    during.emplace_back("read", exchange("/v1/read", "{\"consent\":true}"));
    during.emplace_back("second sign", sign());
    during.emplace_back("sign-cert", exchange("/v1/sign-cert", "{\"consent\":true}"));
    during.emplace_back("malformed sign",
                        exchange("/v1/sign", signBody(b64(sampleDigest(sign::digestSize - 1)),
                                                      "Ann", certId)));
    during.emplace_back("sign without consent", exchange("/v1/sign", "{\"consent\":false}"));
    during.emplace_back("hello", exchange("/v1/hello", "{}"));
  };
  const Response got = sign().reply;
  EXPECT_NE(got.body.find("\"ok\":true"), std::string::npos);
  const std::pair<std::string, std::string> want[] = {
      {"read", reply("busy")},
      {"second sign", reply("busy")},
      {"sign-cert", reply("busy")},
      {"malformed sign", reply("bad_request")},
      {"sign without consent", reply("consent")},
      {"hello", "{\"ok\":true,\"version\":\"0.3.0\",\"sign\":true}\n"},
  };
  ASSERT_EQ(during.size(), std::size(want));
  for (std::size_t i = 0; i < during.size(); ++i) {
    SCOPED_TRACE(during[i].first);
    EXPECT_EQ(during[i].second.reply.body, want[i].second);
    EXPECT_FALSE(during[i].second.keep);
  }
  EXPECT_EQ(prompts.size(), 1u);  // the second sign never reached the hook
  EXPECT_EQ(opener.opens, 2);
}

// --- The keypad road: the card in a PIN-pad reader.

class KeypadTest : public SignTest {
 public:
  // Counts how often the service closes the notice, so tests can tell that it stayed up during the
  // wait and was closed once.
  struct Notice final : sign::PinPadNotice {
    explicit Notice(KeypadTest& t) : test(t) {}
    void close() override { ++test.noticesClosed; }
    KeypadTest& test;
  };

  KeypadTest() {
    notice = [this](const std::string& name, const std::string& code, int tries,
                    std::chrono::steady_clock::time_point, std::stop_token,
                    std::function<void()> onCancel) -> std::unique_ptr<sign::PinPadNotice> {
      notices.push_back({name, code, tries});
      // std::thread copies `onCancel`, so the detached thread does not depend on this call's
      // parameter, which is gone when the hook returns.
      if (cancelNotice) std::thread(onCancel).detach();  // as the dialog does, from its thread
      return std::make_unique<Notice>(*this);
    };
  }

  std::vector<Prompt> notices;
  // Atomic because the notice may be closed on a different thread from the one that reads the
  // count.
  std::atomic<int> noticesClosed{0};
  bool cancelNotice = false;
};

TEST_F(KeypadTest, SignsWithoutThePinDialog) {
  Bytes structure;
  // With `keypad` set the card's reader takes the PIN itself: the structure goes to this callback
  // and the returned status stands for the reader's answer.
  card.keypad = [&](const Bytes& s) -> Result<Bytes> {
    structure = s;
    EXPECT_EQ(noticesClosed, 0);  // the notice is up while the reader waits
    return hex("90 00");
  };
  const Response got = sign().reply;
  EXPECT_NE(got.body.find("\"ok\":true"), std::string::npos) << got.body;
  EXPECT_TRUE(prompts.empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, "Ann Lee");
  EXPECT_EQ(notices[0].code, "0123 ABCD");
  EXPECT_EQ(notices[0].tries, 3);
  EXPECT_EQ(noticesClosed, 1);
  // The entry's time-outs come from the time left, which sign's tests hold; the rest is fixed.
  const auto expected = sign::pinVerifyStructure(std::chrono::seconds(60));
  ASSERT_TRUE(expected);
  ASSERT_EQ(structure.size(), expected->size());
  EXPECT_EQ(Bytes(structure.begin() + 2, structure.end()),
            Bytes(expected->begin() + 2, expected->end()));
  EXPECT_GT(structure[0], 0);
  EXPECT_EQ(structure[1], structure[0]);
  EXPECT_EQ(opener.opens, 2);
  EXPECT_EQ(second.releases, 1);
  EXPECT_EQ(card.received.back(), oskel::test::cat(hex("00 2A 9E 9A 30"), digest));
  // No VERIFY appears among the ordinary commands, since the PIN check went through the reader's
  // keypad.
  EXPECT_TRUE(std::ranges::none_of(card.received, [](const Bytes& c) { return c[1] == 0x20; }));
}

TEST_F(KeypadTest, ReaderAnswers) {
  // A time-out and a cancel on the keypad both become "cancelled", while the PIN statuses give the
  // same replies as on the dialog road.
  const struct {
    const char* name;
    Result<Bytes> answer;
    std::string body;
  } rows[] = {
      {"wrong PIN", hex("63 C2"), reply("pin_wrong", 2)},
      {"blocked", hex("69 83"), reply("pin_blocked", 0)},
      {"timeout", hex("64 00"), reply("cancelled")},
      {"cancel on the keypad", hex("64 01"), reply("cancelled")},
      {"too few digits", hex("64 03"), reply("pin_format")},
      {"card pulled", fail(Code::no_card), reply("no_card")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem one, two;
    one.withCard("reader 1", card);
    two.withCard("reader 1", card);
    opener.systems = {&one, &two};
    // Each row brings two new card systems, and the count must return to 0 for the opener to start
    // again at the head of the new list.
    opener.opens = 0;
    card.keypad = [&](const Bytes&) { return row.answer; };
    EXPECT_EQ(sign().reply.body, row.body);
    EXPECT_TRUE(prompts.empty());
  }
}

// The holder cancels the notice while the reader waits: "cancelled" at once; the card stays
// locked until the reader answers, and nothing is signed even when the reader answers 90 00.
TEST_F(KeypadTest, CancelInTheNoticeWhileTheReaderWaits) {
  // `entered` reports that the reader has begun to wait; `release` lets it answer. Between the two
  // the test controls how long the card stays occupied.
  std::promise<void> entered, release;
  std::shared_future<void> answered = release.get_future().share();
  std::atomic<bool> readerAnswered{false};
  card.keypad = [&](const Bytes&) -> Result<Bytes> {
    entered.set_value();
    answered.wait();
    readerAnswered = true;
    return hex("90 00");
  };
  cancelNotice = true;
  {
    const Response got = sign().reply;
    EXPECT_EQ(got.body, reply("cancelled"));
  }
  entered.get_future().wait();
  // Proves that "cancelled" came while the reader was still waiting, not after its answer.
  EXPECT_FALSE(readerAnswered);
  EXPECT_EQ(serve("/v1/read", "{\"consent\":true}").body, reply("busy"));
  EXPECT_EQ(sign().reply.body, reply("busy"));

  release.set_value();
  FakeSystem afterwards;  // for the read that finds the lock free
  opener.systems.push_back(&afterwards);
  bool free = false;
  // The lock is let go on another thread some time after the reader answers, with no signal to
  // wait for, so the test asks again every 5 ms, 1000 times at most, or about five seconds of
  // sleep. Any reply but "busy" means the lock was free.
  for (int i = 0; i < 1000 && !free; ++i) {
    free = serve("/v1/read", "{\"consent\":true}").body != reply("busy");
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(free) << "the card lock was never released";
  EXPECT_TRUE(readerAnswered);
  EXPECT_EQ(noticesClosed, 1);
  EXPECT_EQ(second.releases, 1);
  EXPECT_EQ(second.openSessions, 0);
  // The reader reported a correct PIN, yet the earlier cancel still kept the signature command
  // from the card.
  EXPECT_TRUE(std::ranges::none_of(card.received, [](const Bytes& c) { return c[1] == 0x2A; }));
}


// --- The request's deadline: the page must be told, so nothing is signed that it cannot be.

using Clock = std::chrono::steady_clock;

// Whether a command with instruction `ins` reached the card. The size check comes first because a
// shorter command has no byte 1 to read.
bool sentToCard(const EmuCard& card, std::uint8_t ins) {
  return std::ranges::any_of(card.received,
                             [ins](const Bytes& c) { return c.size() > 1 && c[1] == ins; });
}

// The holder has until kSignMargin before the request's deadline; a PIN that comes later, or
// after the page went away, opens no second card session: no VERIFY, no signature, no try spent.
TEST(SignDeadline, LatePinOrGonePageReachesNoCard) {
  const struct {
    const char* name;
    bool late;   // the PIN comes after the dialog's moment
    bool leave;  // the page goes away while the dialog is open
  } rows[] = {{"in time", false, false}, {"after the moment", true, false},
              {"the page left", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignRig t;
    // Stands for the page's connection: its token goes with the request, and request_stop() plays
    // the page going away.
    std::stop_source page;
    t.onPrompt = [&] {
      // Fifty milliseconds past the moment the hook was given, so the PIN is late though correct.
      if (row.late) std::this_thread::sleep_until(t.prompts.back().moment + milliseconds(50));
      if (row.leave) page.request_stop();
    };
    const Clock::time_point before = Clock::now();
    // Leaves the holder two seconds: with kSignMargin taken off the limit, the dialog's moment
    // falls about two seconds after the request starts.
    const auto limit = sign::kSignMargin + std::chrono::seconds(2);
    const Exchanged got = test::exchange(
        t.service, post("/v1/sign", signBody(b64(t.digest), "Ann", t.certId)), false, limit,
        page.get_token());
    ASSERT_EQ(t.prompts.size(), 1u);
    // The request's deadline is set somewhere between `before` and now, so the moment is checked
    // against both ends: no earlier than `before` plus two seconds and no later than now plus two
    // seconds.
    EXPECT_GE(t.prompts[0].moment, before + limit - sign::kSignMargin);
    EXPECT_LE(t.prompts[0].moment, Clock::now() + limit - sign::kSignMargin);
    const bool signs = !row.late && !row.leave;
    EXPECT_EQ(got.reply.body.find("\"signature\"") != std::string::npos, signs)
        << got.reply.body;
    if (!signs) {
      EXPECT_EQ(got.reply.body, reply("cancelled"));
    }
    EXPECT_EQ(t.opener.opens, signs ? 2 : 1);
    EXPECT_EQ(sentToCard(t.card, 0x20), signs);
    EXPECT_EQ(sentToCard(t.card, 0x2A), signs);
  }
}

// A card that stops answering: the page gets "card_error" by the deadline; the card lock stays
// with the card work, so the next request is "busy" at once, until the card answers.
TEST_F(SignTest, SilentCardIsAnsweredByTheDeadline) {
  std::promise<void> speak;
  std::shared_future<void> spoken = speak.get_future().share();
  // Holds back the card's answer to each command until `speak` is set. After that the wait returns
  // at once, so later requests on the same card are not slowed.
  card.beforeAnswer = [spoken](const Bytes&) { spoken.wait(); };
  // The card system of the request after the card has spoken, set up before the silent card's
  // thread starts: that thread reads the opener's list while it runs.
  FakeSystem afterwards;
  afterwards.withCard("reader 1", card);
  opener.systems.push_back(&afterwards);
  const Clock::time_point before = Clock::now();
  // serve() has the late answer sent kReplyReserve, one second, before the deadline, so with three
  // seconds the page hears after about two.
  const auto limit = std::chrono::seconds(3);
  const Exchanged got = test::exchange(service, post("/v1/sign-cert", "{\"consent\":true}"),
                                       false, limit);
  EXPECT_EQ(got.reply.body, reply("card_error"));
  EXPECT_LT(Clock::now(), before + limit + milliseconds(100)) << "answered after the deadline";
  // The late answer carries no lock; the card work still holds it, which the "busy" on the next
  // line confirms.
  EXPECT_FALSE(got.keep);
  EXPECT_EQ(serve("/v1/sign-cert", "{\"consent\":true}").body, reply("busy"));

  speak.set_value();
  bool free = false;
  for (int i = 0; i < 1000 && !free; ++i) {
    free = serve("/v1/sign-cert", "{\"consent\":true}").body != reply("busy");
    if (!free) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(free) << "the card lock was never released";
}

// On the keypad road: the entry's time-outs end it before the holder's moment, and a reader that
// answers later than that anyway gets no signature command.
TEST_F(KeypadTest, ReaderAnsweringPastItsTimeSignsNothing) {
  const auto limit = sign::kSignMargin + std::chrono::seconds(4);
  // Taken before the request is made, so it is slightly earlier than the deadline the service
  // works with.
  const Clock::time_point deadline = Clock::now() + limit;
  card.keypad = [&](const Bytes& structure) -> Result<Bytes> {
    // Whole seconds up to kSignMargin and the reader's reserve before the deadline.
    EXPECT_GE(structure[0], 1);
    // Of the holder's four seconds at most two reach the reader as its time-out, and it must not
    // be 0.
    EXPECT_LE(structure[0], 2);
    // Half of kSignMargin plus 100 ms after the holder's moment, so the answer is late by the
    // service's clock as well as the test's.
    std::this_thread::sleep_until(deadline - sign::kSignMargin / 2 + milliseconds(100));
    return hex("90 00");
  };
  const Exchanged got = test::exchange(
      service, post("/v1/sign", signBody(b64(digest), "Ann", certId)), false, limit);
  EXPECT_EQ(got.reply.body, reply("cancelled"));
  EXPECT_FALSE(sentToCard(card, 0x2A));
}

}  // namespace
}  // namespace oskel::service
