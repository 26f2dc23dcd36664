#include "cmd/agent/link/heartbeat.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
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
#include "internal/platform/json/parse.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

namespace pjson = platform::json;
using Json = nlohmann::json;

void writeJSON(pjson::Writer& w, const agentHeartbeatRequest& r) {
  w.begin_object();
  w.field("hostname", r.hostname);
  w.field("machine_id", r.machine_id);
  if (!r.database_id.empty()) w.field("database_id", r.database_id);
  w.field("version", r.version);
  w.field("wal_archive_enabled", r.wal_archive_enabled);
  if (!r.wal_archive_error.empty()) w.field("wal_archive_error", r.wal_archive_error);
  if (!r.mysql_binlog_archive_error.empty()) w.field("mysql_binlog_archive_error", r.mysql_binlog_archive_error);
  if (!r.run_mode.empty()) w.field("run_mode", r.run_mode);
  if (r.discovered_count) {
    w.field("discovered_count", *r.discovered_count);
    w.field("discovery_error", r.discovery_error);
  }
  w.end_object();
}

agentHeartbeatRequest buildHeartbeatRequest(const AgentClient& a) {
  agentHeartbeatRequest r;
  r.hostname = a.hostname;
  r.machine_id = a.machineID;
  r.database_id = std::string(platform::text::trim_space(a.cfg.DatabaseID));
  r.version = buildinfo::version();
  if (a.walArchive && a.walArchive->isRunning()) {
    r.wal_archive_enabled = true;
  } else {
    r.wal_archive_enabled = a.cfg.reportsPostgresWALArchivingEnabled();
  }
  if (a.walArchive) r.wal_archive_error = a.walArchive->lastError();
  if (a.mysqlBinlog) r.mysql_binlog_archive_error = a.mysqlBinlog->lastError();
  r.run_mode = a.runMode;
  {
    std::lock_guard lock(a.discoveryMu);
    if (a.lastDiscoveryCount >= 0) {
      r.discovered_count = a.lastDiscoveryCount;
      r.discovery_error = a.lastDiscoveryError;
    }
  }
  return r;
}

namespace {

// Readers of one member of an object from the console: absent and null
// leave `out` as it is; a value of another type is an error naming the key.
const Json* member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// `get` is the typed reader of platform/json for the field's type.
template <class T, class Get>
Status readField(const Json& obj, const char* key, T& out, Get get) {
  if (member(obj, key) == nullptr) return Status();
  PLM_ASSIGN_OR_RETURN(out, get(obj, key));
  return Status();
}

Status readString(const Json& obj, const char* key, std::string& out) {
  return readField(obj, key, out, pjson::get_string);
}
Status readBool(const Json& obj, const char* key, bool& out) { return readField(obj, key, out, pjson::get_bool); }
Status readInt(const Json& obj, const char* key, int64_t& out) { return readField(obj, key, out, pjson::get_int64); }

// The object under `key`, or null when absent; another type is an error.
Result<const Json*> readObject(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Error(base::strf("json: field %q is not an object", key), pjson::ErrWrongType);
  return v;
}

Result<consoleConfig> readConsoleConfig(const Json& obj) {
  consoleConfig c;
  PLM_TRY(readString(obj, "profile", c.profile));
  PLM_TRY(readInt(obj, "cores", c.cores));
  PLM_TRY(readInt(obj, "parallel_jobs", c.parallel_jobs));
  PLM_TRY(readString(obj, "compression", c.compression));
  PLM_TRY(readInt(obj, "compression_level", c.compression_level));
  if (member(obj, "wal_archive") != nullptr) {
    PLM_ASSIGN_OR_RETURN(c.wal_archive, pjson::get_bool(obj, "wal_archive"));
  }
  PLM_ASSIGN_OR_RETURN(const Json* targets, readObject(obj, "pitr_targets"));
  if (targets != nullptr) {
    for (const auto& [engine, id] : targets->items()) {
      if (id.is_null()) continue;
      if (!id.is_string()) {
        return Error(base::strf("json: field %q: target %q is not a string", "pitr_targets", engine),
                     pjson::ErrWrongType);
      }
      c.pitr_targets[engine] = id.get<std::string>();
    }
  }
  return c;
}

Result<jobControl> readJobControl(const Json& obj) {
  jobControl c;
  PLM_TRY(readBool(obj, "cancel", c.cancel));
  PLM_TRY(readBool(obj, "paused", c.paused));
  PLM_TRY(readString(obj, "priority", c.priority));
  return c;
}

Result<heartbeatResponse> readResponse(const Json& doc) {
  heartbeatResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return Error("json: the answer is not an object", pjson::ErrWrongType);
  PLM_TRY(readBool(doc, "accepted", r.accepted));
  PLM_TRY(readString(doc, "lifecycle_status", r.lifecycle_status));
  PLM_ASSIGN_OR_RETURN(const Json* config, readObject(doc, "config"));
  if (config != nullptr) {
    auto c = readConsoleConfig(*config);
    if (!c.ok()) return errorf("config: %w", c.error());
    r.config = std::move(c).value();
  }
  PLM_ASSIGN_OR_RETURN(const Json* controls, readObject(doc, "job_controls"));
  if (controls != nullptr) {
    r.job_controls_sent = true;
    for (const auto& [id, v] : controls->items()) {
      if (v.is_null()) {
        // A control with nothing set: the job runs.
        r.job_controls[id] = jobControl{};
        continue;
      }
      if (!v.is_object()) {
        return Error(base::strf("json: field %q: control %q is not an object", "job_controls", id),
                     pjson::ErrWrongType);
      }
      auto c = readJobControl(v);
      if (!c.ok()) return errorf("job_controls %q: %w", id, c.error());
      r.job_controls[id] = std::move(c).value();
    }
  }
  PLM_TRY(readString(doc, "target_revision", r.target_revision));
  PLM_ASSIGN_OR_RETURN(const Json* upgrade, readObject(doc, "upgrade"));
  if (upgrade != nullptr) {
    upgradeInstruction u;
    Status st = readString(*upgrade, "target_version", u.target_version);
    if (st.ok()) st = readString(*upgrade, "channel", u.channel);
    if (!st.ok()) return errorf("upgrade: %w", st.error());
    r.upgrade = std::move(u);
  }
  PLM_TRY(readString(doc, "agent_key", r.agent_key));
  return r;
}

}  // namespace

Result<std::optional<heartbeatResponse>> parseHeartbeatResponse(std::string_view bytes) {
  if (bytes.empty()) return std::optional<heartbeatResponse>();
  auto doc = pjson::parse(bytes, bytes.size());
  if (!doc.ok()) return errorf("parse heartbeat response: %w", doc.error());
  auto r = readResponse(*doc);
  if (!r.ok()) return errorf("parse heartbeat response: %w", r.error());
  return std::optional<heartbeatResponse>(std::move(r).value());
}

namespace {

// The key travels as a header value: only visible ASCII, of a sane length.
bool usableAgentKey(std::string_view key) {
  if (key.size() > 256) return false;
  for (const char c : key) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

void adoptAgentKey(AgentClient& a, const std::string& key) {
  if (key.empty()) return;
  if (!usableAgentKey(key)) {
    log::line("warning: ignoring an unusable agent key in the heartbeat answer");
    return;
  }
  if (!a.agentKey) {
    log::line("warning: the console issued an agent key, but this agent has no key store");
    return;
  }
  if (a.agentKey->current() == key) return;
  // Until the key is stored the agent goes on without one; the console
  // issues a fresh key to the next heartbeat.
  if (Status st = a.agentKey->store(key); !st.ok())
    log::printf("warning: could not store the agent key: %v", st.error());
}

std::string pitrTarget(const AgentClient& a, std::string_view engineKey) {
  return a.consoleConfig ? a.consoleConfig->pitrTarget(engineKey) : "";
}

void applyArchiveToggle(AgentClient& a, bool on) {
  if (!on) {
    if (a.walArchive) a.walArchive->stop();
    if (a.mysqlBinlog) a.mysqlBinlog->stop();
    return;
  }
  if (Status st = startWALArchiveFromConsole(a); !st.ok()) {
    log::printf("wal-archive: console toggle start failed: %v", st.error());
    if (a.walArchive) a.walArchive->setLastError(st.error().message());
  }
  if (Status st = startMySQLBinlogFromConsole(a); !st.ok()) {
    log::printf("mysql-binlog-archive: console toggle start skipped: %v", st.error());
    if (a.mysqlBinlog) a.mysqlBinlog->setLastError(st.error().message());
  }
}

void applyArchiveTargets(AgentClient& a) {
  if (a.walArchive && a.walArchive->isRunning()) {
    const std::string target = pitrTarget(a, "postgresql");
    if (!target.empty()) a.walArchive->retarget(target);
  }
  if (a.mysqlBinlog) {
    const std::string target = pitrTarget(a, "mysql");
    if (!target.empty()) {
      if (a.mysqlBinlog->isRunning()) a.mysqlBinlog->retarget(target);
    } else if (a.mysqlBinlog->isRunning()) {
      log::line("mysql-binlog-archive: PITR target cleared, stopping archiver");
      a.mysqlBinlog->stop();
      a.mysqlBinlog->setLastError("PITR deaktiviert: keine Ziel-DB");
    }
  }
}

}  // namespace

void applyHeartbeatConfig(AgentClient& a, const heartbeatResponse* resp) {
  if (resp == nullptr) return;
  adoptAgentKey(a, resp->agent_key);
  if (a.consoleConfig) {
    if (auto kept = a.consoleConfig->apply(resp->config)) {
      log::printf("console-config: applied (profile=%s cores=%d parallel_jobs=%d compression=%s level=%d)",
                  kept->profile, kept->cores, kept->parallel_jobs, kept->compression, kept->compression_level);
    }
  }
  if (resp->config && resp->config->wal_archive) applyArchiveToggle(a, *resp->config->wal_archive);
  applyArchiveTargets(a);
  if (!resp->target_revision.empty()) invalidateStorageTargetIfRevisionChanged(a, resp->target_revision);
  if (a.jobTracker) {
    for (const auto& [id, c] : resp->job_controls) a.jobTracker->applyControl(id, c.cancel, c.paused, c.priority);
    if (resp->job_controls_sent) {
      std::set<std::string, std::less<>> listed;
      for (const auto& [id, c] : resp->job_controls) listed.insert(id);
      a.jobTracker->resumeUnlisted(listed);
    }
  }
  checkUpgradeFromHeartbeat(a, *resp);
  checkUpgradeRevert(a, true);
}

namespace {

Status heartbeatWithParent(AgentClient& a, const Context& parent) {
  const std::string body = mustJSON(buildHeartbeatRequest(a));
  std::optional<heartbeatResponse> resp;
  Status st = postWithParent(a, parent, kHeartbeatPath, body, [&](std::string_view answer) -> Status {
    PLM_ASSIGN_OR_RETURN(resp, parseHeartbeatResponse(answer));
    if (!resp) return Error("parse heartbeat response: empty answer");
    return Status();
  });
  if (!st.ok()) {
    // A heartbeat abandoned because its job ended says nothing about the
    // console.
    if (!parent.done()) checkUpgradeRevert(a, false);
    return st;
  }
  applyHeartbeatConfig(a, &*resp);
  return Status();
}

}  // namespace

Status heartbeat(AgentClient& a) { return heartbeatWithParent(a, Context::background()); }

Status heartbeatWithRetry(AgentClient& a, std::string_view operation, std::span<const Duration> delays,
                          const retryWaits& waits) {
  const std::string body = mustJSON(buildHeartbeatRequest(a));
  const std::string url = a.cfg.ServerURL + std::string(kHeartbeatPath);
  const Duration timeout = apiRequestTimeout(a.cfg);
  auto attempt = [&]() -> Result<http::ClientResponse> {
    PLM_ASSIGN_OR_RETURN(agentRequest req, newRequest(a, timeout, "POST", url, body));
    req.http.headers.set("Content-Type", "application/json");
    setAgentHeaders(a, req.http);
    return doBufferedCancelKeeping(a, req, kHeartbeatAnswerLimit);
  };
  auto resp = doAgentRequestWith429Retry(a.processContext, waits, operation, delays, attempt);
  if (!resp.ok()) {
    checkUpgradeRevert(a, false);
    return resp.error();
  }
  if (resp->status >= 400) {
    checkUpgradeRevert(a, false);
    return errorf("request %s: HTTP %d", kHeartbeatPath, resp->status);
  }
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
  if (*parsed) applyHeartbeatConfig(a, &**parsed);
  return Status();
}

Duration longJobHeartbeatPeriod(Duration heartbeatInterval) {
  if (heartbeatInterval > Duration::zero() && heartbeatInterval <= base::seconds(60)) return heartbeatInterval;
  return base::seconds(60);
}

void keepHeartbeatDuringLongJob(AgentClient& a, const Context& ctx, std::string_view label) {
  const Duration period = longJobHeartbeatPeriod(a.cfg.HeartbeatInterval);
  while (ctx.sleep_for(period)) {
    if (Status st = heartbeatWithParent(a, ctx); !st.ok() && !ctx.done()) {
      log::printf("warning: %s heartbeat failed: %v", label, st.error());
    }
  }
}

longJobCompanions::longJobCompanions(AgentClient& a, const Context& ctx, std::string label) {
  auto [own, stop] = ctx.with_cancel();
  stop_ = stop;
  tasks_.emplace_back([&a, own, label = std::move(label)] { keepHeartbeatDuringLongJob(a, own, label); });
  tasks_.emplace_back([&a, own] { pollBackupRequestsDuringCycle(a, own); });
}

longJobCompanions::~longJobCompanions() {
  stop_.cancel();
  for (auto& t : tasks_) t.join();
}

std::unique_ptr<longJobCompanions> startLongJobCompanions(AgentClient& a, const Context& ctx, std::string label) {
  return std::make_unique<longJobCompanions>(a, ctx, std::move(label));
}

void resumeAgent(AgentClient& a) {
  if (Status st = post(a, "/api/v1/agent/resume", "{}"); !st.ok()) {
    log::printf("warning: could not resume agent databases: %v", st.error());
    return;
  }
  log::line("agent resumed: all databases set to active lifecycle");
}

}  // namespace pellomar::agent::link
