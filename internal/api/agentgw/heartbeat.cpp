// POST /api/v1/agent/heartbeat: the agent's periodic sign of life. It
// creates the agent's row on first contact and refreshes it afterwards,
// hands a new agent its own key, refuses a paused or decommissioned one,
// answers with the agent's configuration and the controls of the jobs it
// runs, drives the rollback watchdog of staged upgrades and offers canary
// agents their channel's target version. An agent that moved back from a
// release it could not run says so, which halts its channel as a release
// that falls silent does.
//
// Cost on the way of a known agent: the guard's key lookup and the one
// statement that refreshes the row, records or confirms its version jump,
// reads the watchdog's candidates and the row's configuration, channel and
// job controls; then, only when a silent agent's grace is over, the halts,
// and the halt and target lookups for a canary agent. No transaction spans
// them and no lock is taken. Each round trip to the database costs more
// than everything else the heartbeat does.
#include "internal/wire/heartbeat.hpp"

#include <algorithm>
#include <cstdint>

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/upgrade_manifest.hpp"

namespace pellomar::api {

namespace json = platform::json;
using authifadapter::AgentHeartbeat;
using authifadapter::HealthIssue;

namespace {

// The store's form of what a heartbeat body reports, without the tenant.
AgentHeartbeat factsOf(const wire::agentHeartbeatRequest& req) {
  AgentHeartbeat f;
  f.Version = req.version;
  f.RunMode = req.run_mode;
  f.BackupIntervalSeconds = req.backup_interval_seconds;
  // The agent falls back to its default for a limit that is not positive,
  // as the console does for one not reported; a longer one than the column
  // holds is as good as none.
  if (req.backup_timeout_seconds && *req.backup_timeout_seconds > 0) {
    f.BackupTimeoutSeconds = std::min<int64_t>(*req.backup_timeout_seconds, INT32_MAX);
  }
  f.EngineRevision = req.engine_revision;
  f.WALArchiveEnabled = req.wal_archive_enabled;
  f.WALArchiveError = req.wal_archive_error;
  f.MySQLBinlogArchiveError = req.mysql_binlog_archive_error;
  f.DiscoveredCount = req.discovered_count;
  f.DiscoveryError = req.discovery_error;
  for (const wire::heartbeatHealthIssue& h : req.health) f.Health.push_back(HealthIssue{h.code, h.message});
  return f;
}

// The agents table keeps the host name and the version in columns of
// bounded length.
constexpr size_t kMaxHostnameChars = 255;
constexpr size_t kMaxVersionChars = 50;

// Why a reported fact cannot be stored as text ("hostname: more than 255
// characters"), or empty. PostgreSQL stores no NUL byte and no invalid
// UTF-8, so such a value is the agent's fault, not the console's.
std::string heartbeatTextProblem(const wire::agentHeartbeatRequest& req, std::string_view machineID,
                                 std::string_view hostname) {
  namespace ptext = platform::text;
  if (ptext::valid_utf8(hostname) && ptext::utf8_length(hostname) > kMaxHostnameChars) {
    return base::strf("hostname: more than %d characters", kMaxHostnameChars);
  }
  if (ptext::valid_utf8(req.version) && ptext::utf8_length(req.version) > kMaxVersionChars) {
    return base::strf("version: more than %d characters", kMaxVersionChars);
  }
  std::vector<std::pair<std::string_view, std::string_view>> texts = {
      {"hostname", hostname},
      {"machine_id", machineID},
      {"version", req.version},
      {"run_mode", req.run_mode},
      {"engine_revision", req.engine_revision},
      {"wal_archive_error", req.wal_archive_error},
      {"mysql_binlog_archive_error", req.mysql_binlog_archive_error},
      {"discovery_error", req.discovery_error},
  };
  for (const wire::heartbeatHealthIssue& h : req.health) {
    texts.emplace_back("health.code", h.code);
    texts.emplace_back("health.message", h.message);
  }
  for (const auto& [name, text] : texts) {
    if (text.find('\0') != std::string_view::npos) return base::strf("%s: contains a NUL byte", name);
    if (!ptext::valid_utf8(text)) return base::strf("%s: not valid UTF-8", name);
  }
  return std::string();
}

}  // namespace

void AgentGatewayRoutes::handleAgentHeartbeat(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "authentication required");
  const platform::id::UUID tenant = caller.TenantID;

  auto body = r.read_body(wire::kHeartbeatRequestLimit);
  auto req = body.ok() ? wire::decodeHeartbeatRequest(*body) : Result<wire::agentHeartbeatRequest>(body.error());
  if (!req.ok()) return writeAgentError(w, 400, "invalid request body");

  // The facts come from the body, else from the identity headers.
  std::string machineID = req->machine_id.empty() ? std::string(r.header("X-Agent-Machine-ID")) : req->machine_id;
  std::string hostname = req->hostname.empty() ? std::string(r.header("X-Agent-Hostname")) : req->hostname;
  if (std::string problem = heartbeatTextProblem(*req, machineID, hostname); !problem.empty()) {
    return writeAgentError(w, 400, "invalid request body: " + problem);
  }
  // With its key the agent is who the key says; without one the body names
  // it, and the store lets that pass only while its key is unconfirmed.
  const bool keyed = !caller.AgentID.empty();
  const std::string id = keyed ? caller.AgentID : agentIdentity(machineID, hostname, tenant);

  std::string newKey;
  std::optional<std::string> issueHash;
  if (!keyed) {
    auto key = newAgentKey(core_.random());
    if (!key.ok()) {
      log::printf("[heartbeat] agent key (tenant=%s agent=%s): %v", tenant.str(), id, key.error());
      return writeAgentError(w, 500, "could not register agent");
    }
    newKey = std::move(*key);
    issueHash = platform::crypto::sha256_hex(newKey);
  }

  AgentHeartbeat facts = factsOf(*req);
  facts.TenantID = tenant;
  // The watchdog's time is the console's; the row's times are the database's.
  const TimePoint now = core_.clock().now();
  auto reg = core_.svc().agents().RegisterAgentHeartbeat(r.context(), id, machineID, hostname, facts, issueHash, now);
  if (!reg.ok()) {
    if (is(reg.error(), authifadapter::ErrAgentKeyRequired)) {
      // Either another host claims the identity, or the agent lost its key
      // file and needs an operator to reset its key.
      log::printf("[heartbeat] refused without agent key (tenant=%s agent=%s): its key is confirmed", tenant.str(), id);
      return writeAgentError(w, 401, "agent key required");
    }
    log::printf("[heartbeat] RegisterAgent (tenant=%s agent=%s): %v", tenant.str(), id, reg.error());
    return writeAgentError(w, 500, "could not register agent");
  }
  if (!reg->Active) {
    // The row was refreshed all the same; the fresh key, if any, is never
    // told and the next heartbeat without one gets another.
    return writeAgentJSON(w, 403, agentgw::encode(wire::heartbeatResponse{.lifecycle_status = reg->LifecycleStatus}));
  }
  haltSilentAgents(r, tenant, now, *reg);
  haltRolledBackRelease(r, tenant, id, now, *req, reg->UpgradeChannel);
  // The configuration and the job controls came with the refreshed row; a
  // part that cannot be read is sent as nothing set.
  if (reg->ConfigError) log::printf("[heartbeat] GetAgentConfig(%s): %v", id, *reg->ConfigError);
  if (reg->JobControlsError) log::printf("[heartbeat] ActiveJobControls(%s): %v", tenant.str(), *reg->JobControlsError);
  wire::heartbeatResponse resp{.accepted = true,
                               .lifecycle_status = reg->LifecycleStatus,
                               .config = std::move(reg->Config),
                               .job_controls_sent = true,
                               .agent_key = newKey};
  // Keyed by the job's UUID text, so the answer lists them in order.
  for (const auto& c : reg->JobControls) {
    resp.job_controls[c.JobID.str()] = {.cancel = c.Cancel, .paused = c.Paused, .priority = c.Priority};
  }
  resp.upgrade = upgradeOffer(r, tenant, reg->UpgradeChannel, req->version);
  writeAgentJSON(w, 200, agentgw::encode(resp));
}

void AgentGatewayRoutes::haltSilentAgents(const http::Request& r, const platform::id::UUID& tenant, TimePoint now,
                                          const authifadapter::RegisteredAgent& reg) {
  if (reg.PendingJumpsError) {
    log::printf("[watchdog] CheckAndHaltRollout: %v", *reg.PendingJumpsError);
    return;
  }
  if (reg.PendingJumps.empty()) return;
  if (auto n = core_.svc().fleet().HaltOfflineCandidates(r.context(), tenant, now, reg.PendingJumps); !n.ok()) {
    log::printf("[watchdog] CheckAndHaltRollout: %v", n.error());
  }
}

void AgentGatewayRoutes::haltRolledBackRelease(const http::Request& r, const platform::id::UUID& tenant,
                                               const std::string& id, TimePoint now,
                                               const wire::agentHeartbeatRequest& req, const std::string& channel) {
  const std::string& from = req.rolled_back_from;
  // A release the agent runs again is no rollback from it.
  if (from.empty() || wire::normalizeUpgradeVersion(from) == wire::normalizeUpgradeVersion(req.version)) return;
  // Before the offer: the halt keeps the release from the channel's other
  // agents, and this one is offered nothing it would refuse.
  if (Status st = core_.svc().fleet().RecordAgentRollback(r.context(), tenant, id, from, req.version, channel, now);
      !st.ok()) {
    log::printf("[watchdog] RecordAgentRollback(%s %s→%s): %v", id, from, req.version, st.error());
  }
}

std::optional<wire::upgradeInstruction> AgentGatewayRoutes::upgradeOffer(const http::Request& r,
                                                                         const platform::id::UUID& tenant,
                                                                         const std::string& channel,
                                                                         const std::string& reported) {
  const authifadapter::Service& svc = core_.svc();
  if (channel != "canary") return std::nullopt;
  if (svc.fleet().IsRolloutHalted(r.context(), tenant, channel)) return std::nullopt;
  const std::string target = svc.fleet().GetFleetUpgradeTarget(r.context(), tenant, "canary");
  if (target.empty()) return std::nullopt;
  // "v1.3.3" and "1.3.3" are one release: offering it again would reinstall
  // it, with a restart, at every heartbeat.
  if (!reported.empty() && wire::normalizeUpgradeVersion(target) == wire::normalizeUpgradeVersion(reported)) {
    return std::nullopt;
  }
  return wire::upgradeInstruction{.target_version = target, .channel = channel};
}

}  // namespace pellomar::api
