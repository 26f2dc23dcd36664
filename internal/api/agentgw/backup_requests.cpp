// On-demand backup requests, as agents take them. POST
// /api/v1/agent/backup-requests/claim hands the oldest pending request of a
// database the agent may serve to exactly that agent (204 when there is
// none for it), with the request's job controls and, where the agent can
// write there itself, the storage target; the agent then runs the backup
// through the ordinary start and completion. POST
// /api/v1/agent/backup-requests/{id}/complete records the agent's report of
// the request; one the backup's completion already settled is answered the
// same. Failures of both are plain-text answers.
//
// Claiming needs an active agent; completing only a known one, so a paused
// agent can still report what it did.
#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/agentgw/answers.hpp"
#include "internal/api/core/agent_guards.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/backup_request_store.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/storage/artifact_store.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/backup_request.hpp"

namespace pellomar::api {

using agentgw::encode;
using platform::id::UUID;

namespace {

// The calling agent's row; none, with the answer written, when there is no
// such agent or its row cannot be read (an outage the agent waits out).
std::optional<authifadapter::Agent> callerAgent(ServerCore& core, http::ResponseWriter& w, const http::Request& r,
                                                const agentCaller& caller, std::string_view route) {
  auto agent = core.svc().agents().GetAgent(r.context(), caller.AgentID, caller.TenantID);
  if (!agent.ok()) {
    log::printf("[%s] GetAgent (tenant=%s agent=%s): %v", route, caller.TenantID.str(), caller.AgentID, agent.error());
    writeAgentError(w, 503, "agent lookup unavailable");
    return std::nullopt;
  }
  if (!*agent) writeAgentError(w, 401, "agent not found");
  return *std::move(agent);
}

}  // namespace

std::optional<wire::backupRequestStorageTarget> AgentGatewayRoutes::claimStorageHint(const http::Request& r,
                                                                                     const UUID& tenant) {
  auto target = core_.svc().storageTargets().GetActiveStorageTarget(r.context(), tenant);
  if (!target.ok()) {
    log::printf("[backup-request-claim] GetActiveStorageTarget: %v", target.error());
    return std::nullopt;
  }
  if (!*target) return std::nullopt;
  const authifadapter::StorageTarget& t = **target;
  if (t.Kms) {
    log::printf("[backup-request-claim] kms=true target (kind=%s): omitting storage_target, forcing upload mode",
                t.Kind);
    return std::nullopt;
  }
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok()) {
    log::printf("[backup-request-claim] %v: omitting storage_target, forcing upload mode", store.error());
    return std::nullopt;
  }
  const storage::DirectWriteOffer offer =
      (*store)->directWriteOffer(isAgentRemote(r), t.S3ObjectLockEnabled.value_or(false));
  if (offer.Refused) {
    log::printf("[backup-request-claim] %s: omitting storage_target, forcing upload mode", *offer.Refused);
    return std::nullopt;
  }
  if (offer.Way == storage::DirectWrite::Presigned) {
    log::printf(
        "[backup-request-claim] s3 target: omitting storage_target from claim (agent uses presigned-url per "
        "backup)");
    return std::nullopt;
  }
  return wire::backupRequestStorageTarget{t.Kind, t.Path, tenant.str() + "/"};
}

void AgentGatewayRoutes::handleAgentBackupRequestClaim(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  const auto agent = callerAgent(core_, w, r, *caller, "backup-request-claim");
  if (!agent) return;
  if (agent->LifecycleStatus != "active") return writeAgentError(w, 403, "agent not active");

  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentError(w, 400, "invalid request body");
  auto claimed = core_.svc().backupRequests().ClaimBackupRequest(r.context(), tenant, caller->AgentID, *token);
  if (!claimed.ok()) {
    log::printf("[backup-request-claim] ClaimBackupRequest (tenant=%s agent=%s): %v", tenant.str(), caller->AgentID,
                claimed.error());
    return writeAgentError(w, 500, "could not claim backup request");
  }
  if (!*claimed) {
    w.write_header(204);
    return;
  }
  const authifadapter::ClaimedBackupRequest& req = **claimed;
  wire::backupRequestClaim a{.request_id = req.RequestID.str(),
                             .database_name = req.DatabaseName,
                             .claimed_at = platform::text::format_rfc3339_nano(req.ClaimedAt)};
  auto control =
      core_.svc().jobControls().GetJobControl(r.context(), tenant, authifadapter::kBackupNowJobType, req.RequestID);
  if (!control.ok()) {
    log::printf("[backup-request-claim] GetJobControl: %v", control.error());
  } else if (*control) {
    a.cancel = (*control)->Cancel;
    a.paused = (*control)->Paused;
    if (!(*control)->Priority.empty()) a.priority = (*control)->Priority;
  }
  a.storage_target = claimStorageHint(r, tenant);
  writeAgentJSON(w, 200, encode(a));
}

void AgentGatewayRoutes::handleAgentBackupRequestComplete(http::ResponseWriter& w, http::Request& r) {
  auto request = UUID::parse_any_form(r.path_param("id"));
  if (!request.ok()) return writeAgentError(w, 400, "invalid request ID");
  auto body = r.read_body(wire::kAgentBodyLimit);
  auto report = body.ok() ? wire::decodeAgentCompleteRequest(*body) : Result<wire::agentCompleteRequest>(body.error());
  if (!report.ok()) return writeAgentError(w, 400, "invalid JSON body");
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  if (!callerAgent(core_, w, r, *caller, "backup-request-complete")) return;

  Status st = core_.svc().backupRequests().CompleteBackupRequest(r.context(), tenant, *request, caller->AgentID,
                                                                 report->success, report->error);
  if (!st.ok()) {
    if (is(st.error(), authifadapter::ErrBackupRequestNotClaimed)) {
      return writeAgentError(w, 404, "backup request not found or not claimed by this agent");
    }
    if (is(st.error(), authifadapter::ErrBackupBeingChecked)) {
      // The agent keeps the report and sends it again; by then the check
      // has settled the request.
      return writeAgentError(w, 503, std::string(authifadapter::ErrBackupBeingChecked.text));
    }
    log::printf("[backup-request-complete] CompleteBackupRequest (tenant=%s request=%s): %v", tenant.str(),
                request->str(), st.error());
    return writeAgentError(w, 500, "could not complete backup request");
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("status", "completed");
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
