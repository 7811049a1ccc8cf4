// The service behind a real listener in-process (tests/support/loopback.h): a card request that
// blocks on a card thread while other connections are served, and the card lock held until its
// reply leaves.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "service/service.h"

namespace oskel::service {
namespace {

using http::Limits;
using Client = test::LoopbackClient;

// A card system opener that blocks until released, so that a card request sits in a worker.
class BlockingCard {
 public:
  Result<std::unique_ptr<System>> open() {
    std::unique_lock lock(m_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return fail(Code::no_reader);
  }
  void waitForCalls(int n) {
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; }));
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

std::string reply(const std::string& code) {
  return R"({"ok":false,"code":")" + code + R"(","version":"0.3.0"})" "\n";
}

// A -dev service over a BlockingCard, served on a free loopback port until the end of the test.
struct Serving {
  explicit Serving(Limits limits = {}) : loopback(limits) { loopback.start(service); }
  ~Serving() {
    card.release();  // never leaves a card thread blocked, whatever the test did
    loopback.stop();
  }

  // A client whose read request has reached the card and blocks there.
  std::unique_ptr<Client> readAtTheCard() {
    auto client = std::make_unique<Client>(port);
    EXPECT_TRUE(client->send("/v1/read", R"({"consent":true})"));
    card.waitForCalls(card.calls() + 1);
    return client;
  }

  BlockingCard card;
  // Declared before the service, so it outlives it: the service waits for its card threads,
  // whose replies go to the listener's connections.
  test::LoopbackServing loopback;
  Service service{{.dev = true, .open = [this] { return card.open(); }}};
  const std::uint16_t port = loopback.port;
};

TEST(Serving, BlockedCardWorkHoldsUpNobody) {
  Serving serving;
  ASSERT_TRUE(serving.loopback.listening());
  BlockingCard& card = serving.card;
  const std::uint16_t port = serving.port;
  const auto first = serving.readAtTheCard();

  // While the first read holds the lock in a worker: hello answers, a second read is busy, and
  // a consent reply needs no lock.
  Client hello(port), second(port), noConsent(port);
  ASSERT_TRUE(hello.send("/v1/hello", "{}"));
  ASSERT_TRUE(second.send("/v1/read", R"({"consent":true})"));
  ASSERT_TRUE(noConsent.send("/v1/sign", "{}"));
  EXPECT_EQ(hello.body(), "{\"ok\":true,\"version\":\"0.3.0\"}\n");
  EXPECT_EQ(second.body(), reply("busy"));
  EXPECT_EQ(noConsent.body(), reply("consent"));
  EXPECT_EQ(card.calls(), 1);

  card.release();
  EXPECT_EQ(first->body(), reply("no_reader"));
  // The lock went with the reply: the next read reaches the card again, also on the same
  // kept-alive connection.
  ASSERT_TRUE(first->send("/v1/read", R"({"consent":true})"));
  EXPECT_EQ(first->body(), reply("no_reader"));
  EXPECT_EQ(card.calls(), 2);
}

// Card work that outlasts its request's time: the page is answered "card_error" while the reply
// can still be written, the card work's own reply is dropped, and the lock stays with the card
// until it answers.
TEST(Serving, CardWorkPastItsTimeIsAnsweredInTimeAndKeepsTheLockUntilTheCardAnswers) {
  Serving serving({.write = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(serving.loopback.listening());
  BlockingCard& card = serving.card;
  const auto late = serving.readAtTheCard();
  EXPECT_EQ(late->body(), reply("card_error"));
  Client meanwhile(serving.port);
  ASSERT_TRUE(meanwhile.send("/v1/read", R"({"consent":true})"));
  EXPECT_EQ(meanwhile.body(), reply("busy"));

  card.release();
  std::string answer;
  for (int i = 0; i < 400; ++i) {
    Client next(serving.port);
    ASSERT_TRUE(next.send("/v1/read", R"({"consent":true})"));
    answer = next.body();
    if (answer != reply("busy")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(answer, reply("no_reader"));
  EXPECT_EQ(card.calls(), 2);
}

}  // namespace
}  // namespace oskel::service
