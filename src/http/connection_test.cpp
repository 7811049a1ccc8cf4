// A connection over a real loopback socket, with a handler that answers from another thread when
// the test says so: the reply, what the handler keeps until it is written, the request's deadline,
// a completion dropped uncalled, and a reply later than the write limit. And a kept-alive
// connection, once warm, allocating nothing for a reply given at the header section, counted by
// the replaceable global allocation functions of this test program.

// g++ matches the counting operator new below, inlined, against the free() in the matching
// delete and takes them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "http/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace oskel::http {
namespace {

// Allocations made on the thread named, while one is.
std::atomic<std::thread::id> countedThread{};
std::atomic<int> allocations{0};

}  // namespace
}  // namespace oskel::http

void* operator new(std::size_t size) {
  if (std::this_thread::get_id() == oskel::http::countedThread.load(std::memory_order_relaxed))
    oskel::http::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// Answers every header section at once with the same short reply, as the service answers its
// hello; notes the serving thread.
class Constant final : public Handler {
 public:
  Verdict admit(const http::Request&) override {
    serving_ = std::this_thread::get_id();
    Response r;
    r.body = "{}";
    return r;
  }
  void serve(const http::Request&, std::optional<std::string_view>, Deadline, std::stop_token,
             Completion) override {}
  std::thread::id serving() const { return serving_; }

 private:
  std::atomic<std::thread::id> serving_{};
};

TEST(Connection, AWarmKeptAliveConnectionAllocatesNothingForAReply) {
  Constant handler;  // outlives the listener
  test::LoopbackServing loopback;
  loopback.start(handler);
  ASSERT_TRUE(loopback.listening());
  {
    Client client(loopback.port);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.send("/p", ""));
      ASSERT_EQ(client.body(), "{}");
    }
    allocations = 0;
    countedThread = handler.serving();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(client.send("/p", ""));
      ASSERT_EQ(client.body(), "{}");
    }
    countedThread = std::thread::id{};
    EXPECT_EQ(allocations.load(), 0);
  }
}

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
  // What the handler kept went before the reply's first byte: a page that has its reply finds
  // the card lock free for its next request, on whichever connection.
  EXPECT_EQ(serving.handler.releases(), 1);
  // The connection carries on.
  ASSERT_TRUE(client.send("/p", "second"));
  EXPECT_EQ(serving.handler.waitFor(1).body, "second");
  EXPECT_FALSE(first.stop.stop_requested());
  serving.handler.answer(1, "two");
  EXPECT_EQ(client.body(), "two");
  // The client may read the reply before the serving thread has finished with it: what the
  // handler kept goes once it has.
  for (int i = 0; i < 1000 && serving.handler.releases() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(serving.handler.releases(), 2);
}

// While a request is served, the connection is watched: a page that goes away signals the
// request's stop token; the bytes of a pipelined request do not.
TEST(Connection, PeerThatLeavesSignalsTheStop) {
  Serving serving;
  Client client(serving.port);
  ASSERT_TRUE(client.send("/p", "first"));
  const Held::Request first = serving.handler.waitFor(0);
  ASSERT_TRUE(client.send("/p", "pipelined"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(first.stop.stop_requested());
  serving.handler.answer(0, "one");
  EXPECT_EQ(client.body(), "one");

  const Held::Request second = serving.handler.waitFor(1);
  EXPECT_EQ(second.body, "pipelined");
  EXPECT_FALSE(second.stop.stop_requested());
  client.hangUp();
  for (int i = 0; i < 400 && !second.stop.stop_requested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(second.stop.stop_requested());
  serving.handler.answer(1, "two");  // goes nowhere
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
