// POST /api/v1/agents/register: the explicit registration of an agent. A
// new agent brings a single-use enrollment token, which the registration
// consumes, and receives its own key once; an agent that is known already
// re-registers only with that key.
#include <nlohmann/json.hpp>

#include "internal/api/enroll/enroll_routes.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

namespace {

constexpr size_t kRegisterBodyLimit = 1 << 20;

struct agentRegisterRequest {
  std::string agent_id, machine_id, hostname, version, run_mode, engine_revision, enrollment_token;
};

struct agentRegisterResponse {
  bool accepted = false;
  std::string lifecycle_status;
  std::string message;
  std::string agent_key;  // a new agent's own key, told once
};

Result<agentRegisterRequest> decodeRegisterRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json j, platform::json::parse(body, kRegisterBodyLimit));
  if (!j.is_object()) return Error("not an object");
  agentRegisterRequest req;
  const std::pair<const char*, std::string*> keys[] = {
      {"agent_id", &req.agent_id},
      {"machine_id", &req.machine_id},
      {"hostname", &req.hostname},
      {"version", &req.version},
      {"run_mode", &req.run_mode},
      {"engine_revision", &req.engine_revision},
      {"enrollment_token", &req.enrollment_token},
  };
  for (const auto& [key, out] : keys) {
    PLM_ASSIGN_OR_RETURN(auto v, platform::json::get_optional_string(j, key));
    if (v) *out = std::move(*v);
  }
  return req;
}

std::string encode(const agentRegisterResponse& a) {
  platform::json::Writer j;
  j.begin_object();
  j.field("accepted", a.accepted);
  if (!a.agent_key.empty()) j.field("agent_key", a.agent_key);
  j.field("lifecycle_status", a.lifecycle_status);
  if (!a.message.empty()) j.field("message", a.message);
  j.end_object();
  return j.take();
}

std::string refusalMessage(std::string_view status) {
  if (status == "paused") return "Agent ist pausiert. Heartbeat abgelehnt.";
  if (status == "decommissioned") return "Agent ist stillgelegt. Heartbeat abgelehnt.";
  return "Heartbeat abgelehnt.";
}

}  // namespace

void EnrollRoutes::handleAgentRegister(http::ResponseWriter& w, http::Request& r) {
  auto body = r.read_body(kRegisterBodyLimit);
  auto req = body.ok() ? decodeRegisterRequest(*body) : Result<agentRegisterRequest>(body.error());
  if (!req.ok()) return writeAgentError(w, 400, "invalid JSON body");

  const agentCaller& caller = agentFromRequest(r);
  platform::id::UUID tenant = caller.TenantID;
  if (tenant.is_nil()) {
    auto t = core_.resolveTenantID(r.context());
    if (!t.ok()) {
      log::printf("[agents] resolveTenantID: %v", t.error());
      return writeAgentError(w, 500, "tenant resolution failed");
    }
    tenant = *t;
  }

  // With its own key the agent is who the key says. Without one, a raw id
  // must carry this tenant's prefix, so it can never name another tenant's
  // row.
  const bool keyed = !caller.AgentID.empty();
  std::string id = caller.AgentID;
  if (!keyed && !req->agent_id.empty()) {
    if (req->agent_id.rfind(tenant.str() + "-", 0) != 0) {
      return writeAgentError(w, 400, "agent_id must begin with the tenant id");
    }
    id = req->agent_id;
  } else if (!keyed) {
    const std::string machine = req->machine_id.empty() ? std::string(r.header("X-Agent-Machine-ID")) : req->machine_id;
    const std::string host = req->hostname.empty() ? std::string(r.header("X-Agent-Hostname")) : req->hostname;
    if (machine.empty() && host.empty()) {
      return writeAgentError(w, 400, "agent_id is required when no machine_id or hostname is provided");
    }
    id = agentIdentity(machine, host, tenant);
  }

  std::string newKey;
  std::optional<std::string> issueHash;
  if (!keyed) {
    auto existing = core_.svc().agents().GetAgent(r.context(), id, tenant);
    if (!existing.ok()) {
      // Not the agent's fault: it retries, where a 401 would end its start.
      log::printf("[agent-register] GetAgent (tenant=%s agent=%s): %v", tenant.str(), id, existing.error());
      return writeAgentError(w, 503, "registration unavailable");
    }
    if (*existing) return writeAgentError(w, 401, "agent key required");
    if (req->enrollment_token.empty()) {
      return writeAgentError(w, 401, "enrollment_token is required for new registrations");
    }
    auto tokenTenant = validateEnrollmentToken(r, req->enrollment_token, tenant, id);
    if (!tokenTenant.ok()) {
      log::printf("[agents] validateEnrollmentToken: %v", tokenTenant.error());
      return writeAgentError(w, 401, "invalid or expired enrollment token");
    }
    if (*tokenTenant != tenant) {
      log::printf("[agents] token tenant mismatch: token=%s, request=%s", tokenTenant->str(), tenant.str());
      return writeAgentError(w, 401, "enrollment token does not match this installation");
    }
    auto key = newAgentKey(core_.random());
    if (!key.ok()) {
      log::printf("[agents] RegisterAgent: %v", key.error());
      return writeAgentError(w, 500, "registration failed");
    }
    newKey = std::move(*key);
    issueHash = platform::crypto::sha256_hex(newKey);
  }

  authifadapter::AgentHeartbeat facts;
  facts.TenantID = tenant;
  facts.Version = req->version;
  facts.RunMode = req->run_mode;
  facts.EngineRevision = req->engine_revision;
  auto reg = core_.svc().agents().RegisterAgent(r.context(), id, req->machine_id, req->hostname, facts, issueHash);
  if (!reg.ok()) {
    log::printf("[agents] RegisterAgent: %v", reg.error());
    if (is(reg.error(), authifadapter::ErrAgentKeyRequired)) return writeAgentError(w, 401, "agent key required");
    return writeAgentError(w, 500, "registration failed");
  }
  agentRegisterResponse resp{.accepted = reg->Active, .lifecycle_status = reg->LifecycleStatus};
  if (!reg->Active) resp.message = refusalMessage(reg->LifecycleStatus);
  // A refused agent is never told its key; a later registration needs a
  // new token, as for any failure after the token was consumed.
  if (reg->Active) resp.agent_key = newKey;
  writeAgentJSON(w, 200, encode(resp));
}

}  // namespace pellomar::api
