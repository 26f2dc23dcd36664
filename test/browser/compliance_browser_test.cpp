// The compliance page in headless Chromium (compliance.test.mjs) against a
// real console on an installation prepared by the setup tool, with one
// database inside its targets and one whose newest backup is 30 hours old.
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

using BrowserCompliance = browser::ConsoleTest;

// Seeds backups and drill runs directly with times relative to now, so the ages hold whenever the
// test runs.
TEST_F(BrowserCompliance, CompliancePageInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto tenant = inst_->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  for (const auto& [name, age] : {std::pair<const char*, int>{"app", 1}, {"shop", 30}}) {
    auto db = inst_->db().query_value<std::string>(
        Context::background(),
        "INSERT INTO databases (tenant_id, name, engine) VALUES ($1::uuid, $2, 'postgresql') RETURNING id::text",
        *tenant, std::string(name));
    ASSERT_TRUE(db.ok()) << db.error().message();
    // Start, creation and completion share one moment, so the backup's age is the same whichever
    // column is read. The size is 100 MiB.
    auto n = inst_->db().exec_params(
        Context::background(),
        "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes) "
        "VALUES ($1::uuid, $2::uuid, 'success', now() - make_interval(hours => $3), "
        "now() - make_interval(hours => $3), now() - make_interval(hours => $3), 104857600)",
        *tenant, *db, age);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // Each number serves twice: as the run's age in hours and as its recovery time in minutes. The
  // value 4 gives a run started 4 hours ago with 4 * 60000 = 240000 ms. The runs are not inserted
  // in order of time; the newest is the second, with 120000 ms, while the median is 180000 ms.
  for (int minutes : {4, 2, 3}) {
    auto n = inst_->db().exec_params(
        Context::background(),
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, started_at, rto_ms, "
        "throughput_bytes_per_sec) VALUES (uuid_generate_v4(), $1::uuid, 'app', 'success', true, "
        "now() - make_interval(hours => $2), $2 * 60000, 1048576)",
        *tenant, minutes);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  const Status st = browser::runScript("compliance.test.mjs", inst_->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
