// The backup history over a migrated database: the period, the database
// and agent filters, fixtures, and backups that have not finished.
#include "internal/authifadapter/history_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <tuple>
#include <vector>

#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

class History : public testing::AgentDB {
 protected:
  HistoryStore store() { return HistoryStore(pool()); }
  UUID db(const std::string& name, const std::string& agent, bool fixture = false) {
    const UUID id = seed_database({.tenant = tenant, .name = name, .is_fixture = fixture});
    auto n = pool().exec_params(ctx(), "UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", id, agent);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return id;
  }
  // A backup started `daysAgo` days before now (at noon of that day, so
  // the day is unambiguous).
  void backup(const UUID& database, const std::string& status, int daysAgo, int64_t size) {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at) VALUES "
                                "($1, $2, $3, $4, date_trunc('day', now()) - make_interval(days => $5::int) "
                                "+ interval '12 hours')",
                                database, tenant, status, size, static_cast<int64_t>(daysAgo));
    EXPECT_TRUE(n.ok()) << n.error().message();
  }
  std::string day(int daysAgo) {
    auto d = pool().query_value<std::string>(
        ctx(), "SELECT to_char((now() - make_interval(days => $1::int))::date, 'YYYY-MM-DD')",
        static_cast<int64_t>(daysAgo));
    return d.ok() ? *d : "";
  }
  TimePoint now = std::chrono::system_clock::now();
};

TEST_F(History, CountsFinishedBackupsOfThePeriodAndFilters) {
  const UUID app = db("app", "agent-a");
  const UUID shop = db("shop", "agent-b");
  const UUID fixture = db("fixture", "agent-a", true);
  backup(app, "success", 1, 100);
  backup(app, "success", 1, 50);
  backup(app, "failed", 1, 999);
  backup(shop, "failed", 2, 0);
  backup(app, "running", 3, 7);
  backup(app, "success", 20, 1000);
  backup(fixture, "success", 1, 5000);
  backup(fixture, "failed", 5, 0);  // a day of fixtures alone is no day

  struct Case {
    const char* name;
    HistoryFilter f;
    HistorySummary sum;
    std::vector<std::string> days;
  };
  const Case cases[] = {
      {"7 days", {.Days = 7}, {150, 2, 2}, {day(3), day(2), day(1)}},
      {"30 days", {.Days = 30}, {1150, 3, 2}, {day(20), day(3), day(2), day(1)}},
      {"one database", {.Days = 7, .DatabaseID = shop}, {0, 0, 1}, {day(2)}},
      {"one agent", {.Days = 7, .AgentID = "agent-a"}, {150, 2, 1}, {day(3), day(1)}},
      {"database and agent that do not meet", {.Days = 7, .DatabaseID = shop, .AgentID = "agent-a"}, {0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daily = store().GetHistoryDaily(ctx(), tenant, c.f, now);
    ASSERT_TRUE(daily.ok()) << daily.error().message();
    std::vector<std::string> got;
    for (const HistoryDayRow& d : *daily) got.push_back(d.Date);
    EXPECT_EQ(got, c.days);
    // The one read of the period gives the totals and the same days.
    auto o = store().GetHistoryOverview(ctx(), tenant, c.f, now);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(std::tie(o->Summary.TotalBytes, o->Summary.SuccessCount, o->Summary.FailedCount),
              std::tie(c.sum.TotalBytes, c.sum.SuccessCount, c.sum.FailedCount));
    got.clear();
    for (const HistoryDayRow& d : o->Daily) got.push_back(d.Date);
    EXPECT_EQ(got, c.days);
  }

  auto daily = store().GetHistoryDaily(ctx(), tenant, {.Days = 7}, now);
  ASSERT_TRUE(daily.ok());
  ASSERT_EQ(daily->size(), 3u);
  // A day on which only a running backup started has a row of zeros.
  EXPECT_EQ((*daily)[0].SuccessCount + (*daily)[0].FailedCount + (*daily)[0].TotalBytes, 0);
  EXPECT_EQ((*daily)[2].SuccessCount, 2);
  EXPECT_EQ((*daily)[2].FailedCount, 1);
  EXPECT_EQ((*daily)[2].TotalBytes, 150);

  auto overview = store().GetHistoryOverview(ctx(), tenant, {.Days = 7}, now);
  ASSERT_TRUE(overview.ok()) << overview.error().message();
  const auto byDB = &overview->ByDatabase;
  ASSERT_EQ(byDB->size(), 2u);
  EXPECT_EQ((*byDB)[0].DatabaseName, "shop");
  EXPECT_EQ((*byDB)[0].Count, 1);
  EXPECT_EQ((*byDB)[1].DatabaseName, "app");
  EXPECT_EQ((*byDB)[1].Count, 3);

  auto options = store().ListDatabaseOptions(ctx(), tenant);
  ASSERT_TRUE(options.ok());
  ASSERT_EQ(options->size(), 2u);
  EXPECT_EQ((*options)[0].ID, app.str());
}

// The whole days of the history come from counts that triggers keep as
// backups change; the period's first day is counted from the backups. After
// every kind of change the page must read what the backups themselves say,
// and the kept counts must equal a fresh count of every backup.
TEST_F(History, DailyCountsFollowEveryChangeOfTheBackups) {
  const UUID app = db("app", "agent-a");
  const UUID shop = db("shop", "agent-b");
  // A "now" whose period starts near noon UTC, so that a minute either
  // side of the start lies on the same UTC day.
  TimePoint at = std::chrono::system_clock::now();
  const HistoryFilter week{.Days = 7};
  for (int shift = 0; shift < 24; ++shift) {
    const std::time_t t = std::chrono::system_clock::to_time_t(week.since(at));
    std::tm utc{};
    gmtime_r(&t, &utc);
    if (utc.tm_hour >= 10 && utc.tm_hour <= 14) break;
    at += std::chrono::hours(1);
  }
  const TimePoint since = week.since(at);
  auto run = [&](const std::string& sql) {
    auto n = pool().exec_params(ctx(), sql, tenant, app, shop, since);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  // The page's days and totals as the backups give them.
  auto expected = [&]() {
    std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>> out;
    auto rows = pool().query(ctx(),
                             "SELECT to_char((b.started_at AT TIME ZONE 'UTC')::date, 'YYYY-MM-DD'), "
                             "count(*) FILTER (WHERE b.status = 'success'), count(*) FILTER (WHERE b.status = "
                             "'failed'), COALESCE(sum(b.size_bytes) FILTER (WHERE b.status = 'success'), 0)::bigint "
                             "FROM backups b WHERE b.tenant_id = $1 AND b.started_at >= $2 GROUP BY 1 ORDER BY 1",
                             tenant, since);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    for (const pg::Row r : *rows) {
      std::tuple<std::string, int64_t, int64_t, int64_t> d;
      EXPECT_TRUE(r.scan(std::get<0>(d), std::get<1>(d), std::get<2>(d), std::get<3>(d)).ok());
      out.push_back(d);
    }
    return out;
  };
  // Kept counts that a fresh count of every backup does not give, and
  // the other way round.
  auto drift = [&]() {
    auto n = pool().query_value<int64_t>(
        ctx(),
        "WITH fresh AS (SELECT tenant_id, (started_at AT TIME ZONE 'UTC')::date AS day, database_id, count(*) AS n, "
        "count(*) FILTER (WHERE status = 'success') AS ok, count(*) FILTER (WHERE status = 'failed') AS failed, "
        "COALESCE(sum(size_bytes) FILTER (WHERE status = 'success'), 0)::bigint AS bytes FROM backups "
        "WHERE started_at IS NOT NULL GROUP BY 1, 2, 3), kept AS (SELECT tenant_id, day, database_id, n, ok, "
        "failed, bytes FROM backup_day_counts WHERE n <> 0 OR ok <> 0 OR failed <> 0 OR bytes <> 0) "
        "SELECT (SELECT count(*) FROM (SELECT * FROM fresh EXCEPT SELECT * FROM kept) a) + "
        "(SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM fresh) b)");
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return int64_t{-1};
    // The tenants' day totals against a fresh sum of the day counts.
    auto t = pool().query_value<int64_t>(
        ctx(),
        "WITH fresh AS (SELECT tenant_id, day, sum(n)::bigint AS n, sum(ok)::bigint AS ok, "
        "sum(failed)::bigint AS failed, sum(bytes)::bigint AS bytes, count(*) FILTER (WHERE ok + failed > 0) AS dbs "
        "FROM backup_day_counts GROUP BY 1, 2), kept AS (SELECT tenant_id, day, n, ok, failed, bytes, dbs "
        "FROM backup_day_totals) "
        "SELECT (SELECT count(*) FROM (SELECT * FROM fresh EXCEPT SELECT * FROM kept) a) + "
        "(SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM fresh) b)");
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *n + *t : -1;
  };
  const std::string add =
      "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at) SELECT d, $1, s, z, "
      "$4::timestamptz "
      "+ make_interval(mins => m) FROM (VALUES ";
  const std::string steps[] = {
      // Either side of the period's start, whole days after it, a backup
      // that never started, and $2 and $3 used so that every step binds them.
      add +
          "($2::uuid, 'success', 10::bigint, -1), ($2, 'success', 20, 1), ($2, 'failed', 0, 2), "
          "($3, 'running', 0, 3), ($2, 'success', 40, 1440), ($3, 'success', 80, 2880), "
          "($2, 'success', 160, 4320), ($3, 'failed', 0, 4321)) v(d, s, z, m) WHERE $3::uuid IS NOT NULL",
      "INSERT INTO backups (database_id, tenant_id, status) SELECT $2, $1, 'pending' WHERE $3::uuid IS NOT NULL "
      "AND $4::timestamptz IS NOT NULL",
      // A running backup finishes; a size is corrected.
      "UPDATE backups SET status = 'success', size_bytes = 5 WHERE tenant_id = $1 AND status = 'running' "
      "AND $2::uuid IS NOT NULL AND $3::uuid IS NOT NULL AND $4::timestamptz IS NOT NULL",
      "UPDATE backups SET size_bytes = size_bytes + 1 WHERE tenant_id = $1 AND size_bytes = 160 "
      "AND $2::uuid IS NOT NULL AND $3::uuid IS NOT NULL AND $4::timestamptz IS NOT NULL",
      // One statement over several days and databases.
      "UPDATE backups SET status = 'failed' WHERE tenant_id = $1 AND status = 'success' AND size_bytes IN (20, 80) "
      "AND $2::uuid IS NOT NULL AND $3::uuid IS NOT NULL AND $4::timestamptz IS NOT NULL",
      // A backup moves day and one moves database; a prune mark counts
      // for nothing.
      "UPDATE backups SET started_at = started_at + interval '2 days' WHERE tenant_id = $1 AND size_bytes = 40 "
      "AND $2::uuid IS NOT NULL AND $3::uuid IS NOT NULL AND $4::timestamptz IS NOT NULL",
      "UPDATE backups SET database_id = $3 WHERE tenant_id = $1 AND database_id = $2 AND size_bytes = 10 "
      "AND $4::timestamptz IS NOT NULL",
      "UPDATE backups SET pruned_at = now() WHERE tenant_id = $1 AND $2::uuid IS NOT NULL AND $3::uuid IS NOT NULL "
      "AND $4::timestamptz IS NOT NULL",
      // The pending backup starts before the period: it joins no day of it.
      "UPDATE backups SET started_at = $4::timestamptz - interval '1 day', status = 'success', size_bytes = 1 "
      "WHERE tenant_id = $1 AND status = 'pending' AND $2::uuid IS NOT NULL AND $3::uuid IS NOT NULL",
      "DELETE FROM backups WHERE tenant_id = $1 AND database_id = $3 AND status = 'failed' AND $2::uuid IS NOT NULL "
      "AND $4::timestamptz IS NOT NULL",
      "DELETE FROM backups WHERE tenant_id = $1 AND database_id = $2 AND $3::uuid IS NOT NULL "
      "AND $4::timestamptz IS NOT NULL",
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    run(step);
    EXPECT_EQ(drift(), 0);
    auto o = store().GetHistoryOverview(ctx(), tenant, week, at);
    ASSERT_TRUE(o.ok()) << o.error().message();
    std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>> got;
    int64_t ok = 0, failed = 0, bytes = 0;
    for (const HistoryDayRow& d : o->Daily) got.emplace_back(d.Date, d.SuccessCount, d.FailedCount, d.TotalBytes);
    for (const auto& d : expected()) {
      ok += std::get<1>(d);
      failed += std::get<2>(d);
      bytes += std::get<3>(d);
    }
    EXPECT_EQ(got, expected());
    EXPECT_EQ(std::tie(o->Summary.SuccessCount, o->Summary.FailedCount, o->Summary.TotalBytes),
              std::tie(ok, failed, bytes));
  }
  // The last step took every backup of "app": no day of it is left.
  auto gone = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM backup_day_counts WHERE database_id = $1", app);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_EQ(*gone, 0);
  // Emptying the table empties the counts.
  ASSERT_TRUE(pool().exec(ctx(), "TRUNCATE backups CASCADE").ok());
  auto left = pool().query_value<int64_t>(
      ctx(), "SELECT (SELECT count(*) FROM backup_day_counts) + (SELECT count(*) FROM backup_day_totals)");
  ASSERT_TRUE(left.ok()) << left.error().message();
  EXPECT_EQ(*left, 0);
}

// A day of a few databases names each of them with its finished backups,
// as a plain count over the backups gives them, whatever the filter.
TEST_F(History, NamesEachDatabaseOfADayOfFew) {
  std::vector<UUID> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(db("db" + std::to_string(7 - i), i % 2 ? "agent-a" : "agent-b"));
  const UUID fixture = db("fixture", "agent-a", true);
  for (int i = 0; i < 8; ++i) {
    for (int d = 0; d < 12; d += 1 + i % 3) {
      backup(ids[i], (d + i) % 5 == 0 ? "failed" : "success", d, 10 + d);
      if (d % 4 == 0) backup(ids[i], "running", d, 1);
    }
  }
  backup(fixture, "success", 1, 5);
  auto expected = [&](const HistoryFilter& f) {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    auto rows = pool().query(ctx(),
                             "SELECT to_char((b.started_at AT TIME ZONE 'UTC')::date, 'YYYY-MM-DD'), d.name, count(*) "
                             "FROM backups b JOIN databases d ON d.id = b.database_id WHERE b.tenant_id = $1 "
                             "AND b.started_at >= $2 AND b.status IN ('success', 'failed') AND NOT d.is_fixture "
                             "AND ($3::uuid IS NULL OR b.database_id = $3) AND ($4 = '' OR d.agent_id = $4) "
                             "GROUP BY 1, 2 ORDER BY 1, 2",
                             tenant, f.since(now), f.DatabaseID, f.AgentID);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    for (const pg::Row r : *rows) {
      std::tuple<std::string, std::string, int64_t> d;
      EXPECT_TRUE(r.scan(std::get<0>(d), std::get<1>(d), std::get<2>(d)).ok());
      out.push_back(d);
    }
    return out;
  };
  const HistoryFilter filters[] = {
      {.Days = 7}, {.Days = 30}, {.Days = 30, .DatabaseID = ids[3]}, {.Days = 30, .AgentID = "agent-a"}};
  for (const HistoryFilter& f : filters) {
    SCOPED_TRACE(f.Days);
    auto o = store().GetHistoryOverview(ctx(), tenant, f, now);
    ASSERT_TRUE(o.ok()) << o.error().message();
    std::vector<std::tuple<std::string, std::string, int64_t>> got;
    for (const HistoryDayDatabaseRow& r : o->ByDatabase) got.emplace_back(r.Date, r.DatabaseName, r.Count);
    EXPECT_EQ(got, expected(f));
    EXPECT_FALSE(got.empty());
  }
}

// A day of more databases than the chart names shows those with failures,
// most first, and counts the rest only in the day's figures.
TEST_F(History, NamesOnlyTheFailingDatabasesOfADayOfMany) {
  std::vector<UUID> ids;
  for (int i = 0; i < kHistoryNamedPerDay + 4; ++i) ids.push_back(db("db" + std::to_string(10 + i), "agent-a"));
  for (const UUID& id : ids) backup(id, "success", 1, 10);
  backup(ids[5], "failed", 1, 0);
  backup(ids[2], "failed", 1, 0);
  backup(ids[2], "failed", 1, 0);
  // A day of only failures: more failing databases than are named.
  for (const UUID& id : ids) backup(id, "failed", 2, 0);
  backup(ids[7], "failed", 2, 0);

  auto o = store().GetHistoryOverview(ctx(), tenant, {.Days = 7}, now);
  ASSERT_TRUE(o.ok()) << o.error().message();
  ASSERT_EQ(o->Daily.size(), 2u);
  EXPECT_EQ(o->Daily[0].Databases, static_cast<int64_t>(ids.size()));
  EXPECT_EQ(o->Daily[1].Databases, static_cast<int64_t>(ids.size()));
  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  for (const HistoryDayDatabaseRow& r : o->ByDatabase) got.emplace_back(r.Date, r.DatabaseName, r.Count);
  std::vector<std::tuple<std::string, std::string, int64_t>> want;
  // Two days ago: db17 failed twice, then the first seven others by name.
  for (int i = 0; i < kHistoryNamedPerDay; ++i) {
    const int n = i < 7 ? 10 + i : 17;
    want.emplace_back(day(2), "db" + std::to_string(n), n == 17 ? 2 : 1);
  }
  std::sort(want.begin(), want.end());
  want.emplace_back(day(1), "db12", 3);
  want.emplace_back(day(1), "db15", 2);
  EXPECT_EQ(got, want);
}

TEST(HistoryFilterSince, GoesBackCalendarDaysAtTheSameTime) {
  const TimePoint now = std::chrono::system_clock::now();
  const HistoryFilter f{.Days = 7};
  const Duration back = now - f.since(now);
  // Whatever offset change lies between, a week is a week of wall clock.
  EXPECT_GE(back, std::chrono::hours(24 * 7 - 1));
  EXPECT_LE(back, std::chrono::hours(24 * 7 + 1));
}

}  // namespace
}  // namespace pellomar::authifadapter
