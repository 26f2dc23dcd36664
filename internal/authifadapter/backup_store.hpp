// BackupStore: the `backups` rows of the backup road: the start decision
// creates a pending row for the agent it chose, the upload looks it up, the
// completion records the outcome once (after checking a reported success
// against the stored artifact; a verified success also replaces the job
// watchdog's failure) and settles the database's on-demand requests, and
// the key-hash backfill stamps the agent's older rows. The contract every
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

// The key provider in effect, for the check of artifacts the console
// encrypted at rest.
using KMSProviderSource = std::function<Result<KMSProviderInEffect>(const Context&)>;

class BackupStore {
 public:
  // `targets` must outlive the store.
  BackupStore(pg::Pool pool, const StorageTargetStore& targets, KMSProviderSource kms)
      : pool_(pool), targets_(targets), kms_(std::move(kms)) {}

  // A new "pending" row of the database for `agentID`, started and created
  // at `now`; made `forRequest`, the row becomes that request's backup when
  // the request is still claimed by `agentID`. "create backup: %w".
  Result<UUID> CreateBackup(const Context& ctx, const UUID& tenant, const UUID& database, std::string_view agentID,
                            TimePoint now, const std::optional<UUID>& forRequest = std::nullopt) const;

  // The tenant's backup with its state and agents; ErrBackupNotFound, or
  // "get backup for upload: %w".
  Result<AgentBackupUploadInfo> GetBackupForUpload(const Context& ctx, const UUID& tenant, const UUID& backup) const;

  // Records the report on the caller's backup while it is "pending" or
  // "running", completed at `now`. A reported success is checked first
  // (verifyBackupArtifact): a failed check records "failed" with the
  // reason after the reported error ("; "); a check that cannot be made
  // changes nothing and returns ErrArtifactUnverifiable; the storage path
  // is the artifact key for every recorded success. A backup already "success" or
  // "failed" is left as it is without error (a repeated report); a
  // cancelled, unknown or other agent's backup is ErrBackupNotFound. Only
  // a backup the job watchdog failed for want of a completion is recorded
  // once more, and only from a reported success whose artifact the console
  // could read and verify (CorrectedTimeout); otherwise it stays failed.
  // With the one change, in its transaction: one count of
  // kBackupCompletedMetric, and the claimed requests settled (the one made
  // for this backup; those that name no backup, by database name), with
  // "cancelled by server" for a failure of a request the console
  // cancelled; the database's pending requests superseded after a
  // verified success; with CorrectedTimeout the audit entry
  // "jobs.watchdog.corrected" (beside the watchdog's own verdict in the
  // trail); all of it is recorded or none (an error then, which
  // the agent retries). Any report of a backup that another call is
  // checking now is refused with ErrArtifactUnverifiable at once, without
  // a second read: a failure waits for that check's verdict.
  // "complete backup: %w".
  Result<BackupCompletionOutcome> CompleteBackup(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                 std::string_view agentID, const BackupCompletionReport& report,
                                                 const std::string& consoleDir, TimePoint now) const;

  // The check of a reported success against the stored artifact: the
  // verified size or the reason it failed. An S3 object is read back and
  // hashed when a SHA-256 was reported and its size is the reported one,
  // as a file is. Storage that cannot be looked at or read gives an error
  // wrapping ErrArtifactUnverifiable instead of a verdict.
  Result<int64_t> verifyBackupArtifact(const Context& ctx, int64_t reportedSize, std::string_view reportedSHA256,
                                       const std::string& consoleDir, const UUID& tenant, const UUID& backup) const;

  // Sets the hash on the caller's backups that have none; the count
  // changed. "backfill key hash: %w".
  Result<int64_t> BackfillKeyHash(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                  std::string_view hash) const;

 private:
  mutable pg::Pool pool_;
  const StorageTargetStore& targets_;
  KMSProviderSource kms_;
};

// Whether a report of `backup` is being checked and recorded in this
// process now (by BackupStore::CompleteBackup).
bool BackupBeingChecked(const UUID& backup);

}  // namespace pellomar::authifadapter
