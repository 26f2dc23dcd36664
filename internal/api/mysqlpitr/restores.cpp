// The agents' MySQL restore jobs: an agent may queue one itself after the
// same coverage proofs as an operator (one active real restore per
// database, recorded in the audit trail as coming from that agent), claims
// the oldest it may carry out and reports the outcome; only its claimant
// can complete a job.
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auditchain/record.hpp"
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
namespace ptext = platform::text;
using Failure = mysqlpitr::restoreChainProof::Failure;

namespace {
constexpr std::string_view kActive = "a pending or running MySQL restore job already exists for this database";
}  // namespace

void MySQLPITRRoutes::handleAgentMySQLPITRRestore(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID& tenant = caller->TenantID;
  const Context& ctx = r.context();
  std::string rawTime, rawDB;
  bool dryRun = false;
  {
    auto doc = platform::json::parse_reader(r.body(), kMySQLJobBodyLimit);
    bool ok = doc.ok() && doc->is_object();
    if (ok) {
      auto t = platform::json::get_optional_string(*doc, "target_time");
      auto d = platform::json::get_optional_string(*doc, "database_id");
      auto dr = platform::json::get_optional_bool(*doc, "dry_run");
      ok = t.ok() && d.ok() && dr.ok();
      if (ok) {
        rawTime = t->value_or("");
        rawDB = d->value_or("");
        dryRun = dr->value_or(false);
      }
    }
    if (!ok) return writeAgentJSONError(w, 400, "invalid request body");
  }
  const std::string_view trimmed = ptext::trim_space(rawTime);
  if (trimmed.empty()) return writeAgentJSONError(w, 400, "target_time is required");
  if (rawDB.empty()) return writeAgentJSONError(w, 400, "database_id is required");
  auto target = ptext::parse_rfc3339(trimmed);
  if (!target.ok()) {
    return writeAgentJSONError(
        w, 400, strf("target_time must be RFC3339 with timezone (e.g. 2026-06-23T14:31:58+02:00): %v", target.error()));
  }
  auto dbID = UUID::parse_any_form(rawDB);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  const auto db = mysqlEngineGate(w, r, tenant, *dbID, dbAccess::BoundOrUnbound);
  if (!db) return;
  const mysqlpitr::MySQLBinlogStore binlogs(core_.pool());
  auto any = binlogs.HasSegments(ctx, tenant, db->ID);
  if (!any.ok()) return writeAgentJSONError(w, 500, "could not check binlog coverage");
  if (!*any) {
    return writeAgentJSONError(w, 422,
                               "no binlog segments found for this database \u2014 enable binlog archiving in the "
                               "pellomar agent to use MySQL PITR");
  }
  auto base = mysqlpitr::MySQLBasebackupStore(core_.pool()).LatestUploadedBeforeTime(ctx, tenant, db->ID, *target);
  if (!base.ok()) {
    if (is(base.error(), platform::pg::ErrNoRows)) {
      return writeAgentJSONError(
          w, 422, "no uploaded MySQL basebackup before target time \u2014 create a new basebackup before restore");
    }
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup for requested target time");
  }
  if (ptext::trim_space(base->GTIDExecuted).empty()) {
    return writeAgentJSONError(w, 422,
                               "selected MySQL basebackup has no gtid_executed coordinate \u2014 create a new "
                               "basebackup before restore");
  }
  auto found = binlogs.FindSegmentForTime(ctx, tenant, db->ID, *target);
  if (!found.ok()) return writeAgentJSONError(w, 500, "binlog segment lookup failed: " + found.error().message());
  if (!found->Covering) {
    auto timed = binlogs.HasLastEventTimes(ctx, tenant, db->ID);
    if (!timed.ok()) return writeAgentJSONError(w, 500, "could not list binlog segments");
    if (*timed) return writeAgentJSONError(w, 422, "no binlog segment covers the requested target time");
  }
  const mysqlpitr::restoreChainProof proof =
      mysqlpitr::ProveRestoreChain(ctx, binlogs, tenant, db->ID, *base, found->Covering);
  switch (proof.Failed) {
    case Failure::None:
      break;
    case Failure::ListFailed:
      return writeAgentJSONError(w, 500, "could not list binlog segments");
    case Failure::NoFiles:
      return writeAgentJSONError(w, 422, "no binlog segments found for this database");
    case Failure::BadCoordinate:
      return writeAgentJSONError(w, 422, "could not parse basebackup binlog_file coordinate: " + proof.Detail);
    case Failure::BinlogGap:
      return writeAgentJSONError(w, 422, "binlog coverage gap between selected basebackup and target: " + proof.Detail);
    case Failure::GTIDGap:
      return writeAgentJSONError(w, 422, "gtid coverage gap between selected basebackup and target: " + proof.Detail);
  }
  if (!dryRun) {
    auto active = core_.svc().HasActiveMySQLPITRJob(ctx, tenant, db->ID);
    if (!active.ok()) return writeAgentJSONError(w, 500, "could not persist MySQL restore job");
    if (*active) return writeAgentJSONError(w, 409, kActive);
  }
  auto job = mysqlpitr::MySQLRestoreJobStore(core_.pool())
                 .CreateJob(ctx, {.TenantID = tenant,
                                  .DatabaseID = db->ID,
                                  .DatabaseName = db->Name,
                                  .TargetTime = *target,
                                  .BaseGTIDExecuted = base->GTIDExecuted,
                                  .BasebackupID = base->ID,
                                  .DryRun = dryRun,
                                  .Status = dryRun ? "dry_run_complete" : "pending"});
  if (!job.ok()) {
    if (is(job.error(), mysqlpitr::ErrMySQLRestoreJobActive)) return writeAgentJSONError(w, 409, kActive);
    return writeAgentJSONError(w, 500, "could not persist MySQL restore job");
  }
  const nlohmann::json details = {
      {"database_id", db->ID.str()},
      {"database_name", db->Name},
      {"engine", db->Engine},
      {"target_time", ptext::format_rfc3339_nano(job->TargetTime)},
      {"job_id", job->ID.str()},
      {"dry_run", dryRun},
      {"status", job->Status},
      {"base_gtid_executed", job->BaseGTIDExecuted},
      {"via", "agent:" + caller->AgentID},
  };
  // The job is stored; its audit entry must not depend on the agent's
  // connection staying open.
  auto [auditCtx, cancel] = Context::background().with_timeout(auditchain::kAuditWriteTimeout);
  const std::string_view action = dryRun ? "pitr.dry_run" : "pitr.restore";
  auto e = auditchain::Append(auditCtx, core_.pool(), tenant, std::nullopt, action, details.dump(),
                              core_.clientIP(r).ip, platform::base::kZeroTime);
  if (!e.ok()) log::printf("audit write failed (tenant=%s action=%s): %v", tenant.str(), action, e.error());
  platform::json::Writer j;
  j.begin_object();
  j.field("job_id", job->ID.str());
  j.field("status", job->Status);
  j.end_object();
  writeAgentJSON(w, dryRun ? 200 : 202, j.take());
}

void MySQLPITRRoutes::handleAgentMySQLRestoreClaim(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  auto job =
      mysqlpitr::MySQLRestoreJobStore(core_.pool()).ClaimJob(r.context(), caller->TenantID, caller->AgentID, *token);
  if (!job.ok()) {
    if (is(job.error(), platform::pg::ErrNoRows)) {
      w.write_header(204);
      return;
    }
    log::printf("[mysql-restore-claim] ClaimJob (tenant=%s): %v", caller->TenantID.str(), job.error());
    return writeAgentJSONError(w, 500, "could not claim MySQL restore job");
  }
  platform::json::Writer j;
  wire::writeJSON(
      j, wire::mysqlRestoreClaim{
             .base_gtid_executed = job->BaseGTIDExecuted,
             .basebackup_download_url = job->BasebackupID ? wire::agentPath(wire::kAgentMySQLBasebackupDownloadPattern,
                                                                            {job->BasebackupID->str()})
                                                          : std::string(),
             .basebackup_id = job->BasebackupID ? job->BasebackupID->str() : std::string(),
             .database_id = job->DatabaseID ? job->DatabaseID->str() : std::string(),
             .database_name = job->DatabaseName,
             .job_id = job->ID.str(),
             .target_time = ptext::format_rfc3339_nano(job->TargetTime)});
  writeAgentJSON(w, 200, j.take());
}

void MySQLPITRRoutes::handleAgentMySQLRestoreComplete(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const auto report = readAgentRestoreReport(r);
  if (!report) return writeAgentJSONError(w, 400, "invalid request body");
  auto jobID = UUID::parse_any_form(report->JobID);
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job_id");
  const std::string outcome(decideRestoreOutcome(report->StatusText, report->Success));
  Status done =
      mysqlpitr::MySQLRestoreJobStore(core_.pool())
          .CompleteRunningJob(r.context(), caller->TenantID, *jobID, caller->AgentID, outcome, report->ErrorText);
  if (!done.ok()) {
    if (is(done.error(), mysqlpitr::ErrMySQLRestoreJobNotRunning)) {
      return writeAgentJSONError(w, 409, "MySQL restore job is not running, not found, or not owned by this tenant");
    }
    log::printf("[mysql-restore-complete] (tenant=%s job=%s): %v", caller->TenantID.str(), jobID->str(), done.error());
    return writeAgentJSONError(w, 500, "could not update MySQL restore job status");
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("status", outcome);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
