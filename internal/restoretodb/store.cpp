#include "internal/restoretodb/store.hpp"

#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::restoretodb {

Result<Job> Store::Get(const Context& ctx, const UUID& tenant, const UUID& job) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, tenant_id, database_id, database_name, engine, target_name, backup_id, status, "
                          "error_message, table_count, total_rows, created_at, claimed_at, completed_at, updated_at "
                          "FROM restore_to_db_jobs WHERE id = $1 AND tenant_id = $2",
                          job, tenant);
  if (!rows.ok()) return std::move(rows).error();
  if (rows->empty()) return Error(platform::pg::ErrNoRows);
  Job j;
  PLM_TRY((*rows)[0].scan(j.ID, j.TenantID, j.DatabaseID, j.DatabaseName, j.Engine, j.TargetName, j.BackupID, j.Status,
                          j.ErrorMessage, j.TableCount, j.TotalRows, j.CreatedAt, j.ClaimedAt, j.CompletedAt,
                          j.UpdatedAt));
  return j;
}

}  // namespace pellomar::restoretodb
