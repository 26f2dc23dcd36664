// The status strip's counts over a migrated database.
#include "internal/authifadapter/status_strip_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

class StatusStrip : public testing::AgentDB {
 protected:
  // ASSERT_TRUE needs a void function and returns from this helper alone: after a failed statement
  // the test is marked failed but carries on.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // EXPECT is used because ASSERT can't return from a function with a result; on failure the
  // caller gets a default strip, whose age is empty.
  StatusStripData strip() {
    auto s = StatusStripStore(pool()).GetStatusStrip(ctx(), tenant);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : StatusStripData{};
  }
};

TEST_F(StatusStrip, CountsAgentsFailuresAndEvidence) {
  EXPECT_FALSE(strip().OldestBackupAge);
  // The ages sit on both sides of the 180 second limit: 120 is online and 181 is not. The paused
  // agent was just seen but isn't active, and the decommissioned one drops out of the total, which
  // gives 1 of 3.
  exec(
      "INSERT INTO agents (id, tenant_id, hostname, last_seen_at, lifecycle_status) VALUES "
      "('fresh', $1, 'h', now() - interval '120 seconds', 'active'), "
      "('stale', $1, 'h', now() - interval '181 seconds', 'active'), "
      "('paused', $1, 'h', now(), 'paused'), "
      "('gone', $1, 'h', now(), 'decommissioned')",
      tenant);
  const UUID app = seed_database({.tenant = tenant, .name = "app"});
  exec(
      "INSERT INTO backups (database_id, tenant_id, status, started_at) VALUES "
      "($1, $2, 'failed', now() - interval '2 hours')",
      app, tenant);
  // The successful drill counts as recovery evidence, but it is in another table than the failed
  // backup and so does not clear it.
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, started_at, completed_at) "
      "VALUES (gen_random_uuid(), $1, 'app', 'success', true, now() - interval '10 hours', "
      "now() - interval '10 hours')",
      tenant);

  StatusStripData s = strip();
  EXPECT_EQ(s.AgentsOnline, 1);
  EXPECT_EQ(s.AgentsTotal, 3);
  EXPECT_EQ(s.FailedJobs24h, 1);
  ASSERT_TRUE(s.OldestBackupAge);
  EXPECT_GE(*s.OldestBackupAge, std::chrono::hours(10));
  EXPECT_LT(*s.OldestBackupAge, std::chrono::hours(11));

  // This success starts an hour after the failure, so the failure count falls from 1 to 0, and it
  // replaces the drill as the newest evidence.
  exec(
      "INSERT INTO backups (database_id, tenant_id, status, started_at, completed_at) VALUES "
      "($1, $2, 'success', now() - interval '1 hour', now() - interval '1 hour')",
      app, tenant);
  s = strip();
  EXPECT_EQ(s.FailedJobs24h, 0);
  EXPECT_LT(*s.OldestBackupAge, std::chrono::hours(2));
}

}  // namespace
}  // namespace pellomar::authifadapter
