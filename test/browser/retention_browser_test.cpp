// The retention page in headless Chromium (retention.test.mjs) against a
// real console on an installation prepared by the setup tool, with one
// database whose two older backups have expired (their files were never
// written, so the prune skips them).
#include <gtest/gtest.h>

#include "internal/platform/id/uuid.hpp"
#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

TEST(BrowserRetention, RetentionPageInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto inst = Installation::prepare();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto tenant = (*inst)->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = (*inst)->db();
  const Context ctx = Context::background();
  auto database = db.query_value<platform::id::UUID>(
      ctx,
      "INSERT INTO databases (tenant_id, name, engine, retention_days) VALUES ($1::uuid, 'browser-app', "
      "'postgresql', 7) RETURNING id",
      *tenant);
  ASSERT_TRUE(database.ok()) << database.error().message();
  for (int days : {30, 20, 0}) {
    auto n = db.exec_params(ctx,
                            "INSERT INTO backups (tenant_id, database_id, status, created_at, completed_at, format) "
                            "VALUES ($1::uuid, $2, 'success', now() - make_interval(days => $3), "
                            "now() - make_interval(days => $3), 'blob')",
                            *tenant, *database, days);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  ASSERT_TRUE((*inst)->start_console().ok());
  const Status st = browser::runScript("retention.test.mjs", (*inst)->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
