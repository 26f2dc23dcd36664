// The approval page in headless Chromium (approval.test.mjs) against a real
// console on an installation prepared by the setup tool, with requests in
// every state the page shows: pending from another administrator, approved
// and executed, approved with a failed action, and self-approved.
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

using BrowserApproval = browser::ConsoleTest;

// Seeds the requests straight into the database, so their states are set without any approval or
// retention change being carried out, then lets the page script check what is shown.
TEST_F(BrowserApproval, ApprovalPageInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  // This limit covers the seeding queries only; the page script has its own 180 seconds.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto tenant = inst_->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = inst_->db();
  auto owner = db.query_value<std::string>(ctx, "SELECT id::text FROM users WHERE email = $1",
                                           std::string(Installation::kAdminEmail));
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  // A second administrator is needed because a request approved by its own requester counts as a
  // different case. The user row alone carries no role; the membership inserted next does.
  auto second = db.query_value<std::string>(
      ctx,
      "INSERT INTO users (tenant_id, email, display_name) VALUES ($1::uuid, 'zweit@e2e.test', 'Zweite Admin') "
      "RETURNING id::text",
      *tenant);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(db.exec_params(ctx,
                             "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1::uuid, $2::uuid, 'admin')",
                             *second, *tenant)
                  .ok());
  auto app = db.query_value<std::string>(
      ctx, "INSERT INTO databases (tenant_id, name, engine) VALUES ($1::uuid, 'app', 'postgresql') RETURNING id::text",
      *tenant);
  ASSERT_TRUE(app.ok()) << app.error().message();
  // One request per state, oldest first.
  const struct {
    // Refers to the ids held in owner and second, so those results must outlive the table.
    const std::string& requester;
    const char* status;
    // Null while nobody has decided. In the self-approved row it points to the requester's own id.
    const std::string* approver;
    const char* execution;
    const char* error;
    bool self;
    // The retention asked for, in days. The failed row's 40000 lies outside the 0 to 36500 named
    // in its error text.
    int days;
  } rows[] = {
      {*owner, "approved", &*second, "executed", "", false, 14},
      {*owner, "approved", &*second, "failed", "retention_days muss zwischen 0 und 36500 liegen", false, 40000},
      {*owner, "approved", &*owner, "executed", "", true, 21},
      {*second, "pending", nullptr, "", "", false, 30},
  };
  // Age in hours, counted down once per row: the four rows are created 4, 3, 2 and 1 hours ago,
  // which makes the pending request the newest.
  int age = static_cast<int>(std::size(rows));
  for (const auto& r : rows) {
    // An empty optional is stored as NULL, so the pending row has no approver and only the
    // self-approved row has a reason. The decision time likewise stays NULL while the status is
    // pending.
    auto n = db.exec_params(
        ctx,
        "INSERT INTO approval_requests (tenant_id, requester_id, approver_id, action, resource_type, resource_id, "
        "details, status, reason, created_at, decided_at, self_approved, execution_status, execution_error) "
        "VALUES ($1::uuid, $2::uuid, $3::uuid, 'retention_change', 'database', $4, "
        "jsonb_build_object('retention_days', $5::int), $6, $7, now() - make_interval(hours => $8::int), "
        "CASE WHEN $6 = 'pending' THEN NULL ELSE now() END, $9::bool, $10, $11)",
        *tenant, r.requester, r.approver ? std::optional<std::string>(*r.approver) : std::nullopt, *app, r.days,
        std::string(r.status), r.self ? std::optional<std::string>("Wartungsfenster") : std::nullopt, age--, r.self,
        std::string(r.execution), std::string(r.error));
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  const Status st = browser::runScript("approval.test.mjs", inst_->console().base_url(), base::seconds(180));
  // The console is a separate program, so its log is added to the failure message to show the
  // server's side.
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
