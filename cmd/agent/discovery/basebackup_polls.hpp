// Whether and how the main loop polls the console for queued base
// backups: PostgreSQL base backups always, MySQL-family ones only where
// the host may have such a server.
//
// At most one base backup of each kind runs in the process: the runners
// set the process-wide marks below while they run, and a poll starts no
// runner while its mark is set. The polls hand the runners to background
// threads and return at once. The runners use the agent's client, so
// shutdown waits for them (waitForBasebackupPolls) before it goes: a base
// backup cut short by the process context still reports, or queues its
// report, first.
#pragma once

#include <atomic>
#include <functional>

#include "cmd/agent/discovery/discovery.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/env.hpp"

namespace pellomar::agent::discovery {

// Set while a PostgreSQL (MySQL) base backup runs in this process.
std::atomic<bool>& basebackupInProgress();
std::atomic<bool>& mysqlBasebackupInProgress();

// Takes one of those marks for a runner's lifetime: `held()` is false when
// another runner of the kind holds it, and the runner then returns at once.
// Only a holder clears the mark.
class basebackupMark {
 public:
  explicit basebackupMark(std::atomic<bool>& flag) : flag_(flag) {
    bool idle = false;
    held_ = flag_.compare_exchange_strong(idle, true);
  }
  ~basebackupMark() {
    if (held_) flag_.store(false);
  }
  basebackupMark(const basebackupMark&) = delete;
  basebackupMark& operator=(const basebackupMark&) = delete;

  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

// True when MYSQL_* variables are set, the list is empty, or a database of
// the list is not PostgreSQL.
bool shouldPollMySQLPITR(const platform::base::EnvLookup& env, const DatabaseList& list);

using BasebackupRunner = std::function<void(const Context&)>;

// Starts `runPostgres` on a thread of its own unless a PostgreSQL base
// backup runs, and `runMySQL` unless a MySQL one runs or
// shouldPollMySQLPITR is false; returns at once.
void pollPendingBasebackups(const Context& ctx, const platform::base::EnvLookup& env, const DatabaseList& list,
                            const BasebackupRunner& runPostgres, const BasebackupRunner& runMySQL);

// Returns once every runner started by pollPendingBasebackups has ended.
void waitForBasebackupPolls();

}  // namespace pellomar::agent::discovery
