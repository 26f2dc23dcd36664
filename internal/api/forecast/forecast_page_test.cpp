// The storage forecast over a migrated database: the page with a session,
// the quota form, the token API and the alert hand-off, on backups placed
// on consecutive days before now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/forecast/forecast_routes.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;
using testing::Answer;
using testing::Browser;
// Checks the storage forecast end to end: targets and backups go into the database by SQL,
// requests run through the route handlers, and the answers are compared with numbers worked out by
// hand. A fixture holds the seeded tenant, the routes and the helpers that write and read rows for
// that tenant. The expected growth fits the slope of the running sum of the day totals, and the
// days until full fit the free space divided by that growth. Two further tests call the quota
// conversion and the history grouping directly, without a database.
constexpr int64_t kGiB = int64_t(1) << 30;

// Keeps both ways into the code under test: routes_ for requests, and forecast_ for direct calls
// such as the rule evaluation in the alert test.
class ForecastPage : public testing::CoreTest {
 protected:
  // The order matters: the base SetUp comes before ForecastRoutes takes its reference to the core,
  // and the tenant is seeded before the database row that names it.
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only; without this check the
    // seeding below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
    forecast_ = std::make_unique<ForecastRoutes>(core());
    routes_ = routesOf({forecast_->routes()});
    auto db = core().svc().pool().query_value<UUID>(
        ctx(), "INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'shop', 'postgresql') RETURNING id",
        admin.tenant);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }
  // Undoes SetUp backwards: the handler goes before the object whose routes it was built from, and
  // that object before the core it holds by reference.
  void TearDown() override {
    routes_ = nullptr;
    forecast_.reset();
    CoreTest::TearDown();
  }
  // Runs a statement with the tenant bound as $1. A failed ASSERT leaves this helper but not the
  // calling test, which goes on with the rows as they are.
  void exec(const std::string& sql) {
    auto n = pool().exec_params(ctx(), sql, admin.tenant);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // Reads a single value. ASSERT needs a function returning void, so a failed query is reported by
  // EXPECT and T{} comes back; a failed count therefore also reads as 0.
  template <class T>
  T value(const std::string& sql) {
    auto v = pool().query_value<T>(ctx(), sql, admin.tenant);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }
  // Adds an active target without touching existing ones, so a test that needs another quota
  // updates the row or deletes it first. A quota of 0 means that none is set.
  void target(int64_t quota, bool locked = false) {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO storage_targets (tenant_id, kind, path, active, config, quota_bytes, "
                                "s3_object_lock_enabled) VALUES ($1, 'local', '/srv/backups', true, '{}', $2, $3)",
                                admin.tenant, quota, locked);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // A backup completed `daysAgo` days before now.
  void backup(int daysAgo, int64_t bytes, const std::string& status = "success", bool pruned = false) {
    // The three times are the same instant, so the row falls on one day whichever of them is read.
    // CASE without ELSE yields NULL, which leaves an unpruned backup without a pruning time.
    auto n = pool().exec_params(
        ctx(),
        "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes, "
        "pruned_at) VALUES ($1, $2, $3, now() - make_interval(days => $4), now() - make_interval(days => $4), "
        "now() - make_interval(days => $4), $5, CASE WHEN $6 THEN now() END)",
        admin.tenant, db_, status, daysAgo, bytes, pruned);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // 10, 20 and 30 GiB on the last three days.
  void growingDays() {
    // Together 60 GiB. The running sums are 10, 30 and 60 GiB, a slope of (60 - 10) / 2 = 25 GiB a
    // day, which the tests using this helper expect.
    backup(2, 10 * kGiB);
    backup(1, 20 * kGiB);
    backup(0, 30 * kGiB);
  }
  // Registers a token without expiry and returns its clear text; the store is handed the SHA-256
  // and the first eight characters. The text depends on the role alone, so a test that calls the
  // API twice keeps the string instead of asking again.
  std::string token(const std::string& role) {
    const std::string t = "pmt_forecast_" + role;
    auto made = core().svc().apiTokens().CreateAPIToken(ctx(), admin.tenant, "forecast " + role,
                                                        platform::crypto::sha256_hex(t), "pmt_fore", role, admin.id,
                                                        std::nullopt);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return t;
  }
  // A new Browser without a signed-in session, so the bearer token is the credential being tested.
  Answer api(const std::string& tok) {
    Browser script(routes_);
    return script.get("/api/v1/storage-forecast", {{"Authorization", "Bearer " + tok}});
  }
  int64_t snapshots() { return value<int64_t>("SELECT count(*) FROM storage_forecast_snapshots WHERE tenant_id = $1"); }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

  authifadapter::testing::SeededUser admin;
  UUID db_;
  std::unique_ptr<ForecastRoutes> forecast_;
  http::Handler routes_;
};

TEST_F(ForecastPage, WithoutBackupsThereIsNoForecastAndNoSnapshot) {
  target(5 * kGiB);
  backup(0, 10 * kGiB, "failed");
  backup(120, 4 * kGiB);  // stored, but outside the history
  // The viewer role may not read storage.
  EXPECT_EQ(api(token("viewer")).status, 403);
  const Answer a = api(token("operator"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  // 4294967296 is the 4 GiB backup alone; the failed 10 GiB are left out. Without enough data the
  // day count is null rather than 0, which would read as a full target, and measured_at is empty.
  EXPECT_EQ(a.body, R"({"used_bytes":4294967296,"worm_locked_bytes":0,"quota_bytes":5368709120,"daily_growth_bytes":0,)"
                    R"("days_until_full":null,"alert_fires":false,"alert_threshold_days":14,"has_enough_data":false,)"
                    R"("measured_at":""})"
                    "\n");
  Browser b = signedIn(routes_, admin);
  const Answer page = b.get("/admin/storage-forecast");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, "Noch nicht genug Daten für eine Prognose.")) << page.body;
  EXPECT_FALSE(has(page.body, "forecast-history"));
  EXPECT_TRUE(has(page.body, R"(<option value="GiB" selected>GiB</option>)"));
  EXPECT_TRUE(has(page.body, R"(name="quota_value" min="0" step="0.1" value="5")"));
  // The operator's call and the page view each computed a forecast, yet neither may record one
  // while the data is too thin.
  EXPECT_EQ(snapshots(), 0);
}

TEST_F(ForecastPage, GrowthIsProjectedFromWhatIsStoredAndRecorded) {
  target(100 * kGiB);
  growingDays();
  const std::string tok = token("operator");
  const Answer a = api(tok);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string newestDay = platform::text::format_rfc3339(value<TimePoint>("SELECT date_trunc('day', now())"));
  // 60 GiB are used and 25 GiB are added a day, so the 40 GiB left of the quota last 40 / 25 = 1.6
  // days, given as 2. That is within the threshold of 14, so alert_fires is true.
  EXPECT_EQ(a.body,
            R"({"used_bytes":64424509440,"worm_locked_bytes":0,"quota_bytes":107374182400,)"
            R"("daily_growth_bytes":26843545600,"days_until_full":2,"alert_fires":true,"alert_threshold_days":14,)"
            R"("has_enough_data":true,"measured_at":")" +
                newestDay + "\"}\n");
  // Joining the columns into one text lets a single query compare the whole snapshot with the
  // answer above.
  EXPECT_EQ(value<std::string>("SELECT used_bytes || '|' || quota_bytes || '|' || daily_growth_bytes || '|' || "
                               "days_until_full || '|' || alert_threshold_days FROM storage_forecast_snapshots "
                               "WHERE tenant_id = $1"),
            "64424509440|107374182400|26843545600|2|14");

  // Old backups still count as stored, pruned and failed ones do not; a
  // second call adds its own snapshot.
  backup(200, 20 * kGiB);
  backup(200, 7 * kGiB, "success", true);
  backup(1, 9 * kGiB, "failed");
  const Answer again = api(tok);
  // 60 + 20 = 80 GiB stored. The added backup is too old for the history, so growth stays at 25
  // GiB a day and 20 / 25 = 0.8 is given as 1 day.
  EXPECT_TRUE(has(again.body, R"("used_bytes":85899345920,)")) << again.body;
  EXPECT_TRUE(has(again.body, R"("days_until_full":1,)")) << again.body;
  EXPECT_EQ(snapshots(), 2);

  Browser b = signedIn(routes_, admin);
  const Answer page = b.get("/admin/storage-forecast");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, "<dd>80,0 GiB</dd>")) << page.body;
  EXPECT_TRUE(has(page.body, "<dd>25,0 GiB</dd>"));
  EXPECT_TRUE(has(page.body, R"(<span class="pill pill-danger">1</span>)"));
  // Three snapshots today: one history line.
  EXPECT_EQ(snapshots(), 3);
  // Counts the history lines by the opening markup of a row; searching from at + 1 moves past the
  // match just counted.
  const std::string rowStart = "<tr><td class=\"nowrap\">";
  size_t lines = 0;
  for (size_t at = page.body.find(rowStart); at != std::string::npos; at = page.body.find(rowStart, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << page.body;
}

// Base backups of both engines count like backups, by their creation; on
// an object-lock target the backups of the last year count as locked.
TEST_F(ForecastPage, BaseBackupsAndLockedBytes) {
  target(100 * kGiB, true);
  backup(1, 10 * kGiB);
  backup(400, 1 * kGiB);                   // stored, past the year of the lock
  backup(300, 2 * kGiB, "success", true);  // pruned: not stored, still counted as locked
  backup(100, 5 * kGiB, "success", true);
  // The cast makes the product a bigint; 20 GiB would overflow a plain integer.
  exec(
      "INSERT INTO pitr_basebackups (tenant_id, database_id, status, bytes_uploaded, created_at) "
      "SELECT $1, id, 'uploaded', 20 * 1073741824::bigint, now() FROM databases WHERE tenant_id = $1");
  // The join writes two rows per database, one 'uploaded' and one 'uploading'. The expected sums
  // hold 4 GiB from here, not 8, so an unfinished upload must not count.
  exec(
      "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, bytes_uploaded, created_at) "
      "SELECT $1, id, s, 4 * 1073741824::bigint, now() FROM databases, (VALUES ('uploaded'), ('uploading')) v(s) "
      "WHERE tenant_id = $1");
  const Answer a = api(token("operator"));
  ASSERT_EQ(a.status, 200) << a.body;
  // Stored: 10 + 1 + 20 + 4 GiB, locked: 10 + 2 + 5 GiB; days: 10 GiB
  // yesterday, 24 GiB today.
  EXPECT_TRUE(has(a.body, R"({"used_bytes":37580963840,"worm_locked_bytes":18253611008,)")) << a.body;
  // The running sums are 10 and 34 GiB, so growth is 24 GiB a day. 100 - 35 = 65 GiB are free, and
  // 65 / 24 = 2.7 is given as 3 days.
  EXPECT_TRUE(has(a.body, R"("daily_growth_bytes":25769803776,"days_until_full":3,)")) << a.body;
}

TEST_F(ForecastPage, DaysUntilFullOnThePage) {
  struct Case {
    const char* what;
    int64_t quota;
    std::vector<std::pair<int, int64_t>> backups;  // days ago, bytes
    std::string pill;
  };
  // With 60 GiB used and 25 GiB a day, 9940 / 25 = 397.6 shows as 398 and 640 / 25 = 25.6 as 26.
  // Two days of 0 bytes give a slope of 0 and thus no day count. Without a quota the page says so,
  // even though the data grows.
  const std::vector<Case> cases = {
      {"far ahead", 10000 * kGiB, {{2, 10 * kGiB}, {1, 20 * kGiB}, {0, 30 * kGiB}}, "pill-success\">398<"},
      {"within a month", 700 * kGiB, {{2, 10 * kGiB}, {1, 20 * kGiB}, {0, 30 * kGiB}}, "pill-warning\">26<"},
      {"no growth with a quota", 100 * kGiB, {{1, 0}, {0, 0}}, "pill-success\">Stabil<"},
      {"no quota", 0, {{1, kGiB}, {0, kGiB}}, "pill-neutral\">Keine Quota gesetzt<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both tables are emptied so that a case sees its own backups and a single target. Snapshots
    // of earlier cases stay, which is harmless because growth is computed from backups.
    exec("DELETE FROM backups WHERE tenant_id = $1");
    exec("DELETE FROM storage_targets WHERE tenant_id = $1");
    target(c.quota);
    for (const auto& [days, bytes] : c.backups) backup(days, bytes);
    Browser b = signedIn(routes_, admin);
    const Answer page = b.get("/admin/storage-forecast");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(has(page.body, c.pill)) << page.body;
  }
  // Relies on the last case of the loop, whose target without a quota is still in place; only the
  // language changes.
  Browser en = signedIn(routes_, admin);
  en.jar["lang"] = "en";
  EXPECT_TRUE(has(en.get("/admin/storage-forecast").body, "pill-neutral\">No quota set<"));
}

TEST_F(ForecastPage, TheQuotaFormStoresBytesAndAudits) {
  target(0);
  struct Case {
    const char* value;
    const char* unit;
    std::string location;
    int64_t stored;
  };
  // The cases build on each other: a refused form must leave the 1610612736 bytes (1.5 GiB) of the
  // first one in place, and the empty value at the end resets them to 0.
  const std::vector<Case> cases = {
      {"1,5", "GiB", "/admin/storage-forecast?success=quota_saved", 1610612736},
      {"-1", "GiB", "/admin/storage-forecast?error=invalid_quota", 1610612736},
      {"2", "gib", "/admin/storage-forecast?error=invalid_quota", 1610612736},
      {"", "TiB", "/admin/storage-forecast?success=quota_saved", 0},
  };
  Browser b = signedIn(routes_, admin);
  b.get("/admin/storage-forecast");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.unit);
    http::Values form;
    form.add("quota_value", c.value);
    form.add("quota_unit", c.unit);
    const Answer a = b.submit("/admin/storage-forecast/quota", form);
    EXPECT_EQ(a.status, 303) << a.body;
    EXPECT_EQ(a.location(), c.location);
    EXPECT_EQ(value<int64_t>("SELECT quota_bytes FROM storage_targets WHERE tenant_id = $1"), c.stored);
  }
  // Four forms were sent but two entries are expected: the refused ones leave no audit record.
  EXPECT_EQ(value<std::string>("SELECT string_agg(details->>'quota_bytes', ',' ORDER BY id) FROM audit_log "
                               "WHERE tenant_id = $1 AND action = 'storage_forecast.quota.save'"),
            "1610612736,0");
  // Without the form token nothing changes.
  http::Values forged;
  // The values themselves are valid, so the 403 can't come from the quota check. The 0 read
  // afterwards is what the last case stored.
  forged.add("quota_value", "9");
  forged.add("quota_unit", "GiB");
  EXPECT_EQ(b.post("/admin/storage-forecast/quota", forged).status, 403);
  EXPECT_EQ(value<int64_t>("SELECT quota_bytes FROM storage_targets WHERE tenant_id = $1"), 0);
  // The stored quota comes back in its largest unit.
  exec("UPDATE storage_targets SET quota_bytes = 1536 * 1048576 WHERE tenant_id = $1");
  // 1536 MiB are 1.5 GiB. The field's value is written with a point, unlike the German texts of
  // the page.
  EXPECT_TRUE(has(b.get("/admin/storage-forecast").body, R"(step="0.1" value="1.5")"));
}

// Calls the evaluation directly, with a recording function in place of the real hand-off.
TEST_F(ForecastPage, TheAlertFiresOnlyWithinTheThreshold) {
  struct Fired {
    std::string ref, label, message;
    int64_t rule;
  };
  std::vector<Fired> fired;
  // The hand-off gets string views, so the texts are copied into strings that can outlive the
  // call. The lambda refers to the local vector and must not be called after the test body ends.
  forecast_->setAlertFiring([&fired](const Context&, const UUID&, const authifadapter::alertRule& rule,
                                     std::string_view ref, std::string_view label, std::string_view message) {
    fired.push_back({std::string(ref), std::string(label), std::string(message), rule.ID});
  });
  authifadapter::alertRule rule;
  rule.ID = 7;
  rule.RuleType = "storage_forecast_full";
  target(1000 * kGiB);
  growingDays();
  // 940 GiB are free, and 940 / 25 = 37.6 days is beyond the threshold of 14, so nothing fires.
  forecast_->evaluateStorageForecastFull(ctx(), admin.tenant, rule);
  EXPECT_TRUE(fired.empty());
  exec("UPDATE storage_targets SET quota_bytes = 100 * 1073741824::bigint WHERE tenant_id = $1");
  forecast_->evaluateStorageForecastFull(ctx(), admin.tenant, rule);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].ref, "storage:forecast");
  EXPECT_EQ(fired[0].label, "Storage");
  EXPECT_EQ(fired[0].rule, 7);
  // The message counts in steps of 1024 although it says GB: 60 GiB appear as 60.0.
  EXPECT_EQ(fired[0].message,
            "Storage-Prognose: Ziel in 2 Tagen voll (Verbrauch 60.0 GB, Zuwachs 25.0 GB/Tag, Schwelle 14 Tage)");
  // The evaluation that did not fire recorded its snapshot as well.
  EXPECT_EQ(snapshots(), 2);
}

TEST(ForecastQuota, TextsAndBytes) {
  struct In {
    const char* value;
    const char* unit;
    int64_t bytes;
    std::string err;
  };
  // An empty or blank value is accepted before the unit matters, hence "gib" passes there and
  // fails with "2". Errors quote the value after the first comma became a point, as in "1.5,5".
  // 1e30 is a finite number, but as TiB it far exceeds an int64_t.
  for (const In& c : std::vector<In>{
           {"1,5", "GiB", 1610612736, ""},
           {" 1,5 ", "GiB", 1610612736, ""},
           {"2", "TiB", int64_t(2) << 40, ""},
           {"0.5", "MiB", 524288, ""},
           {"", "gib", 0, ""},
           {"   ", "TiB", 0, ""},
           {"0", "GiB", 0, ""},
           {"-1", "GiB", 0, "ungültige Quota \"-1\""},
           {"1,5,5", "GiB", 0, "ungültige Quota \"1.5,5\""},
           {"abc", "GiB", 0, "ungültige Quota \"abc\""},
           {"inf", "GiB", 0, "ungültige Quota \"inf\""},
           {"nan", "GiB", 0, "ungültige Quota \"nan\""},
           {"1e30", "TiB", 0, "ungültige Quota \"1e30\""},
           {"2", "gib", 0, "unbekannte Quota-Einheit \"gib\""},
           {"2", "KiB", 0, "unbekannte Quota-Einheit \"KiB\""},
       }) {
    SCOPED_TRACE(std::string(c.value) + " " + c.unit);
    auto got = quotaBytesFromInput(c.value, c.unit);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  struct Out {
    int64_t bytes;
    std::string value, unit;
  };
  // Zero and negative quotas both read as none. 512 KiB is below the smallest unit and so becomes
  // a fraction of it, 0.5 MiB.
  for (const Out& c : std::vector<Out>{{0, "", "GiB"},
                                       {-1, "", "GiB"},
                                       {1536 * (int64_t(1) << 20), "1.5", "GiB"},
                                       {512 * 1024, "0.5", "MiB"},
                                       {int64_t(3) << 40, "3", "TiB"},
                                       {int64_t(1) << 30, "1", "GiB"}}) {
    EXPECT_EQ(quotaInput(c.bytes), std::make_pair(c.value, c.unit)) << c.bytes;
  }
  // A quota entered with many decimals reads back as the same bytes.
  auto stored = quotaBytesFromInput("1.1", "GiB");
  // 1.1 GiB is 1181116006.4 bytes, stored as 1181116006. The quotient is then slightly below 1.1,
  // so the text may differ from what was typed, but it must lead to the same bytes.
  ASSERT_TRUE(stored.ok());
  const auto [v, unit] = quotaInput(*stored);
  EXPECT_EQ(quotaBytesFromInput(v, unit).value(), *stored);
}

TEST(ForecastHistory, OneLinePerDayNewestFirst) {
  auto at = [](const char* local) {
    // Zeroed first because strptime fills in just the fields its format names.
    std::tm tm{};
    ::strptime(local, "%Y-%m-%d %H:%M", &tm);
    // Lets mktime work out whether daylight saving time applies, so the local clock time is kept
    // in any time zone.
    tm.tm_isdst = -1;
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  };
  // Newest first, as the function requires. The two rows of 9 March must merge into the one from
  // 23:50, and the last day count doesn't fit in 32 bits.
  const std::vector<forecastHistoryRow> rows = {
      {at("2026-03-09 23:50"), 3 * kGiB, 0, -kGiB, std::nullopt},
      {at("2026-03-09 08:00"), 2 * kGiB, 0, kGiB, 4},
      {at("2026-03-08 12:00"), 1536, kGiB, 512, int64_t{3000000000}},
  };
  const auto lines = dailyForecastHistory("de", rows);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].MeasuredAt, "09.03.2026");
  EXPECT_EQ(lines[0].UsedBytes, "3,0 GiB");
  // The growth of -1 GiB is shown as 0 B, not as a negative amount.
  EXPECT_EQ(lines[0].DailyGrowthBytes, "0 B");
  EXPECT_EQ(lines[0].DaysUntilFull, "—");
  EXPECT_EQ(lines[1].MeasuredAt, "08.03.2026");
  EXPECT_EQ(lines[1].UsedBytes, "1,5 KiB");
  EXPECT_EQ(lines[1].WormLockedBytes, "1,0 GiB");
  EXPECT_EQ(lines[1].DaysUntilFull, "3000000000");
  EXPECT_EQ(dailyForecastHistory("en", rows)[1].UsedBytes, "1.5 KiB");
}

}  // namespace
}  // namespace pellomar::api
