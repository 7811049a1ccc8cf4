#include "service/workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace oskel::service {

Workers::Workers(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  // A full pipe holds more wakes than there can be idle threads: a byte that does not fit is not
  // needed, and the serving thread never waits for one.
  ::fcntl(wake_[1], F_SETFL, O_NONBLOCK);
}

Workers::~Workers() { join(); }

void Workers::post(Job job) {
  bool here = wake_[1] < 0;
  if (!here) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < most_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // No thread can be started now. With none at all, the job would wait for ever: the
        // serving thread does it itself rather than leave the request unanswered.
        if (threads_.empty()) {
          job = std::move(jobs_.back());
          jobs_.pop_back();
          here = true;
        }
      }
    }
  }
  if (here) return job();
  const char byte = 1;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void Workers::join() {
  // End of file for the threads once they have read every byte before it: each takes what is
  // left in the queue, then ends.
  if (wake_[1] >= 0) ::close(std::exchange(wake_[1], -1));
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  if (wake_[0] >= 0) ::close(std::exchange(wake_[0], -1));
}

std::size_t Workers::started() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

Workers::Job Workers::next() {
  std::lock_guard lock(mu_);
  if (jobs_.empty()) {
    // Counted as idle from here, under the same lock as the look at the queue: a job posted from
    // now on finds this thread, and is not given a new one.
    ++idle_;
    return {};
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void Workers::run() {
  for (;;) {
    while (Job job = next()) job();
    char byte;
    ssize_t n;
    do {
      n = ::read(wake_[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    {
      std::lock_guard lock(mu_);
      --idle_;
    }
    if (n <= 0) break;  // end of file: join()
  }
  while (Job job = next()) job();
}

}  // namespace oskel::service
