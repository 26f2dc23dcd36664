#include "cmd/agent/daemon/operations.hpp"

#include <mutex>

#include "cmd/agent/backuprun/backup_requests.hpp"
#include "cmd/agent/backuprun/completion.hpp"
#include "cmd/agent/backuprun/cycle.hpp"
#include "cmd/agent/children/orphans.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/discovery/basebackup_polls.hpp"
#include "cmd/agent/discovery/discovery.hpp"
#include "cmd/agent/discovery/registration.hpp"
#include "cmd/agent/link/backup_request_poll.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/link/upgrade_check.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/mysql_restore.hpp"
#include "cmd/agent/pitr/restore.hpp"
#include "cmd/agent/pitr/restore_runner.hpp"
#include "cmd/agent/pitr/wal_archive.hpp"
#include "cmd/agent/verify/job_runners.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_verify.hpp"

namespace pellomar::agent::daemon {

Operations defaultOperations(link::AgentClient& a, platform::base::EnvLookup env, const Clock& clock) {
  Operations ops;
  workdir::TempDirSources workDir;
  workDir.env = std::move(env);
  ops.reapOrphanBasebackups = [] { return children::reapOrphanBasebackups(); };
  ops.sweepStaleScratch = [workDir, &clock](const std::string& ownTag) {
    return workdir::sweepStaleScratch(workDir, clock, ownTag);
  };
  ops.effectiveTempDir = [workDir] { return workdir::effectiveTempDir(workDir); };
  ops.warnIfRestoreBaseOnTmpfs = [&a] { pitr::warnIfRestoreBaseOnTmpfs(a); };
  ops.startUpgradeMonitorFromMarker = [&a] { link::startUpgradeMonitorFromMarker(a); };

  ops.heartbeatWithRetry = [&a](const std::string& operation, std::span<const Duration> delays) {
    return link::heartbeatWithRetry(a, operation, delays);
  };
  // A report queued while the console was away goes out after the first
  // heartbeat that reaches it again, not only at the next start.
  ops.sendQueuedBackupReports = [&a] {
    if (verify::reportsQueued(a)) verify::reconcileReports(a, verify::kRowCountManifestReport);
    if (road::backupCompletionsQueued(a)) road::reconcileBackupCompletions(a);
  };
  ops.heartbeat = [&a, send = ops.sendQueuedBackupReports] {
    Status st = link::heartbeat(a);
    if (st.ok()) send();
    if (st.ok() && verify::reportsQueued(a)) verify::reconcileReports(a);
    return st;
  };
  ops.resumeAgent = [&a] { link::resumeAgent(a); };

  ops.backfillKeyHash = [&a] { road::backfillKeyHash(a); };
  // Row counts before the successes that may wait for them; claims a dead
  // instance left go last: a job's own end, once queued, reaches the
  // console before word that it was cut off. All of it before this
  // instance claims anything: a claim token the dead instance left on disk
  // is asked with only by the first claim of its kind, after the records
  // were reported. A job with a record is closed by that report and its
  // token dropped, so it never runs twice; a job handed out before its
  // record was written has a token and no record, and asking with that
  // token hands the same job back, so none is left running unattended.
  ops.reconcileBackupCompletions = [&a] {
    verify::reconcileReports(a, verify::kRowCountManifestReport);
    road::reconcileBackupCompletions(a);
    verify::reconcileReports(a);
    verify::replayUnfinishedClaims(a);
  };

  ops.discoverDatabasesWithRetry = [&a](std::span<const Duration> delays) {
    return discovery::discoverDatabasesWithRetry(a, delays);
  };
  ops.registerDatabase = [&a](const std::string& name, const std::string& engine, std::optional<int> backupHour,
                              bool walArchive) -> Result<bool> {
    auto r = discovery::registerDatabase(a, name, engine, backupHour, walArchive);
    if (!r.status.ok()) return r.status.error();
    return r.owned;
  };
  ops.discoverFromCloud = [&a]() { return discovery::discoverFromCloud(a); };
  ops.mergeDatabases = [](const DatabaseList& base, const DatabaseList& console) {
    return discovery::mergeDatabases(base, console);
  };
  ops.shouldPollMySQLPITR = [&a](const DatabaseList& list) {
    return discovery::shouldPollMySQLPITR(dbclient::toolEnvironment(a).lookup(), list);
  };

  ops.setKnownDatabases = [&a](const DatabaseList& list) { link::setKnownDatabases(a, list); };
  // The long jobs' companions serve requests through the agent itself.
  a.serveBackupRequest = [&a](const Context& ctx, const DatabaseList& list) {
    road::runPendingBackupRequests(a, ctx, list);
  };
  // Served from the loop, the request's backup occupies the loop's task:
  // heartbeats of its own carry the console's controls to it meanwhile.
  ops.runPendingBackupRequests = [&a](const Context& ctx, const DatabaseList& list) {
    road::runPendingBackupRequests(a, ctx, list, road::requestHeartbeat::own);
  };

  ops.runBackups = [&a](const Context& ctx, const DatabaseList& list) { return road::runBackups(a, ctx, list); };
  ops.selectScheduledBackups = [merge = ops.mergeDatabases](const DatabaseList& current, const RefreshFn& refresh,
                                                            int hour) {
    return road::selectScheduledBackups(current, refresh, merge, hour);
  };

  ops.sweepVerifyDBs = [&a](const Context& ctx, const DatabaseList& list) { verify::sweepVerifyDBs(a, ctx, list); };
  auto runners = std::make_shared<verify::jobRunners>(a);
  ops.runPendingDrill = [runners](const Context& ctx, const DatabaseList& list) { runners->startDrill(ctx, list); };
  ops.runPendingRestoreToDB = [runners](const Context& ctx) { runners->startRestoreToDB(ctx); };
  // Restores to a point in time run off the loop on a runner of their own.
  auto pitrRestores = std::make_shared<pitr::pitrRestoreRunner>();
  ops.finishJobRunners = [runners, pitrRestores] {
    runners->wait();
    pitrRestores->wait();
    discovery::waitForBasebackupPolls();
  };

  ops.runPendingBasebackup = [&a](const Context& ctx) { pitr::runPendingBasebackup(a, ctx); };
  ops.runPendingMySQLBasebackup = [&a](const Context& ctx) { pitr::runPendingMySQLBasebackup(a, ctx); };
  ops.runPendingRestore = [&a, pitrRestores](const Context& ctx) {
    pitrRestores->start([&a, ctx] { pitr::runPendingRestore(a, ctx); });
  };
  ops.runPendingMySQLRestore = [&a, pitrRestores](const Context& ctx) {
    pitrRestores->follow([&a, ctx] { pitr::runPendingMySQLRestore(a, ctx); });
  };
  ops.dropWALSlot = [&a](const Context& ctx) { pitr::dropWALSlot(a, ctx); };
  // The runners as bound above, each started on a thread of its own.
  ops.pollPendingBasebackups = [&a, runPostgres = ops.runPendingBasebackup, runMySQL = ops.runPendingMySQLBasebackup](
                                   const Context& ctx, const DatabaseList& list) {
    discovery::pollPendingBasebackups(ctx, dbclient::toolEnvironment(a).lookup(), list, runPostgres, runMySQL);
  };
  return ops;
}

}  // namespace pellomar::agent::daemon
