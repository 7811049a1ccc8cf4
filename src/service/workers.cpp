#include "service/workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace oskel::service {

// One thread and the pipe it is woken through. At most one byte is ever in the pipe: one is
// written only to the thread taken off the idle stack.
struct Workers::Thread {
  std::thread thread;
  int wake[2] = {-1, -1};  // read end, write end

  ~Thread() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

namespace {

void wakeUp(int fd) {
  const char byte = 1;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

Workers::Workers(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {
  threads_.reserve(most_);
  idle_.reserve(most_);
}

Workers::~Workers() { join(); }

bool Workers::start() {
  auto thread = std::make_unique<Thread>();
  if (::pipe2(thread->wake, O_CLOEXEC) != 0) return false;
  try {
    Thread& self = *thread;
    thread->thread = std::thread([this, &self] { run(self); });
  } catch (const std::system_error&) {
    return false;
  }
  threads_.push_back(std::move(thread));
  return true;
}

void Workers::post(Job job) {
  int wake = -1;
  bool here = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (!idle_.empty()) {
      wake = idle_.back()->wake[1];
      idle_.pop_back();
    } else if (threads_.size() < most_ && !start() && threads_.empty()) {
      // No thread can be started now. With none at all, the job would wait for ever: the
      // serving thread does it itself rather than leave the request unanswered.
      job = std::move(jobs_.back());
      jobs_.pop_back();
      here = true;
    }
  }
  if (here) return job();
  if (wake >= 0) wakeUp(wake);
}

void Workers::join() {
  std::vector<std::unique_ptr<Thread>> threads;
  {
    std::lock_guard lock(mu_);
    joining_ = true;
    // End of file for each thread once it has read its pipe: it takes what is left in the
    // queue, then ends. A busy thread finds the end when it next goes idle.
    for (auto& thread : threads_) {
      if (thread->wake[1] >= 0) ::close(std::exchange(thread->wake[1], -1));
    }
    idle_.clear();
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread->thread.join();
}

std::size_t Workers::started() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t Workers::idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Workers::Job Workers::next(Thread& self) {
  std::lock_guard lock(mu_);
  if (jobs_.empty()) {
    // Idle from here, under the same lock as the look at the queue: a job posted from now on
    // finds this thread, and is not given a new one.
    if (!joining_) idle_.push_back(&self);
    return {};
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void Workers::run(Thread& self) {
  for (;;) {
    while (Job job = next(self)) job();
    char byte;
    ssize_t n;
    do {
      n = ::read(self.wake[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;  // end of file: join()
  }
  while (Job job = next(self)) job();
}

}  // namespace oskel::service
