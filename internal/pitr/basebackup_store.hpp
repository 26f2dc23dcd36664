// BasebackupStore: the queue of PostgreSQL base-backup jobs in
// pitr_basebackups (pending → uploading → uploaded, back to pending or
// failed; job control and the watchdog also end jobs as cancelled or
// timed_out), and the rules that decide which uploaded base backups
// retention may remove.
//
// A database has at most one active (pending or uploading) job; the
// partial unique index pitr_basebackups_one_active holds that even for
// two creates at once. A claimed job remembers its claimant, and only
// that agent may report on it. Every change is one statement guarded by
// the state it expects, so a late, repeated or foreign report changes
// nothing.
//
// The store holds the pool only; any number of requests use one at once.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "internal/pitr/basebackup.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::pitr {

using platform::base::Context;
using platform::id::UUID;

// A job is claimed at most this many times before it ends as failed.
inline constexpr int kBasebackupMaxAttempts = 3;

// Create while the database has an active job.
inline constexpr platform::base::Sentinel ErrBasebackupActive{
    "a basebackup job for this database is already pending or in progress", platform::base::Code::AlreadyExists};
// Complete or ReleaseFailedClaim on a job that is not uploading, not of the
// tenant or not claimed by the caller.
inline constexpr platform::base::Sentinel ErrBasebackupNotUploading{
    "pitr_basebackup not found, not owned by tenant, or not in uploading state",
    platform::base::Code::FailedPrecondition};

// True when a report is no success and names no stored bytes: the claim is
// released without touching size, checksum or LSNs.
bool ShouldRequeueFailedBasebackup(bool success, int64_t sizeBytes);

// Retention groups base backups by database.
struct groupKey {
  UUID tenant;
  UUID db;
  auto operator<=>(const groupKey&) const = default;
};

// What besides age keeps a database's base backups.
struct basebackupKeepFacts {
  // The database's retention_days: 0 keeps everything; R > 0 keeps those
  // completed within R days and the newest completed before (the anchor of
  // the oldest moment still inside the retention); none: neither.
  std::optional<int64_t> RetentionDays;
  // A pending or running restore job of the database: keep everything.
  bool RestoreInFlight = false;
  // The base backups whose end LSN archived WAL continues; the newest of
  // them stays.
  std::set<UUID> Continued;
};
using basebackupKeepMap = std::map<groupKey, basebackupKeepFacts>;

// The expired qualifying base backups, oldest first (equal completion times
// by id text). Per database the `keep` newest (ties: smaller id text counts
// as newer) stay, and those `facts` keep; the rest expire once `minAge`
// past completion. `minAge` <= 0 means 24 hours, `keep` <= 0 means 1.
// A database with no entry in `facts` is held to the count and age only.
std::vector<Basebackup> ExpiredBasebackups(std::span<const Basebackup> list, TimePoint now, Duration minAge, int keep,
                                           const basebackupKeepMap& facts = {});

class BasebackupStore {
 public:
  explicit BasebackupStore(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // A pending job. "insert pitr_basebackup: %w"; ErrBasebackupActive
  // (wrapped the same way) when the database has an active job.
  Result<Basebackup> Create(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // The tenant's oldest pending job the agent may run (its database
  // unassigned or bound to the agent; an empty id only unassigned ones),
  // now uploading and claimed by `agentID`; ErrNoRows when there is none.
  // The job keeps `token` (empty: none); a claim of `agentID` with the
  // token of a job it still uploads is handed that job again and nothing
  // new, since its first answer never arrived.
  Result<Basebackup> Claim(const Context& ctx, const UUID& tenant, std::string_view agentID,
                           std::string_view token = "") const;
  // "check active basebackup jobs: %w".
  Result<bool> HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // "get pitr_basebackup: %w" (ErrNoRows through the wrap).
  Result<Basebackup> GetByID(const Context& ctx, const UUID& tenant, const UUID& id) const;
  // The job if its database is bound to `agentID` (not empty); ErrNoRows
  // otherwise.
  Result<Basebackup> GetByIDForAgent(const Context& ctx, const UUID& tenant, const UUID& id,
                                     std::string_view agentID) const;
  // The agent that claimed the job ("" before a claim); "get
  // pitr_basebackup: %w".
  Result<std::string> ClaimedBy(const Context& ctx, const UUID& tenant, const UUID& id) const;
  // The provider that sealed the job's upload: recorded after each upload,
  // read back for its download (an unknown job has none). "record
  // pitr_basebackup sealer: %w", "get pitr_basebackup sealer: %w".
  Status RecordSealer(const Context& ctx, const UUID& tenant, const UUID& id, const ArchiveSealer& sealer) const;
  Result<ArchiveSealer> Sealer(const Context& ctx, const UUID& tenant, const UUID& id) const;
  // The newest qualifying base backup (uploaded, with an end LSN) completed
  // at or before `t`; ErrNoRows.
  Result<Basebackup> LatestUploadedBeforeTime(const Context& ctx, const UUID& tenant, const UUID& database,
                                              TimePoint t) const;
  // Records a report on an uploading job claimed by `claimant`; the new
  // status. ErrBasebackupNotUploading, "complete pitr_basebackup: %w".
  Result<BasebackupStatus> Complete(const Context& ctx, const UUID& tenant, const UUID& id, std::string_view claimant,
                                    bool success, int64_t bytes, std::string_view checksum, std::string_view errorText,
                                    uint64_t lsnStart, uint64_t lsnEnd) const;
  // Hands the job back (or fails it on its last attempt); the new status.
  // ErrBasebackupNotUploading, "release failed pitr_basebackup claim: %w".
  Result<BasebackupStatus> ReleaseFailedClaim(const Context& ctx, const UUID& tenant, const UUID& id,
                                              std::string_view claimant, std::string_view errorText) const;
  // The database's `limit` most recently completed uploaded base backups
  // (rows without a completion time last). A row that does not read is
  // handed to `unreadable` and skipped. "list pitr_basebackups: %w".
  Result<std::vector<Basebackup>> ListNewestUploaded(const Context& ctx, const UUID& tenant, const UUID& database,
                                                     int limit,
                                                     const std::function<void(const Error&)>& unreadable) const;
  // Every qualifying base backup of every tenant, by completion then
  // creation. "list uploaded pitr basebackups for retention: %w", "scan
  // uploaded pitr basebackup: %w".
  Result<std::vector<Basebackup>> ListUploadedBasebackupsForRetention(const Context& ctx) const;
  // What keeps base backups of the database besides age (see
  // basebackupKeepFacts); `group` are its qualifying base backups.
  // "read basebackup keep facts: %w".
  Result<basebackupKeepFacts> KeepFacts(const Context& ctx, const UUID& tenant, const UUID& database,
                                        std::span<const Basebackup> group) const;
  // The (tenant, database) pairs under legal hold; the driver's error.
  Result<std::set<groupKey>> LegalHoldDatabases(const Context& ctx) const;
  // "delete uploaded pitr basebackup: %w", "pitr basebackup not found, not
  // owned by tenant, or not uploaded".
  Status DeleteUploaded(const Context& ctx, const UUID& tenant, const UUID& id) const;

 private:
  mutable platform::pg::Pool pool_;
};

inline BasebackupStore NewBasebackupStore(platform::pg::Pool pool) { return BasebackupStore(std::move(pool)); }

}  // namespace pellomar::pitr
