// Many threads put requests through the request assembler at once, /v1/read, /v1/sign-cert,
// /v1/sign and /v1/hello over one Service. The card lock admits exactly one card operation at a
// time and every other card request is answered "busy" at once; the hello and the consent
// replies never wait for it; a reply sent (and dropped) on another thread releases the lock.
// Every card system the service opens gets its own emulated card, which counts how many card
// systems are open at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <random>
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

using test::EmuCard;
using test::Exchanged;
using test::post;

constexpr auto kPatience = std::chrono::seconds(30);  // never reached unless the test fails

using test::kBusyBody;
using test::kConsentBody;
const std::string kHello = "{\"ok\":true,\"version\":\"0.3.0\",\"sign\":true}\n";

bool ok(const Exchanged& r) { return r.reply.body.starts_with("{\"ok\":true"); }

// A service whose card systems each hold one reader with a fresh emulated identity card, and a
// PIN dialog that answers the card's PIN. `atCard` runs before every card command.
class Rig {
 public:
  Rig() {
    cert_ = test::makeSignCert("Holder");
    certId_ = sign::certSHA256(cert_);
    service = std::make_unique<Service>(Config{
        .open = [this]() -> Result<std::unique_ptr<System>> {
          return std::make_unique<OneCardSystem>(*this);
        },
        .pinPrompt = [](const std::string&, const std::string&, int,
                        std::chrono::steady_clock::time_point, std::stop_token) { return sign::PinAnswer{{'1', '2', '3', '4'}, std::nullopt}; }});
  }

  std::function<void()> atCard = [] {};
  std::atomic<int> openSystems{0}, mostOpenSystems{0}, opens{0};

  Exchanged exchange(const std::string& path) { return test::exchange(*service, request(path)); }

  http::Request request(const std::string& path) const {
    if (path == "/v1/sign")
      return post(path, "{\"consent\":true,\"digest\":\"" +
                            b64(Bytes(sign::digestSize, 0x42)) +
                            "\",\"name\":\"Ann Lee\",\"certSha256\":\"" + certId_ + "\"}");
    if (path == "/v1/read-without-consent") return post("/v1/read", "{\"consent\":false}");
    return post(path, "{\"consent\":true}");
  }
  // The identity file, Base64-encoded, as an ok read reply carries it.
  std::string idText() const { return b64(Bytes(300, 0x11)); }

 private:
  // One reader; its card is made fresh for each card system.
  class OneCardSystem final : public System {
   public:
    explicit OneCardSystem(Rig& rig) : rig_(rig) {
      rig_.opens++;
      const int open = ++rig_.openSystems;
      int most = rig_.mostOpenSystems.load();
      while (open > most && !rig_.mostOpenSystems.compare_exchange_weak(most, open)) {
      }
      card_.put("3F 00 DF 01 40 31", Bytes(300, 0x11));
      card_.put("3F 00 DF 01 40 33", Bytes(40, 0x22));
      card_.put("3F 00 DF 00 50 39", rig_.cert_);
      card_.put("3F 00 DF 00 50 3A", Bytes{0x30, 0x00});
    }
    Result<std::unique_ptr<Session>> Connect(const std::string&) override {
      return std::make_unique<Lent>(*this);
    }
    Result<std::vector<std::string>> Readers() override {
      return std::vector<std::string>{"reader 1"};
    }
    void Release() override { rig_.openSystems--; }

   private:
    struct Lent final : Session {
      explicit Lent(OneCardSystem& s) : s_(s) {}
      Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
        s_.rig_.atCard();
        return s_.card_.Transmit(command);
      }
      void Close() override {}
      OneCardSystem& s_;
    };
    Rig& rig_;
    EmuCard card_;
  };

  Bytes cert_;
  std::string certId_;

 public:
  // Declared after everything its card work uses, so gone first.
  std::unique_ptr<Service> service;
};

// All threads are released at once. The first card request to take the lock stops at its first
// card command until every other request has been answered, so each of them met the held lock.
TEST(ServerLock, OneCardOperationAtATimeTheOthersBusy) {
  const std::vector<std::string> paths{"/v1/read", "/v1/sign-cert", "/v1/sign", "/v1/hello",
                                       "/v1/read-without-consent"};
  constexpr int kThreads = 20;
  Rig rig;
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  bool stalled = false;  // set when the first card command waited in vain
  std::atomic<bool> first{true};
  rig.atCard = [&] {
    if (!first.exchange(false)) return;
    std::unique_lock lock(m);
    stalled = !cv.wait_for(lock, kPatience, [&] { return answered == kThreads - 1; });
  };

  std::vector<Exchanged> replies(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const http::Request request =
          rig.request(paths[static_cast<std::size_t>(i) % paths.size()]);
      start.arrive_and_wait();
      replies[static_cast<std::size_t>(i)] = test::exchange(*rig.service, request);
      std::lock_guard lock(m);
      ++answered;
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(stalled) << "the other requests did not all get their answer while the card was busy";

  int cardWinners = 0;
  for (int i = 0; i < kThreads; ++i) {
    const std::string& path = paths[static_cast<std::size_t>(i) % paths.size()];
    const Exchanged& r = replies[static_cast<std::size_t>(i)];
    SCOPED_TRACE(path + " #" + std::to_string(i));
    EXPECT_EQ(r.reply.status, 200);
    if (path == "/v1/hello") {
      EXPECT_EQ(r.reply.body, kHello);
    } else if (path == "/v1/read-without-consent") {
      EXPECT_EQ(r.reply.body, kConsentBody);
    } else if (ok(r)) {
      ++cardWinners;
      EXPECT_TRUE(r.keep);
    } else {
      EXPECT_EQ(r.reply.body, kBusyBody);
      EXPECT_FALSE(r.keep);
    }
  }
  EXPECT_EQ(cardWinners, 1);
  EXPECT_EQ(rig.mostOpenSystems, 1);
  EXPECT_EQ(rig.openSystems, 0);

  // The winner's reply, dropped here and not on the thread that took the lock, releases it.
  EXPECT_EQ(rig.exchange("/v1/read").reply.body, kBusyBody);
  replies.clear();
  EXPECT_TRUE(ok(rig.exchange("/v1/read")));
}

// Rounds of mixed requests from many threads, with replies dropped on a separate writer thread
// as the HTTP layer does. Never two card systems at once; card requests are either served in
// full or busy; the lock is free at the end.
TEST(ServerLock, MixedLoadNeverOverlapsCardWork) {
  const std::vector<std::string> paths{"/v1/read", "/v1/sign-cert", "/v1/sign", "/v1/hello"};
  constexpr int kThreads = 8;
  constexpr int kRequests = 60;
  Rig rig;
  rig.atCard = [] { std::this_thread::yield(); };

  std::mutex m;
  std::condition_variable cv;
  std::deque<Exchanged> toWrite;
  bool finished = false;
  std::thread writer([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return finished || !toWrite.empty(); });
      if (toWrite.empty()) return;
      Exchanged r = std::move(toWrite.front());
      toWrite.pop_front();
      lock.unlock();
      r = {};  // "sent": releases the lock if this reply held it
      lock.lock();
    }
  });

  std::atomic<int> served{0}, busy{0}, wrong{0}, systemsNeeded{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand pick(static_cast<unsigned>(t) + 1);
      start.arrive_and_wait();
      for (int n = 0; n < kRequests; ++n) {
        const std::string& path = paths[pick() % paths.size()];
        Exchanged r = rig.exchange(path);
        if (path == "/v1/hello") {
          if (r.reply.body != kHello) ++wrong;
        } else if (r.reply.body == kBusyBody) {
          ++busy;
        } else if (ok(r) &&
                   (path != "/v1/read" || r.reply.body.find(rig.idText()) != std::string::npos)) {
          ++served;
          systemsNeeded += path == "/v1/sign" ? 2 : 1;  // a signature has two card sessions
        } else {
          ++wrong;
          ADD_FAILURE() << path << ": " << r.reply.body;
        }
        std::lock_guard lock(m);
        toWrite.push_back(std::move(r));
        cv.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(m);
    finished = true;
    cv.notify_all();
  }
  writer.join();

  EXPECT_EQ(wrong, 0);
  EXPECT_GT(served, 0);
  EXPECT_EQ(rig.mostOpenSystems, 1);
  EXPECT_EQ(rig.openSystems, 0);
  EXPECT_EQ(rig.opens, systemsNeeded) << "a card system was opened for a busy request";
  EXPECT_TRUE(ok(rig.exchange("/v1/read")));
}

}  // namespace
}  // namespace oskel::service
