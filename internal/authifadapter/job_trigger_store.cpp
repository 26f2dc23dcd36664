#include "internal/authifadapter/job_trigger_store.hpp"

#include "internal/authifadapter/fleet_store.hpp"
#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {

namespace {

// The online window as the interval text the statements compare with.
const std::string& agentOnlineWindow() {
  static const std::string w = strf("%d seconds", static_cast<int64_t>(kAgentOfflineAfter.count()));
  return w;
}

// Whether the tenant's agent `agent` was seen within the window, judged by
// the database's clock.
Result<bool> agentOnline(pg::Conn& c, const Context& ctx, const UUID& tenant, std::string_view agent) {
  return c.query_value<bool>(ctx,
                             "SELECT EXISTS (SELECT 1 FROM agents WHERE id = $1 AND tenant_id = $2 "
                             "AND last_seen_at > now() - $3::interval)",
                             agent, tenant, agentOnlineWindow());
}

}  // namespace

Result<TriggerResult> JobTriggerStore::TriggerBackupNow(const Context& ctx, const UUID& tenant, const UUID& database,
                                                        std::string_view requestedBy) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("trigger backup_now: begin: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("trigger backup_now: begin: %w", tx.error());
  pg::Conn& c = tx->conn();
  auto rows = c.query(ctx,
                      "SELECT name, COALESCE(agent_id, '') FROM databases "
                      "WHERE id = $1 AND tenant_id = $2 AND lifecycle_status = 'active'",
                      database, tenant);
  if (!rows.ok()) return errorf("trigger backup_now: load database: %w", rows.error());
  if (rows->empty()) return ErrTriggerDatabaseNotFound;
  TriggerResult r{.JobType = "Backup-Now", .DatabaseID = database, .Status = "pending"};
  std::string agent;
  if (Status st = (*rows)[0].scan(r.DatabaseName, agent); !st.ok()) {
    return errorf("trigger backup_now: load database: %w", st.error());
  }
  if (agent.empty()) return ErrTriggerNoOnlineAgent;
  auto online = agentOnline(c, ctx, tenant, agent);
  if (!online.ok()) return errorf("trigger backup_now: agent check: %w", online.error());
  if (!*online) return ErrTriggerNoOnlineAgent;
  auto id = c.query_value<UUID>(ctx,
                                "INSERT INTO backup_requests (tenant_id, database_name, requested_by) "
                                "VALUES ($1, $2, $3) RETURNING request_id",
                                tenant, r.DatabaseName, requestedBy);
  if (!id.ok()) {
    Error e = uniqueViolationAs(id.error(), ErrTriggerBackupRequestPending);
    if (is(e, ErrTriggerBackupRequestPending)) return ErrTriggerBackupRequestPending;
    return errorf("trigger backup_now: insert: %w", e);
  }
  r.JobID = *id;
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("trigger backup_now: commit: %w", st.error());
  return r;
}

Result<TriggerResult> JobTriggerStore::TriggerRestoreTest(const Context& ctx, const UUID& tenant,
                                                          const UUID& database) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("trigger restore_test: begin: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("trigger restore_test: begin: %w", tx.error());
  pg::Conn& c = tx->conn();
  auto rows = c.query(ctx,
                      "SELECT name, COALESCE(agent_id, ''), lifecycle_status::text FROM databases "
                      "WHERE id = $1 AND tenant_id = $2 FOR UPDATE",
                      database, tenant);
  if (!rows.ok()) return errorf("trigger restore_test: load database: %w", rows.error());
  if (rows->empty()) return ErrTriggerDatabaseNotFound;
  TriggerResult r{.JobID = database, .JobType = "Restore-Test", .DatabaseID = database, .Status = "needs_review"};
  std::string agent, lifecycle;
  if (Status st = (*rows)[0].scan(r.DatabaseName, agent, lifecycle); !st.ok()) {
    return errorf("trigger restore_test: load database: %w", st.error());
  }
  if (lifecycle != "active") return ErrTriggerWrongLifecycle;
  if (agent.empty()) return ErrTriggerNoOnlineAgent;
  auto online = agentOnline(c, ctx, tenant, agent);
  if (!online.ok()) return errorf("trigger restore_test: agent check: %w", online.error());
  if (!*online) return ErrTriggerNoOnlineAgent;
  auto n = c.exec_params(ctx,
                         "UPDATE databases SET lifecycle_status = 'needs_review', updated_at = now() "
                         "WHERE id = $1 AND tenant_id = $2",
                         database, tenant);
  if (!n.ok()) return errorf("trigger restore_test: update lifecycle: %w", n.error());
  // The test runs with the backup of the agent's next heartbeat instead of
  // waiting for the schedule; a pending request already serves it.
  auto filed = c.exec_params(ctx,
                             "INSERT INTO backup_requests (tenant_id, database_name, requested_by) "
                             "VALUES ($1, $2, $3) ON CONFLICT (tenant_id, database_name) "
                             "WHERE status = 'pending' DO NOTHING",
                             tenant, r.DatabaseName, kRestoreTestRequester);
  if (!filed.ok()) return errorf("trigger restore_test: request backup: %w", filed.error());
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("trigger restore_test: commit: %w", st.error());
  return r;
}

}  // namespace pellomar::authifadapter
