// The agents' queue of PostgreSQL base-backup jobs: create, claim and the
// report of the outcome. A success is recorded only with a plausible size,
// LSN range and checksum, and only once its artifact lies on the tenant's
// target under the job's key; anything else leaves the job uploading, so
// the agent can retry.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/wire/pitr_claims.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

constexpr size_t kJobBodyLimit = 1 << 20;
constexpr std::string_view kNotClaimed = "basebackup job is not uploading or not claimed by this agent";

bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The report's members; none when one has the wrong type.
std::optional<basebackupReport> readReport(const nlohmann::json& doc) {
  basebackupReport rep;
  auto str = [&](std::string_view k, std::string& out) {
    auto v = platform::json::get_optional_string(doc, k);
    if (!v.ok()) return false;
    out = v->value_or("");
    return true;
  };
  auto num = [&](std::string_view k, int64_t& out) {
    auto v = platform::json::get_optional_int64(doc, k);
    if (!v.ok()) return false;
    out = v->value_or(0);
    return true;
  };
  auto flag = platform::json::get_optional_bool(doc, "success");
  if (!flag.ok()) return std::nullopt;
  rep.Success = flag->value_or(false);
  if (!str("status", rep.Status) || !num("size_bytes", rep.SizeBytes) || !num("bytes_uploaded", rep.BytesUploaded) ||
      !str("checksum", rep.Checksum) || !str("error", rep.Error) || !str("lsn_start", rep.LSNStart) ||
      !str("lsn_end", rep.LSNEnd)) {
    return std::nullopt;
  }
  return rep;
}

// Whether the job's artifact lies under `key`: its encrypted parts (every
// part the manifest lists), or one file or object; a plain one must hold
// exactly `size` bytes, an encrypted one is stored larger than its
// plaintext and only has to be there.
Result<bool> basebackupArtifactStored(const ServerCore& core, const Context& ctx, const authifadapter::StorageTarget& t,
                                      const std::string& key, int64_t size) {
  const bool s3 = t.Kind == "s3";
  const storage::S3Config cfg =
      s3 ? authifadapter::s3ConfigFromTarget(t, core.svc().egressTransport()) : storage::S3Config{};
  const storage::KMSLocation at{.s3 = s3 ? &cfg : nullptr, .base = t.Path};
  PLM_ASSIGN_OR_RETURN(std::optional<storage::KMSManifest> manifest, storage::readKMSManifest(ctx, at, key));
  std::unique_ptr<platform::s3::Client> client;
  if (s3) {
    PLM_ASSIGN_OR_RETURN(client, storage::NewS3Client(cfg));
  }
  // One stored name: its size and whether it carries key metadata; none
  // when absent.
  auto look = [&](const std::string& name) -> Result<std::optional<std::pair<int64_t, bool>>> {
    if (s3) {
      auto info = client->stat_object(ctx, cfg.Bucket, name);
      if (!info.ok()) {
        if (storage::isS3NotFound(info.error())) {
          return std::optional<std::pair<int64_t, bool>>();
        }
        return info.error();
      }
      bool sealed = false;
      sealed = storage::kmsMetadataEntry(info->metadata).has_value();
      return std::optional<std::pair<int64_t, bool>>({info->size, sealed});
    }
    const std::string path = at.path(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<std::pair<int64_t, bool>>();
    struct stat side {};
    const bool sealed = ::lstat((path + std::string(storage::kKMSSideFileSuffix)).c_str(), &side) == 0;
    return std::optional<std::pair<int64_t, bool>>({static_cast<int64_t>(st.st_size), sealed});
  };
  if (manifest && !manifest->Parts.empty()) {
    for (int n : manifest->Parts) {
      PLM_ASSIGN_OR_RETURN(auto part, look(storage::kmsPartKey(key, *manifest, n)));
      if (!part) return false;
    }
    return true;
  }
  PLM_ASSIGN_OR_RETURN(auto whole, look(key));
  return whole && (whole->second || whole->first == size);
}

}  // namespace

std::optional<int> parseBasebackupPartNumber(std::string_view raw) {
  if (raw.empty() || raw.size() > 7) return std::nullopt;
  int n = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

basebackupCompletion decideBasebackupCompletion(const basebackupReport& r) {
  basebackupCompletion d;
  d.Success = r.Status.empty() ? r.Success : ptext::ascii_lower(r.Status) == "success";
  d.Size = r.SizeBytes != 0 ? r.SizeBytes : r.BytesUploaded;
  if (!d.Success) {
    d.Kind = pitr::ShouldRequeueFailedBasebackup(false, d.Size) ? basebackupCompletion::Action::Release
                                                                : basebackupCompletion::Action::Complete;
    return d;
  }
  auto refuse = [&](std::string text) {
    d.Kind = basebackupCompletion::Action::Refuse;
    d.Refusal = std::move(text);
    return d;
  };
  auto start = pitr::ParseLSN(r.LSNStart);
  if (!start.ok()) return refuse("lsn_start is required for successful basebackup completion");
  auto end = pitr::ParseLSN(r.LSNEnd);
  if (!end.ok()) return refuse("lsn_end is required for successful basebackup completion");
  if (d.Size <= 0) return refuse("size_bytes is required for successful basebackup completion");
  if (*end <= *start) return refuse("lsn_end must be greater than lsn_start");
  if (!r.Checksum.empty() && !lowerHex64(r.Checksum)) return refuse("checksum must be 64 lowercase hex digits");
  d.Kind = basebackupCompletion::Action::Complete;
  d.LSNStart = *start;
  d.LSNEnd = *end;
  return d;
}

std::optional<authifadapter::DatabaseRow> PITRRoutes::pgEngineGate(http::ResponseWriter& w, const http::Request& r,
                                                                   const UUID& tenant, const UUID& database) {
  auto db = core_.svc().GetDatabaseForTenant(r.context(), tenant, database);
  if (!db.ok()) {
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) {
      writeAgentJSONError(w, 404, "database not found");
    } else {
      log::printf("[pg-engine-gate] database lookup (tenant=%s db=%s): %v", tenant.str(), database.str(), db.error());
      writeAgentJSONError(w, 500, "could not look up database");
    }
    return std::nullopt;
  }
  // A database is the business of the agent it is bound to; to any other
  // it does not exist.
  const std::string& caller = agentFromRequest(r).AgentID;
  if (db->AgentID.empty() || db->AgentID != caller) {
    writeAgentJSONError(w, 404, "database not found");
    return std::nullopt;
  }
  if (db->Engine != "postgresql") {
    writeAgentJSONError(w, 422, "PITR basebackup is only supported for PostgreSQL databases");
    return std::nullopt;
  }
  return *std::move(db);
}

void answerBasebackupCreateFailed(http::ResponseWriter& w, std::string_view tag, const UUID& tenant,
                                  const UUID& database, const Error& err, std::string_view failText) {
  log::printf("[%s] (tenant=%s db=%s): %v", tag, tenant.str(), database.str(), err);
  writeAgentJSONError(w, 500, failText);
}

void writeCreatedBasebackup(http::ResponseWriter& w, const UUID& database, const UUID& id, std::string_view status) {
  platform::json::Writer j;
  j.begin_object();
  j.field("database_id", database.str());
  j.field("id", id.str());
  j.field("status", status);
  j.end_object();
  writeAgentJSON(w, 201, j.take());
}

void PITRRoutes::handleAgentCreatePITRBasebackup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentTenantAuth(w, r);
  if (!caller) return;
  auto doc = platform::json::parse_reader(r.body(), kJobBodyLimit);
  std::string raw;
  {
    auto id = doc.ok() && doc->is_object() ? platform::json::get_optional_string(*doc, "database_id")
                                           : Result<std::optional<std::string>>(Error("invalid"));
    if (!id.ok()) return writeAgentJSONError(w, 400, "invalid request body");
    raw = id->value_or("");
  }
  if (raw.empty()) return writeAgentJSONError(w, 400, "database_id is required");
  auto dbID = UUID::parse_any_form(raw);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  const auto db = pgEngineGate(w, r, caller->TenantID, *dbID);
  if (!db) return;
  answerBasebackupCreate(w, r.context(), pitr::NewBasebackupStore(core_.pool()), caller->TenantID, db->ID,
                         pitr::ErrBasebackupActive, "pitr-basebackup-create", "could not create basebackup job");
}

void PITRRoutes::handleAgentPITRBasebackupClaim(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  auto token = agentClaimToken(r);
  if (!token.ok()) return writeAgentError(w, 400, "invalid request body");
  auto job = pitr::NewBasebackupStore(core_.pool()).Claim(r.context(), caller.TenantID, caller.AgentID, *token);
  if (!job.ok()) {
    if (is(job.error(), platform::pg::ErrNoRows)) {
      w.write_header(204);
      return;
    }
    log::printf("[pitr-basebackup-claim] Claim (tenant=%s): %v", caller.TenantID.str(), job.error());
    return writeAgentError(w, 500, "could not claim basebackup job");
  }
  platform::json::Writer j;
  wire::writeJSON(j, wire::basebackupClaim{.allow_existing_pgdata = job->AllowExistingPGData,
                                           .database_id = job->DatabaseID.str(),
                                           .job_id = job->ID.str(),
                                           .physical_engine = job->PhysicalEngine});
  writeAgentJSON(w, 200, j.take());
}

void PITRRoutes::handleAgentPITRBasebackupComplete(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& caller = agentFromRequest(r);
  if (caller.TenantID.is_nil()) return writeAgentError(w, 401, "agent authentication required");
  const Context& ctx = r.context();
  std::string rawJob;
  std::optional<basebackupReport> report;
  {
    auto doc = platform::json::parse_reader(r.body(), kJobBodyLimit);
    if (doc.ok() && doc->is_object()) {
      auto id = platform::json::get_optional_string(*doc, "job_id");
      if (id.ok()) {
        rawJob = id->value_or("");
        report = readReport(*doc);
      }
    }
  }
  if (!report) return writeAgentError(w, 400, "invalid request body");
  auto jobID = UUID::parse_any_form(rawJob);
  if (!jobID.ok()) return writeAgentError(w, 400, "invalid job_id");
  const basebackupCompletion d = decideBasebackupCompletion(*report);
  if (d.Kind == basebackupCompletion::Action::Refuse) return writeAgentError(w, 400, d.Refusal);
  const UUID& tenant = caller.TenantID;
  const std::string t_ = tenant.str(), j_ = jobID->str();
  const pitr::BasebackupStore store = pitr::NewBasebackupStore(core_.pool());

  auto job = store.GetByID(ctx, tenant, *jobID);
  auto claimant = job.ok() ? store.ClaimedBy(ctx, tenant, *jobID) : Result<std::string>(job.error());
  if (!claimant.ok() && !is(claimant.error(), platform::pg::ErrNoRows)) {
    log::printf("[pitr-basebackup-complete] lookup (tenant=%s job=%s): %v", t_, j_, claimant.error());
    return writeAgentError(w, 500, "could not complete basebackup job");
  }
  if (!claimant.ok() || job->Status != "uploading" || *claimant != caller.AgentID) {
    return writeAgentError(w, 409, kNotClaimed);
  }
  if (d.Success) {
    auto target = activeTarget(w, r, "pitr-basebackup-complete");
    if (!target) return;
    auto stored = basebackupArtifactStored(core_, ctx, *target, storage::ObjectKey(tenant, *jobID), d.Size);
    if (!stored.ok()) {
      log::printf("[pitr-basebackup-complete] artifact (tenant=%s job=%s): %v", t_, j_, stored.error());
      return writeAgentError(w, 500, "could not complete basebackup job");
    }
    if (!*stored) return writeAgentError(w, 409, "basebackup artifact missing or of another size");
  }
  Result<pitr::BasebackupStatus> status = Error("unset");
  if (d.Kind == basebackupCompletion::Action::Release) {
    status = store.ReleaseFailedClaim(ctx, tenant, *jobID, caller.AgentID, report->Error);
    if (!status.ok() && !is(status.error(), pitr::ErrBasebackupNotUploading)) {
      log::printf("[pitr-basebackup-complete] ReleaseFailedClaim (tenant=%s job=%s): %v", t_, j_, status.error());
      return writeAgentError(w, 500, "could not finalize basebackup job");
    }
  } else {
    status = store.Complete(ctx, tenant, *jobID, caller.AgentID, d.Success, d.Size, report->Checksum, report->Error,
                            d.LSNStart, d.LSNEnd);
    if (!status.ok() && !is(status.error(), pitr::ErrBasebackupNotUploading)) {
      log::printf("[pitr-basebackup-complete] Complete (tenant=%s job=%s): %v", t_, j_, status.error());
      return writeAgentError(w, 500, "could not complete basebackup job");
    }
  }
  // Cancelled or timed out between the look-up and the report.
  if (!status.ok()) return writeAgentError(w, 409, kNotClaimed);
  platform::json::Writer j;
  j.begin_object();
  j.field("status", *status);
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
