// The shell's task runtime: jobs run on worker threads; idle workers are
// reused and new ones are started when all are busy, so nothing limits how
// many jobs run at once and a long job never holds up a short one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace sorvio::shell {

class TaskPool {
 public:
  explicit TaskPool(int idle_seconds = 10) : idle_seconds_(idle_seconds) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> job);
  // Waits until no job is queued or running (for tests and shutdown).
  void wait_idle();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0, idle_ = 0, running_ = 0;
  bool stopping_ = false;
  int idle_seconds_;
};

}  // namespace sorvio::shell
