// The backup history's filter and CSV link, and the CSV download through
// the console's route table over a migrated database.
#include <gtest/gtest.h>

#include "internal/api/cockpit/cockpit_testing.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {
namespace {

using authifadapter::testing::SeededUser;
using platform::id::UUID;
using testing::valuesOf;

// Checks the history from the parser outwards: first the filter and the link as plain functions,
// then the CSV download and the dashboard's database chart through a signed-in browser over seeded
// backups. The seeds are placed relative to the database's own midnight, and the expected texts
// follow from their counts. In the parser's table a refused case is checked for status and message
// alone, since its filter carries nothing to compare.
TEST(HistoryFilter, ParsesDaysIDsAndRefusesBadOnes) {
  const std::string upper = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
  struct Case {
    const char* name;
    http::Values q;
    int status;
    int64_t days;
    std::string db, agent;
  };
  const Case cases[] = {
      {"none", {}, 200, 30, "", ""},
      {"7", valuesOf({{"days", "7"}}), 200, 7, "", ""},
      {"14 is no period", valuesOf({{"days", "14"}}), 200, 30, "", ""},
      {"abc", valuesOf({{"days", "abc"}}), 200, 30, "", ""},
      {"upper-case UUID kept as written", valuesOf({{"days", "90"}, {"database_id", upper}}), 200, 90, upper, ""},
      {"no UUID", valuesOf({{"database_id", "xyz"}}), 400, 30, "", ""},
      {"agent of 64 bytes", valuesOf({{"agent_id", std::string(64, 'a')}}), 200, 30, "", std::string(64, 'a')},
      {"agent of 65 bytes", valuesOf({{"agent_id", std::string(65, 'a')}}), 400, 30, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsedHistoryFilter p = parseHistoryFilter(c.q);
    EXPECT_EQ(p.status, c.status);
    if (c.status != 200) {
      // The message is chosen by the case's name: every refused case not called "no UUID" is
      // expected to blame the agent ID, so a new refused case has to fit this line.
      EXPECT_EQ(p.message, c.name == std::string("no UUID") ? "Ungültige Datenbank-ID." : "Ungültige Agent-ID.");
      continue;
    }
    EXPECT_EQ(p.filter.Days, c.days);
    EXPECT_EQ(p.filter.DatabaseID, c.db);
    EXPECT_EQ(p.filter.AgentID, c.agent);
  }
  // The parser kept the upper-case text; the conversion to the service filter yields the
  // lower-case form.
  const auto f = parseHistoryFilter(valuesOf({{"database_id", upper}})).filter.toServiceFilter();
  ASSERT_TRUE(f.DatabaseID);
  EXPECT_EQ(f.DatabaseID->str(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
}

TEST(HistoryFilter, CSVHrefEncodesTheIDs) {
  EXPECT_EQ(buildCSVHref(30, "", ""), "/admin/dashboard/history.csv?days=30");
  // The agent ID holds an ampersand, an equals sign and a space, each of which would change the
  // query if it went in unescaped.
  EXPECT_EQ(buildCSVHref(7, "a-b", "t&x=1 y"),
            "/admin/dashboard/history.csv?days=7&database_id=a-b&agent_id=t%26x%3D1+y");
}

using HistoryCSV = testing::CockpitTest;

TEST_F(HistoryCSV, ListsTheDaysInOrderUnderItsFileName) {
  const UUID app = seed_database({.tenant = admin.tenant, .name = "app"});
  // Midnight minus 36 hours is noon two days ago, and minus 60 hours is noon three days ago, so a
  // clock change of an hour cannot move a row to another day. The backup of 20 days ago lies
  // outside the 7 days and must not appear.
  auto n = pool().exec_params(ctx(),
                              "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at) VALUES "
                              "($1, $2, 'success', 100, date_trunc('day', now()) - interval '36 hours'), "
                              "($1, $2, 'failed', 0, date_trunc('day', now()) - interval '36 hours'), "
                              "($1, $2, 'success', 50, date_trunc('day', now()) - interval '60 hours'), "
                              "($1, $2, 'success', 9, now() - interval '20 days')",
                              app, admin.tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The database works out the expected date with the same expression as the seeds, so both follow
  // its time zone.
  auto day = [&](int hours) {
    return *pool().query_value<std::string>(
        ctx(), "SELECT to_char((date_trunc('day', now()) - make_interval(hours => $1::int))::date, 'YYYY-MM-DD')",
        static_cast<int64_t>(hours));
  };
  auto b = signedIn(routes_, admin);
  auto a = b.get("/admin/dashboard/history.csv?days=7");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/csv; charset=utf-8");
  const std::string today = platform::text::format_local(core().clock().now(), "%Y-%m-%d");
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"backup-verlauf-7d-" + today + ".csv\"");
  // Oldest day first, and days without backups have no line. The later day has one success of 100
  // bytes and one failure of 0, hence "1,1,100".
  EXPECT_EQ(a.body,
            "datum,erfolgreich,fehlgeschlagen,volumen_bytes\n" + day(60) + ",1,0,50\n" + day(36) + ",1,1,100\n");

  // Unlike the dashboard section, the download refuses a bad filter instead of showing the default
  // period.
  EXPECT_EQ(b.get("/admin/dashboard/history.csv?database_id=xyz").text(), "Ungültige Datenbank-ID.");
  EXPECT_EQ(b.get("/admin/dashboard/history.csv?agent_id=" + std::string(65, 'a')).status, 400);
}

// The database chart: a day of few databases has a bar for each, as high
// as its share of the busiest day; a day of many names its failing
// databases and sums the rest in one bar.
TEST_F(HistoryCSV, TheDatabaseChartNamesFewDatabasesAndSumsTheRestOfMany) {
  using testing::has;
  const UUID app = seed_database({.tenant = admin.tenant, .name = "app"});
  const UUID shop = seed_database({.tenant = admin.tenant, .name = "shop"});
  // Inserts `times` equal backups at noon of the day `days` ago. The ASSERT leaves only this
  // lambda, so after a failed insert the test itself runs on.
  auto add = [&](const UUID& db, const char* status, int days, int times) {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO backups (database_id, tenant_id, status, started_at) "
                                "SELECT $1, $2, $3, date_trunc('day', now()) - make_interval(days => $4::int) "
                                "+ interval '12 hours' FROM generate_series(1, $5::int)",
                                db, admin.tenant, status, static_cast<int64_t>(days), static_cast<int64_t>(times));
    ASSERT_TRUE(n.ok()) << n.error().message();
  };
  // Four backups make this the busiest day: app has 3 of 4, or 75%, and shop 1 of 4, or 25%.
  add(app, "success", 2, 3);
  add(shop, "failed", 2, 1);
  auto b = signedIn(routes_, admin);
  std::string body = b.get("/admin/dashboard").body;
  EXPECT_TRUE(has(body, R"(style="height: 75%" title="app: 3")")) << body;
  EXPECT_TRUE(has(body, R"(style="height: 25%" title="shop: 1")"));
  EXPECT_FALSE(has(body, "history-bar--rest"));

  // Twelve databases, fleet10 to fleet21, with one success each on a different day from the first
  // two seeds.
  for (int i = 0; i < 12; ++i) {
    add(seed_database({.tenant = admin.tenant, .name = "fleet" + std::to_string(10 + i)}), "success", 1, 1);
  }
  // The failure gets app named among the 13 databases of that day. The day now has 13 backups and
  // sets the scale, so the rest bar stands at 12 / 13 = 92.3%.
  add(app, "failed", 1, 1);
  body = b.get("/admin/dashboard").body;
  EXPECT_TRUE(has(body, R"(title="app: 1")"));
  EXPECT_FALSE(has(body, R"(title="fleet10: 1")"));
  EXPECT_TRUE(has(body, R"(history-bar--rest" style="height: 92.3%" title="12 weitere Datenbanken: 12")"));
  EXPECT_TRUE(has(b.get("/admin/dashboard?lang=en").body, R"(title="12 more databases: 12")"));
}

}  // namespace
}  // namespace pellomar::api
