#include <unistd.h>

#include <cmath>

#include "cmd/agent/daemon/run.hpp"
#include "cmd/agent/daemon/state.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_key_file.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/pitr/mysql_binlog.hpp"
#include "cmd/agent/pitr/wal_archive.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::daemon {

namespace text = platform::text;

namespace {

constexpr const char* kEncryptionKeyRequired =
    "encryption key required for upload mode.\n"
    "  Set PELLOMAR_ENCRYPTION_KEY (hex 256-bit, generate with: openssl rand -hex 32)\n"
    "  or PELLOMAR_KMS_PROVIDER=local|aws for BYOK envelope encryption.\n"
    "  Save the key — without it your backups are unrecoverable.";

int fatal(const std::string& message) {
  log::line(message);
  return 1;
}

std::string systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string h(buf);
  return h.empty() ? "unknown" : h;
}

// The trimmed option, else the host's machine identity.
std::string resolveMachineID(const link::Config& cfg) {
  if (auto v = text::trim_space(cfg.MachineID); !v.empty()) return std::string(v);
  return link::readMachineID();
}

bool blank(const std::string& s) { return text::trim_space(s).empty(); }

void logSettings(const Daemon& d) {
  const link::Config& c = d.cfg;
  log::printf("  server:             %s", c.ServerURL);
  if (!d.agent->machineID.empty()) log::printf("  machine id:         %s", d.agent->machineID);
  log::printf("  heartbeat interval: %v", c.HeartbeatInterval);
  if (c.BackupInterval.count() == 0) {
    log::line("  backup interval:    disabled");
  } else {
    log::printf("  backup interval:    %v", c.BackupInterval);
  }
  log::line("  backup engine:      per database (postgres uses pg_dump; mysql/mariadb uses mysqldump)");
  if (c.MultipartThreshold <= 0) {
    log::printf(
        "  WARNING: multipart-threshold=%d (<=0) disables resumable multipart uploads — backups above the proxy "
        "body-size cap (~2GB) will fail with HTTP 413; set --multipart-threshold to a positive value (default "
        "100MiB)",
        c.MultipartThreshold);
  }
  log::printf("  native engine mode: %s", c.NativeEngineMode);
  log::printf("  lock file:          %s", daemonLockFile(c, d.rt.env));
  if (!c.DiscoveryInclude.empty()) {
    std::string joined;
    for (const auto& n : c.DiscoveryInclude) joined += (joined.empty() ? "" : ",") + n;
    log::printf("  discovery include:  %s", joined);
  }
  log::printf("  dedup upload:       %t", c.Dedup);
  if (c.Dedup && text::ascii_lower(c.ServerURL).starts_with("http://")) {
    log::line("warning: dedup needs https: chunks are sent without agent encryption");
  }
}

// Steps 15 to 17: discovery, registration, and the WAL archive database.
void registerDatabases(Daemon& d) {
  const DatabaseList found = d.ops.discoverDatabasesWithRetry(link::discoveryRetryDelays);
  log::printf("discovered %d databases", found.size());
  for (const auto& db : found) log::printf("  - %s (%s)", db.Name, db.Engine);
  for (const auto& db : found) {
    auto owned = d.ops.registerDatabase(db.Name, db.Engine, db.BackupScheduleHour, false);
    if (!owned.ok()) {
      log::printf("warning: could not register %s: %v", db.Name, owned.error());
    } else if (!*owned) {
      log::printf("skipping %s: assigned to a different agent", db.Name);
      continue;
    }
    d.registered.push_back(db);
  }
  d.ops.setKnownDatabases(d.registered);

  const link::Config& c = d.cfg;
  if (!(c.WALArchive && c.Upload)) return;
  for (const auto& db : d.registered) {
    if (!link::isPostgresEngine(db.Engine)) continue;
    if (!blank(c.DatabaseID)) {
      // One more heartbeat, so that the console sees the pinned database.
      if (auto st = d.ops.heartbeat(); !st.ok()) {
        log::printf("warning: could not refresh WAL archive database_id %s after registration: %v", c.DatabaseID,
                    st.error());
      }
    } else if (auto r = d.ops.registerDatabase(db.Name, db.Engine, db.BackupScheduleHour, true); !r.ok()) {
      log::printf("warning: could not mark %s as WAL archive database: %v", db.Name, r.error());
    }
    break;
  }
}

// Step 18: the jobs queued for this agent at start.
void runPendingJobs(Daemon& d) {
  const link::Config& c = d.cfg;
  if (!c.Upload) return;
  d.ops.sweepVerifyDBs(d.ctx, d.registered);
  d.ops.runPendingDrill(d.ctx, d.registered);
  d.ops.runPendingBasebackup(d.ctx);
  if (d.ops.shouldPollMySQLPITR(d.registered)) d.ops.runPendingMySQLBasebackup(d.ctx);
  if (c.PITRRestore) {
    d.ops.runPendingRestore(d.ctx);
    d.ops.runPendingMySQLRestore(d.ctx);
  }
}

int oneShotEnd(Daemon& d) {
  const int failures = d.ops.runBackups(d.ctx, d.registered);
  // A drill claimed at start ends and reports before the single run does.
  if (d.ops.finishJobRunners) d.ops.finishJobRunners();
  // A success queued behind its row counts leaves with this run.
  if (d.ops.sendQueuedBackupReports) d.ops.sendQueuedBackupReports();
  if (failures > 0) {
    log::printf("--once: backup cycle completed with %d failure(s)", failures);
    return 1;
  }
  log::line("--once: single cycle complete, exiting");
  d.backupLock.release();
  return 0;
}

// The instance's scratch tag when no other run of this instance can be at
// work: both instance locks are held, the one this mode does not keep
// taken just for the look; else "" (only stale leftovers go). A one-shot
// run beside a daemon without a backup interval, or a daemon started while
// such a run is under way, keeps its hands off the other's files.
std::string ownScratchTagIfExclusive(Daemon& d) {
  LockFile daemonLock, backupLock;
  if (!d.daemonLock.held()) {
    if (auto l = acquireDaemonLock(d.cfg, d.rt.env); l.ok()) daemonLock = std::move(*l);
  }
  if (!d.backupLock.held()) {
    if (auto l = acquireBackupLock(d.cfg, d.rt.env); l.ok()) backupLock = std::move(*l);
  }
  const bool exclusive = (d.daemonLock.held() || daemonLock.held()) && (d.backupLock.held() || backupLock.held());
  return exclusive ? d.agent->scratchTag : std::string();
}

}  // namespace

int runAgent(Runtime& rt) {
  const link::LoadedConfig& opts = rt.options;
  Daemon d{rt, opts.config, nullptr, {}, {}, {}, Context::background(), {}, {}, {}};
  const link::Config& c = d.cfg;
  const bool daemonMode = !opts.once;

  // 1, 2: the instance locks.
  if (daemonMode) {
    auto lock = acquireDaemonLock(c, rt.env);
    if (!lock.ok()) return fatal(strf("another pellomar-agent daemon is running: %v", lock.error()));
    d.daemonLock = std::move(*lock);
  }
  if (opts.once || c.BackupInterval > Duration::zero()) {
    auto lock = acquireBackupLock(c, rt.env);
    if (!lock.ok()) return fatal(strf("another pellomar-agent backup is running: %v", lock.error()));
    d.backupLock = std::move(*lock);
  }

  // 3: the key provider, and the rule that uploads are encrypted.
  const crypto::KeySettings keySettings = crypto::ReadKeySettings(rt.env);
  auto kms = crypto::buildKMSProvider(keySettings);
  if (!kms.ok()) return fatal(strf("kms: %v", kms.error()));
  if (c.Upload && c.EncryptionKey.empty() && kms->provider == nullptr) return fatal(kEncryptionKeyRequired);

  // 4: identity and the AgentClient.
  d.agent = std::make_unique<link::AgentClient>();
  link::AgentClient& a = *d.agent;
  a.cfg = c;
  a.hostname = systemHostname();
  a.machineID = resolveMachineID(c);
  a.client = link::newConsoleClient(c);
  a.runMode = daemonMode ? "daemon" : "once";
  a.consoleConfig = std::make_shared<link::consoleConfigStore>();
  a.localBackupWorkersSet = opts.localBackupWorkersSet;
  a.jobTracker = std::make_shared<link::activeJobTracker>();
  a.encryption =
      std::make_shared<const crypto::Encryption>(std::move(*kms), c.EncryptionKey, keySettings.write_version);
  a.lastDiscoveryCount = -1;
  a.upgradeKey = rt.env("PELLOMAR_UPGRADE_KEY").value_or("");
  a.scratchTag = instanceKey(c);
  a.tools = std::make_shared<const dbclient::ToolEnvironment>(dbclient::ToolEnvironment::fromProcess());
  a.postgresServerConfigured = pitr::postgresServerConfigured(*a.tools);
  a.mysqlServerConfigured = pitr::mysqlServerConfigured(*a.tools);
  {
    // The console's key for this agent is kept where nothing else of the
    // instance's state lives apart from its queued reports.
    auto path = link::agentKeyFilePath(a, rt.env);
    if (!path.ok()) return fatal(strf("agent key file %s: %v", "agent.key", path.error()));
    auto keys = link::AgentKeyFile::open(*path);
    if (!keys.ok()) return fatal(strf("agent key file %s: %v", *path, keys.error()));
    a.agentKey = std::move(*keys);
  }
  d.ops = rt.makeOperations ? rt.makeOperations(a) : defaultOperations(a, rt.env, *rt.clock);

  // 5 to 9.
  log::printf("pellomar-agent %s starting", buildinfo::version());
  if (int n = d.ops.reapOrphanBasebackups(); n > 0) {
    log::printf("  reaped %d orphaned pg_basebackup process group(s) from a previous agent instance", n);
  }
  if (ScratchSweep s = d.ops.sweepStaleScratch(ownScratchTagIfExclusive(d)); s.count > 0) {
    log::printf("  swept %d stale scratch leftover(s) (%.1f MiB) from %s — a previous run crashed mid-backup", s.count,
                static_cast<double>(s.bytes) / 1048576.0, d.ops.effectiveTempDir());
  }
  if (c.PITRRestore) d.ops.warnIfRestoreBaseOnTmpfs();
  logSettings(d);

  // 10: the process context and the idle archive supervisors bound to it.
  auto [ctx, cancel] = rt.processContext.with_cancel();
  d.ctx = ctx;
  d.cancel = cancel;
  a.processContext = ctx;
  Operations* ops = &d.ops;
  link::AgentClient* agent = &a;
  a.walArchive = std::make_shared<link::walArchiveSupervisor>(
      ctx, [agent](const Context& c, const std::string& id) { return pitr::runWALArchive(*agent, c, id); },
      [ops] {
        // A fresh context: the process context may be cancelled by then.
        ops->dropWALSlot(Context::background());
      });
  a.mysqlBinlog = std::make_shared<link::mysqlBinlogSupervisor>(
      ctx, [agent](const Context& c, const std::string& id) { return pitr::runMySQLBinlogArchive(*agent, c, id); });
  if (rt.onClient) rt.onClient(a);

  // 11 to 13: first contact.
  d.ops.startUpgradeMonitorFromMarker();
  if (auto st = d.ops.heartbeatWithRetry("initial heartbeat", link::initialHeartbeatRetryDelays); !st.ok()) {
    if (d.ctx.done()) {
      // A signal during start-up: an orderly end, not a failure.
      log::line("shutting down");
      return 0;
    }
    return fatal(strf("initial heartbeat failed: %v", st.error()));
  }
  log::printf("connected to %s", c.ServerURL);

  // 14 to 18.
  d.ops.backfillKeyHash();
  d.ops.reconcileBackupCompletions();
  registerDatabases(d);
  runPendingJobs(d);

  if (!daemonMode) return oneShotEnd(d);
  return runLoop(d);
}

}  // namespace pellomar::agent::daemon
