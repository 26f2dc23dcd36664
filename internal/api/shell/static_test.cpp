/*
 * Checks the public static routes by sending requests, without a session, through the shell's
 * route table behind the middleware chain. The fixture builds that chain anew for each test.
 * Whole-file expectations are read from the same embedded tree the handlers serve, so editing
 * those files does not break them; the table of cases holds the literal fragments that must stay
 * in step with the front end.
 */
#include "internal/api/shell/static.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/core/api_testing.hpp"
#include "internal/api/shell/shell_testing.hpp"
#include "web/static.hpp"

namespace pellomar::api {
namespace {

using ::testing::HasSubstr;
using testing::run;

class StaticRoutes : public testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // After a fatal failure in the base set-up shell_ may be unset, and routes() would dereference
    // it.
    if (HasFatalFailure()) return;
    routes_ = routes();
  }
  http::Handler routes_;
};

// Through the console's whole chain and without a session: the sign-in page
// needs these files before anyone is signed in.
TEST_F(StaticRoutes, ServiceWorkerFromTheRootWithItsHeaders) {
  const std::string worker(*web::StaticFS().read("sw.js"));
  auto root = run(routes_, {"GET", "/sw.js", {}});
  EXPECT_EQ(root.code(), 200);
  EXPECT_EQ(root.body, worker);
  EXPECT_EQ(root.header("Content-Type"), "application/javascript");
  EXPECT_EQ(root.header("Cache-Control"), "no-cache");
  EXPECT_EQ(root.header("Service-Worker-Allowed"), "/");
  EXPECT_EQ(root.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(root.header("Content-Security-Policy").empty());

  // The same bytes under /static/, as a plain static file.
  auto tree = run(routes_, {"GET", "/static/sw.js", {}});
  EXPECT_EQ(tree.code(), 200);
  EXPECT_EQ(tree.body, worker);
  EXPECT_EQ(tree.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(tree.header("Cache-Control"), "");
  EXPECT_EQ(tree.header("Service-Worker-Allowed"), "");
  EXPECT_FALSE(tree.header("ETag").empty());
  EXPECT_EQ(tree.header("X-Content-Type-Options"), "nosniff");

  // The route table names only GET for this path, so HEAD has to reach the same handler and keep
  // its headers.
  auto head = run(routes_, {"HEAD", "/sw.js", {}});
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.header("Service-Worker-Allowed"), "/");
}

// Asked for by browsers of their own accord, also for documents that name
// no icon: the application icon, so no request of a page fails.
TEST_F(StaticRoutes, FaviconIsTheApplicationIcon) {
  auto icon = run(routes_, {"GET", "/favicon.ico", {}});
  EXPECT_EQ(icon.code(), 200);
  EXPECT_EQ(icon.body, std::string(*web::StaticFS().read("icon.svg")));
  EXPECT_EQ(icon.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(run(routes_, {"HEAD", "/favicon.ico", {}}).code(), 200);
}

TEST_F(StaticRoutes, TreeListingRedirectAndMissingFiles) {
  struct Case {
    std::string target;
    int status;
    std::string body_part;
    std::string location;
  };
  // A path with dot segments is answered with a redirect to its cleaned form, not with a lookup in
  // the tree.
  const std::vector<Case> cases = {
      {"/static/", 200, "<a href=\"tokens.css\">tokens.css</a>", ""},
      {"/static", 301, "", "/static/"},
      {"/static/app.js", 200, "pellomar-sidebar", ""},
      {"/static/tokens.css", 200, "--accent: #0b7a4b", ""},
      {"/static/missing.js", 404, "404 page not found", ""},
      {"/static/../internal", 301, "", "/internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rec = run(routes_, {"GET", c.target, {}});
    EXPECT_EQ(rec.code(), c.status);
    // An empty expectation means "not checked", not "must be empty".
    if (!c.body_part.empty()) {
      EXPECT_THAT(rec.body, HasSubstr(c.body_part));
    }
    if (!c.location.empty()) {
      EXPECT_EQ(rec.header("Location"), c.location);
    }
  }
}

TEST_F(StaticRoutes, ConditionalAndRangeRequests) {
  const std::string css(*web::StaticFS().read("tokens.css"));
  auto first = run(routes_, {"GET", "/static/tokens.css", {}});
  ASSERT_EQ(first.code(), 200);
  const std::string tag = first.header("ETag");
  // The next request sends this tag back, so going on without one would prove nothing about
  // revalidation.
  ASSERT_FALSE(tag.empty());

  auto again = run(routes_, {"GET", "/static/tokens.css", {{"If-None-Match", tag}}});
  EXPECT_EQ(again.code(), 304);
  EXPECT_EQ(again.body, "");

  // Both ends of a byte range are inclusive: 0-9 is ten bytes, hence substr(0, 10).
  auto part = run(routes_, {"GET", "/static/tokens.css", {{"Range", "bytes=0-9"}}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body, css.substr(0, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(css.size()));

  // The last byte sits at size - 1, so a range starting at size selects nothing and is refused.
  auto beyond = run(routes_, {"GET", "/static/tokens.css", {{"Range", "bytes=" + std::to_string(css.size()) + "-"}}});
  EXPECT_EQ(beyond.code(), 416);
}

}  // namespace
}  // namespace pellomar::api
