// Before any include: the warnings concern inlined code of the standard and Boost headers.
// Asio's handler invocation uses a standalone fence, which ThreadSanitizer does not model.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "http/deadlines.h"

#if defined(__linux__)
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#else
#include <boost/asio/steady_timer.hpp>
#include <functional>
#endif

#include <boost/system/error_code.hpp>

namespace oskel::http {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Clock = Deadlines::Clock;

#if defined(__linux__)

// A CLOCK_MONOTONIC timerfd (the clock of std::chrono::steady_clock), in asio's reactor as a
// descriptor to wait on for reading.
struct Deadlines::Timer {
  explicit Timer(asio::io_context& io)
      : descriptor(io, ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

  // `at`: max() disarms.
  void program(Clock::time_point at) {
    itimerspec when{};
    if (at != Clock::time_point::max()) {
      const auto since = at.time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      when.it_value.tv_sec = seconds.count();
      when.it_value.tv_nsec =
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
      // All zero would disarm it; a time that has passed goes off at once.
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(descriptor.native_handle(), TFD_TIMER_ABSTIME, &when, nullptr);
  }

  template <class Handler>
  void asyncWait(Handler handler) {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [this, handler = std::move(handler)](ErrorCode ec) mutable {
                            if (!ec) {
                              std::uint64_t expirations = 0;
                              // Nothing to read (EAGAIN) when it was set again meanwhile.
                              [[maybe_unused]] const auto n =
                                  ::read(descriptor.native_handle(), &expirations,
                                         sizeof expirations);
                            }
                            handler(ec);
                          });
  }

  asio::posix::stream_descriptor descriptor;
};

#else

struct Deadlines::Timer {
  explicit Timer(asio::io_context& io) : timer(io) {}

  // `at`: max() disarms.
  void program(Clock::time_point at) {
    timer.cancel();
    if (at == Clock::time_point::max()) return;
    timer.expires_at(at);
    timer.async_wait([this](ErrorCode ec) {
      if (!ec) onFire(ec);
    });
  }

  template <class Handler>
  void asyncWait(Handler handler) {
    onFire = std::move(handler);
  }

  asio::steady_timer timer;
  std::function<void(ErrorCode)> onFire;
};

#endif

Deadlines::Deadlines(asio::io_context& io) : timer_(std::make_unique<Timer>(io)) { wait(); }

Deadlines::~Deadlines() { close(); }

void Deadlines::set(Entry& entry, Clock::time_point at) {
  entry.at_ = at;
  if (entry.is_linked()) {
    if (entry.place_ <= at) return;  // it comes up early and moves on then
    entries_.erase(entries_.iterator_to(entry));
  }
  entry.place_ = at;
  entries_.insert(entry);
  arm();
}

void Deadlines::clear(Entry& entry) {
  if (!entry.is_linked()) return;
  entries_.erase(entries_.iterator_to(entry));
  arm();
}

void Deadlines::close() {
  entries_.clear();
  timer_.reset();
}

// The timer goes off no later than the earliest deadline; one that is already set earlier stays
// (it goes off early once and is set again then); with no deadline it is disarmed.
void Deadlines::arm() {
  if (!timer_) return;
  const Clock::time_point earliest =
      entries_.empty() ? Clock::time_point::max() : entries_.begin()->place_;
  if (earliest == armed_) return;
  if (earliest != Clock::time_point::max() && armed_ < earliest) return;
  armed_ = earliest;
  timer_->program(earliest);
}

void Deadlines::wait() {
  timer_->asyncWait([this](ErrorCode ec) {
    if (ec || !timer_) return;  // closed
    fire();
    wait();
  });
}

void Deadlines::fire() {
  armed_ = Clock::time_point::max();  // it went off: a one-shot timer is disarmed now
  const auto now = Clock::now();
  while (!entries_.empty() && entries_.begin()->place_ <= now) {
    Entry& due = *entries_.begin();
    entries_.erase(entries_.begin());
    if (due.at_ > now) {  // moved later since it took its place
      due.place_ = due.at_;
      entries_.insert(due);
      continue;
    }
    due.expired();
  }
  arm();
}

}  // namespace oskel::http
