// The agents' side of a restore into a new database: the claim of a
// pending job and the report of its outcome, both bound to the claiming
// agent (restoretodb/store.hpp).
#include "internal/api/agentreports/agentreports_routes.hpp"
#include "internal/api/core/agent_guards.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/restoretodb/store.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/proofs.hpp"
#include "internal/wire/routes.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// Writes the key in both cases, so a job without the id still carries the member, as null, and the
// claim's answer keeps its shape. The key and its value are two separate calls on the writer: each
// branch has to write exactly one value after the key.
void writeOptionalUUID(platform::json::Writer& j, std::string_view key, const std::optional<UUID>& id) {
  j.key(key);
  if (id) {
    j.string(id->str());
  } else {
    j.null();
  }
}

}  // namespace

// Takes the claim token from the body and lets the store pick the job for this tenant, agent and
// token. The token makes a repeated claim harmless: the same agent asking again with it gets the
// job it already holds while that job is running, not a second one.
void AgentReportRoutes::handleAgentRestoreToDBClaim(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  // Checked before the body is read, so the store is never asked to claim for a nil tenant.
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  auto claimed = restoreToDB_.Claim(r.context(), caller.TenantID, caller.AgentID, *token);
  if (!claimed.ok()) {
    // Having nothing to hand out is an ordinary outcome, answered with 204 and no body and not
    // logged. Any other error goes to the log in full, while the agent sees only a fixed text.
    if (is(claimed.error(), restoretodb::ErrNoJobToClaim)) {
      w.write_header(204);
      return;
    }
    log::printf("[restore-to-db-claim] Claim (tenant=%s): %v", caller.TenantID.str(), claimed.error());
    return writeAgentJSONError(w, 500, "could not claim restore-to-db job");
  }
  const restoretodb::ClaimedJob& job = *claimed;
  platform::json::Writer j;
  j.begin_object();
  j.field("job_id", job.ID.str());
  writeOptionalUUID(j, "database_id", job.DatabaseID);
  j.field("database_name", job.DatabaseName);
  j.field("engine", job.Engine);
  j.field("target_name", job.TargetName);
  writeOptionalUUID(j, "backup_id", job.BackupID);
  // Left out entirely without a backup, unlike backup_id, which is then null: such an answer goes
  // straight from "backup_id":null to row_count_manifest.
  if (job.BackupID) j.field("backup_download_url", wire::agentBackupDownloadPath(job.BackupID->str()));
  j.key("row_count_manifest");
  writeStoredManifest(j, job.RowCountManifest);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

// Settles the job first and writes the audit entry only after the store has accepted the outcome,
// so a rejected report leaves no entry.
void AgentReportRoutes::handleAgentRestoreToDBComplete(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  auto job = UUID::parse_any_form(r.path_param("id"));
  if (!job.ok()) return writeAgentJSONError(w, 400, "invalid job ID");
  auto body = r.read_body(wire::kAgentBodyLimit);
  // A body that cannot be read and one that cannot be decoded end in the same failed result, so
  // the single check below answers 400 for both.
  auto req = body.ok() ? wire::decodeRestoreToDBCompleteRequest(*body)
                       : Result<wire::restoreToDBCompleteRequest>(body.error());
  if (!req.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  const std::string_view status = req->success ? "success" : "failed";
  std::optional<int32_t> tableCount;
  if (req->table_count) tableCount = static_cast<int32_t>(*req->table_count);
  Status st = restoreToDB_.Complete(r.context(), caller.TenantID, *job, caller.AgentID, status, req->error, tableCount,
                                    req->total_rows);
  if (!st.ok()) {
    // One text covers an unknown job, one claimed by another agent and one already completed, so
    // the answer does not tell the agent which of them it met.
    if (is(st.error(), restoretodb::ErrJobNotRunning)) {
      return writeAgentJSONError(w, statusOf(st.error()),
                                 "restore-to-db job is not running, not found, or not owned by this tenant");
    }
    log::printf("[restore-to-db-complete] Complete (tenant=%s job=%s): %v", caller.TenantID.str(), job->str(),
                st.error());
    return writeAgentJSONError(w, 500, "could not complete restore-to-db job");
  }
  platform::json::Writer details;
  details.begin_object();
  details.field("job_id", job->str());
  details.field("success", req->success);
  details.field("error", req->error);
  // A count the agent did not send is recorded as null, which keeps it apart from a reported 0.
  details.key("table_count");
  if (req->table_count) {
    details.int64(*req->table_count);
  } else {
    details.null();
  }
  details.key("total_rows");
  if (req->total_rows) {
    details.int64(*req->total_rows);
  } else {
    details.null();
  }
  details.end_object();
  // The job is recorded; its audit entry must not depend on the agent's
  // connection staying open.
  auto [auditCtx, cancel] = Context::background().with_timeout(auditchain::kAuditWriteTimeout);
  Status e = core_.appendAudit(auditCtx, caller.TenantID, std::nullopt, "restore_to_db.completed", details.take(),
                               core_.clientIP(r).ip, platform::base::kZeroTime);
  // A failed audit write is only logged. The job is already settled, so an error answer would make
  // the agent report again and get the "not running" answer for a completion that had succeeded.
  if (!e.ok()) log::printf("[restore-to-db-complete] audit log: %v", e.error());
  platform::json::Writer j;
  j.begin_object();
  j.field("status", status);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
