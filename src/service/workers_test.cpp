// The card work threads: started only when a job finds none idle and never more than allowed; a
// job that blocks holds up no other while a thread is left; at the limit a job waits for a free
// thread; and every job handed over runs, the ones still queued at join() included.

#include "service/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace oskel::service {
namespace {

using namespace std::chrono_literals;

// Jobs that block until let go, and the threads they ran on.
class Gate {
 public:
  Workers::Job job() {
    return [this] {
      std::unique_lock lock(m_);
      ++entered_;
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      ++done_;
      changed_.notify_all();
    };
  }
  // Whether `n` jobs have entered within 10 s.
  bool entered(int n) { return waitFor([&] { return entered_ >= n; }); }
  bool done(int n) { return waitFor([&] { return done_ >= n; }); }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    changed_.notify_all();
  }
  int enteredNow() {
    std::lock_guard lock(m_);
    return entered_;
  }
  std::size_t threads() {
    std::lock_guard lock(m_);
    return threads_.size();
  }

 private:
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, 10s, pred);
  }
  std::mutex m_;
  std::condition_variable changed_;
  int entered_ = 0;
  int done_ = 0;
  bool open_ = false;
  std::set<std::thread::id> threads_;
};

TEST(Workers, StartLazilyAndABlockedJobHoldsUpNoOther) {
  Gate gate;
  Workers workers(4);
  EXPECT_EQ(workers.started(), 0u);  // no card request yet: no thread

  for (int i = 0; i < 3; ++i) workers.post(gate.job());
  ASSERT_TRUE(gate.entered(3));  // all three block at once, each on a thread of its own
  EXPECT_EQ(workers.started(), 3u);
  EXPECT_EQ(gate.threads(), 3u);

  gate.open();
  ASSERT_TRUE(gate.done(3));
  // Idle threads take the next jobs: none is added while one waits for work.
  for (int i = 0; i < 3; ++i) {
    workers.post(gate.job());
    ASSERT_TRUE(gate.done(4 + i));
  }
  EXPECT_EQ(workers.started(), 3u);
}

TEST(Workers, TheThreadIdleLastTakesTheNextJob) {
  Gate gate;
  Workers workers(3);
  for (int i = 0; i < 3; ++i) workers.post(gate.job());
  ASSERT_TRUE(gate.entered(3));
  gate.open();
  ASSERT_TRUE(gate.done(3));

  // Jobs one after another, each posted once every thread is idle again: all on one thread.
  std::set<std::thread::id> ran;
  for (int i = 0; i < 12; ++i) {
    for (int wait = 0; wait < 10000 && workers.idle() < 3; ++wait) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(workers.idle(), 3u);
    std::promise<std::thread::id> on;
    workers.post([&] { on.set_value(std::this_thread::get_id()); });
    ran.insert(on.get_future().get());
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(workers.started(), 3u);
}

TEST(Workers, AtTheLimitAJobWaitsForAFreeThreadAndNoneIsLost) {
  Gate gate;
  Workers workers(2);
  for (int i = 0; i < 5; ++i) workers.post(gate.job());
  ASSERT_TRUE(gate.entered(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.enteredNow(), 2);  // the other three wait: two threads at most
  EXPECT_EQ(workers.started(), 2u);

  gate.open();
  ASSERT_TRUE(gate.done(5));
  EXPECT_EQ(gate.threads(), 2u);
}

TEST(Workers, JoinRunsWhatIsStillQueued) {
  Gate gate;
  std::mutex m;
  int ran = 0;
  Workers workers(1);
  workers.post(gate.job());
  ASSERT_TRUE(gate.entered(1));
  for (int i = 0; i < 3; ++i) {
    workers.post([&] {
      std::lock_guard lock(m);
      ++ran;
    });
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  workers.join();  // waits for the blocked job, then for the three behind it
  opener.join();
  std::lock_guard lock(m);
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace oskel::service
