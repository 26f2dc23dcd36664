// The console's whole route table, read as data from the real Server and
// exercised through its real routes: what is registered is what the
// features declare, every /admin route sits behind a session guard, every
// permission a route names is seeded, every state-changing route that a
// browser's cookies could carry refuses a request without a valid CSRF
// token, and the routes that take none because their guard reads keys from
// request headers refuse a request that brings only the cookies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/api/server_testing.hpp"
#include "internal/api/shell/branding_testing.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::methodOf;
using testing::pathOf;

constexpr std::string_view kCSRFRefusal = "Ungültiges CSRF-Token. Bitte Seite neu laden und erneut senden.\n";

// Cookie-guarded state-changing routes that take no CSRF token, each with
// its reason: sign-in flows whose POST comes from an identity provider's
// page and is bound by the flow's own state instead.
struct exemptRoute {
  std::string_view pattern;
  std::string_view reason;
};
const std::vector<exemptRoute> kCSRFExempt = {
    {"POST /auth/saml/acs", "posted by the identity provider's page; bound to the browser's pending request ID"},
};

bool isWrite(const std::string& pattern) {
  const std::string m = methodOf(pattern);
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

class ConsoleRoutes : public testing::ConsoleTest {
 protected:
  // An owner signed in through the real pages: password, then the first
  // enrolment of the second factor.
  Browser signedInOwner() {
    seed("owner@example.com", "owner");
    Browser b(routes_);
    b.get("/login");
    http::Values login;
    login.set("email", "owner@example.com");
    login.set("password", testing::kPassword);
    Answer a = b.submit("/login", login);
    EXPECT_EQ(a.location(), "/mfa/setup") << a.status << a.body;
    Answer page = b.get("/mfa/setup");
    EXPECT_EQ(page.status, 200) << page.body;
    http::Values enrol;
    const std::string secret = testing::hidden(page.body, "secret");
    enrol.set("secret", secret);
    enrol.set("secret_sig", testing::hidden(page.body, "secret_sig"));
    enrol.set("totp_code", codeNow(secret));
    Answer done = b.submit("/mfa/setup", enrol);
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(b.get("/admin/users").status, 200);
    return b;
  }
};

TEST_F(ConsoleRoutes, WhatIsRegisteredIsWhatTheFeaturesDeclare) {
  const RouteTable table = server_->routeTable();
  const auto listed = server_->router().routes();
  ASSERT_EQ(listed.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(listed[i].pattern, table[i].pattern);
    EXPECT_EQ(listed[i].options.body_limit, table[i].options.body_limit) << table[i].pattern;
    EXPECT_EQ(listed[i].options.inactivity_timeout, table[i].options.inactivity_timeout) << table[i].pattern;
  }
  // The pages of every feature are there.
  std::set<std::string> patterns;
  for (const auto& r : table) patterns.insert(r.pattern);
  for (const char* p : {"GET /health", "GET /login", "GET /admin/users", "GET /admin/branding", "GET /admin/audit",
                        "POST /api/v1/agent/heartbeat", "POST /api/v1/agent/databases", "GET /api/v1/agent/databases",
                        "POST /api/v1/agent/resume", "POST /admin/installation-apikey", "GET /scim/v2/Users",
                        "PATCH /scim/v2/Groups/{id}"}) {
    EXPECT_EQ(patterns.count(p), 1u) << p;
  }
}

// The agent builds its calls from the same constants the console registers
// its routes with: a route under /api/v1/agent/ that is not one of them
// would be a path the agent cannot be kept in step with.
TEST_F(ConsoleRoutes, EveryAgentRouteIsAWireConstant) {
  const auto known = wire::agentRoutes();
  const std::set<std::string_view> constants(known.begin(), known.end());
  std::set<std::string> served;
  for (const Route& r : server_->routeTable()) {
    const std::string path = r.pattern.substr(r.pattern.find(' ') + 1);
    if (path.rfind("/api/v1/agent/", 0) != 0) continue;
    served.insert(path);
    EXPECT_EQ(constants.count(path), 1u) << r.pattern << " has no constant in internal/wire/routes.hpp";
  }
  // The walk saw the agent's routes at all.
  EXPECT_EQ(served.count(std::string(wire::kHeartbeatPath)), 1u);
  EXPECT_EQ(served.count(std::string(wire::kAgentMySQLRestoreCompletePath)), 1u);
  // And every constant is served here, but for the paths an agent calls
  // on a console that offers what this one does not: a constant nobody
  // serves would be a call that can only fail.
  const std::set<std::string_view> agentOnly = {
      wire::kAgentChunksBatchCheckPath,        wire::kAgentChunkPattern,
      wire::kAgentBackupManifestUploadPattern, wire::kAgentBackupManifestPattern,
      wire::kAgentBackupUploadInitPattern,     wire::kAgentBackupUploadPartPattern,
      wire::kAgentBackupUploadCompletePattern,
  };
  for (std::string_view p : known) {
    const bool isServed = served.count(std::string(p)) == 1;
    EXPECT_NE(isServed, agentOnly.count(p) == 1)
        << p << (isServed ? " is served but listed as the agent's only" : " is served by no route");
  }
}

TEST_F(ConsoleRoutes, EveryAdminRouteHasASessionGuard) {
  const std::set<Guard> sessionGuards = {Guard::Session, Guard::PendingSession, Guard::Permission,
                                         Guard::SSOAdminPermission};
  Browser anonymous(routes_);
  for (const Route& r : server_->routeTable()) {
    const std::string path = pathOf(r.pattern);
    if (path.rfind("/admin", 0) != 0) continue;
    EXPECT_EQ(sessionGuards.count(r.guard), 1u) << r.pattern << ": " << guardName(r.guard);
    // And it acts as one: without a session the browser goes to the sign-in.
    Answer a = anonymous.send(methodOf(r.pattern), path, "", {});
    EXPECT_EQ(a.status, 303) << r.pattern;
    EXPECT_EQ(a.location().rfind("/login?next=", 0), 0u) << r.pattern << ": " << a.location();
  }
}

TEST_F(ConsoleRoutes, EveryNamedPermissionIsSeeded) {
  auto rows = pool().query(ctx(), "SELECT DISTINCT permission FROM role_permissions");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::set<std::string> seeded;
  for (const platform::pg::Row row : *rows) seeded.insert(*row.get<std::string>(0));
  ASSERT_FALSE(seeded.empty());
  for (const Route& r : server_->routeTable()) {
    EXPECT_EQ(guardTakesPermission(r.guard), !r.permission.empty()) << r.pattern;
    if (!r.permission.empty()) {
      EXPECT_EQ(seeded.count(r.permission), 1u) << r.pattern << ": " << r.permission;
    }
  }
}

TEST_F(ConsoleRoutes, StateChangingRoutesRefuseRequestsWithoutAValidCSRFToken) {
  const RouteTable table = server_->routeTable();
  for (const auto& e : kCSRFExempt) {
    const bool listed = std::any_of(table.begin(), table.end(), [&](const Route& r) {
      return r.pattern == e.pattern && isWrite(r.pattern) && !guardUsesHeaderKeys(r.guard);
    });
    EXPECT_TRUE(listed) << e.pattern << " is exempt but no cookie-guarded write route";
  }
  Browser owner = signedInOwner();
  // A well-formed token of another browser: valid there, worthless here.
  Browser stranger(routes_);
  stranger.get("/login");
  ASSERT_FALSE(stranger.csrf.empty());

  int checked = 0;
  for (const Route& r : table) {
    if (!isWrite(r.pattern) || guardUsesHeaderKeys(r.guard)) continue;
    if (std::any_of(kCSRFExempt.begin(), kCSRFExempt.end(), [&](const auto& e) { return e.pattern == r.pattern; })) {
      continue;
    }
    ++checked;
    for (const std::string& token : {std::string(), stranger.csrf}) {
      // Forms come URL-encoded or, with a file, as multipart; a route reads
      // one of them and refuses the other as a bad form.
      http::Values form;
      if (!token.empty()) form.set("csrf", token);
      std::vector<std::pair<std::string, std::string>> parts;
      if (!token.empty()) parts.emplace_back("csrf", token);
      const Answer encoded = owner.send(methodOf(r.pattern), pathOf(r.pattern), form.encode(), {});
      const Answer multipart = owner.send(methodOf(r.pattern), pathOf(r.pattern), testing::multipartBody(parts),
                                          {{"Content-Type", testing::multipartContentType()}});
      const std::string what = r.pattern + (token.empty() ? " without a token" : " with another browser's token");
      int refusedForCSRF = 0;
      for (const Answer* a : {&encoded, &multipart}) {
        EXPECT_TRUE(a->status == 403 || a->status == 400) << what << ": " << a->status << " " << a->body;
        if (a->status == 403 && a->body == kCSRFRefusal) ++refusedForCSRF;
      }
      EXPECT_GE(refusedForCSRF, 1) << what;
    }
  }
  EXPECT_GT(checked, 0);
  // The session that was refused so often is still the owner's.
  EXPECT_EQ(owner.get("/admin/users").status, 200);
}

// The table holds one CSRF decision per route: the dispatcher's form check
// unless the record says otherwise with a reason, an exemption only where
// the list above names it, and no exception on a route that needs none.
TEST_F(ConsoleRoutes, EveryCSRFExceptionIsAStateChangingCookieRouteWithAReason) {
  std::set<std::string> exempt;
  for (const Route& r : server_->routeTable()) {
    if (r.csrf.check == CSRFCheck::Form) continue;
    EXPECT_TRUE(needsCSRFDecision(r)) << r.pattern << " takes no CSRF token in any case";
    EXPECT_FALSE(r.csrf.reason.empty()) << r.pattern;
    if (r.csrf.check == CSRFCheck::Exempt) exempt.insert(r.pattern);
  }
  std::set<std::string> listed;
  for (const auto& e : kCSRFExempt) listed.insert(std::string(e.pattern));
  EXPECT_EQ(exempt, listed);
}

// The check the dispatcher puts in front of a handler, on routes added to
// the Server's own table the way a feature adds one and put through the
// same registration loop: a state-changing route that says nothing about
// CSRF is checked; the guard answers first; a form that does not parse is
// refused before its token is looked at; only a named exemption and a
// reading route pass without a token.
TEST_F(ConsoleRoutes, ANewStateChangingRouteIsCheckedBeforeItsHandlerRuns) {
  int runs = 0;
  const http::Handler probe = [&runs](http::ResponseWriter& w, http::Request& r) {
    ++runs;
    http::write_text(w, 200, "probe " + r.form_value("x"));
  };
  RouteTable table = server_->routeTable();
  table.push_back({"POST /admin/csrf-probe", Guard::Session, "", probe});
  table.push_back({"GET /admin/csrf-probe", Guard::Session, "", probe});
  table.push_back({"POST /csrf-probe", Guard::Public, "", probe});
  table.push_back({"POST /csrf-probe/exempt", Guard::Public, "", probe, {}, {}, csrfExempt("posted from elsewhere")});
  http::Router router;
  registerRoutes(router, server_->core(), table);
  const http::Handler h = server_->core().chain(router.handler());

  Browser owner = signedIn(h, seed("owner@example.com", "owner"));
  ASSERT_EQ(owner.get("/admin/users").status, 200);
  Browser visitor(h);  // no session; the sign-in page gave it a pre-session token
  visitor.get("/login");
  Browser stranger(h);
  stranger.get("/login");
  ASSERT_FALSE(owner.csrf.empty());
  ASSERT_FALSE(visitor.csrf.empty());
  ASSERT_NE(owner.csrf, stranger.csrf);

  enum class Token { None, Stranger, Own };
  struct Case {
    const char* what;
    Browser* who;
    std::string method;
    std::string path;
    Token token;
    std::string extra;  // more of the form
    int status;
    std::string answer;  // body, or the redirect target of a 303
    bool runs;
  };
  const std::string refused(kCSRFRefusal);
  const std::vector<Case> cases = {
      {"no session", &stranger, "POST", "/admin/csrf-probe", Token::Own, "", 303, "/login?next=%2Fadmin%2Fcsrf-probe",
       false},
      {"session, no token", &owner, "POST", "/admin/csrf-probe", Token::None, "", 403, refused, false},
      {"session, another browser's token", &owner, "POST", "/admin/csrf-probe", Token::Stranger, "", 403, refused,
       false},
      {"session, own token, form does not parse", &owner, "POST", "/admin/csrf-probe", Token::Own, "&x=%zz", 400,
       "Formular-Fehler.\n", false},
      {"session, own token", &owner, "POST", "/admin/csrf-probe", Token::Own, "", 200, "probe 1\n", true},
      {"reading route, no token", &owner, "GET", "/admin/csrf-probe?x=1", Token::None, "", 200, "probe 1\n", true},
      {"public, no token", &visitor, "POST", "/csrf-probe", Token::None, "", 403, refused, false},
      {"public, another browser's token", &visitor, "POST", "/csrf-probe", Token::Stranger, "", 403, refused, false},
      {"public, own pre-session token", &visitor, "POST", "/csrf-probe", Token::Own, "", 200, "probe 1\n", true},
      {"exempt, no token", &visitor, "POST", "/csrf-probe/exempt", Token::None, "", 200, "probe 1\n", true},
  };
  for (const Case& c : cases) {
    std::string body = "x=1";
    if (c.token == Token::Own) body += "&csrf=" + http::query_escape(c.who->csrf);
    if (c.token == Token::Stranger) body += "&csrf=" + http::query_escape(stranger.csrf);
    body += c.extra;
    const int before = runs;
    const Answer a = c.who->send(c.method, c.path, c.method == "GET" ? "" : body, {});
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.status == 303 ? a.location() : a.body, c.answer) << c.what;
    EXPECT_EQ(runs > before, c.runs) << c.what;
  }
}

// One state-changing route of each feature area, replayed by a signed-in
// browser without a token and with another browser's: refused with the
// same answer as ever, before the handler looks at anything; with its own
// token the request reaches the handler. The token comes the way the page
// sends it: in the form, in a multipart upload, in a JSON body or in the
// X-CSRF-Token header of the page's script.
TEST_F(ConsoleRoutes, EachFeaturesFormsRefuseAReplayWithoutTheBrowsersToken) {
  Browser owner = signedInOwner();
  Browser stranger(routes_);
  stranger.get("/login");
  ASSERT_FALSE(stranger.csrf.empty());
  const std::string db = "6f1c2a9e-3b5d-4c8e-9a7f-0d2e4b6c8a10";  // no database of the tenant

  enum class Carrier { Form, Multipart, JSON, Header };
  struct Replay {
    const char* area;
    std::string path;
    Carrier carrier;
  };
  // The sign-out comes last: with the browser's own token it ends the
  // session the others ride on.
  const std::vector<Replay> replays = {
      {"users", "/admin/users/role", Carrier::Form},
      {"second factor", "/mfa/reenroll", Carrier::Form},
      {"scopes", "/admin/scopes/save", Carrier::Form},
      {"agents", "/admin/agents/set-channel", Carrier::Form},
      {"alerts", "/admin/alerts/rule/delete", Carrier::Form},
      {"alerts, script", "/admin/alerts/channel/test-draft", Carrier::Header},
      {"approval", "/admin/approval/cancel", Carrier::Form},
      {"audit export", "/admin/audit-export/targets/delete", Carrier::Form},
      {"dashboard", "/admin/dashboard/retry", Carrier::Form},
      {"compliance", "/admin/compliance/targets/save", Carrier::Form},
      {"databases", "/admin/databases/pause", Carrier::Form},
      {"enrolment keys", "/admin/keys/revoke", Carrier::Form},
      {"forecast", "/admin/storage-forecast/quota", Carrier::Form},
      {"jobs", "/admin/jobs/cancel", Carrier::Form},
      {"identity provider", "/admin/idp/mappings/delete", Carrier::Form},
      {"saml", "/admin/saml/test", Carrier::Form},
      {"saml metadata", "/admin/saml/upload", Carrier::Multipart},
      {"pitr", "/admin/databases/" + db + "/pitr/wal-toggle", Carrier::Form},
      {"pitr restore", "/admin/databases/" + db + "/pitr/restore", Carrier::JSON},
      {"pitr restore, script", "/admin/databases/" + db + "/pitr/restore", Carrier::Header},
      {"restore into a database", "/admin/databases/" + db + "/restore-to-db", Carrier::Form},
      {"table restore", "/admin/databases/" + db + "/table-pitr", Carrier::Form},
      {"retention", "/admin/retention/legal-hold", Carrier::Form},
      {"kms", "/admin/kms/rotate", Carrier::Form},
      {"storage", "/admin/storage", Carrier::Form},
      {"branding", "/admin/branding", Carrier::Multipart},
      {"sign-out", "/logout", Carrier::Form},
  };
  const std::string own = owner.csrf;
  ASSERT_FALSE(own.empty());
  const std::string* const foreign = &stranger.csrf;
  for (const Replay& rp : replays) {
    for (const std::string* token : {static_cast<const std::string*>(nullptr), foreign, &own}) {
      std::string body;
      std::map<std::string, std::string> headers;
      switch (rp.carrier) {
        case Carrier::Form:
          if (token) body = "csrf=" + http::query_escape(*token);
          break;
        case Carrier::Multipart:
          body = testing::multipartBody(token ? std::vector<std::pair<std::string, std::string>>{{"csrf", *token}}
                                              : std::vector<std::pair<std::string, std::string>>{});
          headers["Content-Type"] = testing::multipartContentType();
          break;
        case Carrier::JSON:
          body = token ? "{\"csrf\":\"" + *token + "\"}" : "{}";
          headers["Content-Type"] = "application/json";
          break;
        case Carrier::Header:
          if (token) headers["X-CSRF-Token"] = *token;
          break;
      }
      const std::string what = std::string(rp.area) + (token == nullptr ? " without a token"
                                                       : token == &own  ? " with its own token"
                                                                        : " with another browser's token");
      const Answer a = owner.send("POST", rp.path, body, headers);
      const bool refused = a.status == 403 && a.body == kCSRFRefusal;
      EXPECT_EQ(refused, token != &own) << what << ": " << a.status << " " << a.body;
      if (token == &own) {
        EXPECT_NE(a.body, "Formular-Fehler.\n") << what;
      }
    }
  }
}

// Every page runs inline script only with its answer's nonce: the page's
// policy names a fresh nonce, every inline <script> carries it, and an
// answer that draws no page allows no inline script at all.
TEST_F(ConsoleRoutes, EveryPageCarriesItsScriptNonce) {
  const std::regex policyRe(
      "^default-src 'self'; script-src 'self' 'nonce-([A-Za-z0-9+/]{22}==)'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
      "form-action 'self'$");
  const std::regex scriptRe("<script([^>]*)>");
  auto check = [&](const std::string& what, const Answer& a, std::set<std::string>& nonces) -> bool {
    const std::string policy(a.headers.get("Content-Security-Policy"));
    std::smatch m;
    const bool page = std::regex_match(policy, m, policyRe);
    if (!page) {
      // No page was drawn: no inline script may run, and none is there.
      EXPECT_NE(policy.find("; script-src 'self'; style-src"), std::string::npos) << what << ": " << policy;
      EXPECT_FALSE(std::regex_search(a.body, std::regex("<script(?![^>]* src=)"))) << what;
      return false;
    }
    const std::string nonce = m[1].str();
    EXPECT_TRUE(nonces.insert(nonce).second) << what << ": a nonce seen before";
    const std::string escaped = std::regex_replace(nonce, std::regex("\\+"), "&#43;");
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), scriptRe); it != std::sregex_iterator(); ++it) {
      const std::string attrs = (*it)[1].str();
      const bool file = attrs.find(" src=\"/static/") != std::string::npos;
      const bool carries = attrs == " nonce=\"" + nonce + "\"" || attrs == " nonce=\"" + escaped + "\"";
      EXPECT_TRUE(file || carries) << what << ": <script" << attrs << ">";
    }
    EXPECT_EQ(a.body.find(" onclick="), std::string::npos) << what;
    EXPECT_EQ(a.body.find(" onsubmit="), std::string::npos) << what;
    EXPECT_EQ(a.body.find(" onchange="), std::string::npos) << what;
    return true;
  };
  std::set<std::string> nonces;
  Browser anonymous(routes_);
  EXPECT_TRUE(check("GET /login", anonymous.get("/login"), nonces));
  Browser owner = signedInOwner();
  int pages = 0;
  for (const Route& r : server_->routeTable()) {
    if (methodOf(r.pattern) != "GET" || r.pattern.find('{') != std::string::npos) continue;
    // Downloads are no pages and some take long to make.
    if (r.pattern.find("download") != std::string::npos || r.pattern.find("bundle") != std::string::npos) continue;
    if (check(r.pattern, owner.get(pathOf(r.pattern)), nonces)) ++pages;
  }
  EXPECT_GT(pages, 10);
}

TEST_F(ConsoleRoutes, HeaderKeyRoutesRefuseARequestWithOnlyTheSessionCookie) {
  Browser owner = signedInOwner();
  int checked = 0;
  for (const Route& r : server_->routeTable()) {
    if (!guardUsesHeaderKeys(r.guard)) continue;
    ++checked;
    http::Values form;
    form.set("csrf", owner.csrf);
    const Answer a = owner.send(methodOf(r.pattern), pathOf(r.pattern), form.encode(), {});
    EXPECT_EQ(a.status, 401) << r.pattern << " (" << guardName(r.guard) << "): " << a.body;
  }
  // The agent link and the public API are both in the table.
  EXPECT_GT(checked, 1);
}

// The guard of the identity-provider administration, as the real Server
// registers it: a route of that guard added to the Server's own table and
// put through the same registration loop answers 503 in air-gap mode,
// before any session is looked at, and is a permission guard otherwise.
class SSOAdminGuard : public testing::ConsoleTest, public ::testing::WithParamInterface<bool> {
 protected:
  config::Config config() override {
    config::Config c = ConsoleTest::config();
    c.AirGap = GetParam();
    return c;
  }
  http::Handler withProbe() {
    RouteTable table = server_->routeTable();
    table.push_back(
        {"GET /admin/sso-probe", Guard::SSOAdminPermission, "idp.write", [](http::ResponseWriter& w, http::Request& r) {
           http::write_text(w, 200, "probe " + sessionFromRequest(r).Email);
         }});
    http::Router router;
    registerRoutes(router, server_->core(), table);
    return server_->core().chain(router.handler());
  }
};

TEST_P(SSOAdminGuard, AirGapAnswers503ElsePermissionDecides) {
  const bool airGap = GetParam();
  const http::Handler h = withProbe();
  auto owner = seed("owner@example.com", "owner");
  auto op = seed("op@example.com", "operator");
  struct Case {
    const char* who;
    const authifadapter::testing::SeededUser* user;  // null: no session
    int status;
    std::string answer;  // body, or the redirect target of a 303
  };
  const std::string refused = "SSO/IdP ist im Air-Gap-Modus nicht verfügbar.\n";
  const std::vector<Case> cases =
      airGap ? std::vector<Case>{{"anonymous", nullptr, 503, refused},
                                 {"operator", &op, 503, refused},
                                 {"owner", &owner, 503, refused}}
             : std::vector<Case>{{"anonymous", nullptr, 303, "/login?next=%2Fadmin%2Fsso-probe"},
                                 {"operator", &op, 403, "Keine Berechtigung für diese Aktion.\n"},
                                 {"owner", &owner, 200, "probe owner@example.com\n"}};
  for (const Case& c : cases) {
    Browser b = c.user ? signedIn(h, *c.user) : Browser(h);
    Answer a = b.get("/admin/sso-probe");
    EXPECT_EQ(a.status, c.status) << c.who;
    EXPECT_EQ(a.status == 303 ? a.location() : a.body, c.answer) << c.who;
  }
}

INSTANTIATE_TEST_SUITE_P(AirGap, SSOAdminGuard, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
}  // namespace pellomar::api
