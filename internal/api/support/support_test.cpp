// The support page, the bundle download and the diagnosis page through the
// feature's route table over a migrated database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/support/support_routes.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/setup/migrations.hpp"
#include "test/support/pg_cluster.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;

using testing::Answer;
using testing::Browser;

// Drives the support handlers as a browser would and checks status, headers, page text and audit
// rows. The fixture writes a log and a console.env, builds a core over that configuration, and
// keeps a SupportRoutes that refers to the core, so the two are replaced and torn down in a fixed
// order. Tests seed a user, sign in through as() and send requests. One test uses a pool that
// reaches no server, and a derived fixture stops a real server in mid-test, because a dead
// database gives a different answer with and without the route table.
class Support : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal assertion in the base set-up returns from that function only, so without this check
    // the rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    logDir_ = configDir_ + "/logs";
    std::filesystem::create_directories(logDir_);
    std::ofstream(logDir_ + "/console.log") << "2026/01/01 started, SESSION_SECRET=abc\n";
    // bundleConfig() looks for exactly this file name in the configuration directory. The password
    // "pw" here and the "abc" in the log are the values the download test expects to find blacked
    // out.
    std::ofstream(configDir_ + "/console.env") << "DATABASE_URL=postgres://app:pw@db/console\n";
    // config() copies logDir_, so the core that the tests use is built after the path is set.
    rebuild(config());
  }
  void TearDown() override {
    // SupportRoutes holds a reference to the core, so it goes before the base class tears down.
    support_.reset();
    std::filesystem::remove_all(logDir_);
    ::unlink((configDir_ + "/console.env").c_str());
    CoreTest::TearDown();
  }
  config::Config config() override {
    config::Config c = CoreTest::config();
    c.LogDir = logDir_;
    return c;
  }
  // Replaces the core and the routes together. The old routes go first because they refer to the
  // old core, and a Browser made before the call is bound to those old routes, so call as() again
  // afterwards.
  void rebuild(config::Config c) {
    support_.reset();
    core_ = makeCore(std::move(c));
    support_ = std::make_unique<SupportRoutes>(*core_);
  }
  Browser as(const authifadapter::testing::SeededUser& u) { return signedIn(routesOf({support_->routes()}), u); }
  // Counts the tenant's audited downloads. A failed query gives -1, which fails an expectation of
  // 0 as well as one of 1. The details are read only when a row exists, so `details` otherwise
  // keeps its value.
  int64_t downloads(const UUID& tenant, std::string* details = nullptr) {
    auto n = pool().query_value<int64_t>(
        ctx(), "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = 'support.bundle.download'",
        tenant.str());
    if (details != nullptr && n.ok() && *n > 0) {
      *details = *pool().query_value<std::string>(
          ctx(), "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = 'support.bundle.download'",
          tenant.str());
    }
    return n.ok() ? *n : -1;
  }

  std::string logDir_;
  std::unique_ptr<SupportRoutes> support_;
};

TEST_F(Support, OwnerDownloadsARedactedBundleAndTheDownloadIsAudited) {
  auto owner = seed("owner@example.com", "owner");
  Browser b = as(owner);
  const Answer page = b.get("/admin/support");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("href=\"/admin/support/bundle.zip\""), std::string::npos);
  EXPECT_NE(page.body.find("Support-Bundle herunterladen"), std::string::npos);
  EXPECT_NE(page.body.find("Der Abruf wird im Audit-Log protokolliert."), std::string::npos);
  EXPECT_NE(page.body.find("Support-Bundle für Rückfragen an den Hersteller."), std::string::npos);

  const Answer a = b.get("/admin/support/bundle.zip");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  // The handler declares the length from the spooled file's end before it sends anything, so a
  // mismatch here means a body that was cut short.
  EXPECT_EQ(a.headers.get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_TRUE(std::regex_match(std::string(a.headers.get("Content-Disposition")),
                               std::regex(R"(attachment; filename="support-bundle-\d{8}-\d{6}\.zip")")))
      << a.headers.get("Content-Disposition");

  // The body is a whole archive with the secrets blacked out.
  const std::string zip = configDir_ + "/got.zip";
  std::ofstream(zip, std::ios::binary) << a.body;
  platform::proc::Command test{.argv = {"unzip", "-tq", zip}, .stdout_mode = platform::proc::Stdio::Null};
  EXPECT_TRUE(platform::proc::run(ctx(), test).ok());
  // The bundle stores console.env under the name config.env. With -p the contents come out without
  // headers, so the expected text is the two files back to back.
  platform::proc::Command show{.argv = {"unzip", "-p", zip, "config.env", "logs/console.log"},
                               .stdout_mode = platform::proc::Stdio::Pipe};
  auto p = platform::proc::Process::start(show);
  ASSERT_TRUE(p.ok());
  // The pipe is drained before the wait: a child blocked on a full pipe would never exit.
  auto shown = platform::io::read_all(*p->stdout_pipe(), 1 << 20);
  ASSERT_TRUE(p->wait(ctx()).ok());
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(*shown,
            "DATABASE_URL=postgres://app:[REDACTED]@db/console\n2026/01/01 started, SESSION_SECRET=[REDACTED]\n");
  ::unlink(zip.c_str());

  std::string details;
  EXPECT_EQ(downloads(owner.tenant, &details), 1);
  // The whole object is compared, so a further member in the audit details fails the test too.
  EXPECT_EQ(nlohmann::json::parse(details), nlohmann::json({{"bytes", a.body.size()}}));
}

// A HEAD of the download describes it and stops there: no bundle is
// collected and no download recorded.
TEST_F(Support, HeadOfTheBundleBuildsAndRecordsNothing) {
  auto owner = seed("owner@example.com", "owner");
  Browser b = as(owner);
  const Answer h = b.send("HEAD", "/admin/support/bundle.zip", "", {});
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(h.headers.get("Cache-Control"), "no-store");
  EXPECT_TRUE(std::regex_match(std::string(h.headers.get("Content-Disposition")),
                               std::regex(R"(attachment; filename="support-bundle-\d{8}-\d{6}\.zip")")))
      << h.headers.get("Content-Disposition");
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(downloads(owner.tenant), 0);
  // The download itself is still recorded.
  EXPECT_EQ(b.get("/admin/support/bundle.zip").status, 200);
  EXPECT_EQ(downloads(owner.tenant), 1);
}

TEST_F(Support, PagesNeedSystemRead) {
  auto viewer = seed("viewer@example.com", "viewer");
  Browser b = as(viewer);
  for (const char* path : {"/admin/support", "/admin/support/bundle.zip", "/admin/doctor"}) {
    EXPECT_EQ(b.get(path).status, 403) << path;
  }
  // The guard refuses before the handler runs, so no audit row may exist.
  EXPECT_EQ(downloads(viewer.tenant), 0);
}

TEST_F(Support, DiagnosisReportsTheChecks) {
  auto owner = seed("owner@example.com", "owner");
  const Answer a = as(owner).get("/admin/doctor");
  ASSERT_EQ(a.status, 200) << a.body;
  // The air-gap check reports "ok" whether the guard is on or off, so all checks can pass with
  // outgoing connections allowed.
  for (const char* want : {"Alle Prüfungen bestanden.", "Verbindung hergestellt.", "sauber.",
                           "Inaktiv: ausgehende Verbindungen sind erlaubt.", "href=\"/admin/support\"",
                           "Live-Prüfung dieser Instanz: Datenbank, Schema und ausgehende Verbindungen."}) {
    EXPECT_NE(a.body.find(want), std::string::npos) << want;
  }
  // The number is left open, so a new migration does not break the test.
  EXPECT_TRUE(std::regex_search(a.body, std::regex(R"(Version \d+, sauber\.)")));

  // Air-gap mode as the installed guard enforces it.
  config::Config c = config();
  c.AirGap = true;
  rebuild(c);
  const Answer airGap = as(owner).get("/admin/doctor");
  ASSERT_EQ(airGap.status, 200);
  EXPECT_NE(airGap.body.find("Aktiv: ausgehende Verbindungen sind gesperrt."), std::string::npos);
  // A guard that does not enforce it makes the page say so.
  core_->SetEgress(egress::Guard::New(false, {}, nullptr));
  // The core is not rebuilt here: runDoctorChecks() asks it for the guard on each request, so the
  // swapped guard shows at once.
  EXPECT_NE(as(owner).get("/admin/doctor").body.find("Inaktiv: ausgehende Verbindungen sind erlaubt."),
            std::string::npos);
}

TEST_F(Support, DiagnosisWithTheDatabaseDown) {
  // A core whose pool reaches no server; the page is asked directly, since
  // no session could be checked either.
  auto dead = platform::pg::Pool::open("postgres://app:pw@127.0.0.1:1/console");
  // Opening the pool succeeds although nothing can be reached through it; the failure first shows
  // in the checks.
  ASSERT_TRUE(dead.ok());
  auto core = ServerCore::New(*dead, config(), configDir_, BuildInfo{});
  ASSERT_TRUE(core.ok());
  SupportRoutes routes(**core);
  const auto checks = routes.runDoctorChecks(ctx());
  // A failed check does not stop the later ones, so the list keeps its three entries in their
  // fixed order.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].Name, "Datenbank");
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_EQ(checks[1].Detail, "Schema-Version nicht lesbar.");
  EXPECT_EQ(checks[2].Status, "ok");
  Browser b([&](http::ResponseWriter& w, http::Request& r) { routes.handleDoctorPage(w, r); });
  const Answer a = b.get("/admin/doctor");
  // Asked directly, the handler answers 200 and reports the failures in its table. The 503 belongs
  // to handleDoctorPageWithoutDatabase.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("Verbindung fehlgeschlagen — Details im Support-Bundle."), std::string::npos);
  EXPECT_NE(a.body.find("banner--warn"), std::string::npos);
  EXPECT_NE(a.body.find("Mindestens eine Prüfung ist nicht in Ordnung."), std::string::npos);
}

// A console over a PostgreSQL server of the test's own, which the test
// stops under it.
class SupportOwnServer : public Support {
 protected:
  Result<std::unique_ptr<test::TestDatabase>> new_database() override {
    PLM_ASSIGN_OR_RETURN(server_, test::PgCluster::start());
    PLM_ASSIGN_OR_RETURN(auto db, test::TestDatabase::create_on(server_->url()));
    PLM_TRY(setup::RunMigrations(db->url()));
    return db;
  }
  // Restarts a server that a failing test left stopped, so the base tear-down finds its database.
  // The server itself goes last, and it is null when it never started.
  void TearDown() override {
    if (server_ != nullptr && stopped_) {
      EXPECT_TRUE(server_->start_again().ok());
    }
    Support::TearDown();
    server_.reset();
  }
  // The assertion leaves only this function, and stopped_ then stays false, so the tear-down does
  // not restart a server that was not stopped.
  void stop() {
    ASSERT_TRUE(server_->stop().ok());
    stopped_ = true;
  }

  std::unique_ptr<test::PgCluster> server_;
  bool stopped_ = false;
};

TEST_F(SupportOwnServer, TheDiagnosisPageSaysWhatToRunWhileTheDatabaseIsDown) {
  auto owner = seed("owner@example.com", "owner");
  Browser b = as(owner);
  // Shows that the session works while the database is up, so the 503 below comes from the stop
  // alone.
  ASSERT_EQ(b.get("/admin/doctor").status, 200);
  stop();

  struct Case {
    std::string query, lang, unreachable, run, offers;
  };
  // The English texts hold &#39; because the page escapes the apostrophe.
  const Case cases[] = {
      {"", "de", "Die Datenbank der Konsole ist nicht erreichbar.", "Führen Sie auf dem Server der Konsole aus:",
       "Der Befehl braucht die Datenbank nicht: Er schreibt ein Support-Bundle"},
      {"?lang=en", "en", "The console&#39;s database cannot be reached.",
       "Run on the console&#39;s server:", "The command does not need the database: it writes a support bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    const Answer a = b.get("/admin/doctor" + c.query);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    EXPECT_NE(a.body.find("<html lang=\"" + c.lang + "\">"), std::string::npos) << a.body;
    for (const std::string& want : {c.unreachable, c.run, c.offers,
                                    std::string("<code>pellomar-console doctor --output=support-bundle.zip</code>")}) {
      EXPECT_NE(a.body.find(want), std::string::npos) << want << "\n" << a.body;
    }
  }
  // Without a session nothing is asked of the database, and nothing is
  // shown: the sign-in comes first.
  Browser anonymous(routesOf({support_->routes()}));
  EXPECT_EQ(anonymous.get("/admin/doctor").status, 303);
  // Other pages keep their plain refusal.
  EXPECT_EQ(b.get("/admin/support").status, 500);

  // Back up, the page runs its checks again.
  ASSERT_TRUE(server_->start_again().ok());
  // Without this the tear-down would start a server that is already running.
  stopped_ = false;
  const Answer back = b.get("/admin/doctor");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_NE(back.body.find("Verbindung hergestellt."), std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
