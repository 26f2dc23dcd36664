/*
 * Turns operator requests on a job into SQL on the pool: flags go to job_control, while the job's
 * own status stays in the table of its type. CancelJob, PauseJob, ResumeJob and RetryJob first
 * read that status through lookupJobStatus, which finds the table in kControlled, and refuse the
 * job when the status does not fit. The first three then write the control row with
 * UpsertJobControl, and ActiveJobControls later hands it to the agent that claimed the job.
 * RetryJob leaves job_control alone and branches by type into a new trigger, a new request row or
 * an approval request. The steps of one call share no transaction, so another writer can act
 * between them.
 */
#include "internal/authifadapter/job_control_store.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/authifadapter/job_store.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

// The flags are tested as the partial index idx_job_control_tenant_active
// states them and the recent writes by idx_job_control_tenant_updated, so
// the per-heartbeat read stays on those two indexes however many rows of
// ended jobs the tenant keeps.
const std::string_view kClaimedJobControlsOfAgent =
    "FROM job_control jc "
    "WHERE jc.tenant_id = a.tenant_id "
    "AND (jc.cancel = true OR jc.paused = true OR jc.updated_at > now() - interval '10 minutes') AND ("
    "  (jc.job_type = 'Backup-Now' AND EXISTS (SELECT 1 FROM backup_requests br "
    "     WHERE br.request_id = jc.job_id AND br.tenant_id = jc.tenant_id AND br.claimed_by = a.id)) "
    "  OR (jc.job_type = 'Drill' AND EXISTS (SELECT 1 FROM drill_runs d "
    "     WHERE d.drill_id = jc.job_id AND d.tenant_id = jc.tenant_id AND d.claimed_by = a.id)) "
    "  OR (jc.job_type = 'Restore-to-DB' AND EXISTS (SELECT 1 FROM restore_to_db_jobs j "
    "     WHERE j.id = jc.job_id AND j.tenant_id = jc.tenant_id AND j.status = 'running' "
    "     AND j.claimed_by = a.id)) "
    "  OR (jc.job_type = 'PITR-Restore' AND EXISTS (SELECT 1 FROM pitr_jobs j "
    "     WHERE j.id = jc.job_id AND j.tenant_id = jc.tenant_id AND j.status = 'running' "
    "     AND j.claimed_by = a.id)) "
    "  OR (jc.job_type = 'MySQL-PITR' AND EXISTS (SELECT 1 FROM mysql_pitr_restore_jobs j "
    "     WHERE j.id = jc.job_id AND j.tenant_id = jc.tenant_id AND j.status = 'running' "
    "     AND j.claimed_by = a.id)))";

namespace {

// Rows of tenant_id, job_type, job_id, cancel, paused, priority.
Result<std::vector<JobControl>> scanJobControls(const pg::Rows& rows) {
  // Serves the reads that return many rows. One row that does not scan fails the whole call, so a
  // caller gets either the full list or an error, not a shortened list.
  std::vector<JobControl> out;
  out.reserve(rows.size());
  for (const pg::Row r : rows) {
    JobControl c;
    // The targets are filled by position, so they must stand in the column order of the SELECT
    // lists in ActiveJobControls and AllJobControls. A column added to one of these has to be
    // added to all three.
    if (Status st = r.scan(c.TenantID, c.JobType, c.JobID, c.Cancel, c.Paused, c.Priority); !st.ok()) {
      return errorf("scan job control: %w", st.error());
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<std::vector<JobControl>> JobControlStore::ActiveJobControls(const Context& ctx, const UUID& tenant,
                                                                   std::string_view agent) const {
  // The shared fragment refers to a.tenant_id and a.id, so a one-row table `a` is made here from
  // the two parameters, and LATERAL lets the subquery see it. An agent without matching jobs gives
  // no rows, hence an empty vector. The text is put together once, on the first call.
  static const std::string sql = strf(
      "SELECT jc.tenant_id, jc.job_type, jc.job_id, jc.cancel, jc.paused, jc.priority "
      "FROM (SELECT $1::uuid AS tenant_id, $2::text AS id) a, LATERAL (SELECT jc.* %s) jc",
      kClaimedJobControlsOfAgent);
  auto rows = pool_.query(ctx, sql, tenant, agent);
  if (!rows.ok()) return errorf("active job controls: %w", rows.error());
  return scanJobControls(*rows);
}

Result<std::optional<JobControl>> JobControlStore::GetJobControl(const Context& ctx, const UUID& tenant,
                                                                 std::string_view jobType, const UUID& job) const {
  auto rows = pool_.query(ctx,
                          "SELECT tenant_id, job_type, job_id, cancel, paused, priority FROM job_control "
                          "WHERE tenant_id = $1 AND job_type = $2 AND job_id = $3",
                          tenant, jobType, job);
  if (!rows.ok()) return errorf("get job control: %w", rows.error());
  // A job nobody has set a control for is a normal case, so it is an empty optional and not an
  // error. IsJobCancelled reads it as false, ResumeJob as no cancel flag and "normal" priority.
  if (rows->empty()) return std::optional<JobControl>();
  JobControl c;
  if (Status st = (*rows)[0].scan(c.TenantID, c.JobType, c.JobID, c.Cancel, c.Paused, c.Priority); !st.ok()) {
    return errorf("get job control: %w", st.error());
  }
  return std::optional<JobControl>(std::move(c));
}

Status JobControlStore::ClearJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                        const UUID& job) const {
  auto n = pool_.exec_params(ctx, "DELETE FROM job_control WHERE tenant_id = $1 AND job_type = $2 AND job_id = $3",
                             tenant, jobType, job);
  // The number of deleted rows is not looked at, so clearing the same job twice succeeds both
  // times.
  if (!n.ok()) return errorf("clear job control: %w", n.error());
  return Status();
}

Status JobControlStore::UpsertJobControl(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                         const UUID& job, bool cancel, bool paused, std::string_view priority) const {
  // Insert and overwrite are one statement, which needs a unique key over exactly (tenant_id,
  // job_type, job_id). An overwrite replaces both flags and the priority, so a caller that wants
  // to keep one must read it first and pass it back. Stamping updated_at on both paths is what
  // keeps a row with no flag set in the agent's view: a resume written at 12:00 is still selected
  // by kClaimedJobControlsOfAgent until 12:10.
  auto n =
      pool_.exec_params(ctx,
                        "INSERT INTO job_control (tenant_id, job_type, job_id, cancel, paused, priority, updated_at) "
                        "VALUES ($1, $2, $3, $4, $5, $6, now()) ON CONFLICT (tenant_id, job_type, job_id) "
                        "DO UPDATE SET cancel = EXCLUDED.cancel, paused = EXCLUDED.paused, "
                        "priority = EXCLUDED.priority, updated_at = now()",
                        tenant, jobType, job, cancel, paused, priority.empty() ? "normal" : priority);
  if (!n.ok()) return errorf("upsert job control: %w", n.error());
  return Status();
}

Result<std::vector<JobControl>> JobControlStore::AllJobControls(const Context& ctx, const UUID& tenant) const {
  // No test on flags, age or agent here, unlike ActiveJobControls: rows of ended jobs are returned
  // too for as long as they exist.
  auto rows = pool_.query(
      ctx, "SELECT tenant_id, job_type, job_id, cancel, paused, priority FROM job_control WHERE tenant_id = $1",
      tenant);
  if (!rows.ok()) return errorf("all job controls: %w", rows.error());
  return scanJobControls(*rows);
}

namespace {

// The job tables the controls reach: where a job's status lies, which
// database it belongs to (by id where the table keeps one, else by tenant
// and name), and which statuses a cancel may overwrite, with what else it
// stamps. All of it is constant text of this file, never input.
struct ControlledTable {
  // Compared exactly, case included, with the label the caller passes.
  std::string_view jobType;
  std::string_view table;
  std::string_view idColumn;
  // An SQL expression, not just a column name. It refers to the job table as `t`, so a statement
  // that uses it must give the table that alias.
  std::string_view databaseOf;
  // Goes inside IN (...), so it needs at least one status, each in its own SQL quotes.
  std::string_view overwritable;  // SQL list of statuses
  // Appended directly after "status = $3", so it is either empty or starts with a comma.
  std::string_view alsoSet;
};

// A macro and not a constant, because adjacent string literals are joined at compile time and the
// COALESCE entries below need that. The subquery gives NULL when the tenant has no database of
// that name, which leaves JobStatusRef::DatabaseID empty. It may match one row at most, since
// PostgreSQL rejects a scalar subquery that returns more.
#define PLM_DB_BY_NAME "(SELECT d.id FROM databases d WHERE d.tenant_id = t.tenant_id AND d.name = t.database_name)"
// A type becomes controllable by getting an entry here; lookupJobStatus and updateJobStatus both
// work from it. RetryJob and the claimed-jobs fragment name their types themselves and have to be
// extended separately.
const ControlledTable kControlled[] = {
    {kJobBackup, "backups", "id", "t.database_id", "'pending'", ", completed_at = now()"},
    {kJobBackupNow, "backup_requests", "request_id", PLM_DB_BY_NAME, "'pending', 'queued'", ", completed_at = now()"},
    {kJobDrill, "drill_runs", "drill_id", PLM_DB_BY_NAME, "'queued', 'running'", ""},
    {kJobBasebackup, "pitr_basebackups", "id", "t.database_id", "'pending', 'running', 'uploading'", ""},
    {kJobPITRRestore, "pitr_jobs", "id", "COALESCE(t.database_id, " PLM_DB_BY_NAME ")", "'pending', 'running'",
     ", updated_at = now()"},
    {kJobMySQLPITR, "mysql_pitr_restore_jobs", "id", "COALESCE(t.database_id, " PLM_DB_BY_NAME ")",
     "'pending', 'running'", ", updated_at = now()"},
    // A running restore is stopped by its agent; only one still waiting
    // ends here.
    {kJobRestoreToDB, "restore_to_db_jobs", "id", "COALESCE(t.database_id, " PLM_DB_BY_NAME ")", "'pending'",
     ", completed_at = now(), updated_at = now()"},
};
#undef PLM_DB_BY_NAME

// The pointer leads into the static array, so it stays valid and nobody frees it. A null result is
// how both callers recognise an unknown type, and they must test it before building SQL.
const ControlledTable* controlledTable(std::string_view jobType) {
  for (const ControlledTable& t : kControlled) {
    if (t.jobType == jobType) return &t;
  }
  return nullptr;
}

// Lists the live statuses, not the ended ones. A status missing here counts as finished, so
// PauseJob and ResumeJob answer ErrJobAlreadyFinished for it; a new live status has to be added.
bool unfinished(std::string_view status) {
  return status == "pending" || status == "queued" || status == "claimed" || status == "running";
}

}  // namespace

Result<JobStatusRef> JobControlStore::lookupJobStatus(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                                      const UUID& job) const {
  const ControlledTable* t = controlledTable(jobType);
  if (t == nullptr) return errorf("%w: %s", Error(ErrUnknownJobType), jobType);
  // Table and column names cannot be bound as parameters, so they are formatted in from
  // kControlled, while tenant and job stay bound. For "Drill" the text becomes SELECT t.status,
  // (SELECT d.id ...) FROM drill_runs t WHERE t.tenant_id = $1 AND t.drill_id = $2.
  auto rows = pool_.query(
      ctx,
      strf("SELECT t.status, %s FROM %s t WHERE t.tenant_id = $1 AND t.%s = $2", t->databaseOf, t->table, t->idColumn),
      tenant, job);
  if (!rows.ok()) return errorf("lookup job status: %w", rows.error());
  // Kept distinct from a failed query, because IsJobCancelledByStatus tests for this very error
  // and turns it into false.
  if (rows->empty()) return ErrJobNotFound;
  JobStatusRef ref;
  if (Status st = (*rows)[0].scan(ref.Status, ref.DatabaseID); !st.ok()) {
    return errorf("lookup job status: %w", st.error());
  }
  return ref;
}

Status JobControlStore::updateJobStatus(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                        const UUID& job, std::string_view status) const {
  const ControlledTable* t = controlledTable(jobType);
  if (t == nullptr) return Error(strf("unsupported job type for status update: %s", jobType));
  // The status test sits in the UPDATE itself, so a job that moved on since it was read is not
  // overwritten. For "Backup" the text is UPDATE backups SET status = $3, completed_at = now()
  // WHERE tenant_id = $1 AND id = $2 AND status IN ('pending').
  auto n = pool_.exec_params(ctx,
                             strf("UPDATE %s SET status = $3%s WHERE tenant_id = $1 AND %s = $2 AND status IN (%s)",
                                  t->table, t->alsoSet, t->idColumn, t->overwritable),
                             tenant, job, status);
  if (!n.ok()) return errorf("update job status: %w", n.error());
  // Zero rows means either that the job does not exist or that its status is no longer in the
  // list; the two are not told apart.
  if (*n == 0) return ErrJobNotFound;
  return Status();
}

Status JobControlStore::CancelJob(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                  const UUID& job) const {
  auto ref = lookupJobStatus(ctx, tenant, jobType, job);
  if (!ref.ok()) return ref.error();
  if (!cancellableJobStatuses.contains(ref->Status)) {
    return errorf("%w: status=%s", Error(ErrJobNotCancellable), ref->Status);
  }
  // The flag is written before the status is touched, so it is in place if the job starts in
  // between. Say a "Restore-to-DB" job is read as "pending" and an agent claims it and sets it
  // "running": the update below then matches no row and the call returns ErrJobNotFound, but the
  // row with cancel = true stays and ActiveJobControls delivers it to that agent.
  PLM_TRY(UpsertJobControl(ctx, tenant, jobType, job, true, false, "normal"));
  // In other cancellable statuses the flag is all that is written. Success then means that the
  // cancel was requested, not that the job has stopped.
  if (ref->Status == "pending" || ref->Status == "queued") {
    return updateJobStatus(ctx, tenant, jobType, job, "cancelled");
  }
  return Status();
}

Status JobControlStore::PauseJob(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                 const UUID& job) const {
  // Needs no query, so a type that cannot be paused is refused before the database is asked and
  // whether or not the job exists.
  if (!pausableJobTypes.contains(jobType)) return errorf("%w: %s", Error(ErrJobNotPausable), jobType);
  auto ref = lookupJobStatus(ctx, tenant, jobType, job);
  if (!ref.ok()) return ref.error();
  if (!unfinished(ref->Status)) return errorf("%w: status=%s", Error(ErrJobAlreadyFinished), ref->Status);
  // A failed read of the row keeps the default priority: the pause matters
  // more than the priority it carries.
  auto current = GetJobControl(ctx, tenant, jobType, job);
  // The upsert replaces the priority along with the flags, so the stored one is passed back:
  // "high" stays "high", and a job without a row gets "normal".
  const std::string priority = current.ok() && *current ? (*current)->Priority : "normal";
  return UpsertJobControl(ctx, tenant, jobType, job, false, true, priority);
}

Status JobControlStore::ResumeJob(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                  const UUID& job) const {
  auto ref = lookupJobStatus(ctx, tenant, jobType, job);
  if (!ref.ok()) return ref.error();
  if (!unfinished(ref->Status)) return errorf("%w: status=%s", Error(ErrJobAlreadyFinished), ref->Status);
  auto current = GetJobControl(ctx, tenant, jobType, job);
  // Guards both dereferences below: the read must have succeeded and have found a row.
  const bool known = current.ok() && *current;
  // Writes even when the job was not paused, which renews updated_at. A row with cancel = true and
  // paused = true becomes cancel = true and paused = false.
  return UpsertJobControl(ctx, tenant, jobType, job, known && (*current)->Cancel, false,
                          known ? (*current)->Priority : "normal");
}

Result<TriggerResult> JobControlStore::RetryJob(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                                const UUID& job, std::string_view requestedBy) const {
  auto ref = lookupJobStatus(ctx, tenant, jobType, job);
  if (!ref.ok()) return ref.error();
  // Tested before the type, so a running "Basebackup" is refused for its status and a failed one
  // for its type by the last line. An unknown type has already failed in lookupJobStatus.
  if (!retryableJobStatuses.contains(ref->Status))
    return errorf("%w: status=%s", Error(ErrJobNotRetryable), ref->Status);
  if (jobType == kJobBackup) return retryRegularBackup(ctx, tenant, job, requestedBy);
  if (jobType == kJobBackupNow) return retryBackupRequest(ctx, tenant, job, requestedBy);
  if (jobType == kJobDrill) return retryDrill(ctx, tenant, job, requestedBy);
  return errorf("%w: type=%s", Error(ErrJobNotRetryable), jobType);
}

Result<TriggerResult> JobControlStore::retryRegularBackup(const Context& ctx, const UUID& tenant, const UUID& job,
                                                          std::string_view requestedBy) const {
  // Parameters are bound by number, so tenant stays $1 although $2 comes first in the text.
  auto rows = pool_.query(ctx, "SELECT database_id FROM backups WHERE id = $2 AND tenant_id = $1", tenant, job);
  if (!rows.ok()) return errorf("lookup backup for retry: %w", rows.error());
  if (rows->empty()) return ErrJobNotFound;
  auto database = (*rows)[0].get<UUID>(0);
  if (!database.ok()) return errorf("lookup backup for retry: %w", database.error());
  // Only the database is taken over from the old backup. The trigger's result or error is returned
  // as it is, without a prefix of this method.
  return triggers_.TriggerBackupNow(ctx, tenant, *database, requestedBy);
}

Result<TriggerResult> JobControlStore::retryBackupRequest(const Context& ctx, const UUID& tenant, const UUID& job,
                                                          std::string_view requestedBy) const {
  auto rows = pool_.query(ctx, "SELECT database_name FROM backup_requests WHERE request_id = $2 AND tenant_id = $1",
                          tenant, job);
  if (!rows.ok()) return errorf("lookup backup request: %w", rows.error());
  if (rows->empty()) return ErrJobNotFound;
  // Filled in step by step: the name from the old request, then the database id if found, last the
  // id of the new request.
  TriggerResult r{.JobType = std::string(kJobBackupNow), .Status = "pending"};
  if (Status st = (*rows)[0].scan(r.DatabaseName); !st.ok()) return errorf("lookup backup request: %w", st.error());
  // A failed test counts as "none pending": the unique index still refuses
  // a second pending request.
  auto pending = pool_.query_value<bool>(ctx,
                                         "SELECT EXISTS (SELECT 1 FROM backup_requests WHERE tenant_id = $1 "
                                         "AND database_name = $2 AND status = 'pending')",
                                         tenant, r.DatabaseName);
  // Gives the caller an error it can recognise in the usual case. When two retries both pass this
  // test, the insert that loses to the unique index comes back as "retry backup request: %w"
  // instead.
  if (pending.ok() && *pending) return ErrTriggerBackupRequestPending;
  auto database = pool_.query_value<UUID>(ctx, "SELECT id FROM databases WHERE tenant_id = $1 AND name = $2", tenant,
                                          r.DatabaseName);
  // The request is stored by database name, so a failed lookup of the id does not stop the retry;
  // DatabaseID then keeps its initial value.
  if (database.ok()) r.DatabaseID = *database;
  // request_id is left to the database and read back by RETURNING, so no second query is needed to
  // learn it.
  auto id = pool_.query_value<UUID>(ctx,
                                    "INSERT INTO backup_requests (tenant_id, database_name, status, requested_by) "
                                    "VALUES ($1, $2, 'pending', $3) RETURNING request_id",
                                    tenant, r.DatabaseName, requestedBy);
  if (!id.ok()) return errorf("retry backup request: %w", id.error());
  r.JobID = *id;
  return r;
}

Result<TriggerResult> JobControlStore::retryDrill(const Context& ctx, const UUID& tenant, const UUID& job,
                                                  std::string_view requestedBy) const {
  // The inner join supplies the database id the approval is filed for. It also drops a run whose
  // database name no longer exists in the tenant, so that case looks the same as a missing run.
  auto rows = pool_.query(ctx,
                          "SELECT r.database_name, d.id FROM drill_runs r JOIN databases d "
                          "ON d.tenant_id = r.tenant_id AND d.name = r.database_name "
                          "WHERE r.drill_id = $2 AND r.tenant_id = $1",
                          tenant, job);
  if (!rows.ok()) return errorf("lookup drill run: %w", rows.error());
  if (rows->empty()) return ErrJobNotFound;
  TriggerResult r{.JobType = std::string(kJobDrill), .Status = std::string(kRetryApprovalRequired)};
  if (Status st = (*rows)[0].scan(r.DatabaseName, r.DatabaseID); !st.ok()) {
    return errorf("lookup drill run: %w", st.error());
  }
  // Here requestedBy must be the text of a UUID, while the other retries pass it on unparsed. It
  // is checked before anything is written, so a bad value leaves no approval request behind.
  auto requester = UUID::parse(requestedBy);
  if (!requester.ok()) return errorf("retry drill: requester: %w", requester.error());
  // No drill_runs row is inserted here. The old drill's id travels in retry_of, which links the
  // request to the run it repeats.
  auto request =
      approvals_.CreateApprovalRequest(ctx, tenant, *requester, "drill", "database", r.DatabaseID.str(),
                                       nlohmann::json{{"kind", "drill"}, {"agent_id", ""}, {"retry_of", job.str()}});
  if (!request.ok()) return errorf("retry drill: %w", request.error());
  r.JobID = request->ID;
  return r;
}

Result<bool> JobControlStore::IsJobCancelled(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                             const UUID& job) const {
  auto c = GetJobControl(ctx, tenant, jobType, job);
  if (!c.ok()) return errorf("is job cancelled: %w", c.error());
  // Reads the operator's wish, not the outcome. For a "Restore-to-DB" job that is cancelled while
  // running, this is true at once, whereas IsJobCancelledByStatus stays false until the job's own
  // row says "cancelled".
  return *c && (*c)->Cancel;
}

Result<bool> JobControlStore::IsJobCancelledByStatus(const Context& ctx, const UUID& tenant, std::string_view jobType,
                                                     const UUID& job) const {
  auto ref = lookupJobStatus(ctx, tenant, jobType, job);
  if (!ref.ok()) {
    // Only a missing job is turned into false; an unknown type or a failed query still reaches the
    // caller as an error.
    if (is(ref.error(), ErrJobNotFound)) return false;
    return ref.error();
  }
  return ref->Status == "cancelled";
}

}  // namespace pellomar::authifadapter
