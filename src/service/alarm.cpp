/*
 * Two one-shot alarms behind the same calls: one keeps the moment under a mutex and sleeps on a
 * condition variable, the other hands it to a kernel timer and polls that beside an event
 * descriptor. In both, set() replaces the earlier moment and wait() uses up the ring it reports. A
 * stop() lasts: the flag is not reset and the event descriptor is not read, so later waits return
 * false too.
 */
#include "service/alarm.h"

#if defined(__linux__)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace oskel::service {

void WaitingAlarm::set(AlarmClock::time_point at) {
  const std::lock_guard lock(mu_);
  at_ = at;
  changed_.notify_all();
}

void WaitingAlarm::clear() {
  const std::lock_guard lock(mu_);
  at_.reset();
  changed_.notify_all();
}

bool WaitingAlarm::wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    if (!at_) {
      changed_.wait(lock);
      continue;
    }
    const AlarmClock::time_point at = *at_;
    if (AlarmClock::now() >= at) {
      // Without this reset the next wait() would ring again for the same moment.
      at_.reset();
      return true;
    }
    // Whatever ends this sleep, the loop checks stopped_ and at_ afresh, so a moment moved later
    // is slept for anew.
    changed_.wait_until(lock, at);
  }
}

void WaitingAlarm::stop() {
  const std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

#if defined(__linux__)

TimerAlarm::TimerAlarm()
    : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TimerAlarm::~TimerAlarm() {
  if (timer_ >= 0) ::close(timer_);
  if (stop_ >= 0) ::close(stop_);
}

void TimerAlarm::set(AlarmClock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // An absolute time of zero would disarm the timer; a moment that has passed rings at once.
  const std::int64_t ns = since.count() > 0 ? since.count() : 1;
  itimerspec when{};
  // tv_nsec must stay below one second: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TimerAlarm::clear() {
  const itimerspec never{};
  ::timerfd_settime(timer_, 0, &never, nullptr);
}

bool TimerAlarm::wait() {
  for (;;) {
    pollfd fds[2] = {{timer_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the timer, so a stop wins over a ring that comes with it.
    if (fds[1].revents != 0) return false;
    // Re-arming or disarming after the timer rang takes back its ring: the read then finds
    // nothing, and the wait goes on.
    std::uint64_t rang = 0;
    if (::read(timer_, &rang, sizeof rang) == sizeof rang && rang > 0) return true;
  }
}

void TimerAlarm::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
}

#endif

}  // namespace oskel::service
