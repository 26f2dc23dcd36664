// The PITR restore runner of the main loop's restore poll: a restore to a
// point in time (PostgreSQL now, MySQL and MariaDB later) runs as a task
// of its own, one at a time for every engine together, so the loop goes on
// with heartbeats, scheduled backups and its other polls while it runs. A
// start while one runs does nothing. wait() (shutdown; also the
// destructor) returns once the task has ended, its report sent or queued;
// the task's context is the caller's, so shutdown ends the restore first.
// Safe from several threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace pellomar::agent::pitr {

class pitrRestoreRunner {
 public:
  pitrRestoreRunner() = default;
  ~pitrRestoreRunner() { wait(); }
  pitrRestoreRunner(const pitrRestoreRunner&) = delete;
  pitrRestoreRunner& operator=(const pitrRestoreRunner&) = delete;

  // Starts `job` unless a restore still runs; whether it started.
  bool start(std::function<void()> job);
  bool running() const { return running_.load(); }
  void wait();

 private:
  std::mutex mu_;  // guards task_
  std::thread task_;
  std::atomic<bool> running_{false};
};

}  // namespace pellomar::agent::pitr
