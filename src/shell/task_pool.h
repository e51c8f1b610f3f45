// The shell's task runtime: jobs run on worker threads, at most `max_threads`
// at once; further jobs wait in order. Idle workers are reused and end after
// a while without work. A job that throws is reported on standard error and
// the worker goes on.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace sorvio::shell {

class TaskPool {
 public:
  // Enough workers that a few long jobs (downloads, an engine start, a
  // keyring prompt) never hold up short ones, and few enough that a page
  // flooding blocking calls cannot start thousands of threads.
  static constexpr int kDefaultMaxThreads = 32;

  explicit TaskPool(int max_threads = kDefaultMaxThreads, int idle_seconds = 10)
      : max_threads_(max_threads < 1 ? 1 : max_threads), idle_seconds_(idle_seconds) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> job);
  // Waits until no job is queued or running (for tests and shutdown).
  void wait_idle();
  // Worker threads alive now, and the most there have been at once.
  int threads() const;
  int peak_threads() const;

 private:
  void worker();
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0, idle_ = 0, running_ = 0, peak_ = 0;
  bool stopping_ = false;
  int max_threads_, idle_seconds_;
};

}  // namespace sorvio::shell
