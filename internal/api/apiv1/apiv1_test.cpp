// The token API's reads, triggers and settings: the item rules and failure
// tables alone, then the routes behind the real token guard over a migrated
// console database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/api/apiv1/apiv1_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;

// Writes the item and parses the result back, so the tests compare keys and values and not the
// spelling of the JSON. Malformed output throws and fails the test.
template <class Item>
nlohmann::json encoded(const Item& item) {
  platform::json::Writer w;
  writeItem(w, item);
  return nlohmann::json::parse(w.take());
}

// A fixed time, so that the RFC 3339 texts below can be written out in full: kNoon is
// 2026-03-14T12:00:00Z.
const TimePoint kNoon = testing::at(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}, std::chrono::hours(12));

// Rows are built in memory and need no database. They come in pairs that differ in whether a value
// is missing or merely zero.
TEST(APIItems, AbsentKeysStandForMissingValuesNotForZeros) {
  ad::DatabaseRow db;
  db.ID = *UUID::parse("0b5f7c1e-2f4a-4c3b-9d1e-6a7b8c9d0e1f");
  db.Name = "app";
  db.LifecycleStatus = "active";
  db.CreatedAt = kNoon;
  ad::DatabaseRow atMidnight = db;
  // Hour 0 is a real schedule, midnight, and must be written as 0; only a missing hour leaves the
  // key out.
  atMidnight.BackupScheduleHour = 0;
  atMidnight.AgentID = "t-a1";
  atMidnight.LastBackupStatus = "failed";
  // The status tells of the newest attempt, the time of the newest success. They may come from two
  // different backups: here "failed" stands beside a success at 10:00.
  atMidnight.LastSuccessfulBackupAt = kNoon - std::chrono::hours(2);

  // The start is a plain time, not an optional one, so a job that has not started carries the zero
  // time, which the item must leave out.
  ad::JobEntry job{"Backup-Now", "id-1", "app", "pending", TimePoint{}, std::nullopt, std::nullopt, ""};
  ad::JobEntry done = job;
  done.StartedAt = kNoon;
  done.EndedAt = kNoon;
  // Whole milliseconds without rounding: 1,999,999 ns divided by 1,000,000 gives 1, not 2.
  done.Duration = std::chrono::nanoseconds(1'999'999);  // 1.999999 ms
  ad::JobEntry instant = done;
  // A duration of zero was measured and must appear as 0, unlike the missing one of the pending
  // job.
  instant.Duration = Duration::zero();

  ad::Agent agent;
  agent.ID = "t-a1";
  agent.Hostname = "db1";
  agent.LifecycleStatus = "active";
  agent.CreatedAt = kNoon;

  // A backup whose database is gone has no name; "database_name" is still written, as "".
  ad::BackupRow backup{UUID(), UUID(), "", "pending", 0, std::nullopt, std::nullopt, kNoon};

  const struct {
    std::string name;
    nlohmann::json item;
    std::vector<std::string> present, absent;
    // Checked for their value, where `present` asks only that the key is there.
    nlohmann::json values;  // some present keys and their values
  } cases[] = {
      {"database without hour or backup",
       encoded(toAPIDatabase(db)),
       {"id", "name", "engine", "host", "port", "lifecycle_status", "last_backup_status", "created_at"},
       {"agent_id", "backup_schedule_hour", "last_backup_at"},
       {{"id", "0b5f7c1e-2f4a-4c3b-9d1e-6a7b8c9d0e1f"},
        {"last_backup_status", ""},
        {"created_at", "2026-03-14T12:00:00Z"}}},
      {"database at hour 0 whose newest attempt failed",
       encoded(toAPIDatabase(atMidnight)),
       {"agent_id", "backup_schedule_hour", "last_backup_at"},
       {},
       {{"backup_schedule_hour", 0}, {"last_backup_status", "failed"}, {"last_backup_at", "2026-03-14T10:00:00Z"}}},
      {"job not started",
       encoded(toAPIJob(job)),
       {"type", "id", "database_name", "status"},
       {"started_at", "ended_at", "duration_ms", "details"},
       {{"type", "Backup-Now"}}},
      {"job with its duration truncated",
       encoded(toAPIJob(done)),
       {"started_at", "ended_at", "duration_ms"},
       {},
       {{"duration_ms", 1}}},
      {"job of duration 0", encoded(toAPIJob(instant)), {"duration_ms"}, {}, {{"duration_ms", 0}}},
      {"agent never seen",
       encoded(toAPIAgent(agent)),
       {"id", "hostname", "lifecycle_status", "created_at"},
       {"machine_id", "version", "run_mode", "last_seen_at"},
       {{"hostname", "db1"}}},
      {"backup of a deleted database, not started",
       encoded(toAPIBackup(backup)),
       {"id", "database_id", "database_name", "status", "size_bytes", "created_at"},
       {"started_at", "completed_at"},
       {{"database_name", ""}, {"size_bytes", 0}}},
  };
  for (const auto& c : cases) {
    // The trace carries the whole item, so a failed check shows what was written.
    SCOPED_TRACE(c.name + ": " + c.item.dump());
    for (const auto& k : c.present) EXPECT_TRUE(c.item.contains(k)) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(c.item.contains(k)) << k;
    // A missing key reads as null here, so it shows up as an unequal value and does not throw.
    for (const auto& [k, v] : c.values.items()) EXPECT_EQ(c.item.value(k, nlohmann::json()), v) << k;
  }
}

TEST(Compliant, TargetsAgainstWhatWasMeasured) {
  const struct {
    std::string name;
    // The flag decides whether the measure beside it counts at all: 99 h without a backup breaks
    // no target.
    bool hasBackup;
    double rpoActual;
    bool hasDrill;
    double rtoActual;
    bool want;
  } cases[] = {
      {"neither backup nor drill", false, 0, false, 0, true},
      {"RPO exactly at its target", true, 24, false, 0, true},
      {"backup 25 h old against 24 h", true, 25, false, 0, false},
      {"no backup: an old measure does not count", false, 99, false, 0, true},
      {"RTO exactly at its target", true, 1, true, 60, true},
      {"drill slower than its target", true, 1, true, 60.5, false},
      {"no drill: an old measure does not count", true, 1, false, 999, true},
  };
  for (const auto& c : cases) {
    ad::ComplianceRow row;
    // Each case is held against 24 hours and 60 minutes, so only the measures and their flags
    // vary. A drill of 60.5 minutes misses the target, which shows that the fraction is not
    // rounded away.
    row.RPOHours = 24;
    row.RTOMinutes = 60;
    row.HasBackup = c.hasBackup;
    row.ActualRPOHrs = c.rpoActual;
    row.HasDrill = c.hasDrill;
    row.ActualRTOMin = c.rtoActual;
    EXPECT_EQ(compliant(row), c.want) << c.name;
  }
}

// Every error is put to both functions, because the same sentinel may mean different things to the
// two triggers. A missing database is 422 for a backup and 404 for a drill, and a sentinel that
// belongs to only one trigger is a plain 500 for the other.
TEST(TriggerFailures, StatusByWhatTheTriggerRefused) {
  // Wraps the sentinel inside a longer text, so the functions have to find it in the error's
  // chain; comparing messages would not do.
  const auto wrapped = [](const Sentinel& s) { return errorf("trigger backup_now: step: %w", Error(s)); };
  const struct {
    Error err;
    apiFailure backupNow, drill;
  } cases[] = {
      {wrapped(ad::ErrTriggerDatabaseNotFound),
       {422, "Datenbank nicht gefunden oder nicht aktiv."},
       {404, "Datenbank nicht gefunden oder nicht aktiv."}},
      {wrapped(ad::ErrTriggerNoOnlineAgent),
       {422, "Kein Agent online für diese Datenbank."},
       {500, "Drill konnte nicht angefordert werden."}},
      {wrapped(ad::ErrTriggerBackupRequestPending),
       {409, "Sofort-Backup für diese Datenbank ist bereits angefordert."},
       {500, "Drill konnte nicht angefordert werden."}},
      {wrapped(ad::ErrTriggerNoSuccessfulBackup),
       {500, "Backup konnte nicht angefordert werden."},
       {422, "Kein erfolgreiches Backup für diese Datenbank vorhanden."}},
      {wrapped(ad::ErrTriggerEngineNotSupported),
       {500, "Backup konnte nicht angefordert werden."},
       {422, "Drill wird für diese Datenbank-Engine nicht unterstützt."}},
      {wrapped(ad::ErrTriggerArtifactNotFound),
       {500, "Backup konnte nicht angefordert werden."},
       {422, "Backup-Artefakt nicht auffindbar."}},
      {wrapped(ad::ErrTriggerArtifactChecksum),
       {500, "Backup konnte nicht angefordert werden."},
       {422, "Backup-Artefakt-Prüfsumme stimmt nicht überein."}},
      {wrapped(ad::ErrTriggerJobAlreadyQueued),
       {500, "Backup konnte nicht angefordert werden."},
       {409, "Für diese Datenbank ist bereits ein Drill eingereiht oder aktiv."}},
      {Error("connection refused"),
       {500, "Backup konnte nicht angefordert werden."},
       {500, "Drill konnte nicht angefordert werden."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    // Both tables are asked about the same error object.
    const apiFailure b = backupNowFailure(c.err), d = drillFailure(c.err);
    EXPECT_EQ(b.status, c.backupNow.status);
    EXPECT_EQ(b.message, c.backupNow.message);
    EXPECT_EQ(d.status, c.drill.status);
    EXPECT_EQ(d.message, c.drill.message);
  }
}

TEST(ComplianceTargetBody, OneObjectOfWholeNumbers) {
  const struct {
    std::string body;
    bool ok;
    // Expected only when decoding succeeds; for refused bodies they stay 0 and are not looked at.
    int64_t rpo = 0, rto = 0;
  } cases[] = {
      {R"({"database_id":"x","rpo_hours":4,"rto_minutes":30})", true, 4, 30},
      {R"({"rpo_hours":4,"extra":[1,2]})", true, 4, 0},
      {R"({"rpo_hours":4,"rto_minutes":5}{"rpo_hours":9})", true, 4, 5},
      {R"({"rpo_hours":null})", true, 0, 0},
      {R"({"rpo_hours":1.5,"rto_minutes":30})", false},
      {R"({"rpo_hours":"4","rto_minutes":30})", false},
      {R"({"database_id":7})", false},
      {R"([1])", false},
      {R"({"rpo_hours":)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new object for each body, so that a key missing from this one cannot show a number left
    // from the last.
    apiComplianceTargetRequest req;
    EXPECT_EQ(decodeComplianceTargetRequest(c.body, req), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(req.rpo_hours, c.rpo) << c.body;
      EXPECT_EQ(req.rto_minutes, c.rto) << c.body;
    }
  }
}

// A console with the token API over a tenant with an admin; scripts call it
// with tokens created for seeded members.
class APIV1 : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so this one must stop by
    // itself before it seeds into a console that may not be there.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
    tenant = admin.tenant;
    // Keeps a reference to the core, so it may not outlive it.
    feature_ = std::make_unique<APIV1Routes>(core());
    routes_ = routesOf({feature_->routes()});
    adminToken = token(admin, "admin");
  }
  // Takes things down in the reverse order: first the handler that calls into the routes, then the
  // routes that refer to the core, then the core.
  void TearDown() override {
    routes_ = nullptr;
    feature_.reset();
    CoreTest::TearDown();
  }

  // Creates a token for the user and returns its clear text; the store is given the SHA-256 and a
  // short prefix. The prefix is "pmt_" and the first four letters of the role, so an admin's is
  // "pmt_admi", which turns up again as the requester of a backup.
  std::string token(const authifadapter::testing::SeededUser& by, const std::string& role) {
    const std::string t = "pmt_apiv1_" + role + "_" + by.id.str();
    auto made =
        core().svc().apiTokens().CreateAPIToken(ctx(), by.tenant, "script " + role, platform::crypto::sha256_hex(t),
                                                "pmt_" + role.substr(0, 4), role, by.id, std::nullopt);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return t;
  }
  // An empty `tok` means the admin's token. Each call uses a Browser of its own, so no state
  // passes from one call to the next and two threads may call at once.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::map<std::string, std::string> headers = {}, const std::string& tok = "") {
    Browser script(routes_);
    headers["Authorization"] = "Bearer " + (tok.empty() ? adminToken : tok);
    // Calls without a body, the triggers among them, send no content type.
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return script.send(method, path, body, headers);
  }
  // A body that is not JSON gives a discarded value instead of an exception, so the check that
  // follows can fail with its own message.
  static nlohmann::json json(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

  // A null `in` means the test's own tenant.
  UUID database(const std::string& name, const std::string& lifecycle = "active", const UUID* in = nullptr,
                bool fixture = false) {
    return seed_database({.tenant = in ? *in : tenant, .name = name, .lifecycle = lifecycle, .is_fixture = fixture});
  }
  // An agent of the tenant last seen `secondsAgo`, serving `db`.
  void agentFor(const UUID& db, int secondsAgo) {
    // The agent's id is built from the tenant, so a second call finds the same agent and only
    // moves its last_seen_at; several databases can share it.
    exec(
        "INSERT INTO agents (id, tenant_id, hostname, lifecycle_status, last_seen_at) VALUES ($1, $2, 'db1', 'active', "
        "now() - make_interval(secs => $3)) ON CONFLICT (id) DO UPDATE SET last_seen_at = EXCLUDED.last_seen_at",
        tenant.str() + "-a1", tenant, secondsAgo);
    exec("UPDATE databases SET agent_id = $2 WHERE id = $1", db, tenant.str() + "-a1");
  }
  // Start, creation and completion get the same time, so `minutesAgo` alone settles the order of
  // the rows. The size of 42 is there to be recognised in an answer.
  UUID backup(const UUID& db, const std::string& status, int minutesAgo) {
    return value<UUID>(
        "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes) "
        "VALUES ($1, $2, $3, now() - make_interval(mins => $4), now() - make_interval(mins => $4), "
        "now() - make_interval(mins => $4), 42) RETURNING id",
        tenant, db, status, minutesAgo);
  }
  int64_t count(const std::string& sql) { return value<int64_t>(sql); }
  // A member of the tenant whose scopes name only `db`.
  authifadapter::testing::SeededUser scopedOperator(const UUID& db) {
    // The role is that of an operator, so a refusal in the tests comes from the scope and not from
    // the role.
    auto u = seed_user({.tenant = tenant, .email = "scoped@example.com", .role = "operator"});
    exec(
        "INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_type, scope_id) "
        "VALUES ($1, $2, 'database', $3)",
        u.id, tenant, db);
    return u;
  }

  // The admin and `tenant` belong together; the helpers below use `tenant` unless told otherwise.
  authifadapter::testing::SeededUser admin;
  UUID tenant;
  std::string adminToken;
  std::unique_ptr<APIV1Routes> feature_;
  http::Handler routes_;
};

// First every list is asked while the tenant is empty, then one of them is paged through to its
// end.
TEST_F(APIV1, ListsPageTheWholeListAndLeaveFixturesOut) {
  for (const char* path :
       {"/api/v1/databases", "/api/v1/agents", "/api/v1/jobs", "/api/v1/backups", "/api/v1/retention",
        "/api/v1/compliance-targets", "/api/v1/alerts/rules", "/api/v1/alerts/history", "/api/v1/storage-targets"}) {
    Answer empty = call("GET", path);
    EXPECT_EQ(empty.status, 200) << path << ": " << empty.body;
    // The whole document is compared, so an empty list must be [] and not null, and the cursor an
    // empty text and not missing.
    EXPECT_EQ(json(empty), nlohmann::json::parse(R"({"items":[],"next_cursor":""})")) << path;
  }

  // Padded to three digits, so that order by name is order by number and the first and last names
  // are known: db000 and db119.
  for (int i = 0; i < 120; ++i) database("db" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
  // Its name sorts behind the others, so if it were listed it would come last and break both the
  // count and the last name.
  database("zz-fixture", "active", nullptr, true);
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  do {
    Answer a = call("GET", "/api/v1/databases" + (cursor.empty() ? "" : "?cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.body;
    const nlohmann::json doc = json(a);
    for (const auto& item : doc["items"]) names.push_back(item["name"]);
    cursor = doc["next_cursor"];
    ++pages;
    // Also ends the loop if the cursor should never become empty.
    ASSERT_LE(pages, 3);
  } while (!cursor.empty());
  ASSERT_EQ(names.size(), 120u);
  EXPECT_EQ(names.front(), "db000");
  EXPECT_EQ(names.back(), "db119");
  // One request with a large limit returns the 120 at once.
  EXPECT_EQ(json(call("GET", "/api/v1/databases?limit=1000"))["items"].size(), 120u);
}

// A scoped member's backup and job lists hold its database's backups
// behind the newest of the tenant's other databases.
TEST_F(APIV1, AScopedBackupListHoldsItsDatabasesBehindNewerOnesOfOthers) {
  // The scoped member may see only this database.
  const UUID shop = database("shop");
  const UUID other = database("other");
  // 600 minutes old, behind the 520 backups below, which are 1 to 520 minutes old. As 520 is more
  // than the 500 newest rows a list takes, this backup would be lost if the scope were applied
  // only after that cut.
  const UUID old = backup(shop, "success", 600);
  exec(
      "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes) "
      "SELECT $1, $2, 'success', now() - make_interval(mins => i), now() - make_interval(mins => i), "
      "now() - make_interval(mins => i), 1 FROM generate_series(1, 520) i",
      tenant, other);
  const std::string scoped = token(scopedOperator(shop), "operator");
  const nlohmann::json doc = json(call("GET", "/api/v1/backups", "", {}, scoped));
  // Exactly one item: the old backup is found and none of the other database's backups show.
  ASSERT_EQ(doc["items"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["items"][0]["id"], old.str());
  // The job list, each of whose tables gives its newest 500, likewise.
  std::vector<std::string> jobs;
  std::string cursor;
  // The bound of 1000 names stops the loop if the cursor does not run out.
  do {
    const nlohmann::json page =
        json(call("GET", "/api/v1/jobs" + (cursor.empty() ? "" : "?cursor=" + cursor), "", {}, scoped));
    for (const auto& item : page["items"]) jobs.push_back(item["database_name"]);
    cursor = page["next_cursor"];
  } while (!cursor.empty() && jobs.size() < 1000);
  // Compares the complete list, so a single job of the other database would fail it.
  EXPECT_EQ(jobs, std::vector<std::string>{"shop"});
}

TEST_F(APIV1, BackupsNewestFirstWithoutFixturesOrOtherTenants) {
  const UUID app = database("app");
  const UUID fixture = database("fixture", "active", nullptr, true);
  // Inserted before the newer one with an earlier time, so an answer in insertion order would fail
  // too.
  const UUID older = backup(app, "failed", 30);
  const UUID newer = backup(app, "success", 5);
  // One minute old and so the newest of the tenant; if fixtures were listed, it would take the
  // first place.
  backup(fixture, "success", 1);
  const UUID other = seed_tenant();
  // Has the same name as the tenant's own database, so the two can be told apart only by tenant.
  const UUID foreign = database("app", "active", &other);
  // Written directly, because the backup helper puts its rows into the test's own tenant.
  exec("INSERT INTO backups (tenant_id, database_id, status) VALUES ($1, $2, 'success')", other, foreign);

  Answer a = call("GET", "/api/v1/backups");
  ASSERT_EQ(a.status, 200) << a.body;
  const nlohmann::json items = json(a)["items"];
  ASSERT_EQ(items.size(), 2u) << a.body;
  EXPECT_EQ(items[0]["id"], newer.str());
  EXPECT_EQ(items[0]["database_name"], "app");
  EXPECT_EQ(items[0]["status"], "success");
  EXPECT_EQ(items[0]["size_bytes"], 42);
  EXPECT_EQ(items[1]["id"], older.str());

  // Only the newest 500 are reachable, whatever the paging.
  exec(
      "INSERT INTO backups (tenant_id, database_id, status, created_at) SELECT $1, $2, 'success', "
      "now() - make_interval(secs => i) FROM generate_series(1, 499) AS i",
      tenant, app);
  // The tenant now has 501 backups outside the fixture. The added ones are 1 to 499 seconds old
  // and `newer` is 300 seconds old, so `older`, at 30 minutes, is number 501 and drops out.
  size_t reachable = 0;
  bool olderSeen = false;
  std::string cursor;
  // Pages of 200 need three rounds for 500 rows; the fourth is room to notice too many.
  for (int page = 0; page < 4; ++page) {
    const nlohmann::json doc =
        json(call("GET", "/api/v1/backups?limit=200" + (cursor.empty() ? "" : "&cursor=" + cursor)));
    for (const auto& item : doc["items"]) olderSeen = olderSeen || item["id"] == older.str();
    reachable += doc["items"].size();
    cursor = doc["next_cursor"];
    if (cursor.empty()) break;
  }
  // Also shows that fixtures are dropped before the cut: the fixture's backup is recent enough to
  // take one of the 500 places, and then only 499 would be left.
  EXPECT_EQ(reachable, 500u);
  EXPECT_FALSE(olderSeen);
}

TEST_F(APIV1, JobDetailChecksItsParametersFirst) {
  const UUID app = database("app");
  // A backup can be requested only while an agent is online, so the job under test needs one.
  agentFor(app, 0);
  Answer made = call("POST", "/api/v1/databases/" + app.str() + "/backup-now");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string job = json(made)["job_id"];
  // The allowed types as the answer names them, in alphabetical order.
  const std::string unknownTypes =
      "Unbekannter job_type (erlaubt: Backup, Backup-Now, Basebackup, Drill, MySQL-PITR, PITR-Restore, "
      "Restore-to-DB).";
  // The cases follow the order of the checks: the id, then whether a type is given, then whether
  // it is known, and only then the lookup. Types are case-sensitive, so "backup-now" is unknown.
  // The right id with the type "Drill" is a 404, as a job is found only under its own type.
  const struct {
    std::string target;
    int status;
    std::string message;  // empty: the job
  } cases[] = {
      {"/api/v1/jobs/nope?job_type=Backup-Now", 400, "Ungültige Job-ID."},
      {"/api/v1/jobs/" + job, 400,
       "job_type Parameter erforderlich (z.B. Backup, Drill, Backup-Now, PITR-Restore, MySQL-PITR, Basebackup)."},
      {"/api/v1/jobs/" + job + "?job_type=Restore-Test", 400, unknownTypes},
      {"/api/v1/jobs/" + job + "?job_type=backup-now", 400, unknownTypes},
      {"/api/v1/jobs/" + UUID::random()->str() + "?job_type=Backup-Now", 404, "Job nicht gefunden."},
      {"/api/v1/jobs/" + job + "?job_type=Drill", 404, "Job nicht gefunden."},
      {"/api/v1/jobs/" + job + "?job_type=Backup-Now", 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    // An empty message marks the one case that must return the job itself.
    if (c.message.empty()) {
      EXPECT_EQ(json(a)["id"], job);
      EXPECT_EQ(json(a)["type"], "Backup-Now");
      EXPECT_EQ(json(a)["status"], "pending");
    } else {
      EXPECT_EQ(json(a)["error"]["message"], c.message) << c.target;
    }
  }
}

// Two equal requests race for one key. Whichever comes first makes the backup request, and the
// other must get the same answer instead of a conflict.
TEST_F(APIV1, BackupNowWithOneKeyMakesOneRequestAlsoWhenSentAtOnce) {
  const UUID app = database("app"), shop = database("shop");
  agentFor(app, 0);
  // Gives the second database the same online agent, so that the key is the only thing its later
  // request could stumble over.
  exec("UPDATE databases SET agent_id = $2 WHERE id = $1", shop, tenant.str() + "-a1");
  const std::map<std::string, std::string> key = {{"Idempotency-Key", "k-1"}};

  // Each thread writes its own element, so no lock is needed.
  std::string answers[2];
  {
    // Both threads are joined at the end of the block, so the two answers are complete before they
    // are read.
    std::jthread first(
        [&] { answers[0] = call("POST", "/api/v1/databases/" + app.str() + "/backup-now", "", key).body; });
    std::jthread second(
        [&] { answers[1] = call("POST", "/api/v1/databases/" + app.str() + "/backup-now", "", key).body; });
  }
  const nlohmann::json one = nlohmann::json::parse(answers[0], nullptr, false);
  // Prints both bodies on failure, since either thread may have met the problem.
  ASSERT_TRUE(one.contains("job_id")) << answers[0] << " / " << answers[1];
  // The bodies must be equal byte for byte, job id included.
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(one["job_type"], "Backup-Now");
  EXPECT_EQ(one["status"], "pending");
  EXPECT_EQ(one["database_name"], "app");
  // Equal answers alone would not show this: the table must hold one row as well.
  EXPECT_EQ(count("SELECT count(*) FROM backup_requests"), 1);
  // Records "api:" and the prefix of the token, not the user's name.
  EXPECT_EQ(value<std::string>("SELECT requested_by FROM backup_requests"), "api:pmt_admi");

  // A replay answers the stored object; the same key for another database is
  // another request.
  EXPECT_EQ(call("POST", "/api/v1/databases/" + app.str() + "/backup-now", "", key).body, answers[0]);
  Answer forShop = call("POST", "/api/v1/databases/" + shop.str() + "/backup-now", "", key);
  ASSERT_EQ(forShop.status, 200) << forShop.body;
  // The key is bound to the database it was used for, so a new job is made and the count rises to
  // 2.
  EXPECT_NE(json(forShop)["job_id"], one["job_id"]);
  EXPECT_EQ(count("SELECT count(*) FROM backup_requests"), 2);

  // Without a key the pending request refuses a second one, retryably.
  Answer again = call("POST", "/api/v1/databases/" + app.str() + "/backup-now");
  // The first request is still pending, as no agent works on it in this test; without a key
  // nothing links this call to it.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json(again)["error"]["code"], "job_conflict");
  EXPECT_EQ(json(again)["error"]["retryable"], true);
}

// Covers refusals at each level: a malformed id, the role, the scope, the state of the database,
// its agent and its backups. The tables at the end must be as empty as before.
TEST_F(APIV1, TriggersRefuseBeforeTouchingAnything) {
  const UUID app = database("app"), paused = database("paused", "paused"), stale = database("stale");
  // Last seen 181 seconds ago, which is too long for the agent to count as online.
  agentFor(stale, 181);
  // The scoped token is for this database, while the cases use it on another one of the same
  // tenant.
  const UUID shop = database("shop");
  const std::string scoped = token(scopedOperator(shop), "operator");
  const std::string viewer = token(seed_user({.tenant = tenant, .email = "v@example.com", .role = "viewer"}), "viewer");
  // Sent with every case on purpose: a refused trigger must not use up the key, or a corrected
  // attempt would get the old refusal back.
  const std::map<std::string, std::string> key = {{"Idempotency-Key", "k-2"}};
  const struct {
    std::string path;
    std::string tok;
    int status;
    std::string message;
  } cases[] = {
      {"/api/v1/databases/not-a-uuid/backup-now", "", 400, "Ungültige Datenbank-ID."},
      {"/api/v1/databases/not-a-uuid/drill", "", 400, "Ungültige Datenbank-ID."},
      {"/api/v1/databases/" + paused.str() + "/backup-now", "", 422, "Datenbank nicht gefunden oder nicht aktiv."},
      {"/api/v1/databases/" + UUID::random()->str() + "/backup-now", "", 422,
       "Datenbank nicht gefunden oder nicht aktiv."},
      {"/api/v1/databases/" + paused.str() + "/drill", "", 404, "Datenbank nicht gefunden oder nicht aktiv."},
      {"/api/v1/databases/" + stale.str() + "/backup-now", "", 422, "Kein Agent online für diese Datenbank."},
      {"/api/v1/databases/" + app.str() + "/drill", "", 422,
       "Kein erfolgreiches Backup für diese Datenbank vorhanden."},
      {"/api/v1/databases/" + app.str() + "/backup-now", scoped, 403, "Keine Berechtigung für diese Aktion."},
      {"/api/v1/databases/" + app.str() + "/drill", scoped, 403, "Keine Berechtigung für diese Aktion."},
      {"/api/v1/databases/" + app.str() + "/backup-now", viewer, 403, ""},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", c.path, "", key, c.tok);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json(a)["error"]["message"], c.message) << c.path;
    }
    // These refusals would come again on an unchanged retry, unlike the 409 for a job that is
    // still pending.
    EXPECT_EQ(json(a)["error"]["retryable"], false) << c.path;
  }
  // No key was stored, although each of the calls carried one.
  EXPECT_EQ(count("SELECT count(*) FROM api_idempotency_keys"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM backup_requests"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM drill_runs"), 0);
}

// A drill takes no key here; what stops the second is the first one still waiting in the queue.
TEST_F(APIV1, DrillIsQueuedOnceAndEveryAttemptAudited) {
  const UUID app = database("app");
  // A drill needs a successful backup to restore. The database has no agent, and the drill is
  // queued all the same.
  backup(app, "success", 10);
  Answer first = call("POST", "/api/v1/databases/" + app.str() + "/drill");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json(first)["job_type"], "Drill");
  EXPECT_EQ(json(first)["status"], "queued");
  Answer second = call("POST", "/api/v1/databases/" + app.str() + "/drill");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(json(second)["error"]["message"], "Für diese Datenbank ist bereits ein Drill eingereiht oder aktiv.");
  EXPECT_EQ(json(second)["error"]["retryable"], true);

  // Sorted by id, so the rows come in the order of the attempts: the queued drill first, the
  // refused one second.
  auto rows = pool().query(ctx(),
                           "SELECT actor::text, details::text FROM audit_log WHERE tenant_id = $1 AND action = "
                           "'api.drill.trigger' ORDER BY id",
                           tenant);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Two rows for two calls: the refused attempt is audited as well.
  ASSERT_EQ(rows->size(), 2);
  std::vector<nlohmann::json> details;
  for (const platform::pg::Row r : *rows) {
    // The actor is the user who created the token, not the token.
    EXPECT_EQ(*r.get<std::string>(0), admin.id.str());
    details.push_back(nlohmann::json::parse(*r.get<std::string>(1)));
  }
  EXPECT_EQ(details[0]["job_id"], json(first)["job_id"]);
  EXPECT_EQ(details[0]["status"], "queued");
  // The key is also there on success, with an empty text.
  EXPECT_EQ(details[0]["error"], "");
  EXPECT_EQ(details[1]["database_id"], app.str());
  EXPECT_EQ(details[1]["status"], "failed");
  // Only asked to be something; the wording of the stored error is left open.
  EXPECT_NE(details[1]["error"], "");
}

// The refused bodies come first, so that one count can show that none of them wrote a row before
// the accepted one does.
TEST_F(APIV1, ComplianceTargetsAreWrittenOnlyForTheCallersDatabases) {
  const UUID app = database("app"), shop = database("shop");
  const UUID other = seed_tenant();
  const UUID foreign = database("theirs", "active", &other);
  const std::string scoped = token(scopedOperator(shop), "operator");
  // Puts `rest` between the id and the closing brace, so it must begin with a comma: with
  // ,"rpo_hours":4 the result is {"database_id":"…","rpo_hours":4}.
  const auto body = [](const UUID& db, const std::string& rest) {
    return R"({"database_id":")" + db.str() + "\"" + rest + "}";
  };
  const std::string positive = "rpo_hours und rto_minutes müssen positiv sein.";
  // A missing rto_minutes stays 0 and gets the same answer as a zero that was sent. A database of
  // another tenant and one that does not exist answer alike, so the caller cannot tell which it
  // was; one of its own tenant outside its scope is a 403.
  const struct {
    std::string body;
    std::string tok;
    int status;
    std::string message;
  } cases[] = {
      {body(app, R"(,"rpo_hours":1.5,"rto_minutes":30)"), "", 400, "Ungültiger Request-Body."},
      {"not json", "", 400, "Ungültiger Request-Body."},
      {R"({"rpo_hours":4,"rto_minutes":30})", "", 400, "Ungültige database_id."},
      {body(app, R"(,"rpo_hours":0,"rto_minutes":30)"), "", 400, positive},
      {body(app, R"(,"rpo_hours":4)"), "", 400, positive},
      {body(foreign, R"(,"rpo_hours":4,"rto_minutes":30)"), "", 404, "Datenbank nicht gefunden."},
      {body(*UUID::random(), R"(,"rpo_hours":4,"rto_minutes":30)"), "", 404, "Datenbank nicht gefunden."},
      {body(app, R"(,"rpo_hours":4,"rto_minutes":30)"), scoped, 403, "Keine Berechtigung für diese Aktion."},
  };
  for (const auto& c : cases) {
    Answer a = call("PUT", "/api/v1/compliance-targets", c.body, {}, c.tok);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(json(a)["error"]["message"], c.message) << c.body;
  }
  EXPECT_EQ(count("SELECT count(*) FROM compliance_targets"), 0);

  // The extra key "x" is ignored and does not come back in the answer.
  Answer ok = call("PUT", "/api/v1/compliance-targets", body(app, R"(,"rpo_hours":4,"rto_minutes":30,"x":1)"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json(ok), nlohmann::json({{"database_id", app.str()}, {"rpo_hours", 4}, {"rto_minutes", 30}}));
  Answer list = call("GET", "/api/v1/compliance-targets");
  ASSERT_EQ(list.status, 200) << list.body;
  const nlohmann::json items = json(list)["items"];
  // Both of the tenant's databases are listed although only one has stored targets; the other
  // tenant's is not.
  ASSERT_EQ(items.size(), 2u) << list.body;
  EXPECT_EQ(items[0]["database_name"], "app");
  EXPECT_EQ(items[0]["rpo_hours"], 4);
  EXPECT_EQ(items[0]["rto_minutes"], 30);
  // No backup and no drill have been measured, and nothing measured means no target missed.
  EXPECT_EQ(items[0]["compliant"], true);
  EXPECT_EQ(items[0]["has_backup"], false);
  EXPECT_FALSE(items[0].contains("last_backup_at"));
  EXPECT_FALSE(items[0].contains("last_drill_ok"));
  // No target was stored for this database, so 24 hours is the default it falls back to.
  EXPECT_EQ(items[1]["rpo_hours"], 24);

  // Each page carries the evidence of its own rows: the lock (none to ask
  // without an object store) and the audit chain.
  backup(app, "success", 5);
  backup(shop, "success", 5);
  std::string cursor;
  // With one item a page, each of the two rows arrives on a page of its own, so the second shows
  // that evidence is not gathered for the first page alone.
  for (int page = 0; page < 2; ++page) {
    Answer a = call("GET", "/api/v1/compliance-targets?limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.body;
    const nlohmann::json doc = json(a);
    ASSERT_EQ(doc["items"].size(), 1u) << a.body;
    EXPECT_EQ(doc["items"][0]["artifact_locked"], "n/a") << a.body;
    EXPECT_EQ(doc["items"][0]["audit_chain_ok"], true) << a.body;
    cursor = doc["next_cursor"];
  }
  // The second page is full and still the last, so its cursor is empty and no third, empty page
  // follows.
  EXPECT_EQ(cursor, "");
}

TEST_F(APIV1, StorageTargetWithoutSecrets) {
  EXPECT_EQ(json(call("GET", "/api/v1/storage-targets")), nlohmann::json::parse(R"({"items":[],"next_cursor":""})"));
  // The keys are texts that appear nowhere else, so that a search of the answer can find them.
  exec(
      "INSERT INTO storage_targets (tenant_id, kind, active, config, s3_endpoint, s3_bucket, s3_access_key, "
      "s3_secret_key, updated_at) VALUES ($1, 's3', true, '{}', 'e:9000', 'b', 'AKIDSECRETKEYID', 'very-secret-key', "
      "now() - interval '1 hour')",
      tenant);
  Answer a = call("GET", "/api/v1/storage-targets");
  ASSERT_EQ(a.status, 200) << a.body;
  const nlohmann::json items = json(a)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "s3");
  EXPECT_EQ(items[0]["s3_bucket"], "b");
  EXPECT_TRUE(items[0]["last_preflight_ok"].is_null());
  EXPECT_FALSE(items[0].contains("s3_access_key"));
  EXPECT_FALSE(items[0].contains("s3_secret_key"));
  // Searches the raw body, not only the two known keys, so a secret under another name or inside
  // another text would be found as well.
  EXPECT_EQ(a.body.find("AKIDSECRETKEYID"), std::string::npos);
  EXPECT_EQ(a.body.find("very-secret-key"), std::string::npos);
}

TEST_F(APIV1, SettingsListsInTheirStoresOrder) {
  const UUID app = database("app");
  backup(app, "success", 10);
  Answer retention = call("GET", "/api/v1/retention");
  ASSERT_EQ(retention.status, 200) << retention.body;
  ASSERT_EQ(json(retention)["items"].size(), 1u);
  EXPECT_EQ(json(retention)["items"][0]["backup_count"], 1);

  // The channel comes first, then the rule that points to it, then the history that points to
  // both; each insert needs the ids before it.
  const int64_t channel = value<int64_t>(
      "INSERT INTO alert_channels (tenant_id, name, type, enabled) VALUES ($1, 'ops', 'webhook', true) RETURNING id",
      tenant);
  const int64_t rule = value<int64_t>(
      "INSERT INTO alert_rules (tenant_id, name, rule_type, channel_id, enabled, cooldown_minutes) "
      "VALUES ($1, 'stale', 'backup_failed', $2, true, 30) RETURNING id",
      tenant, channel);
  // 250 firings, one a second back in time: "firing 0" is the newest, "firing 249" the oldest.
  exec(
      "INSERT INTO alert_history (tenant_id, rule_id, channel_id, rule_type, object_ref, severity, message, "
      "delivered, fired_at) SELECT $1, $2, $3, 'backup_failed', 'db:app', 'warning', 'firing ' || i, true, "
      "now() - make_interval(secs => i) FROM generate_series(0, 249) AS i",
      tenant, rule, channel);
  Answer rules = call("GET", "/api/v1/alerts/rules");
  ASSERT_EQ(rules.status, 200) << rules.body;
  // The rule row holds only the channel's id; the name has to be looked up from the channel.
  EXPECT_EQ(json(rules)["items"][0]["channel_name"], "ops");
  EXPECT_EQ(json(rules)["items"][0]["cooldown_minutes"], 30);

  size_t seen = 0;
  std::string cursor, first;
  // At most five pages, so a cursor that does not end cannot hang the test.
  for (int page = 0; page < 5; ++page) {
    Answer a = call("GET", "/api/v1/alerts/history" + (cursor.empty() ? "" : "?cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.body;
    const nlohmann::json doc = json(a);
    if (page == 0) first = doc["items"][0]["message"];
    seen += doc["items"].size();
    cursor = doc["next_cursor"];
    if (cursor.empty()) break;
  }
  // The list stops at kAlertHistoryLimit, so the oldest 50 of the 250 cannot be reached by paging.
  EXPECT_EQ(seen, 200u);
  // The list runs from the newest firing, so those cut off are the oldest.
  EXPECT_EQ(first, "firing 0");
}

}  // namespace
}  // namespace pellomar::api
