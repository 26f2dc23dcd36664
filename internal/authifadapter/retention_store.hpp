// RetentionStore: each database's retention policy (the base retention in
// days, the daily, weekly and monthly tiers, the legal hold) on its
// `databases` row, and the prune marks on `backups` rows. The rule that
// decides what has expired is internal/retention; this store only reads
// and writes. The contract every store keeps is in store.hpp.
//
// Every operation is scoped by tenant: a database or backup of another
// tenant behaves like a missing one. Pruning never deletes a row; it
// stamps pruned_at and prune_reason once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The bounds equal the table's constraints.
inline constexpr int64_t kMaxRetentionDays = 36500;
inline constexpr int64_t kMaxGFSCount = 999;

struct RetentionPolicy {
  int64_t RetentionDays = 0;  // 0: never pruned automatically
  int64_t GFSDaily = 0;       // 0: tier off
  int64_t GFSWeekly = 0;
  int64_t GFSMonthly = 0;
};

// The first value outside its bounds, as an error whose whole text is the
// operator's message ("retention_days muss zwischen 0 und 36500 liegen").
Status ValidateRetentionPolicy(const RetentionPolicy& p);

struct DatabaseRetention {
  UUID ID;
  std::string Name;
  std::string Engine;
  int64_t RetentionDays = 0, GFSDaily = 0, GFSWeekly = 0, GFSMonthly = 0;
  bool LegalHold = false;
  int64_t BackupCount = 0;                  // successful backups, pruned ones included
  std::optional<TimePoint> OldestBackupAt;  // the earliest completion among them
};

struct BackupArtifactInfo {
  UUID ID;
  UUID DatabaseID;
  std::optional<TimePoint> CompletedAt;
  std::string Format;  // "blob" or "chunked"
  int64_t SizeBytes = 0;
  std::optional<TimePoint> PrunedAt;
  // A prune run stamped it before removing its artifact and has not marked
  // it pruned (yet).
  std::optional<TimePoint> PruneStartedAt;
};

// A row a prune run stamped and did not mark pruned.
struct PruneStartedBackup {
  UUID ID;
  UUID DatabaseID;
  std::string DatabaseName;
};

class RetentionStore {
 public:
  explicit RetentionStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's databases that are not test fixtures, by name, with their
  // policy and backup aggregates. "list databases retention: %w", "scan
  // database retention: %w".
  Result<std::vector<DatabaseRetention>> ListDatabasesRetention(const Context& ctx, const UUID& tenant) const;
  // One database of the tenant (fixtures included); ErrDatabaseNotFound, or
  // "get database retention: %w".
  Result<DatabaseRetention> GetDatabaseRetention(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // ValidateRetentionPolicy first (its error unchanged, nothing written),
  // then the four columns; the legal hold stays. ErrDatabaseNotFound, or
  // "set database retention: %w".
  Status SetDatabaseRetention(const Context& ctx, const UUID& tenant, const UUID& database,
                              const RetentionPolicy& p) const;
  // ErrDatabaseNotFound, or "set database legal hold: %w".
  Status SetDatabaseLegalHold(const Context& ctx, const UUID& tenant, const UUID& database, bool hold) const;
  // The database's successful backups, pruned ones included, newest
  // completion first and those without one last. "list successful backups:
  // %w", "scan backup: %w".
  Result<std::vector<BackupArtifactInfo>> ListSuccessfulBackupsForDatabase(const Context& ctx, const UUID& tenant,
                                                                           const UUID& database) const;
  // Stamps the backup pruned now with `reason` unless it already is; an
  // unknown, foreign or already pruned backup is success without change,
  // so of two overlapping prunes only the first mark counts. "mark backup
  // pruned: %w".
  Status MarkBackupPruned(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view reason) const;
  // The same for many backups in one statement, all or none: a failure
  // marks none of them. Nothing to mark is success without a statement.
  Status MarkBackupsPruned(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups,
                           std::string_view reason) const;
  // Stamps the rows not yet pruned as about to lose their artifacts, in one
  // statement. "mark backup prune started: %w".
  Status MarkBackupsPruneStarted(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups) const;
  // Takes the stamp off rows that are not pruned. "clear backup prune
  // started: %w".
  Status ClearBackupsPruneStarted(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups) const;
  // The tenant's stamped rows that are not pruned, oldest stamp first.
  // "list prune started backups: %w", "scan prune started backup: %w".
  Result<std::vector<PruneStartedBackup>> ListPruneStartedBackups(const Context& ctx, const UUID& tenant) const;

 private:
  Status setPruneStarted(const Context& ctx, const UUID& tenant, const std::vector<UUID>& backups, bool started) const;
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
