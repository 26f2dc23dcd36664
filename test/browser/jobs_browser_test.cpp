// The jobs list and a job's detail page in headless Chromium (jobs.test.mjs)
// against a real console on an installation prepared by the setup tool, with
// a few jobs of one database: a pending backup request, a finished drill, a
// queued drill whose cancel is requested and a failed backup.
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

using BrowserJobs = browser::ConsoleTest;

TEST_F(BrowserJobs, JobsPagesInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto tenant = inst_->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = inst_->db();
  auto app = db.query_value<std::string>(
      ctx, "INSERT INTO databases (tenant_id, name, engine) VALUES ($1::uuid, 'app', 'postgresql') RETURNING id::text",
      *tenant);
  ASSERT_TRUE(app.ok()) << app.error().message();
  for (const char* sql : {
           "INSERT INTO backup_requests (tenant_id, database_name, requested_at) VALUES ($1::uuid, 'app', "
           "now() - interval '2 minutes')",
           "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, completed_at, rto_ms, "
           "db_size_bytes) VALUES (gen_random_uuid(), $1::uuid, 'app', 'success', now() - interval '3 hours', "
           "now() - interval '3 hours' + interval '90 seconds', 1500, 2048)",
           "WITH d AS (INSERT INTO drill_runs (drill_id, tenant_id, database_name, started_at) VALUES "
           "(gen_random_uuid(), $1::uuid, 'app', now() - interval '5 minutes') RETURNING tenant_id, drill_id) "
           "INSERT INTO job_control (tenant_id, job_type, job_id, cancel) SELECT tenant_id, 'Drill', drill_id, true "
           "FROM d",
       }) {
    auto n = db.exec_params(ctx, sql, *tenant);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  auto n = db.exec_params(ctx,
                          "INSERT INTO backups (database_id, tenant_id, status, started_at, completed_at, "
                          "error_message) VALUES ($1::uuid, $2::uuid, 'failed', now() - interval '1 day', "
                          "now() - interval '1 day' + interval '40 seconds', 'disk full')",
                          *app, *tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  const Status st = browser::runScript("jobs.test.mjs", inst_->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
