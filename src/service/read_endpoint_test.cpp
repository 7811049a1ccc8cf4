// The hello and the read endpoint through the whole service: consent, the card lock, the files,
// the failure codes.

#include "service/read_endpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "http_fakes.h"
#include "service/base64.h"
#include "service/service.h"

namespace oskel::service {
namespace {

using http::Response;
using test::CountingOpener;
using test::exchange;
using test::EmuCard;
using test::FakeSystem;
using test::hex;
using test::kBusyBody;
using test::kConsentBody;
using test::kHelloBody;
using test::kOrigin;
using test::post;

// The opener is set to fail, so an ok reply also shows that the hello does not depend on a reader.
TEST(HelloTest, ReportsSigningOnlyWithAPinDialog) {
  CountingOpener opener;
  opener.error = Error::shared(Code::no_reader);
  Service service({.open = opener.fn()});
  EXPECT_EQ(exchange(service, post("/v1/hello", "{}")).reply.body, kHelloBody);
  Service signing({.open = opener.fn(), .pinPrompt = [](const std::string&, const std::string&,
                                                        int, std::chrono::steady_clock::time_point,
                                                        std::stop_token) { return sign::PinAnswer{}; }});
  EXPECT_EQ(exchange(signing, post("/v1/hello", "{}")).reply.body,
            "{\"ok\":true,\"version\":\"0.3.0\",\"sign\":true}\n");
  // The hello needs no consent and leaves the lock alone, even while a card request holds it.
  const test::Exchanged read = exchange(service, post("/v1/read", "{\"consent\":true}"));
  // The read failed at the opener, yet its exchange still carries a keep. `read` stays in scope,
  // so the lock is held during the next hello.
  ASSERT_TRUE(read.keep);
  EXPECT_EQ(exchange(service, post("/v1/hello", "{\"consent\":false}")).reply.body, kHelloBody);
  EXPECT_EQ(opener.opens, 1);  // the read's
}

// One identity card in one reader; a second system for a second read.
struct ReadRig {
  ReadRig() {
    // Each file has its own fill byte, so two files swapped in the reply would show. The two
    // signatures have the same length and differ by that byte alone.
    card.put("3F 00 DF 01 40 31", Bytes(300, 0x11));  // identity: two READ BINARY chunks
    card.put("3F 00 DF 01 40 33", Bytes(40, 0x22));
    card.put("3F 00 DF 01 40 32", Bytes(64, 0x33));
    card.put("3F 00 DF 01 40 34", Bytes(64, 0x44));
    card.put("3F 00 DF 00 50 3C", Bytes(500, 0x55));
    sys.withCard("reader 1", card);
    // These point at the rig's own members, so a rig must stay where it was built: a copy would
    // still refer to the old one's systems. The first open gets `sys`, the second `sys2`.
    opener.systems = {&sys, &sys2};
  }

  test::Exchanged read(const std::string& body) {
    return exchange(service, post("/v1/read", body));
  }

  // Members are destroyed in reverse order: the service goes first, while the opener, systems and
  // card it works with still exist. Keep it last.
  EmuCard card;
  FakeSystem sys, sys2;
  CountingOpener opener;
  Service service{{.open = opener.fn()}};
};

// Expected text of a file of `n` bytes `v`; 40 bytes make 14 blocks, so 56 characters. It uses the
// service's own encoder, so these tests check which file lands where; the encoder itself is
// checked against fixed strings in the Base64 tests.
std::string fileText(std::size_t n, std::uint8_t v) { return b64(Bytes(n, v)); }

// GoogleTest builds a new fixture for each test, so the open and release counts start from zero.
class ReadTest : public ::testing::Test, protected ReadRig {};

TEST_F(ReadTest, WithoutConsentNeverOpens) {
  // An empty object and a bare null decode as requests without consent, so they get the consent
  // reply rather than a 400.
  for (const std::string body : {"{\"consent\":false}", "{}", "null", "{\"consent\":null}"}) {
    SCOPED_TRACE(body);
    const test::Exchanged got = read(body);
    EXPECT_EQ(got.reply.status, 200);
    EXPECT_EQ(got.reply.body, kConsentBody);
    // Consent is refused before there is any card work, so no lock is handed along with the reply.
    EXPECT_FALSE(got.keep);
  }
  EXPECT_EQ(opener.opens, 0);
}

TEST_F(ReadTest, SuccessHoldsTheLockUntilTheReplyLeaves) {
  // Held by pointer so that the test can choose the moment when the reply and its keep are
  // destroyed.
  auto got = std::make_unique<test::Exchanged>(read("{\"consent\":true}"));
  // Points into `got`, so it must not be used after the reset below.
  const Response* reply = &got->reply;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true,\"version\":\"0.3.0\",\"id\":\"" + fileText(300, 0x11) +
                             "\",\"address\":\"" + fileText(40, 0x22) + "\",\"idSig\":\"" +
                             fileText(64, 0x33) + "\",\"addressSig\":\"" + fileText(64, 0x44) +
                             "\",\"rrnCert\":\"" + fileText(500, 0x55) + "\"}\n");
  EXPECT_EQ(*reply->find("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(opener.opens, 1);
  // The system is released while the keep is still held: the lock outlasts the card system.
  EXPECT_EQ(sys.releases, 1);  // before the reply is handed over
  EXPECT_EQ(sys.openSessions, 0);
  ASSERT_TRUE(got->keep);

  // Until the reply leaves, every card request is busy; consent and hello are not.
  EXPECT_EQ(read("{\"consent\":true}").reply.body, kBusyBody);
  // serveRead checks consent before it returns card work, so a missing consent is reported even
  // while the lock is held.
  EXPECT_EQ(read("{}").reply.body, kConsentBody);
  EXPECT_EQ(exchange(service, post("/v1/hello", "{}")).reply.body, kHelloBody);
  EXPECT_EQ(opener.opens, 1);

  // A copy of what the service keeps holds the lock as long as it lives.
  http::Keep copy = got->keep;
  // Drops the reply and its own keep; only `copy` holds the lock now.
  got.reset();
  EXPECT_EQ(read("{\"consent\":true}").reply.body, kBusyBody);
  copy = nullptr;
  // The second system gets its card here, before the read that opens it. That read need only not
  // be busy; the two counts below show that it went through the opener and released its system.
  sys2.withCard("reader 1", card);
  EXPECT_NE(read("{\"consent\":true}").reply.body, kBusyBody);
  EXPECT_EQ(opener.opens, 2);
  EXPECT_EQ(sys2.releases, 1);
}

// One file is missing from the card and another is there with no bytes. Neither fails the read:
// both end as empty members, which the writer skips.
TEST_F(ReadTest, EmptyFilesAreLeftOut) {
  card.files.erase(hex("3F 00 DF 00 50 3C"));
  card.put("3F 00 DF 01 40 33", {});
  const Response got = read("{\"consent\":true}").reply;
  EXPECT_EQ(got.body, "{\"ok\":true,\"version\":\"0.3.0\",\"id\":\"" + fileText(300, 0x11) +
                          "\",\"idSig\":\"" + fileText(64, 0x33) + "\",\"addressSig\":\"" +
                          fileText(64, 0x44) + "\"}\n");
}

TEST(ReadFailures, CodesWithTheSystemReleasedOnce) {
  const struct {
    std::string name;
    std::function<void(ReadRig&)> setup;
    std::string code;
    // `releases` is 0 where the opener fails, since there is no system to release, and 1 where the
    // failure comes after opening.
    int releases;
  } cases[] = {
      {"no card service", [](ReadRig& t) { t.opener.error = Error::shared(Code::no_reader); },
       "no_reader", 0},
      {"opener fails otherwise",
       [](ReadRig& t) { t.opener.error = Error::formatted("SCardEstablishContext", 0x8010001D); },
       "card_error", 0},
      {"reader list fails",
       [](ReadRig& t) { t.sys.readersError = Error::formatted("SCardListReaders", 0x80100006); },
       "card_error", 1},
      {"no reader", [](ReadRig& t) { t.sys.readers.clear(); }, "no_reader", 1},
      {"no card",
       [](ReadRig& t) {
         // The rig's own reader goes first, or its card would be found. The second reader fails
         // with an error of its own, and the reply is still no_card rather than card_error.
         t.sys.readers.clear();
         t.sys.withoutCard("reader 1")
             .withoutCard("reader 2", Error::other("SCardConnect 8010000B"));
       },
       "no_card", 1},
      {"not an identity card", [](ReadRig& t) { t.card.files.clear(); }, "not_eid", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps one setup from reaching the next and the counts exact.
    ReadRig t;
    c.setup(t);
    const Response got = t.read("{\"consent\":true}").reply;
    // A card failure is still status 200; the page learns of it from `ok` and `code` in the body.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{\"ok\":false,\"code\":\"" + c.code + "\",\"version\":\"0.3.0\"}\n");
    EXPECT_EQ(t.opener.opens, 1);
    EXPECT_EQ(t.sys.releases, c.releases);
    EXPECT_EQ(t.sys.openSessions, 0);
  }
}

TEST(ReadConcurrency, SecondReadIsBusyWhileTheFirstIsAtTheCard) {
  ReadRig rig;
  // The first read stops at its first card command until the second read has been answered.
  std::promise<void> atCard, goOn;
  std::shared_future<void> resume = goOn.get_future().share();
  // True for the first command only: the exchange clears it, so later commands go straight to the
  // card and atCard is set once, as a promise allows.
  bool first = true;
  oskel::test::FunctionCard slow([&](const Bytes& command) {
    if (std::exchange(first, false)) {
      atCard.set_value();
      resume.wait();
    }
    return rig.card.Transmit(command);
  });
  // Replaces the rig's reader, so that the read meets the slow card.
  rig.sys.readers.clear();
  rig.sys.withCard("reader 1", slow);

  // The async policy is needed: a deferred task would not start before get(), and the wait for
  // atCard would run out.
  std::future<test::Exchanged> running =
      std::async(std::launch::async, [&] { return rig.read("{\"consent\":true}"); });
  // Declared after `running`, so destroyed before it. The destructor of a future from std::async
  // waits for its task; should an assertion end the test early, the read must have been let go by
  // then.
  struct Resume {  // never leaves the first read waiting, whatever happens here
    std::promise<void>& p;
    // Setting a promise twice throws, and from a destructor that would end the program; so the
    // call below and the destructor share this flag.
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Resume() { (*this)(); }
  } release{goOn};
  // Once this is ready, the first read is inside a card command and so holds the lock. The time
  // limit turns a read that never gets there into a failure rather than a hang.
  ASSERT_EQ(atCard.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(rig.read("{\"consent\":true}").reply.body, kBusyBody);
  release();
  test::Exchanged done = running.get();
  EXPECT_NE(done.reply.body.find("\"ok\":true"), std::string::npos);
  // The busy read was turned away before the opener; the one open is the first read's.
  EXPECT_EQ(rig.opener.opens, 1);

  // The lock taken on the other thread is released here, where the reply is dropped.
  done = {};
  // `sys` was used up by the first read, so the card goes into the system that the next open
  // returns.
  rig.sys2.withCard("reader 1", rig.card);
  EXPECT_NE(rig.read("{\"consent\":true}").reply.body, kBusyBody);
  EXPECT_EQ(rig.opener.opens, 2);
}

// Lengths of 3, 2, 1 and 4 bytes give Base64 without padding, with one and with two padding
// characters.
TEST(ReadReply, ZeroesThePersonalFilesAfterEncodingThem) {
  card::EIDFiles files{.ID = {1, 2, 3},
                       .Address = {4, 5},
                       .IDSig = {6},
                       .AddrSig = {7, 8, 9, 10},
                       .RRNCert = {0x30, 0x82}};
  const readResponse reply = readReply(files);
  EXPECT_EQ(reply.ID, "AQID");
  EXPECT_EQ(reply.Address, "BAU=");
  EXPECT_EQ(reply.IDSig, "Bg==");
  EXPECT_EQ(reply.AddrSig, "BwgJCg==");
  EXPECT_EQ(reply.RRNCert, "MII=");
  // Wiping keeps the length: the buffers hold zeros, they are not emptied.
  EXPECT_EQ(files.ID, Bytes(3, 0));
  EXPECT_EQ(files.Address, Bytes(2, 0));
  EXPECT_EQ(files.IDSig, Bytes(1, 0));
  EXPECT_EQ(files.AddrSig, Bytes(4, 0));
  EXPECT_EQ(files.RRNCert, (Bytes{0x30, 0x82}));
}

}  // namespace
}  // namespace oskel::service
