// AlertEvalStore: what the alert worker's rule evaluators read — failed and
// timed-out jobs of a time window, silent agents, databases whose backups
// are overdue, object-lock conflicts — always of one tenant. It writes
// nothing; what the evaluators cause is written by the alert firing
// (AlertStore). The contract every store keeps is in store.hpp.
//
// Windows are given by the caller (a time read from the database with
// databaseNow), so that one clock decides and tests can set it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The job sources of the failure and time-out rules.
enum class alertJobSource {
  BackupRequestFailed,    // backup_requests, 'failed', completed_at
  BackupRunFailed,        // backups, 'failed', their completion (else start) time
  BasebackupFailed,       // pitr_basebackups, 'failed', completed_at (else updated_at)
  DrillFailed,            // drill_runs, 'failed', completed_at
  PITRFailed,             // pitr_jobs, 'failed', updated_at
  MySQLPITRFailed,        // mysql_pitr_restore_jobs, 'failed', updated_at
  RestoreToDBFailed,      // restore_to_db_jobs, 'failed', completed_at; database_name
  BackupRequestTimedOut,  // the same tables, 'timed_out'
  DrillTimedOut,
  PITRTimedOut,
  MySQLPITRTimedOut,
  RestoreToDBTimedOut,  // named by target_name
  BasebackupTimedOut,   // pitr_basebackups, 'timed_out', completed_at
};

// One failed or timed-out job: its id as text, the name it is shown by
// (empty when none), and the time its state was reached.
struct alertJobRow {
  std::string ID;
  std::string Name;
  TimePoint At{};
};

struct silentAgentRow {
  std::string ID;
  std::string Name;  // display name, else host name, else empty
  TimePoint LastSeenAt{};
};

struct overdueCandidateRow {
  std::string ID;
  std::string Name;
  std::optional<int32_t> RPOHours;
  std::optional<int64_t> IntervalSeconds;  // of the database's agent
  std::optional<int32_t> ScheduleHour;
  std::optional<TimePoint> LastSuccessAt;
  TimePoint CreatedAt{};
  bool IsFixture = false;
};

struct wormDatabaseRow {
  std::string ID;
  std::string Name;
};

struct wormPruneSkipRow {
  std::string DatabaseID;  // each empty when missing from the entry
  std::string BackupID;
  std::string Reason;
};

class AlertEvalStore {
 public:
  explicit AlertEvalStore(pg::Pool pool) : pool_(pool) {}

  // The database's current time.
  Result<TimePoint> databaseNow(const Context& ctx) const;
  // Up to when the rule's time-window evaluator has read its rows: the
  // database time at the start of its last run without a query error; none
  // before its first run and after a change of its type (updateAlertRule
  // of AlertStore). A missing rule has none.
  Result<std::optional<TimePoint>> ruleEvaluatedUntil(const Context& ctx, const UUID& tenant, int64_t rule) const;
  // Moves the mark; a missing rule is no error.
  Status setRuleEvaluatedUntil(const Context& ctx, const UUID& tenant, int64_t rule, TimePoint until) const;
  // Every tenant id, in no order.
  Result<std::vector<UUID>> listTenantIDs(const Context& ctx) const;
  // The tenant's jobs of `source` whose time lies after `since`, oldest
  // first; a row without a time is never listed.
  Result<std::vector<alertJobRow>> jobsSince(const Context& ctx, alertJobSource source, const UUID& tenant,
                                             TimePoint since) const;
  // Active agents last seen before `before`; agents that never reported
  // are not listed.
  Result<std::vector<silentAgentRow>> silentAgents(const Context& ctx, const UUID& tenant, TimePoint before) const;
  // Every active database with what its overdue threshold depends on.
  Result<std::vector<overdueCandidateRow>> overdueCandidates(const Context& ctx, const UUID& tenant) const;
  // Active databases without retention days, when the tenant has an
  // active S3 target with object lock; none otherwise.
  Result<std::vector<wormDatabaseRow>> wormLockDatabases(const Context& ctx, const UUID& tenant) const;
  // "worm_lock_skipped" audit entries of a prune that object lock stopped
  // ("prune_object_locked", "prune_remove_failed"), created after `since`.
  Result<std::vector<wormPruneSkipRow>> wormPruneSkips(const Context& ctx, const UUID& tenant, TimePoint since) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
