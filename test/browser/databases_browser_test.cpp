// The databases page in headless Chromium (databases.test.mjs) against a
// real console on an installation prepared by the setup tool, with one
// active database whose agent has just been seen, so the page offers
// "Backup jetzt".
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

using BrowserDatabases = browser::ConsoleTest;

TEST_F(BrowserDatabases, RunIndicatorInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto tenant = inst_->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = inst_->db();
  const std::string agent = *tenant + "-browser";
  ASSERT_TRUE(db.exec_params(ctx,
                             "INSERT INTO agents (id, tenant_id, hostname, last_seen_at) VALUES ($1, $2::uuid, "
                             "'db-host', now())",
                             agent, *tenant)
                  .ok());
  ASSERT_TRUE(db.exec_params(ctx,
                             "INSERT INTO databases (tenant_id, name, engine, agent_id) "
                             "VALUES ($1::uuid, 'app', 'postgresql', $2)",
                             *tenant, agent)
                  .ok());
  // A history to draw: three good runs of "app"; "shop" failed its last.
  ASSERT_TRUE(db.exec_params(ctx,
                             "INSERT INTO databases (tenant_id, name, engine, agent_id) "
                             "VALUES ($1::uuid, 'shop', 'mariadb', $2)",
                             *tenant, agent)
                  .ok());
  for (const char* sql : {
           "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes) "
           "SELECT tenant_id, id, 'success', now() - make_interval(days => n), now() - make_interval(days => n), "
           "now() - make_interval(days => n), 1048576 FROM databases, generate_series(1, 3) n "
           "WHERE tenant_id = $1::uuid",
           "INSERT INTO backups (tenant_id, database_id, status, error_message, started_at, completed_at) "
           "SELECT tenant_id, id, 'failed', 'mysqldump: access denied', now() - interval '2 hours', "
           "now() - interval '2 hours' FROM databases WHERE tenant_id = $1::uuid AND name = 'shop'",
       }) {
    auto done = db.exec_params(ctx, sql, *tenant);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  const Status st = browser::runScript("databases.test.mjs", inst_->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
