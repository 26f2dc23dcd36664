// The agents' queue of PostgreSQL base-backup jobs: create, claim and the
// report of the outcome. A success is recorded only with a plausible size,
// LSN range and checksum, and only once its artifact lies on the tenant's
// target under the job's key; anything else leaves the job uploading, so
// the agent can retry.
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/pitr_claims.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

// 1,048,576 bytes, applied both when the body is read and when it is parsed.
constexpr size_t kJobBodyLimit = 1 << 20;
constexpr std::string_view kNotClaimed = "basebackup job is not uploading or not claimed by this agent";

// The report as the ingest reads it.
basebackupReport reportOf(const wire::basebackupReport& r) {
  // A report that leaves out success is passed on as not successful.
  return basebackupReport{.Status = r.status,
                          .Success = r.success.value_or(false),
                          .SizeBytes = r.size_bytes,
                          .BytesUploaded = r.bytes_uploaded,
                          .Checksum = r.checksum,
                          .Error = r.error,
                          .LSNStart = r.lsn_start,
                          .LSNEnd = r.lsn_end};
}

// The PostgreSQL base backups' words for the ingest's failures.
constexpr ingestAnswer kCreateAnswers[] = {
    {&archiveingest::ErrWrongEngine, "PITR basebackup is only supported for PostgreSQL databases", 422},
    {&archiveingest::ErrBasebackupBusy, pitr::ErrBasebackupActive.text},
    {&archiveingest::ErrBasebackupCreate, "could not create basebackup job"},
};
// No row sets a status, so each takes the one its error carries. A failed lookup, artifact check
// and finalize share the same words; the agent cannot tell them apart by the text.
constexpr ingestAnswer kCompleteAnswers[] = {
    {&archiveingest::ErrJobNotClaimed, kNotClaimed},
    {&archiveingest::ErrJobLookup, "could not complete basebackup job"},
    {&archiveingest::ErrArtifactMissing, "basebackup artifact missing or of another size"},
    {&archiveingest::ErrArtifactCheck, "could not complete basebackup job"},
    {&archiveingest::ErrFinalize, "could not complete basebackup job"},
    {&archiveingest::ErrRelease, "could not finalize basebackup job"},
};

}  // namespace

// Reads a part number made of decimal digits only and gives nothing for any other input, so a
// caller cannot mistake a bad number for a part.
std::optional<int> parseBasebackupPartNumber(std::string_view raw) {
  // Seven digits give at most 9,999,999, which fits an int, so the loop cannot overflow. The limit
  // counts leading zeros: "0000012" is 12, while "00000012" is refused.
  if (raw.empty() || raw.size() > 7) return std::nullopt;
  int n = 0;
  for (char c : raw) {
    // This also refuses signs and blanks, so "+1" and " 1" are no numbers here.
    if (c < '0' || c > '9') return std::nullopt;
    // For "120", n goes through 1, 12 and 120.
    n = n * 10 + (c - '0');
  }
  // Part numbers start at 1, so "0" and "000" are refused although they are digits.
  if (n < 1) return std::nullopt;
  return n;
}

void PITRRoutes::handleAgentCreatePITRBasebackup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentTenantAuth(w, r);
  // Nothing is written here, so this relies on resolveAgentTenantAuth having answered the refused
  // request itself.
  if (!caller) return;
  auto body = r.read_body(kJobBodyLimit);
  // A failed read is carried on as a failed parse, so both end in the one 400 below.
  auto asked =
      body.ok() ? wire::parseBasebackupCreate(*body, kJobBodyLimit) : Result<wire::basebackupCreate>(body.error());
  if (!asked.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  const std::string& raw = asked->database_id;
  // Asked before the id is parsed, so that a missing id gets its own message and not the one for a
  // malformed id.
  if (raw.empty()) return writeAgentJSONError(w, 400, "database_id is required");
  auto dbID = UUID::parse_any_form(raw);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  // Tenant and agent come from the authenticated caller and only the database from the body, so
  // Start can hold the named database against the caller's own tenant.
  auto job = basebackupIngest_.Start(r.context(), basebackups_, caller->TenantID, caller->AgentID, *dbID);
  if (!job.ok()) {
    return answerIngestFailure(w, job.error(), kCreateAnswers, "pitr-basebackup-create",
                               strf("(tenant=%s db=%s)", caller->TenantID.str(), dbID->str()));
  }
  writeCreatedBasebackup(w, *job);
}

void PITRRoutes::handleAgentPITRBasebackupClaim(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  // A nil tenant means that no authenticated agent stands behind the request, so the queue is not
  // touched.
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentError(w, 400, "invalid request body");
  auto job = basebackups_.Claim(r.context(), caller.TenantID, caller.AgentID, *token);
  if (!job.ok()) {
    // The cause goes to the log only; the agent gets fixed words.
    log::printf("[pitr-basebackup-claim] Claim (tenant=%s): %v", caller.TenantID.str(), job.error());
    return writeAgentError(w, 500, "could not claim basebackup job");
  }
  // Two levels are told apart: a failed result was answered with 500 above, while a good result
  // without a job means there is nothing to claim and gives a 204 without a body.
  if (!*job) {
    w.write_header(204);
    return;
  }
  platform::json::Writer j;
  // The first star opens the result and the second the job inside it. The reference points into
  // job, which therefore has to stay alive until the answer is written.
  const pitr::Basebackup& claimed = **job;
  wire::writeJSON(j, wire::basebackupClaim{.allow_existing_pgdata = claimed.AllowExistingPGData,
                                           .database_id = claimed.DatabaseID.str(),
                                           .job_id = claimed.ID.str(),
                                           .physical_engine = claimed.PhysicalEngine});
  writeAgentJSON(w, 200, j.take());
}

void PITRRoutes::handleAgentPITRBasebackupComplete(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  std::string rawJob;
  std::optional<basebackupReport> report;
  // A body that cannot be read and one that cannot be parsed both leave report empty and meet in
  // the 400 below. The job id is kept apart because reportOf does not carry it over.
  if (auto body = r.read_body(kJobBodyLimit); body.ok()) {
    if (auto got = wire::parseBasebackupReport(*body, kJobBodyLimit); got.ok()) {
      rawJob = got->job_id;
      report = reportOf(*got);
    }
  }
  if (!report) return writeAgentError(w, 400, "invalid request body");
  auto jobID = UUID::parse_any_form(rawJob);
  if (!jobID.ok()) return writeAgentError(w, 400, "invalid job_id");
  // Wraps the report for Complete, which is handed the PostgreSQL store and this object. The
  // report is moved out here and must not be read afterwards.
  const archiveingest::PGBasebackupReport completion(basebackups_, *std::move(report));
  auto status =
      basebackupIngest_.Complete(r.context(), basebackups_, caller.TenantID, caller.AgentID, *jobID, completion);
  if (!status.ok()) {
    // The final true asks for the plain error form, which answerIngestFailure uses except for
    // failures of the storage target. The log names the job, since the report names no database.
    return answerIngestFailure(w, status.error(), kCompleteAnswers, "pitr-basebackup-complete",
                               strf("(tenant=%s job=%s)", caller.TenantID.str(), jobID->str()), true);
  }
  platform::json::Writer j;
  j.begin_object();
  // The status is the one Complete returned, not the one the agent sent.
  j.field("status", *status);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
