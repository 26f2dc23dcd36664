// POST /api/v1/agent/heartbeat: the agent's periodic sign of life. It
// creates the agent's row on first contact and refreshes it afterwards,
// hands a new agent its own key, refuses a paused or decommissioned one,
// and answers with the agent's configuration and the controls of the jobs
// it runs.
//
// Cost on the way of a known agent: two statements, the guard's key lookup
// and the one that refreshes the row and reads its configuration and job
// controls; no transaction spans them and no lock is taken. Each round trip
// to the database costs more than everything else the heartbeat does.
#include <map>
#include <nlohmann/json.hpp>

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

namespace json = platform::json;
using authifadapter::AgentHeartbeat;
using authifadapter::HealthIssue;

namespace {

constexpr size_t kHeartbeatBodyLimit = 1 << 20;

// What a heartbeat body says; keys the console does not know are ignored.
struct heartbeatRequest {
  std::string Hostname;
  std::string MachineID;
  AgentHeartbeat Facts;  // without the tenant
};

Result<std::string> stringField(const nlohmann::json& v, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(auto s, json::get_optional_string(v, key));
  return s.value_or("");
}

Result<heartbeatRequest> decodeHeartbeat(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json v, json::parse(body, kHeartbeatBodyLimit));
  if (!v.is_object()) return Error("heartbeat: not an object", json::ErrWrongType);
  heartbeatRequest req;
  AgentHeartbeat& f = req.Facts;
  PLM_ASSIGN_OR_RETURN(req.Hostname, stringField(v, "hostname"));
  PLM_ASSIGN_OR_RETURN(req.MachineID, stringField(v, "machine_id"));
  PLM_TRY(stringField(v, "database_id"));  // accepted, not used
  PLM_ASSIGN_OR_RETURN(f.Version, stringField(v, "version"));
  PLM_ASSIGN_OR_RETURN(auto walEnabled, json::get_optional_bool(v, "wal_archive_enabled"));
  f.WALArchiveEnabled = walEnabled.value_or(false);
  PLM_ASSIGN_OR_RETURN(f.WALArchiveError, stringField(v, "wal_archive_error"));
  PLM_ASSIGN_OR_RETURN(f.RunMode, stringField(v, "run_mode"));
  PLM_ASSIGN_OR_RETURN(f.BackupIntervalSeconds, json::get_optional_int64(v, "backup_interval_seconds"));
  PLM_ASSIGN_OR_RETURN(f.EngineRevision, stringField(v, "engine_revision"));
  PLM_ASSIGN_OR_RETURN(f.DiscoveredCount, json::get_optional_int64(v, "discovered_count"));
  // The column holds a 32-bit count; a larger one is no count of databases.
  if (f.DiscoveredCount && (*f.DiscoveredCount < INT32_MIN || *f.DiscoveredCount > INT32_MAX)) {
    return Error("heartbeat: discovered_count out of range", json::ErrWrongType);
  }
  PLM_ASSIGN_OR_RETURN(f.DiscoveryError, stringField(v, "discovery_error"));
  if (const auto it = v.find("health"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error("heartbeat: health is not an array", json::ErrWrongType);
    for (const nlohmann::json& issue : *it) {
      if (!issue.is_object()) return Error("heartbeat: a health issue is not an object", json::ErrWrongType);
      HealthIssue h;
      PLM_ASSIGN_OR_RETURN(h.Code, stringField(issue, "code"));
      PLM_ASSIGN_OR_RETURN(h.Message, stringField(issue, "message"));
      f.Health.push_back(std::move(h));
    }
  }
  return req;
}

// {"accepted":false,"lifecycle_status":…}: the answer to an agent that may
// not work.
std::string refusal(std::string_view state) {
  json::Writer j;
  j.begin_object();
  j.field("accepted", false);
  j.field("lifecycle_status", state);
  j.end_object();
  return j.take();
}

}  // namespace

void AgentGatewayRoutes::handleAgentHeartbeat(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "authentication required");
  const platform::id::UUID tenant = caller.TenantID;

  auto body = r.read_body(kHeartbeatBodyLimit);
  auto req = body.ok() ? decodeHeartbeat(*body) : Result<heartbeatRequest>(body.error());
  if (!req.ok()) return writeAgentError(w, 400, "invalid request body");

  // The facts come from the body, else from the identity headers.
  std::string machineID = req->MachineID.empty() ? std::string(r.header("X-Agent-Machine-ID")) : req->MachineID;
  std::string hostname = req->Hostname.empty() ? std::string(r.header("X-Agent-Hostname")) : req->Hostname;
  // With its key the agent is who the key says; without one the body names
  // it, and the store lets that pass only while its key is unconfirmed.
  const bool keyed = !caller.AgentID.empty();
  const std::string id = keyed ? caller.AgentID : agentIdentity(machineID, hostname, tenant);

  std::string newKey;
  std::optional<std::string> issueHash;
  if (!keyed) {
    auto raw = platform::crypto::random_hex(kKeyRandomBytes, core_.random());
    if (!raw.ok()) {
      log::printf("[heartbeat] agent key (tenant=%s agent=%s): %v", tenant.str(), id, raw.error());
      return writeAgentError(w, 500, "could not register agent");
    }
    newKey = std::string(kAgentKeyPrefix) + *raw;
    issueHash = platform::crypto::sha256_hex(newKey);
  }

  req->Facts.TenantID = tenant;
  auto reg = core_.svc().RegisterAgentHeartbeat(r.context(), id, machineID, hostname, req->Facts, issueHash);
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
    return writeAgentJSON(w, 403, refusal(reg->LifecycleStatus));
  }
  // The configuration and the job controls came with the refreshed row; a
  // part that cannot be read is sent as nothing set.
  if (reg->ConfigError) log::printf("[heartbeat] GetAgentConfig(%s): %v", id, *reg->ConfigError);
  if (reg->JobControlsError) log::printf("[heartbeat] ActiveJobControls(%s): %v", tenant.str(), *reg->JobControlsError);
  // Keyed by the job's UUID text, so the answer lists them in order.
  std::map<std::string, authifadapter::JobControl> controls;
  for (auto& c : reg->JobControls) controls[c.JobID.str()] = std::move(c);

  // Keys in ascending order, as the answer has always been.
  json::Writer j;
  j.begin_object();
  j.field("accepted", true);
  if (!newKey.empty()) j.field("agent_key", newKey);
  j.key("config");
  j.raw(authifadapter::encodeAgentConfig(reg->Config));
  j.key("job_controls");
  j.begin_object();
  for (const auto& [jobID, c] : controls) {
    j.key(jobID);
    j.begin_object();
    j.field("cancel", c.Cancel);
    j.field("paused", c.Paused);
    j.field("priority", c.Priority);
    j.end_object();
  }
  j.end_object();
  j.field("lifecycle_status", reg->LifecycleStatus);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
