/*
 * Fills a StatusStripData for one tenant from a few separate reads. GetStatusStrip owns the struct
 * and passes it by reference to the helpers, which write their own fields and report failure
 * through their Status; the running jobs and the recovery evidence come from the job and cockpit
 * stores built on the same pool. The reads share no transaction, so the figures may be moments
 * apart. The time windows in the SQL here use the database's clock.
 */
#include "internal/authifadapter/status_strip_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

// Both counts come from one pass over the tenant's agents. An agent with a NULL last_seen_at fails
// the time comparison, so it counts towards the total but not as online.
Status StatusStripStore::countStatusStripAgents(const Context& ctx, const UUID& tenant, StatusStripData& out) const {
  auto rows = pool_.query(ctx,
                          "SELECT count(*) FILTER (WHERE lifecycle_status = 'active' "
                          "  AND last_seen_at > now() - interval '3 minutes'), "
                          "count(*) FILTER (WHERE lifecycle_status <> 'decommissioned') "
                          "FROM agents WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false)",
                          tenant);
  // An aggregate without GROUP BY returns one row even when no agent matches, so row 0 exists
  // whenever the query succeeded.
  Status st = rows.ok() ? (*rows)[0].scan(out.AgentsOnline, out.AgentsTotal) : Status(rows.error());
  if (!st.ok()) return errorf("count status strip agents: %w", st.error());
  return Status();
}

// Adds four counts, one per job table, and clears a failure only by a later success in the same
// table. With failures at 10:00 and 11:00 and a success at 10:30 the result is 1, and without the
// success it is 2. A good backup therefore does not clear a failed restore. Drills carry a
// database name and no id, so fixtures are excluded by name and a drill whose name has no
// databases row still counts.
Status StatusStripStore::countStatusStripFailedJobs(const Context& ctx, const UUID& tenant,
                                                    StatusStripData& out) const {
  auto n = pool_.query_value<int64_t>(
      ctx,
      "SELECT (SELECT count(*) FROM backups b JOIN databases d ON d.id = b.database_id "
      "   WHERE b.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) AND b.status = 'failed' "
      "   AND b.started_at > now() - interval '24 hours' AND NOT EXISTS (SELECT 1 FROM backups s "
      "     WHERE s.tenant_id = b.tenant_id AND s.database_id = b.database_id AND s.status = 'success' "
      "     AND s.started_at > b.started_at))"
      " + (SELECT count(*) FROM pitr_jobs j JOIN databases d ON d.id = j.database_id "
      "   WHERE j.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) AND j.status = 'failed' "
      "   AND j.created_at > now() - interval '24 hours' AND NOT EXISTS (SELECT 1 FROM pitr_jobs s "
      "     WHERE s.tenant_id = j.tenant_id AND s.database_id = j.database_id AND s.status = 'success' "
      "     AND s.created_at > j.created_at))"
      " + (SELECT count(*) FROM mysql_pitr_restore_jobs j JOIN databases d ON d.id = j.database_id "
      "   WHERE j.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) AND j.status = 'failed' "
      "   AND j.created_at > now() - interval '24 hours' AND NOT EXISTS (SELECT 1 FROM mysql_pitr_restore_jobs s "
      "     WHERE s.tenant_id = j.tenant_id AND s.database_id = j.database_id AND s.status = 'success' "
      "     AND s.created_at > j.created_at))"
      " + (SELECT count(*) FROM drill_runs r WHERE r.tenant_id = $1 AND r.status = 'failed' "
      "   AND r.started_at > now() - interval '24 hours' "
      "   AND NOT EXISTS (SELECT 1 FROM databases d WHERE d.tenant_id = r.tenant_id "
      "     AND d.name = r.database_name AND COALESCE(d.is_fixture, false)) "
      "   AND NOT EXISTS (SELECT 1 FROM drill_runs s WHERE s.tenant_id = r.tenant_id "
      "     AND s.database_name = r.database_name AND s.status = 'success' AND s.started_at > r.started_at))",
      tenant);
  if (!n.ok()) return errorf("count status strip failed jobs: %w", n.error());
  out.FailedJobs24h = *n;
  return Status();
}

Status StatusStripStore::findStatusStripOldestBackup(const Context& ctx, const UUID& tenant,
                                                     StatusStripData& out) const {
  auto newest = cockpit_.newestRecoveryEvidence(ctx, tenant);
  if (!newest.ok()) return errorf("find status strip oldest backup: %w", newest.error());
  // The field takes the age of the newest evidence, whatever its name suggests, and stays empty
  // when there is none.
  out.OldestBackupAge = newest->Age;
  return Status();
}

// The struct is local and returned at the end, so a failed read drops the fields already filled
// instead of handing out a partial strip.
Result<StatusStripData> StatusStripStore::GetStatusStrip(const Context& ctx, const UUID& tenant) const {
  StatusStripData out;
  PLM_TRY(countStatusStripAgents(ctx, tenant, out));
  PLM_ASSIGN_OR_RETURN(out.RunningBackups, jobs_.CountRunningJobs(ctx, tenant));
  PLM_TRY(countStatusStripFailedJobs(ctx, tenant, out));
  PLM_TRY(findStatusStripOldestBackup(ctx, tenant, out));
  return out;
}

}  // namespace pellomar::authifadapter
