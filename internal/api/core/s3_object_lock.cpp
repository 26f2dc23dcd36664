/*
 * Decides whether a new S3 object is written under a retention lock and until when, and records
 * the cases where a lock was skipped or blocked a prune. s3WriteOptionsForDatabase looks up the
 * database's retention, reports what prevents a lock, and leaves the date to
 * s3ObjectLockWriteOptions, which touches no store. Both reporting functions write a log line
 * first and then an audit entry through one helper.
 */
#include "internal/api/core/s3_object_lock.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// A failed audit write is only logged, so it never stops the backup or prune that reported it.
void recordWormEntry(const ServerCore& core, const UUID& tenant, const nlohmann::json& details) {
  Status st = core.writeAuditLog(kWormLockSkippedAction, details, "", tenant, std::nullopt);
  if (!st.ok()) log::printf("[worm] audit write (tenant=%s): %v", tenant.str(), st.error());
}

}  // namespace

std::optional<storage::S3WriteOptions> s3ObjectLockWriteOptions(std::optional<bool> lockEnabled, std::string_view mode,
                                                                int64_t retentionDays, TimePoint now) {
  // An unset flag counts as off, and negative days are treated like 0.
  if (!lockEnabled.value_or(false) || retentionDays <= 0) return std::nullopt;
  storage::S3WriteOptions o;
  o.RetentionMode = mode == "COMPLIANCE" ? "COMPLIANCE" : "GOVERNANCE";
  o.RetainUntilDate = base::add_calendar_days_local(now, retentionDays);
  return o;
}

std::optional<storage::S3WriteOptions> s3WriteOptionsForDatabase(const ServerCore& core, const Context& ctx,
                                                                 const authifadapter::StorageTarget* target,
                                                                 const UUID& tenant, const UUID& database) {
  // Returns before the retention is read, so a target without the lock costs no lookup and leaves
  // no entry.
  if (target == nullptr || !target->S3ObjectLockEnabled.value_or(false)) return std::nullopt;
  auto policy = core.svc().retention().GetDatabaseRetention(ctx, tenant, database);
  if (!policy.ok()) {
    wormLockSkipped(core, kWormRetentionLookupFailed, tenant, database);
    return std::nullopt;
  }
  // s3ObjectLockWriteOptions would also return none for 0 days, but silently; testing here is what
  // gets the entry written.
  if (policy->RetentionDays <= 0) {
    wormLockSkipped(core, kWormRetentionDaysZero, tenant, database);
    return std::nullopt;
  }
  return s3ObjectLockWriteOptions(target->S3ObjectLockEnabled, target->WormRetentionMode, policy->RetentionDays,
                                  core.clock().now());
}

void wormLockSkipped(const ServerCore& core, std::string_view reason, const UUID& tenant, const UUID& database) {
  log::printf("[worm] object-lock aktiv, aber Backup ohne Retention (tenant=%s db=%s reason=%s)", tenant.str(),
              database.str(), reason);
  recordWormEntry(core, tenant, {{"database_id", database.str()}, {"reason", std::string(reason)}});
}

void wormLockPruneSkipped(const ServerCore& core, std::string_view reason, const UUID& tenant, const UUID& database,
                          const UUID& backup) {
  log::printf("[worm] prune skip (tenant=%s db=%s backup=%s reason=%s)", tenant.str(), database.str(), backup.str(),
              reason);
  recordWormEntry(core, tenant,
                  {{"database_id", database.str()}, {"backup_id", backup.str()}, {"reason", std::string(reason)}});
}

}  // namespace pellomar::api
