// JobTriggerStore: turns an operator's or a script's wish into work for an
// agent: an on-demand backup request, a restore test (the database moves to
// "needs_review") or a restore drill of the newest successful backup. Each
// trigger checks its preconditions and writes its row in one transaction,
// rolled back on every path that does not commit; none contacts an agent.
// Callers tell the outcomes apart by is() on the sentinels below. The
// contract every store keeps is in store.hpp.
#pragma once

#include <string>
#include <string_view>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The job a trigger created. A restore test creates no job row: its JobID is
// the database's id.
struct TriggerResult {
  UUID JobID;
  std::string JobType;  // "Drill", "Restore-Test", "Backup-Now"
  std::string DatabaseName;
  UUID DatabaseID;
  std::string Status;  // "queued", "needs_review", "pending"
  friend bool operator==(const TriggerResult&, const TriggerResult&) = default;
};

inline constexpr Sentinel ErrTriggerDatabaseNotFound{"trigger: database not found or not active", Code::NotFound};
inline constexpr Sentinel ErrTriggerEngineNotSupported{"trigger: engine not supported", Code::FailedPrecondition};
inline constexpr Sentinel ErrTriggerNoSuccessfulBackup{"trigger: no successful backup available",
                                                       Code::FailedPrecondition};
inline constexpr Sentinel ErrTriggerJobAlreadyQueued{"trigger: job already queued or running", Code::AlreadyExists};
inline constexpr Sentinel ErrTriggerNoOnlineAgent{"trigger: no online agent for database", Code::FailedPrecondition};
inline constexpr Sentinel ErrTriggerWrongLifecycle{"trigger: database is not active", Code::FailedPrecondition};
inline constexpr Sentinel ErrTriggerBackupRequestPending{"trigger: backup request already pending for this database",
                                                         Code::AlreadyExists};
inline constexpr Sentinel ErrTriggerArtifactNotFound{"trigger: backup artifact not found on disk", Code::NotFound};
inline constexpr Sentinel ErrTriggerArtifactChecksum{"trigger: backup artifact checksum mismatch on disk",
                                                     Code::FailedPrecondition};

// Who files the backup request that a restore test brings with it.
inline constexpr std::string_view kRestoreTestRequester = "restore_test";

class JobTriggerStore {
 public:
  explicit JobTriggerStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Queues an on-demand backup request ("pending", `requestedBy` stored) for
  // an active database whose agent was seen within kAgentOfflineAfter.
  // ErrTriggerDatabaseNotFound (also for a database that is not active),
  // ErrTriggerNoOnlineAgent, ErrTriggerBackupRequestPending (a pending
  // request of the database exists: the unique index decides a race);
  // "trigger backup_now: <step>: %w".
  Result<TriggerResult> TriggerBackupNow(const Context& ctx, const UUID& tenant, const UUID& database,
                                         std::string_view requestedBy) const;

  // Asks for a restore test: an active database with an online agent moves
  // to "needs_review", and, unless one is pending, a backup request by
  // kRestoreTestRequester is filed with it, so the test runs with the next
  // heartbeat's backup. The database row is locked, so two requests
  // serialise and the second sees "needs_review". ErrTriggerDatabaseNotFound
  // (no such database), ErrTriggerWrongLifecycle (not "active"),
  // ErrTriggerNoOnlineAgent; "trigger restore_test: <step>: %w".
  Result<TriggerResult> TriggerRestoreTest(const Context& ctx, const UUID& tenant, const UUID& database) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
