#pragma once
// The threads that run card work, so that a card operation (PC/SC, the PIN dialog) never holds
// up the serving thread.
//
// A thread is started when a job finds none idle, up to `most`: a service that is only asked for
// its hello keeps the serving thread alone. An idle thread sleeps in a read of a pipe and a job
// is announced by one byte written to it. A pipe's reader is woken as the writer's "sync" partner:
// the writer is about to sleep (the serving thread goes back to waiting for events), so the
// kernel may place the worker on the writer's processor, where it runs as soon as the serving
// thread waits, instead of waking an idle processor, which on a virtual machine costs the page a
// noticeable part of a card read. The queue under the mutex is what counts: a byte only says
// "look at the queue".

#include <cstddef>
#include <deque>
#include <functional>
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

  // How many threads have been started.
  std::size_t started();

 private:
  void run();
  // The next job, or none once the queue is empty.
  Job next();

  const std::size_t most_;
  int wake_[2] = {-1, -1};  // the pipe: read end, write end

  std::mutex mu_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting in the read of the pipe
};

}  // namespace oskel::service
