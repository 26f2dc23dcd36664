// The audit page, the anchor routes and their guards, through the console's
// route table over a migrated database.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/auditchain/anchor_service.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::CoreTest;
using namespace std::chrono_literals;

using testing::at;
// Fixture for the page and anchor tests. Entries are appended directly to a user's chain with a
// chosen time, then read back through the feature's route table by a signed-in browser, so
// sessions, permissions and form tokens are checked as in a real request.
class AuditPages : public CoreTest {
 protected:
  // Stops when the base SetUp failed fatally, since core_ may then be unset and the next line
  // dereferences it.
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    audit_ = std::make_unique<AuditRoutes>(*core_, pool());
  }
  // audit_ holds a reference to the core, so it is destroyed first.
  void TearDown() override {
    audit_.reset();
    CoreTest::TearDown();
  }
  // Built on each call from the current audit_, so a test that replaces audit_ needs a new handler
  // and browser afterwards.
  http::Handler routes() { return routesOf({audit_->routes()}); }
  Browser as(const authifadapter::testing::SeededUser& u) { return signedIn(routes(), u); }
  void append(const authifadapter::testing::SeededUser& u, std::optional<platform::id::UUID> actor,
              const std::string& action, TimePoint when) {
    auto e = auditchain::Append(ctx(), pool(), u.tenant, actor, action, R"({"n": 1})", "10.0.0.7", when);
    ASSERT_TRUE(e.ok()) << e.error().message();
  }

  std::unique_ptr<AuditRoutes> audit_;
};

TEST_F(AuditPages, PageFiltersAndPages) {
  auto admin = seed("admin@example.com", "admin");
  auto other = seed("other@example.com", "operator", testing::testPasswordHash());
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  // The totals below follow from these three entries: two by the admin on 1 May, at 10:00 and
  // 11:00, and one without an actor on 2 May.
  append(admin, admin.id, "users.create", at(day, 10h));
  append(admin, admin.id, "users.delete", at(day, 11h));
  append(admin, std::nullopt, "retention.prune", at(day + std::chrono::days(1), 9h));

  Browser b = as(admin);
  Answer all = b.get("/admin/audit");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find("Einträge (3)"), std::string::npos);
  EXPECT_NE(all.body.find("users.create"), std::string::npos);
  EXPECT_NE(all.body.find("admin@example.com"), std::string::npos);
  EXPECT_NE(all.body.find("System"), std::string::npos);
  EXPECT_NE(all.body.find("n=1"), std::string::npos);
  EXPECT_NE(all.body.find("10.0.0.7"), std::string::npos);
  EXPECT_NE(all.body.find("/admin/audit/export.csv"), std::string::npos);  // admin may export

  struct Case {
    const char* query;
    int total;
    const char* shows;
    const char* hides;
  };
  // Both dates include their whole day: "to=2024-05-01" keeps the entry of 11:00 that day, which
  // gives 2. Filters combine, so adding the action to a one-day period leaves 1.
  const Case cases[] = {
      {"action=users.delete", 1, "users.delete", "users.create"},
      {"actor=ADMIN%40example.com", 2, "users.create", "retention.prune"},  // e-mail in any case
      {"from=2024-05-02", 1, "retention.prune", "users.create"},
      {"to=2024-05-01", 2, "users.delete", "retention.prune"},
      {"from=2024-05-01&to=2024-05-01&action=users.create", 1, "users.create", "users.delete"},
      {"action=nothing.here", 0, "Keine Audit-Einträge gefunden.", "users.create"},
  };
  for (const Case& c : cases) {
    Answer a = b.get(std::string("/admin/audit?") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_NE(a.body.find(strf("Einträge (%d)", c.total)), std::string::npos) << c.query;
    EXPECT_NE(a.body.find(c.shows), std::string::npos) << c.query;
    // Searched together with the markup of the action's pill, so the name appearing elsewhere on
    // the page does not count as a listed entry.
    EXPECT_EQ(a.body.find(std::string("<span class=\"pill pill-neutral mono\">") + c.hides), std::string::npos)
        << c.query;
  }
  // The actor's UUID matches exactly, in the database's lower-case form.
  Answer byID = b.get("/admin/audit?actor=" + admin.id.str());
  EXPECT_NE(byID.body.find("Einträge (2)"), std::string::npos);

  // One per page, newest first; the links keep the filter and drop per_page.
  Answer p1 = b.get("/admin/audit?per_page=1&action=users.create");
  EXPECT_NE(p1.body.find("Einträge (1)"), std::string::npos);
  EXPECT_EQ(p1.body.find("class=\"pagination\""), std::string::npos);  // a single page has no paging row
  // The period holds two entries. Newest first with one per page, users.delete (11:00) is on page
  // 1 and users.create (10:00) on page 2, which is the last and so has no link to a next one.
  Answer p2 = b.get("/admin/audit?per_page=1&page=2&to=2024-05-01");
  EXPECT_NE(p2.body.find("users.create"), std::string::npos);
  EXPECT_EQ(p2.body.find(">users.delete"), std::string::npos);
  EXPECT_NE(p2.body.find("Seite 2 von 2"), std::string::npos);
  EXPECT_NE(p2.body.find("href=\"/admin/audit?page=1&amp;to=2024-05-01\""), std::string::npos) << p2.body;
  EXPECT_EQ(p2.body.find("Nächste"), std::string::npos);
  // A page past the end is not an error: the total stays 3 and the list is empty.
  Answer beyond = b.get("/admin/audit?per_page=1&page=9");
  EXPECT_NE(beyond.body.find("Einträge (3)"), std::string::npos);
  EXPECT_NE(beyond.body.find("Keine Audit-Einträge gefunden."), std::string::npos);

  // Another tenant's user sees none of it.
  Answer foreign = as(other).get("/admin/audit");
  EXPECT_NE(foreign.body.find("Einträge (0)"), std::string::npos);
}

// Signed-in users without the permission get 403, on the page as on the JSON route, whereas a
// request without a session is redirected. An auditor may read the page.
TEST_F(AuditPages, GuardsFollowThePermissions) {
  auto viewer = seed("viewer@example.com", "viewer");
  auto auditor = seed("auditor@example.com", "auditor");
  EXPECT_EQ(as(viewer).get("/admin/audit").status, 403);
  Answer a = as(auditor).get("/admin/audit");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Browser(routes()).get("/admin/audit").status, 303);  // no session: to the sign-in
  EXPECT_EQ(as(viewer).get("/admin/audit-export/anchors.json").status, 403);
}

TEST_F(AuditPages, AnchorsJSONAndManualAnchor) {
  auto owner = seed("owner@example.com", "owner");
  append(owner, owner.id, "users.create", real_clock().now());

  Browser b = as(owner);
  // Asked before any anchor exists; the answer must be valid JSON even then.
  Answer empty = b.get("/admin/audit-export/anchors.json");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(std::string(empty.headers.get("Content-Type")).find("application/json"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::accept(empty.body)) << empty.body;

  // Without a form token nothing is anchored.
  Answer refused = b.post("/admin/audit-export/anchors/create", http::Values{});
  EXPECT_EQ(refused.status, 403);
  auto none = pool().query(ctx(), "SELECT count(*) FROM audit_chain_anchors");
  ASSERT_TRUE(none.ok()) << none.error().message();
  // Checked in the table as well, because the status 403 alone would not prove that nothing was
  // written.
  EXPECT_EQ(*none->template get<int64_t>(0, 0), 0);

  // Loading a page fills b.csrf, and submit sends that token along, which the plain post above did
  // not.
  b.get("/admin/audit");  // a page that carries the token
  ASSERT_FALSE(b.csrf.empty());
  Answer made = b.submit("/admin/audit-export/anchors/create", http::Values{});
  EXPECT_EQ(made.status, 303);
  EXPECT_FALSE(made.location().empty());
  auto one = pool().query(ctx(), "SELECT count(*) FROM audit_chain_anchors");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one->template get<int64_t>(0, 0), 1);
  // Exceptions are off, so a malformed body gives a discarded value and a failed check instead of
  // ending the test with a throw.
  auto doc = nlohmann::json::parse(b.get("/admin/audit-export/anchors.json").body, nullptr, false);
  EXPECT_FALSE(doc.is_discarded());
  EXPECT_NE(doc.dump().find("\"manual\""), std::string::npos) << doc.dump();
}

// In air-gap mode the anchor's time stamp goes only to an allowed
// authority; one outside the allowlist is recorded as skipped, without a
// request. Nothing listens on port 1, so an attempt would fail instead.
TEST_F(AuditPages, AirGapSkipsATimeStampAuthorityOutsideTheAllowlist) {
  auto owner = seed("owner@example.com", "owner");
  append(owner, owner.id, "user.login", core().clock().now());
  struct Case {
    bool airGap;
    std::vector<std::string> allow;
    std::string status;
  };
  // An entry with host and port is matched by the URL's own, so the second case gets as far as the
  // connection and fails there. Without air gap, the empty list blocks nothing and the attempt
  // fails in the same way.
  const Case cases[] = {
      {true, {"tsa.internal.example"}, "skipped_airgap"},
      {true, {"127.0.0.1:1"}, "failed"},
      {false, {}, "failed"},
  };
  for (const Case& c : cases) {
    config::Config cfg = config();
    cfg.AirGap = c.airGap;
    cfg.AirGapAllow = c.allow;
    cfg.AuditAnchorTSAURL = "http://127.0.0.1:1/tsa";
    // The old routes refer to the old core, so they are destroyed before core_ is replaced, and
    // new ones are built on the new core.
    audit_.reset();
    core_ = makeCore(cfg);
    audit_ = std::make_unique<AuditRoutes>(*core_, pool());
    append(owner, owner.id, "user.login", core().clock().now());
    auto a = audit_->anchors().createAuditAnchor(ctx(), "manual", owner.tenant);
    // The anchor is created in all three cases; trouble with the time stamp shows in TSAStatus and
    // does not make the call fail.
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->TSAStatus, c.status) << c.airGap << " " << a->TSAError;
  }
}

}  // namespace
}  // namespace pellomar::api
