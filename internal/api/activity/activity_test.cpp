// The activity page and its events route, through the feature's route
// table over a migrated database, at a fixed current time.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/api/activity/activity_routes.hpp"
#include "internal/api/core/core_testing.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::CoreTest;

// Noon UTC, so the default window opens at 2026-02-28T12:00:00Z and the widest one at
// 2026-02-22T12:00:00Z. The literal dates in the tests below are counted from here.
const TimePoint kNow = TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() + 12h);

// Puts the feature's routes over the core that CoreTest builds, with one owner and one database in
// the owner's tenant. Tests write rows straight into the tables and read them back through the
// routes.
class ActivityPages : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The events route takes its current time from the core's clock, so the window and the printed
    // times follow kNow.
    core().setClock(clock_);
    activity_ = std::make_unique<ActivityRoutes>(core());
    owner_ = seed("owner@example.com", "owner");
    // The markup characters in the name let the byte-for-byte test show how labels are escaped in
    // the JSON.
    db_ = *test::seed_database(pool(), ctx(), {.tenant = owner_.tenant, .name = "<b>shop</b> & co"});
  }
  void TearDown() override {
    // The routes object holds a reference to the core, so it goes before the base class tears down
    // its part.
    activity_.reset();
    CoreTest::TearDown();
  }
  Browser as(const authifadapter::testing::SeededUser& u) { return signedIn(routesOf({activity_->routes()}), u); }
  // Writes one time to both created_at and started_at. A failed insert is recorded and yields a
  // default UUID, since ASSERT macros cannot be used in a function that returns a value.
  UUID backup(const std::string& status, TimePoint created) {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, created_at, started_at) "
                                       "VALUES ($1, $2, $3, $4, $4) RETURNING id",
                                       owner_.tenant, db_, status, created);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // A failure here ends this helper but not the test that called it.
  void exec(const std::string& sql) {
    auto r = pool().exec(ctx(), sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  base::FakeClock clock_{kNow};
  std::unique_ptr<ActivityRoutes> activity_;
  authifadapter::testing::SeededUser owner_;
  UUID db_;
};

TEST_F(ActivityPages, EventsAnswerByteForByte) {
  Browser b = as(owner_);
  Answer empty = b.get("/admin/activity/events");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "{\"events\":[]}\n");
  EXPECT_EQ(empty.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty.headers.get("Cache-Control"), "no-store");

  // A running backup (no detail) and an agent never seen (a detail and its
  // id); neither carries a database id.
  const UUID id = backup("running", kNow - 90s - 500ms);
  // This agent has no heartbeat time, so its event is stamped with the current time and comes
  // ahead of the backup.
  auto n = pool().exec_params(ctx(), "INSERT INTO agents (id, tenant_id, hostname) VALUES ('a-1', $1, 'db1')",
                              owner_.tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  Answer two = b.get("/admin/activity/events");
  ASSERT_EQ(two.status, 200) << two.body;
  // The order is newest first. The backup lies 90.5 seconds before noon, at 11:58:29.5, and the
  // fraction is cut off, not rounded.
  EXPECT_EQ(two.body,
            "{\"events\":["
            "{\"time\":\"2026-03-01T12:00:00Z\",\"level\":\"warn\",\"source\":\"agent\",\"source_id\":\"a-1\","
            "\"label\":\"Agent ohne Heartbeat: db1\",\"detail\":\"nie gesehen\",\"agent_id\":\"a-1\"},"
            "{\"time\":\"2026-03-01T11:58:29Z\",\"level\":\"running\",\"source\":\"backup\",\"source_id\":\"" +
                id.str() +
                "\",\"label\":\"Backup: \\u003cb\\u003eshop\\u003c/b\\u003e \\u0026 co\"}"
                "]}\n");
}

TEST_F(ActivityPages, WindowFollowsSinceWithinAWeek) {
  const UUID hours20 = backup("running", kNow - 20h);
  const UUID hours30 = backup("running", kNow - 30h);
  const UUID days6 = backup("running", kNow - 6 * 24h);
  // Lies beyond the seven-day limit, so no case expects it and its id is not kept.
  backup("running", kNow - 8 * 24h);
  struct Case {
    const char* query;
    std::vector<UUID> shown;
  };
  // The default window opens 24 hours back and leaves out the 30-hour backup, made at 06:00 UTC on
  // 28 February. The case with an offset starts at 05:00:00.25 UTC and includes it; with the
  // offset ignored, the start would be 06:00:00.25 and miss it. The plus sign is written %2B
  // because a bare one in a query reads as a space.
  const Case cases[] = {
      {"", {hours20}},
      {"?since=yesterday", {hours20}},
      {"?since=", {hours20}},
      {"?since=2026-02-28T00:00:00Z", {hours20, hours30}},
      {"?since=2026-02-28T06:00:00.250%2B01:00", {hours20, hours30}},  // 05:00:00.25 UTC
      {"?since=2026-02-01T00:00:00Z", {hours20, hours30, days6}},      // a month back: a week
      {"?since=2027-01-01T00:00:00Z", {}},                             // later than now: now
  };
  Browser b = as(owner_);
  for (const Case& c : cases) {
    Answer a = b.get(std::string("/admin/activity/events") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    std::string want;
    for (const UUID& u : c.shown) want += u.str() + ",";
    std::string got;
    // The marker is 13 characters long and a UUID's text 36. Stepping past the marker keeps the
    // next search from finding the same one again. Joining the ids in body order makes the
    // comparison cover order as well as content.
    for (size_t at = 0; (at = a.body.find("\"source_id\":\"", at)) != std::string::npos;) {
      at += 13;
      got += a.body.substr(at, 36) + ",";
    }
    EXPECT_EQ(got, want) << c.query;
  }
  // The level travels to the store.
  Answer queued = b.get("/admin/activity/events?level=queued");
  // The backups above are all running, so another level leaves an empty list, not an error.
  EXPECT_EQ(queued.body, "{\"events\":[]}\n");
}

// A member scoped to one database sees its events behind the newest 200 of
// the tenant's other databases.
TEST_F(ActivityPages, AScopedMemberSeesItsDatabasesEventsBehindNewerOnesOfOthers) {
  // Ten hours back, while the other database's 250 backups lie 1 to 250 minutes back. Cutting to
  // 200 before applying the scope would lose this one.
  const UUID old = backup("running", kNow - 10h);
  const UUID other = *test::seed_database(pool(), ctx(), {.tenant = owner_.tenant, .name = "other"});
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO backups (tenant_id, database_id, status, created_at, started_at) "
                               "SELECT $1, $2, 'running', $3::timestamptz - i * interval '1 minute', "
                               "$3::timestamptz - i * interval '1 minute' FROM generate_series(1, 250) i",
                               owner_.tenant, other, kNow)
                  .ok());
  const auto scoped = seed_user({.tenant = owner_.tenant, .email = "scoped@example.com", .role = "operator"});
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_type, scope_id) "
                               "VALUES ($1, $2, 'database', $3)",
                               scoped.id, owner_.tenant, db_)
                  .ok());
  Answer a = as(scoped).get("/admin/activity/events");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(old.str()), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("Backup: other"), std::string::npos);
}

TEST_F(ActivityPages, FailuresAndGuards) {
  // Takes away a table the store's query needs, to make it fail. The name is restored before the
  // checks, so the later requests meet a whole schema.
  exec("ALTER TABLE pitr_jobs RENAME TO pitr_jobs_moved");
  Answer failed = as(owner_).get("/admin/activity/events");
  exec("ALTER TABLE pitr_jobs_moved RENAME TO pitr_jobs");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"Events konnten nicht geladen werden.\"}\n");
  EXPECT_EQ(failed.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // Both routes ask for activity.read, which this role lacks. A browser without a session is
  // redirected instead of refused.
  auto viewer = seed("viewer@example.com", "viewer");
  EXPECT_EQ(as(viewer).get("/admin/activity/events").status, 403);
  EXPECT_EQ(as(viewer).get("/admin/activity").status, 403);
  EXPECT_EQ(Browser(routesOf({activity_->routes()})).get("/admin/activity").status, 303);
}

// The page holds no events itself, so the loading text and the address its script polls must be in
// the markup.
TEST_F(ActivityPages, PageStartsLoading) {
  Answer page = as(owner_).get("/admin/activity");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const char* text :
       {"Aktivität", "Abgeleitet aus Console-Daten — kein Agent-Rohlog.", "Lade Ereignisse…", "aria-live=\"polite\"",
        "value=\"backup_request\">Sofort-Backup", "/admin/activity/events"}) {
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  }
  // In English the page's texts are English.
  Browser en = as(owner_);
  // The language follows this cookie, set here for this browser alone.
  en.jar["lang"] = "en";
  const std::string english = en.get("/admin/activity").body;
  for (const char* text : {"Severity", "Loading events…", "value=\"backup_request\">Immediate backup"}) {
    EXPECT_NE(english.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(english.find("Schweregrad"), std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
