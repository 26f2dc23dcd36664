// The activity feed in headless Chromium (activity.test.mjs) against a real
// console whose database runs on a PostgreSQL server of this test's own, so
// that the test may stop and start it under the running console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"
#include "test/support/pg_cluster.hpp"

namespace pellomar::e2e {
namespace {

TEST(BrowserActivity, FeedInChromium) {
  ASSERT_TRUE(playwrightInstalled()) << kPlaywrightMissing;
  auto cluster = test::PgCluster::start();
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  auto inst = Installation::prepare((*cluster)->url());
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->start_console().ok());
  auto tenant = (*inst)->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();

  // Events of four sources; the database's name is markup the page must
  // show as text.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  const char* seeds[] = {
      "WITH d AS (INSERT INTO databases (tenant_id, name, engine) VALUES ($1::uuid, '<b>fett</b>', 'postgresql') "
      "RETURNING id) INSERT INTO backups (tenant_id, database_id, status, started_at) "
      "SELECT $1::uuid, id, 'running', now() - interval '2 minutes' FROM d",
      "INSERT INTO backup_requests (tenant_id, database_name, requested_by) "
      "VALUES ($1::uuid, 'lager', 'owner@e2e.test')",
      "INSERT INTO agents (id, tenant_id, hostname) VALUES ($1::text || '-stumm', $1::uuid, 'stumm.example')",
      "INSERT INTO audit_log (tenant_id, action) VALUES ($1::uuid, 'users.create')",
  };
  for (const char* sql : seeds) {
    auto seeded = (*inst)->db().exec_params(ctx, sql, *tenant);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  }

  auto st = runPageScript("activity.test.mjs", (*inst)->console().base_url(),
                          {{"PELLOMAR_BROWSER_DB_STOP", nlohmann::json((*cluster)->stop_argv()).dump()},
                           {"PELLOMAR_BROWSER_DB_START", nlohmann::json((*cluster)->start_argv()).dump()}},
                          300);
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
