/*
 * Lists a tenant's databases from PostgreSQL, with filters and a count, and gathers per-database
 * and per-agent evidence about backups, restore tests and drills. Each query is bound to the
 * tenant and its rows are scanned by column position, so a select list and its scan call have to
 * change together. The evidence readers return maps keyed by database id, database name or agent
 * id, and the health list runs them beside the plain list and merges them into its rows by lookup.
 * Two updates, for the lifecycle state and the backup hour, tell a missing database from other
 * failures.
 */
#include "internal/authifadapter/inventory_store.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/wire/heartbeat.hpp"

namespace pellomar::authifadapter {

namespace {

// The tenant's databases the lists show.
#define PLM_LISTED_DATABASE "d.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false)"

// Each database's newest backups come from backup_latest, which triggers
// on backups keep; a database without a backup has no row there.
constexpr std::string_view kListSelect =
    "SELECT d.id, d.name, d.engine, COALESCE(d.host, ''), d.port, COALESCE(d.agent_id, ''), "
    "d.lifecycle_status::text, d.backup_schedule_hour, d.created_at, l.success_completed_at, "
    "COALESCE(l.success_completed_size, 0), COALESCE(l.attempt_status, ''), l.attempt_at FROM databases d "
    "LEFT JOIN backup_latest l ON l.database_id = d.id AND l.tenant_id = d.tenant_id "
    "WHERE " PLM_LISTED_DATABASE;

// A statement whose parameters are all text (the server infers their types).
Result<pg::Rows> queryTexts(pg::Pool& pool, const Context& ctx, std::string_view sql,
                            const std::vector<std::string>& args) {
  // A text's position in args is its placeholder number: args[0] is bound to $1, args[1] to $2.
  // Callers therefore have to push values in the order in which they number them.
  std::vector<pg::Param> params;
  params.reserve(args.size());
  for (const std::string& a : args) params.push_back(pg::Param::text_view(a, true));
  PLM_ASSIGN_OR_RETURN(pg::PooledConn c, pool.acquire(ctx));
  return c->query_params(ctx, sql, params);
}

}  // namespace

// Adds one condition for each filter field that is set and returns the next free placeholder
// number. The query must already end inside a WHERE clause, since each condition is joined with
// AND, and args must already hold next - 1 values. With next = 2, Search "pg" and Status "active",
// the conditions use $2 and $3, args gains "%pg%" and "active", and 4 is returned. The filter's
// texts go into args and not into the SQL; just the numbers are formatted in.
int appendDatabaseFilter(std::string& query, std::vector<std::string>& args, int next, const DatabaseFilter& f) {
  std::vector<std::string> conds;
  if (!f.Search.empty()) {
    // The three comparisons share one placeholder, so a single value is pushed and next moves on
    // by one. A null host does not hide a database whose name or engine matches.
    conds.push_back(strf("(d.name ILIKE $%d OR d.host ILIKE $%d OR d.engine ILIKE $%d)", next, next, next));
    args.push_back("%" + f.Search + "%");
    ++next;
  }
  if (!f.Engine.empty()) {
    conds.push_back(strf("d.engine = $%d", next++));
    args.push_back(f.Engine);
  }
  if (!f.Status.empty()) {
    // The cast turns the text into the enum, so a status the enum does not have makes the
    // statement fail instead of matching nothing.
    conds.push_back(strf("d.lifecycle_status = $%d::database_lifecycle_status", next++));
    args.push_back(f.Status);
  }
  if (!f.AgentID.empty()) {
    conds.push_back(strf("d.agent_id = $%d", next++));
    args.push_back(f.AgentID);
  }
  for (const std::string& c : conds) query += " AND " + c;
  return next;
}

// Serves both public lists, which differ in the filter and in the prefix that what puts on a query
// error. A tenant without matching databases gets an empty vector, while one row that cannot be
// scanned fails the whole list.
Result<std::vector<DatabaseRow>> InventoryStore::listDatabases(const Context& ctx, const UUID& tenant,
                                                               const DatabaseFilter& f, const char* what) const {
  std::string sql(kListSelect);
  std::vector<std::string> args{tenant.str()};
  // Numbering starts at 2 because $1 is the tenant. The returned number is not needed, as no
  // further parameter follows.
  appendDatabaseFilter(sql, args, 2, f);
  sql += " ORDER BY d.name";
  auto rows = queryTexts(pool_, ctx, sql, args);
  if (!rows.ok()) return errorf("%s: %w", what, rows.error());
  std::vector<DatabaseRow> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    DatabaseRow d;
    // The size and the completion time come from the newest success, but the status and the
    // attempt time from the newest attempt. After a failed run the row thus shows the failure next
    // to the size of an older backup. A database without a backup_latest row gets size 0 and an
    // empty status.
    if (Status st =
            r.scan(d.ID, d.Name, d.Engine, d.Host, d.Port, d.AgentID, d.LifecycleStatus, d.BackupScheduleHour,
                   d.CreatedAt, d.LastSuccessfulBackupAt, d.LastBackupSize, d.LastBackupStatus, d.LastBackupAttemptAt);
        !st.ok()) {
      return errorf("scan database: %w", st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// An empty filter adds no condition, so this is the filtered list with nothing narrowed.
Result<std::vector<DatabaseRow>> InventoryStore::ListDatabases(const Context& ctx, const UUID& tenant) const {
  return listDatabases(ctx, tenant, {}, "list databases");
}

Result<std::vector<DatabaseRow>> InventoryStore::ListDatabasesFiltered(const Context& ctx, const UUID& tenant,
                                                                       const DatabaseFilter& f) const {
  return listDatabases(ctx, tenant, f, "list databases filtered");
}

// Uses the same base condition and the same filter code as the list, so a count and a list over
// the same data agree. The join to backup_latest can be left out because a left join removes no
// database.
Result<int64_t> InventoryStore::CountDatabasesFiltered(const Context& ctx, const UUID& tenant,
                                                       const DatabaseFilter& f) const {
  std::string sql = "SELECT COUNT(*) FROM databases d WHERE " PLM_LISTED_DATABASE;
  std::vector<std::string> args{tenant.str()};
  appendDatabaseFilter(sql, args, 2, f);
  auto rows = queryTexts(pool_, ctx, sql, args);
  int64_t n = 0;
  // Query and scan errors are folded into one status so that both get the same prefix. The query's
  // error is tested first, since the rows may be touched just when it succeeded.
  Status st = rows.ok() ? (rows->empty() ? Status() : (*rows)[0].scan(n)) : Status(rows.error());
  if (!st.ok()) return errorf("count databases filtered: %w", st.error());
  return n;
}

// Moves a database between active and paused, the two states accepted as a target. Asking for the
// state it is already in succeeds without a change; a database in some other state is refused with
// ErrLifecycleTransition, and an unknown id or one of another tenant gives ErrDatabaseNotFound.
Status InventoryStore::SetDatabaseLifecycle(const Context& ctx, const UUID& tenant, const UUID& database,
                                            std::string_view status) const {
  // The one state the move may start from. The UPDATE matches on it, so a database in a third
  // state is left untouched.
  std::string_view from;
  if (status == "paused") {
    from = "active";
  } else if (status == "active") {
    from = "paused";
  } else {
    // Refusing here, before the database is asked, means the enum casts below see no text but
    // "active" and "paused".
    return errorf("invalid lifecycle status: %s", status);
  }
  // The row's state before the statement and whether the move happened, in
  // one statement: a state that changes under it is judged as it was read.
  auto rows = pool_.query(ctx,
                          "WITH cur AS (SELECT lifecycle_status::text AS s FROM databases "
                          "  WHERE id = $1 AND tenant_id = $2), "
                          "moved AS (UPDATE databases SET lifecycle_status = $3::database_lifecycle_status "
                          "  WHERE id = $1 AND tenant_id = $2 AND lifecycle_status = $4::database_lifecycle_status "
                          "  RETURNING 1) "
                          "SELECT (SELECT s FROM cur), (SELECT count(*) FROM moved)",
                          database, tenant, status, from);
  // Stays empty when cur has no row, because a scalar subquery without rows yields null; that is
  // how a missing database is recognised. The outer SELECT has no FROM and so returns exactly one
  // row, which is why row 0 can be read without a check for emptiness.
  std::optional<std::string> current;
  int64_t moved = 0;
  Status st = rows.ok() ? (*rows)[0].scan(current, moved) : Status(rows.error());
  if (!st.ok()) return errorf("set database lifecycle: %w", st.error());
  // This has to come before the tests on current, which holds the state from before the update.
  // After pausing an active database current is still "active" and moved is 1; judged by current
  // alone, the successful move would be refused.
  if (moved > 0) return Status();
  if (!current) return ErrDatabaseNotFound;
  // Nothing moved, but the database was already in the wanted state, so repeating a request is not
  // an error.
  if (*current == status) return Status();
  const Error refused(ErrLifecycleTransition);
  return errorf("database is %s: %w", *current, refused);
}

// Hours 0 to 23 are stored, a larger one is refused before any query, and a negative one clears
// the schedule. So 0 sets midnight's hour, -1 writes null and 24 is an error.
Status InventoryStore::SetBackupScheduleHour(const Context& ctx, const UUID& tenant, const UUID& database,
                                             int64_t hour) const {
  if (hour > 23) return errorf("invalid hour: %d (must be 0-23)", hour);
  // Left empty for a negative hour, which binds null to $3.
  std::optional<int64_t> value;
  if (hour >= 0) value = hour;
  auto n = pool_.exec_params(ctx,
                             "UPDATE databases SET backup_schedule_hour = $3, updated_at = NOW() "
                             "WHERE id = $1 AND tenant_id = $2",
                             database, tenant, value);
  if (!n.ok()) return errorf("set backup schedule hour: %w", n.error());
  // PostgreSQL counts the rows an UPDATE matches, even when the value stays the same. Zero
  // therefore means that the tenant has no such database, not that the hour was already set.
  if (*n == 0) return ErrDatabaseNotFound;
  return Status();
}

// Starts from the listed databases rather than from agents, so an agent without a listed database
// is not offered. The left join keeps an agent id that has no agents row, and its label then falls
// back to the id itself. Agents with equal labels stay separate entries because DISTINCT also
// compares the id, which settles their order too.
Result<std::vector<AgentOption>> InventoryStore::ListAgentOptions(const Context& ctx, const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT d.agent_id, COALESCE(NULLIF(a.display_name, ''), a.hostname, d.agent_id) "
                          "AS label FROM databases d LEFT JOIN agents a ON a.id = d.agent_id "
                          "WHERE " PLM_LISTED_DATABASE
                          " AND d.agent_id IS NOT NULL AND d.agent_id <> '' "
                          "ORDER BY label, d.agent_id",
                          tenant);
  if (!rows.ok()) return errorf("list agent options: %w", rows.error());
  std::vector<AgentOption> out;
  for (const pg::Row r : *rows) {
    AgentOption o;
    if (Status st = r.scan(o.ID, o.Name); !st.ok()) return errorf("scan agent option: %w", st.error());
    out.push_back(std::move(o));
  }
  return out;
}

// The evidence queries. Each keeps one entry per key; backups, tests and
// base backups of fixture databases and fixture agents are left out, as
// the lists leave them out.

Result<std::map<UUID, restoreTestInfo>> InventoryStore::latestRestoreTestsByDB(const Context& ctx,
                                                                               const UUID& tenant) const {
  // Tests are far fewer than backups: each test finds its backup by key,
  // where a plain join would have the planner hash every backup of the
  // tenant.
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT ON (x.database_id) x.database_id, rt.tested_at, rt.success, rt.error "
                          "FROM restore_tests rt CROSS JOIN LATERAL (SELECT b.database_id FROM backups b "
                          "  JOIN databases d ON d.id = b.database_id WHERE b.id = rt.backup_id "
                          "  AND b.tenant_id = rt.tenant_id AND NOT COALESCE(d.is_fixture, false) LIMIT 1) x "
                          "WHERE rt.tenant_id = $1 "
                          "ORDER BY x.database_id, rt.tested_at DESC",
                          tenant);
  // DISTINCT ON keeps the first row of each database in the ORDER BY order, so database_id has to
  // lead the sort and tested_at DESC decides which test stays. A success on Monday followed by a
  // failure on Wednesday leaves the failure.
  if (!rows.ok()) return errorf("latest restore tests: %w", rows.error());
  std::map<UUID, restoreTestInfo> out;
  for (const pg::Row r : *rows) {
    UUID id;
    restoreTestInfo t;
    if (Status st = r.scan(id, t.TestedAt, t.Success, t.Error); !st.ok()) {
      return errorf("scan restore test: %w", st.error());
    }
    // The query yields one row per database, so emplace, which would keep the first of two equal
    // keys, has no duplicate to drop.
    out.emplace(id, std::move(t));
  }
  return out;
}

// Keyed by database name, which is what the query groups drill runs by. The status list admits
// finished runs, so a drill in another state does not hide the last finished one. The NOT EXISTS
// drops names of the tenant's fixture databases but keeps a drill whose name matches no database
// at all. A null success reads as false.
Result<std::map<std::string, drillInfo>> InventoryStore::latestDrillsByDBName(const Context& ctx,
                                                                              const UUID& tenant) const {
  auto rows =
      pool_.query(ctx,
                  "SELECT DISTINCT ON (dr.database_name) dr.database_name, dr.drill_id, dr.started_at, "
                  "COALESCE(dr.success, false), dr.rto_ms::bigint, dr.db_size_bytes, dr.error FROM drill_runs dr "
                  "WHERE dr.tenant_id = $1 AND dr.status IN ('success', 'failed', 'cancelled', 'timed_out') "
                  "AND NOT EXISTS (SELECT 1 FROM databases d WHERE d.tenant_id = dr.tenant_id "
                  "  AND d.name = dr.database_name AND COALESCE(d.is_fixture, false)) "
                  "ORDER BY dr.database_name, dr.started_at DESC",
                  tenant);
  if (!rows.ok()) return errorf("latest drills: %w", rows.error());
  std::map<std::string, drillInfo> out;
  for (const pg::Row r : *rows) {
    std::string name;
    drillInfo d;
    if (Status st = r.scan(name, d.DrillID, d.StartedAt, d.Success, d.RTOms, d.SizeBytes, d.Error); !st.ok()) {
      return errorf("scan drill: %w", st.error());
    }
    out.emplace(std::move(name), std::move(d));
  }
  return out;
}

// The newest-backup lookups read each database's row of backup_latest
// instead of walking the backups' indexes once per database.

Result<std::map<UUID, backupRef>> InventoryStore::latestSuccessfulBackupsByDB(const Context& ctx,
                                                                              const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT d.id, l.success_id, l.success_at, COALESCE(l.success_size, 0), "
                          "COALESCE(l.success_sha, '') FROM databases d "
                          "JOIN backup_latest l ON l.database_id = d.id AND l.tenant_id = d.tenant_id "
                          "WHERE " PLM_LISTED_DATABASE " AND l.success_id IS NOT NULL",
                          tenant);
  // Databases without a successful backup are absent from the map, not present with empty values;
  // a caller has to treat a failed lookup as "no success yet".
  if (!rows.ok()) return errorf("latest successful backups: %w", rows.error());
  std::map<UUID, backupRef> out;
  for (const pg::Row r : *rows) {
    UUID id;
    backupRef b;
    if (Status st = r.scan(id, b.ID, b.At, b.SizeBytes, b.SHA256); !st.ok()) {
      return errorf("scan backup: %w", st.error());
    }
    out.emplace(id, std::move(b));
  }
  return out;
}

// Gives the newest attempt whatever its outcome, unlike latestSuccessfulBackupsByDB, so the two
// can name different backups of the same database. A null path comes back as an empty string.
Result<std::map<UUID, artifactRef>> InventoryStore::latestBackupArtifactByDB(const Context& ctx,
                                                                             const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT d.id, l.attempt_id, COALESCE(l.attempt_path, '') FROM databases d "
                          "JOIN backup_latest l ON l.database_id = d.id AND l.tenant_id = d.tenant_id "
                          "WHERE " PLM_LISTED_DATABASE,
                          tenant);
  if (!rows.ok()) return errorf("latest backup artifact: %w", rows.error());
  std::map<UUID, artifactRef> out;
  for (const pg::Row r : *rows) {
    UUID id;
    artifactRef a;
    if (Status st = r.scan(id, a.BackupID, a.StoragePath); !st.ok()) {
      return errorf("scan backup artifact: %w", st.error());
    }
    out.emplace(id, std::move(a));
  }
  return out;
}

// Parses the stored text into at most limit points per database. With limit 2,
// "failed:,success:2000000,uploaded:1000000" yields the failure without a time and the success at
// two seconds past the epoch; the loop then stops, and the reversal puts the success first. A
// malformed entry among those read fails the call for the whole tenant.
Result<std::map<UUID, std::vector<BackupHistoryPoint>>> InventoryStore::backupHistoryByDB(const Context& ctx,
                                                                                          const UUID& tenant,
                                                                                          int64_t limit) const {
  // backup_latest keeps the newest 14 by attempt, newest first, as
  // "status:completion" (microseconds since the epoch, empty: none)
  // separated by commas; the points go oldest first.
  static_assert(kBackupHistoryPoints <= 14, "backup_latest keeps the newest 14 backups of a database");
  auto rows = pool_.query(ctx,
                          "SELECT d.id, l.history FROM databases d "
                          "JOIN backup_latest l ON l.database_id = d.id AND l.tenant_id = d.tenant_id "
                          "WHERE " PLM_LISTED_DATABASE " AND l.history <> ''",
                          tenant);
  if (!rows.ok()) return errorf("backup history: %w", rows.error());
  std::map<UUID, std::vector<BackupHistoryPoint>> out;
  for (const pg::Row r : *rows) {
    UUID id;
    std::string history;
    if (Status st = r.scan(id, history); !st.ok()) return errorf("scan backup history: %w", st.error());
    std::vector<BackupHistoryPoint> points;
    // The text is newest first, so stopping at limit drops the oldest entries. The views point
    // into history, which lives until the row is done; the points keep no view of it.
    for (std::string_view rest = history; !rest.empty() && std::ssize(points) < limit;) {
      const size_t comma = rest.find(',');
      // For the last entry comma is npos, and substr then takes all that is left. The next line
      // empties rest in that case, which ends the loop.
      const std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t colon = entry.find(':');
      if (colon == std::string_view::npos) return errorf("backup history of %s: bad entry %q", id.str(), entry);
      const std::string_view status = entry.substr(0, colon), micros = entry.substr(colon + 1);
      // Both "success" and "uploaded" count as success. Any other status but "failed" leaves both
      // flags false, so a point can be neither.
      BackupHistoryPoint p{.Failed = status == "failed", .Success = status == "success" || status == "uploaded"};
      if (!micros.empty()) {
        auto us = platform::text::parse_int64(micros);
        if (!us.ok()) return errorf("backup history of %s: bad entry %q: %w", id.str(), entry, us.error());
        p.CompletedAt = TimePoint(std::chrono::microseconds(*us));
      }
      points.push_back(p);
    }
    // Reversing has to follow the cut: reversing first would keep the oldest points instead of the
    // newest.
    std::reverse(points.begin(), points.end());
    out.emplace(id, std::move(points));
  }
  return out;
}

// Picks each database's newest base backup by completion time or, while that is null, by creation
// time. One created at 10:30 and not completed wins over one completed at 10:00, but loses to it
// if created at 09:30. Equal times are settled by the later creation.
Result<std::map<UUID, pitrBasebackupRef>> InventoryStore::latestPITRBasebackupByDB(const Context& ctx,
                                                                                   const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT ON (p.database_id) p.database_id, p.status, p.completed_at "
                          "FROM pitr_basebackups p JOIN databases d ON d.id = p.database_id "
                          "WHERE p.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) "
                          "ORDER BY p.database_id, COALESCE(p.completed_at, p.created_at) DESC, p.created_at DESC",
                          tenant);
  if (!rows.ok()) return errorf("latest pitr basebackup: %w", rows.error());
  std::map<UUID, pitrBasebackupRef> out;
  for (const pg::Row r : *rows) {
    UUID id;
    pitrBasebackupRef p;
    if (Status st = r.scan(id, p.Status, p.CompletedAt); !st.ok()) {
      return errorf("scan pitr basebackup ref: %w", st.error());
    }
    out.emplace(id, std::move(p));
  }
  return out;
}

// Prefers a non-empty display name over the hostname, as ListAgentOptions does, but ends in an
// empty string instead of the id. It reads agents directly, so agents without a database are
// included.
Result<std::map<std::string, std::string>> InventoryStore::agentHostnamesByID(const Context& ctx,
                                                                              const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, COALESCE(NULLIF(display_name, ''), hostname, '') FROM agents "
                          "WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false)",
                          tenant);
  if (!rows.ok()) return errorf("agent hostnames: %w", rows.error());
  std::map<std::string, std::string> out;
  for (const pg::Row r : *rows) {
    std::string id, name;
    if (Status st = r.scan(id, name); !st.ok()) return errorf("scan agent hostname: %w", st.error());
    out.emplace(std::move(id), std::move(name));
  }
  return out;
}

// The interval and both times are selected without a default, so a null reaches scan as null and
// is not turned into zero by the query.
Result<std::map<std::string, agentSchedulerInfo>> InventoryStore::agentSchedulerInfoByID(const Context& ctx,
                                                                                         const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, backup_interval_seconds::bigint, last_seen_at, created_at FROM agents "
                          "WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false)",
                          tenant);
  if (!rows.ok()) return errorf("agent scheduler info: %w", rows.error());
  std::map<std::string, agentSchedulerInfo> out;
  for (const pg::Row r : *rows) {
    std::string id;
    agentSchedulerInfo a;
    if (Status st = r.scan(id, a.BackupIntervalSeconds, a.LastSeenAt, a.CreatedAt); !st.ok()) {
      return errorf("scan agent scheduler info: %w", st.error());
    }
    out.emplace(std::move(id), std::move(a));
  }
  return out;
}

// Combines two sources: toggle is decoded from the stored configuration, while enabled and
// walError are columns of their own. The toggle can therefore differ from the enabled flag. A null
// configuration is read as an empty JSON object.
Result<std::map<std::string, agentWALState>> InventoryStore::agentWALStateByID(const Context& ctx,
                                                                               const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, COALESCE(config::text, '{}'), COALESCE(wal_archive_enabled, false), "
                          "COALESCE(wal_archive_error, '') FROM agents "
                          "WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false)",
                          tenant);
  if (!rows.ok()) return errorf("agent wal state: %w", rows.error());
  std::map<std::string, agentWALState> out;
  for (const pg::Row r : *rows) {
    std::string id, config;
    agentWALState w;
    if (Status st = r.scan(id, config, w.enabled, w.walError); !st.ok()) {
      return errorf("scan agent wal state: %w", st.error());
    }
    // A stored configuration that does not decode says nothing of the
    // switch; it is no reason to fail the page.
    if (auto c = wire::decodeAgentConfig(config); c.ok()) w.toggle = c->WALArchive;
    out.emplace(std::move(id), std::move(w));
  }
  return out;
}

namespace {

// The evidence statements of a health list, each read once per tenant.
struct healthEvidence {
  // Each field is an optional so that it can exist before its statement has run. In
  // ListDatabasesHealthFiltered one thread writes a given field and it is read after that thread
  // is joined, so no lock is needed; a second writer would break this.
  std::optional<Result<std::map<UUID, restoreTestInfo>>> tests;
  std::optional<Result<std::map<std::string, drillInfo>>> drills;
  std::optional<Result<std::map<UUID, artifactRef>>> artifacts;
  std::optional<Result<std::map<UUID, backupRef>>> successes;
  std::optional<Result<std::map<UUID, std::vector<BackupHistoryPoint>>>> history;
  std::optional<Result<std::map<std::string, std::string>>> names;
  std::optional<Result<std::map<std::string, agentSchedulerInfo>>> schedulers;
  std::optional<Result<std::map<UUID, pitrBasebackupRef>>> basebackups;
  std::optional<Result<std::map<std::string, agentWALState>>> wal;
};

}  // namespace

// Builds the filtered list and adds the evidence to its rows in memory. The evidence is read for
// the whole tenant, as the filter narrows the list statement alone; entries for databases outside
// the filter are just not looked up. If one statement fails, the whole list fails.
Result<std::vector<DatabaseRow>> InventoryStore::ListDatabasesHealthFiltered(const Context& ctx, const UUID& tenant,
                                                                             const DatabaseFilter& f) const {
  // None of the statements needs another's answer: they run in three
  // groups on connections of their own beside the list, so the page waits
  // for the slowest group, not for the sum of all.
  healthEvidence ev;
  // Declared outside the block because it is filled inside and read after the threads have been
  // joined.
  std::optional<Result<std::vector<DatabaseRow>>> listed;
  {
    // The threads capture locals by reference. A jthread joins in its destructor, so the closing
    // brace of this block waits for all three, and ev, ctx and tenant outlive their use. Reading
    // ev inside the block would race with the threads.
    std::jthread history([&] { ev.history = backupHistoryByDB(ctx, tenant, kBackupHistoryPoints); });
    std::jthread newest([&] {
      ev.successes = latestSuccessfulBackupsByDB(ctx, tenant);
      ev.artifacts = latestBackupArtifactByDB(ctx, tenant);
    });
    // These run one after another in a single thread. A failure does not stop the next statement,
    // since each result is stored and looked at after the join.
    std::jthread rest([&] {
      ev.tests = latestRestoreTestsByDB(ctx, tenant);
      ev.drills = latestDrillsByDBName(ctx, tenant);
      ev.names = agentHostnamesByID(ctx, tenant);
      ev.schedulers = agentSchedulerInfoByID(ctx, tenant);
      ev.basebackups = latestPITRBasebackupByDB(ctx, tenant);
      ev.wal = agentWALStateByID(ctx, tenant);
    });
    // The list runs on the calling thread, which makes it the fourth piece of work in flight; one
    // call can thus keep four statements running at once.
    listed = ListDatabasesFiltered(ctx, tenant, f);
  }
  PLM_ASSIGN_OR_RETURN(std::vector<DatabaseRow> rows, std::move(*listed));
  // The error is the one the statements' order gives, as if read in turn.
  PLM_ASSIGN_OR_RETURN(auto tests, std::move(*ev.tests));
  // The unpacking order decides which error is reported: if both drills and wal fail, the caller
  // sees the drill error, whichever happened first. Moving these lines changes that.
  PLM_ASSIGN_OR_RETURN(auto drills, std::move(*ev.drills));
  PLM_ASSIGN_OR_RETURN(auto artifacts, std::move(*ev.artifacts));
  PLM_ASSIGN_OR_RETURN(auto successes, std::move(*ev.successes));
  PLM_ASSIGN_OR_RETURN(auto history, std::move(*ev.history));
  PLM_ASSIGN_OR_RETURN(auto names, std::move(*ev.names));
  PLM_ASSIGN_OR_RETURN(auto schedulers, std::move(*ev.schedulers));
  PLM_ASSIGN_OR_RETURN(auto basebackups, std::move(*ev.basebackups));
  PLM_ASSIGN_OR_RETURN(auto wal, std::move(*ev.wal));
  // The statements run separately and may see the data at slightly different moments. Each piece
  // is therefore looked up with find, and a miss leaves the row's fields at their defaults.
  for (DatabaseRow& d : rows) {
    if (auto it = tests.find(d.ID); it != tests.end()) {
      d.HasRestoreTest = true;
      d.RestoreTestAt = it->second.TestedAt;
      d.RestoreTestOK = it->second.Success;
    }
    // Drills match by name, unlike the other database evidence, which matches by id.
    if (auto it = drills.find(d.Name); it != drills.end()) {
      d.HasDrill = true;
      d.DrillAt = it->second.StartedAt;
      d.DrillOK = it->second.Success;
    }
    // These describe the newest attempt, which may have failed, so the id and path need not belong
    // to the backup behind LastSuccessAt.
    if (auto it = artifacts.find(d.ID); it != artifacts.end()) {
      d.LastBackupID = it->second.BackupID.str();
      d.StoragePath = it->second.StoragePath;
    }
    // Filled from success_at, while LastSuccessfulBackupAt in the same row comes from
    // success_completed_at; the two are separate columns and should not be swapped.
    if (auto it = successes.find(d.ID); it != successes.end()) d.LastSuccessAt = it->second.At;
    // The points can be moved out because a database's entry is used by its own row. The agent
    // entries below are copied from instead, as several databases may share one agent.
    if (auto it = history.find(d.ID); it != history.end()) d.History = std::move(it->second);
    // The list query turns a null agent_id into an empty string, so an empty id means that no
    // agent is assigned and the three agent lookups are skipped.
    if (!d.AgentID.empty()) {
      if (auto it = names.find(d.AgentID); it != names.end()) d.AgentHost = it->second;
      if (auto it = schedulers.find(d.AgentID); it != schedulers.end()) {
        d.AgentBackupIntervalSeconds = it->second.BackupIntervalSeconds;
        d.AgentLastSeenAt = it->second.LastSeenAt;
        d.AgentCreatedAt = it->second.CreatedAt;
      }
      if (auto it = wal.find(d.AgentID); it != wal.end()) {
        d.WALToggle = it->second.toggle;
        d.WALArchiveEnabled = it->second.enabled;
        d.WALArchiveError = it->second.walError;
      }
    }
    // Stands outside the agent check because base backups are keyed by database, so a database
    // without an agent still gets its status.
    if (auto it = basebackups.find(d.ID); it != basebackups.end()) {
      d.PITRBasebackupStatus = it->second.Status;
      d.PITRBasebackupCompletedAt = it->second.CompletedAt;
    }
  }
  return rows;
}

#undef PLM_LISTED_DATABASE

}  // namespace pellomar::authifadapter
