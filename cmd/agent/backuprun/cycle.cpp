/*
 * Spreads a list of databases over a short-lived pool of threads, counts how the runs went, and
 * picks the databases due at a given hour. The calling thread feeds the workers through the single
 * slot of handOver, closes it, joins the threads and only then reads the outcomes. Cancelling the
 * context wakes the feeder, which stops handing out; the workers leave once the slot is closed.
 */
#include "cmd/agent/backuprun/cycle.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::agent::road {

namespace {

// The hand-over of the work queue: put() waits until a worker takes the
// database, so nothing is queued ahead of a free worker and a cancelled
// cycle hands out nothing more.
class handOver {
 public:
  // False when the cycle ended before a worker took it.
  bool put(const Context& ctx, const link::DatabaseInfo& db) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return idle_ > 0 || ctx.done(); });
    if (ctx.done()) return false;
    // The feeder counts the worker off on its behalf; take() lowers idle_ itself only when it
    // leaves empty-handed. With two waiting workers, one put() brings the count from 2 to 1.
    --idle_;
    item_ = db;
    cv_.notify_all();
    // The context is not looked at here: a counted worker already waits in take() and will empty
    // the slot, so true means taken.
    cv_.wait(l, [&] { return !item_.has_value(); });
    return true;
  }
  // The next database, or none once closed.
  std::optional<link::DatabaseInfo> take() {
    std::unique_lock l(mu_);
    ++idle_;
    cv_.notify_all();
    cv_.wait(l, [&] { return item_.has_value() || closed_; });
    if (!item_) {
      --idle_;
      return std::nullopt;
    }
    std::optional<link::DatabaseInfo> db = std::move(item_);
    // Moving from an optional leaves it engaged, so without the reset the waiting put() would not
    // see an empty slot.
    item_.reset();
    cv_.notify_all();
    return db;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Wakes a put() waiting for a worker when the cycle's context ends.
  void wake() {
    // The context's end is not guarded by mu_; without the lock the notice could fall between
    // put()'s test and its sleep and be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int idle_ = 0;                            // guarded by mu_
  std::optional<link::DatabaseInfo> item_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

}  // namespace

int backupWorkers(const link::AgentClient& a) {
  const int64_t n = a.consoleConfig
                        ? a.consoleConfig->effectiveParallelJobs(a.localBackupWorkersSet, a.cfg.BackupWorkers)
                        : (a.cfg.BackupWorkers > 0 ? a.cfg.BackupWorkers : 1);
  return static_cast<int>(std::clamp<int64_t>(n, 1, 1024));
}

cycleCounts runBackupsWith(link::AgentClient& a, const Context& ctx, const databaseList& databases,
                           const backupRun& run) {
  // Eight workers and three databases start three threads.
  const int n = std::min<int>(backupWorkers(a), static_cast<int>(databases.size()));
  if (n <= 0) return {};
  auto [cycleCtx, cancel] = ctx.with_cancel();
  auto companions = link::startLongJobCompanions(a, cycleCtx, "backup-cycle");

  handOver work;
  auto wakeOnEnd = cycleCtx.on_cancel([&work] { work.wake(); });
  std::mutex outMu;
  std::vector<backupOutcome> outcomes;  // guarded by outMu; room for every database
  outcomes.reserve(databases.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      workers.emplace_back([&, ctx = cycleCtx] {
        while (auto db = work.take()) {
          backupOutcome o;
          {
            std::shared_lock shared(a.backupExclusive);
            o = run(ctx, *db);
          }
          std::lock_guard l(outMu);
          outcomes.push_back(o);
        }
      });
    }
    for (const auto& db : databases) {
      if (cycleCtx.done() || !work.put(cycleCtx, db)) break;
    }
    // Has to come before the block ends: the jthreads join there, and an idle worker leaves take()
    // only for an item or closed_.
    work.close();
  }
  cycleCounts counts;
  for (const auto& o : outcomes) {
    // Success is tested first, so an outcome with both ok and skipped set counts nowhere.
    if (o.ok) continue;
    if (o.skipped) {
      ++counts.skipped;
    } else {
      ++counts.failures;
    }
  }
  cancel();
  companions.reset();
  return counts;
}

int runBackups(link::AgentClient& a, const Context& ctx, const databaseList& databases) {
  const cycleCounts c = runBackupsWith(a, ctx, databases, [&a](const Context& runCtx, const link::DatabaseInfo& db) {
    return runOneBackup(a, runCtx, db);
  });
  if (c.skipped > 0) log::printf("backup cycle: %d database(s) skipped (no artefact produced)", c.skipped);
  return c.failures;
}

databaseList selectScheduledBackups(const databaseList& lastKnown, const databaseRefresh& refresh,
                                    const databaseMerge& merge, int hour) {
  databaseList pool;
  auto fresh = refresh();
  if (!fresh.ok()) {
    log::printf("scheduled backup: cloud refresh failed (%v); filtering last-known database list", fresh.error());
    pool = lastKnown;
  } else {
    pool = merge(lastKnown, *fresh);
  }
  databaseList due;
  for (const auto& db : pool) {
    // Hour 0 can match, as the first test asks only whether an hour is set.
    if (db.BackupScheduleHour && *db.BackupScheduleHour == hour) due.push_back(db);
  }
  return due;
}

}  // namespace pellomar::agent::road
