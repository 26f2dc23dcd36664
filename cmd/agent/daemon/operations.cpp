#include "cmd/agent/daemon/operations.hpp"

#include <mutex>

namespace pellomar::agent::daemon {

const std::vector<Duration>& initialHeartbeatDelays() {
  static const std::vector<Duration> d{base::seconds(2), base::seconds(5), base::seconds(10), base::seconds(20)};
  return d;
}

const std::vector<Duration>& startupDiscoveryDelays() {
  static const std::vector<Duration> d{base::seconds(2), base::seconds(5), base::seconds(10)};
  return d;
}

Operations defaultOperations(link::AgentClient& a) {
  Operations ops;
  ops.reapOrphanBasebackups = [] { return 0; };
  ops.sweepStaleScratch = [] { return ScratchSweep{}; };
  ops.effectiveTempDir = [] { return std::string(); };
  ops.warnIfRestoreBaseOnTmpfs = [] {};
  ops.startUpgradeMonitorFromMarker = [] {};

  ops.heartbeatWithRetry = [](const std::string&, const std::vector<Duration>&) -> Status {
    return Error("console link not available in this build");
  };
  ops.heartbeat = []() -> Status { return Error("console link not available in this build"); };
  ops.resumeAgent = [] {};

  ops.backfillKeyHash = [] {};
  ops.reconcileBackupCompletions = [] {};

  ops.discoverDatabasesWithRetry = [](const std::vector<Duration>&) { return DatabaseList{}; };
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
