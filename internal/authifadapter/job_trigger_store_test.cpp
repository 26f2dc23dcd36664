// The manual triggers over a migrated database: their preconditions, what
// they write, and that a refused trigger writes nothing.
#include "internal/authifadapter/job_trigger_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/authifadapter/job_store_testing.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {
namespace {

class Triggers : public testing::JobsDB {
 protected:
  JobTriggerStore store() { return JobTriggerStore(pool()); }
  int64_t requests(const std::string& where) {
    return returning<int64_t>("SELECT count(*) FROM backup_requests WHERE tenant_id = $1 AND " + where, tenant);
  }
};

TEST_F(Triggers, BackupNowNeedsAnActiveDatabaseAndAnAgentSeenWithinThreeMinutes) {
  agentSeen("fresh", 179);
  agentSeen("stale", 181);
  struct Case {
    const char* name;
    std::string agent;
    std::string lifecycle;
    const Sentinel* want;  // null: accepted
  } cases[] = {
      {"seen179", "fresh", "active", nullptr},
      {"seen181", "stale", "active", &ErrTriggerNoOnlineAgent},
      {"noagent", "", "active", &ErrTriggerNoOnlineAgent},
      {"unknownagent", "ghost", "active", &ErrTriggerNoOnlineAgent},
      {"paused", "fresh", "paused", &ErrTriggerDatabaseNotFound},
      {"review", "fresh", "needs_review", &ErrTriggerDatabaseNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID db = database(c.name, c.agent, c.lifecycle);
    auto r = store().TriggerBackupNow(ctx(), tenant, db, "user-1");
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, (TriggerResult{r->JobID, "Backup-Now", c.name, db, "pending"}));
      EXPECT_EQ(column("SELECT concat_ws('|', database_name, status, requested_by) FROM backup_requests "
                       "WHERE request_id = $1",
                       r->JobID),
                std::string(c.name) + "|pending|user-1");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is(r.error(), *c.want)) << r.error().message();
      EXPECT_EQ(requests(strf("database_name = '%s'", c.name)), 0);
    }
  }
  // Another tenant's database is not found.
  const UUID foreign = database("foreign", "fresh", "active", false, &other);
  auto r = store().TriggerBackupNow(ctx(), tenant, foreign, "user-1");
  EXPECT_TRUE(!r.ok() && is(r.error(), ErrTriggerDatabaseNotFound));
}

TEST_F(Triggers, OnePendingBackupRequestPerDatabase) {
  agentSeen("a1", 0);
  const UUID db = database("app", "a1");
  auto first = store().TriggerBackupNow(ctx(), tenant, db, "u");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = store().TriggerBackupNow(ctx(), tenant, db, "u");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is(second.error(), ErrTriggerBackupRequestPending)) << second.error().message();
  // Once claimed, the next request may queue.
  exec("UPDATE backup_requests SET status = 'claimed' WHERE request_id = $1", first->JobID);
  auto third = store().TriggerBackupNow(ctx(), tenant, db, "u");
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_NE(third->JobID, first->JobID);
}

TEST_F(Triggers, TwoBackupNowAtOnceQueueOneRequest) {
  agentSeen("a1", 0);
  const UUID db = database("app", "a1");
  Result<TriggerResult> results[2] = {Error("unset"), Error("unset")};
  std::thread a([&] { results[0] = store().TriggerBackupNow(ctx(), tenant, db, "a"); });
  std::thread b([&] { results[1] = store().TriggerBackupNow(ctx(), tenant, db, "b"); });
  a.join();
  b.join();
  int ok = 0, pending = 0;
  for (const auto& r : results) {
    if (r.ok()) ++ok;
    if (!r.ok() && is(r.error(), ErrTriggerBackupRequestPending)) ++pending;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(requests("status = 'pending'"), 1);
}

TEST_F(Triggers, RestoreTestMovesTheDatabaseToReviewAndRequestsABackup) {
  agentSeen("fresh", 10);
  agentSeen("stale", 181);
  struct Case {
    const char* name;
    std::string agent;
    std::string lifecycle;
    const Sentinel* want;
  } cases[] = {
      {"ok", "fresh", "active", nullptr},
      {"paused", "fresh", "paused", &ErrTriggerWrongLifecycle},
      {"again", "fresh", "needs_review", &ErrTriggerWrongLifecycle},
      {"noagent", "", "active", &ErrTriggerNoOnlineAgent},
      {"stale", "stale", "active", &ErrTriggerNoOnlineAgent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID db = database(c.name, c.agent, c.lifecycle);
    exec("UPDATE databases SET updated_at = now() - interval '1 day' WHERE id = $1", db);
    auto r = store().TriggerRestoreTest(ctx(), tenant, db);
    const std::string state = column(
        "SELECT lifecycle_status::text || '|' || (updated_at > now() - interval '1 hour')::text FROM databases "
        "WHERE id = $1",
        db);
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, (TriggerResult{db, "Restore-Test", c.name, db, "needs_review"}));
      EXPECT_EQ(state, "needs_review|true");
      EXPECT_EQ(requests(strf("database_name = '%s' AND status = 'pending' AND requested_by = 'restore_test'", c.name)),
                1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is(r.error(), *c.want)) << r.error().message();
      EXPECT_EQ(state, c.lifecycle + "|false");
      EXPECT_EQ(requests(strf("database_name = '%s'", c.name)), 0);
    }
  }
  auto missing = store().TriggerRestoreTest(ctx(), tenant, *UUID::random());
  EXPECT_TRUE(!missing.ok() && is(missing.error(), ErrTriggerDatabaseNotFound));
}

TEST_F(Triggers, RestoreTestKeepsAPendingBackupRequest) {
  agentSeen("a1", 0);
  const UUID db = database("app", "a1");
  const UUID pending = backupRequest("app");
  auto r = store().TriggerRestoreTest(ctx(), tenant, db);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(requests("status = 'pending'"), 1);
  EXPECT_EQ(column("SELECT status FROM backup_requests WHERE request_id = $1", pending), "pending");
}

}  // namespace
}  // namespace pellomar::authifadapter
