// The web shell against a real console: an installation prepared by the
// setup tool (schema and first administrator), `pellomar-console serve` on
// a loopback port, then plain HTTP checks of the static routes and the
// browser tests of shell.test.mjs and the walk over every page of
// walk.test.mjs in headless Chromium.
#include <gtest/gtest.h>

#include "internal/platform/http/client.hpp"
#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

namespace http = platform::http;

class BrowserShell : public browser::ConsoleTest {
 protected:
  ConsoleProcess& console() { return inst_->console(); }

  Result<http::ClientResponse> get(const std::string& path,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(10));
    http::ClientRequest req;
    req.url = console().base_url() + path;
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    return client_.send(ctx, req);
  }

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
  ASSERT_TRUE(browser::playwrightInstalled());
  // On a busy machine Chromium alone takes minutes for the file.
  const Status st = browser::runScript("shell.test.mjs", console().base_url(), base::seconds(480));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << console().log();
}

// Every page for each role, language and width; the pages grow with the
// console, so the walk has its own console and budget.
TEST_F(BrowserShell, WalkInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  const Status st = browser::runScript("walk.test.mjs", console().base_url(), base::seconds(1000));
  EXPECT_TRUE(st.ok()) << "browser walk: " << st.error().message() << "\nconsole log:\n" << console().log();
}

}  // namespace
}  // namespace pellomar::e2e
