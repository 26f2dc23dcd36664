#include "internal/authifadapter/history_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/pg/array.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

namespace {

struct filteredQuery {
  std::string sql;
  std::vector<pg::Param> params;
  std::string agent;  // the storage the agent parameter views
  std::string scope;  // the storage the scope parameter views
};

// Which parts of the history a read gives.
enum class historyParts { Overview, Daily };

// Whole days come from the daily counts that the backups' triggers keep
// per database; only the period's first day, which begins part-way, is
// counted from the backups themselves. Days are UTC days, as the console's
// sessions are. The listed databases (no fixtures, the agent filter) are
// read once; the database filter applies to the counts and the backups.
// The placeholders of the two filters are numbered in the order they apply.
//
// The days of the whole fleet are the tenant's day totals, which the day
// counts' triggers keep (one row per day, whatever the fleet's size), less
// the few rows of its fixtures; the days of one database or one agent's
// are summed from their own day counts. The named rows of a day are read only where they can be
// named: the counts with a failure, through their own index, and the whole
// of the days that have at most kHistoryNamedPerDay databases; only those
// are ranked and sorted. So 90 days of thousands of databases sort a few
// hundred rows, never one per database and day, and keep no name beside
// the counts they sum. A database's name is unique in its tenant and each
// of its days is one row of the counts, so a named day is one such row.
void buildHistoryQuery(filteredQuery& q, const UUID& tenant, const HistoryFilter& f, TimePoint now,
                       historyParts parts) {
  q.params.push_back(pg::to_param(tenant));
  q.params.push_back(pg::to_param(f.since(now)));
  int next = 3;
  std::string counts, backups, agent;
  if (f.DatabaseID) {
    counts = strf(" AND c.database_id = $%d", next);
    backups = strf(" AND b.database_id = $%d", next++);
    q.params.push_back(pg::to_param(*f.DatabaseID));
  }
  if (!f.AgentID.empty()) {
    q.agent = f.AgentID;
    agent = strf(" AND n.agent_id = $%d", next++);
    q.params.push_back(pg::Param::text_view(q.agent, true));
  }
  std::string scope;
  if (f.ScopeIDs) {
    std::vector<std::string> ids;
    ids.reserve(f.ScopeIDs->size());
    for (const UUID& id : *f.ScopeIDs) ids.push_back(id.str());
    q.scope = pgTextArray(ids);
    scope = strf(" AND n.id = ANY($%d::text[]::uuid[])", next++);
    q.params.push_back(pg::Param::text_view(q.scope, true));
  }
  q.sql =
      "WITH listed AS MATERIALIZED (SELECT n.id, n.name FROM databases n "
      "WHERE n.tenant_id = $1 AND NOT COALESCE(n.is_fixture, false)" +
      agent + scope +
      "), "
      "first AS MATERIALIZED (SELECT (b.started_at AT TIME ZONE 'UTC')::date AS day, b.database_id, "
      "COUNT(*) FILTER (WHERE b.status = 'success') AS ok, "
      "COUNT(*) FILTER (WHERE b.status = 'failed') AS failed, "
      "COALESCE(SUM(b.size_bytes) FILTER (WHERE b.status = 'success'), 0) AS bytes "
      "FROM backups b WHERE b.tenant_id = $1 AND b.started_at >= $2 "
      "AND b.started_at < (($2::timestamptz AT TIME ZONE 'UTC')::date + 1) AT TIME ZONE 'UTC'" +
      backups +
      " GROUP BY 1, 2), "
      "whole AS NOT MATERIALIZED (SELECT c.day, c.database_id, c.ok, c.failed, c.bytes FROM backup_day_counts c "
      "WHERE c.tenant_id = $1 AND c.day > ($2::timestamptz AT TIME ZONE 'UTC')::date AND c.n > 0" +
      counts + "), ";
  if (!f.DatabaseID && f.AgentID.empty() && !f.ScopeIDs) {
    // The whole fleet: the tenant's day totals, less what its fixtures
    // brought, and the listed databases of the first day. A day that only
    // fixtures have is no day of the history.
    q.sql +=
        "d AS MATERIALIZED (SELECT x.day, sum(x.ok)::bigint AS ok, sum(x.failed)::bigint AS failed, "
        "sum(x.bytes)::bigint AS bytes, sum(x.dbs)::bigint AS dbs FROM ("
        "SELECT t.day, t.n, t.ok, t.failed, t.bytes, t.dbs FROM backup_day_totals t "
        "WHERE t.tenant_id = $1 AND t.day > ($2::timestamptz AT TIME ZONE 'UTC')::date "
        "UNION ALL SELECT c.day, -c.n, -c.ok, -c.failed, -c.bytes, -(c.ok + c.failed > 0)::int "
        "FROM databases n JOIN backup_day_counts c ON c.database_id = n.id "
        "WHERE n.tenant_id = $1 AND COALESCE(n.is_fixture, false) AND c.tenant_id = $1 "
        "AND c.day > ($2::timestamptz AT TIME ZONE 'UTC')::date "
        "UNION ALL SELECT f.day, 1, f.ok, f.failed, f.bytes, (f.ok + f.failed > 0)::int FROM first f "
        "WHERE f.database_id IN (SELECT l.id FROM listed l)) x GROUP BY x.day HAVING sum(x.n) > 0) ";
  } else {
    // A few databases: their own day counts, through their index.
    q.sql +=
        "d AS MATERIALIZED (SELECT x.day, sum(x.ok)::bigint AS ok, sum(x.failed)::bigint AS failed, "
        "sum(x.bytes)::bigint AS bytes, count(*) FILTER (WHERE x.ok + x.failed > 0) AS dbs FROM ("
        "SELECT w.* FROM listed l JOIN whole w ON w.database_id = l.id "
        "UNION ALL SELECT f.* FROM first f WHERE f.database_id IN (SELECT l.id FROM listed l)) x "
        "GROUP BY x.day) ";
  }
  if (parts == historyParts::Daily) {
    q.sql +=
        "SELECT 1::bigint, to_char(d.day, 'YYYY-MM-DD'), NULL::text, d.ok, d.failed, d.bytes, d.dbs FROM d "
        "ORDER BY d.day";
    return;
  }
  q.sql += strf(
      ", named AS (SELECT * FROM whole w WHERE w.failed > 0 "
      "UNION ALL SELECT w.* FROM d JOIN whole w ON w.day = d.day WHERE d.dbs <= %d AND w.failed = 0 AND w.ok > 0 "
      "UNION ALL SELECT * FROM first f WHERE f.ok + f.failed > 0) "
      "SELECT 0::bigint, NULL::text, NULL::text, COALESCE(sum(d.ok), 0)::bigint, "
      "COALESCE(sum(d.failed), 0)::bigint, COALESCE(sum(d.bytes), 0)::bigint, 0::bigint FROM d "
      "UNION ALL SELECT 1, to_char(d.day, 'YYYY-MM-DD'), NULL, d.ok, d.failed, d.bytes, d.dbs FROM d "
      "UNION ALL SELECT 2, to_char(s.day, 'YYYY-MM-DD'), s.name, s.n, s.failed, 0, 0 FROM ("
      "SELECT x.day, l.name, x.ok + x.failed AS n, x.failed, "
      "row_number() OVER (PARTITION BY x.day ORDER BY x.failed DESC, l.name) AS rank "
      "FROM named x JOIN listed l ON l.id = x.database_id JOIN d ON d.day = x.day "
      "WHERE d.dbs <= %d OR x.failed > 0) s WHERE s.rank <= %d "
      "ORDER BY 1, 2, 3",
      kHistoryNamedPerDay, kHistoryNamedPerDay, kHistoryNamedPerDay);
}

Result<pg::Rows> run(pg::Pool& pool, const Context& ctx, const filteredQuery& q) {
  PLM_ASSIGN_OR_RETURN(pg::PooledConn c, pool.acquire(ctx));
  return c->query_params(ctx, q.sql, q.params);
}

// The parts told apart by the first column: 0 the totals, 1 a day, 2 a
// named database of a day.
Result<HistoryOverview> scanHistory(const pg::Rows& rows, const char* scanError) {
  HistoryOverview out;
  for (const pg::Row r : rows) {
    int64_t part = 0;
    std::optional<std::string> day, name;
    int64_t a = 0, failed = 0, bytes = 0, dbs = 0;
    if (Status st = r.scan(part, day, name, a, failed, bytes, dbs); !st.ok()) return errorf(scanError, st.error());
    if (part == 0) {
      out.Summary = {.TotalBytes = bytes, .SuccessCount = a, .FailedCount = failed};
    } else if (part == 1) {
      out.Daily.push_back(
          {.Date = day.value_or(""), .SuccessCount = a, .FailedCount = failed, .TotalBytes = bytes, .Databases = dbs});
    } else {
      out.ByDatabase.push_back(
          {.Date = day.value_or(""), .DatabaseName = name.value_or(""), .Count = a, .FailedCount = failed});
    }
  }
  return out;
}

}  // namespace

TimePoint HistoryFilter::since(TimePoint now) const { return base::add_calendar_days_local(now, -Days); }

Result<HistoryOverview> HistoryStore::GetHistoryOverview(const Context& ctx, const UUID& tenant, const HistoryFilter& f,
                                                         TimePoint now) const {
  filteredQuery q;
  // The period's backups are read once, grouped by date and database; the
  // totals, the days and the named days are sums over those few groups,
  // told apart by the first column. A group of a day on which a database
  // only started backups that have not finished counts on the day but
  // names no database.
  buildHistoryQuery(q, tenant, f, now, historyParts::Overview);
  auto rows = run(pool_, ctx, q);
  if (!rows.ok()) return errorf("history overview: %w", rows.error());
  return scanHistory(*rows, "scan history overview: %w");
}

Result<std::vector<HistoryDayRow>> HistoryStore::GetHistoryDaily(const Context& ctx, const UUID& tenant,
                                                                 const HistoryFilter& f, TimePoint now) const {
  filteredQuery q;
  buildHistoryQuery(q, tenant, f, now, historyParts::Daily);
  auto rows = run(pool_, ctx, q);
  if (!rows.ok()) return errorf("history daily: %w", rows.error());
  PLM_ASSIGN_OR_RETURN(HistoryOverview o, scanHistory(*rows, "scan history day: %w"));
  return std::move(o.Daily);
}

Result<std::vector<DatabaseOption>> HistoryStore::ListDatabaseOptions(const Context& ctx, const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, name FROM databases WHERE tenant_id = $1 AND NOT COALESCE(is_fixture, false) "
                          "ORDER BY name, id",
                          tenant);
  if (!rows.ok()) return errorf("list database options: %w", rows.error());
  std::vector<DatabaseOption> out;
  for (const pg::Row r : *rows) {
    UUID id;
    DatabaseOption o;
    if (Status st = r.scan(id, o.Name); !st.ok()) return errorf("scan database option: %w", st.error());
    o.ID = id.str();
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<BackupRow>> HistoryStore::ListBackups(const Context& ctx, const UUID& tenant,
                                                         const std::optional<std::vector<UUID>>& databases) const {
  auto rows = pool_.query(ctx,
                          "SELECT b.id, b.database_id, COALESCE(d.name, ''), b.status, COALESCE(b.size_bytes, 0), "
                          "b.started_at, b.completed_at, b.created_at FROM backups b "
                          "LEFT JOIN databases d ON d.id = b.database_id "
                          "WHERE b.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) "
                          "AND ($3::uuid[] IS NULL OR b.database_id = ANY($3::uuid[])) "
                          "ORDER BY b.created_at DESC, b.id DESC LIMIT $2",
                          tenant, int64_t{kListedBackups}, pg::uuid_array_text(databases));
  if (!rows.ok()) return errorf("list backups: %w", rows.error());
  std::vector<BackupRow> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    BackupRow b;
    if (Status st =
            r.scan(b.ID, b.DatabaseID, b.DatabaseName, b.Status, b.SizeBytes, b.StartedAt, b.CompletedAt, b.CreatedAt);
        !st.ok()) {
      return errorf("scan backup: %w", st.error());
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace pellomar::authifadapter
