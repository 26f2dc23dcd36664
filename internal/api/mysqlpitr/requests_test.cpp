// The restore requests of the PITR page and of the token API for a MySQL
// database, over a handful of stored rows: one base backup completed at
// 10:00 with u:1-100 at mysql-bin.000010, files 10, 11 and 12 whose last
// events lie at 10:30, 11:00 and 11:30 with GTIDs continuing the base.
#include <gtest/gtest.h>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_testing.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/text/time.hpp"
#include "web/locale.hpp"
#include "web/translate.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;

// The literal only concatenates because a std::string stands on its right each time: kDay +
// "10:30:00" + "Z" compiles in at() since clock is a std::string, while two bare literals would
// not.
constexpr const char* kDay = "2026-01-01T";

// Calls the two handlers directly with a session and an identity filled in by hand, so neither
// routing nor a login runs before them. Each test goes through call(), whose first argument picks
// the console or the token API. Both get the same cur and row, which must name the same database;
// use() sets them together.
class MySQLRestoreRequestTest : public testing::MySQLPITRRoutesTest {
 protected:
  void SetUp() override {
    MySQLPITRRoutesTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // seeding would go on against a half-built fixture.
    if (HasFatalFailure()) return;
    use(dbID);
    // Both callers get the tenant the rows are stored under, so that a refusal in these tests
    // comes from the request and not from the wrong tenant.
    session.TenantID = tenant;
    session.UserID = *platform::id::UUID::random();
    session.Role = "admin";
    identity.TenantID = tenant;
    // A CSRF pair as a page hands it out.
    testing::Recorder rec;
    http::RequestParts p;
    p.method = "GET";
    p.target = p.path = p.raw_path = "/admin";
    http::Request r(std::move(p), nullptr);
    // The call leaves its cookie in the recorder and returns the matching token. Both halves have
    // to be kept, as call() sends them back as a pair.
    auto token = core().csrfTokenForRequest(rec, r);
    ASSERT_TRUE(token.ok());
    csrf = *token;
    const std::string set(rec.headers().get("Set-Cookie"));
    // A request carries only name=value, so the attributes after the first semicolon are cut off.
    // Without a semicolon, find gives npos and the whole header stays.
    cookie = set.substr(0, set.find(';'));
  }
  // Requests go to `db`, seeded with the rows above.
  void use(const platform::id::UUID& db) {
    // Has to come before base() and file(), which store their rows under cur, and before exec(),
    // which binds it as the parameter.
    cur = db;
    row = *core().svc().databases().GetDatabaseForTenant(ctx(), tenant, db);
    // The GTIDs run on without a hole: the base holds u:1-100, file 10 begins at u:101, file 11 at
    // u:151 and file 12 at u:201. The continuity cases break this chain on purpose, so changed
    // numbers here change their expected texts.
    base("10:00:00", "u:1-100", "mysql-bin.000010");
    file(10, "10:30:00", "u:101", "u:150");
    file(11, "11:00:00", "u:151", "u:200");
    file(12, "11:30:00", "u:201", "u:250");
  }
  static TimePoint at(const std::string& clock) { return *platform::text::parse_rfc3339(kDay + clock + "Z"); }
  // The ASSERT needs a function returning void, and on failure it leaves only this helper; the
  // caller carries on unless it asks HasFatalFailure.
  void base(const std::string& completed, const std::string& gtid, const std::string& binlog) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, gtid_executed, "
                                 "binlog_file, completed_at) VALUES ($1, $2, 'uploaded', $3, $4, $5)",
                                 tenant, cur, gtid, binlog, at(completed))
                    .ok());
  }
  // The time of the last event comes before the two GTIDs. The name is built by appending seq to a
  // fixed prefix, so seq must have two digits: 10 gives mysql-bin.000010, whereas 9 would give a
  // shorter suffix.
  void file(int seq, const std::string& last, const std::string& first, const std::string& lastGTID) {
    auto s =
        mysqlpitr::MySQLBinlogStore(pool()).IngestSegment(ctx(), tenant, cur, "mysql-bin.0000" + std::to_string(seq),
                                                          seq, first, lastGTID, 10, std::nullopt, at(last), "k");
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // Binds cur as the one parameter, so a statement passed in must use $1 and no other placeholder.
  void exec(const std::string& sql) { ASSERT_TRUE(pool().exec_params(ctx(), sql, cur).ok()) << sql; }
  // Pastes the values in without JSON escaping, so they must not hold quotes or backslashes. The
  // confirmation is present even when empty: body("x", true) gives
  // {"target_time":"x","dry_run":true,"confirm_database_name":""}.
  static std::string body(const std::string& target, bool dryRun, const std::string& confirm = "") {
    return R"({"target_time":")" + target + R"(","dry_run":)" + (dryRun ? "true" : "false") +
           R"(,"confirm_database_name":")" + confirm + R"("})";
  }
  // Builds a fresh request and recorder for each call, so answers do not mix; what one call leaves
  // behind for the next is in the database alone.
  Answer call(bool console, const std::string& payload, bool withCSRF = true, const std::string& locale = "") {
    http::RequestParts p;
    p.method = "POST";
    p.target = p.path = p.raw_path = "/admin/databases/" + cur.str() + "/pitr/restore";
    p.headers.add("Content-Type", "application/json");
    // Cookie and header are sent together or not at all, so withCSRF = false stands for a request
    // without either half.
    if (withCSRF) {
      p.headers.add("Cookie", cookie);
      p.headers.add("X-CSRF-Token", csrf);
    }
    // No HTTP parser runs here, so the length and the presence of a body must be set by hand to
    // agree with the payload.
    p.content_length = payload.size();
    p.has_body = true;
    // The request keeps a pointer to this exchange, so it has to be declared first and outlive the
    // request.
    testing::BodyExchange ex(payload);
    http::Request r(std::move(p), &ex);
    // The locale is attached to the request as a value looked up by its type. Without one the
    // texts expected in these tests are the German ones.
    if (!locale.empty()) {
      auto l = std::make_shared<web::Locale>();
      l->code = locale;
      r.set_value<web::Locale>(std::move(l));
    }
    testing::Recorder rec;
    if (console) {
      mysql_->handleMySQLPITRRestore(rec, r, session, cur, row);
    } else {
      mysql_->doAPIPITRRestoreMySQL(rec, r, identity, cur, row);
    }
    return Answer{rec.code(), rec.headers(), rec.body};
  }
  static std::string consoleError(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }
  // Only 409 is a conflict and retryable; the other statuses tested, 400 and 422, share
  // validation_failed and retryable false. The newline at the end belongs to the body, as the
  // tests compare it whole.
  static std::string apiError(int status, const std::string& text) {
    return std::string("{\"error\":{\"code\":\"") + (status == 409 ? "job_conflict" : "validation_failed") +
           "\",\"message\":\"" + text + "\",\"retryable\":" + (status == 409 ? "true" : "false") + "}}\n";
  }

  platform::id::UUID cur;
  authifadapter::DatabaseRow row;
  adminSession session;
  apiTokenIdentity identity;
  std::string csrf, cookie;
};

TEST_F(MySQLRestoreRequestTest, StepsAndTextsOfBothPaths) {
  // From the completion of the base at 10:00 to the last event of file 12 at 11:30. The cases one
  // second outside get 422 and those on either end get 200, so both ends belong to the window.
  const std::string window = "(2026-01-01T10:00:00Z bis 2026-01-01T11:30:00Z).";
  // The two texts differ where the paths do. Three blanks are a missing target on the console but
  // a malformed one for the API, while an empty string is missing for both. A blank before an
  // otherwise valid time is refused by both.
  struct Case {
    std::string name, body;
    int status;
    std::string console, api;  // the error texts; "" for success
  } cases[] = {
      {"bad body", "[1", 400, "Ungültiger Request-Body.", "Ungültiger Request-Body."},
      {"blank target", body("   ", true), 400, "Zielzeit fehlt.", "target_time muss RFC3339 mit Zeitzone sein."},
      {"empty target", body("", true), 400, "Zielzeit fehlt.", "target_time fehlt."},
      {"no zone", body("2026-01-01T10:30:00", true), 400,
       "Zielzeit muss RFC3339 mit Zeitzone sein (z. B. 2026-09-23T14:30:00Z).",
       "target_time muss RFC3339 mit Zeitzone sein."},
      {"leading blank", body(" 2026-01-01T10:30:00Z", true), 400,
       "Zielzeit muss RFC3339 mit Zeitzone sein (z. B. 2026-09-23T14:30:00Z).",
       "target_time muss RFC3339 mit Zeitzone sein."},
      {"a second before", body("2026-01-01T09:59:59Z", true), 422,
       "Zielzeit liegt außerhalb des Wiederherstellungsfensters " + window,
       "Zielzeit liegt außerhalb des Wiederherstellungsfensters " + window},
      {"a second after", body("2026-01-01T11:30:01Z", true), 422,
       "Zielzeit liegt außerhalb des Wiederherstellungsfensters " + window,
       "Zielzeit liegt außerhalb des Wiederherstellungsfensters " + window},
      {"start", body("2026-01-01T10:00:00Z", true), 200, "", ""},
      {"end", body("2026-01-01T11:30:00+00:00", true), 200, "", ""},
      {"no confirmation", body("2026-01-01T10:15:00Z", false), 400,
       "Bestätigung fehlt oder falsch — bitte exakten Datenbanknamen eingeben.",
       "Bestätigung fehlt oder falsch — exakten Datenbanknamen in confirm_database_name eingeben."},
      {"confirmation in another case", body("2026-01-01T10:15:00Z", false, "Shop"), 400,
       "Bestätigung fehlt oder falsch — bitte exakten Datenbanknamen eingeben.",
       "Bestätigung fehlt oder falsch — exakten Datenbanknamen in confirm_database_name eingeben."},
  };
  // Each payload goes to both handlers against the same rows. That works since the refused
  // requests store no real job and a dry run does not block the next call.
  for (const Case& c : cases) {
    for (bool console : {true, false}) {
      const Answer a = call(console, c.body);
      const std::string& text = console ? c.console : c.api;
      EXPECT_EQ(a.status, c.status) << c.name << (console ? " console" : " api");
      // A successful case has no text to compare, so only its status is checked.
      if (!text.empty()) {
        EXPECT_EQ(a.body, console ? consoleError(text) : apiError(c.status, text))
            << c.name << (console ? " console" : " api");
      }
    }
  }
  // Only dry runs were stored.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM mysql_pitr_restore_jobs WHERE NOT dry_run"), 0);
}

TEST_F(MySQLRestoreRequestTest, CSRFComesFirstOnTheConsole) {
  // The empty target alone would be answered with 400, so a 403 shows that the token is checked
  // before the body is judged.
  const Answer a = call(true, body("", true), false);
  EXPECT_EQ(a.status, 403);
  // The same lack of a token does not matter to the API, whose caller is the token identity.
  EXPECT_EQ(call(false, body("2026-01-01T10:15:00Z", true), false).status, 200);
}

TEST_F(MySQLRestoreRequestTest, DryRunsRealRestoresAndTheOneActiveJob) {
  // In the newest file: nothing after it.
  Answer a = call(true, body("2026-01-01T11:15:00Z", true));
  // The target 11:15 lies in file 12, which ends at 11:30 and has no successor, hence zero files
  // after it.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("segments_after":0)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("Kein Binlog-Segment nach der Zielzeit \u2014 dies ist ein Restore an die neueste verfügbare "
                        "Binlog-Position (GTID-Basis u:1-100)."),
            std::string::npos)
      << a.body;
  // The target 10:15 falls in file 10, which ends at 10:30; files 11 and 12 follow it, hence the
  // count of 2.
  a = call(true, body("2026-01-01T10:15:00Z", true));
  EXPECT_NE(a.body.find(R"("segments_after":2)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("2 Binlog-Segment(e) nach der Zielzeit würden übersprungen. GTID-Basis u:1-100 deckt"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find(R"("status":"dry_run_complete","target_time":"2026-01-01T10:15:00Z")"), std::string::npos)
      << a.body;
  // Same request and same numbers, with only the locale changed, so the wording is all that may
  // differ.
  a = call(true, body("2026-01-01T10:15:00Z", true), true, "en");
  EXPECT_NE(a.body.find("Dry run successful. 2 binlog segment(s) after the target time would be skipped. GTID base "
                        "u:1-100 covers the replay start."),
            std::string::npos)
      << a.body;

  // The console trims the confirmation, the API does not.
  EXPECT_EQ(call(false, body("2026-01-01T10:15:00Z", false, " shop ")).status, 400);
  // 10:15:00.5+01:00 is 09:15:00.5 in UTC, while the window opens at 10:00. Reading the clock time
  // without its offset would wrongly accept it.
  a = call(true, body("2026-01-01T10:15:00.5+01:00", false, " shop "));
  EXPECT_EQ(a.status, 422);  // before the window once in UTC
  // 11:15:00.5+01:00 is 10:15:00.5 in UTC and so inside the window. This is the first real restore
  // to be stored, and the steps after it rely on its staying pending.
  a = call(true, body("2026-01-01T11:15:00.5+01:00", false, " shop "));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_NE(a.body.find("PITR-Restore angefordert."), std::string::npos);
  // In UTC, the fraction of a second kept.
  EXPECT_NE(a.body.find(R"("target_time":"2026-01-01T10:15:00.5Z")"), std::string::npos) << a.body;
  // The id ties the audit entry to this very job, as the dry runs above are not what is being
  // looked for.
  const std::string job = testing::find(a.body, R"re("job_id":"([0-9a-f-]{36})")re");
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', details->>'engine', details->>'status', details->>'dry_run') "
                               "FROM audit_log WHERE action = 'pitr.restore' AND details->>'job_id' = $1",
                               job),
            "mysql|pending|false");

  const std::string busy = "Für diese Datenbank existiert bereits ein ausstehender oder laufender PITR-Restore.";
  // Target and confirmation are both valid here, so the pending job is the only reason left to
  // refuse. Both paths give the same sentence, each in its own envelope.
  a = call(true, body("2026-01-01T10:20:00Z", false, "shop"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, consoleError(busy));
  a = call(false, body("2026-01-01T10:20:00Z", false, "shop"));
  EXPECT_EQ(a.body, apiError(409, busy));
  // A dry run beside the pending job.
  a = call(false, body("2026-01-01T10:20:00Z", true));
  ASSERT_EQ(a.status, 200) << a.body;
  // The API's answer to a dry run carries no message field, unlike the console's, whose sentences
  // are checked above.
  EXPECT_EQ(a.body.find("message"), std::string::npos);
}

// The window and the gate end at the last event the archived files hold:
// when the console received a file says nothing of how far its events
// reach, and a restore past them would miss what the next file holds.
TEST_F(MySQLRestoreRequestTest, OnlyEventTimesEndTheWindow) {
  // File 12 gets an archive time of 12:30 but no event time. If the archive time counted, the
  // window would reach 12:30; it has to fall back to the 11:00 of file 11 instead.
  exec(
      "UPDATE mysql_binlog_segments SET last_event_at = NULL, archived_at = '2026-01-01T12:30:00Z' "
      "WHERE database_id = $1 AND file_seq = 12");
  const std::string outside =
      "Zielzeit liegt außerhalb des Wiederherstellungsfensters (2026-01-01T10:00:00Z bis 2026-01-01T11:00:00Z).";
  for (bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "api");
    // 11:15 lay inside the window before the update, so the refusal comes from the lost event time
    // alone.
    Answer a = call(console, body("2026-01-01T11:15:00Z", true));
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_NE(a.body.find(outside), std::string::npos) << a.body;
    // The shortened window still includes its own end.
    a = call(console, body("2026-01-01T11:00:00Z", true));
    EXPECT_EQ(a.status, 200) << a.body;
  }
  // With no event time left in any file there is no end to compute, and even 10:15, early in the
  // old window, has to be refused.
  exec("UPDATE mysql_binlog_segments SET last_event_at = NULL WHERE database_id = $1");
  for (bool console : {true, false}) {
    const Answer a = call(console, body("2026-01-01T10:15:00Z", true));
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_NE(a.body.find("no binlog event times in archived segments"), std::string::npos) << a.body;
  }
}

TEST_F(MySQLRestoreRequestTest, ContinuityFailures) {
  // The statements in setup run in order on top of the rows from use(). In the file gap case the
  // second base completes at 11:20, after the 11:15 target, so the 10:00 base is chosen and lacks
  // file 11. In the GTID case file 11 ends at u:200 and file 12 starts at u:203 instead of u:201.
  // The base without GTID completes at 10:40, nearest before 10:50, and is refused without falling
  // back to the older one.
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string target;
    std::string text;
  } cases[] = {
      // Two chains across a hole: the target lies in the window, and the
      // base before it cannot reach it.
      {"file gap",
       {"DELETE FROM mysql_binlog_segments WHERE database_id = $1 AND file_seq = 11",
        "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, gtid_executed, binlog_file, "
        "completed_at) SELECT tenant_id, id, 'uploaded', 'u:1-200', 'mysql-bin.000012', '2026-01-01T11:20:00Z' "
        "FROM databases WHERE id = $1"},
       "11:15:00Z",
       "Binlog-Lücke zwischen Basebackup und Zielzeit: binlog gap: missing file_seq 11 (next archived is 12)"},
      {"gtid hole",
       {"UPDATE mysql_binlog_segments SET gtid_first = 'u:203' WHERE database_id = $1 AND file_seq = 12"},
       "11:15:00Z",
       "GTID-Lücke zwischen Basebackup und Zielzeit: gtid discontinuity across file boundary (file_seq 11\u219212): "
       "last commit u:200 then first commit u:203 \u2014 expected u:201 (RESET MASTER, server rebuild, truncated "
       "binlog, or a legitimate rotation-boundary GTID hole \u2014 conservatively refused fail-closed)"},
      {"base without gtid",
       {"INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, binlog_file, completed_at) "
        "SELECT tenant_id, id, 'uploaded', 'mysql-bin.000011', '2026-01-01T10:40:00Z' FROM databases WHERE id = $1"},
       "10:50:00Z",
       "Basebackup ohne GTID-Koordinate"},
      {"no base", {"DELETE FROM mysql_pitr_basebackups WHERE database_id = $1"}, "10:50:00Z", "no basebackup"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the deletions and updates of one from reaching the next;
    // the counter keeps the names distinct.
    use(database("case" + std::to_string(++n), agent("m1"), "active", "mysql"));
    for (const std::string& sql : c.setup) exec(sql);
    for (bool console : {true, false}) {
      // These are dry runs, so the continuity checks are shown to apply to them as well as to real
      // restores. The targets bring their own Z.
      const Answer a = call(console, body(kDay + c.target, true));
      EXPECT_EQ(a.status, 422);
      EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    }
  }
}

}  // namespace
}  // namespace pellomar::api
