/*
 * Reports the agent's state to the console and carries out what the answer says. Both sending
 * paths serialise one request, send it again if the console has dropped the agent's key, and pass
 * a parsed answer to applyHeartbeatConfig, which updates key, settings, archivers, storage target,
 * job controls and upgrade state in that order. One path is bound to a caller's context and treats
 * an unreadable answer as an error; the other waits and retries, and only logs it. Companion
 * threads keep heartbeats going during long jobs and hold a reference to the agent, which must
 * outlive them.
 */
#include "cmd/agent/link/heartbeat.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/archive_toggle.hpp"
#include "cmd/agent/link/backup_request_poll.hpp"
#include "cmd/agent/link/cached_target.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/link/upgrade_check.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_database.hpp"

namespace pellomar::agent::link {

// The callers build this once per heartbeat and reuse the serialised body for retries and for the
// send after a dropped key. State that changes in between is therefore reported by the next
// heartbeat.
agentHeartbeatRequest buildHeartbeatRequest(const AgentClient& a) {
  agentHeartbeatRequest r;
  r.hostname = a.hostname;
  r.machine_id = a.machineID;
  r.database_id = std::string(platform::text::trim_space(a.cfg.DatabaseID));
  r.version = buildinfo::version();
  // A running archiver is reported as on without asking the option or the switch; those decide
  // only while it is not running.
  if (a.walArchive && a.walArchive->isRunning()) {
    r.wal_archive_enabled = true;
  } else {
    // Switched off on the console, archiving stays off whatever the agent's
    // own option says; reporting the option would show it as on.
    const bool switchedOff = a.walArchive && a.walArchive->switchedOff();
    r.wal_archive_enabled = !switchedOff && a.cfg.reportsPostgresWALArchivingEnabled();
  }
  if (a.walArchive) r.wal_archive_error = a.walArchive->lastError();
  if (a.mysqlBinlog) r.mysql_binlog_archive_error = a.mysqlBinlog->lastError();
  r.run_mode = a.runMode;
  // Whole seconds rounded up: the console must never give up on a backup
  // before this agent does.
  if (a.cfg.BackupTimeout > Duration::zero()) {
    // A timeout of 90.5 s is sent as 91. A zero or negative timeout leaves the field at its
    // default.
    r.backup_timeout_seconds = std::chrono::ceil<std::chrono::seconds>(a.cfg.BackupTimeout).count();
  }
  {
    // Count and error are read under one lock so that they belong to the same discovery. While the
    // count is negative neither is sent, not even an error.
    std::lock_guard lock(a.discoveryMu);
    if (a.lastDiscoveryCount >= 0) {
      r.discovered_count = a.lastDiscoveryCount;
      r.discovery_error = a.lastDiscoveryError;
    }
  }
  r.rolled_back_from = rollbackToReport(a);
  return r;
}

// Three outcomes: an error for bytes that cannot be parsed, an empty optional when the parser
// finds no answer in them, and otherwise the response. The two sending paths treat the empty case
// differently, so it must stay distinct from an error.
Result<std::optional<heartbeatResponse>> parseHeartbeatResponse(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(auto r, wire::parseHeartbeatResponse(bytes));
  if (!r) return std::optional<heartbeatResponse>();
  return std::optional<heartbeatResponse>(heartbeatResponse{std::move(*r)});
}

namespace {

// The key travels as a header value: only visible ASCII, of a sane length.
bool usableAgentKey(std::string_view key) {
  if (key.size() > 256) return false;
  for (const char c : key) {
    // The range leaves out the space (0x20) and control characters such as CR and LF, which could
    // split a header. Bytes from 0x80 up fail as well, whether char is signed (below 0x21) or
    // unsigned (above 0x7e).
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

void adoptAgentKey(AgentClient& a, const std::string& key) {
  // An answer without a key leaves the stored one in place.
  if (key.empty()) return;
  if (!usableAgentKey(key)) {
    log::line("warning: ignoring an unusable agent key in the heartbeat answer");
    return;
  }
  if (!a.agentKey) {
    log::line("warning: the console issued an agent key, but this agent has no key store");
    return;
  }
  // A key repeated by the console is not written to the store again.
  if (a.agentKey->current() == key) return;
  // Until the key is stored the agent goes on without one; the console
  // issues a fresh key to the next heartbeat.
  if (Status st = a.agentKey->store(key); !st.ok())
    log::printf("warning: could not store the agent key: %v", st.error());
}

// The console's configuration as the settings the agent keeps.
std::optional<consoleConfig> fromConsole(const std::optional<wire::AgentConfig>& c) {
  // Kept apart from a configuration with empty fields: no value makes the store drop the
  // configuration in force.
  if (!c) return std::nullopt;
  return consoleConfig{.profile = c->Profile,
                       .cores = c->Cores,
                       .parallel_jobs = c->ParallelJobs,
                       .compression = c->Compression,
                       .compression_level = c->CompressionLevel,
                       .wal_archive = c->WALArchive,
                       .pitr_targets = c->PITRTargets};
}

std::string pitrTarget(const AgentClient& a, std::string_view engineKey) {
  return a.consoleConfig ? a.consoleConfig->pitrTarget(engineKey) : "";
}

// One switch drives both archivers. Both are switched on before either is started, and a failed
// WAL start does not keep the binlog start from being tried.
void applyArchiveToggle(AgentClient& a, bool on) {
  if (!on) {
    if (a.walArchive) a.walArchive->switchOff();
    if (a.mysqlBinlog) a.mysqlBinlog->switchOff();
    return;
  }
  if (a.walArchive) a.walArchive->switchOn();
  if (a.mysqlBinlog) a.mysqlBinlog->switchOn();
  // Every heartbeat answer repeats the switch: a reason not to start is
  // logged when it is new, and reported with each heartbeat.
  auto refused = [](archiveSupervisor* sup, const Error& err, const char* format) {
    // The comparison has to come before setLastError; the other way round the message would equal
    // itself and never be logged. Without a supervisor nothing remembers the reason, so it is
    // logged each time.
    if (sup == nullptr || sup->lastError() != err.message()) log::printf(format, err);
    if (sup != nullptr) sup->setLastError(err.message());
  };
  if (Status st = startWALArchiveFromConsole(a); !st.ok()) {
    refused(a.walArchive.get(), st.error(), "wal-archive: console toggle start failed: %v");
  }
  if (Status st = startMySQLBinlogFromConsole(a); !st.ok()) {
    refused(a.mysqlBinlog.get(), st.error(), "mysql-binlog-archive: console toggle start skipped: %v");
  }
}

// Runs after the toggle, so an archiver started by this very answer is pointed at its target too.
// The engines differ on an empty target: WAL archiving carries on unchanged, while a running
// binlog archiver is stopped.
void applyArchiveTargets(AgentClient& a) {
  if (a.walArchive && a.walArchive->isRunning()) {
    const std::string target = pitrTarget(a, "postgresql");
    if (!target.empty()) a.walArchive->retarget(target);
  }
  if (a.mysqlBinlog) {
    const std::string target = pitrTarget(a, "mysql");
    if (!target.empty()) {
      // A target for an archiver that is not running changes nothing here; starting is left to the
      // toggle.
      if (a.mysqlBinlog->isRunning()) a.mysqlBinlog->retarget(target);
    } else if (a.mysqlBinlog->isRunning()) {
      log::line("mysql-binlog-archive: PITR target cleared, stopping archiver");
      a.mysqlBinlog->stop();
      // buildHeartbeatRequest picks this text up as the binlog error, so the console can see why
      // archiving ended.
      a.mysqlBinlog->setLastError("PITR deaktiviert: keine Ziel-DB");
    }
  }
}

}  // namespace

// The order matters: the configuration must be in the store before the archive steps, because
// pitrTarget reads the targets from there. With the two swapped, archivers would follow the
// previous answer's targets.
void applyHeartbeatConfig(AgentClient& a, const heartbeatResponse* resp) {
  if (resp == nullptr) return;
  adoptAgentKey(a, resp->agent_key);
  if (a.consoleConfig) {
    // Every answer carries the configuration; only a new one is news.
    bool changed = false;
    if (auto kept = a.consoleConfig->apply(fromConsole(resp->config), &changed); kept && changed) {
      log::printf("console-config: applied (profile=%s cores=%d parallel_jobs=%d compression=%s level=%d)",
                  kept->profile, kept->cores, kept->parallel_jobs, kept->compression, kept->compression_level);
    }
  }
  // The switch has three states: on, off and not sent. When it is not sent, the archivers stay as
  // they are.
  if (resp->config && resp->config->WALArchive) applyArchiveToggle(a, *resp->config->WALArchive);
  applyArchiveTargets(a);
  if (!resp->target_revision.empty()) invalidateStorageTargetIfRevisionChanged(a, resp->target_revision);
  if (a.jobTracker) {
    for (const auto& [id, c] : resp->job_controls) a.jobTracker->applyControl(id, c.cancel, c.paused, c.priority);
    // The flag tells an empty list from one that was not sent. An empty list that was sent passes
    // an empty set, so every job counts as unlisted; with no list sent, the jobs are left alone.
    if (resp->job_controls_sent) {
      std::set<std::string, std::less<>> listed;
      for (const auto& [id, c] : resp->job_controls) listed.insert(id);
      a.jobTracker->resumeUnlisted(listed);
    }
  }
  checkUpgradeFromHeartbeat(a, *resp);
  // True because the console answered; the failure paths pass false.
  checkUpgradeRevert(a, true);
}

namespace {

// The console's answer that it no longer knows the key `sent` (the agent
// was deleted, or its key reset) while this identity may register again:
// the key is forgotten, so that the heartbeat sent again at once makes
// first contact with the installation key and receives a new one. True
// when the heartbeat is to be sent again. Of heartbeats that cross, only
// the one that forgets the key logs it.
bool registerAgainIfTold(AgentClient& a, const http::ClientResponse& resp, const std::string& sent) {
  // `sent` is the key that request carried, not the one stored now, since another heartbeat may
  // have replaced it meanwhile. A request without a key ends here, so first contact is not
  // repeated.
  if (sent.empty() || !a.agentKey || !wire::isRegisterAgain(resp.status, resp.body)) return false;
  auto forgot = a.agentKey->forget(sent);
  if (!forgot.ok()) {
    log::printf("warning: could not forget the agent key the console no longer knows: %v", forgot.error());
    // The rejected key is still in the store, so sending again would not lead to a new
    // registration.
    return false;
  }
  if (*forgot) {
    log::line("the console no longer knows this agent's key (agent deleted or key reset): registering again");
  }
  // Also reached when forget() found a different key or none: another heartbeat has already dealt
  // with the old one, and sending again picks up the present state.
  return true;
}

// A rollback the console has now been told of is not reported again.
void noteRollbackReported(AgentClient& a, const agentHeartbeatRequest& sent) {
  // Goes by what the request contained, so a rollback that appeared after it was built is not
  // marked as told.
  if (!sent.rolled_back_from.empty()) rollbackReported(a, sent.rolled_back_from);
}

Status heartbeatWithParent(AgentClient& a, const Context& parent) {
  const agentHeartbeatRequest hb = buildHeartbeatRequest(a);
  const std::string body = mustJSON(hb);
  const std::string url = a.cfg.ServerURL + std::string(kHeartbeatPath);
  std::string sent;
  // Each call builds a new request so that the headers are set afresh; the second send must not
  // carry the key just forgotten. Only the body is shared.
  auto send = [&]() -> Result<http::ClientResponse> {
    PLM_ASSIGN_OR_RETURN(agentRequest req,
                         newRequestWithParent(a, parent, apiRequestTimeout(a.cfg), "POST", url, body));
    req.http.headers.set("Content-Type", "application/json");
    setAgentHeaders(a, req.http);
    sent = std::string(req.http.headers.get("X-Agent-Key"));
    return doBufferedCancel(a, req);
  };
  auto resp = send();
  // At most one further send: its answer is not examined for another registration. It is skipped
  // once the parent context has ended.
  if (resp.ok() && registerAgainIfTold(a, *resp, sent) && !parent.done()) resp = send();
  Status st;
  std::optional<heartbeatResponse> parsed;
  if (!resp.ok()) {
    st = errorf("request %s: %w", kHeartbeatPath, resp.error());
  } else if (resp->status >= 400) {
    // Also covers an answer about an unknown key when no second send took place.
    st = errorf("request %s: HTTP %d", kHeartbeatPath, resp->status);
  } else if (auto p = parseHeartbeatResponse(resp->body); !p.ok()) {
    st = p.error();
  } else if (!*p) {
    st = Error("parse heartbeat response: empty answer");
  } else {
    parsed = std::move(*p);
  }
  if (!st.ok()) {
    // A heartbeat abandoned because its job ended says nothing about the
    // console.
    if (!parent.done()) checkUpgradeRevert(a, false);
    return st;
  }
  noteRollbackReported(a, hb);
  applyHeartbeatConfig(a, &*parsed);
  return Status();
}

}  // namespace

// The background context belongs to no job, so a failure here does reach the upgrade check.
Status heartbeat(AgentClient& a) { return heartbeatWithParent(a, Context::background()); }

Status heartbeatWithRetry(AgentClient& a, std::string_view operation, std::span<const Duration> delays,
                          const retryWaits& waits) {
  const agentHeartbeatRequest hb = buildHeartbeatRequest(a);
  const std::string body = mustJSON(hb);
  const std::string url = a.cfg.ServerURL + std::string(kHeartbeatPath);
  const Duration timeout = apiRequestTimeout(a.cfg);
  std::string sent;
  auto attempt = [&]() -> Result<http::ClientResponse> {
    PLM_ASSIGN_OR_RETURN(agentRequest req, newRequest(a, timeout, "POST", url, body));
    req.http.headers.set("Content-Type", "application/json");
    setAgentHeaders(a, req.http);
    sent = std::string(req.http.headers.get("X-Agent-Key"));
    return doBufferedCancelKeeping(a, req, kHeartbeatAnswerLimit);
  };
  auto resp = doAgentRequestWith429Retry(a.processContext, waits, operation, delays, attempt);
  // The second round goes through the whole retry schedule again, so the delays can be spent twice
  // in one call.
  if (resp.ok() && registerAgainIfTold(a, *resp, sent)) {
    resp = doAgentRequestWith429Retry(a.processContext, waits, operation, delays, attempt);
  }
  if (!resp.ok()) {
    checkUpgradeRevert(a, false);
    return resp.error();
  }
  if (resp->status >= 400) {
    checkUpgradeRevert(a, false);
    return errorf("request %s: HTTP %d", kHeartbeatPath, resp->status);
  }
  // Only up to the limit of the body is kept, while body_bytes gives its full size. This test must
  // precede parsing, or a cut-off answer would be read as a malformed one. The call still succeeds
  // because the console did answer, but nothing is applied and a reported rollback stays open.
  if (resp->body_bytes > kHeartbeatAnswerLimit) {
    log::printf("warning: could not parse heartbeat response: %v",
                Error(base::strf("parse heartbeat response: answer larger than %d bytes", kHeartbeatAnswerLimit)));
    return Status();
  }
  auto parsed = parseHeartbeatResponse(resp->body);
  if (!parsed.ok()) {
    log::printf("warning: could not parse heartbeat response: %v", parsed.error());
    return Status();
  }
  // An empty answer counts as success here and changes nothing, whereas heartbeatWithParent
  // returns an error for it.
  if (*parsed) {
    noteRollbackReported(a, hb);
    applyHeartbeatConfig(a, &**parsed);
  }
  return Status();
}

// Caps the period at one minute: an interval of 30 s stays 30 s, 300 s becomes 60 s, and zero or a
// negative value also gives 60 s.
Duration longJobHeartbeatPeriod(Duration heartbeatInterval) {
  if (heartbeatInterval > Duration::zero() && heartbeatInterval <= base::seconds(60)) return heartbeatInterval;
  return base::seconds(60);
}

// Sleeps first, so the first heartbeat goes out one period after the start. Cancelling the context
// ends the sleep and with it the loop. A failure is logged and the loop goes on; one that comes
// with the end of the context is not logged.
void keepHeartbeatDuringLongJob(AgentClient& a, const Context& ctx, std::string_view label) {
  const Duration period = longJobHeartbeatPeriod(a.cfg.HeartbeatInterval);
  while (ctx.sleep_for(period)) {
    if (Status st = heartbeatWithParent(a, ctx); !st.ok() && !ctx.done()) {
      log::printf("warning: %s heartbeat failed: %v", label, st.error());
    }
  }
}

heartbeatCompanion::heartbeatCompanion(AgentClient& a, const Context& ctx, std::string label) {
  std::pair<Context, Canceler> own = ctx.with_cancel();
  stop_ = own.second;
  // The thread owns the label, because keepHeartbeatDuringLongJob only holds a view of it. The
  // agent is held by reference and must live until the destructor has joined.
  task_ = std::thread([&a, job = own.first, label = std::move(label)] { keepHeartbeatDuringLongJob(a, job, label); });
}

heartbeatCompanion::~heartbeatCompanion() {
  // Cancel has to come before join: the loop ends only with its context, so joining first could
  // wait for as long as the caller's context lasts.
  stop_.cancel();
  task_.join();
}

// Both threads share one child context, which ends with the caller's context or with this object,
// whichever comes first.
longJobCompanions::longJobCompanions(AgentClient& a, const Context& ctx, std::string label) {
  auto cancellable = ctx.with_cancel();
  const Context own = cancellable.first;
  stop_ = cancellable.second;
  tasks_.emplace_back([&a, own, label = std::move(label)] { keepHeartbeatDuringLongJob(a, own, label); });
  tasks_.emplace_back([&a, own] { pollBackupRequestsDuringCycle(a, own); });
}

longJobCompanions::~longJobCompanions() {
  stop_.cancel();
  for (auto& t : tasks_) t.join();
}

std::unique_ptr<longJobCompanions> startLongJobCompanions(AgentClient& a, const Context& ctx, std::string label) {
  // The companions live as long as the returned pointer; a caller that drops it at once stops them
  // immediately.
  return std::make_unique<longJobCompanions>(a, ctx, std::move(label));
}

// A failure is only logged, so the caller cannot tell whether the databases were resumed.
void resumeAgent(AgentClient& a) {
  if (Status st = post(a, wire::kAgentResumePath, "{}"); !st.ok()) {
    log::printf("warning: could not resume agent databases: %v", st.error());
    return;
  }
  log::line("agent resumed: all databases set to active lifecycle");
}

}  // namespace pellomar::agent::link
