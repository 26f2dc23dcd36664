// DownloadStore: what the download routes read of a backup before they
// hand out its artifact, and the rule that decides which agent may fetch
// it. The contract every store keeps is in store.hpp.
//
// An agent may fetch a backup it made itself, a backup of a database bound
// to it, or the backup of a drill or a restore into a new database that it
// holds claimed and running; for every other caller the backup does not
// exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

inline constexpr Sentinel ErrBackupNotSuccessful{"backup not successful", Code::FailedPrecondition};

struct BackupDownloadInfo {
  UUID BackupID;
  UUID DatabaseID;
  std::string DatabaseName;  // empty when the database row is gone
  std::string Format;        // "blob", "chunked"; empty when NULL
  int64_t SizeBytes = 0;     // 0 when NULL
  std::optional<TimePoint> CompletedAt;
};

class DownloadStore {
 public:
  explicit DownloadStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's backup with its database, when it succeeded:
  // ErrBackupNotFound (also for a backup of a database outside `scope`,
  // whatever its state), a wrap of ErrBackupNotSuccessful ("%w:
  // status=%s"), or "load backup for download: %w".
  Result<BackupDownloadInfo> LoadBackupForDownload(const Context& ctx, const UUID& tenant, const UUID& backup,
                                                   const DatabaseScope& scope) const;

  // Success when `agentID` may fetch the tenant's backup (see above), else
  // ErrBackupNotFound; "backup access for agent: %w". An empty agent id is
  // never allowed.
  Status AgentMayReadBackup(const Context& ctx, const UUID& tenant, const UUID& backup, std::string_view agentID) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
