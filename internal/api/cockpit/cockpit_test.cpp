// The cockpit page and its three actions through the console's route
// table over a migrated database: the banner and its failure, the reason
// a redirect carries back, scopes, audit entries and the bulk notices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/cockpit/cockpit_testing.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/platform/base/format.hpp"
#include "web/format.hpp"

namespace pellomar::api {
namespace {

namespace ad = authifadapter;
using authifadapter::testing::SeededUser;
using platform::id::UUID;
using testing::Browser;
using testing::has;
using testing::valuesOf;

// A redirect carries just the code, so the code and the line shown for it are checked as a pair,
// from the sentinel through to the text.
TEST(CockpitErrors, CodesAndTheirLines) {
  struct Case {
    const Sentinel* err;
    const char* code;
    const char* line;
  };
  const Case cases[] = {
      {&ad::ErrTriggerNoOnlineAgent, "no_online_agent", "Kein Agent online"},
      {&ad::ErrTriggerBackupRequestPending, "backup_request_pending", "Sofort-Backup bereits angefordert"},
      {&ad::ErrTriggerArtifactChecksum, "artifact_checksum", "Backup-Artefakt beschädigt"},
      {&ad::ErrJobNotRetryable, "not_retryable", "Job kann nicht wiederholt werden"},
      {&ad::ErrJobNotFound, "job_not_found", "Job nicht gefunden"},
      {&ad::ErrUnknownJobType, "unknown_job_type", "Unbekannter Job-Typ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The sentinel sits one level down, so both functions have to look through the wrapping;
    // comparing the outer error or its message would miss it.
    const Error wrapped = errorf("retry: %w", Error(*c.err));
    EXPECT_EQ(retryErrorCode(wrapped), c.code);
    EXPECT_EQ(retryErrorLine(wrapped), c.line);
  }
  // An error outside the table gets the general line, and its own text stays out of what the user
  // reads.
  EXPECT_EQ(retryErrorLine(Error("disk on fire")), "Trigger fehlgeschlagen");
  EXPECT_EQ(triggerErrorCode(Error(ad::ErrJobNotFound)), "failed");  // not a trigger error
  EXPECT_EQ(triggerErrorText("de", "scope"), "keine Berechtigung (Scope)");
  // The code arrives in the query, where a user can write anything, so an unknown one must give
  // the fixed line and not be echoed.
  EXPECT_EQ(triggerErrorText("de", "<b>made up</b>"), "Trigger fehlgeschlagen");
  EXPECT_EQ(triggerErrorText("en", "no_online_agent"), "No agent online");
}

// Gives each test a tenant with one online agent and two databases, app and gone, that have no
// backups yet. The helpers write rows straight into the tables, so a test can place a backup at a
// chosen age without running one.
class CockpitPage : public testing::CockpitTest {
 protected:
  void SetUp() override {
    CockpitTest::SetUp();
    // A fatal assertion leaves just the function it stands in, so without this check the inserts
    // below would run on a half-built base fixture.
    if (HasFatalFailure()) return;
    agent = admin.tenant.str() + "-m1";
    // last_seen_at decides whether the agent counts as online; with now() it does, and
    // BackupNowRefusalsScopeAndSuccess moves it back an hour to get the offline refusal.
    exec(
        "INSERT INTO agents (id, tenant_id, hostname, display_name, last_seen_at) "
        "VALUES ($1, $2, 'db-host', 'Host Eins', now())",
        agent, admin.tenant);
    // database() writes the member agent into the new row, so agent has to be set before these
    // calls.
    app = database("app");
    gone = database("gone");
  }
  UUID database(const std::string& name) {
    const UUID id = seed_database({.tenant = admin.tenant, .name = name});
    exec("UPDATE databases SET agent_id = $2 WHERE id = $1", id, agent);
    return id;
  }
  // A failed row gets an error message, a success gets completed_at equal to started_at, and any
  // other status gets neither. ago is a PostgreSQL interval such as "30 minutes". The casts give
  // $3 the one type text in all three places it is used.
  UUID backup(const UUID& db, const std::string& status, const std::string& ago) {
    auto id = pool().query_value<UUID>(
        ctx(),
        "INSERT INTO backups (database_id, tenant_id, status, error_message, started_at, completed_at) VALUES "
        "($1, $2, $3::text, CASE WHEN $3::text = 'failed' THEN 'database not found' ELSE '' END, "
        "now() - $4::interval, CASE WHEN $3::text = 'success' THEN now() - $4::interval END) RETURNING id",
        db, admin.tenant, status, ago);
    EXPECT_TRUE(id.ok()) << id.error().message();
    // ASSERT macros need a void function, so a failed insert is recorded above and the caller gets
    // a default UUID to go on with.
    return id.ok() ? *id : UUID();
  }
  // Opens the cockpit once after signing in, so a test that goes on to post a form is known to
  // start from a session that can see the page.
  Browser browser(const SeededUser& u) {
    Browser b = signedIn(routes_, u);
    EXPECT_EQ(b.get("/admin/dashboard").status, 200);
    return b;
  }
  // The statement must take the tenant as its single parameter $1. A failed query gives -1, which
  // no row count can equal.
  int64_t count(std::string_view sql) {
    auto n = pool().query_value<int64_t>(ctx(), sql, admin.tenant);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }
  // The highest id is the newest entry, so the action under test must be the last one audited
  // under its name. With no such entry the result is a null value, which no check on its status
  // passes.
  nlohmann::json lastAudit(const std::string& action) {
    auto d = pool().query_value<std::string>(
        ctx(), "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = $2 ORDER BY id DESC LIMIT 1",
        admin.tenant, action);
    return d.ok() ? nlohmann::json::parse(*d) : nlohmann::json();
  }
  // Every database made by database() hangs on this one agent, so changing its last_seen_at
  // changes them all at once.
  std::string agent;
  UUID app, gone;
};

// The failure of gone is newer than its success, so it still stands, while app has nothing wrong;
// one failure is therefore the expected count.
TEST_F(CockpitPage, FailureBannerAndTheReasonOfExactlyOneRow) {
  backup(app, "success", "1 hour");
  backup(gone, "success", "2 hours");
  backup(gone, "failed", "30 minutes");
  Browser b = browser(admin);
  const std::string body = b.get("/admin/dashboard").body;
  EXPECT_TRUE(has(body, "1 Fehler in den letzten 24 h")) << body;
  EXPECT_TRUE(has(body, "<strong>gone</strong>"));
  EXPECT_TRUE(has(body, "(Host Eins)"));
  EXPECT_TRUE(has(body, "/admin/dashboard/retry"));

  // app is healthy, so this text can come just from the redirect's code and not from the row's own
  // state.
  const std::string marked = b.get("/admin/dashboard?trigger_error=no_online_agent&db=" + app.str()).body;
  size_t n = 0;
  // Counting every hit shows that the reason is on one row and not repeated on another or in a
  // page-wide notice; at + 1 moves past the last hit so that the search ends.
  for (size_t at = marked.find("Kein Agent online"); at != std::string::npos;
       at = marked.find("Kein Agent online", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u);
  // The attribute marks app's row, and the single hit has to come after it.
  const size_t row = marked.find("data-database=\"" + app.str() + "\"");
  ASSERT_NE(row, std::string::npos);
  EXPECT_LT(row, marked.find("Kein Agent online"));

  // The query decodes to "<script>x", which is no known code, so the row shows the general line
  // and the decoded text must not turn up in the markup.
  const std::string forged = b.get("/admin/dashboard?trigger_error=%3Cscript%3Ex&db=" + app.str()).body;
  EXPECT_TRUE(has(forged, "Trigger fehlgeschlagen"));
  EXPECT_FALSE(has(forged, "<script>x"));
  // A db value that matches no row leaves the reason with nowhere to go, even though the code
  // itself is known.
  EXPECT_FALSE(has(b.get("/admin/dashboard?trigger_error=no_online_agent&db=nope").body, "Kein Agent online"));
}

// With no failed backup the banner chain gets as far as compliance, which comes before the overdue
// health row that app would also give.
TEST_F(CockpitPage, DatabasesOutsideTheirTargetsRaiseTheComplianceBanner) {
  // 30 hours against a target of 24 puts app 6 hours over, while gone at 1 hour is within it. The
  // expected line for app names both the overrun and the absent drill.
  backup(app, "success", "30 hours");
  backup(gone, "success", "1 hour");
  Browser b = browser(admin);
  const std::string body = b.get("/admin/dashboard").body;
  EXPECT_TRUE(has(body, "/admin/compliance")) << body;
  EXPECT_TRUE(has(body, "RPO 30,0h (Soll: 24h, überschritten); RTO: kein Drill")) << body;
  EXPECT_TRUE(has(body, "RTO: kein Drill"));
}

TEST_F(CockpitPage, TheHistoryTilesAddUpItsDaysWithTheFilter) {
  // Two days of app, one success of gone, and a backup still running.
  const struct {
    const UUID* db;
    const char* status;
    const char* ago;
    // Each size is double the one before, so a sum tells which rows went into it: 11000 is 1000 +
    // 2000 + 8000, and a counted failure would add 4000, a running backup 16000.
    int64_t size;
  } seeded[] = {{&app, "success", "1 hour", 1000},
                {&app, "success", "26 hours", 2000},
                {&app, "failed", "27 hours", 4000},
                {&gone, "success", "2 hours", 8000},
                {&app, "running", "10 minutes", 16000}};
  for (const auto& b : seeded) {
    // Written out here because backup() sets no size_bytes.
    exec(
        "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at) VALUES "
        "($1, $2, $3, $4, now() - $5::interval)",
        *b.db, admin.tenant, b.status, b.size, b.ago);
  }
  struct Case {
    std::string query;
    int64_t success, failed, bytes;
  };
  // app alone gives 1000 + 2000 = 3000 bytes from two successes, plus one failure; gone gives its
  // one success of 8000. The running backup counts as neither success nor failure in any case.
  const Case cases[] = {
      {"", 3, 1, 11000},
      {"?database_id=" + app.str(), 2, 1, 3000},
      {"?database_id=" + gone.str(), 1, 0, 8000},
  };
  Browser b = browser(admin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string body = b.get("/admin/dashboard" + c.query).body;
    // Label, tone class and value are matched as one piece of markup, so the same number elsewhere
    // on the page cannot satisfy the check.
    const auto tile = [](const char* label, const char* tone, const std::string& value) {
      return strf("%s</div><div class=\"cp-tile-value%s\">%s</div>", label, tone, value);
    };
    EXPECT_TRUE(has(body, tile("Erfolgreich", " text-success", std::to_string(c.success)))) << body;
    // The tone follows the count: gone has 0 failures, so its tile must carry no danger class.
    EXPECT_TRUE(has(body, tile("Fehlgeschlagen", c.failed > 0 ? " text-danger" : "", std::to_string(c.failed))));
    EXPECT_TRUE(has(body, tile("Backup-Volumen", "", web::formatBytesLoc("de", c.bytes))));
  }
}

TEST_F(CockpitPage, BackupNowRefusalsScopeAndSuccess) {
  Browser b = browser(admin);
  // The redirect is not followed here; its location is the handler's whole answer, and the test
  // opens it separately where the page matters.
  auto first = b.submit("/admin/dashboard/backup-now", valuesOf({{"database_id", app.str()}}));
  EXPECT_EQ(first.location(), "/admin/dashboard?triggered=backup_now&db=" + app.str());
  EXPECT_EQ(lastAudit("cockpit.backup_now")["status"], "ok");
  // Nothing has picked up the first request, so the same post again meets it still pending.
  auto second = b.submit("/admin/dashboard/backup-now", valuesOf({{"database_id", app.str()}}));
  EXPECT_EQ(second.location(), "/admin/dashboard?trigger_error=backup_request_pending&db=" + app.str());
  EXPECT_TRUE(has(b.get(second.location()).body, "Sofort-Backup bereits angefordert"));

  // An hour without contact counts as offline. The post uses gone because app already has a
  // pending request, which would be a second reason to refuse.
  exec("UPDATE agents SET last_seen_at = now() - interval '1 hour' WHERE id = $1", agent);
  auto offline = b.submit("/admin/dashboard/backup-now", valuesOf({{"database_id", gone.str()}}));
  EXPECT_EQ(offline.location(), "/admin/dashboard?trigger_error=no_online_agent&db=" + gone.str());
  // A refused trigger is audited too, with the status and the database it was meant for.
  const nlohmann::json failed = lastAudit("cockpit.backup_now");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["database_id"], gone.str());

  // A value that is no UUID names no row to return to, so it is answered with 400 and no redirect.
  EXPECT_EQ(b.submit("/admin/dashboard/backup-now", valuesOf({{"database_id", "x"}})).status, 400);

  // The member has the same role as the admin before it, so the refusal below comes from the scope
  // and not from a missing permission.
  auto limited = authifadapter::testing::seedUser(pool(), ctx(), "limited@example.com", testing::testPasswordHash(),
                                                  "admin", admin.tenant);
  ASSERT_TRUE(limited.ok());
  exec("INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_id) VALUES ($1, $2, $3)", limited->id,
       admin.tenant, app);
  // Counted before the member posts, because a refusal by scope must add no entry, unlike the
  // offline refusal above.
  const int64_t audits = count("SELECT count(*) FROM audit_log WHERE tenant_id = $1");
  // The agent has to be online again, or the post could be refused for that and prove nothing
  // about scopes.
  exec("UPDATE agents SET last_seen_at = now() WHERE id = $1", agent);
  Browser l = browser(*limited);
  auto scoped = l.submit("/admin/dashboard/backup-now", valuesOf({{"database_id", gone.str()}}));
  EXPECT_EQ(scoped.location(), "/admin/dashboard?trigger_error=scope&db=" + gone.str());
  // The member's cockpit has no row for a database outside its scope, so
  // the refusal shows on none either.
  const std::string page = l.get(scoped.location()).body;
  // The id is in the query of this very request, so this also shows that the page does not echo
  // it.
  EXPECT_FALSE(has(page, gone.str()));
  EXPECT_FALSE(has(page, "keine Berechtigung (Scope)"));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE tenant_id = $1"), audits);
  EXPECT_EQ(count("SELECT count(*) FROM backup_requests WHERE tenant_id = $1 AND database_name = 'gone'"), 0);
}

// A member scoped to one database sees its failure and its event behind
// the newest 20 of the tenant's other databases.
TEST_F(CockpitPage, AScopedMemberSeesItsFailureAndEventBehindNewerOnesOfOthers) {
  backup(app, "failed", "2 hours");
  backup(app, "success", "3 hours");  // before the failure: the failure stands
  // Database i fails i + 1 minutes ago after a success 2i + 30 minutes ago: 1 and 30 for the
  // first, 22 and 72 for the last. Each failure is thus newer than its own success, all are newer
  // than app's at 120 minutes, and 22 of them exceed the limit of 20, so filtering by scope after
  // loading the newest 20 would lose app.
  for (int i = 0; i < 22; ++i) {
    const UUID other = database(strf("other%02d", i));
    backup(other, "success", strf("%d minutes", 2 * i + 30));
    backup(other, "failed", strf("%d minutes", i + 1));
  }
  backup(gone, "success", "1 minute");
  auto limited = authifadapter::testing::seedUser(pool(), ctx(), "limited@example.com", testing::testPasswordHash(),
                                                  "admin", admin.tenant);
  ASSERT_TRUE(limited.ok());
  exec("INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_id) VALUES ($1, $2, $3)", limited->id,
       admin.tenant, app);
  const std::string page = browser(*limited).get("/admin/dashboard").body;
  EXPECT_TRUE(has(page, "/admin/jobs?database_id=" + app.str())) << "the failure card";
  EXPECT_TRUE(has(page, R"(<span class="cp-event-object">app</span>)")) << "the event";
  // The prefix covers other00 to other09, the ten newest failures.
  EXPECT_FALSE(has(page, "other0"));
}

// Goes through the refusals first and the one accepted retry last, so that each count of
// backup_requests can be read against a known state.
TEST_F(CockpitPage, RetryChecksTheJobsOwnDatabase) {
  const UUID ok = backup(app, "success", "1 hour");
  const UUID failed = backup(gone, "failed", "30 minutes");
  Browser b = browser(admin);
  // Without a job_id there is nothing to look up, so the answer is a plain message and the attempt
  // is not audited.
  EXPECT_EQ(b.submit("/admin/dashboard/retry", valuesOf({{"job_type", "Backup"}})).text(), "Job-Typ oder ID fehlt.");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = 'cockpit.retry'"), 0);

  // The job exists and belongs to the posted database, but it succeeded, so its status is the one
  // ground for refusal.
  auto notRetryable = b.submit("/admin/dashboard/retry",
                               valuesOf({{"job_type", "Backup"}, {"job_id", ok.str()}, {"database_id", app.str()}}));
  EXPECT_EQ(notRetryable.location(), "/admin/dashboard?trigger_error=not_retryable&db=" + app.str());

  auto limited = authifadapter::testing::seedUser(pool(), ctx(), "limited@example.com", testing::testPasswordHash(),
                                                  "admin", admin.tenant);
  ASSERT_TRUE(limited.ok());
  exec("INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_id) VALUES ($1, $2, $3)", limited->id,
       admin.tenant, app);
  Browser l = browser(*limited);
  // The posted database is in scope; the job's own is not, and the job is
  // answered as a missing one.
  auto scoped = l.submit("/admin/dashboard/retry",
                         valuesOf({{"job_type", "Backup"}, {"job_id", failed.str()}, {"database_id", app.str()}}));
  EXPECT_EQ(scoped.location(), "/admin/dashboard?trigger_error=job_not_found&db=" + app.str());
  // Neither refusal may leave a request behind; the single one counted at the end then belongs to
  // the accepted retry.
  EXPECT_EQ(count("SELECT count(*) FROM backup_requests WHERE tenant_id = $1"), 0);

  // A retried backup becomes a new backup request, so the redirect and its notice are the same as
  // for the backup-now button.
  auto retried = b.submit("/admin/dashboard/retry",
                          valuesOf({{"job_type", "Backup"}, {"job_id", failed.str()}, {"database_id", gone.str()}}));
  EXPECT_EQ(retried.location(), "/admin/dashboard?triggered=backup_now&db=" + gone.str());
  EXPECT_TRUE(has(b.get(retried.location()).body, "Sofort-Backup angefordert"));
  EXPECT_EQ(lastAudit("cockpit.retry")["status"], "ok");
  EXPECT_EQ(count("SELECT count(*) FROM backup_requests WHERE tenant_id = $1 AND database_name = 'gone'"), 1);
}

// Neither database has a backup, which makes both overdue and not failed, so the page offers them
// for the bulk action.
TEST_F(CockpitPage, BulkBackupOfOverdueDatabases) {
  Browser b = browser(admin);
  const std::string page = b.get("/admin/dashboard").body;
  EXPECT_TRUE(has(page, "Alle überfälligen sichern"));  // never backed up: yellow
  EXPECT_TRUE(has(page, ">nie<"));
  // The one posted id is no UUID, so the selection is empty after the ids are read.
  auto empty = b.submit("/admin/dashboard/backup-now-bulk", valuesOf({{"database_id", "nope"}}));
  EXPECT_EQ(empty.location(), "/admin/dashboard?bulk=empty");
  EXPECT_TRUE(has(b.get(empty.location()).body, "Keine gültige Datenbank ausgewählt."));
  // The form field repeats once per database; each accepted id has to end up as its own request,
  // hence the 2 below.
  auto done =
      b.submit("/admin/dashboard/backup-now-bulk", valuesOf({{"database_id", app.str()}, {"database_id", gone.str()}}));
  ASSERT_EQ(done.status, 303);
  EXPECT_TRUE(has(done.location(), "bulk=done"));
  EXPECT_EQ(count("SELECT count(*) FROM backup_requests WHERE tenant_id = $1"), 2);
}

// The same failure feeds the banner and the failures section, and the role decides just about the
// section.
TEST_F(CockpitPage, AViewerSeesNoJobsButTheBannerStillNamesTheFailure) {
  backup(gone, "failed", "30 minutes");
  auto v = authifadapter::testing::seedUser(pool(), ctx(), "v2@example.com", testing::testPasswordHash(), "viewer",
                                            admin.tenant);
  ASSERT_TRUE(v.ok());
  Browser b = browser(*v);
  const std::string body = b.get("/admin/dashboard").body;
  EXPECT_TRUE(has(body, "1 Fehler in den letzten 24 h"));
  // Checked by element id, since the word for a failure also stands in the banner above.
  EXPECT_FALSE(has(body, "id=\"cockpit-failures\""));
  EXPECT_FALSE(has(body, "id=\"cockpit-pending\""));
}

}  // namespace
}  // namespace pellomar::api
