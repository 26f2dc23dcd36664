// Object-lock (WORM) options of new S3 artifacts: on a bucket whose object
// lock is enabled every artifact is written with a retention that follows
// from its database's base retention, counted in calendar days from the
// write. Where the bucket supports the lock but a write goes without it
// (the retention cannot be read, or is 0 days), and where a prune could not
// remove a locked object, the console says so in the audit trail under the
// one action "worm_lock_skipped"; the alerting reads those entries back by
// their reasons and detail keys, so all of them are fixed.
//
// Nothing here fails towards the caller: every problem ends in a write
// without lock, made visible by the entry and a log line. Stateless; safe
// from request threads and workers at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::api {

class ServerCore;

inline constexpr std::string_view kWormLockSkippedAction = "worm_lock_skipped";
// Reasons of the entries (detail key "reason").
inline constexpr std::string_view kWormRetentionLookupFailed = "retention_lookup_failed";
inline constexpr std::string_view kWormRetentionDaysZero = "retention_days_zero";
inline constexpr std::string_view kWormPruneObjectLocked = "prune_object_locked";
inline constexpr std::string_view kWormPruneRemoveFailed = "prune_remove_failed";

// None unless the lock is enabled and the retention is above 0 days;
// otherwise "COMPLIANCE" for exactly that text (any other, the empty one
// included, gives "GOVERNANCE") until `now` plus that many calendar days
// in the local zone, at the same wall-clock time.
std::optional<storage::S3WriteOptions> s3ObjectLockWriteOptions(std::optional<bool> lockEnabled, std::string_view mode,
                                                                int64_t retentionDays, TimePoint now);

// The options of a write to `target` (null: none) for the tenant's
// database. Only the target's lock flag counts, not its kind: the writers
// apply options to S3 writes alone. Records wormLockSkipped when the lock
// is on and the database's retention cannot be read or is 0 days.
std::optional<storage::S3WriteOptions> s3WriteOptionsForDatabase(const ServerCore& core, const Context& ctx,
                                                                 const authifadapter::StorageTarget* target,
                                                                 const platform::id::UUID& tenant,
                                                                 const platform::id::UUID& database);

// Logs and records that a write on a locked bucket goes without lock
// (details database_id, reason).
void wormLockSkipped(const ServerCore& core, std::string_view reason, const platform::id::UUID& tenant,
                     const platform::id::UUID& database);
// Logs and records that a prune could not remove a backup's object
// (details database_id, backup_id, reason).
void wormLockPruneSkipped(const ServerCore& core, std::string_view reason, const platform::id::UUID& tenant,
                          const platform::id::UUID& database, const platform::id::UUID& backup);

}  // namespace pellomar::api
