// The metrics endpoint: the float layout and rounding, the exact text for an
// empty tenant with and without an election, a seeded tenant's samples, and
// a scrape that fails when a source cannot be read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/metrics/metrics_routes.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/metric_store.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;

// The cases sit on both sides of each switch in layout. 999999 has decimal exponent 5 and stays
// plain, while 1e6 has exponent 6 and becomes "1e+06"; 0.0001 has exponent -4 and stays plain,
// while 0.00001 has -5 and becomes "1e-05". 0.1 + 0.2 needs all 17 digits, so a layout with a
// fixed lower precision would fail there.
TEST(MetricFloat, ShortestRoundTripWithExponentOutsideMinusFourToSix) {
  struct Case {
    double v;
    std::string text;
  } cases[] = {
      {1734567890, "1.73456789e+09"},  // a Unix time keeps every digit
      {1734567891, "1.734567891e+09"},
      {90, "90"},
      {-1, "-1"},
      {0, "0"},
      {2, "2"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1.5e-300, "1.5e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    const std::string got = formatMetricFloat(c.v);
    EXPECT_EQ(got, c.text);
    // NaN compares unequal even to itself, so the read-back check is limited to finite values; the
    // three others are covered by their text alone.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::stod(got), c.v) << got;  // reads back to the same double
    }
  }
}

// Two cases tell this rounding from its neighbours: 2.5 s must give 3, where rounding halves to
// even gives 2, and -1.5 s must give -2, where adding a half and taking the floor gives -1.
TEST(MetricFloat, AgesRoundHalvesAwayFromZero) {
  const TimePoint t0{std::chrono::seconds(1700000000)};
  struct Case {
    std::chrono::milliseconds later;
    double seconds;
  } cases[] = {
      {std::chrono::milliseconds(1500), 2}, {std::chrono::milliseconds(400), 0},
      {std::chrono::milliseconds(2500), 3}, {std::chrono::milliseconds(-1500), -2},
      {std::chrono::milliseconds(0), 0},    {std::chrono::milliseconds(90'000), 90},
  };
  for (const Case& c : cases) {
    // The offset in milliseconds is printed on failure, since the seconds alone do not tell which
    // case it was.
    EXPECT_EQ(roundedSecondsBetween(t0, t0 + c.later), c.seconds) << c.later.count();
  }
}

// The text an empty tenant gets, family by family.
const char kEmptyTenant[] =
    "# HELP pellomar_backup_last_success_timestamp_seconds Unix timestamp of the last successful backup per "
    "database.\n"
    "# TYPE pellomar_backup_last_success_timestamp_seconds gauge\n"
    "# HELP pellomar_backup_age_seconds Seconds since the last successful backup per database.\n"
    "# TYPE pellomar_backup_age_seconds gauge\n"
    "# HELP pellomar_drill_last_ok Whether the last drill succeeded (1=ok, 0=failed, -1=never).\n"
    "# TYPE pellomar_drill_last_ok gauge\n"
    "# HELP pellomar_restore_test_last_ok Whether the last restore-test succeeded (1=ok, 0=failed, -1=never).\n"
    "# TYPE pellomar_restore_test_last_ok gauge\n"
    "# HELP pellomar_agent_online Whether the agent sent a heartbeat within the last 5 minutes (1=online, "
    "0=offline).\n"
    "# TYPE pellomar_agent_online gauge\n"
    "# HELP pellomar_agent_heartbeat_lag_seconds Seconds since the agent's last heartbeat (-1 = never).\n"
    "# TYPE pellomar_agent_heartbeat_lag_seconds gauge\n"
    "# HELP pellomar_jobs Number of recent jobs grouped by status.\n"
    "# TYPE pellomar_jobs gauge\n"
    "# HELP pellomar_alerts_undelivered Number of recent alert firings that were not delivered, grouped by "
    "severity.\n"
    "# TYPE pellomar_alerts_undelivered gauge\n"
    "pellomar_alerts_undelivered{severity=\"critical\"} 0\n"
    "pellomar_alerts_undelivered{severity=\"warning\"} 0\n"
    "pellomar_alerts_undelivered{severity=\"info\"} 0\n"
    "# HELP pellomar_enrollment_total Number of agent enrollments by result (success, invalid, expired, used).\n"
    "# TYPE pellomar_enrollment_total counter\n"
    "pellomar_enrollment_total{result=\"success\"} 0\n"
    "pellomar_enrollment_total{result=\"invalid\"} 0\n"
    "pellomar_enrollment_total{result=\"expired\"} 0\n"
    "pellomar_enrollment_total{result=\"used\"} 0\n"
    "# HELP pellomar_backup_completed_total Number of completed backups by engine and result (success, failed).\n"
    "# TYPE pellomar_backup_completed_total counter\n";

// Gives each test a core with one seeded admin, the metrics routes mounted as a handler, and an
// API token of that admin's tenant. Tests insert rows for admin.tenant, call scrape() and compare
// either the whole body or the lines that samples() picks out of it.
class MetricsRoute : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before core() is used on a half-built fixture.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
    metrics_ = std::make_unique<MetricsRoutes>(core());
    routes_ = routesOf({metrics_->routes()});
    token_ = "pmt_metrics_admin";
    // The store is given the SHA-256 hex of the token and its first eight characters, "pmt_metr";
    // the full token stays in token_, because scrape() has to send it as the bearer credential.
    auto made =
        core().svc().apiTokens().CreateAPIToken(ctx(), admin.tenant, "scraper", platform::crypto::sha256_hex(token_),
                                                "pmt_metr", "admin", admin.id, std::nullopt);
    // Without a stored token every scrape would be turned away, so a failure here ends the test
    // before it reports misleading metric mismatches.
    ASSERT_TRUE(made.ok()) << made.error().message();
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the handler goes before the MetricsRoutes it was
    // built from, and that goes before the core it holds a reference to.
    routes_ = nullptr;
    metrics_.reset();
    // SeededTenant hands the core a FakeClock that is a local of the test body and is gone once
    // TearDown runs, so the real clock is put back before the base class does its own teardown.
    core().setClock(real_clock());
    CoreTest::TearDown();
  }
  Answer scrape() {
    // A new Browser for each scrape, with the token as the only credential passed, so consecutive
    // scrapes in one test share just the core and the database.
    Browser script(routes_);
    return script.get("/metrics", {{"Authorization", "Bearer " + token_}});
  }
  // The sample lines of the answer (no HELP or TYPE lines).
  static std::vector<std::string> samples(const std::string& body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      // The empty check comes first so that line[0] reads a real character. getline has already
      // dropped the newline, so callers compare against text without one.
      if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
  }
  // Compares whole lines, value included: a wanted "... 2" is not satisfied by "... 20", and a
  // change in label order counts as a miss.
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  authifadapter::testing::SeededUser admin;
  std::unique_ptr<MetricsRoutes> metrics_;
  http::Handler routes_;
  std::string token_;
};

// Compares the complete body, so an added family, a changed help text or another order of families
// fails here even when each sample is right. Families without rows still show their HELP and TYPE
// lines, and the fixed severities and enrollment results show 0.
TEST_F(MetricsRoute, EmptyTenantWithAndWithoutElection) {
  Answer plain = scrape();
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(plain.body, kEmptyTenant);

  // The routes were built in SetUp, before any election was set. The change showing up in the next
  // scrape proves that the election is looked up per request and not when the routes are made.
  core().SetHA(std::make_shared<testing::FixedElection>(false));
  Answer standby = scrape();
  ASSERT_EQ(standby.status, 200);
  // An election only appends its two families after the unchanged text. Without one they are
  // absent altogether, which differs from a standby's role of 0.
  EXPECT_EQ(standby.body, std::string(kEmptyTenant) +
                              "# HELP pellomar_ha_role Whether this node is the HA leader (1=leader, 0=standby).\n"
                              "# TYPE pellomar_ha_role gauge\n"
                              "pellomar_ha_role{node_id=\"node-test\"} 0\n"
                              "# HELP pellomar_ha_failovers_total Number of leadership takeovers performed by this "
                              "node.\n"
                              "# TYPE pellomar_ha_failovers_total counter\n"
                              "pellomar_ha_failovers_total{node_id=\"node-test\"} 0\n");

  core().SetHA(std::make_shared<testing::FixedElection>(true));
  // For the leader only the role sample is compared; the rest of the text was pinned by the two
  // scrapes above.
  EXPECT_TRUE(has(samples(scrape().body), "pellomar_ha_role{node_id=\"node-test\"} 1"));
}

// Fills the sources with rows chosen at their edge cases, scrapes once under a frozen clock and
// checks the resulting lines.
TEST_F(MetricsRoute, SeededTenant) {
  // Cut to whole seconds so that the offsets below stay exact: PostgreSQL keeps microseconds, and
  // a finer remainder lost in storage could push a 90.5 s age or a 300 s heartbeat off its
  // boundary.
  const TimePoint now = std::chrono::time_point_cast<std::chrono::seconds>(real_clock().now());
  FakeClock clock(now);
  // With the clock frozen, the time the inserts take does not age the rows; otherwise a-300 would
  // drift past the 300 s window before the scrape.
  core().setClock(clock);
  const UUID t = admin.tenant;
  // Turns an age into a point in time before the frozen now; whole seconds convert to milliseconds
  // implicitly.
  const auto at = [&](std::chrono::milliseconds before) { return now - before; };

  // A name that needs escaping, with a backup 90.5 s old; one never backed up.
  const UUID odd =
      value<UUID>("INSERT INTO databases (tenant_id, name, engine) VALUES ($1, $2, 'postgresql') RETURNING id", t,
                  std::string("we\"ird\\name\nx"));
  const UUID never =
      value<UUID>("INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'never', 'mariadb') RETURNING id", t);
  // The failed backup is newer (30 s) than the successful one (90.5 s). The expected age of 91
  // therefore also shows that a failure does not count as the last success.
  exec(
      "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes) "
      "VALUES ($1, $2, 'success', $3, $3, $3, 10), ($1, $2, 'failed', $4, $4, $4, 0)",
      t, odd, at(std::chrono::milliseconds(90'500)), at(std::chrono::milliseconds(30'000)));
  (void)never;

  // Heartbeats exactly 300 s, 301 s and 1.5 s old, and none.
  struct agentSeen {
    std::string id;
    std::optional<TimePoint> seen;
  } agents[] = {{"a-300", at(std::chrono::seconds(300))},
                {"a-301", at(std::chrono::seconds(301))},
                {"a-fresh", at(std::chrono::milliseconds(1500))},
                {"a-never", std::nullopt}};
  // The empty optional of a-never leaves last_seen_at without a time, which must come out as
  // offline with a lag of -1 and not as some huge age.
  for (const agentSeen& a : agents) {
    exec(
        "INSERT INTO agents (id, tenant_id, hostname, lifecycle_status, last_seen_at) VALUES ($1, $2, $3, 'active', "
        "$4)",
        a.id, t, "host-" + a.id, a.seen);
  }

  // Undelivered firings of one known and one unknown severity.
  const int64_t channel = value<int64_t>(
      "INSERT INTO alert_channels (tenant_id, name, type, webhook_url) VALUES ($1, 'c', 'webhook', "
      "'https://hooks.example.com/x') RETURNING id",
      t);
  // The history rows below refer to both the channel and this rule, so these two are inserted
  // first.
  const int64_t rule = value<int64_t>(
      "INSERT INTO alert_rules (tenant_id, name, rule_type, channel_id) VALUES ($1, 'r', 'backup_failed', $2) "
      "RETURNING id",
      t, channel);
  // Three critical firings, one of them delivered, must count as 2. The unknown severity "page-me"
  // must get a line of its own with 1, next to the fixed severities that stay at 0.
  exec(
      "INSERT INTO alert_history (tenant_id, rule_id, channel_id, rule_type, object_ref, severity, message, "
      "delivered) VALUES ($1, $2, $3, 'backup_failed', 'x', 'critical', 'm', false), "
      "($1, $2, $3, 'backup_failed', 'x', 'critical', 'm', false), "
      "($1, $2, $3, 'backup_failed', 'x', 'critical', 'm', true), "
      "($1, $2, $3, 'backup_failed', 'x', 'page-me', 'm', false)",
      t, rule, channel);

  // Counters, with an enrollment row under labels the scrape never shows.
  for (int i = 0; i < 2; ++i) {
    // The list alternates label names and values. Two calls with the same labels must add up in
    // one sample with the value 2, not yield two samples.
    ASSERT_TRUE(core()
                    .svc()
                    .metrics()
                    .IncrMetricCounter(ctx(), t, "pellomar_backup_completed_total",
                                       {"engine", "postgresql", "result", "success"})
                    .ok());
  }
  ASSERT_TRUE(core().svc().metrics().IncrMetricCounter(ctx(), t, "pellomar_enrollment_total", {"result", "used"}).ok());
  // Written by SQL to get a label set with an extra x beside result. If the scrape matched on
  // result alone, success would read 7; the list below expects 0.
  exec(
      "INSERT INTO metric_counters (tenant_id, name, labels, value) VALUES "
      "($1, 'pellomar_enrollment_total', '{result=\"success\",x=\"y\"}', 7)",
      t);

  Answer a = scrape();
  ASSERT_EQ(a.status, 200) << a.body;
  const std::vector<std::string> lines = samples(a.body);
  // The raw string holds the escaped form as it appears in the text: the name's quote, backslash
  // and newline become a backslash followed by a quote, a backslash or the letter n, which keeps
  // the sample on one line.
  const std::string oddLabel = R"(database="we\"ird\\name\nx")";
  // The timestamp is cut to whole seconds while the age is rounded. With now at 1700000000 the
  // backup lies at 1699999909.5, so the timestamp is 1699999909, written "1.699999909e+09", and
  // the age of 90.5 becomes 91.
  const std::string lastSuccess = formatMetricFloat(static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(at(std::chrono::milliseconds(90'500)).time_since_epoch())
          .count()));
  // The -1 lines stand for "never happened". Heartbeats of 300 s and 301 s pin the online window
  // as inclusive, and 1.5 s gives a lag of 2 by the same rounding as the backup age.
  for (const std::string& want : std::vector<std::string>{
           "pellomar_backup_last_success_timestamp_seconds{database=\"never\",engine=\"mariadb\"} -1",
           "pellomar_backup_last_success_timestamp_seconds{" + oddLabel + ",engine=\"postgresql\"} " + lastSuccess,
           "pellomar_backup_age_seconds{database=\"never\",engine=\"mariadb\"} -1",
           "pellomar_backup_age_seconds{" + oddLabel + ",engine=\"postgresql\"} 91",
           "pellomar_drill_last_ok{database=\"never\"} -1",
           "pellomar_restore_test_last_ok{" + oddLabel + "} -1",
           "pellomar_agent_online{agent_id=\"a-300\",hostname=\"host-a-300\"} 1",
           "pellomar_agent_online{agent_id=\"a-301\",hostname=\"host-a-301\"} 0",
           "pellomar_agent_online{agent_id=\"a-fresh\",hostname=\"host-a-fresh\"} 1",
           "pellomar_agent_online{agent_id=\"a-never\",hostname=\"host-a-never\"} 0",
           "pellomar_agent_heartbeat_lag_seconds{agent_id=\"a-300\"} 300",
           "pellomar_agent_heartbeat_lag_seconds{agent_id=\"a-301\"} 301",
           "pellomar_agent_heartbeat_lag_seconds{agent_id=\"a-fresh\"} 2",
           "pellomar_agent_heartbeat_lag_seconds{agent_id=\"a-never\"} -1",
           "pellomar_alerts_undelivered{severity=\"critical\"} 2",
           "pellomar_alerts_undelivered{severity=\"page-me\"} 1",
           "pellomar_alerts_undelivered{severity=\"warning\"} 0",
           "pellomar_alerts_undelivered{severity=\"info\"} 0",
           "pellomar_enrollment_total{result=\"success\"} 0",
           "pellomar_enrollment_total{result=\"used\"} 1",
           "pellomar_backup_completed_total{engine=\"postgresql\",result=\"success\"} 2",
       }) {
    EXPECT_TRUE(has(lines, want)) << want << "\n" << a.body;
  }
  // Every sample line is one name, one label set and one value: nothing in a
  // label value broke the line.
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("pellomar_", 0), 0u) << line;
  // has() would also pass if a series appeared twice, so the critical lines are counted: the fixed
  // severity and the group found in the history must merge into one sample.
  int critical = 0;
  for (const std::string& line : lines)
    critical += line.rfind("pellomar_alerts_undelivered{severity=\"critical\"}", 0) == 0;
  EXPECT_EQ(critical, 1);
  // Both backups are recent jobs, counted by status.
  EXPECT_TRUE(has(lines, "pellomar_jobs{status=\"success\"} 1")) << a.body;
  EXPECT_TRUE(has(lines, "pellomar_jobs{status=\"failed\"} 1")) << a.body;
}

TEST_F(MetricsRoute, UnreadableSourceFailsTheScrape) {
  // Each source in turn: the scrape never answers a partial text.
  for (const char* table : {"metric_counters", "alert_history", "agents"}) {
    SCOPED_TRACE(table);
    exec(std::string("ALTER TABLE ") + table + " RENAME TO gone_for_the_test");
    Answer a = scrape();
    // Renamed back before anything is checked, and the checks do not abort, so a failed
    // expectation leaves the schema whole for the next table.
    exec(std::string("ALTER TABLE gone_for_the_test RENAME TO ") + table);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.text(),
              R"({"error":{"code":"internal","message":"Metriken konnten nicht geladen werden.","retryable":false}})");
    // The error body carries no metric name either, so no samples were written before the failure
    // was noticed.
    EXPECT_EQ(a.body.find("pellomar_"), std::string::npos);
  }
  // With the tables back in place the same scrape succeeds, which ties the failures above to the
  // missing tables and not to the token or the routes.
  EXPECT_EQ(scrape().status, 200);
}

}  // namespace
}  // namespace pellomar::api
