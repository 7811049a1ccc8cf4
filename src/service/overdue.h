#pragma once
// The one reply of a request served by card work. A card that stops answering holds its card
// thread inside PC/SC for as long as it is silent; the page must still get an answer while the
// wire can write it. So each such request has two possible answers, its card work's and
// "card_error" from a watcher at its deadline; whichever comes first is the reply, the other is
// dropped. The card lock is not part of it: the card work keeps it until the card has answered.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "http/handler.h"
#include "service/alarm.h"

namespace oskel::service {

// A request's completion, taken once.
class OneReply {
 public:
  explicit OneReply(http::Completion done) : done_(std::move(done)) {}
  // Hands `reply` (and `keep`) over unless the other answer came first; false then, and the
  // reply's body is wiped.
  bool answer(http::Response reply, http::Keep keep = nullptr);

 private:
  std::mutex mu_;
  std::optional<http::Completion> done_;
};

// The watcher: one thread from the first watch on, asleep on an alarm set to the first moment
// due. Watching and forgetting set and clear the alarm from the card request's threads without
// waking the watcher, which wakes only when a moment comes (alarm.h).
class Overdue {
 public:
  using Clock = AlarmClock;

  Overdue();
  // Ends the watcher; replies still due are not given.
  ~Overdue();
  Overdue(const Overdue&) = delete;
  Overdue& operator=(const Overdue&) = delete;

  // Gives `late` through `reply` at `at`, unless the card work answered before. Returns what
  // forget() takes.
  std::uint64_t watch(Clock::time_point at, std::shared_ptr<OneReply> reply, http::Response late);
  // The card work answered: nothing is due for `id` at `at`.
  void forget(Clock::time_point at, std::uint64_t id);

 private:
  struct Due {
    std::shared_ptr<OneReply> reply;
    http::Response late;
  };
  void run();

  std::mutex mu_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Due> due_;
  std::uint64_t next_ = 0;
  // The moment the alarm is set to; none while it is clear. Under `mu_`, like the alarm's
  // setting: with nothing due the alarm is clear, so an idle service is never woken.
  std::optional<Clock::time_point> armed_;
  Alarm alarm_;
  std::thread thread_;  // started by the first watch()
};

}  // namespace oskel::service
