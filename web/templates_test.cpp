// The shell's shared blocks and the template functions, rendered through the
// real compiled-in template tree in both locales; and the check that every
// text a template hands to t has a row in the translation table.
#include "web/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "internal/pitr/wal_ring.hpp"
#include "web/coverage_value.hpp"
#include "web/translate.hpp"
#include "web/web_testing.hpp"

namespace pellomar::web {
namespace {

using testing::count;
using ::testing::HasSubstr;
using ::testing::Not;
using tmpl::Field;
using tmpl::Value;

// A page that follows the skeleton every shell page follows.
constexpr std::string_view kTestPage =
    R"({{define "test_page.html"}}{{template "app-head" .}}{{template "app-shell-top" .}})"
    R"({{template "page-header" .}}<section class="card">{{.Body}}</section>{{template "app-shell-bottom" .}}{{end}})";

// These are the permission flags the sidebar reads: twenty for entries and four for group
// headings. chrome sets them all true, and SidebarFollowsTheFlags sets them all false before it
// turns some on. A new flag belongs here, because chrome replaces only fields it already lists, so
// an override for an unlisted name would have no effect.
const char* const kFlagNames[] = {
    "NavAgents",
    "NavDatabases",
    "NavStorage",
    "NavKMS",
    "NavKeys",
    "NavJobs",
    "NavRetention",
    "NavRecoverability",
    "NavAudit",
    "NavAuditExport",
    "NavActivity",
    "NavUsers",
    "NavIDP",
    "NavBranding",
    "NavAlerts",
    "NavCompliance",
    "NavAPITokens",
    "NavSystem",
    "NavApproval",
    "NavScopes",
    "NavGroupBetrieb",
    "NavGroupNachweise",
    "NavGroupOrganisation",
    "NavGroupEinstellungen",
};

// The page chrome as handlers hand it over, every field present; `set`
// replaces fields by name.
Value chrome(const std::map<std::string, Value>& set = {}) {
  // A vector keeps the fields in a fixed order, and the overrides are looked up in it by name
  // further down. The user name and the CSRF token hold a "<" and a double quote on purpose:
  // PageInBothLocales checks that they come out as &lt; and &#34;.
  std::vector<std::pair<std::string, Value>> fields = {
      {"PageTitle", "Jobs"},
      {"PageSubline", "Alle Läufe."},
      {"ActiveNav", "jobs"},
      {"UserName", "Ops <Team>"},
      {"UserEmail", "ops@example.org"},
      {"Role", "admin"},
      {"RolePill", Value::record({{"Tone", "success"}, {"Label", "admin"}})},
      {"HasLogo", false},
      {"CSRFToken", "tok\"en"},
      {"CSPNonce", "bm9uY2Utb2YtdGVzdHM"},
      {"OrgName", ""},
      {"InstanceLabel", ""},
      {"Environment", ""},
      {"AccentColor", ""},
  };
  // With all flags on, a test that says nothing about navigation gets the full sidebar, and a test
  // about one entry only has to switch that entry off.
  for (const char* f : kFlagNames) fields.emplace_back(f, true);
  // An empty Value stands for a page without a primary action; PageHeader replaces it with a
  // record of Label, Href and Variant.
  fields.emplace_back("PrimaryAction", Value());
  fields.emplace_back("Lang", "de");
  fields.emplace_back("AppVersion", "1.2.3");
  fields.emplace_back("AppCommit", "abc1234");
  fields.emplace_back("SchemaVersion", "173");
  fields.emplace_back("StatusStrip", false);
  std::vector<Field> out;
  // The walk goes over the defaults and not over the overrides, so each field appears exactly once
  // in the record. A key in set that matches no default is dropped without a message, so a
  // misspelt name leaves the page as it was.
  for (auto& [name, value] : fields) {
    auto it = set.find(name);
    out.emplace_back(name, it == set.end() ? value : it->second);
  }
  return Value::record(std::move(out));
}

// The chrome is embedded, so the templates reach its fields and Body from the same dot: the shell
// blocks read .PageTitle while the test page reads .Body. Handing the chrome over as a named field
// would put its fields one level too deep for the shell blocks.
Value page(const Value& c, std::string_view body = "Inhalt") {
  return Value::record({Field::embed(c), {"Body", body}});
}

// Two ways to render. render executes a named template of a set that is parsed once per locale and
// shared by the tests. snippet parses its text into a fresh set on each call, so one test's text
// can't be seen by another. Both report a failure as a string that starts with "ERR: ".
class Shell : public ::testing::Test {
 protected:
  // Both sets are built on the first call, whichever locale it asks for, and live until the
  // program ends. A locale other than "en" gets the German set, so a misspelt one shows up as
  // German output and not as an error.
  static tmpl::Set& set(std::string_view locale) {
    static tmpl::Set de = load("de");
    static tmpl::Set en = load("en");
    return locale == "en" ? en : de;
  }
  // The function returns a value, so it can't use gtest's ASSERT macros and checks with EXPECT.
  // Besides the real tree it adds two templates: the test page for the shell, and snippet.html,
  // which passes its dot straight on to form-row so that a field can be rendered without a page
  // around it.
  static tmpl::Set load(std::string_view locale) {
    auto s = ParseTemplatesForLocale(locale);
    EXPECT_TRUE(s.ok()) << s.error().message();
    tmpl::Set out = std::move(s).value();
    Status st = out.parse("test_page.html", kTestPage);
    EXPECT_TRUE(st.ok()) << st.error().message();
    st = out.parse("snippet.html", R"({{define "snippet.html"}}{{template "form-row" .}}{{end}})");
    EXPECT_TRUE(st.ok()) << st.error().message();
    return out;
  }
  // An error becomes the returned text, and whatever was written before it is dropped. A
  // comparison with the wanted markup then fails with the template's own message in its output.
  static std::string render(std::string_view locale, const Value& data, std::string_view name = "test_page.html") {
    std::string out;
    Status st = set(locale).execute(out, name, data);
    if (!st.ok()) return "ERR: " + st.error().message();
    return out;
  }
  // Renders one template call written in the template language.
  static std::string snippet(std::string_view locale, std::string_view text, const Value& data = Value()) {
    // The text becomes the body of x.html directly, with no define around it, and can call the
    // shared blocks because the whole tree is already in the set. Parse errors and execution
    // errors come back in the same "ERR: " form, so callers can't tell at which stage it failed.
    auto s = ParseTemplatesForLocale(locale);
    if (!s.ok()) return "ERR: " + s.error().message();
    if (Status st = s->parse("x.html", text); !st.ok()) return "ERR: " + st.error().message();
    std::string out;
    if (Status st = s->execute(out, "x.html", data); !st.ok()) return "ERR: " + st.error().message();
    return out;
  }
};

// Returns the targets of the sidebar links in page order. The pattern has no closing quote after
// nav-link, so it takes the active entry, whose class is "nav-link active", as well as the plain
// ones.
std::vector<std::string> navHrefs(const std::string& html) {
  static const std::regex re(R"re(<a href="([^"]+)" class="nav-link)re");
  std::vector<std::string> out;
  // A default-constructed sregex_iterator is the end mark. Group 1 is the href without its quotes,
  // as it stands in the HTML and still escaped.
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> activeHrefs(const std::string& html) {
  // The closing quote after "active" is part of the pattern, so the class must be exactly
  // "nav-link active". The result is a list, which lets a test notice two entries marked at once.
  static const std::regex re(R"re(<a href="([^"]+)" class="nav-link active")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Renders the same chrome in both languages. What doesn't depend on the language is checked in one
// loop over both pages, and the translated texts are checked per page after it. Field values such
// as the page title come from the data and are not translated, which is why the English page is
// given its own title.
TEST_F(Shell, PageInBothLocales) {
  const std::string de = render("de", page(chrome()));
  const std::string en = render("en", page(chrome({{"PageTitle", "Users"}})));
  ASSERT_THAT(de, Not(HasSubstr("ERR:")));
  ASSERT_THAT(en, Not(HasSubstr("ERR:")));
  // The list holds pointers because an initializer list of strings would copy both pages.
  for (const std::string* html : {&de, &en}) {
    EXPECT_THAT(*html, HasSubstr(R"(<link rel="icon" href="/static/icon.svg" type="image/svg+xml">)"));
    EXPECT_THAT(*html, HasSubstr(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"));
    EXPECT_THAT(*html, HasSubstr(R"(<link rel="stylesheet" href="/static/tokens.css">)"));
    EXPECT_THAT(*html, HasSubstr(R"(navigator.serviceWorker.register("/sw.js", { scope: "/" });)"));
    EXPECT_THAT(*html, HasSubstr(R"(<div class="app-layout">)"));
    EXPECT_THAT(*html, HasSubstr(R"(<main class="app-content">)"));
    EXPECT_THAT(*html, HasSubstr(R"(<section class="card">Inhalt</section>)"));
    EXPECT_THAT(
        *html, HasSubstr("<footer class=\"app-footer\"><span>Pellomar Viredevuru</span><span class=\"app-footer-sep\">·"
                         "</span><span>Version 1.2.3</span><span class=\"app-footer-sep\">·</span><span>Commit abc1234"
                         "</span><span class=\"app-footer-sep\">·</span><span>Schema 173</span></footer>"));
    EXPECT_THAT(*html, HasSubstr(R"(<script src="/static/app.js" defer></script>)"));
    // Data is escaped for its context.
    EXPECT_THAT(*html, HasSubstr(R"(">Ops &lt;Team&gt;</a></span>)"));
    EXPECT_THAT(*html, HasSubstr(R"(<input type="hidden" name="csrf" value="tok&#34;en">)"));
  }
  // The document says its language; the user's name leads to the password
  // change; the other language is one click away, through ?lang=.
  EXPECT_EQ(de.rfind("<!DOCTYPE html>\n<html lang=\"de\">", 0), 0u);
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test. A blank line or a byte before the doctype makes it fail. The same form is used for the
  // other prefix checks below.
  EXPECT_EQ(en.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_THAT(de, HasSubstr(R"(<span class="name"><a href="/admin/password" title="Passwort ändern">)"));
  EXPECT_THAT(en, HasSubstr(R"(<span class="name"><a href="/admin/password" title="Change password">)"));
  EXPECT_THAT(
      de, HasSubstr(R"(<a href="?lang=en" class="locale-switch" lang="en" hreflang="en" title="English">English</a>)"));
  EXPECT_THAT(
      en, HasSubstr(R"(<a href="?lang=de" class="locale-switch" lang="de" hreflang="de" title="Deutsch">Deutsch</a>)"));
  EXPECT_THAT(de, HasSubstr("<title>Jobs — Pellomar Viredevuru</title>"));
  EXPECT_THAT(en, HasSubstr("<title>Users — Pellomar Viredevuru</title>"));
  // The shell's own texts follow the set's locale.
  EXPECT_THAT(de, HasSubstr(R"(<button type="submit" class="btn btn-ghost">Abmelden</button>)"));
  EXPECT_THAT(en, HasSubstr(R"(<button type="submit" class="btn btn-ghost">Sign out</button>)"));
  EXPECT_THAT(de, HasSubstr(R"(<span class="nav-label">Datenbanken</span>)"));
  EXPECT_THAT(en, HasSubstr(R"(<span class="nav-label">Databases</span>)"));
  EXPECT_THAT(en, HasSubstr(R"(title="Databases")"));
  EXPECT_THAT(en, HasSubstr(R"(aria-label="Toggle sidebar" title="Toggle sidebar")"));
  EXPECT_THAT(en, HasSubstr(R"(aria-label="System status")"));
  // Enrollment-Tokens is the same in both languages.
  EXPECT_THAT(en, HasSubstr(R"(<span class="nav-label">Enrollment-Tokens</span>)"));
}

// Each case switches on some flags and compares the complete list of links, so an entry that
// appears without its permission fails just like one that is missing. The order of the links
// counts too.
TEST_F(Shell, SidebarFollowsTheFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> on;  // flags set; all others false
    std::vector<std::string> hrefs;
    std::vector<std::string> groups;  // headings shown, in order
  };
  // Some entries have no flag of their own. In the auditor-like case eight entry flags give eight
  // links, and four more come along: the dashboard with its group, support and doctor with
  // NavSystem, and about with the einstellungen group, twelve in all. NavScopes works the other
  // way round: it opens the organisation group but adds no link, so that case shows the heading
  // with nothing beneath it.
  const Case cases[] = {
      {"permission lookup failed", {"NavGroupBetrieb"}, {"/admin/dashboard"}, {"betrieb"}},
      // Entries without a flag of their own still need their page's
      // permission: a role without audit.read sees the group without "Audit".
      {"audit export without audit.read",
       {"NavGroupBetrieb", "NavAuditExport", "NavGroupNachweise", "NavBranding", "NavGroupEinstellungen"},
       {"/admin/dashboard", "/admin/audit-export", "/admin/branding", "/admin/about"},
       {"betrieb", "nachweise", "einstellungen"}},
      {"storage.read",
       {"NavGroupBetrieb", "NavStorage", "NavKMS", "NavGroupEinstellungen"},
       {"/admin/dashboard", "/admin/storage", "/admin/kms", "/admin/storage-forecast", "/admin/about"},
       {"betrieb", "einstellungen"}},
      {"only rbac_scopes.write of the organisation permissions",
       {"NavGroupBetrieb", "NavScopes", "NavGroupOrganisation", "NavGroupEinstellungen"},
       {"/admin/dashboard", "/admin/about"},
       {"betrieb", "organisation", "einstellungen"}},
      {"auditor-like",
       {"NavGroupBetrieb", "NavDatabases", "NavJobs", "NavRecoverability", "NavAudit", "NavAuditExport", "NavActivity",
        "NavCompliance", "NavGroupNachweise", "NavSystem", "NavGroupEinstellungen"},
       {"/admin/dashboard", "/admin/databases", "/admin/jobs", "/admin/recoverability", "/admin/audit",
        "/admin/audit-export", "/admin/activity", "/admin/compliance", "/admin/system", "/admin/support",
        "/admin/doctor", "/admin/about"},
       {"betrieb", "nachweise", "einstellungen"}},
      {"everything",
       {kFlagNames, kFlagNames + std::size(kFlagNames)},
       {"/admin/dashboard",
        "/admin/agents",
        "/admin/databases",
        "/admin/storage",
        "/admin/kms",
        "/admin/keys",
        "/admin/jobs",
        "/admin/retention",
        "/admin/storage-forecast",
        "/admin/recoverability",
        "/admin/audit",
        "/admin/audit-export",
        "/admin/activity",
        "/admin/alerts",
        "/admin/compliance",
        "/admin/users",
        "/admin/approval",
        "/admin/branding",
        "/admin/idp",
        "/admin/api-tokens",
        "/admin/system",
        "/admin/support",
        "/admin/doctor",
        "/admin/about"},
       {"betrieb", "nachweise", "organisation", "einstellungen"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, Value> set;
    // All flags are first put to false, because chrome would otherwise leave the ones a case
    // doesn't name at true.
    for (const char* f : kFlagNames) set[f] = false;
    for (const auto& f : c.on) set[f] = true;
    // The dashboard's key is "cockpit", not the last part of its address. The dashboard is shown
    // in each of the cases, so the check for the active entry can be the same for all of them.
    set["ActiveNav"] = "cockpit";
    const std::string html = render("de", page(chrome(set)));
    EXPECT_EQ(navHrefs(html), c.hrefs) << c.name;
    std::vector<std::string> groups;
    // The headings are collected in the order of this loop and not by their place in the page, so
    // this comparison tells which groups are present. A case must list its groups in this same
    // order.
    for (const char* g : {"betrieb", "nachweise", "organisation", "einstellungen"}) {
      // The organisation heading carries no id, since that group can't be collapsed, and has to be
      // found by its visible label. The label is the German one, which works because the page
      // above is rendered in "de". The other three are found by their id, which is the same in
      // both languages.
      const bool shown = std::string_view(g) == "organisation"
                             ? html.find(R"(<div class="nav-group-label">Organisation</div>)") != std::string::npos
                             : html.find(std::string("id=\"nav-group-") + g + "\"") != std::string::npos;
      if (shown) groups.emplace_back(g);
    }
    EXPECT_EQ(groups, c.groups) << c.name;
    EXPECT_EQ(activeHrefs(html), std::vector<std::string>{"/admin/dashboard"}) << c.name;
  }
}

// The English page shows that ids and data attributes keep their German keys while the label is
// translated: "betrieb" sits next to "Operations". A script that finds a group by its key
// therefore works in both languages.
TEST_F(Shell, GroupMarkup) {
  const std::string html = render("en", page(chrome()));
  EXPECT_THAT(html, HasSubstr(R"(<div class="nav-group-label nav-group-collapsible" id="nav-group-betrieb" )"
                              R"(data-nav-group="betrieb"><span>Operations</span><svg class="nav-chevron")"));
  EXPECT_THAT(
      html, HasSubstr(R"(<div class="nav-group-body" id="nav-group-nachweise-body" data-nav-group-body="nachweise">)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="nav-group-label">Organization</div>)"));
  EXPECT_THAT(html, Not(HasSubstr("nav-group-organisation")));
  EXPECT_THAT(html, HasSubstr(R"(<aside id="app-sidebar" class="app-sidebar">)"));
  EXPECT_THAT(
      html,
      HasSubstr(R"(id="mobile-nav-toggle" class="mobile-nav-toggle" aria-expanded="false" aria-label="Toggle menu")"));
  EXPECT_THAT(html, HasSubstr(R"(<span>Menu</span>)"));
  EXPECT_THAT(html, HasSubstr(R"(id="sidebar-toggle" class="sidebar-toggle" aria-expanded="true")"));
  // Every entry: a tooltip equal to its label and a 24-unit stroke icon.
  EXPECT_THAT(
      html,
      HasSubstr(
          R"(<a href="/admin/about" class="nav-link" title="About &amp; Support"><svg class="nav-icon" viewBox="0 0 24 24")"));
  // The number is that of the sidebar links with all flags on, the same 24 that the "everything"
  // case of SidebarFollowsTheFlags lists. It is not the number of flags, which happens to be
  // equal: nineteen links have a flag of their own and five have none. A new entry changes this
  // number and that list.
  EXPECT_EQ(
      count(
          html,
          R"(<svg class="nav-icon" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round")"),
      24u);
}

// The active mark depends on an exact key in ActiveNav. A key that no entry has, and an empty one,
// leave the sidebar without a mark and don't fail the page.
TEST_F(Shell, ActiveEntry) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"jobs", {"/admin/jobs"}},
      {"storage-forecast", {"/admin/storage-forecast"}},
      {"about", {"/admin/about"}},
      {"nonexistent", {}},
      {"", {}},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(activeHrefs(render("de", page(chrome({{"ActiveNav", Value(key)}})))), want) << key;
  }
  // An entry that is hidden cannot be active, even with its key.
  EXPECT_EQ(activeHrefs(render("de", page(chrome({{"ActiveNav", "jobs"}, {"NavJobs", false}})))),
            std::vector<std::string>{});
}

// The logo takes the place of the wordmark, while the organisation name is a line of its own that
// appears whenever OrgName isn't empty. The quotes in the name show that it is escaped both in the
// title attribute and in the text.
TEST_F(Shell, BrandBox) {
  const std::string plain = render("de", page(chrome()));
  EXPECT_THAT(plain, HasSubstr(R"(<span class="wordmark">Pellomar</span>)"));
  EXPECT_THAT(plain, Not(HasSubstr("org-name")));
  EXPECT_THAT(plain, Not(HasSubstr("/admin/branding/logo")));
  const std::string branded = render("de", page(chrome({{"HasLogo", true}, {"OrgName", "ACME \"Ops\""}})));
  EXPECT_THAT(branded, HasSubstr(R"(<img src="/admin/branding/logo" alt="Logo" class="brand-logo">)"));
  EXPECT_THAT(branded, Not(HasSubstr("wordmark")));
  // A role without the branding permission sees the logo as well.
  EXPECT_THAT(render("de", page(chrome({{"HasLogo", true}, {"NavBranding", false}}))),
              HasSubstr(R"(<img src="/admin/branding/logo" alt="Logo" class="brand-logo">)"));
  EXPECT_THAT(branded,
              HasSubstr(R"(<span class="subtitle org-name" title="ACME &#34;Ops&#34;">ACME &#34;Ops&#34;</span>)"));
}

TEST_F(Shell, TopBarBadges) {
  struct Case {
    std::string locale, instance, env;
    std::string want;  // the badge box, or "" for none
  };
  // The environment is matched with regard to case. "produktion" gets a translated label, but
  // "Produktion" is unknown: it still goes into the class name and leaves the label empty. The box
  // itself appears as soon as one of the two values is set, with the instance before the
  // environment.
  const Case cases[] = {
      {"de", "", "", ""},
      {"de", "", "produktion",
       R"(<div class="instance-badges"><span class="env-badge env-badge--produktion">Produktion</span></div>)"},
      {"en", "", "produktion",
       R"(<div class="instance-badges"><span class="env-badge env-badge--produktion">Production</span></div>)"},
      {"en", "", "staging",
       R"(<div class="instance-badges"><span class="env-badge env-badge--staging">Staging</span></div>)"},
      {"de", "", "test", R"(<div class="instance-badges"><span class="env-badge env-badge--test">Test</span></div>)"},
      {"de", "", "demo", R"(<div class="instance-badges"><span class="env-badge env-badge--demo">Demo</span></div>)"},
      {"de", "", "Produktion",
       R"(<div class="instance-badges"><span class="env-badge env-badge--Produktion"></span></div>)"},
      {"de", "eu-1", "", R"(<div class="instance-badges"><span class="instance-badge" title="eu-1">eu-1</span></div>)"},
      {"de", "eu-1", "demo",
       R"(<div class="instance-badges"><span class="instance-badge" title="eu-1">eu-1</span><span class="env-badge env-badge--demo">Demo</span></div>)"},
  };
  for (const auto& c : cases) {
    const std::string html =
        render(c.locale, page(chrome({{"InstanceLabel", Value(c.instance)}, {"Environment", Value(c.env)}})));
    // An empty want means that the box must be absent altogether, since an empty box would still
    // take up space in the top bar. HasSubstr("") would match any page, so this case needs a check
    // of its own.
    if (c.want.empty()) {
      EXPECT_THAT(html, Not(HasSubstr("instance-badges"))) << c.env;
    } else {
      EXPECT_THAT(html, HasSubstr(c.want)) << c.locale << " " << c.env;
    }
  }
  // With an empty address the role pill follows the name link directly, with no empty element
  // between them. The exact string also fixes the order of name, role and language link.
  const std::string html = render("de", page(chrome({{"UserEmail", ""}})));
  EXPECT_THAT(
      html,
      HasSubstr(
          R"(<div class="app-user"><span class="name"><a href="/admin/password" title="Passwort ändern">Ops &lt;Team&gt;</a></span><span class="pill pill-success">admin</span><a href="?lang=en" class="locale-switch" lang="en" hreflang="en" title="English">English</a></div>)"));
  EXPECT_THAT(
      html,
      HasSubstr(
          R"(<button type="button" class="btn btn-ghost theme-toggle" id="theme-toggle" aria-label="Darstellung wechseln" title="System / Dunkel / Hell"><span class="theme-toggle-icon">&#x263C;</span></button>)"));
  EXPECT_THAT(
      html,
      HasSubstr(R"(<nav id="status-strip" class="status-strip" role="navigation" aria-label="Systemstatus"></nav>)"));
  EXPECT_THAT(html, HasSubstr(R"(<form method="post" action="/logout" class="logout-form">)"));
}

// An empty subline leaves no paragraph behind, but the box for the actions stays in the page even
// when there is no action.
TEST_F(Shell, PageHeader) {
  const std::string none = render("de", page(chrome({{"PageSubline", ""}})));
  EXPECT_THAT(none, HasSubstr(R"(<div class="page-header-text"><h1>Jobs</h1></div>)"));
  EXPECT_THAT(none, HasSubstr(R"(<div class="page-header-actions"></div>)"));
  const std::string sub = render("de", page(chrome()));
  EXPECT_THAT(sub, HasSubstr(R"(<h1>Jobs</h1><p class="subline">Alle Läufe.</p>)"));
  // The variant picks the button class: empty gives btn-primary and "secondary" gives
  // btn-secondary. In the failure rows of SmallBlocks an empty variant adds no class at all, so
  // the two blocks don't treat it alike.
  const auto action = [](std::string_view variant) {
    return Value::record({{"Label", "Zurück zu Datenbanken"}, {"Href", "/admin/databases"}, {"Variant", variant}});
  };
  EXPECT_THAT(render("de", page(chrome({{"PrimaryAction", action("")}}))),
              HasSubstr(R"(<a href="/admin/databases" class="btn btn-primary">Zurück zu Datenbanken</a>)"));
  EXPECT_THAT(render("de", page(chrome({{"PrimaryAction", action("secondary")}}))),
              HasSubstr(R"(<a href="/admin/databases" class="btn btn-secondary">Zurück zu Datenbanken</a>)"));
  // A link from data cannot become script.
  const Value hostile = Value::record({{"Label", "x"}, {"Href", "javascript:alert(1)"}, {"Variant", ""}});
  // The template engine swaps an address with a scheme it doesn't accept for "#ZgotmplZ", as Go's
  // html/template does. The link is still written, but it leads nowhere.
  EXPECT_THAT(render("de", page(chrome({{"PrimaryAction", hostile}}))), HasSubstr(R"(<a href="#ZgotmplZ")"));
}

TEST_F(Shell, StartScriptAccent) {
  const std::string none = render("de", page(chrome()));
  // Every inline script of the shell carries the answer's nonce; the
  // shell script is a file of the console's own.
  EXPECT_EQ(count(none, "<script"), count(none, R"(<script nonce="bm9uY2Utb2YtdGVzdHM">)") +
                                        count(none, R"(<script src="/static/app.js" defer>)"));
  // The start script works on the root element and reads the stored theme itself, so both parts
  // must be in the script text and not in the app.js file that is loaded with defer.
  EXPECT_THAT(none, HasSubstr(R"(localStorage.getItem("pellomar-theme"))"));
  EXPECT_THAT(none, HasSubstr(R"(root.classList.add("sidebar-collapsed"))"));
  // Without an accent colour the whole statement is left out, not written with an empty value, so
  // the attribute isn't set on the page.
  EXPECT_THAT(none, Not(HasSubstr("data-accent")));
  EXPECT_THAT(render("de", page(chrome({{"AccentColor", "blue"}}))),
              HasSubstr(R"(root.setAttribute("data-accent", "blue");)"));
  // Whatever reaches the script stays one string literal.
  const std::string hostile = render("de", page(chrome({{"AccentColor", "\");alert(1);</script><script>(\""}})));
  EXPECT_THAT(hostile, Not(HasSubstr("</script><script>(")));
  EXPECT_THAT(
      hostile,
      HasSubstr(R"js(root.setAttribute("data-accent", "\");alert(1);\u003c/script\u003e\u003cscript\u003e(\"");)js"));
}

// Runs the block through snippet.html and compares the complete output, so a stray blank or a
// changed order of attributes fails as well. The fields are maps, because a map may leave keys
// out: a missing Help, Error or Label simply drops its part of the row.
TEST_F(Shell, FormRow) {
  struct Case {
    const char* name;
    Value field;
    std::string want;
  };
  // One option of the two is selected, so the select case shows the attribute both present and
  // absent.
  const auto options = Value::list({Value::record({{"Value", "a"}, {"Label", "A"}, {"Selected", false}}),
                                    Value::record({{"Value", "b"}, {"Label", "B"}, {"Selected", true}})});
  // The kind of field decides which keys count. MaxLength 63 gives maxlength="63" and 0 gives no
  // attribute. A password without a Value still gets value="", but a file input gets no value at
  // all. For a checkbox a non-empty Value means checked, and Required is not written. A textarea
  // carries its value as content, so the closing tag inside it must be escaped or it would end the
  // field early.
  const Case cases[] = {
      {"text with everything",
       Value::map({{"ID", "f-name"},
                   {"Name", "name"},
                   {"Label", "Name"},
                   {"Type", "text"},
                   {"Value", "x\"y"},
                   {"Placeholder", "z. B. prod"},
                   {"Required", true},
                   {"MaxLength", 63},
                   {"Help", "Hilfe"}}),
       R"(<div class="form-row"><label for="f-name">Name</label><span class="req">*</span>)"
       R"(<input type="text" id="f-name" name="name" value="x&#34;y" placeholder="z. B. prod" required maxlength="63">)"
       R"(<p class="field-help">Hilfe</p></div>)"},
      {"no maxlength when 0, no label when empty",
       Value::map({{"ID", "p"}, {"Name", "p"}, {"Type", "password"}, {"MaxLength", 0}}),
       R"(<div class="form-row"><input type="password" id="p" name="p" value=""></div>)"},
      {"error",
       Value::map({{"ID", "e"}, {"Name", "e"}, {"Label", "E-Mail"}, {"Type", "email"}, {"Error", "Ungültig."}}),
       R"(<div class="form-row form-row--error"><label for="e">E-Mail</label><input type="email" id="e" name="e" value="">)"
       R"(<p class="field-error">Ungültig.</p></div>)"},
      {"checkbox checked",
       Value::map(
           {{"ID", "c"}, {"Name", "c"}, {"Label", "TLS"}, {"Type", "checkbox"}, {"Value", "1"}, {"Required", true}}),
       R"(<div class="form-row"><div class="checkbox-row"><input type="checkbox" id="c" name="c" checked><label for="c">TLS</label></div></div>)"},
      {"checkbox unchecked", Value::map({{"ID", "c"}, {"Name", "c"}, {"Label", "TLS"}, {"Type", "checkbox"}}),
       R"(<div class="form-row"><div class="checkbox-row"><input type="checkbox" id="c" name="c"><label for="c">TLS</label></div></div>)"},
      {"select",
       Value::map({{"ID", "s"},
                   {"Name", "s"},
                   {"Label", "Art"},
                   {"Type", "select"},
                   {"Required", true},
                   {"Options", options}}),
       R"(<div class="form-row"><label for="s">Art</label><span class="req">*</span><select id="s" name="s" required>)"
       R"(<option value="a">A</option><option value="b" selected>B</option></select></div>)"},
      {"textarea",
       Value::map(
           {{"ID", "t"}, {"Name", "t"}, {"Type", "textarea"}, {"Value", "</textarea><b>"}, {"Placeholder", "…"}}),
       R"(<div class="form-row"><textarea id="t" name="t" placeholder="…">&lt;/textarea&gt;&lt;b&gt;</textarea></div>)"},
      {"file", Value::map({{"ID", "l"}, {"Name", "logo"}, {"Label", "Logo"}, {"Type", "file"}}),
       R"(<div class="form-row"><label for="l">Logo</label><input type="file" id="l" name="logo"></div>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render("de", c.field, "snippet.html"), c.want) << c.name;
}

// The small blocks are called the way pages call them, with a dict, a plain string, a record or
// nothing as the dot. Those with little markup are compared whole, and the failure row is checked
// in parts because its optional pieces vary.
TEST_F(Shell, SmallBlocks) {
  struct Case {
    const char* name;
    std::string text;
    Value data;
    std::string want;
  };
  // Builds the data of a failure row in which just the two time labels and the actions change. The
  // error text contains "<full>" so that each row also passes through the escaping.
  const auto failure = [](std::string_view since, std::string_view attempts, Value actions) {
    return Value::record({{"ObjectName", "db1"},
                          {"ObjectMeta", "PostgreSQL"},
                          {"AgentName", "host-a"},
                          {"ErrorText", "disk <full>"},
                          {"SinceLabel", since},
                          {"AttemptsLabel", attempts},
                          {"DetailHref", "/admin/jobs/7"},
                          {"Actions", std::move(actions)}});
  };
  const Value actions = Value::list({Value::record({{"Label", "Erneut"}, {"Href", "/r"}, {"Variant", "danger"}}),
                                     Value::record({{"Label", "Details"}, {"Href", "/d"}, {"Variant", ""}})});
  const std::string meta_both =
      R"(<div class="cp-failure-meta"><span>seit 5 min</span><span class="cp-failure-sep">·</span><span>3 Versuche</span></div>)";
  // A key that the dict lacks comes out as empty text and not as an error: without a Tone the
  // class is "pill pill-". The event row has an empty agent name and therefore no agent element.
  const Case cases[] = {
      {"pill from dict", R"({{template "status-pill" (dict "Tone" "warning" "Label" "auditor")}})", Value(),
       R"(<span class="pill pill-warning">auditor</span>)"},
      {"pill from a map missing a key", R"({{template "status-pill" (dict "Label" "x")}})", Value(),
       R"(<span class="pill pill-">x</span>)"},
      {"empty state", R"({{template "empty-state" "Keine <Daten>."}})", Value(),
       R"(<div class="empty-state">Keine &lt;Daten&gt;.</div>)"},
      {"toast", R"({{template "toast" .}})", Value::record({{"Kind", "success"}, {"Message", "Gespeichert."}}),
       R"(<div class="toast toast-success" role="status"><span class="toast-message">Gespeichert.</span>)"
       R"(<button type="button" class="toast-close" data-dismiss aria-label="Schließen">×</button></div>)"},
      {"spinner", R"({{template "run-spinner-svg"}})", Value(),
       R"(<svg class="run-spinner" width="12" height="12" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6" fill="none" stroke="currentColor" stroke-width="2" stroke-dasharray="20 14"/></svg>)"},
      {"event row", R"({{template "event-row" .}})",
       Value::record(
           {{"Time", "14:05"}, {"ObjectName", "db1"}, {"ActionLabel", "Backup erfolgreich"}, {"AgentName", ""}}),
       R"(<div class="cp-event-row"><span class="cp-event-time">14:05</span><span class="cp-event-object">db1</span>)"
       R"(<span class="cp-event-action">Backup erfolgreich</span></div>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet("de", c.text, c.data), c.want) << c.name;

  // This row has both labels and two actions, so the separator dot stands between the labels. The
  // rows below leave one label out and must show the other without a dot.
  const std::string both =
      snippet("de", R"({{template "failure-row" .}})", failure("seit 5 min", "3 Versuche", actions));
  EXPECT_THAT(both, HasSubstr(R"(<div class="cp-failure-row" data-href="/admin/jobs/7">)"));
  EXPECT_THAT(both, HasSubstr(R"(<span class="cp-failure-bar" aria-hidden="true"></span>)"));
  EXPECT_THAT(
      both,
      HasSubstr(
          R"(<div class="cp-failure-main"><span class="cp-failure-object">db1</span><span class="cp-failure-agent">host-a</span><span class="cp-failure-error">disk &lt;full&gt;</span></div>)"));
  EXPECT_THAT(both, HasSubstr(meta_both));
  EXPECT_THAT(
      both,
      HasSubstr(
          R"(<a href="/r" class="btn btn-ghost cp-failure-action btn-danger">Erneut</a><a href="/d" class="btn btn-ghost cp-failure-action">Details</a>)"));
  const std::string one = snippet("de", R"({{template "failure-row" .}})", failure("", "3 Versuche", Value::list({})));
  EXPECT_THAT(one, HasSubstr(R"(<div class="cp-failure-meta"><span>3 Versuche</span></div>)"));
  // An empty list of actions also removes the box around them. The name checked here is the box's,
  // with an s at the end; the buttons themselves have the class cp-failure-action.
  EXPECT_THAT(one, Not(HasSubstr("cp-failure-actions")));
  const std::string since_only =
      snippet("de", R"({{template "failure-row" .}})", failure("seit 5 min", "", Value::list({})));
  EXPECT_THAT(since_only, HasSubstr(R"(<div class="cp-failure-meta"><span>seit 5 min</span></div>)"));
}

// The numbers can be followed by hand. barHeight 1 16 is 6.25 percent and is rounded to 6.3; 5 of
// 4 gives 125, so there is no cap, and a total of 0 gives 0 instead of a division. 1536 bytes are
// 1.5 times 1024. 90061 seconds are 86400 + 3600 + 60 + 1, shown as 1d 1h 1m with the last second
// left out. inc on the largest 64-bit number wraps to the smallest.
TEST_F(Shell, Functions) {
  struct Case {
    std::string locale, text, want;
  };
  // One segment is a record and the other a map, so donut has to accept both kinds. The zero time
  // stands for "not set", and formatDateTime writes it as empty text.
  const Value data = Value::record({
      {"Segs", Value::list({Value::record({{"Value", 3}, {"Tone", "success"}}),
                            Value::map({{"Value", 1}, {"Tone", "danger"}})})},
      {"Zero", base::kZeroTime},
  });
  // dict reads its arguments in pairs: ("a", 1) and ("b", 2) stay, (2, "skipped") is dropped
  // because its key is no string, and the single "odd" at the end has no partner. The ring's
  // radius is 28, so its circumference is 2π · 28 = 175.93; at 50 percent the dash and the gap are
  // 87.96 each. The rotation by -90 degrees lets the arc start at the top. A text without a row,
  // "Ein Satz ohne Zeile", comes back from t unchanged.
  const Case cases[] = {
      {"de", R"({{range $k, $v := dict "a" 1 2 "skipped" "b" 2 "odd"}}{{$k}}={{$v}};{{end}})", "a=1;b=2;"},
      {"de", R"({{len (dict)}})", "0"},
      {"de", R"({{barHeight 1 16}} {{dbBarHeight 2 3}} {{barHeight 5 4}} {{barHeight 3 0}})", "6.3 66.7 125 0"},
      {"de", R"({{pct 1 3}} {{diskPct 0 0}} {{diskPct 1 4}})", "33.3 0 25"},
      {"de", R"(<div style="height: {{barHeight 1 3}}%">)", R"(<div style="height: 33.3%">)"},
      {"de", R"({{formatChartDate "2026-03-07"}}|{{formatChartDate "kein Datum"}})", "07.03.|kein Datum"},
      {"en", R"({{formatChartDate "2026-03-07"}})", "03/07"},
      {"de", R"([{{formatDateTime .Zero}}])", "[]"},
      {"de", R"({{pitrJobTone "failed"}} {{pitrJobTone "cancelled"}})", "danger neutral"},
      {"de", R"({{formatBytes 1536}})", "1,5 KiB"},
      {"en", R"({{formatBytes 1536}})", "1.5 KiB"},
      {"de", R"({{formatDecimal (pct 177 1000) 1}}% / {{formatDecimal 0.5 2}})", "17,7% / 0,50"},
      {"en", R"({{formatDecimal (pct 177 1000) 1}}% / {{formatDecimal 0.5 2}})", "17.7% / 0.50"},
      {"de", R"({{formatDuration 90061}})", "1d 1h 1m"},
      {"de", R"({{sparkX 3}} {{inc 1}} {{dec 1}} {{inc 9223372036854775807}})", "18 2 0 -9223372036854775808"},
      {"de", R"({{t "Abmelden"}})", "Abmelden"},
      {"en", R"({{t "Abmelden"}})", "Sign out"},
      {"en", R"x({{t "Seite %d (%d von %d)" 2 41 120}})x", "Page 2 (41 of 120)"},
      {"en", R"({{t "Sofort-Backup für %s anfordern?" "<db>"}})", "Request an immediate backup for &lt;db&gt;?"},
      {"en", R"(<a title="{{t "Über & Support"}}">)", R"(<a title="About &amp; Support">)"},
      {"en", R"({{t "Ein Satz ohne Zeile"}})", "Ein Satz ohne Zeile"},
      {"de", R"({{ring 50 "info" "5" ""}})",
       R"(<svg class="widget-ring" width="72" height="72" viewBox="0 0 72 72" role="img" aria-label="5: 50%">)"
       R"(<circle class="widget-ring-bg" cx="36" cy="36" r="28"/><circle class="widget-ring-fg" cx="36" cy="36" r="28" )"
       R"x(fill="none" stroke="var(--info)" stroke-width="8" stroke-linecap="round" stroke-dasharray="87.96 87.96" )x"
       R"x(transform="rotate(-90 36 36)"/><text class="widget-ring-value" x="36" y="38">5</text></svg>)x"},
      {"de", R"({{ring (pct 1 2) "success" (printf "%d" 1) "<x>"}})", ""},
      {"en", R"({{donut .Segs "4" (t "Datenbanken")}})", ""},
  };
  for (const auto& c : cases) {
    const std::string got = snippet(c.locale, c.text, data);
    // In this table an empty want doesn't ask for empty output. It marks a widget whose full
    // markup isn't spelled out, and for which only the start and the missing double escaping are
    // checked. A case that really expects nothing has to wrap the call, as "[]" does for the zero
    // time.
    if (c.want.empty()) {
      // Widgets: trusted markup, not escaped again, with its caller texts escaped.
      EXPECT_EQ(got.rfind("<svg class=\"widget-", 0), 0u) << c.text << " -> " << got;
      EXPECT_THAT(got, Not(HasSubstr("&lt;svg"))) << c.text;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.locale << " " << c.text;
  }
  // Since widget markup isn't escaped on its way into the page, the widget has to escape the texts
  // it is given. A caption of "<x>" must therefore arrive as &lt;x&gt;.
  EXPECT_THAT(snippet("de", R"({{ring 5 "info" "1" "<x>"}})"), HasSubstr(">&lt;x&gt;</text>"));
  EXPECT_THAT(snippet("en", R"({{donut .Segs "4" (t "Datenbanken")}})", data), HasSubstr(">Databases</text>"));

  // The QR code's data: URI goes into src unchanged; the same text from data
  // would be refused.
  const std::string img = snippet("de", R"(<img src="{{qrDataURI "otpauth://totp/x?secret=AB"}}">)");
  // The base64 text iVBORw0KGgo is the signature that starts every PNG file, so the check needs no
  // decoding. A failure prints only the first 80 characters, because the whole image would bury
  // the message.
  EXPECT_EQ(img.rfind(R"(<img src="data:image/png;base64,iVBORw0KGgo)", 0), 0u) << img.substr(0, 80);
  // The same kind of address is refused when it comes in as plain data, so it is the function's
  // result type that lets it through and not the look of the text. Code that built the address as
  // a string would get the placeholder.
  EXPECT_EQ(snippet("de", R"(<img src="{{.}}">)", Value("data:image/png;base64,AAAA")), R"(<img src="#ZgotmplZ">)");
}

// A wrong argument must stop the whole execution, not write an empty or odd value into the page.
// snippet gives parse and execution errors the same form, so the cases don't depend on when a
// mistake is found.
TEST_F(Shell, FunctionErrorsFailTheExecution) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({{formatBytes -1}})", "formatBytes"},
      {R"({{barHeight "a" 1}})", "barHeight"},
      {R"({{inc}})", "inc"},
      {R"({{t}})", "t"},
      {R"({{donut "x" "1" ""}})", "donut"},
      {R"({{donut (dict "Value" 1) "1" ""}})", "donut"},
      {R"({{template "no-such-block" .}})", "no-such-block"},
  };
  // The message has to name the function or block concerned, so that a broken page can be traced
  // to its call.
  for (const auto& [text, name] : cases) {
    const std::string got = snippet("de", text);
    EXPECT_EQ(got.rfind("ERR: ", 0), 0u) << text << " -> " << got;
    EXPECT_THAT(got, HasSubstr(name)) << text;
  }
  // The dot is an empty Value here and not a coverage, and the next call has no argument at all.
  // Both must end in an error and not in an empty ring.
  EXPECT_THAT(snippet("de", R"({{walRing . 1 "x"}})"), HasSubstr("ERR: "));
  EXPECT_THAT(snippet("de", R"({{walRingSVG}})"), HasSubstr("ERR: "));
}

// The ring functions take the coverage as CoverageValue writes it, speak
// their set's language and are inserted as markup, their inputs escaped.
TEST_F(Shell, WALRingFunctions) {
  pitr::CoverageResult c;
  c.RetentionDays = 7;
  c.HasArchive = true;
  // A fixed instant, counted in hours from the clock's epoch, so the test data doesn't change with
  // the day of the run.
  const TimePoint t = TimePoint{} + std::chrono::hours(24 * 20000);
  // Two segments one minute apart, and a gap that refers to them by name, are enough to make the
  // ring draw a gap arc and list it in the legend.
  c.Segments = {{.Name = "A", .ArchivedAt = t}, {.Name = "B", .ArchivedAt = t + std::chrono::minutes(1)}};
  c.Gaps = {{"A", "B", "x"}};
  c.LatestArchivedAt = t + std::chrono::minutes(1);
  // 3720 seconds are 3600 + 120, which the ring writes as "1h2m".
  c.RPOSeconds = 3720;
  c.Basebackup = pitr::CoverageBasebackup{t, 1};
  const Value data = Value::record({{"C", CoverageValue(c)}, {"Name", "<b>"}});
  const std::string de = snippet("de", R"({{walRing .C "id-1" .Name}})", data);
  EXPECT_EQ(de.rfind(R"(<div class="wal-ring-widget" data-db-id="id-1" data-db-name="&lt;b&gt;">)", 0), 0u) << de;
  // The template function must give exactly what the renderer gives when called directly. The
  // coverage goes through the same conversion on both sides, so a difference points to the
  // function's arguments, its language or a second escaping.
  EXPECT_EQ(de, pitr::RenderWALRingHTML("id-1", "<b>", CoverageFromValue(CoverageValue(c)), "de"));
  EXPECT_THAT(de, HasSubstr("wal-ring-arc--gap"));
  EXPECT_THAT(de, HasSubstr(">RPO: 1h2m</text>"));
  EXPECT_THAT(de, HasSubstr("Lücke</span>"));
  EXPECT_THAT(snippet("en", R"({{walRing .C "id-1" .Name}})", data), HasSubstr("Gap</span>"));
  // walRingSVG takes the coverage alone and returns the bare drawing, without the surrounding div
  // and its data attributes for the id and the name.
  const std::string svg = snippet("en", R"({{walRingSVG .C}})", data);
  EXPECT_EQ(svg.rfind("<svg xmlns=", 0), 0u) << svg;
  EXPECT_THAT(svg, HasSubstr(R"(aria-label="WAL continuity ring")"));
}

// Three trees that must not load. In the first, the single end closes the if and leaves the define
// open; the message has to carry the common prefix and the name of the file.
TEST(ParseTemplates, ErrorsAreWrapped) {
  const platform::embed::File files[] = {
      {"templates/bad.html", R"({{define "bad.html"}}{{if .X}}<p>{{end}})"},
      {"templates/partials.html", R"({{define "status-pill"}}x{{end}})"},
  };
  const platform::embed::FS fs(files);
  auto s = ParseTemplates("de", fs);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("web: parse templates: ", 0), 0u) << s.error().message();
  EXPECT_THAT(s.error().message(), HasSubstr("bad.html"));

  // An unknown function is already refused while parsing, so a misspelt name shows when the
  // templates are loaded and not when the page is first opened.
  const platform::embed::File unknown[] = {{"templates/a.html", R"({{define "a.html"}}{{nosuchfunc 1}}{{end}})"}};
  auto u = ParseTemplates("de", platform::embed::FS(unknown));
  ASSERT_FALSE(u.ok());
  EXPECT_THAT(u.error().message(), HasSubstr("web: parse templates: "));
  EXPECT_THAT(u.error().message(), HasSubstr("nosuchfunc"));

  // A tree with no file under templates/ is an error too, and not an empty set that would fail
  // later at each page.
  const platform::embed::File none[] = {{"static/app.js", "x"}};
  EXPECT_FALSE(ParseTemplates("de", platform::embed::FS(none)).ok());
}

// Only asks whether the blocks exist, not what they write. Pages call them by these names, so a
// renamed block shows up here by its name.
TEST(ParseTemplates, TreeHoldsTheSharedBlocks) {
  auto s = ParseTemplatesForLocale("de");
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (const char* name :
       {"app-head", "app-shell-top", "app-sidebar", "app-topbar", "page-header", "app-shell-bottom", "status-pill",
        "run-spinner-svg", "empty-state", "toast", "form-row", "failure-row", "event-row"}) {
    EXPECT_TRUE(s->has(name)) << name;
  }
}

// Go-style string literal body (between the quotes) to its text.
std::string unquote(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // Ordinary bytes are copied, and so is a backslash in the last place, which has nothing after
    // it to form a pair with.
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    // The character after the backslash is consumed together with it. In the body \\n the two
    // backslashes form one pair and the n is copied as a letter; looking at the characters singly
    // would make a line break of it.
    const char c = body[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // ADD_FAILURE marks the test as failed but lets it go on, so the remaining literals are
        // still read. An escape that isn't handled would give a text that doesn't match its row in
        // the table.
        ADD_FAILURE() << "escape \\" << c << " in a t literal: write the text plainly";
        out += c;
    }
  }
  return out;
}

// A call of t with a literal first argument, after a blank, "(" or "|":
// group 1 holds a double-quoted literal's body, group 2 a raw one.
const std::regex& tCall() {
  // The blank, bracket or bar before t keeps names that merely end in t out, such as format "x".
  // Inside the double quotes a backslash is taken together with the character after it, so \"
  // doesn't end the literal. One of the two groups takes part in a match, and the reader must ask
  // which with matched, because an empty literal has an empty group too.
  static const std::regex re(R"re((?:^|[\s(|])t\s+(?:"((?:[^"\\]|\\.)*)"|`([^`]*)`))re");
  return re;
}

// Every German text a template passes to t as a literal, with its file.
std::vector<std::pair<std::string, std::string>> tLiterals() {
  // [\s\S] is used because a dot doesn't match a line break and an action may span several lines.
  // The match is as short as possible, so it ends at the first closing braces and two actions on
  // one line stay apart. The trim dashes remain outside the group.
  static const std::regex action(R"(\{\{-?([\s\S]*?)-?\}\})");
  const std::regex& call = tCall();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : TemplatesFS().files()) {
    if (f.name.rfind("templates/", 0) != 0 || f.name.size() < 5 || f.name.substr(f.name.size() - 5) != ".html")
      continue;
    const std::string text(f.data);
    for (std::sregex_iterator a(text.begin(), text.end(), action), end; a != end; ++a) {
      // The action's text is copied into a named string because the inner iterator keeps pointing
      // into it. A temporary would be gone before the loop reads its matches; text above is kept
      // for the same reason.
      const std::string body = (*a)[1];
      if (body.rfind("/*", 0) == 0 || body.rfind(" /*", 0) == 0) continue;  // a comment
      for (std::sregex_iterator c(body.begin(), body.end(), call); c != end; ++c) {
        out.emplace_back(std::string(f.name), (*c)[1].matched ? unquote((*c)[1].str()) : (*c)[2].str());
      }
    }
  }
  return out;
}

// t returns a text without a row unchanged, so at run time a missing translation would just appear
// as German on an English page. This test makes it a failure that names the file and the text.
TEST(Translation, EveryTemplateTextHasARow) {
  const auto literals = tLiterals();
  // Collects the texts regardless of their file. The second loop needs it: with no literals at all
  // the first loop would have nothing to check and would pass.
  std::set<std::string> seen;
  for (const auto& [file, text] : literals) {
    seen.insert(text);
    EXPECT_TRUE(hasTranslation(text)) << file << ": t \"" << text << "\" has no row in the translation table";
  }
  // The extraction itself works: the shell's texts are found.
  for (const char* expected : {"Abmelden", "Menü ein-/ausblenden", "Über & Support", "Produktion", "Schließen"}) {
    EXPECT_TRUE(seen.count(expected)) << expected;
  }
}

// Texts a template writes as they stand, outside t: the literal runs
// between tags and actions, and the literal values of the attributes a
// reader sees (title, placeholder, aria-label, alt, data-confirm). Script,
// style, code and pre bodies and template comments are not interface text.
std::vector<std::string> literalTexts(std::string_view src) {
  // These parts are removed before the scan and replaced by a blank, so the words on either side
  // of them don't run together.
  static const std::regex hidden(R"(\{\{/\*[\s\S]*?\*/\}\}|<script[\s\S]*?</script>|<style[\s\S]*?</style>)");
  const std::string text = std::regex_replace(std::string(src), hidden, " ");
  // Entities become blanks before words are looked for; otherwise the letters in &amp; or &nbsp;
  // would count as a word.
  static const std::regex entity(R"(&(nbsp|amp|lt|gt|quot|#[0-9]+|#x[0-9a-fA-F]+);)");
  // A run of two letters is what makes a text worth reporting. Separators, digits, the sign × and
  // single letters fall through.
  static const std::regex word(R"([A-Za-zÄÖÜäöüß]{2,})");
  // The blank in front is part of the pattern, so data-title is not taken for title. The opening
  // quote is part of it too, which puts the scan at the first character of the value after a
  // match.
  static const std::regex attr(R"(^\s(title|placeholder|aria-label|alt|data-confirm)=")");
  // Brings a text to the form in which the list of allowed texts writes it: entities out, each run
  // of blanks and line breaks reduced to one blank, both ends trimmed. " &amp; Tschüss" becomes
  // "Tschüss", and a text of blanks alone becomes empty.
  const auto normal = [](std::string t) {
    t = std::regex_replace(t, entity, " ");
    t = std::regex_replace(t, std::regex(R"(\s+)"), " ");
    const size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
  };
  std::vector<std::string> out;
  const auto keep = [&](const std::string& raw) {
    std::string t = normal(raw);
    if (std::regex_search(t, word)) out.push_back(std::move(t));
  };
  // A count and not a flag, because the two elements are often nested: in <pre><code> the depth is
  // 2, and the first closing tag must not make the rest visible.
  int hiddenDepth = 0;  // inside code or pre
  size_t i = 0;
  const auto skipAction = [&](size_t at) { return text.find("}}", at) + 2; };
  // At each position one of three things starts: an action, which is skipped, a tag, whose
  // attributes are searched, or a run of plain text. Each branch moves i past what it has read.
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      i = skipAction(i);
      continue;
    }
    if (text[i] == '<') {
      std::smatch m;
      const std::string head = text.substr(i, 16);
      const bool closing = text.compare(i, 2, "</") == 0;
      // The word boundary keeps longer element names that begin with code or pre from matching.
      // Sixteen characters are enough, as the longest form, </code, takes six.
      const bool raw = std::regex_search(head, m, std::regex(R"(^</?(code|pre)\b)"));
      size_t j = i + 1;
      while (j < text.size() && text[j] != '>') {
        // An action inside a tag is jumped over as a whole, because a ">" in one of its strings
        // would otherwise be taken for the end of the tag.
        if (text.compare(j, 2, "{{") == 0) {
          j = skipAction(j);
          continue;
        }
        // Twenty characters hold the longest case: a blank, the twelve letters of data-confirm,
        // the equals sign and the quote make fifteen.
        const std::string rest = text.substr(j, 20);
        if (std::regex_search(rest, m, attr)) {
          j += m.length(0);
          std::string value;
          bool literal = true;
          while (j < text.size() && text[j] != '"') {
            if (text.compare(j, 2, "{{") == 0) {
              // One action makes the whole value count as not literal, even if there are words
              // around it: title="{{.X}} Mischung" is not reported. The scan still runs to the
              // closing quote, so the rest of the value isn't read as further attributes.
              literal = false;
              j = skipAction(j);
            } else {
              value.push_back(text[j++]);
            }
          }
          if (literal && hiddenDepth == 0) keep(value);
        }
        ++j;
      }
      // The depth changes after the attributes have been read, so a title on the code element
      // itself still counts as visible text.
      if (raw) hiddenDepth += closing ? -1 : 1;
      i = j + 1;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] != '<' && text.compare(j, 2, "{{") != 0) ++j;
    // A run ends at the next tag or action, so a sentence with an action in it is reported in
    // pieces. "Hallo {{.Name}}, " gives "Hallo", and the comma is dropped because it contains no
    // word.
    if (hiddenDepth == 0) keep(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Every text a page shows in German has its English text: what a template
// writes outside t is a name, a technical value or an example that reads
// the same in both languages, and is named here.
TEST(Translation, NoTemplateTextBypassesTheTable) {
  // The entries are compared with the normalized text of one whole run, character by character.
  // That is why the product name is listed a second time with its dash and "· SSO" has its dot. A
  // name inside a longer sentence is not excused by its entry here.
  const std::set<std::string> same = {
      // Names of the product, of languages, engines, services and formats.
      "Pellomar", "Pellomar Viredevuru", "— Pellomar Viredevuru", "Enrollment-Tokens", "Deutsch", "English",
      "PostgreSQL", "MariaDB", "MySQL", "Slack", "MS Teams (Adaptive Card)", "PagerDuty (Events API v2)",
      "Webhook (HTTP POST)", "Syslog (RFC5424)", "CSV", "JSON", "HMAC", "TCP", "UDP", "TLS", "URL", "IP", "CPU", "RTO",
      "Swap", "Kernel", "Threads", "Toolchain", "Load Average", "SP Entity-ID", "NameID-Format", "Scopes", "· SSO",
      "Version", "Commit", "Schema", "Hash", "Host", "Port", "Logo", "Actor", "Detail", "Cooldown", "Preset", "min",
      "Min",
      // Technical values and examples in fields.
      "balanced", "performance", "turbo", "none", "gzip", "lz4", "zstd", "groups", "memberOf", "operators",
      "openid profile email", "Ops-Slack", "XXXX-XXXX-XXXX-XXXX", "-----BEGIN CERTIFICATE-----", "siem.example.com",
      "smtp.example.com"};
  // Grouped by text, so a word that many pages share is reported once. The files are kept sorted,
  // and the message names the first of them.
  std::map<std::string, std::set<std::string>> german;  // text -> files
  for (const auto& f : TemplatesFS().files()) {
    for (const std::string& t : literalTexts(f.data)) {
      // Addresses in examples read the same everywhere.
      if (t.find("://") != std::string::npos || t.find('@') != std::string::npos || t.rfind("urn:", 0) == 0) continue;
      if (!same.count(t)) german[t].insert(std::string(f.name));
    }
  }
  for (const auto& [t, files] : german) {
    ADD_FAILURE() << *files.begin() << ": \"" << t << "\" is written without t, so English pages show it as is";
  }
}

// Checks the scanner itself on a small sample, since a scanner that saw nothing would let the test
// above pass. The four texts come in page order. Left out are the comment, the code body, the
// script, the value attribute, which isn't on the list, and the two attributes that contain an
// action.
TEST(Translation, LiteralTextScannerSeesTextsAndAttributes) {
  const auto got =
      literalTexts(R"({{/* Kommentar */}}<p title="Hinweis">Hallo {{.Name}}, <code>kein Text</code> &amp; Tschüss</p>)"
                   R"(<a aria-label="{{t "Menü"}}">{{t "Menü"}}</a><script>var x = "Skript";</script>)"
                   R"(<input placeholder="z. B. Wert" value="Wert"><span title="{{.X}} Mischung"></span>)");
  EXPECT_EQ(got, (std::vector<std::string>{"Hinweis", "Hallo", "Tschüss", "z. B. Wert"}));
}

TEST(Translation, ExtractionSeesEveryForm) {
  // The same expressions over a sample, so that a change of the pattern that
  // misses a form shows here rather than as a silently passing check.
  const std::regex& call = tCall();
  // The forms that occur in actions: at the start, in brackets, with further arguments, as a raw
  // literal, with escaped quotes and after a bar. In the fifth case the pattern must run past both
  // \" and unquote must turn them into plain quotes.
  const std::pair<std::string, std::string> cases[] = {
      {R"(t "Abmelden")", "Abmelden"},
      {R"(printf "%s" (t "Menü"))", "Menü"},
      {R"(t "Sofort-Backup für %s anfordern?" .Name)", "Sofort-Backup für %s anfordern?"},
      {R"(t `Roh`)", "Roh"},
      {R"(t "Er sagte \"ja\"")", "Er sagte \"ja\""},
      {R"("x" | t "Mit %s")", "Mit %s"},
  };
  for (const auto& [body, want] : cases) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, call)) << body;
    EXPECT_EQ(m[1].matched ? unquote(m[1].str()) : m[2].str(), want) << body;
  }
  std::smatch m;
  // None of these is a call of t: in the first the t stands behind a quote inside a string, and in
  // the other two it is the last letter of a longer name.
  for (const std::string body : {R"(printf "t x")", R"(.Alt "x")", R"(format "x")"}) {
    EXPECT_FALSE(std::regex_search(body, m, call)) << body;
  }
}

}  // namespace
}  // namespace pellomar::web
