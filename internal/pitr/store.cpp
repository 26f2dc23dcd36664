/*
 * Keeps restore jobs in the pitr_jobs table and moves them through their states. CreateJob inserts
 * a job, ClaimJob turns a pending one into a running one owned by an agent, and UpdateStatus or
 * CompleteRunningJob changes it from there. Each change is a single SQL statement whose WHERE
 * clause tests the current state, so no read beforehand is needed and an update that hits no row
 * is the sign that the state did not fit. Reads and writes are limited to one tenant throughout.
 */
#include "internal/pitr/store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::pitr {

namespace pg = platform::pg;
using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

// Every read takes these, in scanJob's order; `j.` names the job row.
constexpr std::string_view kJobColumns =
    "j.id, j.tenant_id, j.database_id, j.database_name, j.target_time, j.lsn_start, j.lsn_end, j.wal_segment, "
    "j.estimated_rows_lost, j.dry_run, j.status, j.error_message, j.created_at, j.claimed_at, j.updated_at, "
    "j.basebackup_id, j.claimed_by";

// The 17 targets match kJobColumns by position, so a column added to one must be added to the
// other at the same place. The claim token is not among them and does not reach a Job.
Result<Job> scanJob(const pg::Row& row) {
  Job j;
  PLM_TRY(row.scan(j.ID, j.TenantID, j.DatabaseID, j.DatabaseName, j.TargetTime, j.LSNStart, j.LSNEnd, j.WALSegment,
                   j.EstimatedRowsLost, j.DryRun, j.Status, j.ErrorMessage, j.CreatedAt, j.ClaimedAt, j.UpdatedAt,
                   j.BasebackupID, j.ClaimedBy));
  return j;
}

Result<Job> firstJob(const Result<pg::Rows>& rows) {
  if (!rows.ok()) return rows.error();
  // No row is an error here, and through ClaimJob it is also the answer when there is nothing to
  // claim.
  if (rows->size() == 0) return Error(pg::ErrNoRows);
  return scanJob(rows->row(0));
}

}  // namespace

// The database makes the id and both times, so those fields of `job` are ignored. The clock is
// read once in the subquery, which gives created_at and updated_at the same value; two calls of
// clock_timestamp() would differ. The alias `j` on the table lets RETURNING use kJobColumns.
Result<Job> Store::CreateJob(const Context& ctx, Job job) const {
  const std::string sql = strf(
      "INSERT INTO pitr_jobs AS j (id, tenant_id, database_id, database_name, target_time, lsn_start, lsn_end, "
      "wal_segment, estimated_rows_lost, dry_run, status, error_message, created_at, updated_at, basebackup_id) "
      "SELECT gen_random_uuid(), $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, now, now, $12 "
      "FROM (SELECT clock_timestamp() AS now) AS t RETURNING %s",
      kJobColumns);
  auto got = firstJob(pool_.query(ctx, sql, job.TenantID, job.DatabaseID, job.DatabaseName, job.TargetTime,
                                  job.LSNStart, job.LSNEnd, job.WALSegment, job.EstimatedRowsLost, job.DryRun,
                                  job.Status, job.ErrorMessage, job.BasebackupID));
  if (!got.ok()) {
    // A unique violation is turned into ErrJobActive, which callers can tell from other failures.
    if (is(got.error(), pg::ErrUniqueViolation)) return errorf("insert pitr_job: %w", Error(ErrJobActive));
    return errorf("insert pitr_job: %w", got.error());
  }
  return got;
}

// Only a running job is changed, whoever claimed it. ErrJobNotFound thus also covers a job that is
// pending, already finished or of another tenant. `tenant` and `id` have the same type and are
// bound in the reverse of their order here, so swapping them would compile.
Status Store::UpdateStatus(const Context& ctx, std::string_view status, std::string_view message, const UUID& tenant,
                           const UUID& id) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE pitr_jobs SET status = $3, error_message = $4, updated_at = NOW() "
                             "WHERE id = $1 AND tenant_id = $2 AND status = 'running'",
                             id, tenant, status, message);
  if (!n.ok()) return errorf("update pitr_job status: %w", n.error());
  if (*n == 0) return Error(ErrJobNotFound);
  return Status();
}

Result<std::vector<Job>> Store::ListJobsByDatabase(const Context& ctx, int limit, const UUID& tenant,
                                                   const UUID& database) const {
  // Zero and negative limits mean 5, since PostgreSQL refuses a negative LIMIT and returns nothing
  // for 0.
  if (limit <= 0) limit = 5;
  const std::string sql = strf(
      "SELECT %s FROM pitr_jobs j WHERE j.tenant_id = $1 AND j.database_id = $2 ORDER BY j.created_at DESC LIMIT $3",
      kJobColumns);
  auto rows = pool_.query(ctx, sql, tenant, database, static_cast<int64_t>(limit));
  if (!rows.ok()) return errorf("list pitr_jobs by database: %w", rows.error());
  std::vector<Job> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto j = scanJob(rows->row(i));
    // One unreadable row fails the whole list; no partial list is returned.
    if (!j.ok()) return errorf("scan pitr_job: %w", j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

// Takes the oldest pending job that is no dry run and whose database has no agent or this one; an
// empty `agentID` gets only databases without an agent. SKIP LOCKED lets two agents asking at once
// take different jobs without waiting. Example: an agent claims job A with token t1 and asks again
// with t1: `again` finds A, `claimed` stays empty and A comes back unchanged. With t2 it would get
// the next job. An empty token is stored as NULL and never matches again.
Result<Job> Store::ClaimJob(const Context& ctx, std::string_view agentID, const UUID& tenant,
                            std::string_view token) const {
  // The orphans are failed by one part of the statement and never offered
  // by the other, so no row is changed twice. A token already on a restore
  // this agent runs is a claim asked again after its answer was lost: that
  // restore is handed out again, and nothing new.
  const std::string sql = strf(
      "WITH orphans AS (UPDATE pitr_jobs SET status = 'failed', error_message = 'database deleted', "
      "updated_at = NOW() WHERE tenant_id = $1 AND status = 'pending' AND NOT dry_run AND database_id IS NULL), "
      "again AS (SELECT a.id FROM pitr_jobs a WHERE a.tenant_id = $1 AND a.status = 'running' "
      "AND $3::text <> '' AND $2::text <> '' AND a.claimed_by = $2::text AND a.claim_token = $3::text LIMIT 1), "
      "claimed AS (UPDATE pitr_jobs j SET status = 'running', claimed_at = NOW(), updated_at = NOW(), "
      "claimed_by = $2::text, claim_token = NULLIF($3::text, '') "
      "WHERE j.id = (SELECT p.id FROM pitr_jobs p JOIN databases d ON d.id = p.database_id "
      "WHERE p.tenant_id = $1 AND p.status = 'pending' AND NOT p.dry_run AND NOT EXISTS (SELECT 1 FROM again) "
      "AND (COALESCE(d.agent_id, '') = '' OR ($2::text <> '' AND d.agent_id = $2::text)) "
      "ORDER BY p.created_at ASC LIMIT 1 FOR UPDATE OF p SKIP LOCKED) "
      "AND j.status = 'pending' RETURNING %s) "
      "SELECT * FROM claimed UNION ALL SELECT %s FROM pitr_jobs j JOIN again ON again.id = j.id",
      kJobColumns, kJobColumns);
  // At most one row comes back, because `claimed` takes nothing when `again` holds a job. The
  // orphans are failed even if no job is handed out, as PostgreSQL runs a changing WITH part to
  // its end whether or not it is read.
  return firstJob(pool_.query(ctx, sql, tenant, agentID, token));
}

// Stricter than UpdateStatus: the job must also be claimed by `agentID`. Once a final status is
// written, a repeated report matches no row and gets ErrJobNotRunning, so the first result stands.
Status Store::CompleteRunningJob(const Context& ctx, std::string_view status, std::string_view message,
                                 std::string_view agentID, const UUID& tenant, const UUID& id) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE pitr_jobs SET status = $3, error_message = $4, updated_at = NOW() "
                             "WHERE id = $1 AND tenant_id = $2 AND status = 'running' AND claimed_by = $5",
                             id, tenant, status, message, agentID);
  if (!n.ok()) return errorf("complete pitr_job: %w", n.error());
  if (*n == 0) return Error(ErrJobNotRunning);
  return Status();
}

Result<bool> Store::ClaimsDatabase(const Context& ctx, std::string_view agentID, const UUID& tenant,
                                   const UUID& database) const {
  return runningClaim(ctx, "database_id", agentID, tenant, database);
}

Result<bool> Store::ClaimsBasebackup(const Context& ctx, std::string_view agentID, const UUID& tenant,
                                     const UUID& basebackup) const {
  return runningClaim(ctx, "basebackup_id", agentID, tenant, basebackup);
}

// True while this agent holds a running job that points at the given database or base backup; the
// claim ends as soon as the status changes. An empty `agentID` gets false, whatever claimed_by
// holds.
Result<bool> Store::runningClaim(const Context& ctx, std::string_view column, std::string_view agentID,
                                 const UUID& tenant, const UUID& id) const {
  // A column name cannot be a bound parameter, so it is written into the statement; both callers
  // pass a fixed literal.
  const std::string sql = strf(
      "SELECT EXISTS (SELECT 1 FROM pitr_jobs WHERE tenant_id = $1 AND %s = $2 AND status = 'running' "
      "AND $3 <> '' AND claimed_by = $3)",
      column);
  // EXISTS yields one row in either case, so "no claim" arrives as false and an error means that
  // the query itself failed.
  auto held = pool_.query_value<bool>(ctx, sql, tenant, id, agentID);
  if (!held.ok()) return errorf("check pitr_job claim: %w", held.error());
  return held;
}

}  // namespace pellomar::pitr
