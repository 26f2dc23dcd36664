// Query parameters that cannot be text (a NUL byte, bytes that are no
// UTF-8) are bad input on every route: the console answers 400 before any
// handler runs, so no list page hands them to the database as a search.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/server_testing.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;

class BadQuery : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
  }
  authifadapter::testing::SeededUser admin;
};

TEST_F(BadQuery, ListSearchesThatAreNoTextAnswer400AndWriteNothing) {
  Browser b = signedIn(routes_, admin);
  const std::string auditRows = "SELECT count(*) FROM audit_log";
  const int64_t auditBefore = value<int64_t>(auditRows);
  struct Case {
    std::string route;  // with the parameter's name and "="
    std::string value;
    int status;
  } cases[] = {
      {"/admin/databases?search=", "%00", 400},
      {"/admin/databases?search=", "shop%00", 400},
      {"/admin/databases?search=", "%FF", 400},
      {"/admin/databases?agent=", "%00", 400},
      {"/admin/databases?status=", "%00", 400},
      {"/admin/audit?actor=", "%00", 400},
      {"/admin/audit?action=", "a%00b", 400},
      {"/admin/audit?action=", "%C3", 400},
      {"/admin/jobs?type=", "%00", 400},
      {"/admin/jobs?status=", "%00", 400},
      {"/admin/activity?level=", "%00", 400},
      {"/admin/dashboard/history.csv?agent_id=", "%00", 400},
      {"/admin/users?error=", "%00", 400},
      {"/admin/databases?x=1&search=", "%00", 400},
      // Text passes, whatever it says.
      {"/admin/databases?search=", "shop", 200},
      {"/admin/databases?search=", "%C3%BC%27%3B--", 200},
      {"/admin/audit?actor=", "ada%40example.com", 200},
      {"/admin/jobs?type=", "backup", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + c.value);
    const Answer a = b.get(c.route + c.value);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    if (c.status == 400) {
      EXPECT_NE(a.body.find("Ungültiger Parameter"), std::string::npos) << a.body.substr(0, 300);
    }
  }
  EXPECT_EQ(value<int64_t>(auditRows), auditBefore);
  // The answer names the parameter, escaped where it is no text itself.
  EXPECT_EQ(b.get("/admin/databases?search=%00").text(),
            "Ungültiger Parameter \"search\": enthält ein NUL-Zeichen oder ungültiges UTF-8.");
  EXPECT_EQ(b.get("/admin/databases?a%00b=1").text(),
            "Ungültiger Parameter \"a\\x00b\": enthält ein NUL-Zeichen oder ungültiges UTF-8.");
}

// The refusal comes before the router: no route of the table is reached
// with such a parameter, whatever its name.
TEST_F(BadQuery, NoRouteIsReachedWithAParameterThatIsNoText) {
  RouteTable table = server_->routeTable();
  for (Route& r : table) {
    r.handler = [](http::ResponseWriter& w, http::Request&) { http::write_text(w, 200, "reached"); };
  }
  http::Router router;
  registerRoutes(router, server_->core(), table);
  const http::Handler h = server_->core().chain(router.handler());
  for (const Route& r : table) {
    const std::string method = testing::methodOf(r.pattern);
    const std::string path = testing::pathOf(r.pattern);
    for (const std::string& query : {"?q=%00", "?%00=1", "?page=1&filter=%FE"}) {
      SCOPED_TRACE(r.pattern + query);
      Browser b(h);
      const Answer a = b.send(method, path + query, "", {});
      EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
      EXPECT_EQ(a.body.find("reached"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pellomar::api
