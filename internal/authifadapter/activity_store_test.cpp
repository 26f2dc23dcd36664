// The activity feed's five sources and their merge, over a migrated
// database, at a fixed current time.
#include "internal/authifadapter/activity_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "internal/platform/base/format.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using namespace std::chrono_literals;
using std::nullopt;
using OptTime = std::optional<TimePoint>;

// Noon UTC on 1 March 2026. The tests pass it to the store as `now`, so ages and formatted times
// come out the same whatever the real clock says.
const TimePoint kNow = TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() + 12h);
// The default window opens at 2026-02-28 12:00 UTC.
const TimePoint kSince = kNow - 24h;

TimePoint ago(Duration d) { return kNow - d; }

// Each test writes rows straight into the source tables with times it chooses, then reads the feed
// through ActivityStore. The insert helpers and the readers share tenant_, so a test sees only the
// rows written since that tenant was seeded. Helpers that return an id report a failed insert with
// EXPECT and hand back an empty id, because ASSERT can only be used in a function returning void.
class Activity : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A fatal assertion in the base SetUp ends only that function. Without this check the
    // statements below would run although the database was not set up.
    if (HasFatalFailure()) return;
    // Times in details are the console's zone; the test fixes it.
    if (const char* tz = ::getenv("TZ")) savedTZ_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Statuses that agents of other versions report pass the check the
    // schema has today.
    exec("ALTER TABLE backups DROP CONSTRAINT IF EXISTS backups_status_check");
    tenant_ = seed_tenant();
  }
  void TearDown() override {
    // The zone belongs to the whole process, so later tests would inherit it. It goes back to the
    // saved value, or is unset where there was none, and tzset makes the C library read it again.
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    ConsoleDBTest::TearDown();
  }

  // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on with
  // its next line.
  void exec(const std::string& sql) {
    auto r = pool().exec(ctx(), sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // claimed_by is 'agent-1' in each row, pending ones included, so a detail naming the agent shows
  // that the status selected it and not the mere presence of a value. The database is given by
  // name, so a request needs no row in databases.
  UUID request(const std::string& status, TimePoint requested, OptTime claimed = nullopt, OptTime completed = nullopt,
               const std::string& error = "") {
    auto id = pool().query_value<UUID>(
        ctx(),
        "INSERT INTO backup_requests (tenant_id, database_name, status, requested_by, requested_at, claimed_by, "
        "claimed_at, completed_at, error) VALUES ($1, 'shop', $2, 'alice@example.com', $3, 'agent-1', $4, $5, $6) "
        "RETURNING request_id",
        tenant_, status, requested, claimed, completed, error);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // Backups refer to their database by id, so one named shop is seeded at first use and shared by
  // the tenant's later backups.
  UUID database() {
    if (db_.is_nil()) db_ = seed_database({.tenant = tenant_, .name = "shop"});
    return db_;
  }
  // A time left out is stored as NULL, which lets a case show which column the feed falls back to.
  UUID backup(const std::string& status, TimePoint created, OptTime started = nullopt, OptTime completed = nullopt,
              const std::string& error = "") {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, created_at, started_at, "
                                       "completed_at, error_message) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                                       tenant_, database(), status, created, started, completed, error);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // The target time is the same for each job. What varies is the creation and the last update, the
  // two times the feed chooses between by status.
  UUID pitr(const std::string& status, TimePoint created, TimePoint updated, const std::string& error = "") {
    auto id = pool().query_value<UUID>(
        ctx(),
        "INSERT INTO pitr_jobs (tenant_id, database_name, status, target_time, created_at, updated_at, "
        "error_message) VALUES ($1, 'shop', $2, $3, $4, $5, $6) RETURNING id",
        tenant_, status, kTarget, created, updated, error);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // The hostname is derived from the id, so the label of "t-never" reads host-t-never unless a
  // display name is given. An empty `seen` stores NULL, an agent that has not sent a heartbeat
  // yet.
  void agent(const std::string& id, OptTime seen, const std::string& lifecycle = "active",
             std::optional<std::string> display = nullopt) {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO agents (id, tenant_id, hostname, display_name, lifecycle_status, "
                                "last_seen_at) VALUES ($1, $2, $3, $4, $5, $6)",
                                id, tenant_, "host-" + id, display, lifecycle, seen);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // Without an actor the column is NULL, as for an action no user took. The id is numeric here and
  // appears as text in the event's SourceID.
  int64_t audit(const std::string& action, TimePoint at, std::optional<UUID> actor = nullopt) {
    auto id = pool().query_value<int64_t>(
        ctx(), "INSERT INTO audit_log (tenant_id, actor, action, created_at) VALUES ($1, $2, $3, $4) RETURNING id",
        tenant_, actor, action, at);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  // An error marks the test as failed and yields an empty feed, so callers assert the size before
  // they index into the result.
  std::vector<ActivityEvent> list(std::string_view level = "", TimePoint since = kSince) {
    ActivityStore store(pool());
    auto events = store.ListActivityEvents(ctx(), tenant_, since, level, kNow);
    EXPECT_TRUE(events.ok()) << events.error().message();
    return events.ok() ? *events : std::vector<ActivityEvent>{};
  }
  // The one event of the tenant's feed.
  ActivityEvent only() {
    auto events = list();
    EXPECT_EQ(events.size(), 1u);
    // An empty feed gives a default event: the caller's comparison then fails cleanly instead of
    // reading past the end of the vector.
    return events.empty() ? ActivityEvent{} : events[0];
  }
  // The feed is read per tenant, so a new tenant gives the next case an empty feed without
  // deleting rows. db_ has to be reset with it, or backup() would attach the next backup to the
  // former tenant's database.
  void fresh() {
    tenant_ = seed_tenant();
    db_ = UUID();
  }
  // The tenant's feed is this one event of the case.
  void expectOnly(const std::string& source, const std::string& label, const UUID& id, const std::string& status,
                  const std::string& level, TimePoint time, const std::string& detail) {
    // The database name is cut out of the label, which must therefore contain ": ". In
    // "Sofort-Backup: shop" the separator stands at position 13, so the name starts at 15.
    const ActivityEvent e = only();
    // The event is of the database its label names.
    const std::string database = label.substr(label.find(": ") + 2);
    // The whole struct is compared, so this also requires DatabaseID and AgentID to be empty.
    EXPECT_EQ(e, (ActivityEvent{time, level, source, id.str(), label, detail, "", "", database}))
        << source << " " << status;
  }

  // This lies before kSince, so a job that is listed shows that its target time plays no part in
  // the window check.
  static inline const TimePoint kTarget = kNow - 25h - 30min;  // 2026-02-28 10:30 UTC
  UUID tenant_;
  UUID db_;
  // Empty when TZ was not set at all, which is different from TZ set to an empty string.
  std::optional<std::string> savedTZ_;
};

// One row of a status table: the stored values first, then the level, time and detail expected
// from them. claimedOrStarted is claimed_at for a request and started_at for a backup; PITR cases
// leave both optional times empty, as their jobs have neither column in pitr().
struct StatusCase {
  std::string status;
  OptTime claimedOrStarted;
  OptTime completed;
  std::string error;
  std::string level;
  TimePoint time;
  std::string detail;
};

// The status picks the time: completed_at for completed and failed, claimed_at for claimed,
// requested_at for the others. If the picked column is NULL the time is requested_at, even when
// claimed_at is set, as the second completed case shows. Cancelled and expired requests come out
// as "queued" with no detail.
TEST_F(Activity, BackupRequestStatuses) {
  // Three different times, so that an event taking the wrong column cannot pass by accident.
  const TimePoint req = ago(2h), claimed = ago(90min), done = ago(1h);
  const StatusCase cases[] = {
      {"pending", nullopt, nullopt, "", "queued", req, "angefordert von alice@example.com"},
      {"claimed", claimed, nullopt, "", "running", claimed, "Agent: agent-1"},
      {"claimed", nullopt, nullopt, "", "running", req, "Agent: agent-1"},
      {"completed", claimed, done, "", "done", done, "erfolgreich abgeschlossen"},
      {"completed", claimed, nullopt, "", "done", req, "erfolgreich abgeschlossen"},
      {"failed", claimed, done, "dump failed", "error", done, "dump failed"},
      {"failed", nullopt, nullopt, "", "error", req, ""},
      {"cancelled", claimed, done, "", "queued", req, ""},
      {"expired", nullopt, nullopt, "", "queued", req, ""},
  };
  for (const StatusCase& c : cases) {
    fresh();
    const UUID id = request(c.status, req, c.claimedOrStarted, c.completed, c.error);
    expectOnly("backup_request", "Sofort-Backup: shop", id, c.status, c.level, c.time, c.detail);
  }
  // A request stored with a user's id names the user by e-mail.
  fresh();
  // The row starts with the e-mail that request() stores and is then changed to the user's id.
  // requested_by is text, so the id is written in its string form, and the feed has to find the
  // user behind it.
  const UUID id = request("pending", req);
  auto user = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO users (id, tenant_id, email, display_name, is_active) VALUES "
                                       "(gen_random_uuid(), $1, 'carol@example.com', 'Carol', true) RETURNING id",
                                       tenant_);
  ASSERT_TRUE(user.ok()) << user.error().message();
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "UPDATE backup_requests SET requested_by = $1 WHERE request_id = $2", user->str(), id)
          .ok());
  expectOnly("backup_request", "Sofort-Backup: shop", id, "pending", "queued", req,
             "angefordert von carol@example.com");
}

// Backups fall back differently from requests. Finished ones (success, completed, failed) take
// completed_at, then started_at; the others take started_at, and created_at comes last. So a
// pending backup that has a start is placed at its start, and a cancelled one ignores its
// completion time.
TEST_F(Activity, BackupStatuses) {
  const TimePoint created = ago(3h), started = ago(2h), done = ago(1h);
  const StatusCase cases[] = {
      {"pending", nullopt, nullopt, "", "queued", created, ""},
      {"pending", started, nullopt, "", "queued", started, ""},
      {"running", started, nullopt, "", "running", started, ""},
      {"uploading", started, nullopt, "", "running", started, ""},
      {"success", started, done, "", "done", done, ""},
      {"completed", started, nullopt, "", "done", started, ""},
      {"failed", started, nullopt, "disk full", "error", started, "disk full"},
      {"failed", nullopt, done, "", "error", done, ""},
      {"cancelled", started, done, "", "queued", started, ""},
  };
  for (const StatusCase& c : cases) {
    fresh();
    const UUID id = backup(c.status, created, c.claimedOrStarted, c.completed, c.error);
    expectOnly("backup", "Backup: shop", id, c.status, c.level, c.time, c.detail);
  }
}

// Only success and failed jobs are placed at updated_at; the others stay at created_at, although
// each row has both. A failed job shows its error in place of the target time, and
// dry_run_complete comes out as "queued".
TEST_F(Activity, PITRJobStatuses) {
  const TimePoint created = ago(3h), updated = ago(1h);
  const StatusCase cases[] = {
      {"pending", nullopt, nullopt, "", "queued", created, "Ziel: 2026-02-28 10:30"},
      {"running", nullopt, nullopt, "", "running", created, "Ziel: 2026-02-28 10:30"},
      {"success", nullopt, nullopt, "", "done", updated, "Ziel: 2026-02-28 10:30"},
      {"failed", nullopt, nullopt, "no base backup", "error", updated, "no base backup"},
      {"dry_run_complete", nullopt, nullopt, "", "queued", created, "Ziel: 2026-02-28 10:30"},
  };
  for (const StatusCase& c : cases) {
    fresh();
    const UUID id = pitr(c.status, created, updated, c.error);
    expectOnly("pitr_job", "PITR-Restore: shop", id, c.status, c.level, c.time, c.detail);
  }
}

TEST_F(Activity, SilentAgents) {
  // Listing starts beyond kActivityAgentSilence, ten minutes: nine minutes of silence is left out,
  // eleven is listed.
  agent("t-9min", ago(9min));
  agent("t-11min", ago(11min), "active", "Datenbank-Host");
  agent("t-never", nullopt);
  agent("t-3days", ago(72h));  // before the window: still silent
  // Only agents whose lifecycle is active are expected to report, so the paused one and the
  // decommissioned one below stay out however long they have been silent.
  agent("t-paused", ago(48h), "paused");
  agent("t-gone", nullopt, "decommissioned");
  auto events = list();
  ASSERT_EQ(events.size(), 3u);
  // Never seen stands at the current time, at the top.
  EXPECT_EQ(events[0], (ActivityEvent{kNow, "warn", "agent", "t-never", "Agent ohne Heartbeat: host-t-never",
                                      "nie gesehen", "", "t-never"}));
  // The display name wins over the hostname in the label. The heartbeat is 12:00 minus 11 minutes,
  // shown as 11:49.
  EXPECT_EQ(events[1], (ActivityEvent{ago(11min), "warn", "agent", "t-11min", "Agent ohne Heartbeat: Datenbank-Host",
                                      "letzter Heartbeat: 2026-03-01 11:49", "", "t-11min"}));
  // 72 hours before noon on 1 March is noon on 26 February, two days before the window opens.
  EXPECT_EQ(events[2].SourceID, "t-3days");
  EXPECT_EQ(events[2].Detail, "letzter Heartbeat: 2026-02-26 12:00");
}

TEST_F(Activity, AuditEntriesNameTheirActor) {
  auto user = seed_user({.tenant = tenant_, .email = "ops@example.com", .role = "admin"});
  // This user acts first and is deleted afterwards, so the audit entry outlives its actor.
  auto gone = seed_user({.tenant = tenant_, .email = "gone@example.com", .role = "admin"});
  const int64_t byUser = audit("users.create", ago(3h), user.id);
  audit("retention.prune", ago(2h));
  audit("users.delete", ago(1h), gone.id);
  // The entry written for this user must remain in the feed; only its detail changes, to the same
  // "System" as an entry without an actor.
  exec("DELETE FROM users WHERE email = 'gone@example.com'");
  auto events = list();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Detail, "System");  // its user no longer exists
  EXPECT_EQ(events[1].Detail, "System");
  EXPECT_EQ(events[1].Label, "Admin-Aktion: retention.prune");
  // Audit events have the level "done". The initializer stops at AgentID, so DatabaseName is
  // expected to be empty too.
  EXPECT_EQ(events[2], (ActivityEvent{ago(3h), "done", "audit", std::to_string(byUser), "Admin-Aktion: users.create",
                                      "ops@example.com", "", ""}));
}

TEST_F(Activity, WindowAndTies) {
  // The window's start belongs to it; a second earlier does not.
  request("pending", kSince);
  // A status that needs no other time column, so only requested_at decides that the row is out.
  request("expired", kSince - 1s);
  // Its completion lies inside the window, yet it is not listed: for backups the window is checked
  // against created_at, while the event's own time is completed_at.
  backup("success", kSince - 1s, kSince, kSince + 1s);  // created before the window
  pitr("pending", kSince - 1s, kSince - 1s);
  audit("old", kSince - 1s);
  auto events = list();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Time, kSince);

  // One instant in every source: the sources' order decides.
  fresh();
  // The rows are inserted in exactly the reverse of the expected order, so a feed that followed
  // insertion would fail. The agent fits in because an hour of silence is past the limit and its
  // event stands at the last heartbeat.
  const TimePoint t = ago(1h);
  audit("same.time", t);
  agent("t-1", t);
  pitr("pending", t, t);
  backup("running", t, t);
  request("pending", t);
  events = list();
  ASSERT_EQ(events.size(), 5u);
  std::vector<std::string> order;
  for (const auto& e : events) order.push_back(e.Source);
  EXPECT_EQ(order, (std::vector<std::string>{"backup_request", "backup", "pitr_job", "agent", "audit"}));
}

TEST_F(Activity, TheNewestTwoHundredOfAllSources) {
  // 300 backups a minute apart, completed a second after they were made,
  // and an audit entry every 10 minutes in between.
  auto n = pool().exec_params(ctx(),
                              "INSERT INTO backups (tenant_id, database_id, status, created_at, started_at, "
                              "completed_at) SELECT $1, $2, 'success', $3::timestamptz - i * interval '1 minute', "
                              "$3::timestamptz - i * interval '1 minute', "
                              "$3::timestamptz - i * interval '1 minute' + interval '1 second' "
                              "FROM generate_series(1, 300) i",
                              tenant_, database(), kNow);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The audits fall on whole minutes and the backups one second after them, so no two events share
  // a time and the expected order has no ties.
  for (int i = 0; i < 30; ++i) audit("tick", ago(std::chrono::minutes(10 * i + 5)));
  auto events = list();
  ASSERT_EQ(events.size(), 200u);
  // Newest first, and nothing newer left out: the 200th is the 200th of the
  // whole list (backups at 1..300 min, audits at 5, 15, ... 295 min).
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i - 1].Time, events[i].Time) << i;
  // The expected list is built from the same arithmetic as the rows, without the store. A
  // successful backup counts at its completion, hence the extra second.
  std::vector<TimePoint> all;
  for (int i = 1; i <= 300; ++i) all.push_back(ago(std::chrono::minutes(i)) + 1s);
  for (int i = 0; i < 30; ++i) all.push_back(ago(std::chrono::minutes(10 * i + 5)));
  std::sort(all.begin(), all.end(), std::greater<>());
  // Index 199 is the 200th newest event. It is the backup made 182 minutes ago: 182 backups and
  // the 18 audits up to 175 minutes make 200.
  EXPECT_EQ(events.back().Time, all[199]);
  int audits = 0;
  for (const auto& e : events) audits += e.Source == "audit";
  EXPECT_EQ(audits, 18);  // those at 5 ... 175 minutes, before the 182nd backup

  // A level keeps its events even when newer ones of other levels fill a
  // source's 200: the failed backups are the oldest.
  auto failed = pool().exec_params(
      ctx(),
      "INSERT INTO backups (tenant_id, database_id, status, created_at, error_message) "
      "SELECT $1, $2, 'failed', $3::timestamptz - interval '10 hours' - i * interval '1 minute', 'x' "
      "FROM generate_series(1, 3) i",
      tenant_, database(), kNow);
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  // The failed backups are 601 to 603 minutes old, behind 300 successful ones. They appear only if
  // the level is applied before the source's limit; a limit taken first would fill up with
  // successes.
  EXPECT_EQ(list("error").size(), 3u);
  EXPECT_EQ(list("warn").size(), 0u);
  // An unknown level is not an error, it simply matches no event.
  EXPECT_EQ(list("bogus").size(), 0u);

  // An old backup that finished last is the newest event.
  const UUID late = backup("success", kSince + 1min, kSince + 2min, ago(10s));
  EXPECT_EQ(list().front().SourceID, late.str());
}

// A scope narrows each source before its limit: the scope's one old
// backup, request and PITR job stay in the feed behind 250 newer ones of
// another database each, and the events of no database stay too.
TEST_F(Activity, AScopeKeepsItsDatabasesEventsBehindNewerOnesOfOthers) {
  // These three are 600 minutes old, the rows of the other database 1 to 250 minutes. Without a
  // scope they all fall behind the limit.
  const UUID shopBackup = backup("success", ago(10h), ago(10h), ago(10h));
  const UUID shopRequest = request("pending", ago(10h));
  const UUID shopPITR = pitr("pending", ago(10h), ago(10h));
  const UUID other = seed_database({.tenant = tenant_, .name = "other"});
  // One statement fills all three tables from the same 250 times. PostgreSQL runs the inserts in
  // the WITH clause to the end although nothing reads from them.
  auto n = pool().exec_params(
      ctx(),
      "WITH s AS (SELECT i, $3::timestamptz - i * interval '1 minute' AS t FROM generate_series(1, 250) i), "
      "b AS (INSERT INTO backups (tenant_id, database_id, status, created_at) SELECT $1, $2, 'pending', t FROM s), "
      "r AS (INSERT INTO backup_requests (tenant_id, database_name, status, requested_by, requested_at, "
      "  completed_at) SELECT $1, 'other', 'completed', 'bob', t, t FROM s) "
      "INSERT INTO pitr_jobs (tenant_id, database_name, status, target_time, created_at, updated_at) "
      "SELECT $1, 'other', 'success', t, t, t FROM s",
      tenant_, other, kNow);
  ASSERT_TRUE(n.ok()) << n.error().message();
  agent("silent", nullopt);

  DatabaseScope scope;
  // The scope carries the database in both forms, because a backup row holds its id while requests
  // and PITR jobs hold its name.
  scope.IDs = {database()};
  scope.Names = {"shop"};
  ActivityStore store(pool());
  auto events = store.ListActivityEvents(ctx(), tenant_, kSince, "", kNow, &scope);
  ASSERT_TRUE(events.ok()) << events.error().message();
  std::set<std::string> got;
  // Collected as a set, since this test is about which events remain and not about their order.
  for (const ActivityEvent& e : *events) got.insert(e.Source + " " + e.SourceID);
  EXPECT_EQ(got, (std::set<std::string>{"agent silent", "backup " + shopBackup.str(),
                                        "backup_request " + shopRequest.str(), "pitr_job " + shopPITR.str()}));

  // No scope and a global one: the newest of all.
  EXPECT_EQ(list().size(), kActivityLimit);
  // Global outweighs the ids and names still set in the scope: 754 events qualify again and the
  // limit cuts them to 200.
  scope.Global = true;
  EXPECT_EQ(store.ListActivityEvents(ctx(), tenant_, kSince, "", kNow, &scope)->size(), kActivityLimit);
  // A scope of nothing: the events of no database only.
  const DatabaseScope none = DatabaseScope::none();
  auto bare = store.ListActivityEvents(ctx(), tenant_, kSince, "", kNow, &none);
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].Source, "agent");
}

// The four rows give one event each of "queued", "error", "warn" and "done", so a filter that let
// another level through would change the size.
TEST_F(Activity, LevelFilterKeepsOnlyThatLevel) {
  request("pending", ago(1h));
  backup("failed", ago(2h));
  agent("t-1", nullopt);
  audit("users.create", ago(3h));
  auto warn = list("warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Source, "agent");
  auto done = list("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Source, "audit");
  EXPECT_EQ(list().size(), 4u);
}

// Renaming a table makes just the statement that reads it fail. The sources before it succeed with
// no rows, so the error returned is the one of the renamed table.
TEST_F(Activity, AFailingSourceNamesItself) {
  struct Case {
    const char* table;
    const char* prefix;
  };
  const Case cases[] = {
      {"backup_requests", "activity backup_requests: "},
      {"backups", "activity backups: "},
      {"pitr_jobs", "activity pitr_jobs: "},
      {"agents", "activity agents: "},
      {"audit_log", "activity audit_log: "},
  };
  for (const Case& c : cases) {
    exec(strf("ALTER TABLE %s RENAME TO moved_away", c.table));
    ActivityStore store(pool());
    auto events = store.ListActivityEvents(ctx(), tenant_, kSince, "", kNow);
    // The name is put back before anything is asserted, because a failed ASSERT would leave the
    // test with the table still moved.
    exec(strf("ALTER TABLE moved_away RENAME TO %s", c.table));
    ASSERT_FALSE(events.ok()) << c.table;
    // rfind with position 0 can match only at the very start, so this checks that the message
    // begins with the prefix.
    EXPECT_EQ(events.error().message().rfind(c.prefix, 0), 0u) << events.error().message();
  }
}

TEST(ActivityMerge, StableNewestFirstFilteredAndCut) {
  const TimePoint t0 = kNow;
  std::vector<ActivityEvent> in;
  for (int i = 0; i < 250; ++i) {
    // Five times with 50 events each, and alternating levels with 125 events each. Even numbers
    // are errors.
    in.push_back(ActivityEvent{t0 - std::chrono::minutes(i % 5), i % 2 ? "done" : "error", "backup", std::to_string(i),
                               "", "", "", ""});
  }
  auto out = mergeActivityEvents(in, "");
  ASSERT_EQ(out.size(), kActivityLimit);
  // Equal times keep their given order.
  EXPECT_EQ(out[0].SourceID, "0");
  // The newest time belongs to 0, 5, 10 up to 245, which fill places 0 to 49; the next minute
  // starts with 1. The 50 events of the oldest time are the ones cut.
  EXPECT_EQ(out[1].SourceID, "5");
  EXPECT_EQ(out[49].SourceID, "245");
  EXPECT_EQ(out[50].SourceID, "1");
  auto errors = mergeActivityEvents(in, "error");
  // All 125 errors are kept, so the level is applied before the cut. Cutting to 200 first would
  // leave only 100 of them.
  ASSERT_EQ(errors.size(), 125u);
  for (const auto& e : errors) EXPECT_EQ(e.Level, "error");
  EXPECT_TRUE(mergeActivityEvents({}, "").empty());
}

}  // namespace
}  // namespace pellomar::authifadapter
