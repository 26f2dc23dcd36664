// The backup history over a migrated database: the period, the database
// and agent filters, fixtures, and backups that have not finished.
#include "internal/authifadapter/history_store.hpp"

#include <gtest/gtest.h>

#include <tuple>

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
