// The wizard end to end: the built program serving on a loopback port,
// driven over HTTP with the token it logged.
#include "internal/setup/wizard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "cmd/setup/tool_testing.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/pg/pool.hpp"
#include "test/support/console_db_testing.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::setupcmd::testing {
namespace {

namespace http = platform::http;

struct Answer {
  int status = 0;
  std::string type;
  std::string location;
  std::string body;
};

class SetupWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = test::TestDatabase::create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }

  void start(const std::string& config) {
    tool_ = std::make_unique<RunningTool>(
        std::vector<std::string>{"-db-url", db_->url(), "-listen", "127.0.0.1:0", "-config", config});
    auto addr = tool_->waitFor(std::regex(R"(\[setup\] Wizard lauscht auf (\S+)\n)"));
    ASSERT_TRUE(addr.has_value()) << tool_->err();
    base_ = "http://" + *addr;
    auto token = tool_->waitFor(std::regex(R"(\[setup\] One-Time-Setup-Token: ([0-9a-f]{64})\n)"));
    ASSERT_TRUE(token.has_value()) << tool_->err();
    token_ = *token;
  }

  Answer call(const std::string& method, const std::string& target, const std::string& form = "",
              const std::string& headerToken = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + target;
    if (!form.empty() || method == "POST") {
      req.headers.set("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    if (!headerToken.empty()) req.headers.set("X-Setup-Token", headerToken);
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
    auto r = client_.send(ctx, req);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return {};
    return Answer{r->status, std::string(r->headers.get("Content-Type")), std::string(r->headers.get("Location")),
                  r->body};
  }
  std::string q() const { return "?token=" + token_; }

  template <class T>
  T value(std::string_view sql) {
    auto v = db_->pool().query_value<T>(ctx_, sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }

  std::unique_ptr<test::TestDatabase> db_;
  std::unique_ptr<RunningTool> tool_;
  std::string base_, token_;
  http::Client client_;
  TempDir dir_;
  Context ctx_ = Context::background();
};

TEST(SetupWizardListen, OnlyLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.2:0", true},
      {"[::1]:8080", true},
      {"0.0.0.0:8080", false},
      {":8080", false},
      {"[::]:8080", false},
      {"192.0.2.1:8080", false},
      {"localhost:8080", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80a", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"", false},
  };
  for (const auto& [addr, ok] : cases) EXPECT_EQ(setup::isLoopbackListenAddress(addr), ok) << addr;
}

TEST_F(SetupWizard, EveryRouteRefusesAWrongOrMissingToken) {
  start(dir_ / "console.env");
  std::string upper = token_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/setup"},        {"POST", "/setup/migrate"}, {"GET", "/setup/admin"},
      {"POST", "/setup/admin"}, {"GET", "/setup/storage"},  {"POST", "/setup/storage"},
      {"GET", "/setup/done"},   {"GET", "/setup/status"},   {"HEAD", "/setup"},
  };
  for (const auto& [method, path] : routes) {
    for (const std::string& suffix :
         std::vector<std::string>{std::string(), "?token=", "?token=" + std::string(64, '0'), "?token=" + upper,
                                  "?token=" + token_ + "0", "?token=" + token_.substr(0, 63)}) {
      SCOPED_TRACE(method + " " + path + suffix);
      auto a = call(method, path + suffix);
      EXPECT_EQ(a.status, 403);
      if (method != "HEAD") {
        EXPECT_EQ(a.body, "Ungültiger oder fehlender Setup-Token.\n");
        EXPECT_EQ(a.type, "text/plain; charset=utf-8");
      }
    }
  }
  // A wrong header token is refused too; nothing ran.
  EXPECT_EQ(call("POST", "/setup/migrate", "", std::string(64, 'a')).status, 403);
  EXPECT_FALSE(value<bool>("SELECT to_regclass('schema_migrations') IS NOT NULL"));
  // The router's own answers for paths and methods it does not know.
  EXPECT_EQ(call("GET", "/other" + q()).status, 404);
  EXPECT_EQ(call("DELETE", "/setup" + q()).status, 405);
  EXPECT_EQ(tool_->stop(SIGINT), 0) << tool_->err();
}

TEST_F(SetupWizard, StepsFromAnEmptyDatabaseToDone) {
  const std::string config = dir_ / "etc/console.env";
  start(config);

  // No schema yet: the start page is the error page, offering the migration.
  auto start0 = call("GET", "/setup" + q());
  EXPECT_EQ(start0.status, 500);
  EXPECT_EQ(start0.type, "text/html; charset=utf-8");
  EXPECT_NE(start0.body.find("Datenbank nicht erreichbar: load setup state: "), std::string::npos) << start0.body;
  EXPECT_NE(start0.body.find("action=\"/setup/migrate?token=" + token_ + "\""), std::string::npos);
  // The status answer is not reachable without the schema either.
  EXPECT_EQ(call("GET", "/setup/status", "", token_).status, 503);

  auto migrate = call("POST", "/setup/migrate" + q());
  EXPECT_EQ(migrate.status, 303);
  EXPECT_EQ(migrate.location, "/setup/admin?token=" + token_);

  // The header alone carries the token.
  auto status = call("GET", "/setup/status", "", token_);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.type, "application/json");
  EXPECT_EQ(status.body, "{\"CompletedAt\":null,\"AdminCreatedAt\":null,\"StorageVerifiedAt\":null}\n");

  auto startPage = call("GET", "/setup" + q());
  EXPECT_EQ(startPage.status, 200);
  EXPECT_NE(startPage.body.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(startPage.body.find("<title>Pellomar Viredevuru — Setup</title>"), std::string::npos);
  EXPECT_NE(startPage.body.find("href=\"/setup/admin?token=" + token_ + "\">Setup starten</a>"), std::string::npos);

  // The completion page before the steps sets no mark.
  auto early = call("GET", "/setup/done" + q());
  EXPECT_EQ(early.status, 200);
  EXPECT_NE(early.body.find("✓ Einrichtung abgeschlossen"), std::string::npos);
  EXPECT_EQ(early.body.find("Admin-Konto erstellt"), std::string::npos);
  EXPECT_TRUE(value<bool>("SELECT completed_at IS NULL FROM setup_state"));

  // Administrator: validation, then creation, then the repeated submit.
  struct Bad {
    std::string form, message;
  };
  for (const auto& b : {Bad{"email=&password=geheim-123", "E-Mail und Passwort sind Pflichtfelder."},
                        Bad{"email=a%40b.c&password=", "E-Mail und Passwort sind Pflichtfelder."},
                        Bad{"email=a%40b.c&password=1234567", "Passwort muss mindestens 8 Zeichen lang sein."}}) {
    auto a = call("POST", "/setup/admin" + q(), b.form);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<div class=\"box err\">" + b.message + "</div>"), std::string::npos) << a.body;
  }
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM users"), 0);
  auto admin = call("POST", "/setup/admin" + q(),
                    "email=Chef%40Example.org&password=geheim-123&display_name=%3Cb%3EChef%3C%2Fb%3E");
  EXPECT_EQ(admin.status, 303) << admin.body;
  EXPECT_EQ(admin.location, "/setup/storage?token=" + token_);
  EXPECT_EQ(value<std::string>("SELECT u.email || '|' || u.display_name || '|' || m.role FROM users u "
                               "JOIN memberships m ON m.user_id = u.id"),
            "chef@example.org|<b>Chef</b>|owner");
  auto twice = call("POST", "/setup/admin" + q(), "email=x%40example.org&password=geheim-123");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "Ein Admin-Konto existiert bereits.\n");
  auto adminForm = call("GET", "/setup/admin" + q());
  EXPECT_NE(adminForm.body.find("Admin-Konto wurde bereits erstellt."), std::string::npos);

  // Storage: a file, a missing path with markup in its name, then a
  // directory to create.
  writeFile(dir_ / "afile", "x");
  auto file = call("POST", "/setup/storage" + q(), "path=" + http::query_escape(dir_ / "afile"));
  EXPECT_EQ(file.status, 200);
  EXPECT_NE(file.body.find("Storage-Preflight fehlgeschlagen: [Pfad ist kein Verzeichnis: " + (dir_ / "afile") + "]"),
            std::string::npos)
      << file.body;
  EXPECT_NE(file.body.find("<div class=\"box err\">\n<strong>Preflight-Ergebnis:</strong>"), std::string::npos);
  EXPECT_NE(file.body.find("Existiert: Ja"), std::string::npos);
  EXPECT_NE(file.body.find("Beschreibbar: Nein"), std::string::npos);

  const std::string evil = dir_ / "<script>alert(1)</script>";
  auto missing = call("POST", "/setup/storage" + q(), "path=" + http::query_escape(evil));
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body.find("<script>alert"), std::string::npos) << "a path reached the page unescaped";
  EXPECT_NE(missing.body.find("Pfad existiert nicht: " + (dir_ / "&lt;script&gt;alert(1)&lt;/script&gt;")),
            std::string::npos)
      << missing.body;
  EXPECT_TRUE(value<bool>("SELECT storage_verified_at IS NULL FROM setup_state"));

  const std::string store = dir_ / "backups/new";
  auto storage = call("POST", "/setup/storage" + q(), "path=" + http::query_escape(store) + "&create=on");
  EXPECT_EQ(storage.status, 303) << storage.body;
  EXPECT_EQ(storage.location, "/setup/done?token=" + token_);
  EXPECT_EQ(fileMode(store) & 0700, 0700);
  EXPECT_EQ(value<std::string>("SELECT path || '|' || status FROM storage_targets"), store + "|preflight_ok");
  EXPECT_EQ(fileMode(config), 0640);
  const auto lines = splitLines(slurp(config));
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[10], "DATABASE_URL=" + db_->url());
  EXPECT_EQ(lines[18], "STORAGE_BASE_PATH=" + store);

  auto done = call("GET", "/setup/done" + q());
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("✓ Admin-Konto erstellt"), std::string::npos);
  EXPECT_NE(done.body.find("✓ Storage verifiziert"), std::string::npos);
  EXPECT_NE(done.body.find("<code>" + config + "</code>"), std::string::npos);
  EXPECT_TRUE(value<bool>("SELECT completed_at IS NOT NULL FROM setup_state"));

  auto after = call("GET", "/setup" + q());
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.location, "/setup/done?token=" + token_);
  auto st = call("GET", "/setup/status" + q());
  EXPECT_TRUE(std::regex_match(st.body, std::regex(R"(\{"CompletedAt":"[0-9T:.-]+Z","AdminCreatedAt":"[^"]+",)"
                                                   R"("StorageVerifiedAt":"[^"]+"\}\n)")))
      << st.body;

  EXPECT_EQ(tool_->stop(SIGTERM), 0) << tool_->err();
}

TEST_F(SetupWizard, ExistingAccountAndUnwritableConfig) {
  // An installation whose schema and administrator exist already.
  auto migrated = test::new_console_database();
  ASSERT_TRUE(migrated.ok()) << migrated.error().message();
  db_ = std::move(migrated).value();
  auto tenant = test::seed_tenant(db_->pool(), ctx_, {.name = "Alt", .email = "t@example.org", .tier = "enterprise"});
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto user = test::seed_user(db_->pool(), ctx_,
                              {.tenant = *tenant, .email = "chef@example.org", .password_hash = "alter-hash"});
  ASSERT_TRUE(user.ok()) << user.error().message();
  writeFile(dir_ / "afile", "x");
  start(dir_ / "afile/console.env");

  auto admin = call("POST", "/setup/admin" + q(), "email=CHEF%40example.org&password=neues-passwort");
  EXPECT_EQ(admin.status, 200);
  EXPECT_NE(admin.body.find("existiert bereits. Es wurde nicht verändert, sein Passwort bleibt unverändert."),
            std::string::npos)
      << admin.body;
  EXPECT_EQ(value<std::string>("SELECT password_hash FROM users"), "alter-hash");
  EXPECT_TRUE(value<bool>("SELECT admin_created_at IS NOT NULL FROM setup_state"));

  // The configuration file cannot be written: the step is not done.
  auto storage = call("POST", "/setup/storage" + q(), "path=" + http::query_escape(dir_ / "store") + "&create=on");
  EXPECT_EQ(storage.status, 500);
  EXPECT_NE(storage.body.find("Config-Datei konnte nicht geschrieben werden: create config dir: "), std::string::npos)
      << storage.body;
  EXPECT_TRUE(value<bool>("SELECT storage_verified_at IS NULL FROM setup_state"));
  call("GET", "/setup/done" + q());
  EXPECT_TRUE(value<bool>("SELECT completed_at IS NULL FROM setup_state"));
  // Standard error is collected by a reader thread: wait for the line.
  EXPECT_TRUE(tool_
                  ->waitFor(std::regex(R"((\[setup\] WARNUNG: Config-Datei konnte nicht geschrieben werden: ))"),
                            base::seconds(10))
                  .has_value())
      << tool_->err();
  EXPECT_EQ(tool_->stop(SIGINT), 0);
}

TEST_F(SetupWizard, AddressInUseIsFatal) {
  start(dir_ / "console.env");
  const std::string addr = base_.substr(std::string("http://").size());
  auto second = runTool({"-db-url", db_->url(), "-listen", addr, "-config", dir_ / "c.env"});
  EXPECT_EQ(second.code, 1);
  ASSERT_FALSE(second.lines().empty());
  EXPECT_EQ(second.lines().back().rfind("Wizard: listen tcp " + addr + ": ", 0), 0u) << second.err;
  EXPECT_EQ(second.err.find("One-Time-Setup-Token"), std::string::npos);
  EXPECT_EQ(tool_->stop(SIGINT), 0);
}

}  // namespace
}  // namespace pellomar::setupcmd::testing
