// The agents' queue of MySQL base dumps: create, claim, the dump's bytes,
// the report of the outcome and the download for restores. Only the
// claimant of an uploading job sends bytes or reports; a success is
// recorded only once the dump lies on the tenant's target with the
// reported size and checksum, anything else leaves the job uploading.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/download_contract.hpp"
#include "internal/wire/pitr_claims.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

// Also the answer for a job claimed by another agent and for a database the caller may not use, so
// that the reply does not tell an existing job from a missing one.
constexpr std::string_view kJobNotFound = "MySQL basebackup job not found";
constexpr std::string_view kCouldNotStore = "could not store MySQL basebackup";
constexpr std::string_view kNotClaimed = "MySQL basebackup job is not uploading or not claimed by this agent";

// The MySQL base dumps' words for the ingest's failures.
constexpr ingestAnswer kCreateAnswers[] = {
    {&archiveingest::ErrWrongEngine, "MySQL binlog PITR is only supported for MySQL/MariaDB databases", 422},
    {&archiveingest::ErrBasebackupBusy, mysqlpitr::ErrMySQLBasebackupActive.text},
    {&archiveingest::ErrBasebackupCreate, "could not create MySQL basebackup job"},
};
// Rows without a number take the default status of ingestAnswer; only the missing or mismatching
// artifact sets its own, 400. Lookup, check and finalize failures share one text, so the agent
// cannot tell them apart.
constexpr ingestAnswer kCompleteAnswers[] = {
    {&archiveingest::ErrJobNotClaimed, kNotClaimed},
    {&archiveingest::ErrJobLookup, "could not finalize MySQL basebackup job"},
    {&archiveingest::ErrArtifactMissing, "basebackup artifact missing or size mismatch", 400},
    {&archiveingest::ErrArtifactCheck, "could not finalize MySQL basebackup job"},
    {&archiveingest::ErrFinalize, "could not finalize MySQL basebackup job"},
};

}  // namespace

// Reads the database ID from the JSON body and lets the ingest open the job. Tenant and agent come
// from the authenticated caller, never from the body.
void MySQLPITRRoutes::handleAgentCreateMySQLBasebackup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto body = r.read_body(kMySQLJobBodyLimit);
  // A body that could not be read and one that could not be parsed end up in the same Result, so
  // both get the same 400.
  auto asked =
      body.ok() ? wire::parseBasebackupCreate(*body, kMySQLJobBodyLimit) : Result<wire::basebackupCreate>(body.error());
  if (!asked.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  const std::string& raw = asked->database_id;
  // Tested before parsing, so that an empty ID gets its own message and not "invalid database_id".
  if (raw.empty()) return writeAgentJSONError(w, 400, "database_id is required");
  auto dbID = UUID::parse_any_form(raw);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  auto job = basebackupIngest_.Start(r.context(), basebackupJobs_, caller->TenantID, caller->AgentID, *dbID);
  if (!job.ok()) {
    // kCreateAnswers picks the reply for the failure; the tag and the tenant and database IDs are
    // passed along as context.
    return answerIngestFailure(w, job.error(), kCreateAnswers, "mysql-basebackup-create",
                               strf("(tenant=%s db=%s)", caller->TenantID.str(), dbID->str()));
  }
  writeCreatedBasebackup(w, *job);
}

// Has three outcomes: 500 when the claim fails, 204 when there is nothing to claim, and 200 with
// the details of the claimed job.
void MySQLPITRRoutes::handleAgentMySQLBasebackupClaim(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  // An unreadable token ends the request before Claim is called, so a malformed request takes no
  // job out of the queue.
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  auto claimed = basebackupJobs_.Claim(r.context(), caller->TenantID, caller->AgentID, *token);
  if (!claimed.ok()) {
    log::printf("[mysql-basebackup-claim] Claim (tenant=%s): %v", caller->TenantID.str(), claimed.error());
    return writeAgentJSONError(w, 500, "could not claim MySQL basebackup job");
  }
  // Two levels are unwrapped here: the Result says whether the claim ran, the value inside it
  // whether there was a job. An empty one is a normal outcome of polling, hence 204 without a
  // body.
  if (!*claimed) {
    w.write_header(204);
    return;
  }
  // Points into claimed, which lives to the end of the function, so the job is not copied.
  const mysqlpitr::MySQLBasebackup* job = &**claimed;
  std::string schema;
  auto db = core_.svc().databases().GetDatabaseForTenant(r.context(), caller->TenantID, job->DatabaseID);
  if (db.ok()) {
    schema = db->Name;
  } else {
    // The job is already claimed at this point, so a failed lookup is logged and the agent still
    // gets its job, with an empty schema_name.
    log::printf("[mysql-basebackup-claim] database lookup failed (db=%s): %v", job->DatabaseID.str(), db.error());
  }
  platform::json::Writer j;
  wire::writeJSON(j, wire::mysqlBasebackupClaim{.database_id = job->DatabaseID.str(),
                                                .job_id = job->ID.str(),
                                                .logical_engine = job->LogicalEngine,
                                                .schema_name = schema});
  writeAgentJSON(w, 200, j.take());
}

// Stores the request body as the job's dump. The checks run from the job (found, claimed by the
// caller, uploading) to the target (active, policy, store, configured), and the body is handed to
// the store only after all of them. The job's status is not changed here; that is left to the
// complete call.
void MySQLPITRRoutes::handleAgentMySQLBasebackupUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto jobID = UUID::parse_any_form(r.path_param("id"));
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job ID");
  const UUID& tenant = caller->TenantID;
  const Context& ctx = r.context();
  const std::string t_ = tenant.str(), j_ = jobID->str();
  auto job = basebackupJobs_.Get(ctx, tenant, *jobID);
  if (!job.ok()) {
    if (is(job.error(), archiveingest::ErrJobNotFound)) return writeAgentJSONError(w, 404, kJobNotFound);
    log::printf("[mysql-basebackup-upload] lookup (tenant=%s job=%s): %v", t_, j_, job.error());
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup job");
  }
  // A job another agent claimed is none of the caller's business.
  if (!job->Claimant.empty() && job->Claimant != caller->AgentID) return writeAgentJSONError(w, 404, kJobNotFound);
  // Comes after the claimant check, so another agent gets 404 and does not learn the status. A job
  // with no claimant passes that check and is held to its status here.
  if (job->Status != "uploading") {
    return writeAgentJSONError(
        w, 409, strf("MySQL basebackup job is in status %q \u2014 must be 'uploading' to accept upload", job->Status));
  }
  // A missing length counts as 0, meaning not declared. The cap comes before the cast because a
  // length of 2^63 would otherwise turn negative; with it, the result is INT64_MAX.
  const int64_t declared = static_cast<int64_t>(std::min<uint64_t>(r.content_length().value_or(0), INT64_MAX));
  const auto target = activeTarget(w, r, "mysql-basebackup-upload");
  // activeTarget, storageTargetConfigured and storeUploadedArtifact are handed w and write the
  // error reply themselves, so the handler just returns after them; a second reply here would
  // collide with the first.
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  auto policy = resolveArtifactWritePolicy(core_, ctx, &t, tenant, job->DatabaseID);
  if (!policy.ok()) return writeArtifactPolicyError(w, policy.error());
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok()) {
    log::printf("[mysql-basebackup-upload] store (tenant=%s job=%s): %v", t_, j_, store.error());
    return writeAgentJSONError(w, 501, "storage target kind does not support upload");
  }
  if (!storageTargetConfigured(w, **store)) return;
  // Built from the tenant, database and job IDs alone. The download builds the key with the same
  // function, so a change to its layout would cut it off from dumps already stored. A repeated
  // upload for the job goes to the same key.
  const std::string key = mysqlBasebackupStorageKey(tenant, job->DatabaseID, *jobID);
  const bool kms = policy->kmsProvider != nullptr;
  // Wraps the body as a stream, so the size limit applies while the dump is being read and also
  // holds when no length was declared.
  limitedBody body(r.body(), kMySQLBasebackupUploadLimit);
  const auto stored = storeUploadedArtifact(**store, w, ctx, key, body, *policy, declared, "mysql-basebackup-upload",
                                            t_, j_, kCouldNotStore);
  if (!stored) return;
  // Without its sealer the dump is read with the provider in effect, which
  // the KMS page binds to it before a change: logged, not refused.
  if (Status st = bases_.RecordSealer(ctx, tenant, *jobID, sealerOf(*policy)); !st.ok()) {
    // The dump is already on the target, so the request goes on to its 201.
    log::printf("[mysql-basebackup-upload] sealer (tenant=%s job=%s): %v", t_, j_, st.error());
  }
  // The reply gives the declared length when there is one, otherwise the count from storing. With
  // a Content-Length of 1000 it says 1000; with none, declared is 0 and the stored count stands.
  int64_t bytes = *stored;
  if (declared > 0) bytes = declared;
  platform::json::Writer j;
  j.begin_object();
  j.key("bytes");
  j.int64(bytes);
  // The field is present only when the write policy names a KMS provider; otherwise it is left
  // out, not sent empty.
  if (kms) j.field("encryption", "kms");
  j.field("job_id", jobID->str());
  j.field("storage_key", key);
  j.end_object();
  writeAgentJSON(w, 201, j.take());
}

// Takes the agent's report on its dump and passes it to the ingest, which decides on the job's
// final status. Unlike upload and download, the job ID comes from the body and not from the path.
void MySQLPITRRoutes::handleAgentMySQLBasebackupComplete(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto body = r.read_body(kMySQLJobBodyLimit);
  auto got = body.ok() ? wire::parseMySQLBasebackupReport(*body, kMySQLJobBodyLimit)
                       : Result<wire::mysqlBasebackupReport>(body.error());
  if (!got.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  // The wire fields are copied, not moved, because got->job_id is still needed below.
  archiveingest::mysqlBasebackupReport report{.Status = got->status,
                                              .Checksum = got->checksum,
                                              .GTIDExecuted = got->gtid_executed,
                                              .BinlogFile = got->binlog_file,
                                              .Error = got->error,
                                              .SizeBytes = got->size_bytes,
                                              .BinlogPos = got->binlog_pos};
  auto jobID = UUID::parse_any_form(got->job_id);
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job_id");
  // Pairs the job store with the report as the MySQL-specific part that the shared Complete works
  // with. The report is moved in, so it must not be used after this line.
  const archiveingest::MySQLBasebackupReport completion(basebackupJobs_, std::move(report));
  auto status =
      basebackupIngest_.Complete(r.context(), basebackupJobs_, caller->TenantID, caller->AgentID, *jobID, completion);
  if (!status.ok()) {
    return answerIngestFailure(w, status.error(), kCompleteAnswers, "mysql-basebackup-complete",
                               strf("(tenant=%s job=%s)", caller->TenantID.str(), jobID->str()));
  }
  platform::json::Writer j;
  j.begin_object();
  // Answers with the status the ingest returned, not the one the agent reported.
  j.field("status", *status);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

// Serves a dump in two steps: a plain request gets a JSON contract with a download URL, and the
// same path with raw=1 gets the bytes. Access depends on the job's database and not on who claimed
// the job, so an agent that is restoring can fetch a dump made by another.
void MySQLPITRRoutes::handleAgentMySQLBasebackupDownload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto jobID = UUID::parse_any_form(r.path_param("id"));
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job ID");
  const UUID& tenant = caller->TenantID;
  auto job = basebackupJobs_.Get(r.context(), tenant, *jobID);
  if (!job.ok()) {
    if (is(job.error(), archiveingest::ErrJobNotFound)) return writeAgentJSONError(w, 404, kJobNotFound);
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup job");
  }
  auto db = core_.svc().databases().GetDatabaseForTenant(r.context(), tenant, job->DatabaseID);
  // A failed database lookup is carried over into allowed, so the two checks below cover both the
  // lookup and the access decision.
  Result<bool> allowed = db.ok() ? mayUse(r, *db, dbAccess::BoundOrRestoring) : Result<bool>(db.error());
  // A database that no longer exists is left out here and falls through to the 404 below, like a
  // refused one; other errors are real failures and answer 500.
  if (!allowed.ok() && !is(allowed.error(), authifadapter::ErrDatabaseNotFound)) {
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup job");
  }
  if (!allowed.ok() || !*allowed) return writeAgentJSONError(w, 404, kJobNotFound);
  // Checked only once access is settled, so an agent without access gets 404 whatever the status
  // is.
  if (job->Status != "uploaded") {
    return writeAgentJSONError(
        w, 409,
        strf("MySQL basebackup job is in status %q \u2014 only 'uploaded' jobs can be downloaded", job->Status));
  }
  // The contract repeats this request's path, so ".../download" would become ".../download?raw=1".
  // The second request passes all the checks above again, and the target and sealer are looked up
  // only then.
  if (r.query().get("raw") != "1") {
    platform::json::Writer j;
    wire::writeJSON(j, wire::downloadContract{.download_url = std::string(r.path()) + "?raw=1"});
    return writeAgentJSON(w, 200, j.take());
  }
  const auto target = activeTarget(w, r, "mysql-basebackup-download");
  if (!target) return;
  auto sealer = bases_.Sealer(r.context(), tenant, *jobID);
  // The upload merely logs a sealer it could not record, but here a failed read stops the
  // download: the sealer is needed to serve the stored dump, and an error does not say which one
  // applies.
  if (!sealer.ok()) {
    log::printf("[mysql-basebackup-download] sealer (tenant=%s job=%s): %v", tenant.str(), jobID->str(),
                sealer.error());
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup job");
  }
  serveStored(w, r, *target, mysqlBasebackupStorageKey(tenant, job->DatabaseID, *jobID), *sealer,
              strf("pellomar_mysql_basebackup_%s.pnpb", jobID->str()), "mysql-basebackup-download", "MySQL basebackup",
              "job=" + jobID->str());
}

}  // namespace pellomar::api
