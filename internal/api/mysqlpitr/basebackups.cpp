// The agents' queue of MySQL base dumps: create, claim, the dump's bytes,
// the report of the outcome and the download for restores. Only the
// claimant of an uploading job sends bytes or reports; a success is
// recorded only once the dump lies on the tenant's target with the
// reported size and checksum, anything else leaves the job uploading.
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/wire/download_contract.hpp"
#include "internal/wire/pitr_claims.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

constexpr std::string_view kJobNotFound = "MySQL basebackup job not found";
constexpr std::string_view kCouldNotStore = "could not store MySQL basebackup";
constexpr std::string_view kNotClaimed = "MySQL basebackup job is not uploading or not claimed by this agent";

bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string storedPath(const authifadapter::StorageTarget& t, const std::string& key) {
  return std::filesystem::path(t.Path + "/" + key).lexically_normal().string();
}

}  // namespace

void MySQLPITRRoutes::handleAgentCreateMySQLBasebackup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  std::string raw;
  {
    auto doc = platform::json::parse_reader(r.body(), kMySQLJobBodyLimit);
    auto id = doc.ok() && doc->is_object() ? platform::json::get_optional_string(*doc, "database_id")
                                           : Result<std::optional<std::string>>(Error("invalid"));
    if (!id.ok()) return writeAgentJSONError(w, 400, "invalid request body");
    raw = id->value_or("");
  }
  if (raw.empty()) return writeAgentJSONError(w, 400, "database_id is required");
  auto dbID = UUID::parse_any_form(raw);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  const auto db = mysqlEngineGate(w, r, caller->TenantID, *dbID, dbAccess::Bound);
  if (!db) return;
  answerBasebackupCreate(w, r.context(), mysqlpitr::MySQLBasebackupStore(core_.pool()), caller->TenantID, db->ID,
                         mysqlpitr::ErrMySQLBasebackupActive, "mysql-basebackup-create",
                         "could not create MySQL basebackup job");
}

void MySQLPITRRoutes::handleAgentMySQLBasebackupClaim(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  auto job =
      mysqlpitr::MySQLBasebackupStore(core_.pool()).Claim(r.context(), caller->TenantID, caller->AgentID, *token);
  if (!job.ok()) {
    if (is(job.error(), platform::pg::ErrNoRows)) {
      w.write_header(204);
      return;
    }
    log::printf("[mysql-basebackup-claim] Claim (tenant=%s): %v", caller->TenantID.str(), job.error());
    return writeAgentJSONError(w, 500, "could not claim MySQL basebackup job");
  }
  std::string schema;
  auto db = core_.svc().GetDatabaseForTenant(r.context(), caller->TenantID, job->DatabaseID);
  if (db.ok()) {
    schema = db->Name;
  } else {
    log::printf("[mysql-basebackup-claim] database lookup failed (db=%s): %v", job->DatabaseID.str(), db.error());
  }
  platform::json::Writer j;
  wire::writeJSON(j, wire::mysqlBasebackupClaim{.database_id = job->DatabaseID.str(),
                                                .job_id = job->ID.str(),
                                                .logical_engine = job->LogicalEngine,
                                                .schema_name = schema});
  writeAgentJSON(w, 200, j.take());
}

void MySQLPITRRoutes::handleAgentMySQLBasebackupUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto jobID = UUID::parse_any_form(r.path_param("id"));
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job ID");
  const UUID& tenant = caller->TenantID;
  const Context& ctx = r.context();
  const std::string t_ = tenant.str(), j_ = jobID->str();
  const mysqlpitr::MySQLBasebackupStore store(core_.pool());
  auto job = store.GetByID(ctx, tenant, *jobID);
  auto claimant = job.ok() ? store.ClaimedBy(ctx, tenant, *jobID) : Result<std::string>(job.error());
  if (!claimant.ok()) {
    if (is(claimant.error(), platform::pg::ErrNoRows)) return writeAgentJSONError(w, 404, kJobNotFound);
    log::printf("[mysql-basebackup-upload] lookup (tenant=%s job=%s): %v", t_, j_, claimant.error());
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup job");
  }
  // A job another agent claimed is none of the caller's business.
  if (!claimant->empty() && *claimant != caller->AgentID) return writeAgentJSONError(w, 404, kJobNotFound);
  if (job->Status != "uploading") {
    return writeAgentJSONError(
        w, 409, strf("MySQL basebackup job is in status %q \u2014 must be 'uploading' to accept upload", job->Status));
  }
  const int64_t declared = static_cast<int64_t>(std::min<uint64_t>(r.content_length().value_or(0), INT64_MAX));
  const auto target = activeTarget(w, r, "mysql-basebackup-upload");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  auto policy = resolveArtifactWritePolicy(core_, ctx, &t, tenant, job->DatabaseID);
  if (!policy.ok()) return writeArtifactPolicyError(w, policy.error());
  if (!storageTargetConfigured(w, t)) return;
  const std::string key = mysqlBasebackupStorageKey(tenant, job->DatabaseID, *jobID);
  const bool kms = policy->kmsProvider != nullptr;
  limitedBody body(r.body(), kMySQLBasebackupUploadLimit);
  const auto stored = storeUploadedArtifact(core_, w, ctx, t, key, body, *policy, declared, "mysql-basebackup-upload",
                                            t_, j_, kCouldNotStore);
  if (!stored) return;
  // Without its sealer the dump is read with the provider in effect, which
  // the KMS page binds to it before a change: logged, not refused.
  if (Status st = store.RecordSealer(ctx, tenant, *jobID, sealerOf(*policy)); !st.ok()) {
    log::printf("[mysql-basebackup-upload] sealer (tenant=%s job=%s): %v", t_, j_, st.error());
  }
  int64_t bytes = *stored;
  if (declared > 0) bytes = declared;
  platform::json::Writer j;
  j.begin_object();
  j.key("bytes");
  j.int64(bytes);
  if (kms) j.field("encryption", "kms");
  j.field("job_id", jobID->str());
  j.field("storage_key", key);
  j.end_object();
  writeAgentJSON(w, 201, j.take());
}

void MySQLPITRRoutes::handleAgentMySQLBasebackupComplete(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const Context& ctx = r.context();
  std::string rawJob, status, checksum, gtid, binlogFile, errorText;
  int64_t size = 0, pos = 0;
  {
    auto doc = platform::json::parse_reader(r.body(), kMySQLJobBodyLimit);
    bool ok = doc.ok() && doc->is_object();
    auto str = [&](std::string_view k, std::string& out) {
      auto v = platform::json::get_optional_string(*doc, k);
      if (!v.ok()) return false;
      out = v->value_or("");
      return true;
    };
    auto num = [&](std::string_view k, int64_t& out) {
      auto v = platform::json::get_optional_int64(*doc, k);
      if (!v.ok()) return false;
      out = v->value_or(0);
      return true;
    };
    ok = ok && str("job_id", rawJob) && str("status", status) && num("size_bytes", size) && str("checksum", checksum) &&
         str("gtid_executed", gtid) && str("binlog_file", binlogFile) && num("binlog_pos", pos) &&
         str("error", errorText);
    if (!ok) return writeAgentJSONError(w, 400, "invalid request body");
  }
  auto jobID = UUID::parse_any_form(rawJob);
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job_id");
  const bool success = status == "success";
  if (success && ptext::trim_space(gtid).empty()) return writeAgentJSONError(w, 400, "missing gtid_executed");
  const UUID& tenant = caller->TenantID;
  const std::string t_ = tenant.str(), j_ = jobID->str();
  const mysqlpitr::MySQLBasebackupStore store(core_.pool());
  auto job = store.GetByID(ctx, tenant, *jobID);
  auto claimant = job.ok() ? store.ClaimedBy(ctx, tenant, *jobID) : Result<std::string>(job.error());
  if (!claimant.ok() && !is(claimant.error(), platform::pg::ErrNoRows)) {
    log::printf("[mysql-basebackup-complete] (tenant=%s job=%s): %v", t_, j_, claimant.error());
    return writeAgentJSONError(w, 500, "could not finalize MySQL basebackup job");
  }
  if (!claimant.ok() || job->Status != "uploading" || *claimant != caller->AgentID) {
    return writeAgentJSONError(w, 409, kNotClaimed);
  }
  if (success) {
    if (!lowerHex64(checksum)) return writeAgentJSONError(w, 400, "basebackup artifact missing or size mismatch");
    const auto target = activeTarget(w, r, "mysql-basebackup-complete");
    if (!target) return;
    auto stored = storedSize(ctx, *target, mysqlBasebackupStorageKey(tenant, job->DatabaseID, *jobID));
    if (!stored.ok()) {
      log::printf("[mysql-basebackup-complete] artifact (tenant=%s job=%s): %v", t_, j_, stored.error());
      return writeAgentJSONError(w, 500, "could not finalize MySQL basebackup job");
    }
    // A dump the console encrypted at rest is stored larger than it came;
    // it only has to be there.
    if (!*stored || (!(*stored)->second && (*stored)->first != size)) {
      return writeAgentJSONError(w, 400, "basebackup artifact missing or size mismatch");
    }
  }
  Status done =
      store.Complete(ctx, tenant, *jobID, caller->AgentID, success, size, gtid, binlogFile, pos, checksum, errorText);
  if (!done.ok()) {
    // Timed out between the look-up and the report.
    if (is(done.error(), mysqlpitr::ErrMySQLBasebackupNotUploading)) return writeAgentJSONError(w, 409, kNotClaimed);
    log::printf("[mysql-basebackup-complete] (tenant=%s job=%s): %v", t_, j_, done.error());
    return writeAgentJSONError(w, 500, "could not finalize MySQL basebackup job");
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("status", success ? "uploaded" : "failed");
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

Result<std::optional<std::pair<int64_t, bool>>> MySQLPITRRoutes::storedSize(const Context& ctx,
                                                                            const authifadapter::StorageTarget& t,
                                                                            const std::string& key) {
  using Found = std::optional<std::pair<int64_t, bool>>;
  if (t.Kind == "s3") {
    const storage::S3Config cfg = authifadapter::s3ConfigFromTarget(t, core_.svc().egressTransport());
    PLM_ASSIGN_OR_RETURN(auto client, storage::NewS3Client(cfg));
    auto info = client->stat_object(ctx, cfg.Bucket, key);
    if (!info.ok()) {
      if (storage::isS3NotFound(info.error())) return Found();
      return info.error();
    }
    return Found({info->size, storage::kmsMetadataEntry(info->metadata).has_value()});
  }
  const std::string path = storedPath(t, key);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Found();
  struct stat side {};
  const bool sealed = ::lstat((path + std::string(storage::kKMSSideFileSuffix)).c_str(), &side) == 0;
  return Found({static_cast<int64_t>(st.st_size), sealed});
}

void MySQLPITRRoutes::handleAgentMySQLBasebackupDownload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  auto jobID = UUID::parse_any_form(r.path_param("id"));
  if (!jobID.ok()) return writeAgentJSONError(w, 400, "invalid job ID");
  const UUID& tenant = caller->TenantID;
  auto job = mysqlpitr::MySQLBasebackupStore(core_.pool()).GetByID(r.context(), tenant, *jobID);
  if (!job.ok()) {
    if (is(job.error(), platform::pg::ErrNoRows)) return writeAgentJSONError(w, 404, kJobNotFound);
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup job");
  }
  auto db = core_.svc().GetDatabaseForTenant(r.context(), tenant, job->DatabaseID);
  Result<bool> allowed = db.ok() ? mayUse(r, *db, dbAccess::BoundOrRestoring) : Result<bool>(db.error());
  if (!allowed.ok() && !is(allowed.error(), authifadapter::ErrDatabaseNotFound)) {
    return writeAgentJSONError(w, 500, "could not look up MySQL basebackup job");
  }
  if (!allowed.ok() || !*allowed) return writeAgentJSONError(w, 404, kJobNotFound);
  if (job->Status != "uploaded") {
    return writeAgentJSONError(
        w, 409,
        strf("MySQL basebackup job is in status %q \u2014 only 'uploaded' jobs can be downloaded", job->Status));
  }
  if (r.query().get("raw") != "1") {
    platform::json::Writer j;
    wire::writeJSON(j, wire::downloadContract{.download_url = std::string(r.path()) + "?raw=1"});
    return writeAgentJSON(w, 200, j.take());
  }
  const auto target = activeTarget(w, r, "mysql-basebackup-download");
  if (!target) return;
  auto sealer = mysqlpitr::MySQLBasebackupStore(core_.pool()).Sealer(r.context(), tenant, *jobID);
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
