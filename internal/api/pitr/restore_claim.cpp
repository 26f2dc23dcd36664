// The agents' end of point-in-time restores: the claim of the oldest queued
// restore an agent may run, with the base backup its request proved
// reachable, and the report of the outcome by the claimant alone.
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/pitr/store.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/pitr_claims.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

constexpr size_t kRestoreReportLimit = 1 << 20;
constexpr std::string_view kBasebackupGone = "basebackup no longer available";

}  // namespace

std::string_view decideRestoreOutcome(std::string_view status, bool success) {
  if (!status.empty()) return platform::text::ascii_lower(status) == "success" ? pitr::kJobSuccess : pitr::kJobFailed;
  return success ? pitr::kJobSuccess : pitr::kJobFailed;
}

std::optional<agentRestoreReport> readAgentRestoreReport(http::Request& r) {
  auto doc = platform::json::parse_reader(r.body(), kRestoreReportLimit);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto id = platform::json::get_optional_string(*doc, "job_id");
  auto st = platform::json::get_optional_string(*doc, "status");
  auto ok = platform::json::get_optional_bool(*doc, "success");
  auto er = platform::json::get_optional_string(*doc, "error");
  if (!id.ok() || !st.ok() || !ok.ok() || !er.ok()) return std::nullopt;
  return agentRestoreReport{.JobID = id->value_or(""),
                            .StatusText = st->value_or(""),
                            .ErrorText = er->value_or(""),
                            .Success = ok->value_or(false)};
}

void PITRRoutes::handleAgentPITRRestoreClaim(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  const Context& ctx = r.context();
  const UUID& tenant = caller.TenantID;
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentError(w, 400, "invalid request body");
  const pitr::Store jobs = pitr::NewStore(core_.pool());
  auto job = jobs.ClaimJob(ctx, caller.AgentID, tenant, *token);
  if (!job.ok()) {
    if (is(job.error(), platform::pg::ErrNoRows)) {
      w.write_header(204);
      return;
    }
    log::printf("[pitr-restore-claim] ClaimJob (tenant=%s): %v", tenant.str(), job.error());
    return writeAgentError(w, 500, "could not claim PITR job");
  }
  // The restore starts from the base backup its request checked, or not at
  // all: another one was never proved to reach the target.
  Result<pitr::Basebackup> bb = Error(platform::pg::ErrNoRows);
  if (job->BasebackupID) bb = pitr::NewBasebackupStore(core_.pool()).GetByID(ctx, tenant, *job->BasebackupID);
  if (!bb.ok() && !is(bb.error(), platform::pg::ErrNoRows)) {
    log::printf("[pitr-restore-claim] basebackup lookup (tenant=%s job=%s): %v", tenant.str(), job->ID.str(),
                bb.error());
    (void)jobs.UpdateStatus(ctx, pitr::kJobFailed, "basebackup lookup failed", tenant, job->ID);
    return writeAgentError(w, 500, "basebackup lookup failed");
  }
  if (!bb.ok() || bb->Status != pitr::kBasebackupUploaded) {
    (void)jobs.UpdateStatus(ctx, pitr::kJobFailed, kBasebackupGone, tenant, job->ID);
    return writeAgentError(w, 422, kBasebackupGone);
  }
  // A target at (or after) the newest transaction the chain from this base
  // backup holds has nothing after it to stop before: the agent replays the
  // chain as it stands now to its end, without a time target, and leaves
  // out whatever is archived after this claim. Agents that do not know the
  // key keep replaying to the time.
  std::string archiveEnd;
  if (job->DatabaseID) {
    auto segments =
        pitr::NewWALSegmentStore(core_.pool()).ListSegmentsFromLSN(ctx, bb->LSNEnd, tenant, *job->DatabaseID);
    if (!segments.ok()) {
      log::printf("[pitr-restore-claim] ListSegmentsFromLSN (tenant=%s job=%s): %v", tenant.str(), job->ID.str(),
                  segments.error());
    } else if (const pitr::chainReach reach = pitr::ChainReach(*segments, bb->LSNEnd);
               reach.Latest && job->TargetTime >= *reach.Latest) {
      archiveEnd = pitr::formatLSN(reach.Reach);
    }
  }
  std::optional<authifadapter::JobControl> control;
  if (auto c = core_.svc().GetJobControl(ctx, tenant, authifadapter::kJobPITRRestore, job->ID); !c.ok()) {
    log::printf("[pitr-restore-claim] GetJobControl (tenant=%s job=%s): %v", tenant.str(), job->ID.str(), c.error());
  } else {
    control = *c;
  }
  wire::pitrRestoreClaim claim{
      .archive_end_lsn = archiveEnd,
      .basebackup_download_url = wire::agentPath(wire::kAgentBasebackupDownloadPattern, {bb->ID.str()}),
      .basebackup_engine = bb->PhysicalEngine,
      .basebackup_job_id = bb->ID.str(),
      .basebackup_lsn_end = bb->LSNEndHex(),
      .database_id = job->DatabaseID ? job->DatabaseID->str() : std::string(),
      .database_name = job->DatabaseName,
      .dry_run = job->DryRun,
      .job_id = job->ID.str(),
      .lsn_end = job->LSNEnd,
      .lsn_start = job->LSNStart,
      .monitor_progress = true,
      .recovery_target_action = "promote",
      .recovery_target_time = platform::text::format_rfc3339_nano(job->TargetTime),
      .wal_segment = job->WALSegment};
  if (control) claim.head = {.cancel = control->Cancel, .paused = control->Paused, .priority = control->Priority};
  platform::json::Writer j;
  wire::writeJSON(j, claim);
  writeAgentJSON(w, 200, j.take());
}

void PITRRoutes::handleAgentPITRRestoreComplete(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  const auto report = readAgentRestoreReport(r);
  if (!report) return writeAgentError(w, 400, "invalid request body");
  auto jobID = UUID::parse_any_form(report->JobID);
  if (!jobID.ok()) return writeAgentError(w, 400, "invalid job_id");
  const std::string_view outcome = decideRestoreOutcome(report->StatusText, report->Success);
  Status st = pitr::NewStore(core_.pool())
                  .CompleteRunningJob(r.context(), outcome, report->ErrorText, caller.AgentID, caller.TenantID, *jobID);
  if (!st.ok()) {
    if (is(st.error(), pitr::ErrJobNotRunning)) {
      return writeAgentError(w, 409, "PITR job is not running, not found, or not owned by this tenant");
    }
    log::printf("[pitr-restore-complete] CompleteRunningJob (tenant=%s job=%s): %v", caller.TenantID.str(),
                jobID->str(), st.error());
    return writeAgentError(w, 500, "could not update PITR job status");
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("status", outcome);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
