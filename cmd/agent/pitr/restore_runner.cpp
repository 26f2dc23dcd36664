#include "cmd/agent/pitr/restore_runner.hpp"

#include <utility>

namespace pellomar::agent::pitr {

bool pitrRestoreRunner::start(std::function<void()> job) {
  std::lock_guard l(mu_);
  return startLocked(std::move(job));
}

bool pitrRestoreRunner::follow(std::function<void()> job) {
  std::lock_guard l(mu_);
  if (!running_.load()) return startLocked(std::move(job));
  if (next_) return false;
  next_ = std::move(job);
  return true;
}

bool pitrRestoreRunner::startLocked(std::function<void()> job) {
  if (running_.load()) return false;
  if (task_.joinable()) task_.join();
  running_ = true;
  task_ = std::thread([this, job = std::move(job)]() mutable {
    while (job) {
      job();
      std::lock_guard l(mu_);
      job = std::exchange(next_, nullptr);
      // Under the lock: a follower either got taken above or sees the
      // runner idle and starts a task of its own.
      if (!job) running_ = false;
    }
  });
  return true;
}

void pitrRestoreRunner::wait() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

}  // namespace pellomar::agent::pitr
