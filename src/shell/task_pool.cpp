#include "task_pool.h"

#include <chrono>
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
  if (idle_ > static_cast<int>(queue_.size()) - 1) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
}

void TaskPool::wait_idle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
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
    job();
    job = nullptr;
    lk.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
  --threads_;
  idle_cv_.notify_all();
}

}  // namespace sorvio::shell
