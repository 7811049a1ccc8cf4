#pragma once
// The watcher's alarm: one thread waits for it to ring; any thread sets or clears it. Setting and
// clearing must not wake the waiting thread: card requests come one after another, each sets the
// alarm to its deadline when it is handed to a card thread and clears it when it is answered, and
// a wake-up of the watcher for each would cost the page two switches of thread a card request
// (each costly on a virtual machine) for nothing. So on Linux the alarm is a timer descriptor
// that the kernel rings and that other threads re-arm or disarm without waking its reader; where
// there is none, a condition variable does the same job with a wake-up for each change.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace oskel::service {

using AlarmClock = std::chrono::steady_clock;

// Portable: the waiter is woken for every change, and waits on until the moment set.
class WaitingAlarm {
 public:
  bool ready() const { return true; }
  void set(AlarmClock::time_point at);
  void clear();
  // Waits until the moment set has passed (true) or stop() was called (false). Only one thread
  // waits; a moment that passes while nobody waits rings at the next wait.
  bool wait();
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<AlarmClock::time_point> at_;
  bool stopped_ = false;
};

#if defined(__linux__)
// A CLOCK_MONOTONIC timer descriptor (the clock of std::chrono::steady_clock) and an event
// descriptor for stop(), waited for together.
class TimerAlarm {
 public:
  TimerAlarm();
  ~TimerAlarm();
  TimerAlarm(const TimerAlarm&) = delete;
  TimerAlarm& operator=(const TimerAlarm&) = delete;

  // Whether both descriptors could be made; no other call may be made if not.
  bool ready() const { return timer_ >= 0 && stop_ >= 0; }
  void set(AlarmClock::time_point at);
  void clear();
  bool wait();
  void stop();

 private:
  int timer_ = -1;
  int stop_ = -1;
};
using Alarm = TimerAlarm;
#else
using Alarm = WaitingAlarm;
#endif

}  // namespace oskel::service
