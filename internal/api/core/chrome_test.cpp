// The page chrome over a migrated database (the seeded role permissions
// decide the sidebar), and rendering through the server's template sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "internal/api/core/core_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/template/template.hpp"

namespace pellomar::api {
namespace {

using platform::base::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Recorder;
using tmpl::Field;
using tmpl::Value;

// Draws pages through the server's own template sets and compares both the chrome record and the
// resulting HTML with what is expected. The fixture adds this small page to the German and the
// English set and runs handlers behind the locale middleware; its draw returns the chrome and the
// answer of the same request, so flags and markup can be checked against each other. The expected
// sidebar does not come from chromeFor: the entries stand in a table here and the permissions are
// read straight from the database. Further tests vary one input at a time, such as the branding
// reader or the served routes.
constexpr std::string_view kTestPage =
    R"({{define "shell_test.html"}}{{template "app-head" .}}{{template "app-shell-top" .}})"
    R"({{template "page-header" .}}<section>{{.Body}}</section>{{template "app-shell-bottom" .}}{{end}})";

// The sidebar entries and the flag each needs ("" = shown with its group).
struct NavEntry {
  const char* href;
  const char* group;
  const char* flag;
};
// Kept in the order the sidebar draws them, because the test compares whole lists position by
// position. One permission may open several entries: storage.read opens storage, kms and
// storage-forecast, and system.read opens system, support and doctor.
constexpr NavEntry kEntries[] = {
    {"/admin/dashboard", "betrieb", ""},
    {"/admin/agents", "betrieb", "agents.read"},
    {"/admin/databases", "betrieb", "databases.read"},
    {"/admin/storage", "betrieb", "storage.read"},
    {"/admin/kms", "betrieb", "storage.read"},
    {"/admin/keys", "betrieb", "keys.read"},
    {"/admin/jobs", "betrieb", "jobs.read"},
    {"/admin/retention", "betrieb", "retention.read"},
    {"/admin/storage-forecast", "betrieb", "storage.read"},
    {"/admin/recoverability", "betrieb", "recoverability.read"},
    {"/admin/audit", "nachweise", "audit.read"},
    {"/admin/audit-export", "nachweise", "audit_export.read"},
    {"/admin/activity", "nachweise", "activity.read"},
    {"/admin/alerts", "nachweise", "alerts.read"},
    {"/admin/compliance", "nachweise", "compliance.read"},
    {"/admin/users", "organisation", "users.read"},
    {"/admin/approval", "organisation", "approval.read"},
    {"/admin/branding", "einstellungen", "branding.write"},
    {"/admin/idp", "einstellungen", "idp.write"},
    {"/admin/api-tokens", "einstellungen", "api_tokens.read"},
    {"/admin/system", "einstellungen", "system.read"},
    {"/admin/support", "einstellungen", "system.read"},
    {"/admin/doctor", "einstellungen", "system.read"},
    {"/admin/about", "einstellungen", ""},
};

// Returns the first capture group of each match, in page order, so a pattern must contain one
// group. The regex is a named local because the iterator keeps a pointer to it while the loop
// runs.
std::vector<std::string> matches(const std::string& html, const char* pattern) {
  const std::regex re(pattern);
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}
// The pattern stops right after nav-link, without the closing quote, so it finds plain and active
// links alike.
std::vector<std::string> navHrefs(const std::string& html) {
  return matches(html, R"re(<a href="([^"]+)" class="nav-link)re");
}
// Here the closing quote is part of the pattern: only a class of exactly "nav-link active"
// matches.
std::vector<std::string> activeHrefs(const std::string& html) {
  return matches(html, R"re(<a href="([^"]+)" class="nav-link active")re");
}

class Shell : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // loop would go on with a core_ that may not be ready.
    if (HasFatalFailure()) return;
    for (const char* locale : {"de", "en"}) {
      // Both sets need the page: a request with lang=en renders from the English one and would
      // otherwise answer 500 for an unknown template.
      ASSERT_TRUE(core_->templates(locale).parse("shell_test.html", kTestPage).ok());
    }
  }
  // PageInGermanAndEnglish looks for these two values in the page footer, so they change together.
  BuildInfo build() override { return {"1.2.3", "abc1234"}; }

  // Runs `h` for a GET of `target` behind the locale middleware.
  Recorder run(http::Handler h, const std::string& target, std::map<std::string, std::string> headers = {}) {
    return testing::run(localeMiddleware(std::move(h)), {"GET", target, std::move(headers)});
  }

  // The chrome chromeFor builds for a session with `role`, and the test
  // page drawn with it.
  struct Drawn {
    pageChrome chrome;
    Recorder answer;
  };
  Drawn draw(adminSession s, const std::string& target = "/admin/x", std::string_view title = "Jobs",
             std::string_view active = "jobs") {
    // Filled through the handler's reference capture and read once run has returned. That way the
    // test sees the very chrome the page was drawn with, token and nonce included.
    pageChrome got;
    Recorder rec = run(
        [&](http::ResponseWriter& w, http::Request& r) {
          got =
              core_->chromeFor(w, r, title, "Backup-, Restore-, PITR- und Drill-Läufe dieser Installation.", s, active);
          core_->render(r, w, "shell_test.html", Value::record({Field::embed(got.value()), {"Body", "Inhalt"}}));
        },
        target);
    return {got, rec};
  }

  // Reads the table directly instead of asking the permission store, so the expectation does not
  // depend on the code under test. A role without rows gives an empty set.
  std::set<std::string> heldBy(const std::string& role) {
    auto rows = pool().query(ctx(), "SELECT permission FROM role_permissions WHERE role = $1", role);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns a set.
    EXPECT_TRUE(rows.ok());
    std::set<std::string> out;
    for (const platform::pg::Row r : *rows) out.insert(*r.get<std::string>(0));
    return out;
  }
};

// Fills just the fields chromeFor reads; the other members of the session keep their defaults.
adminSession sessionOf(std::string role, std::string email = "ops@example.org", std::string name = "Olga Ops") {
  adminSession s;
  s.Role = std::move(role);
  s.Email = std::move(email);
  s.DisplayName = std::move(name);
  return s;
}

// Checks two steps for each role: held permissions to flags, then flags to visible links. "nobody"
// has no rows and covers a lookup that succeeds with nothing granted, which differs from the
// failing lookup tested further down.
TEST_F(Shell, SidebarFollowsTheSeededRolePermissions) {
  for (const std::string role : {"owner", "admin", "operator", "auditor", "viewer", "nobody"}) {
    const std::set<std::string> held = heldBy(role);
    // "cockpit" marks the dashboard, the entry that needs no permission, as active. Every role
    // therefore has exactly one active link, whatever else it may see.
    auto [c, rec] = draw(sessionOf(role), "/admin/x", "Jobs", "cockpit");
    ASSERT_EQ(rec.code(), 200) << rec.body;
    // The flags are exactly the held permissions.
    const std::map<std::string, bool> flags = {
        {"agents.read", c.NavAgents},
        {"databases.read", c.NavDatabases},
        {"storage.read", c.NavStorage},
        {"keys.read", c.NavKeys},
        {"jobs.read", c.NavJobs},
        {"retention.read", c.NavRetention},
        {"recoverability.read", c.NavRecoverability},
        {"audit.read", c.NavAudit},
        {"audit_export.read", c.NavAuditExport},
        {"activity.read", c.NavActivity},
        {"users.read", c.NavUsers},
        {"idp.write", c.NavIDP},
        {"branding.write", c.NavBranding},
        {"alerts.read", c.NavAlerts},
        {"compliance.read", c.NavCompliance},
        {"api_tokens.read", c.NavAPITokens},
        {"system.read", c.NavSystem},
        {"approval.read", c.NavApproval},
        {"rbac_scopes.write", c.NavScopes},
    };
    for (const auto& [perm, flag] : flags) EXPECT_EQ(flag, held.count(perm) == 1) << role << " " << perm;
    // NavKMS has no permission of its own, and the map above can hold storage.read only once, so
    // it is compared with NavStorage here.
    EXPECT_EQ(c.NavKMS, c.NavStorage);
    EXPECT_TRUE(c.NavGroupBetrieb);
    EXPECT_TRUE(c.NavGroupEinstellungen) << role;
    EXPECT_EQ(c.NavGroupNachweise, c.NavAudit || c.NavAuditExport || c.NavActivity || c.NavAlerts || c.NavCompliance)
        << role;
    EXPECT_EQ(c.NavGroupOrganisation, c.NavUsers || c.NavApproval || c.NavScopes) << role;

    // The sidebar shows exactly the entries those permissions open.
    const std::map<std::string, bool> groups = {{"betrieb", true},
                                                {"nachweise", c.NavGroupNachweise},
                                                {"organisation", c.NavGroupOrganisation},
                                                {"einstellungen", true}};
    std::vector<std::string> want;
    for (const auto& e : kEntries) {
      // An entry is expected when its group is open and its flag is empty or held. For "nobody"
      // that leaves /admin/dashboard and /admin/about, the two without a flag in groups that are
      // open. A group name mistyped in the table makes at() throw, so it cannot pass unnoticed.
      if (groups.at(e.group) && (*e.flag == '\0' || held.count(e.flag))) want.emplace_back(e.href);
    }
    // Compares the full list, so a surplus link, a missing one and a changed order all fail.
    EXPECT_EQ(navHrefs(rec.body), want) << role;
    EXPECT_EQ(activeHrefs(rec.body), std::vector<std::string>{"/admin/dashboard"}) << role;
  }
  // The seeded roles differ, so the test above compares real sidebars.
  EXPECT_NE(heldBy("owner"), heldBy("viewer"));
  // Confirms that "nobody" really stands for a role without permissions; if it were seeded one
  // day, that case would lose its meaning.
  EXPECT_TRUE(heldBy("nobody").empty());
}

TEST_F(Shell, StatusStripIsPolledOnlyWhereItsRouteIsServed) {
  const std::string strip =
      R"(<nav id="status-strip" class="status-strip" role="navigation" aria-label="Systemstatus")";
  auto before = draw(sessionOf("owner"));
  EXPECT_FALSE(before.chrome.StatusStrip);
  // The closing bracket directly after the label proves that no data-src is present, so the
  // browser has nothing to poll.
  EXPECT_THAT(before.answer.body, HasSubstr(strip + "></nav>"));
  // The first draw has to come before this call, since noting the route changes what serves()
  // answers for later pages.
  core_->noteServed("GET /admin/status-strip");
  auto after = draw(sessionOf("owner"));
  EXPECT_TRUE(after.chrome.StatusStrip);
  EXPECT_THAT(after.answer.body, HasSubstr(strip + R"( data-src="/admin/status-strip"></nav>)"));
}

TEST_F(Shell, PageInGermanAndEnglish) {
  auto de = draw(sessionOf("owner"), "/admin/x", "Benutzer", "users");
  auto en = draw(sessionOf("owner"), "/admin/x?lang=en", "Benutzer", "users");
  // Iterating over pointers lets the body tell the two pages apart by address and choose the
  // expected language from that.
  for (auto* d : {&de, &en}) {
    ASSERT_EQ(d->answer.code(), 200) << d->answer.body;
    EXPECT_EQ(d->answer.header("Content-Type"), "text/html; charset=utf-8");
    const std::string lang = d == &de ? "de" : "en";
    // rfind with position 0 looks only at the start of the text, so this checks a prefix: nothing
    // may stand before the doctype.
    EXPECT_EQ(d->answer.body.rfind("<!DOCTYPE html>\n<html lang=\"" + lang + "\">", 0), 0u);
    EXPECT_EQ(activeHrefs(d->answer.body), std::vector<std::string>{"/admin/users"});
    EXPECT_THAT(d->answer.body, HasSubstr("<span>Version 1.2.3</span>"));
    EXPECT_THAT(d->answer.body, HasSubstr("<span>Commit abc1234</span>"));
    EXPECT_THAT(d->answer.body, HasSubstr("<span class=\"pill pill-success\">owner</span>"));
  }
  EXPECT_EQ(de.chrome.Lang, "de");
  EXPECT_EQ(en.chrome.Lang, "en");
  EXPECT_THAT(de.answer.body, HasSubstr("<title>Benutzer — Pellomar Viredevuru</title>"));
  EXPECT_THAT(en.answer.body, HasSubstr("<title>Users — Pellomar Viredevuru</title>"));
  EXPECT_THAT(en.answer.body,
              HasSubstr("<p class=\"subline\">Backup, restore, PITR and drill runs of this installation.</p>"));
  EXPECT_THAT(en.answer.body, HasSubstr(">Sign out</button>"));
  EXPECT_THAT(de.answer.body, HasSubstr(">Abmelden</button>"));
  // The footer's schema version is the migrated one.
  EXPECT_THAT(de.chrome.SchemaVersion, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_THAT(de.answer.body, HasSubstr("<span>Schema " + de.chrome.SchemaVersion + "</span>"));
  // A title without a row stays German in English.
  EXPECT_EQ(draw(sessionOf("owner"), "/x?lang=en", "Ein Titel ohne Zeile").chrome.PageTitle, "Ein Titel ohne Zeile");
}

TEST_F(Shell, UserAndRolePill) {
  struct Case {
    adminSession s;
    std::string name, tone, label;
  };
  // The first three rows walk through the name fallback: no display name gives the email, neither
  // gives "Administrator", and both give the display name. The last row has an empty role, which
  // gets the neutral tone and an empty label.
  const Case cases[] = {
      {sessionOf("viewer", "v@example.org", ""), "v@example.org", "neutral", "viewer"},
      {sessionOf("owner", "", ""), "Administrator", "success", "owner"},
      {sessionOf("admin", "a@example.org", "Ada"), "Ada", "success", "admin"},
      {sessionOf("auditor"), "Olga Ops", "warning", "auditor"},
      {sessionOf("operator"), "Olga Ops", "info", "operator"},
      {sessionOf(""), "Olga Ops", "neutral", ""},
  };
  for (const auto& c : cases) {
    // Each session is drawn in German and in English against the same expectations, so a
    // translation of the name or the pill label would fail.
    for (const char* target : {"/x", "/x?lang=en"}) {
      const pageChrome got = draw(c.s, target).chrome;
      EXPECT_EQ(got.UserName, c.name) << c.s.Role;
      EXPECT_EQ(got.UserEmail, c.s.Email);
      EXPECT_EQ(got.Role, c.s.Role);
      EXPECT_EQ(got.RolePill.Tone, c.tone) << c.s.Role;
      EXPECT_EQ(got.RolePill.Label, c.label) << c.s.Role;  // untranslated in both languages
    }
  }
}

TEST_F(Shell, FormTokenIsIssuedWithItsCookie) {
  auto d = draw(sessionOf("owner"));
  EXPECT_FALSE(d.chrome.CSRFToken.empty());
  // The cookie can be in the header only because chromeFor ran before render wrote the page. This
  // line checks that it is set, the next that the form carries the token from the chrome.
  EXPECT_THAT(d.answer.header("Set-Cookie"), HasSubstr("pellomar_csrf="));
  EXPECT_THAT(d.answer.body, HasSubstr("name=\"csrf\" value=\"" + d.chrome.CSRFToken + "\""));
}

TEST_F(Shell, PermissionLookupFailureLeavesOnlyTheCockpit) {
  // Renaming the table makes the permission query fail while the rest of the database keeps
  // working, so the other parts of the chrome can still be checked.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE role_permissions RENAME TO role_permissions_gone").ok());
  LogCapture logs;
  auto d = draw(sessionOf("owner"), "/x", "Jobs", "jobs");
  // Undone before the first check on the page, so that a fatal assertion further down cannot leave
  // the table under its other name.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE role_permissions_gone RENAME TO role_permissions").ok());

  EXPECT_EQ(d.answer.code(), 200);  // the page is still drawn
  const pageChrome& c = d.chrome;
  EXPECT_TRUE(c.NavGroupBetrieb);
  EXPECT_FALSE(c.NavGroupNachweise || c.NavGroupOrganisation || c.NavGroupEinstellungen);
  EXPECT_FALSE(c.NavAgents || c.NavDatabases || c.NavStorage || c.NavKMS || c.NavKeys || c.NavJobs || c.NavRetention ||
               c.NavRecoverability || c.NavAudit || c.NavAuditExport || c.NavActivity || c.NavUsers || c.NavIDP ||
               c.NavBranding || c.NavAlerts || c.NavCompliance || c.NavAPITokens || c.NavSystem || c.NavApproval ||
               c.NavScopes);
  // Even /admin/about is gone, although it needs no permission: its group flag is set only after a
  // successful lookup. The dashboard remains because its group is opened beforehand.
  EXPECT_EQ(navHrefs(d.answer.body), std::vector<std::string>{"/admin/dashboard"});
  // The page names "jobs" as active, but that entry is not drawn without its flag, so no link is
  // marked.
  EXPECT_EQ(activeHrefs(d.answer.body), std::vector<std::string>{});
  // The rest of the chrome is filled as usual.
  EXPECT_EQ(c.UserName, "Olga Ops");
  EXPECT_FALSE(c.CSRFToken.empty());
  const auto lines = logs.lines();
  // Exactly one line: the failure is logged once for the page, not once per flag, and nothing else
  // in the chrome complains.
  ASSERT_EQ(lines.size(), 1u);
  // The first prefix comes from chromeFor and "batch permissions: " from the error it was given,
  // so the text shows both where it was noticed and where it arose.
  EXPECT_EQ(lines[0].rfind("[chrome] BatchPermissions: batch permissions: ", 0), 0u) << lines[0];
}

TEST_F(Shell, Branding) {
  struct Case {
    const char* name;
    BrandingReader reader;
    chromeBranding want;
  };
  // Covers no reader, a failing one, a full answer and two accents outside the known names. The
  // first two expect the same empty branding, since a page does not tell them apart.
  const Case cases[] = {
      {"no reader", nullptr, {}},
      {"read fails", [](const Context&) -> Result<chromeBranding> { return Error("branding: connection lost"); }, {}},
      {"read",
       [](const Context&) -> Result<chromeBranding> {
         return chromeBranding{true, "ACME", "eu-1", "produktion", "teal"};
       },
       {true, "ACME", "eu-1", "produktion", "teal"}},
      {"unknown accent left out",
       [](const Context&) -> Result<chromeBranding> {
         // The quote in this accent would end the string in the page's start script. Only the
         // accent is dropped; the organisation name from the same answer must stay.
         return chromeBranding{false, "ACME", "", "", "\");alert(1);//"};
       },
       {false, "ACME", "", "", ""}},
      {"hex accent left out",
       [](const Context&) -> Result<chromeBranding> {
         // A valid colour is refused as well, because the style sheet is addressed by name. With
         // the other fields empty, the result equals the default branding.
         return chromeBranding{false, "", "", "", "#ff0000"};
       },
       {}},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so the check for silence below concerns this draw alone.
    LogCapture logs;
    core_->setBrandingReader(c.reader);
    auto d = draw(sessionOf("owner"));
    EXPECT_EQ(d.chrome.HasLogo, c.want.HasLogo) << c.name;
    EXPECT_EQ(d.chrome.OrgName, c.want.OrgName) << c.name;
    EXPECT_EQ(d.chrome.InstanceLabel, c.want.InstanceLabel) << c.name;
    EXPECT_EQ(d.chrome.Environment, c.want.Environment) << c.name;
    EXPECT_EQ(d.chrome.AccentColor, c.want.AccentColor) << c.name;
    // Nothing else depends on the branding, and its failure is not logged.
    EXPECT_TRUE(d.chrome.NavJobs) << c.name;
    EXPECT_FALSE(d.chrome.CSRFToken.empty()) << c.name;
    EXPECT_TRUE(logs.lines().empty()) << c.name;
  }
  core_->setBrandingReader(nullptr);
  core_->setBrandingReader([](const Context&) -> Result<chromeBranding> {
    return chromeBranding{true, "ACME", "eu-1", "produktion", "teal"};
  });
  auto d = draw(sessionOf("owner"), "/x?lang=en");
  EXPECT_THAT(d.answer.body, HasSubstr(R"(root.setAttribute("data-accent", "teal");)"));
  EXPECT_THAT(d.answer.body, HasSubstr(R"(<img src="/admin/branding/logo" alt="Logo")"));
  // The class keeps the stored value "produktion", while the visible text is translated to
  // "Production".
  EXPECT_THAT(d.answer.body, HasSubstr(R"(<span class="env-badge env-badge--produktion">Production</span>)"));
}

TEST_F(Shell, RenderChoosesTheSetAndStatus) {
  const Value data = Value::record({{"Kind", "success"}, {"Message", "Gespeichert."}});
  auto handler = [&](int status) {
    // status is captured by copy because it is a parameter of the outer lambda and gone once that
    // returns; data outlives the handler and may be held by reference.
    return [&, status](http::ResponseWriter& w, http::Request& r) {
      // Zero is this test's mark for calling render, which answers 200; another number goes to
      // renderStatus and must come back as the answer's code.
      if (status == 0) {
        core_->render(r, w, "toast", data);
      } else {
        core_->renderStatus(r, w, "toast", data, status);
      }
    };
  };
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string close;  // the close button's accessible name
  };
  // The close button's label shows which template set was used. Query and cookie both select
  // English, but only as exactly "en": "EN" in the query and "en-US" in the cookie fall back to
  // German.
  const Case cases[] = {
      {"/x", {}, 0, "Schließen"},
      {"/x?lang=en", {}, 0, "Close"},
      {"/x", {{"Cookie", "lang=en"}}, 0, "Close"},
      {"/x?lang=EN", {}, 0, "Schließen"},
      {"/x", {{"Cookie", "lang=en-US"}}, 0, "Schließen"},
      {"/x?lang=en", {}, 422, "Close"},
  };
  for (const auto& c : cases) {
    Recorder rec = run(handler(c.status), c.target, c.headers);
    EXPECT_EQ(rec.code(), c.status == 0 ? 200 : c.status) << c.target;
    EXPECT_EQ(rec.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(rec.body, HasSubstr("aria-label=\"" + c.close + "\"")) << c.target;
  }
  // renderL takes the language from the caller; only exactly "en" is English.
  for (const auto& [locale, close] : std::vector<std::pair<std::string, std::string>>{
           {"en", "Close"}, {"de", "Schließen"}, {"", "Schließen"}, {"fr", "Schließen"}}) {
    Recorder rec;
    // Called without a request or the locale middleware, so the argument alone decides the
    // language.
    core_->renderL(locale, rec, "toast", toastValue(toastData{"success", "OK"}));
    EXPECT_THAT(rec.body, HasSubstr("aria-label=\"" + close + "\"")) << locale;
  }
  Recorder rec;
  // Fields not named here keep their defaults, and the expected markup shows the effect: an empty
  // Placeholder and a MaxLength of 0 write no attribute, while an empty Value still writes
  // value="".
  formField f{.ID = "f-pw",
              .Name = "password",
              .Label = "Neues Passwort",
              .Help = "Mindestens 12 Zeichen.",
              .Type = "password",
              .Required = true};
  core_->renderL("de", rec, "form-row", formRowValue(f));
  EXPECT_EQ(
      rec.body,
      R"(<div class="form-row"><label for="f-pw">Neues Passwort</label><span class="req">*</span>)"
      R"(<input type="password" id="f-pw" name="password" value="" required><p class="field-help">Mindestens 12 Zeichen.</p></div>)");

  // Every field of the record reaches the block: error, value, placeholder,
  // maximum length, and the choices of a select box.
  struct RowCase {
    formField field;
    std::string want;
  };
  // The text row checks that "a<b" is escaped and that an error adds a class and a message. The
  // select row marks just the option whose Selected is true. In the checkbox row a non-empty Value
  // turns into checked, and the label follows the input.
  const RowCase rows[] = {
      {{.ID = "n",
        .Name = "name",
        .Label = "Name",
        .Error = "Zu lang.",
        .Type = "text",
        .Value = "a<b",
        .Placeholder = "z. B. x",
        .MaxLength = 120},
       R"(<div class="form-row form-row--error"><label for="n">Name</label><input type="text" id="n" name="name" )"
       R"(value="a&lt;b" placeholder="z. B. x" maxlength="120"><p class="field-error">Zu lang.</p></div>)"},
      {{.ID = "r",
        .Name = "role",
        .Label = "Rolle",
        .Type = "select",
        .Options = {{"viewer", "Betrachter", false}, {"admin", "Administrator", true}}},
       R"(<div class="form-row"><label for="r">Rolle</label><select id="r" name="role"><option value="viewer">)"
       R"(Betrachter</option><option value="admin" selected>Administrator</option></select></div>)"},
      {{.ID = "c", .Name = "remove", .Label = "Entfernen", .Type = "checkbox", .Value = "on"},
       R"(<div class="form-row"><div class="checkbox-row"><input type="checkbox" id="c" name="remove" checked>)"
       R"(<label for="c">Entfernen</label></div></div>)"},
  };
  for (const auto& c : rows) {
    Recorder out;
    core_->renderL("de", out, "form-row", formRowValue(c.field));
    EXPECT_EQ(out.body, c.want) << c.field.ID;
  }
}

TEST_F(Shell, ExecutionErrorSendsNothingOfThePage) {
  // A record missing a field the shell reads fails half-way through the page.
  const Value broken = Value::record({{"PageTitle", "Jobs"}, {"AccentColor", ""}, {"Body", "x"}});
  // Both ways of rendering are tried. With 201 the failure must also replace the requested status,
  // which works only if no header was sent before the template had finished.
  for (int status : {0, 201}) {
    Recorder rec = run(
        [&](http::ResponseWriter& w, http::Request& r) {
          if (status == 0) {
            core_->render(r, w, "shell_test.html", broken);
          } else {
            core_->renderStatus(r, w, "shell_test.html", broken, status);
          }
        },
        "/x");
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.body.rfind("Template-Fehler: ", 0), 0u) << rec.body;
    EXPECT_EQ(rec.body.back(), '\n');
    // The template fails after the shell has begun, so a doctype here would mean that output was
    // sent while the page was still being executed.
    EXPECT_THAT(rec.body, Not(HasSubstr("<!DOCTYPE")));
  }
  // A template name that does not exist ends in the same 500 answer, and the message names the
  // template that was asked for.
  Recorder missing =
      run([&](http::ResponseWriter& w, http::Request& r) { core_->render(r, w, "nope.html", Value()); }, "/x");
  EXPECT_EQ(missing.code(), 500);
  EXPECT_THAT(missing.body, HasSubstr("Template-Fehler: "));
  EXPECT_THAT(missing.body, HasSubstr("nope.html"));
}

}  // namespace
}  // namespace pellomar::api
