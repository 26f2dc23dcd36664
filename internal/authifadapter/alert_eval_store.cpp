/*
 * Runs the SELECTs that alert rules are evaluated from and turns their rows into plain structs,
 * leaving each judgement on them to the caller. jobsSince takes its SQL from jobStatement; the
 * other methods carry their own. Apart from databaseNow and listTenantIDs, each statement is bound
 * to one tenant, joins included. The list methods share one pattern: a failed query is returned as
 * the error, while a row that cannot be scanned is left out and the rest still comes back. The
 * only write is setRuleEvaluatedUntil, which stores the mark that ruleEvaluatedUntil reads back.
 */
#include "internal/authifadapter/alert_eval_store.hpp"

namespace pellomar::authifadapter {

namespace {

// Every statement lists id text, name and time of one tenant ($1) after a
// time ($2); the time column decides both the window and the order.
const char* jobStatement(alertJobSource s) {
  // The columns come in the order jobsSince scans them: id, name, time. The comparison is strict:
  // with $2 at 12:00:00, a job of 12:00:00 is left out and one of 12:00:01 is listed. A NULL time
  // makes the comparison NULL, so that row drops out too. The id as last sort key gives jobs of
  // the same instant a fixed order.
  switch (s) {
    case alertJobSource::BackupRequestFailed:
      return "SELECT request_id::text, COALESCE(database_name, ''), completed_at FROM backup_requests "
             "WHERE tenant_id = $1 AND status = 'failed' AND completed_at > $2 ORDER BY completed_at, request_id";
    // A failed run without a completion time is dated by its start: started 11:50 and never
    // completed, it lies outside a window that begins at 12:00. The LEFT JOIN keeps a run whose
    // database row is not found, with an empty name, and its tenant condition keeps another
    // tenant's database name out. WHERE repeats the COALESCE because SQL does not let it use the
    // alias t.
    case alertJobSource::BackupRunFailed:
      return "SELECT b.id::text, COALESCE(d.name, ''), COALESCE(b.completed_at, b.started_at) AS t FROM backups b "
             "LEFT JOIN databases d ON d.id = b.database_id AND d.tenant_id = b.tenant_id "
             "WHERE b.tenant_id = $1 AND b.status = 'failed' AND COALESCE(b.completed_at, b.started_at) > $2 "
             "ORDER BY t, b.id";
    case alertJobSource::BasebackupFailed:
      return "SELECT p.id::text, COALESCE(d.name, ''), COALESCE(p.completed_at, p.updated_at) AS t "
             "FROM pitr_basebackups p LEFT JOIN databases d ON d.id = p.database_id AND d.tenant_id = p.tenant_id "
             "WHERE p.tenant_id = $1 AND p.status = 'failed' AND COALESCE(p.completed_at, p.updated_at) > $2 "
             "ORDER BY t, p.id";
    case alertJobSource::DrillFailed:
      return "SELECT drill_id::text, COALESCE(database_name, ''), completed_at FROM drill_runs "
             "WHERE tenant_id = $1 AND status = 'failed' AND completed_at > $2 ORDER BY completed_at, drill_id";
    // The window runs on updated_at here, so a write that advances it on a job already failed puts
    // that job into a later window.
    case alertJobSource::PITRFailed:
      return "SELECT id::text, COALESCE(database_name, ''), updated_at FROM pitr_jobs "
             "WHERE tenant_id = $1 AND status = 'failed' AND updated_at > $2 ORDER BY updated_at, id";
    case alertJobSource::MySQLPITRFailed:
      return "SELECT id::text, COALESCE(database_name, ''), updated_at FROM mysql_pitr_restore_jobs "
             "WHERE tenant_id = $1 AND status = 'failed' AND updated_at > $2 ORDER BY updated_at, id";
    case alertJobSource::RestoreToDBFailed:
      return "SELECT id::text, COALESCE(database_name, ''), completed_at FROM restore_to_db_jobs "
             "WHERE tenant_id = $1 AND status = 'failed' AND completed_at > $2 ORDER BY completed_at, id";
    case alertJobSource::BackupRequestTimedOut:
      return "SELECT request_id::text, COALESCE(database_name, ''), completed_at FROM backup_requests "
             "WHERE tenant_id = $1 AND status = 'timed_out' AND completed_at > $2 ORDER BY completed_at, request_id";
    case alertJobSource::DrillTimedOut:
      return "SELECT drill_id::text, COALESCE(database_name, ''), completed_at FROM drill_runs "
             "WHERE tenant_id = $1 AND status = 'timed_out' AND completed_at > $2 ORDER BY completed_at, drill_id";
    case alertJobSource::PITRTimedOut:
      return "SELECT id::text, COALESCE(database_name, ''), updated_at FROM pitr_jobs "
             "WHERE tenant_id = $1 AND status = 'timed_out' AND updated_at > $2 ORDER BY updated_at, id";
    case alertJobSource::MySQLPITRTimedOut:
      return "SELECT id::text, COALESCE(database_name, ''), updated_at FROM mysql_pitr_restore_jobs "
             "WHERE tenant_id = $1 AND status = 'timed_out' AND updated_at > $2 ORDER BY updated_at, id";
    // This reads target_name, where the failed variant of the same table reads database_name.
    case alertJobSource::RestoreToDBTimedOut:
      return "SELECT id::text, COALESCE(target_name, ''), completed_at FROM restore_to_db_jobs "
             "WHERE tenant_id = $1 AND status = 'timed_out' AND completed_at > $2 ORDER BY completed_at, id";
    // Unlike BasebackupFailed, this has no fallback to updated_at: a timed-out base backup without
    // completed_at is not listed.
    case alertJobSource::BasebackupTimedOut:
      return "SELECT p.id::text, COALESCE(d.name, ''), p.completed_at FROM pitr_basebackups p "
             "LEFT JOIN databases d ON d.id = p.database_id AND d.tenant_id = p.tenant_id "
             "WHERE p.tenant_id = $1 AND p.status = 'timed_out' AND p.completed_at > $2 ORDER BY p.completed_at, p.id";
  }
  return "SELECT NULL::text, NULL::text, NULL::timestamptz WHERE false";
}

}  // namespace

// In PostgreSQL now() is the start time of the current transaction, so bounds derived from it are
// on the same clock as times the database stamps itself.
Result<TimePoint> AlertEvalStore::databaseNow(const Context& ctx) const {
  return pool_.query_value<TimePoint>(ctx, "SELECT now()");
}

Result<std::optional<TimePoint>> AlertEvalStore::ruleEvaluatedUntil(const Context& ctx, const UUID& tenant,
                                                                    int64_t rule) const {
  // The inner SELECT is a scalar subquery, so the statement yields one row even when no rule
  // matches. A missing rule and a rule with a NULL mark therefore both come back as an empty
  // optional instead of a missing row.
  return pool_.query_value<std::optional<TimePoint>>(
      ctx, "SELECT (SELECT evaluated_until FROM alert_rules WHERE id = $2 AND tenant_id = $1)", tenant, rule);
}

Status AlertEvalStore::setRuleEvaluatedUntil(const Context& ctx, const UUID& tenant, int64_t rule,
                                             TimePoint until) const {
  // The number of updated rows is not looked at, which is why a missing rule or one of another
  // tenant still ends in success. The new value replaces the old one without a comparison, so an
  // earlier time moves the mark back.
  PLM_TRY(pool_.exec_params(ctx, "UPDATE alert_rules SET evaluated_until = $3 WHERE id = $2 AND tenant_id = $1", tenant,
                            rule, until));
  return Status();
}

Result<std::vector<UUID>> AlertEvalStore::listTenantIDs(const Context& ctx) const {
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, "SELECT id FROM tenants"));
  std::vector<UUID> out;
  for (const pg::Row r : rows) {
    UUID id;
    if (r.scan(id).ok()) out.push_back(id);
  }
  return out;
}

Result<std::vector<alertJobRow>> AlertEvalStore::jobsSince(const Context& ctx, alertJobSource source,
                                                           const UUID& tenant, TimePoint since) const {
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, jobStatement(source), tenant, since));
  std::vector<alertJobRow> out;
  for (const pg::Row r : rows) {
    alertJobRow j;
    if (r.scan(j.ID, j.Name, j.At).ok()) out.push_back(std::move(j));
  }
  return out;
}

Result<std::vector<silentAgentRow>> AlertEvalStore::silentAgents(const Context& ctx, const UUID& tenant,
                                                                 TimePoint before) const {
  // NULLIF turns an empty display name into NULL so that COALESCE goes on to the host name: '' and
  // 'host-6' give 'host-6'. An agent with a NULL last_seen_at fails the comparison, which is what
  // keeps agents that never reported out of the result.
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       pool_.query(ctx,
                                   "SELECT id, COALESCE(NULLIF(display_name, ''), hostname, ''), last_seen_at "
                                   "FROM agents WHERE tenant_id = $1 AND lifecycle_status = 'active' "
                                   "AND last_seen_at < $2 ORDER BY last_seen_at, id",
                                   tenant, before));
  std::vector<silentAgentRow> out;
  for (const pg::Row r : rows) {
    silentAgentRow a;
    if (r.scan(a.ID, a.Name, a.LastSeenAt).ok()) out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<overdueCandidateRow>> AlertEvalStore::overdueCandidates(const Context& ctx,
                                                                           const UUID& tenant) const {
  // The LEFT JOINs keep databases that have no compliance target or agent; their columns arrive as
  // NULL and become empty optionals. The subquery gives NULL when there is no successful backup,
  // so LastSuccessAt is empty then, and a failed run never moves it.
  PLM_ASSIGN_OR_RETURN(
      pg::Rows rows,
      pool_.query(ctx,
                  "SELECT d.id::text, d.name, ct.rpo_hours, a.backup_interval_seconds, d.backup_schedule_hour, "
                  "(SELECT max(b.completed_at) FROM backups b WHERE b.tenant_id = d.tenant_id "
                  "  AND b.database_id = d.id AND b.status = 'success' AND b.completed_at IS NOT NULL), "
                  "d.created_at, COALESCE(d.is_fixture, false) "
                  "FROM databases d "
                  "LEFT JOIN compliance_targets ct ON ct.database_id = d.id AND ct.tenant_id = d.tenant_id "
                  "LEFT JOIN agents a ON a.id = d.agent_id AND a.tenant_id = d.tenant_id "
                  "WHERE d.tenant_id = $1 AND d.lifecycle_status = 'active' ORDER BY d.name, d.id",
                  tenant));
  std::vector<overdueCandidateRow> out;
  for (const pg::Row r : rows) {
    overdueCandidateRow c;
    // The arguments must stay in the order of the eight selected columns; adding or moving a
    // column means changing both places.
    if (r.scan(c.ID, c.Name, c.RPOHours, c.IntervalSeconds, c.ScheduleHour, c.LastSuccessAt, c.CreatedAt, c.IsFixture)
            .ok()) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

Result<std::vector<wormDatabaseRow>> AlertEvalStore::wormLockDatabases(const Context& ctx, const UUID& tenant) const {
  // A NULL retention counts as 0, hence as no retention. The EXISTS test depends on the tenant
  // alone, so it admits either all of its matching databases or none, and several locked targets
  // do not repeat a database as a join would.
  PLM_ASSIGN_OR_RETURN(
      pg::Rows rows,
      pool_.query(ctx,
                  "SELECT d.id::text, d.name FROM databases d WHERE d.tenant_id = $1 "
                  "AND d.lifecycle_status = 'active' AND COALESCE(d.retention_days, 0) <= 0 "
                  "AND EXISTS (SELECT 1 FROM storage_targets t WHERE t.tenant_id = d.tenant_id AND t.active "
                  "  AND t.kind = 's3' AND COALESCE(t.s3_object_lock_enabled, false)) ORDER BY d.name, d.id",
                  tenant));
  std::vector<wormDatabaseRow> out;
  for (const pg::Row r : rows) {
    wormDatabaseRow d;
    if (r.scan(d.ID, d.Name).ok()) out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<wormPruneSkipRow>> AlertEvalStore::wormPruneSkips(const Context& ctx, const UUID& tenant,
                                                                     TimePoint since) const {
  // The ->> operator gives NULL for a missing key, and COALESCE makes that an empty string. An
  // entry without a reason is not listed, though, because the IN test on NULL is not true. Entries
  // of the same instant are ordered by id.
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       pool_.query(ctx,
                                   "SELECT COALESCE(details->>'database_id', ''), COALESCE(details->>'backup_id', ''), "
                                   "COALESCE(details->>'reason', '') FROM audit_log WHERE tenant_id = $1 "
                                   "AND action = 'worm_lock_skipped' "
                                   "AND details->>'reason' IN ('prune_object_locked', 'prune_remove_failed') "
                                   "AND created_at > $2 ORDER BY created_at, id",
                                   tenant, since));
  std::vector<wormPruneSkipRow> out;
  for (const pg::Row r : rows) {
    wormPruneSkipRow w;
    if (r.scan(w.DatabaseID, w.BackupID, w.Reason).ok()) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace pellomar::authifadapter
