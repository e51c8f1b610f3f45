/*
 * Runs queued jobs on detached threads that are started on demand. spawn appends a job and either
 * wakes a worker or starts a new one; worker takes jobs in order until it has waited too long or
 * the pool is stopping with an empty queue. One mutex guards the queue and the counters and is not
 * held while a job runs.
 */
#include "task_pool.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace sorvio::shell {

TaskPool::~TaskPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Workers are detached; wait for them to notice so none touches freed state.
  idle_cv_.wait(lk, [&] { return threads_ == 0; });
}

void TaskPool::spawn(std::function<void()> job) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(job));
  // The queue already holds the new job. With one idle worker and two queued jobs, 1 > 1 is false,
  // so a thread is added unless the cap is reached.
  if (idle_ > static_cast<int>(queue_.size()) - 1 || threads_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  if (threads_ > peak_) peak_ = threads_;
  std::thread([this] { worker(); }).detach();
}

void TaskPool::wait_idle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

int TaskPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

int TaskPool::peak_threads() const {
  std::lock_guard lk(mu_);
  return peak_;
}

void TaskPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(idle_seconds_), [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
    // Destroys the job's captures while the lock is free, so their destructors may call the pool.
    job = nullptr;
    lk.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
  --threads_;
  idle_cv_.notify_all();
}

}  // namespace sorvio::shell
