// The operations the daemon's start-up and main loop call, one entry per
// named operation of the concern that owns it (heartbeat, discovery and
// registration, backups, drills, restores, point-in-time recovery, ...).
// The start-up and the loop fix only the order, the conditions and the
// messages; what each step does is behind its entry.
//
// defaultOperations() binds every entry to what this build has: the reaping
// of the replication clients a dead instance left behind, the console
// link's heartbeat and resume, the work directory and its stale scratch
// sweep, discovery and registration of the databases with the console's
// list, the backup cycles with their completion reports (the queue is
// replayed at start and after a heartbeat while it holds reports; at
// start, the claims a killed instance left are reported after it), the
// on-demand backup requests (also served by the long jobs' companions
// through AgentClient::serveBackupRequest), the key-hash backfill, and the
// drill and restore-to-database runners, and the runner of restores to a
// point in time (cmd/agent/pitr/restore_runner.hpp); the rest do nothing
// yet.
// Tests replace entries to watch the order of the calls.
//
// The entries are called from the daemon's one task (start-up and loop),
// except where the owner says it hands work to tasks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/config.hpp"
#include "cmd/agent/workdir/sweep.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::daemon {

using link::DatabaseInfo;
using DatabaseList = std::vector<DatabaseInfo>;
using RefreshFn = std::function<Result<DatabaseList>()>;
using ListJob = std::function<void(const Context&, const DatabaseList&)>;
using Job = std::function<void(const Context&)>;

using workdir::ScratchSweep;

struct Operations {
  // Process groups a previous instance left behind, ended; their number.
  std::function<int()> reapOrphanBasebackups;
  // Scratch leftovers removed from the work directory: stale ones, and with
  // a tag those of that instance whatever their age.
  std::function<ScratchSweep(const std::string& ownTag)> sweepStaleScratch;
  std::function<std::string()> effectiveTempDir;
  std::function<void()> warnIfRestoreBaseOnTmpfs;
  std::function<void()> startUpgradeMonitorFromMarker;

  // The first heartbeat with its retries, and one heartbeat.
  std::function<Status(const std::string& operation, std::span<const Duration> delays)> heartbeatWithRetry;
  std::function<Status()> heartbeat;
  std::function<void()> resumeAgent;

  std::function<void()> backfillKeyHash;
  std::function<void()> reconcileBackupCompletions;
  // The backups' queued row counts, then their queued completions, some of
  // which wait for those counts; at the end of a single run too.
  std::function<void()> sendQueuedBackupReports;

  std::function<DatabaseList(std::span<const Duration> delays)> discoverDatabasesWithRetry;
  // Whether the console lets this agent own the database; an error comes
  // as an error (the database is kept).
  std::function<Result<bool>(const std::string& name, const std::string& engine, std::optional<int> backupHour,
                             bool walArchive)>
      registerDatabase;
  RefreshFn discoverFromCloud;
  std::function<DatabaseList(const DatabaseList& base, const DatabaseList& console)> mergeDatabases;
  std::function<bool(const DatabaseList&)> shouldPollMySQLPITR;
  // Starts the base-backup polls as tasks of their own and returns.
  ListJob pollPendingBasebackups;

  std::function<void(const DatabaseList&)> setKnownDatabases;
  ListJob runPendingBackupRequests;

  // The number of databases whose backup failed.
  std::function<int(const Context&, const DatabaseList&)> runBackups;
  std::function<DatabaseList(const DatabaseList& current, const RefreshFn& refresh, int hour)> selectScheduledBackups;

  ListJob sweepVerifyDBs;
  // Start the drill and the restore into a new database as tasks of their
  // own and return; finishJobRunners (shutdown) waits for both, for the
  // PITR restore and for the base backups of pollPendingBasebackups.
  ListJob runPendingDrill;
  Job runPendingRestoreToDB;
  std::function<void()> finishJobRunners;

  Job runPendingBasebackup;
  Job runPendingMySQLBasebackup;
  Job runPendingRestore;
  Job runPendingMySQLRestore;
  // Drops the WAL replication slot (with a context of its own).
  Job dropWALSlot;
};

// The operations of this build over `a` and `clock`, which must outlive
// them; the work directory is chosen by `env`.
Operations defaultOperations(link::AgentClient& a, platform::base::EnvLookup env = platform::base::system_environment(),
                             const Clock& clock = real_clock());

}  // namespace pellomar::agent::daemon
