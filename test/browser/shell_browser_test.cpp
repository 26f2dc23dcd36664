// The web shell against a real console: an installation prepared by the
// setup tool (schema and first administrator), `pellomar-console serve` on
// a loopback port, then plain HTTP checks of the static routes and the
// browser tests of shell.test.mjs in headless Chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/http/client.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/e2e/console_process.hpp"
#include "test/support/pg_fixture.hpp"

#ifndef PELLOMAR_SETUP_BINARY
#error "PELLOMAR_SETUP_BINARY must name the setup program"
#endif

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace proc = platform::proc;

constexpr const char* kEmail = "owner@browser.test";
constexpr const char* kPassword = "Browser-Passwort-2026";

class BrowserShell : public test::PgTest {
 protected:
  void SetUp() override {
    test::PgTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/pellomar-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string password_file = dir_ + "/admin-password";
    std::ofstream(password_file) << kPassword << "\n";

    // The installation as an operator makes it.
    proc::Command setup;
    setup.argv = {PELLOMAR_SETUP_BINARY,
                  "-mode",
                  "cli",
                  "-db-url",
                  db().url(),
                  "-config",
                  config(),
                  "-admin-email",
                  kEmail,
                  "-admin-name",
                  "Browser Test",
                  "-admin-password-file",
                  password_file,
                  "-storage-path",
                  dir_ + "/backups"};
    setup.stdout_mode = proc::Stdio::Null;
    auto [sctx, scancel] = Context::background().with_timeout(base::seconds(120));
    auto st = proc::run(sctx, setup);
    ASSERT_TRUE(st.ok()) << "setup tool: " << st.error().message();

    // Plain HTTP on loopback, so the session cookie may not be Secure.
    auto c = ConsoleProcess::start(db().url(), {{"CONFIG_PATH", config()}, {"PELLOMAR_INSECURE_COOKIES", "1"}});
    ASSERT_TRUE(c.ok()) << c.error().message();
    console_ = std::move(*c);
  }
  void TearDown() override {
    console_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    test::PgTest::TearDown();
  }
  std::string config() const { return dir_ + "/console.env"; }

  Result<http::ClientResponse> get(const std::string& path,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(10));
    http::ClientRequest req;
    req.url = console_->base_url() + path;
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    return client_.send(ctx, req);
  }

  std::string dir_;
  std::unique_ptr<ConsoleProcess> console_;
  http::Client client_;
};

// Over the wire, without a session: what the browser relies on before it
// has signed in.
TEST_F(BrowserShell, StaticRoutesOverHTTP) {
  auto worker = get("/sw.js");
  ASSERT_TRUE(worker.ok()) << worker.error().message();
  EXPECT_EQ(worker->status, 200);
  EXPECT_EQ(worker->headers.get("Service-Worker-Allowed"), "/");
  EXPECT_EQ(worker->headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(worker->headers.get("Content-Type"), "application/javascript");
  EXPECT_NE(worker->body.find("pellomar-shell-v2"), std::string::npos);

  auto css = get("/static/tokens.css");
  ASSERT_TRUE(css.ok()) << css.error().message();
  ASSERT_EQ(css->status, 200);
  const std::string tag(css->headers.get("ETag"));
  ASSERT_FALSE(tag.empty());

  auto part = get("/static/tokens.css", {{"Range", "bytes=3-12"}});
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, css->body.substr(3, 10));
  EXPECT_EQ(part->headers.get("Content-Range"), "bytes 3-12/" + std::to_string(css->body.size()));

  auto cached = get("/static/tokens.css", {{"If-None-Match", tag}});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->body, "");

  auto missing = get("/static/nothing.js");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(BrowserShell, ShellInChromium) {
  const std::string dir = PELLOMAR_BROWSER_DIR;
  ASSERT_TRUE(fs::exists(dir + "/node_modules/playwright-core"))
      << "playwright-core is not installed (run: npm ci --prefix " << dir << ")";
  std::vector<std::string> env = proc::environ_copy();
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_BASE_URL", console_->base_url());
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_EMAIL", kEmail);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_PASSWORD", kPassword);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_ARTIFACTS", PELLOMAR_BROWSER_ARTIFACTS);
  // node applies --test-timeout to the file as a whole, and on a busy
  // machine Chromium alone takes minutes for it: well inside the 420 s below.
  proc::Command node;
  node.argv = {"node", "--test", "--test-reporter=spec", "--test-timeout=360000", dir + "/shell.test.mjs"};
  node.env = std::move(env);
  node.dir = dir;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(420));
  auto st = proc::run(ctx, node);
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << console_->log();
}

}  // namespace
}  // namespace pellomar::e2e
