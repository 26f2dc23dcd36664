// What the MySQL routes share: the names and keys of the archive, the
// database gate, the active target and the serving of stored objects.

#include <filesystem>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/artifact_cleanup.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/serve.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

// Normalising works on the text alone, without touching a file system, and gives each object one
// spelling: a file of "./mysql-bin.000001" ends as ".../mysql-bin.000001". A ".." in `file` would
// fold away the database segment, so the name must be checked first; names that
// isArchivableBinlogName accepts hold no slash and no second dot.
std::string mysqlBinlogStorageKey(std::string_view file, const UUID& tenant, const UUID& database) {
  return std::filesystem::path(tenant.str() + "/mysql/binlogs/" + database.str() + "/" + std::string(file))
      .lexically_normal()
      .string();
}

// The constructor hands this function to the base-backup jobs, so a change of its layout or
// signature reaches them too. UUIDs make up every variable part, hence no normalising here.
std::string mysqlBasebackupStorageKey(const UUID& tenant, const UUID& database, const UUID& job) {
  return tenant.str() + "/mysql/basebackups/" + database.str() + "/" + job.str();
}

// The result has the type serveStored takes as `sealedBy`, so an object can later be opened with
// the provider that sealed it. A policy without a provider yields the empty sealer, which stands
// for no recorded provider.
mysqlpitr::MySQLArchiveSealer sealerOf(const artifactWritePolicy& policy) {
  if (!policy.kmsProvider) return {};
  return {policy.kmsProviderName, policy.kmsEndpoint};
}

// Splits at the first dot and checks both sides: "mysql-bin.000001" has its dot at 9 and six
// digits after it, so it passes. "a.b.000001" fails, since everything after the first dot has to
// be digits. Keep it in step with kBinlogNamePattern, which doesn't state the 255-byte limit.
bool isArchivableBinlogName(std::string_view name) {
  if (name.size() > 255) return false;
  const size_t dot = name.find('.');
  // Position 0 would mean an empty stem. Without the npos test the iterator arithmetic below would
  // run past the end of the name.
  if (dot == 0 || dot == std::string_view::npos) return false;
  auto stem = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  if (!std::all_of(name.begin(), name.begin() + static_cast<ptrdiff_t>(dot), stem)) return false;
  const std::string_view digits = name.substr(dot + 1);
  return digits.size() >= 6 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A blank header and a malformed one both come back as none, so the caller can't tell them apart
// from the result.
std::optional<TimePoint> parseMySQLEventTime(std::string_view value) {
  const std::string_view v = ptext::trim_space(value);
  if (v.empty()) return std::nullopt;
  auto t = ptext::parse_rfc3339(v);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// The quotes are part of the result, so it goes into a JSON text as a finished value and must not
// be quoted again.
std::string timePtrJSON(const std::optional<TimePoint>& t) {
  if (!t) return "null";
  return "\"" + ptext::format_rfc3339(*t) + "\"";
}

Result<size_t> limitedBody::read(char* buf, size_t n) {
  PLM_ASSIGN_OR_RETURN(size_t got, in_.read(buf, n));
  // The check follows the read, so a body of exactly `limit_` bytes passes: with a limit of 10 and
  // 8 counted, 2 more are fine and 3 fail. On failure `count_` keeps its old value, and
  // `tooLarge_` tells this error from one of the inner reader.
  if (count_ + static_cast<int64_t>(got) > limit_) {
    tooLarge_ = true;
    return Error("upload larger than the limit");
  }
  count_ += static_cast<int64_t>(got);
  return got;
}

Result<bool> MySQLPITRRoutes::mayUse(const http::Request& r, const authifadapter::DatabaseRow& db, dbAccess access) {
  const agentCaller& caller = agentFromRequest(r);
  // An unbound database has an empty AgentID, which must not count as a match with any caller.
  if (!db.AgentID.empty() && db.AgentID == caller.AgentID) return true;
  switch (access) {
    case dbAccess::Bound:
      return false;
    case dbAccess::BoundOrUnbound:
      // A database bound to another agent stays refused here; only a missing binding opens it.
      return db.AgentID.empty();
    case dbAccess::BoundOrRestoring:
      // The one branch that asks the restore requests, and so the only one that can return an
      // error instead of a yes or no.
      return requests_.ClaimsDatabase(r.context(), pitrrequest::Engine::MySQL, caller.TenantID, db.ID, caller.AgentID);
  }
  return false;
}

std::optional<authifadapter::DatabaseRow> MySQLPITRRoutes::mysqlEngineGate(http::ResponseWriter& w,
                                                                           const http::Request& r, const UUID& tenant,
                                                                           const UUID& database, dbAccess access) {
  auto db = core_.svc().databases().GetDatabaseForTenant(r.context(), tenant, database);
  // A failed lookup is carried over into `allowed`, so that it and a failed access check share the
  // answers below; `*db` is read only when the lookup succeeded.
  Result<bool> allowed = db.ok() ? mayUse(r, *db, access) : Result<bool>(db.error());
  if (!allowed.ok()) {
    if (is(allowed.error(), authifadapter::ErrDatabaseNotFound)) {
      writeAgentJSONError(w, 404, "database not found");
    } else {
      log::printf("[mysql-engine-gate] database lookup (tenant=%s db=%s): %v", tenant.str(), database.str(),
                  allowed.error());
      writeAgentJSONError(w, 500, "could not look up database");
    }
    return std::nullopt;
  }
  // A database is the business of the agent it is bound to; to any other
  // it does not exist.
  if (!*allowed) {
    writeAgentJSONError(w, 404, "database not found");
    return std::nullopt;
  }
  // The engine is checked after the access, so a caller who may not use the database gets the 404
  // and learns nothing of its engine.
  if (db->Engine != "mysql" && db->Engine != "mariadb") {
    writeAgentJSONError(w, 422, "MySQL binlog PITR is only supported for MySQL/MariaDB databases");
    return std::nullopt;
  }
  return *std::move(db);
}

std::optional<authifadapter::StorageTarget> MySQLPITRRoutes::activeTarget(http::ResponseWriter& w,
                                                                          const http::Request& r,
                                                                          std::string_view tag) {
  const UUID& tenant = agentFromRequest(r).TenantID;
  auto target = core_.svc().storageTargets().GetActiveStorageTarget(r.context(), tenant);
  if (!target.ok()) {
    log::printf("[%s] storage target (tenant=%s): %v", tag, tenant.str(), target.error());
    writeAgentJSONError(w, 500, "storage target lookup failed");
    return std::nullopt;
  }
  // The lookup has two layers: an error means the query failed, while an empty optional inside a
  // good result means the tenant has no active target.
  if (!*target) {
    writeAgentJSONError(w, 503, "no active storage target configured");
    return std::nullopt;
  }
  return **std::move(target);
}

void MySQLPITRRoutes::serveStored(http::ResponseWriter& w, http::Request& r, const authifadapter::StorageTarget& t,
                                  const std::string& key, const mysqlpitr::MySQLArchiveSealer& sealedBy,
                                  std::string_view filename, std::string_view tag, std::string_view what,
                                  std::string_view ids) {
  const Context& ctx = r.context();
  const std::string t_ = agentFromRequest(r).TenantID.str();
  const std::string notFound = std::string(what) + " not found in storage";
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok()) return writeAgentJSONError(w, 501, store.error().message());
  if (!storageTargetConfigured(w, **store)) return;
  // Archived before the target changed, it still lies where it was written.
  auto found = locateArchivedObject(core_, ctx, agentFromRequest(r).TenantID, key);
  if (!found.ok()) {
    // A plain miss isn't logged; other lookup errors are, though the caller gets the same 404 for
    // both.
    if (!is(found.error(), storage::ErrArtifactNotFound)) {
      log::printf("[%s] open (tenant=%s %s): %v", tag, t_, ids, found.error());
    }
    return writeAgentJSONError(w, 404, notFound);
  }
  const storage::ResolveResult& where = found->Where;
  const std::optional<storage::S3Config>& s3 = where.S3;
  const bool encrypted = found->Encrypted;
  // What the object holds decides, not the target's switch today: an
  // encrypted object is read with the provider that sealed it and the key
  // its metadata names.
  storage::ReadKeyProvider keys;
  // For an unencrypted object `keys` stays empty and no key provider is looked up, so a provider
  // that fails can't block its download.
  if (encrypted) {
    auto readKeys = archiveReadKeys(core_, ctx, sealedBy.Provider, sealedBy.Endpoint);
    if (!readKeys.ok()) {
      log::printf("[%s] kms provider (tenant=%s): %v", tag, t_, readKeys.error());
      return writeAgentJSONError(w, 500, std::string(what) + " is KMS-encrypted but cannot be decrypted");
    }
    keys = std::move(*readKeys);
  }
  auto opened = storage::openBackupArtifactForServe(ctx, where, s3 ? &*s3 : nullptr, keys, storage::systemTempDir());
  if (!opened.ok()) {
    // A decryption failure gets a 500, because the object is there but unreadable; other failures
    // to open count as not found.
    if (is(opened.error(), storage::errArtifactDecryptFailed)) {
      log::printf("[%s] decrypt failed (tenant=%s %s): %v", tag, t_, ids, opened.error());
      return writeAgentJSONError(w, 500, std::string(what) + " could not be decrypted (KMS)");
    }
    log::printf("[%s] open (tenant=%s %s): %v", tag, t_, ids, opened.error());
    return writeAgentJSONError(w, 404, notFound);
  }
  // Set only once the object is open, so the JSON errors above don't go out as attachments.
  w.set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  w.set("Cache-Control", "no-store");
  // The descriptor belongs to `opened`, which has to live until this call returns.
  http::serve_open_file(w, r, opened->fd(), opened->size(), opened->modified(), "application/octet-stream");
}

}  // namespace pellomar::api
