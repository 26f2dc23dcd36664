// The PITR restore runner of the main loop's restore poll: a restore to a
// point in time (PostgreSQL now, MySQL and MariaDB later) runs as a task
// of its own, one at a time for every engine together, so the loop goes on
// with heartbeats, scheduled backups and its other polls while it runs. A
// start while one runs does nothing; a follower waits for the running task
// and then runs on its thread (one follower at most), so the polls of one
// tick run one after the other. wait() (shutdown; also the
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
  // Starts `job`, or runs it after the task that runs unless another
  // follower already waits; whether it will run.
  bool follow(std::function<void()> job);
  bool running() const { return running_.load(); }
  void wait();

 private:
  bool startLocked(std::function<void()> job);

  std::mutex mu_;  // guards task_ and next_
  std::thread task_;
  std::function<void()> next_;
  std::atomic<bool> running_{false};
};

}  // namespace pellomar::agent::pitr
