/*
 * Answers two questions about a backup with one SQL statement each: what its download needs to
 * know, and whether a given agent may fetch it. Both statements filter on the tenant, so another
 * tenant's backup looks the same as a missing one. The methods share only the pool and neither
 * calls the other.
 */
#include "internal/authifadapter/download_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<BackupDownloadInfo> DownloadStore::LoadBackupForDownload(const Context& ctx, const UUID& tenant,
                                                                const UUID& backup, const DatabaseScope& scope) const {
  // The LEFT JOIN keeps a backup whose database row is gone. completed_at has no COALESCE because
  // its field is optional.
  auto rows = pool_.query(ctx,
                          "SELECT b.id, b.database_id, COALESCE(d.name, ''), COALESCE(b.format, ''), "
                          "COALESCE(b.size_bytes, 0), b.completed_at, b.status "
                          "FROM backups b LEFT JOIN databases d ON d.id = b.database_id "
                          "WHERE b.id = $1 AND b.tenant_id = $2",
                          backup, tenant);
  if (!rows.ok()) return errorf("load backup for download: %w", rows.error());
  if (rows->empty()) return ErrBackupNotFound;
  const pg::Row r = (*rows)[0];
  BackupDownloadInfo info;
  std::string status;
  // The lambda gives the macros a Status to return, so a failure in any column gets the one prefix
  // below. The indexes follow the SELECT order.
  Status st = [&]() -> Status {
    PLM_ASSIGN_OR_RETURN(info.BackupID, r.get<UUID>(0));
    PLM_ASSIGN_OR_RETURN(info.DatabaseID, r.get<UUID>(1));
    PLM_ASSIGN_OR_RETURN(info.DatabaseName, r.get<std::string>(2));
    PLM_ASSIGN_OR_RETURN(info.Format, r.get<std::string>(3));
    PLM_ASSIGN_OR_RETURN(info.SizeBytes, r.get<int64_t>(4));
    PLM_ASSIGN_OR_RETURN(info.CompletedAt, r.get<std::optional<TimePoint>>(5));
    PLM_ASSIGN_OR_RETURN(status, r.get<std::string>(6));
    return Status();
  }();
  if (!st.ok()) return errorf("load backup for download: %w", st.error());
  // Scope is tested before status; otherwise a caller outside it would learn that the backup
  // exists and failed.
  if (!scope.allows(info.DatabaseID)) return ErrBackupNotFound;
  if (status != "success") return errorf("%w: status=%s", Error(ErrBackupNotSuccessful), status);
  return info;
}

Status DownloadStore::AgentMayReadBackup(const Context& ctx, const UUID& tenant, const UUID& backup,
                                         std::string_view agentID) const {
  if (agentID.empty()) return ErrBackupNotFound;
  // A claim counts only while its row is 'running', so access through a drill or restore ends with
  // the job. A NULL agent_id matches no agent.
  auto allowed = pool_.query_value<bool>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM backups b LEFT JOIN databases d ON d.id = b.database_id "
      "WHERE b.id = $1 AND b.tenant_id = $2 AND (b.agent_id = $3 OR d.agent_id = $3 "
      "OR EXISTS (SELECT 1 FROM drill_runs r WHERE r.tenant_id = b.tenant_id AND r.backup_id = b.id "
      "AND r.status = 'running' AND r.claimed_by = $3) "
      "OR EXISTS (SELECT 1 FROM restore_to_db_jobs j WHERE j.tenant_id = b.tenant_id AND j.backup_id = b.id "
      "AND j.status = 'running' AND j.claimed_by = $3)))",
      backup, tenant, agentID);
  if (!allowed.ok()) return errorf("backup access for agent: %w", allowed.error());
  if (!*allowed) return ErrBackupNotFound;
  return Status();
}

}  // namespace pellomar::authifadapter
