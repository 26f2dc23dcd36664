/*
 * Reads and writes the `databases` rows an agent serves, and looks up the newest backups where a
 * caller needs them. Registration is the one path here that opens a transaction: it locks the row,
 * decides whether the caller may have it, and calls reassignDatabaseAgentIfStale on the same
 * connection when another agent holds it. The other methods each run one statement on the pool.
 * The agent-facing reads share one column list and the readers that decode it by position, so the
 * list and the indexes must change together.
 */
#include "internal/authifadapter/database_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {

namespace {

// The columns of an AgentDatabase, with the NULL rules of the record.
#define PLM_AGENT_DATABASE_COLUMNS                                                                \
  "d.id, d.tenant_id, d.name, d.engine, COALESCE(d.host, ''), d.port, COALESCE(d.agent_id, ''), " \
  "d.lifecycle_status::text"

// Reads those columns, the first eight of the row.
Status readDatabase(const pg::Row& r, AgentDatabase& d) {
  // Columns are read by index in the order of PLM_AGENT_DATABASE_COLUMNS. A column added to that
  // list also shifts the schedule hour, read at 8, and the last backup time, read at 9.
  PLM_ASSIGN_OR_RETURN(d.ID, r.get<UUID>(0));
  PLM_ASSIGN_OR_RETURN(d.TenantID, r.get<UUID>(1));
  PLM_ASSIGN_OR_RETURN(d.Name, r.get<std::string>(2));
  PLM_ASSIGN_OR_RETURN(d.Engine, r.get<std::string>(3));
  PLM_ASSIGN_OR_RETURN(d.Host, r.get<std::string>(4));
  PLM_ASSIGN_OR_RETURN(d.Port, r.get<int64_t>(5));
  PLM_ASSIGN_OR_RETURN(d.AgentID, r.get<std::string>(6));
  PLM_ASSIGN_OR_RETURN(d.LifecycleStatus, r.get<std::string>(7));
  // Derived rather than selected, so the flag cannot disagree with the status in the same record.
  d.IsActive = d.LifecycleStatus == "active";
  return Status();
}

// readDatabase, then the schedule hour in column 8.
Status readDatabaseWithHour(const pg::Row& r, AgentDatabase& d) {
  // Only for queries that append d.backup_schedule_hour directly after the shared columns;
  // registration does not select it and uses readDatabase alone.
  PLM_TRY(readDatabase(r, d));
  PLM_ASSIGN_OR_RETURN(d.BackupScheduleHour, r.get<std::optional<int64_t>>(8));
  return Status();
}

// The step of a registration that failed, wrapped; the sentinels pass as
// they are.
Error registerStep(const char* step, const Error& err) { return errorf("register database: %s: %w", step, err); }

}  // namespace

Result<bool> reassignDatabaseAgentIfStale(pg::Conn& tx, const Context& ctx, std::string_view currentAgent,
                                          std::string_view newAgent, const UUID& tenant, const UUID& database) {
  // Judged by the clock that stamps last_seen_at.
  auto live = tx.query_value<bool>(
      ctx,
      "SELECT last_seen_at IS NOT NULL AND now() - last_seen_at <= $3::bigint * interval '1 second' "
      "FROM agents WHERE id = $1 AND tenant_id = $2",
      currentAgent, tenant, kAgentTakeoverSilenceSeconds);
  // A missing agents row is an answer, not a failure: an agent unknown to the tenant cannot be
  // live, so the takeover goes ahead. Any other error stops here, because a failed lookup says
  // nothing about whether the agent is alive.
  if (!live.ok() && !is(live.error(), pg::ErrNoRows)) {
    return errorf("reassign database agent: lookup current agent: %w", live.error());
  }
  // The limit itself still counts as live: silent for exactly 7200 s keeps the database, anything
  // longer gives it up.
  if (live.ok() && *live) return false;
  // Matching on the old agent_id makes the move conditional: if another agent has taken the row
  // since it was read, no row matches and the count is 0.
  auto n = tx.exec_params(ctx,
                          "UPDATE databases SET agent_id = $1, updated_at = now() "
                          "WHERE id = $2 AND tenant_id = $3 AND agent_id = $4",
                          newAgent, database, tenant, currentAgent);
  if (!n.ok()) return errorf("reassign database agent: update: %w", n.error());
  return *n == 1;
}

Result<AgentDatabase> DatabaseStore::RegisterDatabaseForAgent(const Context& ctx, const UUID& tenant,
                                                              std::string_view agentID, std::string_view name,
                                                              std::string_view engine, std::string_view host,
                                                              int64_t port, bool walArchiveEnabled) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return registerStep("begin", conn.error());
  // tx works on the connection held by conn, so conn is declared first and therefore destroyed
  // last.
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return registerStep("begin", tx.error());
  pg::Conn& c = tx->conn();

  // The lock makes registrations of an existing name wait for each other, so the checks below
  // judge a row that cannot change before the commit. With no row there is nothing to lock, and
  // two first registrations can both reach the insert.
  auto rows = c.query(
      ctx, "SELECT " PLM_AGENT_DATABASE_COLUMNS " FROM databases d WHERE d.tenant_id = $1 AND d.name = $2 FOR UPDATE",
      tenant, name);
  if (!rows.ok()) return registerStep("lookup", rows.error());

  AgentDatabase d;
  if (rows->empty()) {
    // The id is made here rather than by the database, so the record can be built from the
    // arguments without reading the row back.
    auto id = UUID::random();
    if (!id.ok()) return registerStep("insert", id.error());
    auto n = c.exec_params(ctx,
                           "INSERT INTO databases (id, tenant_id, name, engine, host, port, agent_id, "
                           "lifecycle_status, wal_archive_enabled, created_at, updated_at) "
                           "VALUES ($1, $2, $3, $4, $5, $6, $7, 'active', $8, now(), now())",
                           *id, tenant, name, engine, host, port, agentID, walArchiveEnabled);
    if (!n.ok()) return registerStep("insert", n.error());
    d = AgentDatabase{.ID = *id,
                      .TenantID = tenant,
                      .Name = std::string(name),
                      .Engine = std::string(engine),
                      .Host = std::string(host),
                      .Port = port,
                      .AgentID = std::string(agentID),
                      .LifecycleStatus = "active",
                      .IsActive = true};
  } else {
    if (Status st = readDatabase((*rows)[0], d); !st.ok()) return registerStep("lookup", st.error());
    // Engine before state: a tombstone of another engine is a mismatch.
    if (d.Engine != engine) return Error(ErrDatabaseEngineMismatch);
    if (d.LifecycleStatus == "tombstoned") return Error(ErrDatabaseTombstoned);
    // The column list turns a NULL agent_id into '', so this one test covers both forms; the
    // update has to name both because it looks at the raw column.
    if (d.AgentID.empty()) {
      auto n = c.exec_params(ctx,
                             "UPDATE databases SET agent_id = $1, updated_at = now() "
                             "WHERE id = $2 AND (agent_id IS NULL OR agent_id = '')",
                             agentID, d.ID);
      if (!n.ok()) return registerStep("assign agent", n.error());
    } else if (d.AgentID != agentID) {
      // An error from the takeover check is returned with its own "reassign database agent" prefix
      // and gets no registration step. A plain false means the holder is still live or the row was
      // no longer its own.
      PLM_ASSIGN_OR_RETURN(bool moved, reassignDatabaseAgentIfStale(c, ctx, d.AgentID, agentID, tenant, d.ID));
      if (!moved) return Error(ErrDatabaseAssignedToOtherAgent);
    }
    // Reached by a row that was kept, claimed or taken over. It shares the transaction with the
    // change of agent, so both take effect or neither does.
    auto n = c.exec_params(ctx, "UPDATE databases SET wal_archive_enabled = $1, updated_at = now() WHERE id = $2",
                           walArchiveEnabled, d.ID);
    if (!n.ok()) return registerStep("persist wal_archive_enabled", n.error());
    // d was read before the updates, so the new agent is set by hand; for a row the caller already
    // held this changes nothing.
    d.AgentID = std::string(agentID);
  }
  // The record is handed out only after the commit succeeds, so a caller never acts on a
  // registration that was not stored.
  if (Status st = tx->commit(ctx); !st.ok()) return registerStep("commit", st.error());
  return d;
}

Result<std::vector<AgentDatabase>> DatabaseStore::ListDatabasesByAgentID(const Context& ctx, const UUID& tenant,
                                                                         std::string_view agentID) const {
  auto rows = pool_.query(ctx,
                          "SELECT " PLM_AGENT_DATABASE_COLUMNS
                          ", d.backup_schedule_hour FROM databases d "
                          "WHERE d.tenant_id = $1 AND d.agent_id = $2 ORDER BY d.name",
                          tenant, agentID);
  if (!rows.ok()) return errorf("list agent databases: %w", rows.error());
  std::vector<AgentDatabase> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    AgentDatabase d;
    // One unreadable row fails the whole list, so a caller never mistakes a partial list for all
    // the agent's databases.
    if (Status st = readDatabaseWithHour(r, d); !st.ok()) return errorf("scan agent database: %w", st.error());
    out.push_back(std::move(d));
  }
  return out;
}

Result<AgentDatabaseLifecycle> DatabaseStore::GetAgentDatabaseLifecycle(const Context& ctx, const UUID& tenant,
                                                                        std::string_view name) const {
  // max() over no rows is NULL, so a database without a successful backup still comes back, with
  // an empty time in column 9.
  auto rows = pool_.query(ctx,
                          "SELECT " PLM_AGENT_DATABASE_COLUMNS
                          ", d.backup_schedule_hour, "
                          "(SELECT max(b.completed_at) FROM backups b "
                          " WHERE b.database_id = d.id AND b.tenant_id = d.tenant_id AND b.status = 'success') "
                          "FROM databases d WHERE d.tenant_id = $1 AND d.name = $2",
                          tenant, name);
  if (!rows.ok()) return errorf("get agent database lifecycle: %w", rows.error());
  if (rows->empty()) return AgentDatabaseLifecycle{.State = "absent"};
  AgentDatabase d;
  const pg::Row r = (*rows)[0];
  Status st = readDatabaseWithHour(r, d);
  if (st.ok()) {
    auto last = r.get<std::optional<TimePoint>>(9);
    if (last.ok()) d.LastSuccessfulBackupAt = *last;
    if (!last.ok()) st = last.error();
  }
  if (!st.ok()) return errorf("get agent database lifecycle: %w", st.error());
  // Copied before d is moved into the answer, so State and the record inside Database both carry
  // the status.
  std::string state = d.LifecycleStatus;
  return AgentDatabaseLifecycle{.State = std::move(state), .Database = std::move(d)};
}

Result<int64_t> DatabaseStore::ResumeAgentDatabases(const Context& ctx, const UUID& tenant,
                                                    std::string_view agentID) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE databases SET lifecycle_status = 'active', updated_at = now() "
                             "WHERE tenant_id = $1 AND agent_id = $2 AND lifecycle_status = 'active'",
                             tenant, agentID);
  if (!n.ok()) return errorf("resume agent databases: %w", n.error());
  return *n;
}

Result<DatabaseRow> DatabaseStore::GetDatabaseForTenant(const Context& ctx, const UUID& tenant,
                                                        const UUID& database) const {
  // Both lateral joins use ON true, so a database without backups keeps its row and gets a NULL
  // completion time and an empty status. NULLS LAST is needed because PostgreSQL puts NULLs first
  // in descending order, and a success without a completion time would otherwise hide a dated one.
  auto rows = pool_.query(ctx,
                          "SELECT d.id, d.name, d.engine, COALESCE(d.host, ''), d.port, COALESCE(d.agent_id, ''), "
                          "d.lifecycle_status::text, d.backup_schedule_hour, d.created_at, s.completed_at, "
                          "COALESCE(n.status, ''), d.tenant_id, COALESCE(d.is_fixture, false) FROM databases d "
                          "LEFT JOIN LATERAL (SELECT b.completed_at FROM backups b WHERE b.database_id = d.id "
                          "  AND b.tenant_id = d.tenant_id AND b.status = 'success' "
                          "  ORDER BY b.completed_at DESC NULLS LAST LIMIT 1) s ON true "
                          "LEFT JOIN LATERAL (SELECT b.status FROM backups b WHERE b.database_id = d.id "
                          "  AND b.tenant_id = d.tenant_id ORDER BY b.created_at DESC LIMIT 1) n ON true "
                          "WHERE d.id = $1 AND d.tenant_id = $2",
                          database, tenant);
  if (!rows.ok()) return errorf("get database: %w", rows.error());
  // A database of another tenant also ends here, since the query filters on both ids: the caller
  // cannot tell it from one that does not exist.
  if (rows->empty()) return ErrDatabaseNotFound;
  DatabaseRow d;
  // The targets must follow the order of the SELECT list, not that of the struct: CreatedAt comes
  // before the backup fields, and TenantID and IsFixture come last.
  if (Status st =
          (*rows)[0].scan(d.ID, d.Name, d.Engine, d.Host, d.Port, d.AgentID, d.LifecycleStatus, d.BackupScheduleHour,
                          d.CreatedAt, d.LastSuccessfulBackupAt, d.LastBackupStatus, d.TenantID, d.IsFixture);
      !st.ok()) {
    return errorf("get database: %w", st.error());
  }
  return d;
}

}  // namespace pellomar::authifadapter
