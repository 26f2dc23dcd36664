// The agents' side of a table-level restore: the claim of a pending job
// (which also notes that the agent carries such restores out) and the
// claimant's report.
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/tablepitr/tablepitr_routes.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/wire/agent_reports.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// Equals 1,048,576 bytes; it caps both the reading and the parsing of a completion report.
constexpr size_t kCompleteBodyLimit = 1 << 20;

}  // namespace

// Runs in a fixed order: identify the agent, read its optional claim token, note the ask, then
// claim. An unidentified caller or a malformed body therefore leaves no note behind.
void TablePITRRoutes::handleAgentTablePITRClaim(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentError(w, 400, "invalid request body");
  const tablepitr::Store jobs = store();
  // Asking is what switches the feature on for the tenant, also when
  // nothing waits.
  if (Status st = jobs.NotePoll(r.context(), caller.TenantID, caller.AgentID); !st.ok()) {
    // Only logged: a failed note must not keep a waiting job from the agent.
    log::printf("[table-pitr-claim] NotePoll (tenant=%s): %v", caller.TenantID.str(), st.error());
  }
  auto job = jobs.Claim(r.context(), caller.TenantID, caller.AgentID, *token);
  if (!job.ok()) {
    // An empty queue is the normal case and answers 204 without a body, apart from the 500 of a
    // real store failure.
    if (is(job.error(), tablepitr::ErrNoJobToClaim)) {
      w.write_header(204);
      return;
    }
    log::printf("[table-pitr-claim] Claim (tenant=%s): %v", caller.TenantID.str(), job.error());
    return writeAgentError(w, 500, "could not claim table-pitr job");
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("job_id", job->ID.str());
  // The key is written even when the job has no database, with null as its value, so the agent can
  // rely on its presence.
  j.key("database_id");
  if (job->DatabaseID) {
    j.string(job->DatabaseID->str());
  } else {
    j.null();
  }
  j.field("database_name", job->DatabaseName);
  j.field("engine", job->Engine);
  // Fractions are cut downwards, so 14:03:00.250 goes out as 14:03:00 and the restore never aims
  // past the requested moment.
  j.field("target_time",
          platform::text::format_rfc3339_nano_local(std::chrono::floor<std::chrono::seconds>(job->TargetTime)));
  j.key("tables");
  tablepitr::writeTables(j, job->Tables);
  j.field("destination", job->Destination);
  j.field("target_name", job->TargetName);
  j.field("overwrite", job->Overwrite);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

void TablePITRRoutes::handleAgentTablePITRComplete(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return writeAgentError(w, 400, "invalid job ID");
  auto body = r.read_body(kCompleteBodyLimit);
  // A read failure is carried into the same result type as a parse failure, so the single check
  // below answers 400 for both.
  auto c =
      body.ok() ? wire::parseTablePITRReport(*body, kCompleteBodyLimit) : Result<wire::tablePITRReport>(body.error());
  if (!c.ok()) return writeAgentError(w, 400, "invalid request body");
  const std::string_view status = c->success ? "success" : "failed";
  std::optional<int32_t> tableCount;
  // An unreported count stays empty instead of becoming 0, which would read as a real result.
  if (c->table_count) tableCount = static_cast<int32_t>(*c->table_count);
  // Tenant and agent go along with the job ID. A job not yet claimed, already reported or unknown
  // comes back as ErrJobNotRunning and answers 409.
  Status st = store().Complete(r.context(), caller.TenantID, *id, caller.AgentID, status, c->error, tableCount,
                               c->total_rows, c->audit_summary);
  if (!st.ok()) {
    if (is(st.error(), tablepitr::ErrJobNotRunning)) {
      return writeAgentError(w, 409, "table-pitr job is not running, not found, or not owned by this tenant");
    }
    log::printf("[table-pitr-complete] Complete (tenant=%s job=%s): %v", caller.TenantID.str(), id->str(), st.error());
    return writeAgentError(w, 500, "could not complete table-pitr job");
  }
  nlohmann::json details = {{"job_id", id->str()}, {"success", c->success}, {"error", c->error}};
  // Values the agent left out are recorded as null, so the audit entry has the same keys for each
  // report.
  details["table_count"] = c->table_count ? nlohmann::json(*c->table_count) : nlohmann::json(nullptr);
  details["total_rows"] = c->total_rows ? nlohmann::json(*c->total_rows) : nlohmann::json(nullptr);
  details["audit_summary"] =
      c->audit_summary.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(c->audit_summary, nullptr, false);
  // The job's outcome is already stored here, so a failed audit entry is logged and the agent
  // still gets its 200. No user acts in this request, hence the empty actor.
  if (Status a = core_.writeAuditLog("table_pitr.completed", details, r, caller.TenantID, std::nullopt); !a.ok()) {
    log::printf("[table-pitr] audit completed (tenant=%s job=%s): %v", caller.TenantID.str(), id->str(), a.error());
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("status", status);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
