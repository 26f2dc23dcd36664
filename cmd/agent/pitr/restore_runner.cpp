#include "cmd/agent/pitr/restore_runner.hpp"

namespace pellomar::agent::pitr {

bool pitrRestoreRunner::start(std::function<void()> job) {
  std::lock_guard l(mu_);
  if (running_.load()) return false;
  if (task_.joinable()) task_.join();
  running_ = true;
  task_ = std::thread([this, job = std::move(job)] {
    job();
    running_ = false;
  });
  return true;
}

void pitrRestoreRunner::wait() {
  std::lock_guard l(mu_);
  if (task_.joinable()) task_.join();
}

}  // namespace pellomar::agent::pitr
