// The storage forecast page in headless Chromium (forecast.test.mjs)
// against a real console on an installation prepared by the setup tool,
// with backups of 10, 20 and 30 GiB on the last three days.
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

using BrowserForecast = browser::ConsoleTest;

TEST_F(BrowserForecast, ForecastPageInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto tenant = inst_->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto db = inst_->db().query_value<std::string>(
      Context::background(),
      "INSERT INTO databases (tenant_id, name, engine) VALUES ($1::uuid, 'shop', 'postgresql') RETURNING id::text",
      *tenant);
  ASSERT_TRUE(db.ok()) << db.error().message();
  for (int day : {2, 1, 0}) {
    auto n = inst_->db().exec_params(
        Context::background(),
        "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes) "
        "VALUES ($1::uuid, $2::uuid, 'success', now() - make_interval(days => $3), "
        "now() - make_interval(days => $3), now() - make_interval(days => $3), $4)",
        *tenant, *db, day, (int64_t(3) - day) * 10 * (int64_t(1) << 30));
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  const Status st = browser::runScript("forecast.test.mjs", inst_->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
