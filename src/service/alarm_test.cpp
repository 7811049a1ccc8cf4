// The watcher's alarm, each kind: it rings at the moment set and not before, a moment moved or
// cleared from another thread takes back a ring that has not come, stop() ends a wait; and the
// timer descriptor's waiter sleeps through any number of changes. Then the watcher itself: the
// late answer at its moment, none for card work that answered.

#include "service/alarm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "service/overdue.h"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace oskel::service {
namespace {

using namespace std::chrono_literals;
using Clock = AlarmClock;

template <typename A>
class AlarmTest : public testing::Test {
 protected:
  A alarm_;
};

#if defined(__linux__)
using Kinds = testing::Types<WaitingAlarm, TimerAlarm>;
#else
using Kinds = testing::Types<WaitingAlarm>;
#endif
TYPED_TEST_SUITE(AlarmTest, Kinds);

TYPED_TEST(AlarmTest, RingsAtTheMomentSetAndNotBefore) {
  auto& alarm = this->alarm_;
  ASSERT_TRUE(alarm.ready());
  const auto start = Clock::now();
  alarm.set(start + 60ms);
  EXPECT_TRUE(alarm.wait());
  EXPECT_GE(Clock::now() - start, 60ms);
  // A moment already past rings at once; one that passed while nobody waited rings at the next
  // wait.
  alarm.set(Clock::now() - 1s);
  EXPECT_TRUE(alarm.wait());
  alarm.set(Clock::now() + 5ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(alarm.wait());
}

TYPED_TEST(AlarmTest, AMomentMovedOrClearedMeanwhileTakesBackItsRing) {
  auto& alarm = this->alarm_;
  ASSERT_TRUE(alarm.ready());
  // Moved later while waited for: the wait lasts until the new moment.
  const auto start = Clock::now();
  alarm.set(start + 20ms);
  auto rang = std::async(std::launch::async, [&] { return alarm.wait(); });
  std::this_thread::sleep_for(5ms);
  alarm.set(start + 150ms);
  EXPECT_TRUE(rang.get());
  EXPECT_GE(Clock::now() - start, 150ms);
  // Cleared, even after its moment came and went unread: the wait lasts until stop().
  alarm.set(Clock::now() + 10ms);
  std::this_thread::sleep_for(30ms);
  alarm.clear();
  auto stopped = std::async(std::launch::async, [&] { return alarm.wait(); });
  EXPECT_EQ(stopped.wait_for(150ms), std::future_status::timeout);
  alarm.stop();
  EXPECT_FALSE(stopped.get());
}

#if defined(__linux__)
// The voluntary switches of thread `tid` of this process so far.
long switchesOf(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  return -1;
}

// What card requests do to the alarm, one after another: set to a moment a minute away, then
// cleared. The waiting thread must sleep through all of it.
TEST(TimerAlarm, ChangesDoNotWakeTheWaiter) {
  TimerAlarm alarm;
  ASSERT_TRUE(alarm.ready());
  std::promise<long> tid;
  auto waited = std::async(std::launch::async, [&] {
    tid.set_value(static_cast<long>(::syscall(SYS_gettid)));
    return alarm.wait();
  });
  const long waiter = tid.get_future().get();
  std::this_thread::sleep_for(50ms);  // asleep in the wait
  const long before = switchesOf(waiter);
  for (int i = 0; i < 30; ++i) {
    alarm.set(Clock::now() + 1min);
    std::this_thread::sleep_for(1ms);
    alarm.clear();
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(switchesOf(waiter) - before, 5) << "the waiter woke for changes of the alarm";
  alarm.stop();
  EXPECT_FALSE(waited.get());
}
#endif

// A completion that records what it was given.
struct Answers {
  std::mutex mu;
  std::vector<std::pair<int, Clock::time_point>> given;  // status, when

  std::shared_ptr<OneReply> reply() {
    return std::make_shared<OneReply>(
        http::Completion([this](std::optional<http::Response> r, http::Keep) {
          const std::lock_guard lock(mu);
          given.emplace_back(r ? r->status : 0, Clock::now());
        }));
  }
  std::size_t count() {
    const std::lock_guard lock(mu);
    return given.size();
  }
};

http::Response status(int code) {
  http::Response r;
  r.status = code;
  return r;
}

TEST(Overdue, AnswersLateAtItsMomentOnlyWhatWasNotForgotten) {
  Answers answers;
  Overdue overdue;
  const auto start = Clock::now();
  auto answered = answers.reply();
  const auto soon = start + 40ms, later = start + 120ms;
  // Card work that answers in time is forgotten and never answered late, even when it was the
  // first due; the one that does not is answered at its moment.
  auto slow = answers.reply();
  const auto first = overdue.watch(soon, answered, status(500));
  overdue.watch(later, slow, status(504));
  EXPECT_TRUE(answered->answer(status(200)));
  overdue.forget(soon, first);
  for (int i = 0; i < 200 && answers.count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(answers.count(), 2u);
  EXPECT_EQ(answers.given[0].first, 200);
  EXPECT_EQ(answers.given[1].first, 504);
  EXPECT_GE(answers.given[1].second, later);
  // The card work's own answer after the late one is dropped.
  EXPECT_FALSE(slow->answer(status(200)));
  EXPECT_EQ(answers.count(), 2u);
}

}  // namespace
}  // namespace oskel::service
