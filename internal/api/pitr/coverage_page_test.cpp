// The coverage routes, the PITR page and its status JSON through the real
// routes and guards, over the restore fixture's archive of "pg".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/pitr/restore_testing.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/platform/base/clock.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Puts a fixed clock under the restore fixture, so that ages and windows can be compared exactly.
// The tests then change rows directly in the database and read the effect back through the routes.
class CoveragePageTest : public testing::PITRRestoreTest {
 protected:
  void SetUp() override {
    PITRRestoreTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // code would go on to use a core that may not have been set up.
    if (HasFatalFailure()) return;
    core().setClock(clock);
  }
  void TearDown() override {
    // The fake clock is a member and dies with the test object, so core gets the real one back
    // first, while the base fixture is still standing.
    core().setClock(platform::base::real_clock());
    PITRRestoreTest::TearDown();
  }
  std::string coveragePath(const std::string& db) { return "/api/v1/databases/" + db + "/pitr/coverage"; }
  // Differs from the session's path by a hyphen instead of a slash before "coverage"; the two are
  // separate routes.
  std::string tokenPath(const std::string& db) { return "/api/v1/databases/" + db + "/pitr-coverage"; }
  std::string pagePath(const UUID& db) { return "/admin/databases/" + db.str() + "/pitr"; }
  // createdAfter sets the job's age and with it its place in the list of recent jobs; the target
  // time is the same for each. ASSERT_TRUE leaves only this helper, so a failed insert marks the
  // test as failed but does not stop it.
  void job(const UUID& db, const std::string& status, Duration createdAfter) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, status, "
                                 "dry_run, created_at) VALUES ($1, $2, 'pg', $3, $4, false, $5)",
                                 tenant, db, kT0 + 15s, status, kT0 + createdAfter)
                    .ok());
  }
  // Belongs to the fixture's tenant, so database look-ups succeed and only the role differs from
  // the usual session.
  Browser viewer() {
    auto u = authifadapter::testing::seedUser(pool(), ctx(), "view@example.test", testing::testPasswordHash(), "viewer",
                                              tenant);
    EXPECT_TRUE(u.ok());
    return signedIn(routes_, *u);
  }

  // An hour after the newest segment (kT0 + 30 s).
  platform::base::FakeClock clock{kT0 + 1h + 30s};
};

// Runs through three states of one archive: complete, with a hole, and too old. Each step builds
// on the rows the previous one left, so their order matters.
TEST_F(CoveragePageTest, SessionAndTokenAnswerTheSameCoverage) {
  Browser b = session();
  const Answer s = b.get(coveragePath(dbID.str()));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The session route sets no Cache-Control, while the token route below must send no-store.
  EXPECT_EQ(s.headers.get("Cache-Control"), "");
  EXPECT_EQ(s.body.back(), '\n');
  const nlohmann::json j = json(s);
  // Checked before indexing, because looking up a key in a const JSON value that is no object
  // throws and would hide the real answer.
  ASSERT_TRUE(j.is_object()) << s.body;
  EXPECT_EQ(j["engine"], "postgresql");
  EXPECT_EQ(j["retention_days"], 7);
  EXPECT_EQ(j["has_archive"], true);
  ASSERT_EQ(j["segments"].size(), 3u);
  // Compared as a whole object, which also proves that no file_seq is present. Segment 1 of 16 MiB
  // starts at 0x1000000 and its last byte is 0x1FFFFFF.
  EXPECT_EQ(j["segments"][0], (nlohmann::json{{"name", "000000010000000000000001"},
                                              {"archived_at", at(10s)},
                                              {"lsn_start", 0x1000000},
                                              {"lsn_end", 0x1FFFFFF}}));
  EXPECT_TRUE(j["gaps"].is_null());
  // The last byte of the third segment: 3 * 0x1000000 + 0xFFFFFF = 0x3FFFFFF.
  EXPECT_EQ(j["latest_position"], "0/03FFFFFF");
  EXPECT_EQ(j["latest_archived_at"], at(30s));
  // The clock stands at kT0 + 1 h + 30 s and the newest segment was archived at kT0 + 30 s, which
  // leaves 3600 seconds.
  EXPECT_EQ(j["rpo_seconds"], 3600);
  EXPECT_EQ(j["basebackup"], (nlohmann::json{{"completed_at", at(0s)}, {"lsn_end", 0x1000138}}));
  // The base backup ends at 0x1000138, inside segment 1, and segments 1 to 3 follow without a
  // hole. Its completion is therefore the oldest safe point.
  EXPECT_EQ(j["oldest_safe_point"], at(0s));
  EXPECT_FALSE(j.contains("last_drill"));

  const Answer t = tokenCall("GET", tokenPath(dbID.str()), "");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.headers.get("Cache-Control"), "no-store");
  // Parsed values are compared, so the session answer's trailing newline does not count. The fixed
  // clock keeps rpo_seconds equal between the two calls.
  EXPECT_EQ(json(t), j);

  // One segment's row gone: the gap names its neighbours.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(), "DELETE FROM wal_segments WHERE database_id = $1 AND segment_name = $2", dbID,
                               std::string("000000010000000000000002"))
                  .ok());
  // With segment 2 gone, the description runs from the end of segment 1 to the start of segment 3.
  const Answer g = b.get(coveragePath(dbID.str()));
  const nlohmann::json gap = json(g);
  ASSERT_TRUE(gap.is_object()) << g.status << g.body;
  EXPECT_EQ(gap["gaps"], nlohmann::json::parse(R"([{"after_segment":"000000010000000000000001",
      "before_segment":"000000010000000000000003","description":"0/01FFFFFF -> 0/03000000"}])"));

  // Archived a week and a day earlier, nothing lies in the window.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE wal_segments SET archived_at = archived_at - interval '8 days' "
                               "WHERE database_id = $1",
                               dbID)
                  .ok());
  const Answer o = b.get(coveragePath(dbID.str()));
  const nlohmann::json old = json(o);
  ASSERT_TRUE(old.is_object()) << o.status << o.body;
  // Eight days back lies beyond the seven-day window, so the rows still exist but are not listed.
  EXPECT_EQ(old["has_archive"], false);
  EXPECT_TRUE(old["segments"].is_null());
  EXPECT_EQ(old["rpo_seconds"], -1);
  // Only the segments were moved. The base backup's row is untouched, yet without a segment in the
  // window it is not reported either.
  EXPECT_FALSE(old.contains("basebackup"));
}

// A database id that is no UUID is bad input on every session route of
// the PITR page: 400 with the reason, never a server failure.
TEST_F(CoveragePageTest, ADatabaseIDThatIsNoUUIDIsBadInput) {
  Browser b = session();
  // A word, an encoded NUL byte, a UUID one character short and one too long, an encoded quote
  // with SQL text, and an overlong id. Each has to be turned down by the id check before it could
  // cause a database error.
  const std::string ids[] = {
      "nope", "%00", dbID.str().substr(1), dbID.str() + "0", "%27%20OR%201%3D1", std::string(5000, 'a')};
  for (const std::string& id : ids) {
    for (const std::string& path :
         {"/admin/databases/" + id + "/pitr", "/api/v1/databases/" + id + "/pitr/status", coveragePath(id)}) {
      // Cut to 80 characters, since the longest id alone has 5000.
      SCOPED_TRACE(path.substr(0, 80));
      const Answer a = b.get(path);
      EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
      // Matched as a substring because the page answers in plain text and the other two routes in
      // JSON.
      EXPECT_THAT(a.body, HasSubstr("ungültige Datenbank-ID"));
    }
  }
}

// Covers what a caller sees when the database is not theirs or the id is malformed, and then when
// the archive's table cannot be read.
TEST_F(CoveragePageTest, DatabaseLookupsAndFailures) {
  // The database does exist, under a tenant of its own. The 404s below thus come from the tenant
  // limit, not from a missing row.
  const UUID foreign = seed_database({.tenant = seed_tenant(), .name = "theirs"});
  Browser b = session();
  struct Case {
    std::string what;
    bool token;
    std::string db;
    int status;
    std::string error;  // session: the message; token: error.message
  };
  // The two routes word the same failures differently, so the texts are pinned for each of them.
  const Case cases[] = {
      {"session, no UUID", false, "nope", 400, "ungültige Datenbank-ID"},
      {"session, another tenant's", false, foreign.str(), 404, "database not found"},
      {"token, no UUID", true, "nope", 400, "Ungültige Datenbank-ID."},
      {"token, another tenant's", true, foreign.str(), 404, "Datenbank nicht gefunden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = c.token ? tokenCall("GET", tokenPath(c.db), "") : b.get(coveragePath(c.db));
    EXPECT_EQ(a.status, c.status) << a.body;
    const nlohmann::json j = json(a);
    EXPECT_EQ(c.token ? j["error"]["message"] : j["error"], c.error);
  }

  // An archive that cannot be read is an error, not an empty archive.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE wal_segments RENAME TO wal_segments_away").ok());
  // All three answers are fetched first and the table is renamed back before any of them is
  // checked, so no check can end the test with the table still away.
  const Answer s = b.get(coveragePath(dbID.str()));
  const Answer t = tokenCall("GET", tokenPath(dbID.str()), "");
  const Answer page = b.get(pagePath(dbID));
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE wal_segments_away RENAME TO wal_segments").ok());
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(json(s), (nlohmann::json{{"error", "Coverage konnte nicht geladen werden."}}));
  EXPECT_EQ(t.status, 500);
  EXPECT_EQ(json(t)["error"]["message"], "Coverage konnte nicht geladen werden.");
  // The page survives the failure: it stays at 200 and shows the message in place of the ring.
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_THAT(page.body, HasSubstr("Coverage konnte nicht geladen werden."));
  EXPECT_THAT(page.body, Not(HasSubstr("wal-ring-widget")));
}

// Pins which lists each engine's coverage is built from, and the cap on base backups.
TEST_F(CoveragePageTest, EnginesAndBaseBackupLimit) {
  // MariaDB: the binlog files, no base backups.
  const UUID maria = database("maria", agent("m1"), "active", "mariadb");
  mysqlpitr::MySQLBinlogStore binlogs(pool());
  // Sequence 6 is left out to make the gap that is expected below.
  for (int seq : {4, 5, 7}) {
    // The two empty optionals are the times of the file's first and last event. Coverage finds the
    // gap from the sequence numbers without them.
    auto r = binlogs.IngestSegment(ctx(), tenant, maria, "binlog.00000" + std::to_string(seq), seq, "", "", 10,
                                   std::nullopt, std::nullopt, "k");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  Browser b = session();
  const nlohmann::json m = json(b.get(coveragePath(maria.str())));
  EXPECT_EQ(m["engine"], "mariadb");
  ASSERT_EQ(m["segments"].size(), 3u);
  // Index 2 holds file 7, so the files are listed in ascending order. The LSN keys are missing
  // because they are zero for binlogs.
  EXPECT_EQ(m["segments"][2]["file_seq"], 7);
  EXPECT_FALSE(m["segments"][2].contains("lsn_start"));
  EXPECT_EQ(m["gaps"][0]["description"], "missing file_seq 6");
  EXPECT_FALSE(m.contains("basebackup"));

  // Six uploaded base backups: only the five newest count, so the oldest,
  // the only one the archive continues, gives no safe point.
  for (int i = 1; i <= 5; ++i) basebackup(dbID, 0x9000028, 0x9000138, kT0 + std::chrono::seconds(40 + i));
  const nlohmann::json p = json(b.get(coveragePath(dbID.str())));
  // The five new backups complete at 41 to 45 s, so the newest is the one at 45 s. They start at
  // 0x9000028, far past the archive's end at 0x3FFFFFF, and the fixture's own backup at 0 s is the
  // sixth and drops out.
  EXPECT_EQ(p["basebackup"]["completed_at"], at(45s));
  EXPECT_FALSE(p.contains("oldest_safe_point")) << p.dump();
}

// Checks the page by fragments of its HTML: first the plain page, then the banners chosen by the
// query, the English texts and the look-up errors.
TEST_F(CoveragePageTest, PageSections) {
  Browser b = session();
  const Answer a = b.get(pagePath(dbID));
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 400);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  const std::string& h = a.body;
  EXPECT_THAT(h, HasSubstr("<div class=\"wal-ring-widget\" data-db-id=\"" + dbID.str() + "\" data-db-name=\"pg\">"));
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n') > 0, true);
  EXPECT_THAT(h, HasSubstr("data-segment-time=\"" + at(10s) + "\""));
  EXPECT_THAT(h, HasSubstr("class=\"wal-ring-bb\" aria-label=\"Basebackup 2024-10-04 10:00\""));
  EXPECT_THAT(h, HasSubstr(">keine<"));
  EXPECT_THAT(h, HasSubstr("id=\"pitr-last-drill\">nie<"));
  // The restore window runs from the base backup's completion at 0 s to the newest segment at 30
  // s.
  EXPECT_THAT(h, HasSubstr("data-earliest=\"" + at(0s) + "\" data-latest=\"" + at(30s) + "\""));
  EXPECT_THAT(h, HasSubstr("data-can-restore=\"1\""));
  EXPECT_THAT(h, HasSubstr("id=\"pitr-run\""));
  EXPECT_THAT(h, HasSubstr("Noch keine PITR-Jobs für diese Datenbank."));
  EXPECT_THAT(h, HasSubstr("<script src=\"/static/pitr.js\""));
  // The confirmation needs activate=1 in the query, which this request does not have.
  EXPECT_THAT(h, Not(HasSubstr("id=\"pitr-activate-confirm\"")));
  EXPECT_THAT(h, Not(HasSubstr("id=\"pitr-anomaly\"")));

  // An empty want or unwanted means that this side is not checked.
  struct Banner {
    std::string query, want, unwanted;
  };
  // The query carries codes, not texts. An unknown error code gives a general message without
  // repeating what was sent, and an unknown success code gives no banner at all.
  const Banner banners[] = {
      {"?error=pitr_agent_offline",
       "<div class=\"banner banner--danger\" role=\"alert\" id=\"pitr-error\">Agent ist "
       "nicht erreichbar.</div>",
       ""},
      {"?error=%3Cb%3EKlick%20hier", "id=\"pitr-error\">Unbekannter Fehler.</div>", "Klick"},
      {"?success=pitr_rebasebackup", "id=\"pitr-success\">Neues Basebackup gestartet.</div>", ""},
      {"?success=Alles%20gut", "", "id=\"pitr-success\""},
  };
  for (const Banner& c : banners) {
    SCOPED_TRACE(c.query);
    const Answer p = b.get(pagePath(dbID) + c.query);
    ASSERT_EQ(p.status, 200);
    if (!c.want.empty()) {
      EXPECT_THAT(p.body, HasSubstr(c.want));
    }
    // The guard is needed: every string contains the empty string, so the negated match would fail
    // on each page.
    if (!c.unwanted.empty()) {
      EXPECT_THAT(p.body, Not(HasSubstr(c.unwanted)));
    }
  }

  // English.
  Browser en = session("en");
  const Answer e = en.get(pagePath(dbID));
  EXPECT_THAT(e.body, HasSubstr("data-locale=\"en\""));
  EXPECT_THAT(e.body, HasSubstr(">none<"));
  EXPECT_THAT(e.body, HasSubstr("No PITR jobs for this database yet."));
  EXPECT_THAT(e.body, HasSubstr("aria-label=\"WAL continuity ring\""));

  // Errors of the database look-up are plain text.
  EXPECT_EQ(b.get("/admin/databases/nope/pitr").status, 400);
  const UUID foreign = seed_database({.tenant = seed_tenant(), .name = "theirs"});
  const Answer f = b.get(pagePath(foreign));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.text(), "database not found");
}

// The confirmation depends on the query, the agent, the engine and the role; each is varied in
// turn while the others would allow it.
TEST_F(CoveragePageTest, ActivationConfirmationAndPermissions) {
  // Both siblings sit on agent m1, but only the one with the same engine may appear in the list of
  // databases affected.
  database("sibling", agent("m1"));
  database("mariadb-sibling", agent("m1"), "active", "mariadb");
  // Has no agent, so there is nothing to activate and the confirmation must stay away even with
  // activate=1.
  const UUID unbound = database("loose", "");
  const UUID maria = database("maria", agent("m1"), "active", "mariadb");
  Browser b = session();
  const Answer a = b.get(pagePath(dbID) + "?activate=1");
  EXPECT_THAT(a.body, HasSubstr("id=\"pitr-activate-confirm\""));
  // The opening tag is part of the pattern because "mariadb-sibling" also ends in "sibling".
  EXPECT_THAT(a.body, HasSubstr("<li>sibling (postgresql)</li>"));
  EXPECT_THAT(a.body, Not(HasSubstr("mariadb-sibling")));
  EXPECT_THAT(a.body, HasSubstr("action=\"/admin/databases/" + dbID.str() + "/pitr/activate\""));
  EXPECT_THAT(a.body, HasSubstr("name=\"confirm_agent_scope\" required"));
  EXPECT_THAT(a.body, Not(HasSubstr("confirm_replace_target")));
  // The second checkbox appears only when the query brings back pitr_target_replace; the plain
  // confirmation above must not have it.
  EXPECT_THAT(b.get(pagePath(dbID) + "?activate=1&error=pitr_target_replace").body,
              HasSubstr("name=\"confirm_replace_target\""));
  EXPECT_THAT(b.get(pagePath(unbound) + "?activate=1").body, Not(HasSubstr("id=\"pitr-activate-confirm\"")));
  // For MariaDB neither the confirmation nor the WAL archive section is drawn.
  const std::string m = b.get(pagePath(maria) + "?activate=1").body;
  EXPECT_THAT(m, Not(HasSubstr("id=\"pitr-activate-confirm\"")));
  EXPECT_THAT(m, Not(HasSubstr("id=\"pitr-wal-archive\"")));

  // A viewer reads the page but gets neither the restore button, the
  // switch nor the confirmation.
  Browser v = viewer();
  // activate=1 is sent on purpose: the role has to outweigh the query.
  const Answer p = v.get(pagePath(dbID) + "?activate=1");
  ASSERT_EQ(p.status, 200);
  EXPECT_THAT(p.body, HasSubstr("data-can-restore=\"0\""));
  EXPECT_THAT(p.body, Not(HasSubstr("id=\"pitr-run\"")));
  EXPECT_THAT(p.body, HasSubstr("id=\"pitr-no-permission\""));
  EXPECT_THAT(p.body, HasSubstr("id=\"pitr-toggle-permission\""));
  EXPECT_THAT(p.body, Not(HasSubstr("id=\"pitr-activate-confirm\"")));
  // Reading stays open to a viewer: coverage and status both answer 200.
  EXPECT_EQ(v.get(coveragePath(dbID.str())).status, 200);
  EXPECT_EQ(v.get("/api/v1/databases/" + dbID.str() + "/pitr/status").status, 200);
}

// The status is read first without jobs and then with six, one more than it lists.
TEST_F(CoveragePageTest, StatusJSONAndRecentJobs) {
  Browser b = session();
  const std::string path = "/api/v1/databases/" + dbID.str() + "/pitr/status";
  const Answer empty = b.get(path);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty.headers.get("Cache-Control"), "");
  const nlohmann::json e = json(empty);
  EXPECT_EQ(e["database_id"], dbID.str());
  EXPECT_EQ(e["database_name"], "pg");
  EXPECT_EQ(e["engine"], "postgresql");
  EXPECT_EQ(e["restore_window"], (nlohmann::json{{"earliest", at(0s)}, {"latest", at(30s)}}));
  // An empty reason goes with a window that exists; a reason is given when the window is null.
  EXPECT_EQ(e["window_reason"], "");
  // No jobs give null, not an empty list.
  EXPECT_TRUE(e["recent_jobs"].is_null());
  // The anomaly object is there with all its keys even when nothing was found, so a reader need
  // not test for it.
  EXPECT_EQ(e["anomaly"],
            nlohmann::json::parse(R"({"has_anomaly":false,"signals":null,"last_clean":"","first_anomaly":""})"));

  const std::vector<std::string> statuses = {"success", "failed",           "cancelled",
                                             "pending", "dry_run_complete", "timed_out"};
  // Each job is created one minute after the one before, so "timed_out" at 5 minutes is the newest
  // and "success" at 0 minutes the oldest.
  for (size_t i = 0; i < statuses.size(); ++i) job(dbID, statuses[i], std::chrono::minutes(i));
  const nlohmann::json j = json(b.get(path));
  // Five of the six are kept, newest first. "success" falls out, which leaves "failed" from minute
  // 1 in the last place.
  ASSERT_EQ(j["recent_jobs"].size(), 5u);
  EXPECT_EQ(j["recent_jobs"][0]["Status"], "timed_out");
  EXPECT_EQ(j["recent_jobs"][0]["StatusLabel"], "Zeitüberschreitung");
  EXPECT_EQ(j["recent_jobs"][4]["Status"], "failed");

  const std::string page = b.get(pagePath(dbID)).body;
  EXPECT_THAT(page, HasSubstr("pill-danger\">Zeitüberschreitung<"));
  // The page has the same limit: the label of the dropped success job must not appear.
  EXPECT_THAT(page, Not(HasSubstr(">erfolgreich<")));

  EXPECT_EQ(json(b.get("/api/v1/databases/nope/pitr/status")), (nlohmann::json{{"error", "ungültige Datenbank-ID"}}));
}

// A MariaDB database's window comes from its binlog archive: nothing without
// a base dump, then from the dump's completion to the last event of the
// unbroken file chain from its coordinate, on the page and in both status
// routes alike.
TEST_F(CoveragePageTest, MariaDBWindowFromBinlogArchive) {
  const UUID maria = database("maria", agent("m1"), "active", "mariadb");
  mysqlpitr::MySQLBinlogStore binlogs(pool());
  for (int seq : {4, 5, 7}) {
    // The event times follow the sequence: file 4 covers 35 to 40 s, file 5 covers 45 to 50 s and
    // file 7 covers 65 to 70 s.
    auto r = binlogs.IngestSegment(ctx(), tenant, maria, "binlog.00000" + std::to_string(seq), seq, "", "", 10,
                                   kT0 + std::chrono::seconds(10 * seq - 5), kT0 + std::chrono::seconds(10 * seq), "k");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  Browser b = session();
  // The session's status path ends in /pitr/status, the token's in /pitr.
  const std::string status = "/api/v1/databases/" + maria.str() + "/pitr/status";
  const std::string token = "/api/v1/databases/" + maria.str() + "/pitr";
  struct Case {
    std::string name;
    nlohmann::json window;
    std::string reason;
  };
  // Holds both status routes and the page to the same window and reason. An ASSERT in here returns
  // only from the lambda, so the test goes on with its next step.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {status, token}) {
      const Answer a = path == status ? b.get(path) : tokenCall("GET", path, "");
      ASSERT_EQ(a.status, 200) << a.body;
      const nlohmann::json j = json(a);
      EXPECT_EQ(j["engine"], "mariadb");
      EXPECT_EQ(j["restore_window"], c.window) << path;
      EXPECT_EQ(j["window_reason"], c.reason) << path;
    }
    const Answer page = b.get(pagePath(maria));
    ASSERT_EQ(page.status, 200);
    // The page has no null: a missing window shows as two empty attributes.
    const std::string earliest = c.window.is_null() ? "" : c.window["earliest"].get<std::string>();
    const std::string latest = c.window.is_null() ? "" : c.window["latest"].get<std::string>();
    EXPECT_THAT(page.body, HasSubstr("data-earliest=\"" + earliest + "\" data-latest=\"" + latest + "\""));
    EXPECT_THAT(page.body, HasSubstr("data-window-reason=\"" + c.reason + "\""));
  };
  // The binlog files alone give no window, because there is no dump to replay them onto.
  check({"no base dump", nullptr, "no basebackup"});

  // A dump whose coordinate is file 4, completed at 2 s: the chain 4, 5
  // ends at the last event of file 5; file 7 lies behind the gap.
  mysqlpitr::MySQLBasebackupStore bases(pool());
  // The dump passes through Create, Claim and Complete in this order, with the same agent claiming
  // and completing the job.
  auto job = bases.Create(ctx(), tenant, maria);
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_TRUE(bases.Claim(ctx(), tenant, agent("m1")).ok());
  ASSERT_TRUE(bases
                  .Complete(ctx(), tenant, job->ID, agent("m1"), true, 4, "0-1-100", "binlog.000004", 4,
                            std::string(64, 'a'), "")
                  .ok());
  // The completion time is overwritten with a fixed one, so that the start of the window can be
  // compared exactly.
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "UPDATE mysql_pitr_basebackups SET completed_at = $1 WHERE id = $2", kT0 + 2s, job->ID)
          .ok());
  // The end is file 5's last event, 10 * 5 = 50 s. File 7 reaches 70 s but cannot be used without
  // file 6.
  check({"dump and chain", {{"earliest", at(2s)}, {"latest", at(50s)}}, ""});

  // The page still answers when the window cannot be read.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE mysql_pitr_basebackups RENAME TO mysql_pitr_basebackups_away").ok());
  // All three still answer 200; the failure shows only as a null window with its own reason.
  check({"store failure", nullptr, "Wiederherstellungsfenster konnte nicht berechnet werden."});
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE mysql_pitr_basebackups_away RENAME TO mysql_pitr_basebackups").ok());
}

// What the agent last reported of its binlog archive (a purge that broke
// the chain, say) is shown on the page of the database it archives, and on
// no other.
TEST_F(CoveragePageTest, BinlogArchiveErrorOnTheArchivedDatabasesPage) {
  // Both databases share the agent and the engine, so only the agent's configured target can tell
  // them apart.
  const UUID archived = database("maria", agent("m1"), "active", "mariadb");
  const UUID other = database("maria-other", agent("m1"), "active", "mariadb");
  // Contains no character that HTML escapes, so the page can be searched for it word for word.
  const std::string notice =
      "mysql-binlog-archive: binlog gap — the server purged binlogs after seq 5 before they were uploaded; PITR "
      "continuity is broken before binlog.000007, where a new chain starts with a fresh base backup";
  // The target is stored under the key "mysql" although the database's engine is mariadb, and it
  // holds the database id as text. This entry ties the agent's report to one page.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE agents SET mysql_binlog_archive_error = $2, config = jsonb_build_object("
                               "'wal_archive', true, 'pitr_targets', jsonb_build_object('mysql', $3::text)) "
                               "WHERE id = $1",
                               agent("m1"), notice, archived.str())
                  .ok());
  Browser b = session();
  const std::string shown = "id=\"pitr-binlog-archive-error\">" + notice + "<";
  // The third case is the fixture's PostgreSQL database, which must not show a binlog report
  // either.
  const struct {
    UUID db;
    bool shows;
  } cases[] = {{archived, true}, {other, false}, {dbID, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db.str());
    const Answer page = b.get(pagePath(c.db));
    ASSERT_EQ(page.status, 200);
    if (c.shows) {
      EXPECT_THAT(page.body, HasSubstr(shown));
    } else {
      // The closing quote belongs to the pattern: this looks for the id pitr-binlog-archive
      // itself, not for the -error element matched above.
      EXPECT_THAT(page.body, Not(HasSubstr("id=\"pitr-binlog-archive\"")));
    }
  }
  // Only the message is cleared and the target stays configured, so the notice has to vanish
  // because of the empty message alone.
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE agents SET mysql_binlog_archive_error = '' WHERE id = $1", agent("m1")).ok());
  EXPECT_THAT(b.get(pagePath(archived)).body, Not(HasSubstr("id=\"pitr-binlog-archive\"")));
}

// A finding the alert worker recorded reaches the status JSON and the page's
// banner.
TEST_F(CoveragePageTest, RecordedAnomalyIsShown) {
  // The row is written directly in place of the worker, so the test covers how a finding is read
  // and shown, not how it is detected.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO backup_anomaly_events (tenant_id, database_id, signal, observed_value, "
                               "baseline_median, baseline_mad, first_anomaly_at, message) "
                               "VALUES ($1, $2, 'backup_size', 500, 100, 2, $3, 'm')",
                               tenant, dbID, kT0 + 20s)
                  .ok());
  Browser b = session();
  const nlohmann::json j = json(b.get("/api/v1/databases/" + dbID.str() + "/pitr/status"));
  EXPECT_EQ(j["anomaly"]["has_anomaly"], true) << j.dump();
  // The signal's name is passed on as recorded, and the same name must turn up on the page.
  EXPECT_EQ(j["anomaly"]["signals"], nlohmann::json::array({"backup_size"}));
  // Taken from the row's first_anomaly_at, 20 s after kT0, not from the time of the insert.
  EXPECT_EQ(j["anomaly"]["first_anomaly"], at(20s));
  const std::string page = b.get(pagePath(dbID)).body;
  EXPECT_THAT(page, HasSubstr("Anomalie erkannt"));
  EXPECT_THAT(page, HasSubstr("backup_size"));
}

}  // namespace
}  // namespace pellomar::api
