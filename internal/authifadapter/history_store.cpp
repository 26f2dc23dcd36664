#include "internal/authifadapter/history_store.hpp"

#include <ctime>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

namespace {

// The rows every history read aggregates; the optional filters follow.
constexpr std::string_view kHistoryFrom =
    " FROM backups b JOIN databases d ON d.id = b.database_id "
    "WHERE b.tenant_id = $1 AND b.started_at >= $2 AND NOT COALESCE(d.is_fixture, false)";

struct filteredQuery {
  std::string sql;
  std::vector<pg::Param> params;
  std::string agent;  // the storage the agent parameter views
};

// `head` + the common rows + the filter's conditions + `tail`. The
// placeholders of the two filters are numbered in the order they apply.
void buildHistoryQuery(filteredQuery& q, std::string_view head, const UUID& tenant, const HistoryFilter& f,
                       TimePoint now, std::string_view tail) {
  q.sql = std::string(head) + std::string(kHistoryFrom);
  q.params.push_back(pg::to_param(tenant));
  q.params.push_back(pg::to_param(f.since(now)));
  int next = 3;
  if (f.DatabaseID) {
    q.sql += strf(" AND b.database_id = $%d", next++);
    q.params.push_back(pg::to_param(*f.DatabaseID));
  }
  if (!f.AgentID.empty()) {
    q.agent = f.AgentID;
    q.sql += strf(" AND d.agent_id = $%d", next++);
    q.params.push_back(pg::Param::text_view(q.agent, true));
  }
  q.sql += tail;
}

Result<pg::Rows> run(pg::Pool& pool, const Context& ctx, const filteredQuery& q) {
  PLM_ASSIGN_OR_RETURN(pg::PooledConn c, pool.acquire(ctx));
  return c->query_params(ctx, q.sql, q.params);
}

}  // namespace

TimePoint HistoryFilter::since(TimePoint now) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday -= static_cast<int>(Days);
  local.tm_isdst = -1;  // the wall-clock time of that day, whatever its offset
  const std::time_t back = std::mktime(&local);
  return std::chrono::system_clock::from_time_t(back) + (now - std::chrono::system_clock::from_time_t(t));
}

Result<HistorySummary> HistoryStore::GetHistorySummary(const Context& ctx, const UUID& tenant, const HistoryFilter& f,
                                                       TimePoint now) const {
  filteredQuery q;
  buildHistoryQuery(q,
                    "SELECT COALESCE(SUM(b.size_bytes) FILTER (WHERE b.status = 'success'), 0)::bigint, "
                    "COUNT(*) FILTER (WHERE b.status = 'success'), COUNT(*) FILTER (WHERE b.status = 'failed')",
                    tenant, f, now, "");
  auto rows = run(pool_, ctx, q);
  HistorySummary s;
  Status st = rows.ok() ? (*rows)[0].scan(s.TotalBytes, s.SuccessCount, s.FailedCount) : Status(rows.error());
  if (!st.ok()) return errorf("history summary: %w", st.error());
  return s;
}

Result<std::vector<HistoryDayRow>> HistoryStore::GetHistoryDaily(const Context& ctx, const UUID& tenant,
                                                                 const HistoryFilter& f, TimePoint now) const {
  filteredQuery q;
  // Grouped by the date itself; only the few groups are formatted.
  buildHistoryQuery(q,
                    "SELECT to_char(g.day, 'YYYY-MM-DD'), g.ok, g.failed, g.bytes FROM ("
                    "SELECT b.started_at::date AS day, "
                    "COUNT(*) FILTER (WHERE b.status = 'success') AS ok, "
                    "COUNT(*) FILTER (WHERE b.status = 'failed') AS failed, "
                    "COALESCE(SUM(b.size_bytes) FILTER (WHERE b.status = 'success'), 0)::bigint AS bytes",
                    tenant, f, now, " GROUP BY 1) g ORDER BY g.day");
  auto rows = run(pool_, ctx, q);
  if (!rows.ok()) return errorf("history daily: %w", rows.error());
  std::vector<HistoryDayRow> out;
  for (const pg::Row r : *rows) {
    HistoryDayRow d;
    if (Status st = r.scan(d.Date, d.SuccessCount, d.FailedCount, d.TotalBytes); !st.ok()) {
      return errorf("scan history day: %w", st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<HistoryDayDatabaseRow>> HistoryStore::GetHistoryDailyByDatabase(const Context& ctx,
                                                                                   const UUID& tenant,
                                                                                   const HistoryFilter& f,
                                                                                   TimePoint now) const {
  filteredQuery q;
  // Counted per date and database id first, named afterwards: the rows are
  // grouped on small keys and only the groups are formatted and joined.
  buildHistoryQuery(q,
                    "SELECT to_char(g.day, 'YYYY-MM-DD'), n.name, sum(g.n)::bigint FROM ("
                    "SELECT b.started_at::date AS day, b.database_id, COUNT(*) AS n",
                    tenant, f, now,
                    " AND b.status IN ('success', 'failed') GROUP BY 1, 2) g "
                    "JOIN databases n ON n.id = g.database_id GROUP BY g.day, n.name ORDER BY g.day, n.name");
  auto rows = run(pool_, ctx, q);
  if (!rows.ok()) return errorf("history daily by database: %w", rows.error());
  std::vector<HistoryDayDatabaseRow> out;
  for (const pg::Row r : *rows) {
    HistoryDayDatabaseRow d;
    if (Status st = r.scan(d.Date, d.DatabaseName, d.Count); !st.ok()) {
      return errorf("scan history day database: %w", st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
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

Result<std::vector<BackupRow>> HistoryStore::ListBackups(const Context& ctx, const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT b.id, b.database_id, COALESCE(d.name, ''), b.status, COALESCE(b.size_bytes, 0), "
                          "b.started_at, b.completed_at, b.created_at FROM backups b "
                          "LEFT JOIN databases d ON d.id = b.database_id "
                          "WHERE b.tenant_id = $1 AND NOT COALESCE(d.is_fixture, false) "
                          "ORDER BY b.created_at DESC, b.id DESC LIMIT $2",
                          tenant, int64_t{kListedBackups});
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
