/*
 * Exercises the route table from both sides: registration and listing are called directly, while
 * dispatch is checked by sending raw HTTP requests to a TestServer that runs the table's handler.
 * Small handlers write a route-specific prefix and the captured parameters, so a response body
 * tells which route ran and with what. The shared table has a "GET /" catch-all, which shapes many
 * expectations: an unknown path is a 200 for GET and a 405 for other methods, and a 404 needs a
 * table without it.
 */
#include "internal/platform/http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/http/server_testing.hpp"

namespace pellomar::platform::http {
namespace {

using ::testing::HasSubstr;
using testing::RawResponse;
using testing::TestServer;

// Writes the prefix followed by the "id" and "filename" parameters, whichever are set. A job
// request for 42 gives "job:42", which proves the route and the captured value in one comparison.
Handler say(std::string prefix) {
  return [prefix](ResponseWriter& w, Request& r) {
    std::string body = prefix;
    if (auto id = r.path_param("id"); !id.empty()) body += std::string(id);
    if (auto f = r.path_param("filename"); !f.empty()) body += std::string(f);
    (void)w.write(body);
  };
}

// A table shaped like the console's: a GET catch-all, a static subtree,
// parameters next to literals, and paths with only some methods.
Router console_like() {
  Router r;
  // Echoes the path, so that a request that fell through to the catch-all can be told from one
  // that reached its own route.
  r.must_handle("GET /", [](ResponseWriter& w, Request& req) { (void)w.write("root:" + req.path()); });
  // "/static" is 7 characters long, so "/static/css/app.css" is served as "/css/app.css" and the
  // subtree root as "/".
  r.must_handle("GET /static/", [](ResponseWriter& w, Request& req) {
    // Serve the subtree below its prefix, as the static file handler does.
    Request sub = req.with_path(req.path().substr(7), req.raw_path().substr(7));
    (void)w.write("static:" + sub.path());
  });
  r.must_handle("GET /health", say("health"));
  r.must_handle("POST /logout", say("logout"));
  r.must_handle("GET /admin/users", say("users"));
  r.must_handle("GET /admin/jobs/{id}", say("job:"));
  r.must_handle("GET /admin/jobs/{id}/proof.pdf", say("proof:"));
  r.must_handle("GET /api/v1/agent/pitr/wal/{filename}", say("wal-get:"));
  r.must_handle("PUT /api/v1/agent/pitr/wal/{filename}", say("wal-put:"));
  // Registered after the {filename} route on purpose of the lookup rule: the literal is tried
  // first whatever the order of registration.
  r.must_handle("GET /api/v1/agent/pitr/wal/segments", say("segments"));
  r.must_handle("DELETE /api/v1/agent/pitr/basebackups/{id}/upload", say("abort:"));
  return r;
}

// One request and its expected answer. The body is compared only for a 200 to a method other than
// HEAD, the location only for a 301 and the allow list only for a 405; fields left empty for other
// statuses are not checked.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;      // for 2xx: exact body
  std::string location;  // for 301
  std::string allow;     // for 405
};

TEST(RouterTest, DispatchesByTheRouteTableRules) {
  Router router = console_like();
  TestServer srv(router.handler());
  // The Allow lists follow from the tries that match. A POST to the wal/x path matches GET and
  // PUT, HEAD is added because of GET, and sorting gives "GET, HEAD, PUT". On the upload path only
  // DELETE has a route of its own, but the catch-all adds GET and with it HEAD. In the targets a
  // doubled backslash is a single one on the wire.
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "root:/", "", ""},
      {"GET", "/no/such/page", 200, "root:/no/such/page", "", ""},
      {"GET", "/health", 200, "health", "", ""},
      // Only GET is registered: other methods get 405 listing GET and HEAD.
      {"POST", "/admin/users", 405, "", "", "GET, HEAD"},
      // GET / names every path, so any other method on an unknown path,
      // and on "/" itself, is a 405; HEAD goes to the catch-all like GET.
      {"DELETE", "/unknown", 405, "", "", "GET, HEAD"},
      {"POST", "/unknown/deeper/", 405, "", "", "GET, HEAD"},
      {"PUT", "/", 405, "", "", "GET, HEAD"},
      {"PATCH", "/admin/unknown", 405, "", "", "GET, HEAD"},
      {"OPTIONS", "/no/such/page", 405, "", "", "GET, HEAD"},
      {"POST", "/", 405, "", "", "GET, HEAD"},
      {"HEAD", "/no/such/page", 200, "", "", ""},
      {"HEAD", "/", 200, "", "", ""},
      // An empty parameter segment names no route but the catch-all.
      {"POST", "/admin/jobs/", 405, "", "", "GET, HEAD"},
      // A path with only a POST route falls to the GET catch-all.
      {"GET", "/logout", 200, "root:/logout", "", ""},
      {"POST", "/logout", 200, "logout", "", ""},
      // Subtree root without its slash, with and without a query.
      {"GET", "/static", 301, "", "/static/", ""},
      {"GET", "/static?v=3", 301, "", "/static/?v=3", ""},
      {"GET", "/static/", 200, "static:/", "", ""},
      {"GET", "/static/css/app.css", 200, "static:/css/app.css", "", ""},
      // Parameters next to literals, and an empty parameter segment.
      {"GET", "/admin/jobs/42", 200, "job:42", "", ""},
      {"GET", "/admin/jobs/42/proof.pdf", 200, "proof:42", "", ""},
      {"GET", "/admin/jobs/", 200, "root:/admin/jobs/", "", ""},
      {"GET", "/admin/jobs/a%2Fb", 200, "job:a/b", "", ""},
      // A literal beats a parameter in the same position.
      {"GET", "/api/v1/agent/pitr/wal/segments", 200, "segments", "", ""},
      {"GET", "/api/v1/agent/pitr/wal/000000010000000000000001", 200, "wal-get:000000010000000000000001", "", ""},
      {"PUT", "/api/v1/agent/pitr/wal/x", 200, "wal-put:x", "", ""},
      {"POST", "/api/v1/agent/pitr/wal/x", 405, "", "", "GET, HEAD, PUT"},
      {"DELETE", "/api/v1/agent/pitr/basebackups/b1/upload", 200, "abort:b1", "", ""},
      {"PUT", "/api/v1/agent/pitr/basebackups/b1/upload", 405, "", "", "DELETE, GET, HEAD"},
      // Unclean paths go to their clean form, keeping the query.
      {"GET", "/admin/jobs//proof.pdf", 301, "", "/admin/jobs/proof.pdf", ""},
      {"GET", "/admin/./users", 301, "", "/admin/users", ""},
      {"GET", "/admin/jobs/../users?a=b", 301, "", "/admin/users?a=b", ""},
      {"GET", "/admin/jobs/%2e%2e", 301, "", "/admin", ""},
      {"POST", "/admin//users", 301, "", "/admin/users", ""},
      // One hop when the clean form is a subtree root without its slash.
      {"GET", "//static", 301, "", "/static/", ""},
      // A redirect never names another host: browsers read "\\" as "/".
      {"GET", "/./\\evil.example", 301, "", "/%5Cevil.example", ""},
      {"GET", "/./%5Cevil.example", 301, "", "/%5Cevil.example", ""},
      {"GET", "/.//\\evil.example?x=1", 301, "", "/%5Cevil.example?x=1", ""},
      {"GET", "/a/..//evil.example", 301, "", "/evil.example", ""},
      {"GET", "/static/./\\x", 301, "", "/static/%5Cx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const bool head = c.method == "HEAD";
    // Each request declares an empty body, whatever its method. The last argument marks a HEAD
    // request, whose answer declares a length but carries no body to read.
    auto r = testing::roundtrip(srv.address(),
                                c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", head);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // Holds for HEAD cases that land on the catch-all, as those in the table do: "/no/such/page"
    // has 13 characters, which with "root:" makes a length of 18. A HEAD case for another route
    // would need its own expectation.
    if (c.status == 200 && head) {
      // The catch-all's GET answer, without its body.
      EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(("root:" + c.target).size()));
    } else if (c.status == 200) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.status == 301) {
      EXPECT_EQ(r->headers.get("Location"), c.location);
    }
    if (c.status == 405) {
      EXPECT_EQ(r->headers.get("Allow"), c.allow);
      // The body is the status text plus the line feed that write_text() adds.
      EXPECT_EQ(r->body, "Method Not Allowed\n");
      EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouterTest, HeadAnswersLikeGetWithoutBody) {
  Router router = console_like();
  TestServer srv(router.handler());
  for (std::string path : {"/health", "/admin/jobs/7"}) {
    SCOPED_TRACE(path);
    auto get = testing::roundtrip(srv.address(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The HEAD request and the GET after it share this one connection. Stray body bytes after the
    // HEAD answer would be read as the start of the next answer and spoil it.
    testing::RawConn c(srv.address());
    ASSERT_TRUE(c.send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").ok());
    // The argument tells the reader that this answer has no body despite its Content-Length.
    auto head = c.read(true);
    ASSERT_TRUE(get.ok() && head.ok());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(get->body.size()));
    // Nothing follows the header: the next request's answer comes next.
    ASSERT_TRUE(c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").ok());
    auto again = c.read();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->body, get->body);
  }
}

// Without a catch-all no trie matches the path under any method, so the Allow list is empty and
// dispatch answers 404 instead of 405.
TEST(RouterTest, UnknownPathWithoutCatchAllIs404) {
  Router r;
  r.must_handle("GET /health", say("ok"));
  TestServer srv(r.handler());
  auto res = testing::roundtrip(srv.address(), "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(res->headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, PatternWithoutMethodAnswersEveryMethodButYieldsToMethods) {
  Router r;
  r.must_handle("/hook", say("any"));
  r.must_handle("GET /hook", say("get"));
  TestServer srv(r.handler());
  // GET finds its own trie first, while POST and PATCH have none and fall to the methodless one.
  // The empty text for HEAD is a placeholder; that case checks the length instead.
  for (auto [method, want] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "get"}, {"POST", "any"}, {"PATCH", "any"}, {"HEAD", ""}}) {
    SCOPED_TRACE(method);
    auto res = testing::roundtrip(srv.address(), method + " /hook HTTP/1.1\r\nHost: x\r\n\r\n", method == "HEAD");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    if (method == "HEAD") {
      EXPECT_EQ(res->headers.get("Content-Length"), "3");  // GET's body, "get"
    } else {
      EXPECT_EQ(res->body, want);
    }
  }
}

// Each case registers its patterns in order and expects the last to be refused with a message
// containing the given text. "GET /a/c/{y}" after "GET /a/{x}/b" is more specific in the second
// segment and more general in the third, so the two overlap, on "/a/c/b" for one. "/admin" after
// "GET /" is wider in method but narrower in path, which is an overlap as well.
TEST(RouterTest, RefusesBadAndConflictingPatterns) {
  struct Case {
    std::vector<std::string> patterns;  // the last one must fail
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"GET /a", "GET /a"}, "conflicts"},
      {{"GET /a/{x}", "GET /a/{y}"}, "conflicts"},
      {{"GET /a/{x}/b", "GET /a/c/{y}"}, "neither is more specific"},
      {{"GET /", "/admin"}, "neither is more specific"},
      {{"GET /a/{x}/c", "GET /a/b/{y}"}, "neither is more specific"},
      {{"GET /static/", "GET /static/"}, "conflicts"},
      {{"GET"}, "no path"},
      {{"GET admin"}, "must begin with"},
      {{"GET /a/{"}, "whole segment"},
      {{"GET /a/x{y}"}, "whole segment"},
      {{"GET /a/{1x}"}, "invalid parameter name"},
      {{"GET /a/{x}/{x}"}, "duplicate parameter"},
      {{"GET /a//b"}, "empty segment"},
      {{"GET /a/../b"}, "dot segment"},
      {{"G(T /a"}, "invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.back());
    Router r;
    // Registers all but the last pattern; for a case with a single pattern the loop does not run.
    for (size_t i = 0; i + 1 < c.patterns.size(); ++i) ASSERT_TRUE(r.handle(c.patterns[i], say("")).ok());
    Status st = r.handle(c.patterns.back(), say(""));
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
  }
  // Patterns where one is more specific coexist.
  Router ok;
  // Any two of these are either disjoint or ordered. "GET /a/{x}/c" and "GET /a/b/{y}/d" differ in
  // length and share no path, "HEAD /a/b" is narrower than "GET /a/b", and "POST /a/{x}" shares no
  // method with the others.
  for (std::string p :
       {"GET /", "GET /a/", "GET /a/b", "GET /a/{x}", "HEAD /a/b", "GET /a/{x}/c", "POST /a/{x}", "GET /a/b/{y}/d"}) {
    EXPECT_TRUE(ok.handle(p, say("")).ok()) << p;
  }
}

// EXPECT_DEATH runs the block in a child process and matches the text against what that process
// writes to standard error, so the test program itself survives the fatal exit.
TEST(RouterDeathTest, MustHandleEndsTheProcessOnAConflict) {
  EXPECT_DEATH(
      {
        Router r;
        r.must_handle("GET /a", say(""));
        r.must_handle("GET /a", say(""));
      },
      "conflicts with pattern");
}

TEST(RouterTest, ListsWhatIsRegisteredInOrder) {
  EXPECT_TRUE(Router().routes().empty());
  Router r = console_like();
  // Options that differ from the defaults show that they are stored with their own route; the loop
  // below checks that the earlier routes kept the defaults.
  ASSERT_TRUE(r.handle("POST /upload", say(""), {.body_limit = 7, .inactivity_timeout = base::seconds(3)}).ok());
  // A refused pattern is not listed.
  EXPECT_FALSE(r.handle("GET /health", say("")).ok());
  EXPECT_FALSE(r.handle("bad", say("")).ok());
  const auto listed = r.routes();
  // Stops the test here if the list is too short, since the lines below index into it.
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(listed.front().pattern, "GET /");
  EXPECT_EQ(listed[1].pattern, "GET /static/");
  // The two refused patterns came after this one, so finding it last shows that neither was added.
  EXPECT_EQ(listed.back().pattern, "POST /upload");
  EXPECT_EQ(listed.back().options.body_limit, 7u);
  EXPECT_EQ(listed.back().options.inactivity_timeout, base::seconds(3));
  for (size_t i = 0; i + 1 < listed.size(); ++i) {
    EXPECT_EQ(listed[i].options.body_limit, kDefaultBodyLimit) << listed[i].pattern;
    EXPECT_EQ(listed[i].options.inactivity_timeout, Duration::zero()) << listed[i].pattern;
    // Compares each pair once, so a pattern listed twice would fail.
    for (size_t j = i + 1; j < listed.size(); ++j) EXPECT_NE(listed[i].pattern, listed[j].pattern);
  }
}

TEST(RouterTest, DeclaredBodyAboveTheRouteLimitIs413) {
  Router r;
  // Set by the handler through a reference; it is declared before the server and so outlives it.
  bool ran = false;
  r.must_handle("POST /small", [&](ResponseWriter& w, Request&) {
    ran = true;
    w.write_header(204);
  });
  r.must_handle(
      "PUT /big",
      [](ResponseWriter& w, Request& req) {
        // Asks for as much as possible, which leaves the route's own limit as the bound under
        // test.
        auto body = req.read_body(SIZE_MAX);
        (void)w.write(body.ok() ? std::to_string(body->size()) : body.error().message());
      },
      RouteOptions{.body_limit = 4 << 20});
  TestServer srv(r.handler());
  // Declares 2000000 bytes but sends none: the answer must come from the declared length alone.
  // The case relies on the default limit being smaller than that.
  auto res = testing::roundtrip(srv.address(), "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 413);
  EXPECT_FALSE(ran);

  // The same length as was refused above, this time really sent, so only the route's limit makes
  // the difference.
  const std::string body(2000000, 'b');
  res = testing::roundtrip(srv.address(), "PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + body);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "2000000");
}

}  // namespace
}  // namespace pellomar::platform::http
