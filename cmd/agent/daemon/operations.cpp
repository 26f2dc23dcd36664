#include "cmd/agent/daemon/operations.hpp"

#include <mutex>

#include "cmd/agent/link/heartbeat.hpp"

namespace pellomar::agent::daemon {

Operations defaultOperations(link::AgentClient& a, platform::base::EnvLookup env, const Clock& clock) {
  Operations ops;
  workdir::TempDirSources workDir;
  workDir.env = std::move(env);
  ops.reapOrphanBasebackups = [] { return 0; };
  ops.sweepStaleScratch = [workDir, &clock] { return workdir::sweepStaleScratch(workDir, clock); };
  ops.effectiveTempDir = [workDir] { return workdir::effectiveTempDir(workDir); };
  ops.warnIfRestoreBaseOnTmpfs = [] {};
  ops.startUpgradeMonitorFromMarker = [] {};

  ops.heartbeatWithRetry = [&a](const std::string& operation, std::span<const Duration> delays) {
    return link::heartbeatWithRetry(a, operation, delays);
  };
  ops.heartbeat = [&a] { return link::heartbeat(a); };
  ops.resumeAgent = [&a] { link::resumeAgent(a); };

  ops.backfillKeyHash = [] {};
  ops.reconcileBackupCompletions = [] {};

  ops.discoverDatabasesWithRetry = [](std::span<const Duration>) { return DatabaseList{}; };
  ops.registerDatabase = [](const std::string&, const std::string&, std::optional<int>, bool) -> Result<bool> {
    return true;
  };
  // Nothing is learnt from the console yet, so the merged list is the
  // agent's own.
  ops.discoverFromCloud = []() -> Result<DatabaseList> { return DatabaseList{}; };
  ops.mergeDatabases = [](const DatabaseList& base, const DatabaseList&) { return base; };
  ops.shouldPollMySQLPITR = [](const DatabaseList&) { return false; };
  ops.pollPendingBasebackups = [](const Context&, const DatabaseList&) {};

  ops.setKnownDatabases = [&a](const DatabaseList& list) {
    std::lock_guard lock(a.knownDBsMu);
    a.knownDBs = list;
  };
  ops.runPendingBackupRequests = [](const Context&, const DatabaseList&) {};

  ops.runBackups = [](const Context&, const DatabaseList&) { return 0; };
  ops.selectScheduledBackups = [](const DatabaseList&, const RefreshFn&, int) { return DatabaseList{}; };

  ops.sweepVerifyDBs = [](const Context&, const DatabaseList&) {};
  ops.runPendingDrill = [](const Context&, const DatabaseList&) {};
  ops.runPendingRestoreToDB = [](const Context&) {};

  ops.runPendingBasebackup = [](const Context&) {};
  ops.runPendingMySQLBasebackup = [](const Context&) {};
  ops.runPendingRestore = [](const Context&) {};
  ops.runPendingMySQLRestore = [](const Context&) {};
  ops.dropWALSlot = [](const Context&) {};
  return ops;
}

}  // namespace pellomar::agent::daemon
