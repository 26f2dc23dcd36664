#include "internal/restoretodb/store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::restoretodb {

namespace pg = platform::pg;
using platform::base::errorf;

namespace {

#define PLM_JOB_COLUMNS(t)                                                                                        \
  t "id, " t "tenant_id, " t "database_id, " t "database_name, " t "engine, " t "target_name, " t "backup_id, " t \
    "status, " t "error_message, " t "table_count, " t "total_rows, " t "created_at, " t "claimed_at, " t         \
    "completed_at, " t "updated_at, " t "claimed_by"

Status scanJob(const pg::Row& r, Job& j) {
  return r.scan(j.ID, j.TenantID, j.DatabaseID, j.DatabaseName, j.Engine, j.TargetName, j.BackupID, j.Status,
                j.ErrorMessage, j.TableCount, j.TotalRows, j.CreatedAt, j.ClaimedAt, j.CompletedAt, j.UpdatedAt,
                j.ClaimedBy);
}

}  // namespace

Result<ClaimedJob> Store::Claim(const Context& ctx, const UUID& tenant, std::string_view agent) const {
  auto rows = pool_.query(
      ctx,
      "WITH candidate AS ("
      "  SELECT j.id FROM restore_to_db_jobs j"
      "  JOIN databases d ON d.tenant_id = j.tenant_id AND d.id = j.database_id"
      "  WHERE j.tenant_id = $1 AND j.status = 'pending'"
      "    AND (COALESCE(d.agent_id, '') = '' OR ($2::text <> '' AND d.agent_id = $2::text))"
      "  ORDER BY j.created_at ASC LIMIT 1"
      "  FOR UPDATE OF j SKIP LOCKED"
      "), claimed AS ("
      "  UPDATE restore_to_db_jobs j SET status = 'running', claimed_at = now(), updated_at = now(),"
      "    claimed_by = $2::text"
      "  FROM candidate WHERE j.id = candidate.id"
      "  RETURNING j.*"
      ") "
      "SELECT " PLM_JOB_COLUMNS("c.") ", COALESCE(b.row_count_manifest::text, '') "
      "FROM claimed c LEFT JOIN backups b ON b.id = c.backup_id AND b.tenant_id = c.tenant_id",
      tenant, agent);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return Error(pg::ErrNoRows);
  const pg::Row r = (*rows)[0];
  ClaimedJob out;
  Status st = r.scan(out.ID, out.TenantID, out.DatabaseID, out.DatabaseName, out.Engine, out.TargetName, out.BackupID,
                     out.Status, out.ErrorMessage, out.TableCount, out.TotalRows, out.CreatedAt, out.ClaimedAt,
                     out.CompletedAt, out.UpdatedAt, out.ClaimedBy, out.RowCountManifest);
  if (!st.ok()) return st.error();
  return out;
}

Status Store::Complete(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agent,
                       std::string_view status, std::string_view errorMessage, std::optional<int32_t> tableCount,
                       std::optional<int64_t> totalRows) const {
  // The report ends the job's control in the same statement: a cancel
  // flag must not reach the agent's next heartbeats once the job is over.
  auto rows =
      pool_.query(ctx,
                  "WITH done AS ("
                  "  UPDATE restore_to_db_jobs SET status = $4, error_message = $5, table_count = $6, total_rows = $7,"
                  "    completed_at = now(), updated_at = now()"
                  "  WHERE tenant_id = $1 AND id = $2 AND status = 'running' AND claimed_by = $3 AND $3 <> ''"
                  "  RETURNING id"
                  "), cleared AS ("
                  "  DELETE FROM job_control jc USING done"
                  "  WHERE jc.tenant_id = $1 AND jc.job_type = 'Restore-to-DB' AND jc.job_id = done.id"
                  ") "
                  "SELECT count(*) FROM done",
                  tenant, job, agent, status, errorMessage, tableCount, totalRows);
  if (!rows.ok()) return errorf("complete restore_to_db_job: %w", rows.error());
  auto n = rows->get<int64_t>(0, 0);
  if (!n.ok()) return errorf("complete restore_to_db_job: %w", n.error());
  if (*n == 0) return ErrJobNotRunning;
  return Status();
}

Result<Job> Store::Get(const Context& ctx, const UUID& tenant, const UUID& job) const {
  auto rows = pool_.query(
      ctx, "SELECT " PLM_JOB_COLUMNS("") " FROM restore_to_db_jobs WHERE tenant_id = $1 AND id = $2", tenant, job);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return Error(pg::ErrNoRows);
  Job j;
  if (Status st = scanJob((*rows)[0], j); !st.ok()) return st.error();
  return j;
}

}  // namespace pellomar::restoretodb
