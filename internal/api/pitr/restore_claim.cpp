// The agents' end of point-in-time restores: the claim of the oldest queued
// restore an agent may run, with the base backup its request proved
// reachable, and the report of the outcome by the claimant alone.
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/pitr_claims.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// That is 1,048,576 bytes, applied both when the body is read and when it is parsed. The agent's
// error text counts towards it, so a report with an error of that length is refused whole, not
// shortened.
constexpr size_t kRestoreReportLimit = 1 << 20;

// The agents' words for a failed claim or report; the last is for
// anything else.
constexpr agentText kClaimTexts[] = {
    {&pitrrequest::ErrBasebackupGone, "basebackup no longer available"},
    {&pitrrequest::ErrClaimBasebackupLookup, "basebackup lookup failed"},
    {nullptr, "could not claim PITR job"},
};
// Three different causes share the first text, so an agent whose report is refused cannot tell
// from it whether the job exists.
constexpr agentText kCompleteTexts[] = {
    {&pitr::ErrJobNotRunning, "PITR job is not running, not found, or not owned by this tenant"},
    {nullptr, "could not update PITR job status"},
};

}  // namespace

// A body that cannot be read, is too long or does not parse gives nullopt alike, and the caller
// answers 400 for each. The status word and the success flag are passed on separately, because
// Settle weighs them: an empty status with success true counts as success, while "failed" with
// success true stays failed.
std::optional<agentRestoreReport> readAgentRestoreReport(http::Request& r) {
  auto body = r.read_body(kRestoreReportLimit);
  if (!body.ok()) return std::nullopt;
  auto got = wire::parseRestoreReport(*body, kRestoreReportLimit);
  if (!got.ok()) return std::nullopt;
  return agentRestoreReport{
      .JobID = got->job_id, .StatusText = got->status, .ErrorText = got->error, .Success = got->success};
}

// Checks the caller, then the token, then claims, then builds the answer. Once ClaimPostgreSQL has
// returned a job, that job is already running under this agent, so a step added after it should
// not turn into an error answer lightly.
void PITRRoutes::handleAgentPITRRestoreClaim(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  const Context& ctx = r.context();
  const UUID& tenant = caller.TenantID;
  // An empty body or {} is a claim without a token and goes on. A body such as [] or a claim_token
  // that is a number ends here with 400, before a job is taken.
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentError(w, 400, "invalid request body");
  auto claimed = requests_.ClaimPostgreSQL(ctx, tenant, caller.AgentID, *token);
  if (!claimed.ok()) {
    // Server-side failures alone are logged. A base backup that is gone is answered with 422 and
    // needs no log line, as the job itself is marked failed with that text.
    const int status = restoreRequestStatus(claimed.error());
    if (status >= 500) log::printf("[pitr-restore-claim] (tenant=%s): %v", tenant.str(), claimed.error());
    return writeAgentError(w, status, textOf(claimed.error(), kClaimTexts));
  }
  // No error but an empty result means that nothing is waiting for this agent: 204 without a body.
  if (!*claimed) {
    w.write_header(204);
    return;
  }
  const pitr::Job& job = (*claimed)->Job;
  const pitr::Basebackup& bb = (*claimed)->Basebackup;
  std::optional<authifadapter::JobControl> control;
  // The job is already claimed here, so a failed lookup of its controls is logged and the claim
  // still goes out, merely without them.
  if (auto c = core_.svc().jobControls().GetJobControl(ctx, tenant, authifadapter::kJobPITRRestore, job.ID); !c.ok()) {
    log::printf("[pitr-restore-claim] GetJobControl (tenant=%s job=%s): %v", tenant.str(), job.ID.str(), c.error());
  } else {
    control = *c;
  }
  // An empty ArchiveEndLSN leaves its key out of the JSON, and the agent then replays to the
  // target time. The time keeps its fraction without trailing zeros, as in 10:00:15.9Z. A job
  // without a database sends an empty database_id.
  wire::pitrRestoreClaim claim{
      .archive_end_lsn = (*claimed)->ArchiveEndLSN,
      .basebackup_download_url = wire::agentPath(wire::kAgentBasebackupDownloadPattern, {bb.ID.str()}),
      .basebackup_engine = bb.PhysicalEngine,
      .basebackup_job_id = bb.ID.str(),
      .basebackup_lsn_end = bb.LSNEndHex(),
      .database_id = job.DatabaseID ? job.DatabaseID->str() : std::string(),
      .database_name = job.DatabaseName,
      .dry_run = job.DryRun,
      .job_id = job.ID.str(),
      .lsn_end = job.LSNEnd,
      .lsn_start = job.LSNStart,
      .monitor_progress = true,
      .recovery_target_action = "promote",
      .recovery_target_time = platform::text::format_rfc3339_nano(job.TargetTime),
      .wal_segment = job.WALSegment};
  // Without controls the head stays unset, and cancel, paused and priority do not appear in the
  // answer.
  if (control) claim.head = {.cancel = control->Cancel, .paused = control->Paused, .priority = control->Priority};
  platform::json::Writer j;
  wire::writeJSON(j, claim);
  writeAgentJSON(w, 200, j.take());
}

// The claiming agent's id goes to Settle with the tenant and the job, which ties the report to the
// claim. A second report finds the job no longer running and is refused.
void PITRRoutes::handleAgentPITRRestoreComplete(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  const auto report = readAgentRestoreReport(r);
  if (!report) return writeAgentError(w, 400, "invalid request body");
  // Parsed apart from the body so that a well-formed report with an id like "nope" gets its own
  // text.
  auto jobID = UUID::parse_any_form(report->JobID);
  if (!jobID.ok()) return writeAgentError(w, 400, "invalid job_id");
  auto outcome = requests_.Settle(r.context(), pitrrequest::Engine::PostgreSQL, caller.TenantID, *jobID, caller.AgentID,
                                  report->StatusText, report->Success, report->ErrorText);
  if (!outcome.ok()) {
    const int status = statusOf(outcome.error());
    if (status >= 500) {
      log::printf("[pitr-restore-complete] CompleteRunningJob (tenant=%s job=%s): %v", caller.TenantID.str(),
                  jobID->str(), outcome.error());
    }
    return writeAgentError(w, status, textOf(outcome.error(), kCompleteTexts));
  }
  platform::json::Writer j;
  j.begin_object();
  // This is the outcome Settle decided, not the agent's own word: "SUCCESS" comes back as
  // "success".
  j.field("status", *outcome);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
