// The retention page and its forms with a signed-in session, behind the
// real guards.
#include <gtest/gtest.h>

#include <regex>

#include "internal/api/retention/retention_testing.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;
using testing::Answer;
using testing::Browser;

// Opens the page and sends its forms as signed-in users, then compares the answers with the rows
// in the database and the artifact files on disk. browser() signs a user in and loads a page
// before handing the session to the test, and form() builds the fields for submit(). Most checks
// follow the redirect a form answers with, since its query carries the outcome that the page then
// shows as a banner or an error.
class RetentionPage : public testing::RetentionTest {
 protected:
  Browser browser(const authifadapter::testing::SeededUser& u, const std::string& page = "/admin/retention") {
    Browser b = signedIn(routes_, u);
    b.get(page);
    return b;
  }
  static http::Values form(const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Values v;
    for (const auto& [k, val] : fields) v.add(k, val);
    return v;
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }
};

// The last case has a single tier above zero and still names all three, while 0 days without tiers
// is a valid label too.
TEST(RetentionLabel, DaysAloneOrWithTheTiers) {
  const struct {
    int64_t d, daily, weekly, monthly;
    const char* want;
  } cases[] = {
      {30, 0, 0, 0, "30 T"},
      {0, 0, 0, 0, "0 T"},
      {30, 7, 4, 12, "30 T · GFS 7/4/12"},
      {14, 0, 0, 1, "14 T · GFS 0/0/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(retentionLabel(c.d, c.daily, c.weekly, c.monthly), c.want);
}

TEST_F(RetentionPage, AViewerSeesNoActionsAndAWriterSeesThem) {
  const UUID app = database("app", 7);
  // At 30 days this backup is past the policy's 7, so the dry run has something to list.
  backup(app, 30 * 24h);
  backup(app, 1h);
  const auto viewer = seed_user({.tenant = tenant, .email = "viewer@example.com", .role = "viewer"});
  Browser v = signedIn(routes_, viewer);
  const Answer seen = v.get("/admin/retention");
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_TRUE(has(seen.body, "app"));
  EXPECT_TRUE(has(seen.body, "7 T"));
  EXPECT_FALSE(has(seen.body, "<th>Aktionen</th>"));
  EXPECT_FALSE(has(seen.body, "/admin/retention/legal-hold"));
  // The dry run still offers the button; the guard refuses the post.
  EXPECT_TRUE(has(seen.body, "Prune jetzt ausführen"));
  EXPECT_EQ(v.submit("/admin/retention/prune", {}).status, 403);

  Browser a = browser(admin);
  const Answer page = a.get("/admin/retention");
  EXPECT_TRUE(has(page.body, "<th>Aktionen</th>"));
  // A writer gets an edit link for the database, which the page answers with the policy form.
  EXPECT_TRUE(has(page.body, "/admin/retention?edit=" + app.str()));
  const Answer en = a.get("/admin/retention?lang=en");
  EXPECT_TRUE(has(en.body, "Run prune now"));
  EXPECT_TRUE(has(en.body, "Retention policy"));
}

// Day, month and year in every language, English included. Noon keeps the
// day the same in any zone the console may run in.
TEST_F(RetentionPage, DatesReadDayMonthYearInEveryLanguage) {
  platform::base::FakeClock clock{TimePoint{} + std::chrono::seconds(1774008000)};  // 2026-03-20 12:00 UTC
  // Set before the backups are made, since their ages count back from this clock: 30 days before
  // 2026-03-20 is 2026-02-18.
  core().setClock(clock);
  const UUID app = database("app", 7);
  backup(app, 30 * 24h);  // 2026-02-18, a prune candidate
  backup(app, 1h);
  Browser a = browser(admin);
  for (const char* lang : {"de", "en"}) {
    SCOPED_TRACE(lang);
    const Answer page = a.get(std::string("/admin/retention?lang=") + lang);
    ASSERT_EQ(page.status, 200) << page.body;
    // The dry-run row shows date and time. The time is matched only by its shape, because it
    // depends on the console's zone.
    EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(<td class="nowrap">18\.02\.2026 \d\d:\d\d</td>)")));
    // The oldest backup in the database row is shown without its time. The words before the date
    // change with the language, so the pattern accepts whatever text stands there.
    EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(<span class="muted">[^<]+ 18\.02\.2026</span>)")));
    EXPECT_FALSE(has(page.body, "2026-02-18"));
  }
  // The fake clock is local to this test, so the core goes back to the real one before the local
  // is destroyed.
  core().setClock(platform::base::real_clock());
}

TEST_F(RetentionPage, PruneNowRedirectsWithItsCounts) {
  const UUID app = database("app", 7);
  // Both backups are past the 7 days, but only the first gets an artifact file below. The run
  // therefore prunes one and skips one, and the skipped row stays unpruned.
  const UUID old = backup(app, 30 * 24h), missing = backup(app, 20 * 24h);
  backup(app, 1h);
  artifactIn(targetDir, old);
  Browser a = browser(admin);
  const Answer done = a.submit("/admin/retention/prune", {});
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.location(), "/admin/retention?success=pruned&pruned=1&skipped=1");
  EXPECT_TRUE(prunedRow(old));
  EXPECT_FALSE(prunedRow(missing));
  const Answer banner = a.get(done.location());
  EXPECT_TRUE(has(banner.body, "Prune abgeschlossen: 1 Artefakt(e) gelöscht, <strong>1</strong> übersprungen"));
  // The entry names the signed-in user as actor, as the handler passes the user's id to the run.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'retention.prune' AND actor = $1", admin.id),
            1);

  // The banner is built from the query alone, so this address needs no run behind it. With nothing
  // skipped, that part of the sentence is left out.
  const Answer nothing = a.get("/admin/retention?success=pruned&pruned=0&skipped=0");
  EXPECT_TRUE(has(nothing.body, "Prune abgeschlossen: 0 Artefakt(e) gelöscht."));
  EXPECT_FALSE(has(nothing.body, "übersprungen"));
}

// A run whose stamps the console's database refuses is shown failed, not
// as one that found nothing to do; a run counts as skipped only what it
// passed over itself, never the rows earlier runs pruned.
TEST_F(RetentionPage, PruneNowShowsAFailureAndCountsOnlyItsOwnSkips) {
  const UUID app = database("app", 7);
  // Already pruned before the test starts. If runs counted such rows, the last redirect would say
  // skipped=1 and not 0.
  backup(app, 40 * 24h, "blob", /*pruned=*/true);
  const UUID old = backup(app, 30 * 24h);
  backup(app, 1h);
  const std::string file = artifactIn(targetDir, old);
  exec(
      "CREATE FUNCTION refuse_prune_stamp() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'stamp refused'; END $$");
  // Refuses just the updates that set prune_started_at to a value, which makes the run fail at its
  // stamp while reads and other updates still work.
  exec(
      "CREATE TRIGGER refuse_prune_stamp BEFORE UPDATE OF prune_started_at ON backups FOR EACH ROW "
      "WHEN (NEW.prune_started_at IS NOT NULL) EXECUTE FUNCTION refuse_prune_stamp()");
  Browser a = browser(admin);
  const Answer failed = a.submit("/admin/retention/prune", {});
  EXPECT_EQ(failed.status, 303);
  EXPECT_EQ(failed.location(), "/admin/retention?error=prune");
  EXPECT_TRUE(has(a.get(failed.location()).body, "Prune konnte nicht ausgeführt werden."));
  // The file is still there after the refused stamp, so the run must write the stamp before it
  // deletes an artifact.
  EXPECT_TRUE(present(file));
  EXPECT_FALSE(prunedRow(old));

  // With the trigger gone the same backup is pruned, which shows that the failed run left nothing
  // behind that blocks a later one.
  exec("DROP TRIGGER refuse_prune_stamp ON backups");
  const Answer done = a.submit("/admin/retention/prune", {});
  EXPECT_EQ(done.location(), "/admin/retention?success=pruned&pruned=1&skipped=0");
  EXPECT_TRUE(prunedRow(old));
}

// The cases run in order on one database. "true" comes before both "TRUE" and "1", so each of
// those has a hold to clear and a change that can be seen.
TEST_F(RetentionPage, TheLegalHoldIsTheTenantsOwnAndOnlyTrueSetsIt) {
  const UUID app = database("app", 7);
  const UUID otherTenant = seed_tenant();
  const UUID foreign = database("foreign", 7, false, false, &otherTenant);
  Browser a = browser(admin);
  const struct {
    std::string db, hold;
    int status;
    std::string location;
    bool held;
  } cases[] = {
      {app.str(), "true", 303, "/admin/retention?success=legalhold_set", true},
      {app.str(), "TRUE", 303, "/admin/retention?success=legalhold_cleared", false},
      {app.str(), "true", 303, "/admin/retention?success=legalhold_set", true},
      {app.str(), "1", 303, "/admin/retention?success=legalhold_cleared", false},
      {foreign.str(), "true", 404, "", false},
      {"not-a-uuid", "true", 400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db + " " + c.hold);
    const Answer ans = a.submit("/admin/retention/legal-hold", form({{"database_id", c.db}, {"hold", c.hold}}));
    EXPECT_EQ(ans.status, c.status) << ans.body;
    EXPECT_EQ(ans.location(), c.location);
    // Only the redirecting cases reach the update. The refused ones are covered by the check on
    // the foreign database after the loop.
    if (c.status == 303) {
      EXPECT_EQ(value<bool>("SELECT legal_hold FROM databases WHERE id = $1", app), c.held);
    }
  }
  // No hold field is sent, which would mean clearing, and the foreign database is refused all the
  // same.
  EXPECT_EQ(a.submit("/admin/retention/legal-hold", form({{"database_id", foreign.str()}})).text(),
            "Datenbank nicht gefunden.");
  EXPECT_FALSE(value<bool>("SELECT legal_hold FROM databases WHERE id = $1", foreign));
  // Four cases end in 303 and each leaves one entry. The refused requests leave none.
  EXPECT_EQ(auditDetails("retention.legal_hold").size(), 4u);
}

TEST_F(RetentionPage, TheEditCardShowsOnlyTheTenantsOwnDatabase) {
  const UUID app = database("app", 30);
  const UUID otherTenant = seed_tenant();
  const UUID foreign = database("foreign", 7, false, false, &otherTenant);
  Browser a = browser(admin);
  const Answer own = a.get("/admin/retention?edit=" + app.str());
  EXPECT_TRUE(has(own.body, "Aufbewahrung bearbeiten — app"));
  EXPECT_TRUE(has(own.body, "name=\"retention_days\" value=\"30\""));
  // The first id is well formed but belongs to another tenant, the second does not parse. Both
  // give a normal page without the edit card, not an error.
  for (const std::string& edit : {foreign.str(), std::string("nonsense")}) {
    const Answer none = a.get("/admin/retention?edit=" + edit);
    EXPECT_EQ(none.status, 200);
    EXPECT_FALSE(has(none.body, "id=\"retention-edit\"")) << edit;
  }
}

TEST_F(RetentionPage, SavingFilesAnApprovalRequestAndChangesNothingYet) {
  const UUID app = database("app", 30);
  Browser a = browser(admin);
  // Each field takes another way through the number parsing: " abc " becomes 0, "7" is plain, the
  // twenty digits stop at the 64-bit maximum, and "-3" is filed as it is because limits are not
  // checked at this point.
  const Answer ans = a.submit("/admin/retention/save", form({{"database_id", app.str()},
                                                             {"retention_days", " abc "},
                                                             {"gfs_daily", "7"},
                                                             {"gfs_weekly", "99999999999999999999"},
                                                             {"gfs_monthly", "-3"}}));
  EXPECT_EQ(ans.status, 303) << ans.body;
  EXPECT_EQ(ans.location(), "/admin/approval?result=requested");
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', action, resource_type, resource_id, status, requester_id) "
                               "FROM approval_requests WHERE tenant_id = $1",
                               tenant),
            "retention_change|database|" + app.str() + "|pending|" + admin.id.str());
  // Both sides are parsed before comparing, so the order of keys and the spacing of the stored
  // text do not matter.
  EXPECT_EQ(
      nlohmann::json::parse(value<std::string>("SELECT details::text FROM approval_requests")),
      nlohmann::json::parse(R"({"retention_days":0,"gfs_daily":7,"gfs_weekly":9223372036854775807,"gfs_monthly":-3})"));
  // The database still has its 30 days, as filing the request does not apply it.
  EXPECT_EQ(value<int64_t>("SELECT retention_days FROM databases WHERE id = $1", app), 30);
  const auto audit = auditDetails("retention.save.requested");
  ASSERT_EQ(audit.size(), 1u);
  // The audit entry records the days as parsed, 0 here, and leaves the three GFS values to the
  // request.
  EXPECT_EQ(audit[0],
            (nlohmann::json{{"database_id", app.str()}, {"retention_days", 0}, {"status", "approval_required"}}));

  // A malformed id is refused before a database is looked up.
  EXPECT_EQ(a.submit("/admin/retention/save", form({{"database_id", "x"}})).status, 400);
  // A plain post(), unlike submit(), is turned away with 403, although the id is valid and the
  // user may write.
  EXPECT_EQ(a.post("/admin/retention/save", form({{"database_id", app.str()}})).status, 403);
}

}  // namespace
}  // namespace pellomar::api
