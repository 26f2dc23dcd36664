// InventoryStore: the console's read and write side of its protected
// databases: the list with its last-backup columns, the filtered list and
// count, the two operator settings on the row (lifecycle and fixed backup
// hour), the agents a list can be filtered by, and the health list: the
// list with the evidence each database is judged by, loaded once per kind
// for the whole tenant and joined in memory, so a page of hundreds of
// databases costs the same ten statements as a page of one. The contract
// every store keeps is in store.hpp.
//
// Fixture databases and agents (is_fixture; NULL counts as false) are left
// out of every list, count and evidence map; the setters and
// DatabaseStore::GetDatabaseForTenant still find them by id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// A lifecycle move that the database's current state does not allow: the
// text reads "database is <state>: ..." .
inline constexpr Sentinel ErrLifecycleTransition{"lifecycle change not allowed", Code::FailedPrecondition};

// An empty field does not filter.
struct DatabaseFilter {
  std::string Search;  // case-insensitive substring of name, host or engine
  std::string Engine;  // exact
  std::string Status;  // a lifecycle value; any other text fails the list
  std::string AgentID;
};

// Appends the filter's conditions to `query` (which ends in a WHERE clause)
// as " AND ..." with the placeholders from `next` on, and their values to
// `args`; the result is the next free placeholder number. The search text
// is one argument used three times ("%text%"); % and _ in it act as
// pattern characters.
int appendDatabaseFilter(std::string& query, std::vector<std::string>& args, int next, const DatabaseFilter& f);

// One agent a list can be filtered by.
struct AgentOption {
  std::string ID;
  std::string Name;  // display name, else hostname, else the id
};

// Evidence of the newest restore test of a database's backups.
struct restoreTestInfo {
  TimePoint TestedAt{};
  bool Success = false;
  std::string Error;
};
// The newest finished drill of a database name.
struct drillInfo {
  UUID DrillID;
  TimePoint StartedAt{};
  bool Success = false;  // NULL counts as failed
  int64_t RTOms = 0;
  int64_t SizeBytes = 0;
  std::string Error;
};
// The newest backup with status "success" of a database.
struct backupRef {
  UUID ID;
  TimePoint At{};  // its attempt time
  int64_t SizeBytes = 0;
  std::string SHA256;
};
// The newest backup of any status of a database.
struct artifactRef {
  UUID BackupID;
  std::string StoragePath;
};
// The newest PITR base backup of a database.
struct pitrBasebackupRef {
  std::string Status;
  std::optional<TimePoint> CompletedAt;
};
struct agentSchedulerInfo {
  std::optional<int64_t> BackupIntervalSeconds;  // none: never reported; 0: periodic backups off
  std::optional<TimePoint> LastSeenAt;
  TimePoint CreatedAt{};
};
struct agentWALState {
  std::optional<bool> toggle;  // the console-side switch in the stored configuration
  bool enabled = false;        // what the agent reports
  std::string walError;
};

// How many outcomes a database's history holds.
inline constexpr int64_t kBackupHistoryPoints = 14;

class InventoryStore {
 public:
  explicit InventoryStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's databases by name. "list databases: %w",
  // "scan database: %w".
  Result<std::vector<DatabaseRow>> ListDatabases(const Context& ctx, const UUID& tenant) const;
  // The same, filtered. "list databases filtered: %w", "scan database: %w".
  Result<std::vector<DatabaseRow>> ListDatabasesFiltered(const Context& ctx, const UUID& tenant,
                                                         const DatabaseFilter& f) const;
  // "count databases filtered: %w".
  Result<int64_t> CountDatabasesFiltered(const Context& ctx, const UUID& tenant, const DatabaseFilter& f) const;

  // ListDatabasesFiltered with the evidence fields filled; an error of the
  // list comes first, then the first failing evidence query's, and no rows
  // are returned then.
  Result<std::vector<DatabaseRow>> ListDatabasesHealthFiltered(const Context& ctx, const UUID& tenant,
                                                               const DatabaseFilter& f) const;

  // "paused" or "active" only ("invalid lifecycle status: %s" before any
  // statement). One conditional update: pause moves only an active
  // database, resume only a paused one; a database already in the target
  // state succeeds unchanged; any other state is ErrLifecycleTransition.
  // ErrDatabaseNotFound; "set database lifecycle: %w". updated_at stays.
  Status SetDatabaseLifecycle(const Context& ctx, const UUID& tenant, const UUID& database,
                              std::string_view status) const;
  // A fixed UTC hour 0-23, or below 0 for none (the agent decides); above
  // 23 is "invalid hour: %d (must be 0-23)" before any statement.
  // ErrDatabaseNotFound; "set backup schedule hour: %w".
  Status SetBackupScheduleHour(const Context& ctx, const UUID& tenant, const UUID& database, int64_t hour) const;

  // The distinct agents of the tenant's databases, by label.
  // "list agent options: %w", "scan agent option: %w".
  Result<std::vector<AgentOption>> ListAgentOptions(const Context& ctx, const UUID& tenant) const;

  // The evidence queries, each one statement for the whole tenant.
  Result<std::map<UUID, restoreTestInfo>> latestRestoreTestsByDB(const Context& ctx, const UUID& tenant) const;
  Result<std::map<std::string, drillInfo>> latestDrillsByDBName(const Context& ctx, const UUID& tenant) const;
  Result<std::map<UUID, backupRef>> latestSuccessfulBackupsByDB(const Context& ctx, const UUID& tenant) const;
  Result<std::map<UUID, artifactRef>> latestBackupArtifactByDB(const Context& ctx, const UUID& tenant) const;
  // Up to `points` newest outcomes per database, oldest first.
  Result<std::map<UUID, std::vector<BackupHistoryPoint>>> backupHistoryByDB(const Context& ctx, const UUID& tenant,
                                                                            int64_t points) const;
  Result<std::map<UUID, pitrBasebackupRef>> latestPITRBasebackupByDB(const Context& ctx, const UUID& tenant) const;
  Result<std::map<std::string, std::string>> agentHostnamesByID(const Context& ctx, const UUID& tenant) const;
  Result<std::map<std::string, agentSchedulerInfo>> agentSchedulerInfoByID(const Context& ctx,
                                                                           const UUID& tenant) const;
  Result<std::map<std::string, agentWALState>> agentWALStateByID(const Context& ctx, const UUID& tenant) const;

 private:
  Result<std::vector<DatabaseRow>> listDatabases(const Context& ctx, const UUID& tenant, const DatabaseFilter& f,
                                                 const char* what) const;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
