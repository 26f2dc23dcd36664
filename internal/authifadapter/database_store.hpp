// DatabaseStore: the agent gateway's side of the `databases` table: an
// agent registers the databases it finds (insert, or claim a row that no
// live agent serves), lists the ones it serves, keeps them active at its
// start, and asks for one database's state before a backup. The contract
// every store keeps is in store.hpp.
//
// A database is one row per tenant and exact name (case and blanks count);
// `agent_id` names the agent that serves it, by the identity of its key.
// Times are the database's (now()): the rows and the agents' last_seen_at
// are written by the same clock that judges them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/wire/agent_database.hpp"

namespace pellomar::authifadapter {

// No `databases` row of that id in the tenant.
inline constexpr Sentinel ErrDatabaseNotFound{"database not found", Code::NotFound};
// A live agent (seen within kAgentTakeoverSilence) serves the database.
inline constexpr Sentinel ErrDatabaseAssignedToOtherAgent{"database is assigned to a different active agent",
                                                          Code::FailedPrecondition};
// The name is tombstoned in the tenant and can never be registered again.
inline constexpr Sentinel ErrDatabaseTombstoned{"database with this name is tombstoned", Code::FailedPrecondition};
// The name is registered with another engine.
inline constexpr Sentinel ErrDatabaseEngineMismatch{"database already registered with a different engine",
                                                    Code::AlreadyExists};

// How long an agent must have been silent before another agent of its
// tenant may take its databases over.
inline constexpr int64_t kAgentTakeoverSilenceSeconds = 2 * 60 * 60;

// The record both programs speak (internal/wire).
using wire::AgentDatabase;

// One database's state for the backup start decision: a
// `database_lifecycle_status` value, or "absent" (and no Database) when the
// tenant has no row of that name.
struct AgentDatabaseLifecycle {
  std::string State;
  std::optional<AgentDatabase> Database;
};

// Moves the database to `newAgent` when `currentAgent` is not live: it has
// no `agents` row in the tenant, was never seen, or was last seen more than
// kAgentTakeoverSilenceSeconds ago. The move is a compare-and-set on
// `currentAgent`; reassigned exactly when it changed the row. Runs on the
// caller's transaction. Errors read "reassign database agent: lookup current
// agent: %w" and "reassign database agent: update: %w".
Result<bool> reassignDatabaseAgentIfStale(pg::Conn& tx, const Context& ctx, std::string_view currentAgent,
                                          std::string_view newAgent, const UUID& tenant, const UUID& database);

// The evidence of one backup outcome in a database's history: failed for
// "failed", successful for "success" and "uploaded", neither otherwise.
struct BackupHistoryPoint {
  bool Failed = false;
  bool Success = false;
  TimePoint CompletedAt{};  // zero: the backup has no completion time
  friend bool operator==(const BackupHistoryPoint&, const BackupHistoryPoint&) = default;
};

// One protected database with its state and evidence, shared by the
// inventory, health, page and API code. The list queries fill ID to
// CreatedAt; the health enrichment (InventoryStore) the rest.
struct DatabaseRow {
  UUID ID;
  std::string Name;
  std::string Engine;
  std::string Host;
  int64_t Port = 0;
  std::string AgentID;  // '' when no agent serves it
  std::string LifecycleStatus;
  std::optional<int64_t> BackupScheduleHour;  // none: the agent decides
  // Lists and GetDatabaseForTenant: completion of the newest backup with
  // status "success".
  std::optional<TimePoint> LastSuccessfulBackupAt;
  // Lists: status of the newest backup by attempt time;
  // GetDatabaseForTenant: of the newest by creation; '' without any.
  std::string LastBackupStatus;
  int64_t LastBackupSize = 0;                    // lists: of the newest success
  std::optional<TimePoint> LastBackupAttemptAt;  // lists: of the newest backup
  TimePoint CreatedAt{};

  std::string LastBackupID;
  std::string StoragePath;
  std::string AgentHost;
  std::optional<TimePoint> LastSuccessAt;  // attempt time of the newest success
  bool HasRestoreTest = false;
  TimePoint RestoreTestAt{};
  bool RestoreTestOK = false;
  bool HasDrill = false;
  TimePoint DrillAt{};
  bool DrillOK = false;
  std::vector<BackupHistoryPoint> History;            // oldest first
  std::optional<int64_t> AgentBackupIntervalSeconds;  // 0: periodic backups off
  std::optional<TimePoint> AgentLastSeenAt;
  TimePoint AgentCreatedAt{};
  std::optional<bool> WALToggle;
  bool WALArchiveEnabled = false;
  std::string WALArchiveError;
  std::string PITRBasebackupStatus;
  std::optional<TimePoint> PITRBasebackupCompletedAt;

  // GetDatabaseForTenant only: the owning tenant and the fixture mark.
  UUID TenantID;
  bool IsFixture = false;
};

class DatabaseStore {
 public:
  explicit DatabaseStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // In one transaction, with the tenant's row of `name` locked: no row is
  // inserted ("active", the given host and port, the caller as agent); an
  // existing row of another engine is ErrDatabaseEngineMismatch, then a
  // tombstoned one ErrDatabaseTombstoned; a row without agent is claimed, a
  // row of another agent taken over when reassignDatabaseAgentIfStale
  // allows and else ErrDatabaseAssignedToOtherAgent. A row kept or claimed
  // gets `walArchiveEnabled`; its host, port, engine and state stay as they
  // are. The answer is the row with the caller as agent, without a schedule
  // hour. Other failures read "register database: <step>: %w" (begin,
  // lookup, insert, assign agent, persist wal_archive_enabled, commit); an
  // insert that loses a race for the name is one of them.
  Result<AgentDatabase> RegisterDatabaseForAgent(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                                 std::string_view name, std::string_view engine, std::string_view host,
                                                 int64_t port, bool walArchiveEnabled) const;

  // The tenant's rows served by the agent, every state, by name.
  // "list agent databases: %w", "scan agent database: %w".
  Result<std::vector<AgentDatabase>> ListDatabasesByAgentID(const Context& ctx, const UUID& tenant,
                                                            std::string_view agentID) const;

  // The tenant's row of exactly that name with its schedule hour and the
  // completion time of its newest successful backup; "absent" without
  // error when there is none. "get agent database lifecycle: %w".
  Result<AgentDatabaseLifecycle> GetAgentDatabaseLifecycle(const Context& ctx, const UUID& tenant,
                                                           std::string_view name) const;

  // At the agent's start: touches the agent's databases that are "active"
  // and leaves every other state as it is, so a restart undoes neither an
  // operator's pause nor a pending review. The count is the number of rows
  // matched. "resume agent databases: %w".
  Result<int64_t> ResumeAgentDatabases(const Context& ctx, const UUID& tenant, std::string_view agentID) const;

  // The tenant's database of that id, fixtures included, with ID to
  // LastBackupStatus, CreatedAt, TenantID and IsFixture filled: the last
  // success is the newest backup with status "success" (the lists' rule),
  // the last status that of the newest backup by creation.
  // ErrDatabaseNotFound, else "get database: %w".
  Result<DatabaseRow> GetDatabaseForTenant(const Context& ctx, const UUID& tenant, const UUID& database) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
