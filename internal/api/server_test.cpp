/*
 * Checks the composed console from the outside, by sending requests to the handler that Routes()
 * returns and comparing status, headers and body. The ServerDB tests and the one without a
 * database build their own servers through make_server, so they can install an election or change
 * the schema around construction. The Console tests use the server_ and routes_ that their fixture
 * prepares, with seeded accounts and sessions. Most requests go straight to the handler in
 * process; the last test puts the same handler behind a listening socket and asks it with the HTTP
 * client.
 */
#include "internal/api/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/core/api_testing.hpp"
#include "internal/api/server_testing.hpp"
#include "internal/api/shell/branding.hpp"
#include "internal/api/shell/branding_testing.hpp"
#include "internal/api/shell/shell_routes.hpp"
#include "internal/api/shell/sysinfo.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run;

// The configuration is left at its defaults, so what a test sees comes from the pool and from what
// it installs afterwards. The version and commit are fixed because HealthWithoutHA matches both
// literally in the body.
std::unique_ptr<Server> make_server(pg::Pool pool) {
  auto s = Server::NewServer(std::move(pool), config::Config{}, "/etc/pellomar-console", {"1.2.3", "abc1234"});
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

class ServerDB : public test::PgTest {};

// No election is installed here, and such a server must report itself as leader with ha_enabled
// false, so that a single instance counts as fully in charge.
TEST_F(ServerDB, HealthWithoutHA) {
  auto s = make_server(pool());
  auto rec = run(s->Routes(), {"GET", "/health", {}});
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header("Cache-Control"), "no-store");
  // The keys come in byte order. The disk fields depend on how full the
  // test machine's root file system is, so they are matched by shape.
  EXPECT_THAT(rec.body,
              ::testing::MatchesRegex("\\{\"commit\":\"abc1234\",(\"disk_usage_pct\":[0-9.e+]+,\"disk_warning\":true,)?"
                                      "\"ha_enabled\":false,\"node_id\":\"\",\"role\":\"leader\","
                                      "\"status\":\"ok\",\"version\":\"1.2.3\"\\}\n"));
  // This is a second reading of the disk, taken after the handler's own, and usage can move
  // between the two. Readings from 79 to 81 are therefore not judged: at 78 the warning must be
  // absent, at 82 it must be there, at 80 either answer passes.
  const auto root = statfsPath("/");
  ASSERT_TRUE(root.has_value());
  if (root->used_pct < 79) {
    EXPECT_EQ(rec.body.find("disk_warning"), std::string::npos);
  }
  if (root->used_pct > 81) {
    EXPECT_NE(rec.body.find("\"disk_warning\":true"), std::string::npos);
  }
}

TEST_F(ServerDB, ReadyAndStandby) {
  struct Case {
    std::shared_ptr<haState> ha;
    int status;
    std::string body;
    bool retry_after;
  };
  // The last two rows differ only in the second flag, which turns a non-leader's 503 into 200
  // while its role stays standby. Readiness and role are thus separate answers, and a change to
  // one must not be derived from the other.
  const Case cases[] = {
      {nullptr, 200, R"({"ready":true,"reason":"","role":"leader"})", false},
      {std::make_shared<testing::FixedElection>(true, false), 200, R"({"ready":true,"reason":"","role":"leader"})",
       false},
      {std::make_shared<testing::FixedElection>(false, false), 503,
       R"({"ready":false,"reason":"standby","role":"standby"})", true},
      {std::make_shared<testing::FixedElection>(false, true), 200, R"({"ready":true,"reason":"","role":"standby"})",
       false},
  };
  for (const auto& c : cases) {
    // A new server is built per row because the election has to be in place before the first
    // request. The row with a null election skips SetHA and covers a server that never had one.
    auto s = make_server(pool());
    if (c.ha) s->SetHA(c.ha);
    auto rec = run(s->Routes(), {"GET", "/ready", {}});
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body, c.body + "\n");
    // Only the presence of Retry-After is compared, not its value.
    EXPECT_EQ(!rec.header("Retry-After").empty(), c.retry_after);
  }
}

TEST_F(ServerDB, StandbyRefusesWritesOnly) {
  auto s = make_server(pool());
  // The election goes in before Routes() is called and before any request runs, the order SetHA
  // asks for.
  s->SetHA(std::make_shared<testing::FixedElection>(false, false));
  auto h = s->Routes();
  auto refused = run(h, {"POST", "/admin/password", {}});
  EXPECT_EQ(refused.code(), 503);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(refused.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(refused.body,
            "{\"error\":\"standby\",\"hint\":\"Diese Instanz ist der HA-Standby; Schreibzugriffe muessen "
            "an den Leader gehen.\"}\n");
  // The exemption holds for the exact path: with a trailing slash the same sign-in path is refused
  // as an ordinary write.
  EXPECT_EQ(run(h, {"POST", "/login/", {}}).code(), 503);
  // Exempt paths and reads pass the guard and reach the route table (which
  // has no such routes yet: 404/405, not the standby answer).
  EXPECT_NE(run(h, {"POST", "/login", {}}).code(), 503);
  // The 400 is an answer to the empty request itself, which shows that the guard let it through; a
  // refusal would have been 503.
  EXPECT_EQ(run(h, {"POST", "/auth/saml/acs", {}}).code(), 400);
  EXPECT_EQ(run(h, {"GET", "/health", {}}).code(), 200);
  // OPTIONS counts as a read for the guard, like GET.
  EXPECT_NE(run(h, {"OPTIONS", "/health", {}}).code(), 503);
}

TEST_F(ServerDB, MethodsOnHealth) {
  auto s = make_server(pool());
  auto h = s->Routes();
  auto post = run(h, {"POST", "/health", {}});
  EXPECT_EQ(post.code(), 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(run(h, {"POST", "/ready", {}}).code(), 405);
}

// The footer's schema version is read once, when the server is built: page
// views cost no query, and a server keeps what it read.
TEST_F(ServerDB, SchemaVersionIsReadAtStart) {
  struct Step {
    const char* sql;  // run before the next server is built; nullptr: nothing
    const char* want;
  };
  // The steps build on each other and must stay in this order: the row inserted as 173 is marked
  // dirty by the next step and then becomes a clean 174. A missing table and an empty one both
  // read as "?", and neither stops the server from being built.
  const Step steps[] = {
      {nullptr, "?"},  // no table
      {"CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)", "?"},
      {"INSERT INTO schema_migrations VALUES (173, false)", "173"},
      {"UPDATE schema_migrations SET dirty = true", "173 (dirty)"},
      {"UPDATE schema_migrations SET version = 174, dirty = false", "174"},
  };
  // The servers are kept alive so that the loop at the end can ask the earlier ones again after
  // the table has changed.
  std::vector<std::unique_ptr<Server>> servers;
  for (const auto& step : steps) {
    if (step.sql != nullptr) {
      ASSERT_TRUE(pool().exec(ctx(), step.sql).ok()) << step.sql;
    }
    servers.push_back(make_server(pool()));
    EXPECT_EQ(servers.back()->core().schemaVersion(), step.want) << step.want;
  }
  // By now the table says 174, yet servers[2] must still answer 173 and servers[3] "173 (dirty)";
  // a version read per call would give 174 for both.
  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(servers[i]->core().schemaVersion(), steps[i].want) << "held by server " << i;
  }
}

TEST(ServerNoDB, ReadyReportsUnreachableDatabase) {
  // Nothing is expected to listen on port 1 of the loopback address. Opening the pool and building
  // the server must succeed all the same, so neither may insist on a working connection; the
  // connect timeout of 2 seconds bounds the wait if an attempt hangs.
  auto pool = pg::Pool::open("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(pool.ok());
  auto s = make_server(*pool);
  auto rec = run(s->Routes(), {"GET", "/ready", {}});
  EXPECT_EQ(rec.code(), 503);
  EXPECT_EQ(rec.body, "{\"ready\":false,\"reason\":\"database unreachable\",\"role\":\"leader\"}\n");
  // Health stays at 200 without a database, while readiness fails.
  EXPECT_EQ(run(s->Routes(), {"GET", "/health", {}}).code(), 200);
}

class Console : public testing::ConsoleTest {};

// Without a session the guarded pages redirect to the sign-in page and carry the requested path in
// next, percent-encoded: /mfa/verify becomes %2Fmfa%2Fverify.
TEST_F(Console, TheRouteTableCarriesTheIdentityRoutes) {
  Browser a(routes_);
  EXPECT_EQ(a.get("/login").status, 200);
  EXPECT_EQ(a.get("/admin/password").location(), "/login?next=%2Fadmin%2Fpassword");
  EXPECT_EQ(a.get("/mfa/verify").location(), "/login?next=%2Fmfa%2Fverify");
  EXPECT_EQ(a.submit("/logout", http::Values()).status, 303);
}

// Every console page and the sign-in page show the branding without a
// database read of their own: with the table out of reach they still show
// what was last saved.
TEST_F(Console, PagesShowTheBrandingFromMemory) {
  auto owner = seed("owner@example.com", "owner");
  Browser b = signedIn(routes_, owner);
  ASSERT_EQ(b.get("/admin/branding").status, 200);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"csrf", b.csrf},
      {"org_name", "ACME Ops"},
      {"instance_label", "eu-1"},
      {"environment", "staging"},
      {"accent_color", "violet"},
      {"support_contact", "help@acme.example"},
      {"login_notice", "Nur Personal."},
  };
  // The logo part has an empty file name and no bytes, standing for a form sent without choosing a
  // file; the save must accept that and not run it through the image checks as a broken logo.
  ASSERT_EQ(b.send("POST", "/admin/branding", testing::multipartBody(fields, {{"logo", "", "image/png", ""}}),
                   {{"Content-Type", testing::multipartContentType()}})
                .status,
            303);

  // With the table renamed, a query for it by name fails while the saved row survives, so the
  // values below can only come from memory.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding RENAME TO branding_away").ok());
  Answer login = Browser(routes_).get("/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_THAT(login.body, HasSubstr("<p class=\"login-notice\">Nur Personal.</p>"));
  Answer about = b.get("/admin/about");
  ASSERT_EQ(about.status, 200);
  for (const char* want : {"<span class=\"subtitle org-name\" title=\"ACME Ops\">ACME Ops</span>", "env-badge--staging",
                           R"(root.setAttribute("data-accent", "violet");)", "<strong>help@acme.example</strong>"}) {
    EXPECT_THAT(about.body, HasSubstr(want));
  }
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding_away RENAME TO branding").ok());
}

// The notice is the shell's branding, the page the identity feature's.
TEST_F(Console, SignInPageShowsTheBrandingNotice) {
  auto owner = seed("owner@example.com", "owner");
  Browser b = signedIn(routes_, owner);
  ASSERT_EQ(b.get("/admin/branding").status, 200);
  // Posts the whole form with only the notice filled in, so each call also saves the other text
  // fields as empty.
  auto save = [&](const std::string& notice) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"csrf", b.csrf},     {"org_name", ""},        {"instance_label", ""},   {"environment", ""},
        {"accent_color", ""}, {"support_contact", ""}, {"login_notice", notice},
    };
    return b.send("POST", "/admin/branding", testing::multipartBody(fields, {{"logo", "", "image/png", ""}}),
                  {{"Content-Type", testing::multipartContentType()}});
  };
  // One value covers three rules: the outer blanks are trimmed, the inner line break is kept, and
  // the angle brackets are escaped when the page is written.
  ASSERT_EQ(save("  Nur für <autorisiertes>\nPersonal.  ").status, 303);
  Browser visitor(routes_);
  Answer page = visitor.get("/login");
  EXPECT_THAT(page.body, HasSubstr("<p class=\"login-notice\">Nur für &lt;autorisiertes&gt;\nPersonal.</p>"));
  // Also when the sign-in is refused and the page comes again.
  http::Values f;
  f.set("email", "nobody@example.com");
  f.set("password", "wrong");
  Answer refused = visitor.submit("/login", f);
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("Anmeldung nicht möglich."));
  EXPECT_THAT(refused.body, HasSubstr("<p class=\"login-notice\">Nur für &lt;autorisiertes&gt;\nPersonal.</p>"));

  // A notice the browser accepted at its maxlength of 300, with line
  // breaks sent as CR LF, is stored with LF and fits.
  const std::string lines = std::string(149, 'a') + "\r\n" + std::string(150, 'b');
  // As sent, the notice has 149 + 2 + 150 = 301 characters, and 300 once CR LF has become LF. The
  // length must be checked after that conversion, or this save would be refused.
  ASSERT_EQ(save(lines).status, 303);
  auto stored = server_->core().svc().branding().GetBranding(ctx());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LoginNotice, std::string(149, 'a') + "\n" + std::string(150, 'b'));

  // Removed by another writer: gone once this node has read the row again.
  ASSERT_TRUE(pool().exec(ctx(), "DELETE FROM branding").ok());
  // The delete went past the server, whose memory still holds the notice until the row is read
  // again. A missing row is a valid result of that read, not an error, and clears the notice.
  ASSERT_TRUE(server_->shell().branding().refresh(ctx()).ok());
  EXPECT_THAT(visitor.get("/login").body, Not(HasSubstr("login-notice")));
}

// The catch-all and its neighbours over real sockets: the console's whole
// handler behind the HTTP server, asked with the HTTP client.
TEST_F(Console, RootAndCatchAllAnswerEveryPathAndMethod) {
  http::ServerOptions o;
  // Port 0 lets the system pick a free port, so the address is known only after listen() and is
  // read back from the server.
  o.address = "127.0.0.1:0";
  http::Server served(o, routes_);
  ASSERT_TRUE(served.listen().ok());
  const std::string base = "http://" + served.local_address();
  // serve() occupies its thread until shutdown. From here to the join, checks must not leave the
  // test early as ASSERT does: destroying a std::thread that is still joinable terminates the
  // process.
  std::thread serving([&] { (void)served.serve(); });

  const auto owner = seed("owner@example.com", "owner");
  const std::string session = "pellomar_session=" + sessionToken(owner);
  const std::string pending = "pellomar_session=" + sessionToken(owner, true);
  struct Case {
    std::string method, target, cookie;
    int status;
    std::string location;  // 3xx
    std::string allow;     // 405
    std::string body;      // 404
  };
  const std::string notFound = "404 page not found\n";
  // In the rows for "/", a query string is not carried into the redirect, and an unknown token
  // counts as no session. For unknown paths the catch-all answers GET and HEAD with 404 and other
  // methods with 405.
  const Case cases[] = {
      {"GET", "/", "", 303, "/login?next=/admin/dashboard", "", ""},
      {"HEAD", "/", "", 303, "/login?next=/admin/dashboard", "", ""},
      {"GET", "/?from=bookmark", "", 303, "/login?next=/admin/dashboard", "", ""},
      {"GET", "/", "pellomar_session=not-a-token", 303, "/login?next=/admin/dashboard", "", ""},
      {"GET", "/", session, 303, "/admin/dashboard", "", ""},
      // The landing page's guard sends a pending sign-in on to its factor.
      {"GET", "/", pending, 303, "/admin/dashboard", "", ""},
      {"POST", "/", "", 405, "", "GET, HEAD", ""},
      {"GET", "/unknown", "", 404, "", "", notFound},
      {"GET", "/unknown", session, 404, "", "", notFound},
      {"HEAD", "/unknown", "", 404, "", "", ""},
      {"GET", "/admin/unknown/deeper", "", 404, "", "", notFound},
      {"POST", "/unknown", "", 405, "", "GET, HEAD", ""},
      {"DELETE", "/admin/unknown", "", 405, "", "GET, HEAD", ""},
      {"PUT", "/api/v1/unknown", "", 405, "", "GET, HEAD", ""},
      // A path with only a POST route is the catch-all's for GET.
      {"GET", "/logout", "", 404, "", "", notFound},
      // Known routes keep their answers.
      {"GET", "/health", "", 200, "", "", ""},
      {"GET", "/login", "", 200, "", "", ""},
      {"GET", "/admin/users", "", 303, "/login?next=%2Fadmin%2Fusers", "", ""},
      {"POST", "/admin/users", "", 405, "", "GET, HEAD", ""},
      {"POST", "/health", "", 405, "", "GET, HEAD", ""},
      {"GET", "/static", "", 301, "/static/", "", ""},
      {"GET", "/static/", "", 200, "", "", ""},
  };
  // The redirect rows rely on the client handing back the 3xx answer itself instead of following
  // it.
  http::Client client;
  for (const Case& c : cases) {
    // The cookie's name and equals sign take 17 of the 24 characters, so the trace shows only the
    // first 7 of the token.
    SCOPED_TRACE(c.method + " " + c.target + (c.cookie.empty() ? "" : " with " + c.cookie.substr(0, 24)));
    http::ClientRequest req;
    req.method = c.method;
    req.url = base + c.target;
    if (!c.cookie.empty()) req.headers.set("Cookie", c.cookie);
    auto [rctx, cancel] = Context::background().with_timeout(base::seconds(20));
    auto res = client.send(rctx, req);
    if (!res.ok()) {
      // Records the failure and goes on, so the remaining rows still run and the server thread is
      // still joined.
      ADD_FAILURE() << res.error().message();
      continue;
    }
    EXPECT_EQ(res->status, c.status);
    // The header is expected on redirects, 404 and 405 as well, since the middleware chain wraps
    // the whole route table.
    EXPECT_EQ(res->headers.get("X-Frame-Options"), "DENY");
    if (c.status / 100 == 3) {
      EXPECT_EQ(res->headers.get("Location"), c.location);
    }
    if (c.status == 405) {
      EXPECT_EQ(res->headers.get("Allow"), c.allow);
    }
    if (c.status == 404) {
      // HEAD keeps the status and Content-Type of the GET answer but must carry no body.
      EXPECT_EQ(res->body, c.method == "HEAD" ? "" : notFound);
      EXPECT_EQ(res->headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Shutdown lets serve() return, so it has to come before the join, which would otherwise wait
  // forever.
  served.shutdown(base::seconds(2));
  serving.join();
}

}  // namespace
}  // namespace pellomar::api
