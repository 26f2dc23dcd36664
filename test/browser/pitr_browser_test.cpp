// The PITR page in headless Chromium (pitr.test.mjs) against a real console
// on an installation prepared by the setup tool, with a PostgreSQL database
// of one agent (and a second database of that agent), an hour of archived
// WAL with one segment missing, and an uploaded base backup before it.
#include <gtest/gtest.h>

#include "internal/platform/id/uuid.hpp"
#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

TEST(BrowserPITRPage, RingRestoreFormAndActivationInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto inst = Installation::prepare();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto tenant = (*inst)->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = (*inst)->db();
  const Context ctx = Context::background();
  auto n = db.exec_params(ctx,
                          "INSERT INTO agents (id, tenant_id, hostname, last_seen_at) "
                          "VALUES ($1::text || '-pg', $1::uuid, 'pg.example', now())",
                          *tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  auto database = db.query_value<platform::id::UUID>(ctx,
                                                     "INSERT INTO databases (tenant_id, name, engine, agent_id) "
                                                     "VALUES ($1::uuid, 'browser_pg', 'postgresql', $1::text || '-pg') "
                                                     "RETURNING id",
                                                     *tenant);
  ASSERT_TRUE(database.ok()) << database.error().message();
  n = db.exec_params(ctx,
                     "INSERT INTO databases (tenant_id, name, engine, agent_id) "
                     "VALUES ($1::uuid, 'browser_pg_two', 'postgresql', $1::text || '-pg')",
                     *tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Segments 1 to 60 of timeline 1 a minute apart, the last two minutes
  // ago, without segment 30; the base backup ends in segment 1 and lies
  // inside the ring's window (an hour around the archive's middle).
  n = db.exec_params(
      ctx,
      "INSERT INTO wal_segments (tenant_id, database_id, segment_name, lsn_start, lsn_end, size_bytes, "
      "archived_at, storage_key) "
      "SELECT $1::uuid, $2, '0000000100000000' || lpad(upper(to_hex(s)), 8, '0'), s::bigint << 24, "
      "((s::bigint + 1) << 24) - 1, 16777216, date_trunc('second', now()) - (62 - s) * interval '1 minute', 'k' "
      "FROM generate_series(1, 60) s WHERE s <> 30",
      *tenant, *database);
  ASSERT_TRUE(n.ok()) << n.error().message();
  n = db.exec_params(ctx,
                     "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, completed_at) "
                     "VALUES ($1::uuid, $2, 'uploaded', 16777256, 16777528, "
                     "date_trunc('second', now()) - interval '61 minutes 15 seconds')",
                     *tenant, *database);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_TRUE((*inst)->start_console().ok());
  const Status st = browser::runScript("pitr.test.mjs", (*inst)->console().base_url(), base::seconds(240),
                                       {{"PELLOMAR_BROWSER_PITR_DB", database->str()}});
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
  auto jobs = db.query_value<int64_t>(
      ctx, "SELECT count(*) FROM pitr_jobs WHERE database_id = $1 AND dry_run AND status = 'dry_run_complete'",
      *database);
  ASSERT_TRUE(jobs.ok()) << jobs.error().message();
  EXPECT_EQ(*jobs, 1);
}

}  // namespace
}  // namespace pellomar::e2e
