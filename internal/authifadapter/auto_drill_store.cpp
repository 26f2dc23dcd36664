/*
 * Reads and writes the automatic-drill columns of `databases`, with one SQL statement per call and
 * no state kept between calls but the pool. SetAutoDrill writes the flag and interval that both
 * listings read back. RecordAutoDrillAttempt stamps the time by which ListAutoDrillCandidates
 * sorts, so a database just attempted moves behind those that have waited longer.
 */
#include "internal/authifadapter/auto_drill_store.hpp"

#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

// The left join keeps an open drill whose database name matches no row; it then counts under the
// empty agent, as drills of databases without an agent do, and marks every candidate of that
// tenant without an agent as busy. The interval is not applied here: a database attempted an hour
// ago is still listed, with its interval and last attempt in the row.
Result<std::vector<AutoDrillCandidate>> AutoDrillStore::ListAutoDrillCandidates(const Context& ctx) const {
  // A drill belongs to the agent of the database it names, or to the agent
  // that claimed it.
  auto rows = pool_.query(ctx,
                          "SELECT db.tenant_id, db.id, db.name, db.auto_drill_interval_days, db.last_auto_drill_at, "
                          "COALESCE(db.agent_id, ''), EXISTS (SELECT 1 FROM drill_runs d "
                          "  LEFT JOIN databases dd ON dd.tenant_id = d.tenant_id AND dd.name = d.database_name "
                          "  WHERE d.tenant_id = db.tenant_id AND d.status IN ('queued', 'running') "
                          "  AND (COALESCE(dd.agent_id, '') = COALESCE(db.agent_id, '') "
                          "       OR (COALESCE(db.agent_id, '') <> '' AND d.claimed_by = db.agent_id))) "
                          "FROM databases db "
                          "WHERE db.auto_drill_enabled AND db.lifecycle_status = 'active' "
                          "AND NOT EXISTS (SELECT 1 FROM drill_runs d WHERE d.tenant_id = db.tenant_id "
                          "  AND d.database_name = db.name AND d.status IN ('queued', 'running')) "
                          "ORDER BY db.last_auto_drill_at ASC NULLS FIRST, db.name");
  if (!rows.ok()) return errorf("list auto drill candidates: %w", rows.error());
  std::vector<AutoDrillCandidate> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    AutoDrillCandidate c;
    int64_t interval = 0;
    if (Status st = r.scan(c.TenantID, c.DatabaseID, c.DatabaseName, interval, c.LastAutoDrill, c.AgentID, c.AgentBusy);
        !st.ok()) {
      // One unreadable row fails the whole call; the candidates read so far are dropped.
      return errorf("scan auto drill candidate: %w", st.error());
    }
    c.IntervalDays = static_cast<int>(interval);
    out.push_back(std::move(c));
  }
  return out;
}

// Null columns read as off and 7 days, while a null last attempt stays an empty optional.
Result<std::map<UUID, AutoDrillConfig>> AutoDrillStore::ListAutoDrillByDB(const Context& ctx,
                                                                          const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, name, COALESCE(auto_drill_enabled, false), "
                          "COALESCE(auto_drill_interval_days, 7), last_auto_drill_at "
                          "FROM databases WHERE tenant_id = $1",
                          tenant);
  if (!rows.ok()) return errorf("list auto drill settings: %w", rows.error());
  std::map<UUID, AutoDrillConfig> out;
  for (const pg::Row r : *rows) {
    AutoDrillConfig c;
    int64_t interval = 0;
    if (Status st = r.scan(c.DatabaseID, c.DatabaseName, c.Enabled, interval, c.LastAutoDrill); !st.ok()) {
      return errorf("scan auto drill setting: %w", st.error());
    }
    c.IntervalDays = static_cast<int>(interval);
    out.emplace(c.DatabaseID, std::move(c));
  }
  return out;
}

Status AutoDrillStore::SetAutoDrill(const Context& ctx, const UUID& tenant, const UUID& database, bool enabled,
                                    int intervalDays) const {
  // An interval out of range is replaced, not clamped or refused: 0 and 3651 both become 7, while
  // 3650 stays. This holds when switching drills off too, so the stored interval is overwritten
  // either way.
  if (intervalDays < 1 || intervalDays > kAutoDrillMaxInterval) intervalDays = kAutoDrillDefaultInterval;
  auto n = pool_.exec_params(ctx,
                             "UPDATE databases SET auto_drill_enabled = $3, auto_drill_interval_days = $4, "
                             "updated_at = now() WHERE id = $2 AND tenant_id = $1",
                             tenant, database, enabled, static_cast<int64_t>(intervalDays));
  if (!n.ok()) return errorf("set auto drill: %w", n.error());
  // No row matches when the id is unknown or belongs to another tenant; the caller gets the same
  // error for both.
  if (*n == 0) return Error(ErrDatabaseNotFound);
  return {};
}

Status AutoDrillStore::RecordAutoDrillAttempt(const Context& ctx, const UUID& database) const {
  auto n = pool_.exec_params(ctx, "UPDATE databases SET last_auto_drill_at = now(), updated_at = now() WHERE id = $1",
                             database);
  // Only a failed statement is an error: the row count is not looked at, so an id without a row
  // also returns success.
  if (!n.ok()) return errorf("record auto drill attempt: %w", n.error());
  return {};
}

}  // namespace pellomar::authifadapter
