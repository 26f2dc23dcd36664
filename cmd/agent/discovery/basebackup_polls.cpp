/*
 * Starts base backup runners on detached threads and counts them, so that shutdown can wait for
 * the count to reach zero. The process-wide marks are only read here, to skip a kind that is
 * already running; setting them is up to the runners.
 */
#include "cmd/agent/discovery/basebackup_polls.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellomar::agent::discovery {

std::atomic<bool>& basebackupInProgress() {
  static std::atomic<bool> mark{false};
  return mark;
}

std::atomic<bool>& mysqlBasebackupInProgress() {
  static std::atomic<bool> mark{false};
  return mark;
}

namespace {

// The runners' threads that have not ended yet.
struct runningPolls {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;
};

runningPolls& polls() {
  // Never destroyed: a runner still ending while the process exits must
  // not meet a destroyed mutex.
  static runningPolls* p = new runningPolls();
  return *p;
}

void startPoll(const Context& ctx, const BasebackupRunner& run) {
  {
    // Counted before the thread exists, so a wait that follows at once cannot miss it.
    std::lock_guard lock(polls().mu);
    ++polls().count;
  }
  std::thread([ctx, run] {
    // Runs without the lock, so other runners can start and end meanwhile. It must not throw: an
    // exception leaving a thread ends the process.
    run(ctx);
    std::lock_guard lock(polls().mu);
    --polls().count;
    polls().ended.notify_all();
  }).detach();
}

}  // namespace

bool shouldPollMySQLPITR(const platform::base::EnvLookup& env, const DatabaseList& list) {
  if (link::mysqlEnvConfigured(env) || list.empty()) return true;
  for (const auto& db : list) {
    if (link::canonicalDatabaseEngine(db.Engine) != "postgres") return true;
  }
  return false;
}

void pollPendingBasebackups(const Context& ctx, const platform::base::EnvLookup& env, const DatabaseList& list,
                            const BasebackupRunner& runPostgres, const BasebackupRunner& runMySQL) {
  // Only an early check: two quick polls can both pass it before a runner sets the mark, and
  // basebackupMark then lets one of them go on.
  if (runPostgres && !basebackupInProgress().load()) startPoll(ctx, runPostgres);
  if (runMySQL && !mysqlBasebackupInProgress().load() && shouldPollMySQLPITR(env, list)) startPoll(ctx, runMySQL);
}

// Polling has to stop first, as a runner started after the return is not waited for.
void waitForBasebackupPolls() {
  std::unique_lock lock(polls().mu);
  polls().ended.wait(lock, [] { return polls().count == 0; });
}

}  // namespace pellomar::agent::discovery
