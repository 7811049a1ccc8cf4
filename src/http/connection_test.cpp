// A connection over a real loopback socket, with a handler that answers from another thread when
// the test says so: the reply, what the handler keeps until it is written, the request's deadline,
// a completion dropped uncalled, and a reply later than the write limit.

#include "http/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace oskel::http {
namespace {

using Clock = std::chrono::steady_clock;
using Client = test::LoopbackClient;

// Holds each request's completion until the test answers it. What it keeps with a reply counts
// its own release.
class Held final : public Handler {
 public:
  struct Request {
    std::string body;
    Deadline deadline;
    std::stop_token stop;
    Clock::time_point served;
  };

  Verdict admit(const http::Request&) override { return BodyLimit{64}; }
  void serve(const http::Request&, std::optional<std::string_view> body, Deadline deadline,
             std::stop_token stop, Completion done) override {
    std::lock_guard lock(m_);
    requests_.push_back({std::string(body.value_or("")), deadline, std::move(stop), Clock::now()});
    completions_.push_back(std::move(done));
    cv_.notify_all();
  }

  // The `n`th request (from 0), once it has been served.
  Request waitFor(std::size_t n) {
    std::unique_lock lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() > n; }));
    return requests_.size() > n ? requests_[n] : Request{};
  }
  // Answers the `n`th request with `body`, from the calling thread, keeping a token whose
  // release `released` counts.
  void answer(std::size_t n, const std::string& body) {
    Response r;
    r.body = body;
    std::move(take(n))(std::move(r), Keep(this, [](Held* h) { h->released(); }));
  }
  // Lets go of the `n`th request's completion without calling it.
  void drop(std::size_t n) { Completion gone = take(n); }
  int releases() {
    std::lock_guard lock(m_);
    return releases_;
  }

 private:
  Completion take(std::size_t n) {
    std::lock_guard lock(m_);
    return std::move(completions_.at(n));
  }
  void released() {
    std::lock_guard lock(m_);
    ++releases_;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<Completion> completions_;
  int releases_ = 0;
};

struct Serving {
  explicit Serving(Limits limits = {}) : loopback(limits) { loopback.start(handler); }
  ~Serving() { loopback.stop(); }

  test::LoopbackServing loopback;
  // Gone before the listener: a completion still held is dropped while its connection exists.
  Held handler;
  const std::uint16_t port = loopback.port;
};

TEST(Connection, ReplyFromAnotherThread) {
  Serving serving;
  ASSERT_TRUE(serving.loopback.listening());
  Client client(serving.port);
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client.send("/p", "first"));
  const Held::Request first = serving.handler.waitFor(0);
  EXPECT_EQ(first.body, "first");
  // The reply can be written until the write limit after the end of the header section.
  EXPECT_GE(first.deadline, sent + Limits{}.write);
  EXPECT_LE(first.deadline, first.served + Limits{}.write);

  std::thread([&] { serving.handler.answer(0, "one"); }).join();
  EXPECT_EQ(client.body(), "one");
  // The connection carries on; what the handler kept went once the reply was written.
  ASSERT_TRUE(client.send("/p", "second"));
  EXPECT_EQ(serving.handler.waitFor(1).body, "second");
  EXPECT_EQ(serving.handler.releases(), 1);
  EXPECT_FALSE(first.stop.stop_requested());
  serving.handler.answer(1, "two");
  EXPECT_EQ(client.body(), "two");
  // The client may read the reply before the serving thread has finished with it: what the
  // handler kept goes once it has.
  for (int i = 0; i < 1000 && serving.handler.releases() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(serving.handler.releases(), 2);
}

TEST(Connection, DroppedCompletionEndsTheConnectionWithoutAReply) {
  Serving serving;
  ASSERT_TRUE(serving.loopback.listening());
  Client client(serving.port);
  ASSERT_TRUE(client.send("/p", "x"));
  const Held::Request request = serving.handler.waitFor(0);
  std::thread([&] { serving.handler.drop(0); }).join();
  EXPECT_TRUE(client.closedWithoutAByte());
  EXPECT_TRUE(request.stop.stop_requested());
}

TEST(Connection, ReplyLaterThanTheWriteLimitIsDropped) {
  Serving serving({.write = std::chrono::milliseconds(300)});
  ASSERT_TRUE(serving.loopback.listening());
  Client client(serving.port);
  ASSERT_TRUE(client.send("/p", "x"));
  const Held::Request request = serving.handler.waitFor(0);
  std::this_thread::sleep_until(request.deadline + std::chrono::milliseconds(100));
  serving.handler.answer(0, "late");
  EXPECT_TRUE(client.closedWithoutAByte());
  // What the handler kept is let go of all the same; the connection has gone away.
  for (int i = 0; i < 1000 && serving.handler.releases() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(serving.handler.releases(), 1);
  EXPECT_TRUE(request.stop.stop_requested());
}

}  // namespace
}  // namespace oskel::http
