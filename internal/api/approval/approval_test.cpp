// The approval page and its forms through the console's route table over a
// migrated database: decisions and what they run, failed runs and running
// again, solo mode, scopes, and the page's texts, rows and banners.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/database_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::ApprovalRequest;
using authifadapter::testing::SeededUser;
using testing::Answer;
using testing::Browser;

// A plain byte search: a text must stand in the page exactly as it is rendered, case included.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Holds just the handler's own fields, not the form token. So the same form is refused with 403
// when sent by post, and reaches the handler when sent by submit.
http::Values approvalForm(std::initializer_list<std::pair<std::string, std::string>> f) {
  http::Values v;
  for (const auto& [k, val] : f) v.add(k, val);
  return v;
}

// A null retention_days counts as absent, so that row falls through to the table count. 30.0 is
// printed as 30 while 7.5 keeps its fraction. An array, broken JSON and the empty string all give
// an empty line instead of an error.
TEST(ApprovalTexts, DetailsSummary) {
  const struct {
    const char* details;
    const char* want;
  } cases[] = {
      {R"({"retention_days": 30, "gfs_daily": 7})", "Aufbewahrung: 30 Tage"},
      {R"({"retention_days": 30.0})", "Aufbewahrung: 30 Tage"},
      {R"({"retention_days": 7.5})", "Aufbewahrung: 7.5 Tage"},
      {R"({"retention_days": null, "tables": [{}, {}, {}]})", "Tabellen: 3"},
      {R"({"tables": [{"schema": "public", "table": "a"}, {}, {}]})", "Tabellen: 3"},
      {R"({"kind": "drill"})", ""},
      {"{}", ""},
      {"", ""},
      {"[1, 2]", ""},
      {"{not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(approvalDetailsSummary("de", c.details), c.want) << c.details;
  EXPECT_EQ(approvalDetailsSummary("en", R"({"retention_days": 14})"), "Retention: 14 days");
}

// A drill restores into a throwaway database: its label must not read as
// an overwrite of the database itself.
TEST(ApprovalTexts, ActionLabels) {
  EXPECT_EQ(approvalActionLabel("de", "drill"), "DR-Drill (Wiederherstellung in eine Wegwerf-Datenbank)");
  EXPECT_EQ(approvalActionLabel("en", "drill"), "DR drill (restore into a throwaway database)");
  EXPECT_EQ(approvalActionLabel("de", "restore_overwrite"), "Restore-Overwrite");
  // An action without a label comes back unchanged, so a request of a newly registered action
  // still shows something on the page.
  EXPECT_EQ(approvalActionLabel("en", "something_new"), "something_new");
}

TEST(ApprovalTexts, EnabledValues) {
  // Trimming touches the ends and not the middle: " on " becomes "on" and counts, "o n" stays as
  // it is and does not. "yes" is not among the accepted words and leaves the mode off.
  const std::pair<const char*, bool> cases[] = {{"on", true},   {"TRUE", true}, {" on ", true}, {"1", true},
                                                {"True", true}, {"yes", false}, {"off", false}, {"", false},
                                                {"0", false},   {"o n", false}};
  // The quotes in the failure message make the empty and the blank-padded values visible.
  for (const auto& [v, want] : cases) EXPECT_EQ(approvalEnabledValue(v), want) << "\"" << v << "\"";
}

TEST(ApprovalTexts, Notices) {
  // The flag picks the lookup, because the two code sets overlap: "solo" has a different text in
  // each, "self" exists only as an error and "approved" only as a success. An unknown code such as
  // "<script>" gives an empty text and is not echoed, so the query cannot put words on the page.
  const struct {
    bool success;
    const char* code;
    const char* want;
  } cases[] = {
      {true, "requested", "Freigabe-Antrag erstellt. Ein zweiter Admin muss die Aktion bestätigen."},
      {true, "approved", "Antrag wurde freigegeben und die Aktion ausgeführt."},
      {true, "rejected", "Antrag wurde abgelehnt."},
      {true, "cancelled", "Antrag wurde zurückgezogen."},
      {true, "solo", "Einstellung gespeichert."},
      {true, "executed", "Aktion wurde ausgeführt."},
      {true, "self", ""},
      {false, "self", "Sie können Ihren eigenen Antrag nicht freigeben."},
      {false, "self_reason", "Für eine Selbstfreigabe ist eine Begründung erforderlich."},
      {false, "decide", "Freigabe konnte nicht entschieden werden."},
      {false, "decided", "Der Antrag ist nicht mehr offen (bereits entschieden oder zurückgezogen)."},
      {false, "cancel", "Antrag konnte nicht zurückgezogen werden."},
      {false, "solo", "Einstellung konnte nicht gespeichert werden."},
      {false, "execute",
       "Antrag wurde freigegeben, die Aktion ist aber fehlgeschlagen. Details unter „Entschiedene Anträge“."},
      {false, "execute_busy", "Die Aktion wird gerade ausgeführt."},
      {false, "scope", "Keine Berechtigung für diese Datenbank (Scope)."},
      {false, "approved", ""},
      {false, "<script>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.success ? approvalSuccessText("de", c.code) : approvalErrorText("de", c.code), c.want) << c.code;
  }
  EXPECT_EQ(approvalErrorText("en", "decided"), "The request is no longer open (already decided or withdrawn).");
}

TEST(ApprovalTexts, RowFlags) {
  const platform::id::UUID requester = *platform::id::UUID::random();
  const platform::id::UUID other = *platform::id::UUID::random();
  // The three requests are built by copying, so the requester and status must be set before each
  // copy: `failed` takes the requester from `pending`, and `executed` takes the approved status
  // from `failed`.
  ApprovalRequest pending;
  pending.RequesterID = requester;
  pending.Status = "pending";
  ApprovalRequest failed = pending;
  failed.Status = "approved";
  failed.ExecutionStatus = "failed";
  ApprovalRequest executed = failed;
  executed.ExecutionStatus = "executed";
  const struct {
    const char* name;
    // A reference to one of the three locals above, which outlive the table.
    const ApprovalRequest& req;
    approvalViewer viewer;
    // Deciding needs "approval.manage" and either another user's request or possible
    // self-approval; withdrawing needs just to be the requester; running again needs
    // "approval.manage" and a failed run. For example, {requester, true, true} on the pending
    // request may decide, withdraw and self-approve, but has nothing to run again.
    bool decide, cancel, selfApprove, execute;
  } cases[] = {
      // Owner and admin both hold "approval.manage"; the operator does not.
      {"owner or admin, another's request", pending, {other, true, false}, true, false, false, false},
      {"operator, another's request", pending, {other, false, false}, false, false, false, false},
      {"operator, own request", pending, {requester, false, false}, false, true, false, false},
      {"requester, solo with one admin", pending, {requester, true, true}, true, true, true, false},
      {"requester, solo with two admins", pending, {requester, true, false}, false, true, false, false},
      {"failed run, manager", failed, {other, true, false}, false, false, false, true},
      {"failed run, operator", failed, {other, false, false}, false, false, false, false},
      {"executed run", executed, {other, true, false}, false, false, false, false},
  };
  for (const auto& c : cases) {
    // A fresh row for each case, so that a flag set by one case cannot carry over into the next.
    approvalRow row;
    applyApprovalFlags(row, c.req, c.viewer);
    EXPECT_EQ(row.CanDecide, c.decide) << c.name;
    EXPECT_EQ(row.CanCancel, c.cancel) << c.name;
    EXPECT_EQ(row.CanSelfApprove, c.selfApprove) << c.name;
    EXPECT_EQ(row.CanExecute, c.execute) << c.name;
  }
}

// Fixture with one tenant, its single admin a_ and two databases. Requests are filed straight
// through the store, while decisions, withdrawals and runs go through the forms, so the tests
// exercise the routes and then check the database. Members added by a test join the same tenant,
// which matters for solo mode because it depends on the number of active admins.
class ApprovalPage : public testing::CoreTest {
 protected:
  void SetUp() override {
    // The base comes first: core_ and the pool used below are set up by it.
    CoreTest::SetUp();
    // A fatal assertion in the base's SetUp returns from that function alone, so without this
    // check the lines below would go on with a core that may not exist.
    if (HasFatalFailure()) return;
    approval_ = std::make_unique<ApprovalRoutes>(*core_);
    // Must precede the databases, which are seeded into this user's tenant.
    a_ = seed("a@example.com", "admin");
    app_ = seed_database({.tenant = a_.tenant, .name = "app"});
    sales_ = seed_database({.tenant = a_.tenant, .name = "sales"});
  }
  void TearDown() override {
    // The routes hold a reference to the core, so they must go before the base tears it down.
    approval_.reset();
    CoreTest::TearDown();
  }
  // Adding an "admin" here ends self-approval for the tenant even with solo mode on, since that
  // needs exactly one active admin. Tests that rely on it must call this afterwards.
  SeededUser member(const std::string& email, const std::string& role) {
    auto u = authifadapter::testing::seedUser(pool(), ctx(), email, testing::testPasswordHash(), role, a_.tenant);
    EXPECT_TRUE(u.ok());
    return *u;
  }
  // Each call gives a separate browser with its own cookies. An empty `lang` sets no language
  // cookie, and the page then comes in German.
  Browser as(const SeededUser& u, const std::string& lang = "") {
    Browser b = signedIn(routesOf({approval_->routes()}), u);
    if (!lang.empty()) b.jar["lang"] = lang;
    b.get("/admin/approval");  // a page that carries the form token
    return b;
  }
  // Takes the resource as free text and any action, so a test can file what a later run has to
  // refuse, such as the resource "app" or an action without an executor. If filing fails, the
  // failure is recorded and a default id returned, because the result holds no request to read.
  platform::id::UUID file(const SeededUser& by, const nlohmann::json& details, const std::string& action,
                          const std::string& resource) {
    auto r =
        core().svc().approvals().CreateApprovalRequest(ctx(), by.tenant, by.id, action, "database", resource, details);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->ID : platform::id::UUID();
  }
  // The day count is not checked on filing: 40000 is stored like any other value and is refused
  // when the action runs.
  platform::id::UUID retention(const SeededUser& by, int64_t days, const platform::id::UUID& db) {
    return file(by, {{"retention_days", days}, {"gfs_daily", 7}, {"gfs_weekly", 0}, {"gfs_monthly", 0}},
                "retention_change", db.str());
  }
  // The redirect tells a refused decision (error=self, self_reason, scope or decided) from one
  // that was stored but whose action then failed (error=execute).
  Answer decide(Browser& b, const platform::id::UUID& id, const std::string& decision, const std::string& reason = "") {
    return b.submit("/admin/approval/decide",
                    approvalForm({{"request_id", id.str()}, {"decision", decision}, {"reason", reason}}));
  }
  // Reads the request afresh on every call, so it must be called again after a form to see the
  // change. The id must belong to a_'s tenant, since the result is used without a check.
  ApprovalRequest stored(const platform::id::UUID& id) {
    return *core().svc().approvals().GetApproval(ctx(), a_.tenant, id);
  }
  // Has no tenant filter, so it can also read a database of another tenant, as the test on
  // unusable resources does.
  int64_t retentionDays(const platform::id::UUID& db) {
    return *pool().query_value<int64_t>(ctx(), "SELECT retention_days FROM databases WHERE id = $1", db);
  }
  // The tenant's audit actions in chain order.
  std::vector<std::string> audited() {
    auto rows = pool().query(ctx(), "SELECT action FROM audit_log WHERE tenant_id = $1 ORDER BY id", a_.tenant);
    std::vector<std::string> out;
    for (const auto row : *rows) out.push_back(*row.get<std::string>(0));
    return out;
  }
  // Takes the newest entry of the action, so it must be read before a later run writes another.
  // Without an entry it returns JSON null, which matches none of the expected objects. Comparing
  // parsed JSON makes key order and spacing irrelevant.
  nlohmann::json auditDetails(const std::string& action) {
    auto d = pool().query_value<std::string>(
        ctx(), "SELECT details::text FROM audit_log WHERE action = $1 ORDER BY id DESC LIMIT 1", action);
    return d.ok() ? nlohmann::json::parse(*d) : nlohmann::json();
  }

  // A pointer because the routes need the core, which exists only once SetUp has run.
  std::unique_ptr<ApprovalRoutes> approval_;
  SeededUser a_;
  platform::id::UUID app_, sales_;
};

TEST_F(ApprovalPage, GuardsAndFormErrorsChangeNothing) {
  const SeededUser viewer = member("viewer@example.com", "viewer");
  const SeededUser b = member("b@example.com", "admin");
  const auto id = retention(a_, 14, app_);
  // The starting value is read, not assumed, so the test does not depend on the default retention.
  const int64_t before = retentionDays(app_);
  Browser v = as(viewer);
  EXPECT_EQ(v.get("/admin/approval").status, 403);

  Browser bb = as(b);
  // The sender is a second admin and the fields are valid, so the missing form token is what stops
  // this request; with the token it would have approved the change.
  Answer noToken = bb.post("/admin/approval/decide",
                           approvalForm({{"request_id", id.str()}, {"decision", "approved"}, {"reason", ""}}));
  EXPECT_EQ(noToken.status, 403);
  // Each decide row has one wrong field: "approve" with a valid id, then a bad id with a valid
  // decision. Malformed fields are answered with 400 and a plain text, not with a redirect to a
  // banner.
  const struct {
    const char* path;
    http::Values form;
    const char* text;
  } bad[] = {
      {"/admin/approval/decide", approvalForm({{"request_id", id.str()}, {"decision", "approve"}}),
       "Ungültige Entscheidung."},
      {"/admin/approval/decide", approvalForm({{"request_id", "nope"}, {"decision", "approved"}}),
       "Ungültige Antrag-ID."},
      {"/admin/approval/cancel", approvalForm({{"request_id", ""}}), "Ungültige Antrag-ID."},
      {"/admin/approval/execute", approvalForm({{"request_id", "x"}}), "Ungültige Antrag-ID."},
  };
  for (const auto& c : bad) {
    Answer a = bb.submit(c.path, c.form);
    EXPECT_EQ(a.status, 400) << c.path;
    EXPECT_EQ(a.text(), c.text) << c.path;
  }
  EXPECT_EQ(stored(id).Status, "pending");
  EXPECT_EQ(retentionDays(app_), before);
  // Covers the refused posts and also shows that filing through the store writes no audit entry,
  // which the exact lists in the next test rely on.
  EXPECT_TRUE(audited().empty());
}

TEST_F(ApprovalPage, ApprovalRunsTheChangeAndAFailedRunCanBeRepeated) {
  // A second admin is needed because a_ files the requests and may not decide them.
  const SeededUser b = member("b@example.com", "admin");
  const auto ok = retention(a_, 14, app_);
  Browser bb = as(b);
  Answer approved = decide(bb, ok, "approved", "passt");
  EXPECT_EQ(approved.location(), "/admin/approval?result=approved");
  EXPECT_EQ(retentionDays(app_), 14);
  EXPECT_EQ(stored(ok).ExecutionStatus, "executed");
  // The decision is audited before the run, as an entry of its own, so it stays on record whatever
  // becomes of the action.
  EXPECT_EQ(audited(), (std::vector<std::string>{"approval.decide", "approval.execute.retention_change"}));
  EXPECT_EQ(auditDetails("approval.decide"),
            (nlohmann::json{
                {"request_id", ok.str()}, {"decision", "approved"}, {"reason", "passt"}, {"self_approved", false}}));
  EXPECT_EQ(auditDetails("approval.execute.retention_change"),
            (nlohmann::json{{"request_id", ok.str()}, {"database_id", app_.str()}, {"status", "executed"}}));
  // Once executed, it is not run again.
  EXPECT_EQ(bb.submit("/admin/approval/execute", approvalForm({{"request_id", ok.str()}})).status, 409);

  // 40000 lies above the limit of 36500, so the approval is stored and the run then fails. That
  // leaves Status "approved" beside ExecutionStatus "failed".
  const auto tooLong = retention(a_, 40000, app_);
  EXPECT_EQ(decide(bb, tooLong, "approved").location(), "/admin/approval?error=execute");
  const ApprovalRequest failed = stored(tooLong);
  EXPECT_EQ(failed.Status, "approved");
  EXPECT_EQ(failed.ExecutionStatus, "failed");
  EXPECT_EQ(failed.ExecutionError, "retention_days muss zwischen 0 und 36500 liegen");
  // Still the 14 days of the first request: the failed run changed nothing.
  EXPECT_EQ(retentionDays(app_), 14);
  // A failure is audited under one fixed name with the action in its details, whereas a success
  // carries the action in the name itself.
  EXPECT_EQ(auditDetails("approval.execute_failed"),
            (nlohmann::json{{"request_id", tooLong.str()},
                            {"action", "retention_change"},
                            {"error", "retention_days muss zwischen 0 und 36500 liegen"}}));
  const std::string page = bb.get("/admin/approval?error=execute").body;
  EXPECT_TRUE(has(page, "nicht ausgeführt")) << page;
  EXPECT_TRUE(has(page, "retention_days muss zwischen 0 und 36500 liegen"));
  EXPECT_TRUE(has(page, "Erneut ausführen"));
  EXPECT_TRUE(has(page, "Details unter „Entschiedene Anträge“"));
  // The run uses the stored details again, so it meets the same limit and fails again. What counts
  // is that a failed request is still accepted for a run, unlike the executed one above.
  EXPECT_EQ(bb.submit("/admin/approval/execute", approvalForm({{"request_id", tooLong.str()}})).location(),
            "/admin/approval?error=execute");
  EXPECT_EQ(retentionDays(app_), 14);
  // A failed run does not reopen the decision: the request stays approved and cannot be rejected
  // afterwards.
  EXPECT_EQ(decide(bb, tooLong, "rejected").location(), "/admin/approval?error=decided");
  EXPECT_TRUE(has(bb.get("/admin/approval?error=decided").body, "Der Antrag ist nicht mehr offen"));
}

TEST_F(ApprovalPage, RunsFailOnAResourceOrActionTheyCannotServe) {
  const SeededUser b = member("b@example.com", "admin");
  const auto otherTenantsDB = seed_database({.tenant = seed_tenant(), .name = "fremd"});
  // A foreign database and one that does not exist give the same line, so the answer does not
  // reveal that another tenant's id exists. The "no executor" row names a valid database, so that
  // the action alone is at fault. A null `line` marks the row whose run succeeds.
  const struct {
    const char* name;
    platform::id::UUID id;
    const char* line;
  } cases[] = {
      {"not a uuid", file(a_, {{"retention_days", 3}}, "retention_change", "app"), "Ungültige Ressource."},
      {"another tenant's database", retention(a_, 3, otherTenantsDB), "Datenbank nicht gefunden."},
      {"no such database", retention(a_, 3, *platform::id::UUID::random()), "Datenbank nicht gefunden."},
      {"no executor", file(a_, nlohmann::json::object(), "delete", app_.str()),
       "Aktion wird von dieser Version nicht ausgeführt."},
      {"non-numeric value", file(a_, {{"retention_days", "x"}}, "retention_change", app_.str()), nullptr},
  };
  Browser bb = as(b);
  for (const auto& c : cases) {
    const std::string where = decide(bb, c.id, "approved").location();
    if (c.line == nullptr) {
      // A non-numeric value reads as 0, a valid policy.
      EXPECT_EQ(where, "/admin/approval?result=approved") << c.name;
      continue;
    }
    EXPECT_EQ(where, "/admin/approval?error=execute") << c.name;
    EXPECT_EQ(stored(c.id).ExecutionError, c.line) << c.name;
  }
  EXPECT_EQ(retentionDays(otherTenantsDB), retentionDays(sales_));  // untouched, as the default
}

// The order matters: a_ must stay the only admin until its own request is approved, and `limited`
// joins after that.
TEST_F(ApprovalPage, SoloModeAndScopes) {
  const auto mine = retention(a_, 21, app_);
  Browser a = as(a_);
  // Alone and solo mode off: blocked, and the own row cannot be decided.
  std::string page = a.get("/admin/approval").body;
  EXPECT_TRUE(has(page, "Antrag blockiert:")) << page;
  EXPECT_TRUE(has(page, "Offene Freigaben (1)"));
  // A reason is given, so the refusal can only come from deciding one's own request and not from a
  // missing reason.
  EXPECT_EQ(decide(a, mine, "approved", "x").location(), "/admin/approval?error=self");

  EXPECT_EQ(a.submit("/admin/approval/solo", approvalForm({{"enabled", "on"}})).location(),
            "/admin/approval?result=solo");
  page = a.get("/admin/approval").body;
  EXPECT_FALSE(has(page, "Antrag blockiert:"));
  EXPECT_TRUE(has(page, "Begründung (Pflicht)"));
  // Blanks do not count as a reason. The refusal leaves the request pending, which is why the same
  // one can be approved two lines further down.
  EXPECT_EQ(decide(a, mine, "approved", "  ").location(), "/admin/approval?error=self_reason");
  EXPECT_EQ(stored(mine).Status, "pending");
  EXPECT_EQ(decide(a, mine, "approved", "Wartungsfenster").location(), "/admin/approval?result=approved");
  EXPECT_TRUE(stored(mine).SelfApproved);
  EXPECT_EQ(retentionDays(app_), 21);
  EXPECT_TRUE(has(a.get("/admin/approval").body, "selbst freigegeben"));

  // A member limited to `sales` may not decide a request for `app`.
  const SeededUser limited = member("limited@example.com", "admin");
  // The scope row is what limits this member; admins without one, as in the other tests, decide
  // for any database of the tenant. Fatal on failure, because without the row the refusal below
  // could not happen.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_id) "
                               "VALUES ($1, $2, $3)",
                               limited.id, a_.tenant, sales_)
                  .ok());
  const auto forApp = retention(a_, 5, app_);
  Browser l = as(limited);
  EXPECT_EQ(decide(l, forApp, "approved").location(), "/admin/approval?error=scope");
  // The scope is checked before the decision is stored, so another admin can still decide this
  // request.
  EXPECT_EQ(stored(forApp).Status, "pending");
  EXPECT_TRUE(has(l.get("/admin/approval?error=scope").body, "Keine Berechtigung für diese Datenbank (Scope)."));
  const auto forSales = retention(a_, 5, sales_);
  // Same member, same kind of request, other database: this shows that the refusal above came from
  // the scope and not from the role.
  EXPECT_EQ(decide(l, forSales, "approved").location(), "/admin/approval?result=approved");
}

TEST_F(ApprovalPage, OneRunAtATimePerRequest) {
  const SeededUser b = member("b@example.com", "admin");
  Browser first = as(b);
  // Signed in beforehand, so that the executor below can post with it at once.
  Browser second = as(b);
  int runs = 0;
  std::string duringRun;
  // The executor captures locals by reference. It runs inside the decide call further down, while
  // they are still alive.
  approval_->registerExecutor("probe", [&](const http::Request&, const adminSession&, const ApprovalRequest& req,
                                           const authifadapter::DatabaseRow&) {
    ++runs;
    // A second post while this run holds the request.
    duringRun = second.submit("/admin/approval/execute", approvalForm({{"request_id", req.ID.str()}})).location();
    return approvalOutcome{.Executed = true};
  });
  const auto id = file(a_, nlohmann::json::object(), "probe", app_.str());
  EXPECT_EQ(decide(first, id, "approved").location(), "/admin/approval?result=approved");
  EXPECT_EQ(duringRun, "/admin/approval?error=execute_busy");
  // The refused post did not reach the executor, so the counter stays at one.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stored(id).ExecutionStatus, "executed");
}

TEST_F(ApprovalPage, ThePageInBothLanguages) {
  // An operator can withdraw an own request but decide none, so one page shows both the row texts
  // and the absence of the manager's forms.
  const SeededUser b = member("b@example.com", "operator");
  retention(a_, 30, app_);
  const auto withdrawn = retention(b, 7, sales_);
  Browser bb = as(b);
  // Moves the operator's request to the decided list, which leaves a_'s request as the one counted
  // in "(1)".
  EXPECT_EQ(bb.submit("/admin/approval/cancel", approvalForm({{"request_id", withdrawn.str()}})).location(),
            "/admin/approval?result=cancelled");
  const struct {
    const char* lang;
    std::vector<std::string> texts;
  } cases[] = {
      {"de",
       {"Freigaben", "Offene Freigaben (1)", "Retention-Änderung", "Aufbewahrung: 30 Tage", "Eigener Antrag",
        "<code>app</code>", "Entschiedene Anträge", "abgebrochen", "Antrag wurde zurückgezogen.", "—"}},
      {"en",
       {"Approvals", "Pending approvals (1)", "Retention change", "Retention: 30 days", "Own request",
        "<code>app</code>", "Decided requests", "Request withdrawn."}},
  };
  for (const auto& c : cases) {
    Browser v = as(b, c.lang);
    const Answer page = v.get("/admin/approval?result=cancelled");
    // Fatal, so that an error page gives one clear failure and not one for each missing text.
    ASSERT_EQ(page.status, 200) << page.body;
    for (const std::string& t : c.texts) EXPECT_TRUE(has(page.body, t)) << c.lang << ": " << t;
    // The operator holds no "approval.manage": no solo card, no decision form.
    EXPECT_FALSE(has(page.body, "/admin/approval/solo")) << c.lang;
    EXPECT_FALSE(has(page.body, "value=\"approved\"")) << c.lang;
  }
}

}  // namespace
}  // namespace pellomar::api
