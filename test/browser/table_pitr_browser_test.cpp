// The table-level restore page in headless Chromium (table_pitr.test.mjs)
// against a real console on an installation prepared by the setup tool,
// with a MySQL database, a backup whose row-count manifest lists three
// tables, and an agent that has just asked for table-level jobs.
#include <gtest/gtest.h>

#include "internal/platform/id/uuid.hpp"
#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

TEST(BrowserTablePITR, PickerAndFormInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto inst = Installation::prepare();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto tenant = (*inst)->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = (*inst)->db();
  const Context ctx = Context::background();
  auto database = db.query_value<platform::id::UUID>(
      ctx, "INSERT INTO databases (tenant_id, name, engine) VALUES ($1::uuid, 'browser_shop', 'mysql') RETURNING id",
      *tenant);
  ASSERT_TRUE(database.ok()) << database.error().message();
  auto n = db.exec_params(
      ctx,
      "INSERT INTO backups (tenant_id, database_id, status, created_at, completed_at, format, row_count_manifest) "
      "VALUES ($1::uuid, $2, 'success', now(), now(), 'blob', $3::jsonb)",
      *tenant, *database,
      std::string(R"({"version":1,"table_count":3,"tables":[{"schema":"shop","table":"orders","rows":3},)"
                  R"({"schema":"shop","table":"items","rows":12},{"schema":"","table":"audit","rows":0}]})"));
  ASSERT_TRUE(n.ok()) << n.error().message();
  n = db.exec_params(ctx,
                     "INSERT INTO agents (id, tenant_id, hostname, table_pitr_polled_at) "
                     "VALUES ($1::text || '-tables', $1::uuid, 'tables.example', now())",
                     *tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_TRUE((*inst)->start_console().ok());
  const Status st = browser::runScript("table_pitr.test.mjs", (*inst)->console().base_url(), base::seconds(180),
                                       {{"PELLOMAR_BROWSER_TABLE_PITR_DB", database->str()}});
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
  // 16:03 in Berlin on that day is 14:03 UTC.
  auto at = db.query_value<std::string>(
      ctx,
      "SELECT to_char(target_time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM table_pitr_jobs "
      "WHERE database_id = $1",
      *database);
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(*at, "2026-10-02 14:03:00");
}

}  // namespace
}  // namespace pellomar::e2e
