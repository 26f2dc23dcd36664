/*
 * Stores restore jobs as rows of restore_to_db_jobs in PostgreSQL and looks up the backups they
 * can draw on. Create inserts a job as pending, Claim hands one to an agent, and Complete records
 * the agent's final status and counts; the other methods read. Rows are turned into values by
 * column position, so the column list, the scans and the manifest column added by Claim must
 * change together. Queries on existing rows carry the tenant's id. Failures come back as error
 * values, with a missing row told apart from a failed query.
 */
#include "internal/restoretodb/store.hpp"

#include "internal/agentjobs/agent_jobs.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/array.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::restoretodb {

namespace pg = platform::pg;
using platform::base::errorf;

namespace {

using agentjobs::noRow;
using agentjobs::writeOptional;

// The prefix t must be a string literal, since it is joined to its neighbours at compile time:
// "c." yields "c.id, c.tenant_id, ..." and "" yields bare names. The list ends without a comma so
// that a caller can append columns.
#define PLM_JOB_COLUMNS(t)                                                                                        \
  t "id, " t "tenant_id, " t "database_id, " t "database_name, " t "engine, " t "target_name, " t "backup_id, " t \
    "status, " t "error_message, " t "table_count, " t "total_rows, " t "created_at, " t "claimed_at, " t         \
    "completed_at, " t "updated_at, " t "claimed_by"

// Reads the columns in exactly the order of PLM_JOB_COLUMNS. A column added, removed or moved
// there needs the same change here and in Claim, which scans its own longer row.
Status scanJob(const pg::Row& r, Job& j) {
  return r.scan(j.ID, j.TenantID, j.DatabaseID, j.DatabaseName, j.Engine, j.TargetName, j.BackupID, j.Status,
                j.ErrorMessage, j.TableCount, j.TotalRows, j.CreatedAt, j.ClaimedAt, j.CompletedAt, j.UpdatedAt,
                j.ClaimedBy);
}

// SELECT EXISTS returns one row whether or not anything matches, so no match is false and not an
// error. The tenant binds to $1 and the target to $2; errors pass through bare for the caller to
// prefix.
Result<bool> exists(platform::pg::Pool& pool, const Context& ctx, const char* sql, const UUID& tenant,
                    std::string_view target) {
  auto v = pool.query_value<bool>(ctx, sql, tenant, target);
  if (!v.ok()) return v.error();
  return *v;
}

}  // namespace

// ClaimedBy is left out of the JSON, so the claiming agent does not show in this output.
void writeJobJSON(platform::json::Writer& j, const Job& job) {
  j.begin_object();
  j.field("id", job.ID.str());
  j.field("tenant_id", job.TenantID.str());
  writeOptional(j, "database_id", job.DatabaseID);
  j.field("database_name", job.DatabaseName);
  j.field("engine", job.Engine);
  j.field("target_name", job.TargetName);
  writeOptional(j, "backup_id", job.BackupID);
  j.field("status", job.Status);
  j.field("error_message", job.ErrorMessage);
  writeOptional(j, "table_count", job.TableCount);
  writeOptional(j, "total_rows", job.TotalRows);
  j.field("created_at", platform::text::format_rfc3339_nano(job.CreatedAt));
  writeOptional(j, "claimed_at", job.ClaimedAt);
  writeOptional(j, "completed_at", job.CompletedAt);
  j.field("updated_at", platform::text::format_rfc3339_nano(job.UpdatedAt));
  j.end_object();
}

// Works on its own copy of the job and overwrites the id, both times, the status and the error
// message, whatever the caller set. The result is that copy, not a row read back from the
// database.
Result<Job> Store::Create(const Context& ctx, Job job) const {
  auto id = UUID::random();
  if (!id.ok()) return errorf("insert restore_to_db_job: %w", id.error());
  job.ID = *id;
  // One clock reading serves both fields, matching the INSERT, which binds $9 to created_at and
  // updated_at alike.
  job.CreatedAt = job.UpdatedAt = clock_->now();
  job.Status = "pending";
  job.ErrorMessage.clear();
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO restore_to_db_jobs (id, tenant_id, database_id, database_name, engine,"
                             " target_name, backup_id, status, error_message, created_at, updated_at)"
                             " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, '', $9, $9)",
                             job.ID, job.TenantID, job.DatabaseID, job.DatabaseName, job.Engine, job.TargetName,
                             job.BackupID, job.Status, job.CreatedAt);
  if (!n.ok()) return errorf("insert restore_to_db_job: %w", n.error());
  return job;
}

Result<std::vector<Job>> Store::List(const Context& ctx, const UUID& tenant, int limit,
                                     const std::optional<std::vector<UUID>>& databases) const {
  // Built once on the first call and reused; the initialisation of a local static is thread-safe.
  static const std::string sql = agentjobs::listStatement("restore_to_db_jobs", PLM_JOB_COLUMNS(""));
  auto rows = pool_.query(ctx, sql, tenant, agentjobs::listLimit(limit), pg::uuid_array_text(databases));
  if (!rows.ok()) return errorf("list restore_to_db_jobs: %w", rows.error());
  std::vector<Job> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Job j;
    // One unreadable row fails the whole list instead of being dropped from it.
    if (Status st = scanJob((*rows)[i], j); !st.ok()) return errorf("scan restore_to_db_job: %w", st.error());
    out.push_back(std::move(j));
  }
  return out;
}

// A job counts as active while it waits as pending and while it is running; finished jobs of the
// same target name do not count.
Result<bool> Store::HasActiveJob(const Context& ctx, const UUID& tenant, std::string_view target) const {
  auto v = exists(pool_, ctx,
                  "SELECT EXISTS (SELECT 1 FROM restore_to_db_jobs WHERE tenant_id = $1 AND target_name = $2"
                  " AND status IN ('pending', 'running'))",
                  tenant, target);
  if (!v.ok()) return errorf("check active restore_to_db_job: %w", v.error());
  return *v;
}

// Any earlier success for this target name counts, however old, since the query has no time limit.
Result<bool> Store::HasSuccessfulTarget(const Context& ctx, const UUID& tenant, std::string_view target) const {
  auto v = exists(pool_, ctx,
                  "SELECT EXISTS (SELECT 1 FROM restore_to_db_jobs WHERE tenant_id = $1 AND target_name = $2"
                  " AND status = 'success')",
                  tenant, target);
  if (!v.ok()) return errorf("check successful restore_to_db_job: %w", v.error());
  return *v;
}

// Status and pruning are returned rather than filtered on, so the caller can tell an unusable
// backup from a missing one. PrunedAt is text, empty when the backup has not been pruned.
Result<BackupCheck> Store::GetBackup(const Context& ctx, const UUID& tenant, const UUID& backup) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, database_id, status, COALESCE(pruned_at::text, ''), engine_used, engine_version"
                          " FROM backups WHERE id = $1 AND tenant_id = $2",
                          backup, tenant);
  if (!rows.ok()) return rows.error();
  // Another tenant's backup matches no row either, so it looks the same as an id that does not
  // exist.
  if (rows->empty()) return noRow(ErrBackupNotFound);
  BackupCheck b;
  PLM_TRY((*rows)[0].scan(b.ID, b.DatabaseID, b.Status, b.PrunedAt, b.EngineUsed, b.EngineVersion));
  return b;
}

Result<std::optional<RestorableBackup>> Store::NewestRestorableBackup(const Context& ctx, const UUID& tenant,
                                                                      const UUID& database) const {
  // A backup is dated by its completion, else its start, else its creation. NULLS LAST is needed
  // because PostgreSQL puts nulls first in descending order, which would let an undated backup win
  // the LIMIT 1.
  auto rows = pool_.query(ctx,
                          "SELECT id, engine_version, COALESCE(row_count_manifest::text, '') FROM backups"
                          " WHERE tenant_id = $1 AND database_id = $2 AND status = 'success' AND pruned_at IS NULL"
                          " ORDER BY COALESCE(completed_at, started_at, created_at) DESC NULLS LAST LIMIT 1",
                          tenant, database);
  if (!rows.ok()) return rows.error();
  // Having no restorable backup is a normal answer here, an empty optional in a successful result,
  // unlike the error GetBackup gives.
  if (rows->empty()) return std::optional<RestorableBackup>();
  RestorableBackup b;
  PLM_TRY((*rows)[0].scan(b.ID, b.EngineVersion, b.RowCountManifest));
  return std::optional<RestorableBackup>(std::move(b));
}

const char* Store::claimStatement() {
  // The backup's manifest comes along for the agent's row-count check.
  static const std::string sql = agentjobs::claimStatement(
      "restore_to_db_jobs", PLM_JOB_COLUMNS("c.") ", COALESCE(b.row_count_manifest::text, '')",
      "LEFT JOIN backups b ON b.id = c.backup_id AND b.tenant_id = c.tenant_id");
  // The pointer stays valid after the return because the string is static. The LEFT JOIN keeps a
  // job whose backup row is absent; its manifest is then an empty string.
  return sql.c_str();
}

Result<ClaimedJob> Store::Claim(const Context& ctx, const UUID& tenant, std::string_view agent,
                                std::string_view token) const {
  auto rows = pool_.query(ctx, claimStatement(), tenant, agent, token);
  if (!rows.ok()) return rows.error();
  // An empty result means nothing was there to claim, reported by its own error so that it differs
  // from a failed query.
  if (rows->empty()) return noRow(ErrNoJobToClaim);
  const pg::Row r = (*rows)[0];
  ClaimedJob out;
  // The manifest comes last because claimStatement appends it after the job columns.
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
  static const std::string sql =
      "WITH done AS (" +
      agentjobs::settleStatement("restore_to_db_jobs",
                                 "status = $4, error_message = $5, table_count = $6, total_rows = $7") +
      " RETURNING id"
      "), cleared AS ("
      "  DELETE FROM job_control jc USING done"
      "  WHERE jc.tenant_id = $1 AND jc.job_type = 'Restore-to-DB' AND jc.job_id = done.id"
      ") "
      "SELECT count(*) FROM done";
  // $4 to $7 fill the SET list in the order status, error message, table count, total rows; $1
  // also limits the job_control delete to the tenant.
  auto rows = pool_.query(ctx, sql, tenant, job, agent, status, errorMessage, tableCount, totalRows);
  if (!rows.ok()) return errorf("complete restore_to_db_job: %w", rows.error());
  // count(*) yields a row even when nothing was settled, so reading row 0 is valid. The delete
  // runs although the final SELECT does not mention it, as PostgreSQL completes data-modifying
  // WITH parts regardless.
  auto n = rows->get<int64_t>(0, 0);
  if (!n.ok()) return errorf("complete restore_to_db_job: %w", n.error());
  // Zero means the update matched no job. The delete joins on done, so it then removed no control
  // row either.
  if (*n == 0) return ErrJobNotRunning;
  return Status();
}

// Looks a job up in any status; an id belonging to another tenant gives ErrJobNotFound.
Result<Job> Store::Get(const Context& ctx, const UUID& tenant, const UUID& job) const {
  auto rows = pool_.query(
      ctx, "SELECT " PLM_JOB_COLUMNS("") " FROM restore_to_db_jobs WHERE tenant_id = $1 AND id = $2", tenant, job);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return noRow(ErrJobNotFound);
  Job j;
  if (Status st = scanJob((*rows)[0], j); !st.ok()) return st.error();
  return j;
}

}  // namespace pellomar::restoretodb
