// The cockpit in headless Chromium (cockpit.test.mjs) against a real
// console on an installation prepared by the setup tool, with one online
// agent, a database never backed up (overdue) and one whose last backup
// failed (retryable).
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

using BrowserCockpit = browser::ConsoleTest;

TEST_F(BrowserCockpit, StripAndActionsInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto tenant = inst_->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = inst_->db();
  const std::string agent = *tenant + "-cockpit";
  for (const char* sql : {
           "INSERT INTO agents (id, tenant_id, hostname, last_seen_at) VALUES ($1, $2::uuid, 'db-host', now())",
           "INSERT INTO databases (tenant_id, name, engine, agent_id) VALUES ($2::uuid, 'app', 'postgresql', $1)",
           "INSERT INTO databases (tenant_id, name, engine, agent_id) VALUES ($2::uuid, 'gone', 'postgresql', $1)",
           "INSERT INTO backups (database_id, tenant_id, status, error_message, started_at) "
           "SELECT id, tenant_id, 'failed', 'database not found', now() - interval '10 minutes' FROM databases "
           "WHERE tenant_id = $2::uuid AND name = 'gone' AND agent_id = $1",
       }) {
    auto st = db.exec_params(ctx, sql, agent, *tenant);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  const Status st = browser::runScript("cockpit.test.mjs", inst_->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
