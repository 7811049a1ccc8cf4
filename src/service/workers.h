#pragma once
// The threads that run card work, so that a card operation (PC/SC, the PIN dialog) never holds
// up the serving thread.
//
// A thread is started when a job finds none idle, up to `most`: a service that is only asked for
// its hello keeps the serving thread alone. The thread that went idle last takes the next job:
// consecutive card requests run on one warm thread (its stack, its processor's caches) rather than
// in turn on every thread started. An idle thread sleeps in a read of a pipe of its own, and a job
// is announced by one byte written to that thread's pipe. A pipe's reader is woken as the writer's
// "sync" partner: the writer is about to sleep (the serving thread goes back to waiting for
// events), so the kernel may place the worker on the writer's processor, where it runs as soon as
// the serving thread waits, instead of waking an idle processor, which on a virtual machine costs
// the page a noticeable part of a card read. The queue under the mutex is what counts: a byte only
// says "look at the queue".

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace oskel::service {

class Workers {
 public:
  using Job = std::move_only_function<void()>;

  explicit Workers(std::size_t most);
  // Waits for the jobs handed over so far.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands `job` to an idle thread, or a new one; when every thread allowed is busy, the job waits
  // for the first to finish. Called from the serving thread.
  void post(Job job);
  // Waits for the jobs handed over so far, then ends the threads. No post() may follow.
  void join();

  // How many threads have been started, and how many of them wait for a job.
  std::size_t started();
  std::size_t idle();

 private:
  struct Thread;

  void run(Thread& self);
  // The next job, or none once the queue is empty; then `self` counts as idle.
  Job next(Thread& self);
  // Starts a thread for the queue; false when none can be started. Called under `mu_`.
  bool start();

  const std::size_t most_;

  std::mutex mu_;
  std::deque<Job> jobs_;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::vector<Thread*> idle_;  // waiting in the read of their pipes, the last to go idle at the end
  bool joining_ = false;
};

}  // namespace oskel::service
