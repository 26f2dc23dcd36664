// Restore requests from the page and the token API, and the token API's
// status, through the real routes and guards.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/pitr/restore_testing.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/text/time.hpp"
#include "web/translate.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using namespace std::chrono_literals;

class RestoreRequestTest : public testing::PITRRestoreTest {
 protected:
  static std::string body(const std::string& target, bool dry, const std::string& confirm = "") {
    nlohmann::json j = {{"target_time", target}, {"dry_run", dry}};
    if (!confirm.empty()) j["confirm_database_name"] = confirm;
    return j.dump();
  }
  // A database of m1 whose archive breaks: base backup A at kT0 ends in
  // segment 1, B at kT0 + 45 s in segment 4; segments 1, 2, 4, 5 archived
  // at 10, 20, 40, 50 s. Segment 3 is missing, so a target between 40 and
  // 45 s, which only A precedes, cannot be reached.
  UUID gappy() {
    const UUID db = database("gappy", agent("m1"));
    for (int n : {1, 2, 4, 5}) segment(db, n, kT0 + std::chrono::seconds(10 * n));
    basebackup(db, 0x1000028, 0x1000138, kT0);
    basebackup(db, 0x4000028, 0x4000138, kT0 + 45s);
    return db;
  }
};

// The refusals of the page's request, in the order its checks run.
TEST_F(RestoreRequestTest, PageRequestChecks) {
  const UUID empty = database("empty", agent("m1"));
  const UUID shop = database("shop", agent("m1"), "active", "mysql");
  const UUID gap = gappy();
  const UUID foreign = seed_database({.tenant = seed_tenant(), .name = "theirs"});
  struct Case {
    std::string path;  // the database part of the address
    std::string body;
    int status;
    std::string error;  // prefix of the answer's error
    bool csrf = true;
  };
  const std::string window =
      "Zielzeit liegt außerhalb des Wiederherstellungsfensters (" + at(0s) + " bis " + at(30s) + ").";
  const std::string rfc = "Zielzeit muss RFC3339 mit Zeitzone sein (z. B. 2026-09-23T14:30:00Z).";
  const Case cases[] = {
      {"not-a-uuid", body(at(15s), true), 400, "ungültige Datenbank-ID"},
      {foreign.str(), body(at(15s), true), 404, "database not found"},
      {shop.str(), body(at(15s), true), 422, "PITR-Restore unterstützt diese Engine nicht."},
      {dbID.str(), "", 400, "Ungültiger Request-Body."},
      {dbID.str(), "[]", 400, "Ungültiger Request-Body."},
      {dbID.str(), "\"x\"", 400, "Ungültiger Request-Body."},
      {dbID.str(), "1", 400, "Ungültiger Request-Body."},
      {dbID.str(), R"({"target_time":"x","dry_run":"yes"})", 400, "Ungültiger Request-Body."},
      {dbID.str(), R"({"target_time":")" + std::string(1 << 20, ' ') + "\"}", 400, "Ungültiger Request-Body."},
      // Without a valid token nothing else is looked at.
      {dbID.str(), "[]", 403, "", false},
      {"not-a-uuid", body(at(15s), true), 403, "", false},
      {dbID.str(), body(at(15s), true), 403, "", false},
      {dbID.str(), "null", 400, "Zielzeit fehlt."},
      {dbID.str(), body("   ", true), 400, "Zielzeit fehlt."},
      {dbID.str(), body(" " + at(15s), true), 400, rfc},
      {dbID.str(), body("2024-10-04", true), 400, rfc},
      {dbID.str(), body("2024-10-04T10:00:15", true), 400, rfc},
      {empty.str(), body(at(15s), true), 422, "no basebackup"},
      {dbID.str(), body(at(-1s), true), 422, window},
      {dbID.str(), body(at(31s), true), 422, window},
      {gap.str(), body(at(42s), true), 422, "WAL-Lücke zwischen Basebackup und Zielzeit: WAL gap after"},
      {dbID.str(), body(at(15s), false), 400, "Bestätigung fehlt oder falsch"},
      {dbID.str(), body(at(15s), false, "PG"), 400, "Bestätigung fehlt oder falsch"},
  };
  Browser b = session();
  for (const Case& c : cases) {
    const Answer a = b.send(
        "POST", "/admin/databases/" + c.path + "/pitr/restore", c.body,
        c.csrf ? std::map<std::string, std::string>{{"Content-Type", "application/json"}, {"X-CSRF-Token", b.csrf}}
               : std::map<std::string, std::string>{{"Content-Type", "application/json"}});
    const std::string what = c.path.substr(0, 8) + " " + c.body.substr(0, 60);
    EXPECT_EQ(a.status, c.status) << what << ": " << a.body.substr(0, 200);
    if (c.status == 403) continue;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8") << what;
    const std::string error = json(a).value("error", "");
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << what << ": " << error;
  }
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM pitr_jobs WHERE tenant_id = $1::uuid", tenant.str()), 0);
  EXPECT_EQ(audits("pitr.dry_run") + audits("pitr.restore"), 0);
}

// Dry runs over archives of every shape the checks know, to a target every
// few seconds from before the first base backup to after the last segment:
// the answers (status, error, segment, LSNs, base backup, and the count of
// segments named after the one found, which a replay to the target never
// reads).
TEST_F(RestoreRequestTest, DryRunsOverGapsTimelinesAndLateSegments) {
  pitr::WALSegmentStore store = pitr::NewWALSegmentStore(pool());
  // A file of timeline `tl`, segment `n`, covering [start, end], archived
  // `sec` seconds after kT0.
  auto file = [&](const UUID& db, uint32_t tl, int n, uint64_t start, uint64_t end, int sec) {
    char name[25];
    std::snprintf(name, sizeof name, "%08X00000000%08X", tl, n);
    auto r = store.IngestSegment(ctx(), tenant, db, name, start, end, tl, 16, "k", "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto set = pool().exec_params(ctx(), "UPDATE wal_segments SET archived_at = $2 WHERE id = $1", r->ID,
                                  kT0 + std::chrono::seconds(sec));
    ASSERT_TRUE(set.ok() && *set == 1);
  };
  auto seg = [&](const UUID& db, uint32_t tl, int n, int sec) {
    const uint64_t start = static_cast<uint64_t>(n) << 24;
    file(db, tl, n, start, start + 0xFFFFFF, sec);
  };
  std::map<std::string, std::string> label{{basebackupID.str(), "first"}};
  // Timeline 1 with segment 5 missing, promoted to timeline 2 at segment 6;
  // segment 9 of timeline 1 archived before 3 and 4; base backups ending in
  // segments 1 and 6 (timeline 2), and a newer one without an end LSN.
  const UUID shaped = database("shaped", agent("m1"));
  for (auto [n, sec] : {std::pair{1, 10}, {2, 20}, {3, 30}, {4, 40}, {6, 60}, {7, 70}, {9, 25}}) {
    seg(shaped, 1, n, sec);
  }
  for (auto [n, sec] : {std::pair{6, 61}, {7, 71}, {8, 81}}) seg(shaped, 2, n, sec);
  label[basebackup(shaped, 0x1000028, 0x1000138, kT0).str()] = "A";
  label[basebackup(shaped, 0x6000028, 0x6000138, kT0 + std::chrono::seconds(62)).str()] = "B";
  label[basebackup(shaped, 0x7000028, 0, kT0 + std::chrono::seconds(75)).str()] = "C";
  // A row that spans segments 3 to 6 on timeline 3, reaching from far
  // before into the chain of the base backup that ends in segment 6.
  const UUID spanning = database("spanning", agent("m1"));
  for (auto [n, sec] : {std::pair{1, 10}, {2, 20}, {3, 30}, {4, 40}, {6, 60}, {7, 70}}) seg(spanning, 1, n, sec);
  file(spanning, 3, 3, 0x3000000, 0x6FFFFFF, 65);
  label[basebackup(spanning, 0x1000028, 0x1000138, kT0).str()] = "A";
  label[basebackup(spanning, 0x6000028, 0x6000138, kT0 + std::chrono::seconds(62)).str()] = "B";

  // Runs of targets (seconds after kT0, every third) with one answer.
  struct Run {
    std::string db;
    int first, last;
    std::string answer;
  };
  const Run runs[] = {
      {"pg", -5, -2,
       "422 Zielzeit liegt außerhalb des Wiederherstellungsfensters (2024-10-04T10:00:00Z bis 2024-10-04T10:00:30Z)."},
      {"pg", 1, 7, "200 000000010000000000000001 0/01000000 0/01FFFFFF first 2"},
      {"pg", 10, 10, "200 000000010000000000000001 0/01000000 0/01FFFFFF first 2"},
      {"pg", 13, 19, "200 000000010000000000000002 0/02000000 0/02FFFFFF first 1"},
      {"pg", 22, 28, "200 000000010000000000000003 0/03000000 0/03FFFFFF first 0"},
      {"pg", 31, 88,
       "422 Zielzeit liegt außerhalb des Wiederherstellungsfensters (2024-10-04T10:00:00Z bis 2024-10-04T10:00:30Z)."},
      {"shaped", -5, -2,
       "422 Zielzeit liegt außerhalb des Wiederherstellungsfensters (2024-10-04T10:00:00Z bis 2024-10-04T10:01:21Z)."},
      {"shaped", 1, 7, "200 000000010000000000000001 0/01000000 0/01FFFFFF A 9"},
      {"shaped", 10, 10, "200 000000010000000000000001 0/01000000 0/01FFFFFF A 9"},
      {"shaped", 13, 19, "200 000000010000000000000002 0/02000000 0/02FFFFFF A 8"},
      {"shaped", 22, 22, "200 000000010000000000000003 0/03000000 0/03FFFFFF A 7"},
      {"shaped", 25, 28, "200 000000010000000000000003 0/03000000 0/03FFFFFF A 7"},
      {"shaped", 31, 37, "200 000000010000000000000004 0/04000000 0/04FFFFFF A 6"},
      {"shaped", 40, 40, "200 000000010000000000000004 0/04000000 0/04FFFFFF A 6"},
      {"shaped", 43, 61,
       "422 WAL-Lücke zwischen Basebackup und Zielzeit: WAL gap after 0/04FFFFFF before segment "
       "000000020000000000000006 starts at 0/06000000"},
      {"shaped", 64, 67, "200 000000010000000000000007 0/07000000 0/07FFFFFF B 4"},
      {"shaped", 70, 70, "200 000000010000000000000007 0/07000000 0/07FFFFFF B 4"},
      {"shaped", 73, 79, "200 000000020000000000000008 0/08000000 0/08FFFFFF B 0"},
      {"shaped", 82, 88,
       "422 Zielzeit liegt außerhalb des Wiederherstellungsfensters (2024-10-04T10:00:00Z bis 2024-10-04T10:01:21Z)."},
      {"spanning", -5, -2,
       "422 Zielzeit liegt außerhalb des Wiederherstellungsfensters (2024-10-04T10:00:00Z bis 2024-10-04T10:01:05Z)."},
      {"spanning", 1, 7, "200 000000010000000000000001 0/01000000 0/01FFFFFF A 6"},
      {"spanning", 10, 10, "200 000000010000000000000001 0/01000000 0/01FFFFFF A 6"},
      {"spanning", 13, 19, "200 000000010000000000000002 0/02000000 0/02FFFFFF A 5"},
      {"spanning", 22, 28, "200 000000010000000000000003 0/03000000 0/03FFFFFF A 4"},
      {"spanning", 31, 37, "200 000000010000000000000004 0/04000000 0/04FFFFFF A 3"},
      {"spanning", 40, 40, "200 000000010000000000000004 0/04000000 0/04FFFFFF A 3"},
      {"spanning", 43, 58, "200 000000010000000000000006 0/06000000 0/06FFFFFF A 2"},
      {"spanning", 61, 64,
       "422 WAL-Lücke zwischen Basebackup und Zielzeit: WAL coverage ends at 0/06FFFFFF before target 0/07FFFFFF"},
      {"spanning", 67, 88,
       "422 Zielzeit liegt außerhalb des Wiederherstellungsfensters (2024-10-04T10:00:00Z bis 2024-10-04T10:01:05Z)."},
  };
  std::map<std::string, std::string> want;
  for (const Run& r : runs) {
    for (int sec = r.first; sec <= r.last; sec += 3) want[r.db] += std::to_string(sec) + " " + r.answer + "\n";
  }
  Browser b = session();
  for (const auto& [name, db] : {std::pair{std::string("pg"), dbID}, {"shaped", shaped}, {"spanning", spanning}}) {
    std::string got;
    for (int sec = -5; sec <= 90; sec += 3) {
      const Answer a = restore(b, body(at(std::chrono::seconds(sec)), true), &db);
      const nlohmann::json j = json(a);
      got += std::to_string(sec) + " " + std::to_string(a.status) + " ";
      if (a.status == 200) {
        got += j.value("wal_segment", "") + " " + j.value("lsn_start", "") + " " + j.value("lsn_end", "") + " " +
               label[j.value("basebackup_id", "")] + " " + std::to_string(j.value("segments_after", -1));
      } else {
        got += j.value("error", "");
      }
      got += "\n";
    }
    EXPECT_EQ(got, want.at(name)) << name;
  }
}

// MySQL and MariaDB requests belong to their own recovery: the page's
// arrives there with the body read for its form token, which was checked
// first; the token's with its body unread. Nothing is queued here.
// The window and the gate end where the transactions of the archived WAL
// end, as the agent reads them from each segment before it seals it: a
// replay to a later time finds no transaction end to stop before and fails,
// however late the console received the segment.
TEST_F(RestoreRequestTest, WindowEndsAtTheLastArchivedTransaction) {
  const UUID db = database("live", agent("m1"));
  // The segments arrive now; their transactions ended hours before.
  const TimePoint t = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - 3h;
  basebackup(db, 0x3000028, 0x3000138, t);
  auto upload = [&](const std::string& name, const std::string& lastXact, char salt) {
    std::map<std::string, std::string> h = {{"Content-Type", "application/octet-stream"}, {"X-Database-ID", db.str()}};
    if (!lastXact.empty()) h["X-WAL-Last-Xact-At"] = lastXact;
    const Answer a = agentCall("PUT", "/api/v1/agent/pitr/wal/" + name,
                               std::string("PCGCM\x03", 6) + std::string(70000, salt), key, h);
    ASSERT_EQ(a.status, 201) << a.body;
  };
  const TimePoint last = t + 5min + 500ms;
  upload("000000010000000000000003", platform::text::format_rfc3339_nano(last), 'a');
  // Closed by the archive time-out after the last commit: nothing ends in it.
  upload("000000010000000000000004", "none", 'b');
  // Behind a missing segment 5: never part of the window.
  upload("000000010000000000000006", platform::text::format_rfc3339(t + 1h), 'c');
  auto text = [](TimePoint x) { return platform::text::format_rfc3339_nano(x); };

  // The window ends at the last transaction itself, to the microsecond.
  const Answer st = tokenCall("GET", "/api/v1/databases/" + db.str() + "/pitr", "");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(json(st)["restore_window"], (nlohmann::json{{"earliest", text(t)}, {"latest", text(last)}}));

  struct Case {
    TimePoint target;
    int status;
    int64_t after;  // segments a replay to the target never reads
  };
  const Case cases[] = {
      {t + 1min, 200, 2},
      {t + 5min, 200, 2},
      {last - 1us, 200, 2},
      // The last transaction end itself: the agent replays to the end of
      // the archive for it.
      {last, 200, 2},
      {last + 1us, 422, 0},
      {t + 30min, 422, 0},
      {t + 2h, 422, 0},
  };
  Browser b = session();
  for (const Case& c : cases) {
    const std::string target = platform::text::format_rfc3339_nano(c.target);
    for (bool page : {true, false}) {
      SCOPED_TRACE(target + (page ? " page" : " token"));
      const Answer a = page ? restore(b, body(target, true), &db)
                            : tokenCall("POST", "/api/v1/databases/" + db.str() + "/pitr/restore", body(target, true));
      ASSERT_EQ(a.status, c.status) << a.body;
      const nlohmann::json j = json(a);
      if (c.status != 200) {
        const std::string message = page ? j["error"].get<std::string>() : j["error"]["message"].get<std::string>();
        EXPECT_EQ(message,
                  "Zielzeit liegt außerhalb des Wiederherstellungsfensters (" + text(t) + " bis " + text(last) + ").");
        continue;
      }
      EXPECT_EQ(j["wal_segment"], "000000010000000000000003");
      EXPECT_EQ(j["segments_after"], c.after);
      if (page) {
        EXPECT_NE(j["message"].get<std::string>().find("2 WAL-Segment(e) nach der Zielzeit würden übersprungen."),
                  std::string::npos)
            << j["message"];
      }
    }
  }
}

TEST_F(RestoreRequestTest, MySQLAndMariaDBRequestsAreHandedOver) {
  const UUID shop = database("shop", agent("m1"), "active", "mariadb");
  std::vector<std::string> seen;
  pitr_->setMySQLRestore(
      [&](http::ResponseWriter& w, http::Request&, const adminSession& s, const authifadapter::DatabaseRow& db,
          std::string_view body) {
        seen.push_back("page " + db.Name + " " + std::string(body) + (s.TenantID == tenant ? "" : " other tenant"));
        w.write_header(299);
      },
      [&](http::ResponseWriter& w, http::Request& r, const apiTokenIdentity& id, const authifadapter::DatabaseRow& db) {
        auto body = r.read_body(1024);
        seen.push_back("token " + db.Name + " " + (body.ok() ? *body : "?") +
                       (id.TenantID == tenant ? "" : " other tenant"));
        w.write_header(298);
      });
  Browser b = session();
  const std::string payload = body(at(15s), true);
  EXPECT_EQ(restore(b, payload, &shop).status, 299);
  EXPECT_EQ(b.send("POST", "/admin/databases/" + shop.str() + "/pitr/restore", payload,
                   {{"Content-Type", "application/json"}})
                .status,
            403);
  EXPECT_EQ(tokenCall("POST", "/api/v1/databases/" + shop.str() + "/pitr/restore", payload).status, 298);
  // PostgreSQL stays here.
  EXPECT_EQ(restore(b, payload).status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"page shop " + payload, "token shop " + payload}));
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM pitr_jobs WHERE database_id = $1::uuid", shop.str()), 0);
}

// The newest segment read to its last transaction: a target before that
// transaction skips it, so the dry run says so and never calls the restore
// one to the newest position; read in English too.
TEST_F(RestoreRequestTest, ADryRunBeforeTheLastTransactionOfTheNewestSegmentSaysItIsSkipped) {
  const UUID db = database("newest", agent("m1"));
  const TimePoint t = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - 3h;
  basebackup(db, 0x3000028, 0x3000138, t);
  const Answer up = agentCall("PUT", "/api/v1/agent/pitr/wal/000000010000000000000003",
                              std::string("PCGCM\x03", 6) + std::string(70000, 'n'), key,
                              {{"Content-Type", "application/octet-stream"},
                               {"X-Database-ID", db.str()},
                               {"X-WAL-Last-Xact-At", platform::text::format_rfc3339(t + 5min)}});
  ASSERT_EQ(up.status, 201) << up.body;
  Browser b = session();
  const std::string target = platform::text::format_rfc3339(t + 2min);
  const Answer a = restore(b, body(target, true), &db);
  ASSERT_EQ(a.status, 200) << a.body;
  const nlohmann::json j = json(a);
  EXPECT_EQ(j["segments_after"], 0);
  EXPECT_EQ(j["message"],
            "Dry-Run erfolgreich. Transaktionen nach der Zielzeit im WAL-Segment 000000010000000000000003 würden "
            "übersprungen. LSN-Bereich 0/03000000 bis 0/03FFFFFF deckt die Zielzeit. Erneut ohne dry_run "
            "übermitteln, um den Restore zu starten.");
  EXPECT_EQ(web::T("en",
                   "Dry-Run erfolgreich. Transaktionen nach der Zielzeit im WAL-Segment %s "
                   "würden übersprungen. LSN-Bereich %s bis %s deckt die Zielzeit. Erneut ohne "
                   "dry_run übermitteln, um den Restore zu starten.",
                   "S", "A", "B"),
            "Dry run successful. Transactions after the target time in WAL segment S would be skipped. LSN range A "
            "to B covers the target time. Submit again without dry_run to start the restore.");
}

TEST_F(RestoreRequestTest, PageDryRunsAndRestore) {
  // A newer base backup without an end LSN is no starting point.
  basebackup(dbID, 0x2000028, 0, kT0 + 12s);
  Browser b = session();
  struct Case {
    std::string target;
    std::string wantTarget, segment;
    int64_t after;
    std::string message;
  };
  const Case cases[] = {
      // The earliest bound: the segments after the one that holds it.
      {at(0s), at(0s), "000000010000000000000001", 2,
       "Dry-Run erfolgreich. 2 WAL-Segment(e) nach der Zielzeit würden übersprungen. LSN-Bereich 0/01000000 bis "
       "0/01FFFFFF deckt die Zielzeit. Erneut ohne dry_run übermitteln, um den Restore zu starten."},
      // An offset and a fraction, converted, the fraction kept.
      {"2024-10-04T12:00:15.250+02:00", "2024-10-04T10:00:15.25Z", "000000010000000000000002", 1,
       "Dry-Run erfolgreich. 1 WAL"},
      // The latest bound: nothing after it.
      {at(30s), at(30s), "000000010000000000000003", 0,
       "Dry-Run erfolgreich. Kein WAL-Segment nach der Zielzeit — dies ist ein Restore an die neueste verfügbare "
       "WAL-Position (LSN 0/03FFFFFF). Erneut ohne dry_run übermitteln, um den Restore zu starten."},
  };
  for (const Case& c : cases) {
    const Answer a = restore(b, body(c.target, true));
    ASSERT_EQ(a.status, 200) << c.target << ": " << a.body;
    EXPECT_EQ(a.headers.get("Cache-Control"), "") << c.target;
    const nlohmann::json j = json(a);
    EXPECT_EQ(j["status"], "dry_run_complete") << c.target;
    EXPECT_EQ(j["target_time"], c.wantTarget) << c.target;
    EXPECT_EQ(j["wal_segment"], c.segment) << c.target;
    EXPECT_EQ(j["segments_after"], c.after) << c.target;
    EXPECT_EQ(j["estimated_rows_lost"], 1000 * c.after) << c.target;
    EXPECT_EQ(j["basebackup_id"], basebackupID.str()) << c.target;
    EXPECT_EQ(j["dry_run"], true) << c.target;
    EXPECT_EQ(j["message"].get<std::string>().rfind(c.message, 0), 0u) << j["message"];
  }
  EXPECT_EQ(audits("pitr.dry_run"), 3);

  // The exact name, blanks around it allowed, queues one restore.
  const Answer queued = restore(b, body(at(15s), false, "  pg "));
  ASSERT_EQ(queued.status, 202) << queued.body;
  const nlohmann::json q = json(queued);
  EXPECT_EQ(q["status"], "pending");
  EXPECT_EQ(q["message"], "PITR-Restore angefordert. Der Agent holt den Auftrag beim nächsten Heartbeat ab.");
  const std::string job = q["job_id"];
  EXPECT_EQ(value<std::string>("SELECT basebackup_id::text FROM pitr_jobs WHERE id = $1::uuid", job),
            basebackupID.str());
  EXPECT_EQ(audits("pitr.restore"), 1);
  // A second one waits for the first; a dry run does not.
  const Answer again = restore(b, body(at(15s), false, "pg"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json(again)["error"],
            "Für diese Datenbank existiert bereits ein ausstehender oder laufender PITR-Restore.");
  EXPECT_EQ(restore(b, body(at(20s), true)).status, 200);
  // Finished jobs do not block.
  exec("UPDATE pitr_jobs SET status = 'failed' WHERE id = $1::uuid", job);
  EXPECT_EQ(restore(b, body(at(15s), false, "pg")).status, 202);
}

TEST_F(RestoreRequestTest, PageAnswersInEnglish) {
  Browser b = session("en");
  const Answer dry = restore(b, body(at(30s), true));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(json(dry)["message"],
            "Dry run successful. No WAL segment after the target time — this is a restore to the latest available "
            "WAL position (LSN 0/03FFFFFF). Submit again without dry_run to start the restore.");
  const Answer outside = restore(b, body(at(31s), true));
  EXPECT_EQ(json(outside)["error"], "Target time is outside the recovery window (" + at(0s) + " to " + at(30s) + ").");
  ASSERT_EQ(restore(b, body(at(15s), false, "pg")).status, 202);
  // Without an entry the text stays German.
  EXPECT_EQ(json(restore(b, body(at(15s), false, "pg")))["error"],
            "Für diese Datenbank existiert bereits ein ausstehender oder laufender PITR-Restore.");
}

TEST_F(RestoreRequestTest, TwoRequestsAtOnceQueueOne) {
  std::vector<int> statuses(2);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&, i] {
        statuses[i] =
            tokenCall("POST", "/api/v1/databases/" + dbID.str() + "/pitr/restore", body(at(15s), false, "pg")).status;
      });
    }
    for (auto& t : ts) t.join();
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM pitr_jobs WHERE tenant_id = $1::uuid", tenant.str()), 1);
}

// Where the token route differs from the page's.
TEST_F(RestoreRequestTest, TokenRequestDifferences) {
  const std::string path = "/api/v1/databases/" + dbID.str() + "/pitr/restore";
  struct Case {
    std::string path, body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"/api/v1/databases/nope/pitr/restore", body(at(15s), true), 400, "validation_failed", "Ungültige Datenbank-ID."},
      {"/api/v1/databases/" + UUID::random()->str() + "/pitr/restore", body(at(15s), true), 404, "not_found",
       "Datenbank nicht gefunden."},
      {path, "[]", 400, "validation_failed", "Ungültiger Request-Body."},
      {path, body("", true), 400, "validation_failed", "target_time fehlt."},
      {path, body("   ", true), 400, "validation_failed", "target_time muss RFC3339 mit Zeitzone sein."},
      {path, body(at(15s), false, "pg "), 400, "validation_failed",
       "Bestätigung fehlt oder falsch — exakten Datenbanknamen in confirm_database_name eingeben."},
  };
  for (const Case& c : cases) {
    const Answer a = tokenCall("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    const nlohmann::json e = json(a)["error"];
    EXPECT_EQ(e.value("code", ""), c.code) << c.body;
    EXPECT_EQ(e.value("message", ""), c.message) << c.body;
  }

  // No form token needed; no message; audited for the token's creator.
  const Answer dry = tokenCall("POST", path, body(at(15s), true));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.headers.get("Cache-Control"), "no-store");
  const nlohmann::json d = json(dry);
  EXPECT_FALSE(d.contains("message"));
  EXPECT_EQ(d["segments_after"], 1);
  const std::string details = value<std::string>(
      "SELECT actor::text || ' ' || details::text FROM audit_log WHERE tenant_id = $1::uuid AND action = "
      "'api.pitr.dry_run'",
      tenant.str());
  EXPECT_EQ(details.rfind(op.id.str() + " ", 0), 0u) << details;
  EXPECT_NE(details.find("\"token_id\""), std::string::npos) << details;
  EXPECT_NE(details.find(d["job_id"].get<std::string>()), std::string::npos) << details;

  ASSERT_EQ(tokenCall("POST", path, body(at(15s), false, "pg")).status, 202);
  EXPECT_EQ(audits("api.pitr.restore"), 1);
  const Answer conflict = tokenCall("POST", path, body(at(15s), false, "pg"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(json(conflict)["error"]["code"], "job_conflict");
  EXPECT_EQ(json(conflict)["error"]["retryable"], true);
  // A viewer's token may read but not request.
  const std::string viewer = apiToken("viewer");
  EXPECT_EQ(tokenCall("POST", path, body(at(15s), true), viewer).status, 403);
  EXPECT_EQ(tokenCall("GET", "/api/v1/databases/" + dbID.str() + "/pitr", "", viewer).status, 200);
}

TEST_F(RestoreRequestTest, TokenStatus) {
  const UUID odd = database("odd", agent("m1"), "active", "mysql");
  const Answer bare = tokenCall("GET", "/api/v1/databases/" + odd.str() + "/pitr", "");
  ASSERT_EQ(bare.status, 200) << bare.body;
  const nlohmann::json o = json(bare);
  EXPECT_TRUE(o["restore_window"].is_null());
  EXPECT_EQ(o["window_reason"], "no basebackup");
  EXPECT_EQ(o["basebackup_status"], "");
  EXPECT_TRUE(o["recent_jobs"].is_null());

  ASSERT_EQ(tokenCall("POST", "/api/v1/databases/" + dbID.str() + "/pitr/restore", body(at(15s), true)).status, 200);
  // The newest base backup by completion, else creation, whatever its state.
  basebackup(dbID, 0, 0, kT0 + 1h, "failed");
  const Answer a = tokenCall("GET", "/api/v1/databases/" + dbID.str() + "/pitr", "");
  ASSERT_EQ(a.status, 200) << a.body;
  const nlohmann::json j = json(a);
  EXPECT_EQ(j["restore_window"], (nlohmann::json{{"earliest", at(0s)}, {"latest", at(30s)}}));
  EXPECT_EQ(j["window_reason"], "");
  EXPECT_EQ(j["basebackup_status"], "failed");
  ASSERT_EQ(j["recent_jobs"].size(), 1u);
  const nlohmann::json& job = j["recent_jobs"][0];
  EXPECT_TRUE(job.contains("ID") && !job.contains("id"));
  EXPECT_EQ(job["TargetTime"], at(15s));
  EXPECT_EQ(job["Status"], "dry_run_complete");
  EXPECT_EQ(job["StatusLabel"], "Trockenlauf");
  EXPECT_EQ(job["DryRun"], true);
}

TEST(StatusLabels, KnownStatusesAndOthers) {
  struct Case {
    std::string locale, status, want;
  };
  const Case cases[] = {
      {"de", "pending", "wartend"},
      {"en", "pending", "waiting"},
      {"de", "claimed", "laufend"},
      {"en", "running", "running"},
      {"de", "success", "erfolgreich"},
      {"en", "failed", "failed"},
      {"en", "cancelled", "cancelled"},
      {"en", "dry_run_complete", "Dry run"},
      {"de", "timed_out", "Zeitüberschreitung"},
      {"en", "timed_out", "Timeout"},
      {"en", "restoring", "restoring"},
  };
  for (const Case& c : cases) EXPECT_EQ(pitrStatusLabelLoc(c.locale, c.status), c.want) << c.locale << c.status;
}

TEST(RestoreBody, KeysWithoutLetterCase) {
  auto r =
      decodePITRRestoreRequest(R"({"Target_Time":"t","DRY_RUN":true,"Confirm_Database_Name":"pg","CSRF":"c"})", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TargetTime, "t");
  EXPECT_TRUE(r->DryRun);
  EXPECT_EQ(r->ConfirmDB, "pg");
  EXPECT_EQ(r->CSRF, "c");
  EXPECT_EQ(decodePITRRestoreRequest(R"({"csrf":"c"})", false)->CSRF, "");
}

}  // namespace
}  // namespace pellomar::api
