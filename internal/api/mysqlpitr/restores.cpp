// The agents' MySQL restore jobs: an agent may queue one itself after the
// archive's proofs (the use case's ArchiveOnly request: one active real
// restore per database, recorded in the audit trail as coming from that
// agent), claims the oldest it may carry out and reports the outcome; only
// its claimant can complete a job.
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/pitr_claims.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

namespace pr = pitrrequest;

// The agents' words for a refused request; `detail` appends the first
// missing file or transaction (or the failed look-up's cause).
struct agentRequestRow {
  // Compared through is(); nullptr matches any error and marks the closing row.
  const Sentinel* err;
  std::string_view text;
  bool detail = false;
};
// Read from the top, and the first match wins. The nullptr row must stay last, since a row placed
// after it would never be reached.
constexpr agentRequestRow kAgentRequestTexts[] = {
    {&pr::ErrNoArchive,
     "no binlog segments found for this database \u2014 enable binlog archiving in the pellomar agent to use MySQL "
     "PITR"},
    {&pr::ErrNoBasebackup,
     "no uploaded MySQL basebackup before target time \u2014 create a new basebackup before restore"},
    {&pr::ErrBasebackupLookupFailed, "could not look up MySQL basebackup for requested target time"},
    {&pr::ErrBasebackupWithoutCoordinate,
     "selected MySQL basebackup has no gtid_executed coordinate \u2014 create a new basebackup before restore"},
    {&pr::ErrFileLookupFailed, "binlog segment lookup failed: ", true},
    {&pr::ErrNoCoveringFile, "no binlog segment covers the requested target time"},
    {&pr::ErrArchiveListFailed, "could not list binlog segments"},
    {&pr::ErrBadCoordinate, "could not parse basebackup binlog_file coordinate: ", true},
    {&pr::ErrLogGap, "binlog coverage gap between selected basebackup and target: ", true},
    {&pr::ErrGTIDGap, "gtid coverage gap between selected basebackup and target: ", true},
    {&pr::ErrRestoreActive, "a pending or running MySQL restore job already exists for this database"},
    {nullptr, "could not persist MySQL restore job"},
};

// Picks the first matching row and, where detail is set, completes its sentence. For a missing
// file 11 the prefix "binlog coverage gap between selected basebackup and target: " is followed by
// "binlog gap: missing file_seq 11 (next archived is 12)".
std::string agentRequestText(const Error& err) {
  for (const agentRequestRow& t : kAgentRequestTexts) {
    if (t.err != nullptr && !is(err, *t.err)) continue;
    if (!t.detail) return std::string(t.text);
    const std::string refusal = pr::refusalOf(err).Text;
    // The refusal's own text comes first. If it is empty the cause's message takes its place, and
    // with no cause either the sentence simply ends after the prefix.
    return std::string(t.text) + (refusal.empty() && err.cause() ? err.cause()->message() : refusal);
  }
  // The nullptr row makes the loop return for any error, so this matters only if that row were
  // dropped from the table.
  return std::string(kAgentRequestTexts[std::size(kAgentRequestTexts) - 1].text);
}

// For textOf, in the same form: specific errors first, then the nullptr row as the general answer.
// The first text is also what the agent sees when the job it would have received has lost its base
// backup.
constexpr agentText kClaimTexts[] = {
    {&pr::ErrBasebackupGone, "basebackup no longer available"},
    {&pr::ErrClaimBasebackupLookup, "basebackup lookup failed"},
    {nullptr, "could not claim MySQL restore job"},
};
// The first text names three causes at once, so an agent reporting on someone else's job is not
// told whether that job exists.
constexpr agentText kCompleteTexts[] = {
    {&mysqlpitr::ErrMySQLRestoreJobNotRunning,
     "MySQL restore job is not running, not found, or not owned by this tenant"},
    {nullptr, "could not update MySQL restore job status"},
};
}  // namespace

// Checks run from cheap to costly: body, presence of both fields, form of the time, form of the
// id, and only then the database and the archive. The order decides which error an agent sees: a
// bad time together with a bad database_id is reported as a bad time.
void MySQLPITRRoutes::handleAgentMySQLPITRRestore(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  // Nothing is written here on refusal; the answer is left to resolveAgentAuth.
  if (!caller) return;
  const UUID& tenant = caller->TenantID;
  auto body = r.read_body(kMySQLJobBodyLimit);
  // A failed read is turned into the same kind of result as a failed parse, so one check below
  // answers both with 400.
  const auto req = body.ok() ? wire::parseMySQLRestoreRequest(*body, kMySQLJobBodyLimit)
                             : Result<wire::mysqlRestoreRequest>(body.error());
  if (!req.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  // A view into req->target_time, so req has to live as long as it is used. Trimming first makes a
  // target of blanks count as missing rather than malformed.
  const std::string_view trimmed = ptext::trim_space(req->target_time);
  if (trimmed.empty()) return writeAgentJSONError(w, 400, "target_time is required");
  if (req->database_id.empty()) return writeAgentJSONError(w, 400, "database_id is required");
  // Parsed here to answer a malformed time with the parser's reason. The value itself is not
  // passed on: Submit gets the trimmed text.
  auto target = ptext::parse_rfc3339(trimmed);
  if (!target.ok()) {
    return writeAgentJSONError(
        w, 400, strf("target_time must be RFC3339 with timezone (e.g. 2026-06-23T14:31:58+02:00): %v", target.error()));
  }
  auto dbID = UUID::parse_any_form(req->database_id);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  const auto db = mysqlEngineGate(w, r, tenant, *dbID, dbAccess::BoundOrUnbound);
  if (!db) return;
  // Name and id come from the row the gate returned, not from the agent's body. The stored job, or
  // the reason for refusing it, comes back in one result.
  auto job = requests_.Submit(r.context(), {.Tenant = tenant,
                                            .Database = db->ID,
                                            .DatabaseName = db->Name,
                                            .engine = pitrrequest::Engine::MySQL,
                                            .TargetTime = std::string(trimmed),
                                            .DryRun = req->dry_run,
                                            .ArchiveOnly = true});
  if (!job.ok()) {
    const int status = restoreRequestStatus(job.error());
    // Failures on the server's side are logged with tenant and database, while an ordinary refusal
    // such as a gap or an active job goes only to the agent.
    if (status >= 500) {
      log::printf("[mysql-restore-create] (tenant=%s db=%s): %v", tenant.str(), db->ID.str(), job.error());
    }
    return writeAgentJSONError(w, status, agentRequestText(job.error()));
  }
  // Status, target time and dry_run are taken from the job as stored, so the audit entry describes
  // what was queued and not how the agent spelled it.
  const nlohmann::json details = {
      {"database_id", db->ID.str()},
      {"database_name", db->Name},
      {"engine", db->Engine},
      {"target_time", ptext::format_rfc3339_nano(job->TargetTime)},
      {"job_id", job->JobID.str()},
      {"dry_run", job->DryRun},
      {"status", job->Status},
      {"base_gtid_executed", job->BaseGTIDExecuted},
      {"via", "agent:" + caller->AgentID},
  };
  // The job is stored; its audit entry must not depend on the agent's
  // connection staying open.
  auto [auditCtx, cancel] = Context::background().with_timeout(auditchain::kAuditWriteTimeout);
  // Dry runs get an action of their own, so a search for pitr.restore finds only real restores.
  const std::string_view action = job->DryRun ? "pitr.dry_run" : "pitr.restore";
  // A failed write is logged and no more. The job already exists, and an error answer would make
  // the agent believe that nothing was queued.
  if (Status st = core_.appendAudit(auditCtx, tenant, std::nullopt, action, details.dump(), core_.clientIP(r).ip,
                                    platform::base::kZeroTime);
      !st.ok()) {
    log::printf("audit write failed (tenant=%s action=%s): %v", tenant.str(), action, st.error());
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("job_id", job->JobID.str());
  j.field("status", job->Status);
  j.end_object();
  // 202 because a real restore is only queued and still has to be claimed; a dry run is finished
  // with this answer, hence 200.
  writeAgentJSON(w, job->DryRun ? 200 : 202, j.take());
}

// Three outcomes: an error gets the text from kClaimTexts, no job gets 204, and a job gets 200
// with what the agent needs to start. ClaimMySQL has already changed the stored job by the time
// the answer is written.
void MySQLPITRRoutes::handleAgentMySQLRestoreClaim(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  // The token goes along so that a claim repeated with the same token can get back the job whose
  // answer was lost. The result wraps an optional: the outer level is failure, the inner one is
  // "nothing to do", hence the double dereference below.
  auto job = requests_.ClaimMySQL(r.context(), caller->TenantID, caller->AgentID, *token);
  if (!job.ok()) {
    log::printf("[mysql-restore-claim] ClaimJob (tenant=%s): %v", caller->TenantID.str(), job.error());
    return writeAgentJSONError(w, restoreRequestStatus(job.error()), std::string(textOf(job.error(), kClaimTexts)));
  }
  if (!*job) {
    w.write_header(204);
    return;
  }
  const mysqlpitr::MySQLRestoreJob& claimed = **job;
  platform::json::Writer j;
  // The initializers must follow the order in which the struct declares its members. Missing ids
  // go out as empty strings, and the download path is built only when there is a base backup id.
  // dry_run is not set, so its default is sent, which restores_test.cpp expects to be false.
  wire::writeJSON(
      j, wire::mysqlRestoreClaim{.base_gtid_executed = claimed.BaseGTIDExecuted,
                                 .basebackup_download_url =
                                     claimed.BasebackupID ? wire::agentPath(wire::kAgentMySQLBasebackupDownloadPattern,
                                                                            {claimed.BasebackupID->str()})
                                                          : std::string(),
                                 .basebackup_id = claimed.BasebackupID ? claimed.BasebackupID->str() : std::string(),
                                 .database_id = claimed.DatabaseID ? claimed.DatabaseID->str() : std::string(),
                                 .database_name = claimed.DatabaseName,
                                 .job_id = claimed.ID.str(),
                                 .target_time = ptext::format_rfc3339_nano(claimed.TargetTime)});
  writeAgentJSON(w, 200, j.take());
}

// The claimant's id goes to Settle with the report, so ownership and the running state are judged
// there and not by a separate look-up that could be outdated by the time of the update.
void MySQLPITRRoutes::handleAgentMySQLRestoreComplete(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const auto report = readAgentRestoreReport(r);
  if (!report) return writeAgentJSONError(w, 400, "invalid request body");
  // An empty job_id fails here too and gets 400, before any job is looked up.
  auto jobID = UUID::parse_any_form(report->JobID);
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job_id");
  auto outcome = requests_.Settle(r.context(), pitrrequest::Engine::MySQL, caller->TenantID, *jobID, caller->AgentID,
                                  report->StatusText, report->Success, report->ErrorText);
  if (!outcome.ok()) {
    const int status = statusOf(outcome.error());
    if (status >= 500) {
      log::printf("[mysql-restore-complete] (tenant=%s job=%s): %v", caller->TenantID.str(), jobID->str(),
                  outcome.error());
    }
    return writeAgentJSONError(w, status, std::string(textOf(outcome.error(), kCompleteTexts)));
  }
  platform::json::Writer j;
  j.begin_object();
  // The outcome settled on, not the status as reported: a report with an empty status and success
  // true is answered with "success".
  j.field("status", *outcome);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
