// BackupCompletion: an agent's report of a backup it ran, taken onto the
// backup's row. A reported success is checked against the stored artifact
// first (VerifyArtifact); a failed check records "failed" with the reason
// after the reported error ("; "); a check that cannot be made changes
// nothing and returns ErrArtifactUnverifiable; the storage path is the
// artifact key for every recorded success. A backup already "success" or
// "failed" is left as it is without error (a repeated report); a
// cancelled, unknown or other agent's backup is ErrBackupNotFound. Only a
// backup the job watchdog failed for want of a completion is recorded once
// more, and only from a reported success whose artifact the console could
// read and verify (CorrectedTimeout); otherwise it stays failed. The
// record and what commits with it are BackupStore::RecordCompletion's.
// Any report of a backup that another call is checking now is refused
// with ErrArtifactUnverifiable at once, without a second read: a failure
// waits for that check's verdict.
//
// The use case holds references to stores and a function that are safe to
// share; one serves any number of completions at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"

namespace pellomar::backupcompletion {

using authifadapter::BackupCompletionOutcome;
using authifadapter::BackupCompletionReport;
using platform::base::Context;
using platform::base::Result;
using platform::base::TimePoint;
using platform::id::UUID;

class BackupCompletion {
 public:
  // The stores must outlive the use case.
  BackupCompletion(const authifadapter::BackupStore& backups, const authifadapter::StorageTargetStore& targets,
                   authifadapter::KMSProviderSource kms)
      : backups_(backups), targets_(targets), kms_(std::move(kms)) {}

  // The caller's report of `backup`, completed at `now`; `consoleDir` is
  // where the console keeps artifacts itself. "complete backup: %w".
  Result<BackupCompletionOutcome> Complete(const Context& ctx, const UUID& tenant, const UUID& backup,
                                           std::string_view agentID, const BackupCompletionReport& report,
                                           const std::string& consoleDir, TimePoint now) const;

  // The check of a reported success against the stored artifact: the
  // verified size or the reason it failed. An S3 object is read back and
  // hashed when a SHA-256 was reported and its size is the reported one,
  // as a file is. Storage that cannot be looked at or read gives an error
  // wrapping ErrArtifactUnverifiable instead of a verdict. Where the
  // artifact was found is recorded for later reads.
  Result<int64_t> VerifyArtifact(const Context& ctx, int64_t reportedSize, std::string_view reportedSHA256,
                                 const std::string& consoleDir, const UUID& tenant, const UUID& backup) const;

 private:
  const authifadapter::BackupStore& backups_;
  const authifadapter::StorageTargetStore& targets_;
  authifadapter::KMSProviderSource kms_;
};

}  // namespace pellomar::backupcompletion
