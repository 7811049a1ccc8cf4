#pragma once
// The deadlines of one listener: its connections' time limits and its accept back-off, on its
// serving thread.
//
// Why not asio's timers: asio's epoll reactor keeps its timer queue in a timerfd that it does
// not reprogram when a timer is cancelled, so an idle service still wakes at every cancelled
// deadline, and once a timer has been used the reactor re-arms the timerfd for its longest wait
// (5 minutes) for ever. An idle service must not wake at all: these deadlines sit in an ordered
// set of their own, one timerfd of our own is armed to the earliest of them and disarmed when
// none is pending, and asio's timer queue is never used on the serving thread. Elsewhere (no
// timerfd) one asio timer plays its part.
//
// Both are kept coarsely, because every request moves its connection's deadline several times
// and almost always later: an entry keeps its place in the set while its deadline moves later
// (it comes up early once, and takes the place of its deadline then), and the timer stays set
// to the earliest place. So most requests move their deadlines without touching the set or
// making a system call.

#include <boost/asio/io_context.hpp>
#include <boost/intrusive/set.hpp>

#include <chrono>
#include <memory>

namespace oskel::http {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // One deadline, set or not. Its owner keeps it in place while it is set.
  class Entry : public boost::intrusive::set_base_hook<> {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool pending() const { return is_linked(); }

   protected:
    // Unset by its owner before: a set deadline would be left behind.
    ~Entry() = default;

   private:
    friend class Deadlines;
    // Runs on the serving thread once the deadline has passed; the entry is no longer set.
    virtual void expired() = 0;
    Clock::time_point at_;     // the deadline
    Clock::time_point place_;  // where it stands in the set: at_ or earlier
  };

  explicit Deadlines(boost::asio::io_context& io);
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Sets `entry` to expire at `at`, in place of any earlier setting.
  void set(Entry& entry, Clock::time_point at);
  // Unsets `entry`; nothing when it is not set.
  void clear(Entry& entry);
  // Unsets every entry and gives the timer back; for the listener going away, before its
  // io_context does (connections still held by its queue are then destroyed with it).
  void close();

 private:
  struct Timer;
  struct Earlier {
    bool operator()(const Entry& a, const Entry& b) const { return a.place_ < b.place_; }
  };
  void arm();
  void wait();
  void fire();

  boost::intrusive::multiset<Entry, boost::intrusive::compare<Earlier>> entries_;
  std::unique_ptr<Timer> timer_;
  // When the timer goes off; max() while it is disarmed.
  Clock::time_point armed_ = Clock::time_point::max();
};

}  // namespace oskel::http
