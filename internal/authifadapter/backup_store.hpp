// BackupStore: the `backups` rows of the backup road: the start decision
// creates a pending row for the agent it chose, the upload looks it up, the
// completion (internal/backupcompletion, which checks a reported success
// against the stored artifact) reads the row's state and records the
// outcome once (a verified success also replaces the job watchdog's
// failure) and settles the database's on-demand requests, and the
// key-hash backfill stamps the agent's older rows. The contract every
// store keeps is in store.hpp.
//
// A backup belongs to the agent whose start created it (`agent_id`): the
// upload and the completion of any other caller are answered as for an
// unknown backup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/metric_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

inline constexpr Sentinel ErrBackupNotFound{"backup not found", Code::NotFound};
// A reported success whose artifact the console cannot look at or read
// now (storage unreachable or unreadable from the console host, none
// configured, a lookup failing): no verdict, so nothing is recorded.
inline constexpr Sentinel ErrArtifactUnverifiable{"backup artifact cannot be checked now", Code::Unavailable};

// The counter of recorded completions, labelled engine and result.
inline constexpr std::string_view kBackupCompletedMetric = "pellomar_backup_completed_total";

struct AgentBackupUploadInfo {
  UUID BackupID;
  UUID DatabaseID;
  std::string Status;
  std::string AgentID;          // the agent the backup was started for
  std::string DatabaseAgentID;  // the agent serving its database; "" for none
};

// What the agent reported, already checked and trimmed by the route.
struct BackupCompletionReport {
  std::string Status;  // "success" or "failed"
  int64_t SizeBytes = 0;
  int64_t DurationMs = 0;
  std::string Error;
  std::string EncryptionKeyHash;
  std::string EngineUsed;
  std::string EngineVersion;
  std::string EngineFallbackReason;
  std::string ArtifactSHA256;
  std::string ClientIP;  // of the agent's request, for the audit trail
};

// What a completion changed beyond recording the report.
struct BackupCompletionOutcome {
  // The job watchdog had failed the backup for want of a completion, and
  // this one, a success whose artifact verified, made it one.
  bool CorrectedTimeout = false;
  std::string DatabaseName;  // with CorrectedTimeout
  TimePoint TimedOutAt{};    // with CorrectedTimeout: when the watchdog failed it
};

// The state a completion starts from: the row's status and, for a backup
// the job watchdog failed, when it did.
struct BackupCompletionState {
  std::string Status;
  std::optional<TimePoint> TimedOutAt;
};

// What a completion records, as the completion use case decided it.
struct BackupCompletionRecord {
  std::string Status;  // "success" or "failed"
  std::string ErrorText;
  std::string StoragePath;  // the artifact key of a reported success; "" otherwise
  int64_t Size = 0;
  bool Verified = false;  // a success whose artifact the console checked
  // The row is "failed" by the job watchdog (at TimedOutAt) and is
  // recorded once more.
  bool Late = false;
  std::optional<TimePoint> TimedOutAt;
};

class BackupStore {
 public:
  explicit BackupStore(pg::Pool pool) : pool_(pool) {}

  // A new "pending" row of the database for `agentID`, started and created
  // at `now`; made `forRequest`, the row becomes that request's backup when
  // the request is still claimed by `agentID`. "create backup: %w".
  Result<UUID> CreateBackup(const Context& ctx, const UUID& tenant, const UUID& database, std::string_view agentID,
                            TimePoint now, const std::optional<UUID>& forRequest = std::nullopt) const;

  // The tenant's backup with its state and agents; ErrBackupNotFound, or
  // "get backup for upload: %w".
  Result<AgentBackupUploadInfo> GetBackupForUpload(const Context& ctx, const UUID& tenant, const UUID& backup) const;

  // The caller's backup as a completion finds it; ErrBackupNotFound for an
  // unknown or other agent's backup, "complete backup: %w".
  Result<BackupCompletionState> CompletionState(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                std::string_view agentID) const;
  // The key the backup's artifact was sealed with at rest (readBackupKeyRecord).
  Result<BackupKeyRecord> KeyRecord(const Context& ctx, const UUID& tenant, const UUID& backup) const;
  // Records `record` with the report on the caller's backup, completed at
  // `now`, while it is "pending" or "running" (a Late record: while the
  // watchdog's failure stands). A Verified success finding the row failed
  // by the watchdog meanwhile (the row is locked first) is recorded as
  // Late. With the one change, in its transaction: one count of
  // kBackupCompletedMetric, and the claimed requests settled (the one made
  // for this backup; those that name no backup, by database name), with
  // "cancelled by server" for a failure of a request the console
  // cancelled; the database's pending requests superseded after a
  // verified success; with a Late record the audit entry
  // "jobs.watchdog.corrected" (beside the watchdog's own verdict in the
  // trail); all of it is recorded or none (an error then, which the agent
  // retries). When another report got there first (or job control
  // cancelled meanwhile): nothing for a final row, ErrBackupNotFound
  // otherwise. "complete backup: %w".
  Result<BackupCompletionOutcome> RecordCompletion(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                   std::string_view agentID, const BackupCompletionReport& report,
                                                   const BackupCompletionRecord& record, TimePoint now) const;

  // Sets the hash on the caller's backups that have none; the count
  // changed. "backfill key hash: %w".
  Result<int64_t> BackfillKeyHash(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                  std::string_view hash) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
