// RecoverabilityStore: the evidence that each protected database of a
// tenant could be restored: its newest restore test, newest finished
// drill, newest successful backup, newest PITR restore and uploaded PITR
// base backup, and its automatic-drill settings. Each kind is one
// newest-per-key statement for the whole tenant, joined in memory, so the
// cost does not grow with the number of databases. The contract every
// store keeps is in store.hpp.
//
// A successful PITR restore that was not a dry run proves a restore and a
// drill where the database has neither; an uploaded base backup stands in
// for a backup where it has no successful one. Fixture databases get no row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/authifadapter/auto_drill_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// One listed database of a tenant.
struct dbRef {
  UUID ID;
  std::string Name;
  std::string AgentID;  // empty without an agent
  std::string LifecycleStatus;
  std::string Engine;
};

// The newest PITR restore job of a database, any status.
struct pitrJobRef {
  UUID ID;
  std::string Status;
  bool DryRun = false;
  TimePoint UpdatedAt{};
};

// The newest uploaded PITR base backup of a database.
struct pitrBBRef {
  UUID ID;
  TimePoint CompletedAt{};  // completed_at, else updated_at
  int64_t SizeBytes = 0;
};

// The evidence of one database. When a presence flag is false the fields
// of its group are zero.
struct RecoverabilityRow {
  UUID DatabaseID;
  std::string DatabaseName;

  bool HasRestoreTest = false;
  TimePoint RestoreTestAt{};
  bool RestoreSuccess = false;
  std::string RestoreError;

  bool HasDrill = false;
  UUID DrillID;  // nil for a drill taken from a PITR job
  // The PITR job a drill was taken from; none for a drill run.
  std::optional<UUID> DrillPITRJobID;
  TimePoint DrillAt{};
  bool DrillOK = false;
  std::string DrillRTO;   // "12,3 s"; empty without a measured RTO
  std::string DrillSize;  // humanSize of the drilled size; empty for 0
  std::string DrillErr;

  bool HasBackup = false;
  UUID BackupID;
  TimePoint BackupAt{};
  int64_t BackupSize = 0;

  bool AutoDrillEnabled = false;
  int64_t AutoDrillInterval = 7;
  std::optional<TimePoint> LastAutoDrillAt;

  std::string AgentID;
  std::string LifecycleStatus;
};

// A rank worst first and the time to order within it: no restore test 0
// (zero time, a drill does not count), a failed one 1, a passed one older
// than 7 days 2, a fresher one 3 (exactly 7 days is fresh); the time is the
// test's.
std::pair<int, TimePoint> recoverabilityPriority(const RecoverabilityRow& row, TimePoint now);

// Whether the evidence proves the database restorable: a passed restore
// test or a passed drill. Every page and report that counts verified
// databases counts by this.
bool IsVerified(const RecoverabilityRow& row);

class RecoverabilityStore {
 public:
  explicit RecoverabilityStore(pg::Pool pool) : pool_(pool), inventory_(pool), autoDrills_(std::move(pool)) {}

  // One row per listed database, by name. The first failing query is the
  // error and no rows are returned.
  Result<std::vector<RecoverabilityRow>> GetRecoverabilityRows(const Context& ctx, const UUID& tenant) const;

  // The tenant's non-fixture databases by name. "list databases: %w",
  // "scan database: %w".
  Result<std::vector<dbRef>> listTenantDatabases(const Context& ctx, const UUID& tenant) const;
  // "latest pitr jobs: %w", "scan pitr job: %w".
  Result<std::map<UUID, pitrJobRef>> latestPITRJobsByDB(const Context& ctx, const UUID& tenant) const;
  // "latest pitr basebackups: %w", "scan pitr basebackup: %w".
  Result<std::map<UUID, pitrBBRef>> latestPITRBasebackupsByDB(const Context& ctx, const UUID& tenant) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  InventoryStore inventory_;
  AutoDrillStore autoDrills_;
};

}  // namespace pellomar::authifadapter
