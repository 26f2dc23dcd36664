#include "internal/authifadapter/job_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<std::vector<JobRunState>> JobStore::LatestJobRunStates(const Context& ctx, const UUID& tenant) const {
  // Each branch takes its table's newest row first, so the union holds at
  // most six candidates per database however long the history is.
  auto rows = pool_.query(
      ctx,
      "SELECT d.id, d.name, COALESCE(j.kind, ''), COALESCE(j.status, ''), j.requested_at, j.claimed_at, "
      "j.completed_at, COALESCE(j.error, '') FROM databases d LEFT JOIN LATERAL ("
      " SELECT * FROM ("
      "  (SELECT 'backup_now' AS kind, status, requested_at, claimed_at, completed_at, error, "
      "     requested_at AS sort_at FROM backup_requests x "
      "   WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name ORDER BY requested_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'drill', status, started_at, NULL::timestamptz, completed_at, error, started_at "
      "   FROM drill_runs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY started_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'pitr_restore', status, created_at, claimed_at, updated_at, error_message, created_at "
      "   FROM pitr_jobs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY created_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'mysql_pitr', status, created_at, claimed_at, updated_at, error_message, created_at "
      "   FROM mysql_pitr_restore_jobs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY created_at DESC LIMIT 1)"
      "  UNION ALL (SELECT 'restore_to_db', status, created_at, claimed_at, completed_at, error_message, "
      "     created_at FROM restore_to_db_jobs x WHERE x.tenant_id = d.tenant_id AND x.database_name = d.name "
      "   ORDER BY created_at DESC LIMIT 1)"
      "  UNION ALL SELECT 'restore_test', 'needs_review', d.updated_at, NULL, NULL, '', d.updated_at "
      "   WHERE d.lifecycle_status = 'needs_review'"
      " ) c ORDER BY sort_at DESC LIMIT 1) j ON true "
      "WHERE d.tenant_id = $1 AND NOT d.is_fixture ORDER BY d.name",
      tenant);
  if (!rows.ok()) return errorf("list job run states: %w", rows.error());
  std::vector<JobRunState> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    JobRunState s;
    if (Status st = row.scan(s.DatabaseID, s.DatabaseName, s.Kind, s.Status, s.RequestedAt, s.ClaimedAt, s.CompletedAt,
                             s.Error);
        !st.ok()) {
      return errorf("scan job run state: %w", st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellomar::authifadapter
