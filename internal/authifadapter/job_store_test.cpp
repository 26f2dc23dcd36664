// The job views over a migrated database.
#include "internal/authifadapter/job_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/authifadapter/job_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

class JobViews : public testing::JobsDB {
 protected:
  JobStore store() { return JobStore(pool()); }
  // name -> "kind|status|error" of every row LatestJobRunStates gives.
  std::map<std::string, std::string> runStates() {
    auto r = store().LatestJobRunStates(ctx(), tenant);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::map<std::string, std::string> out;
    if (!r.ok()) return out;
    for (const JobRunState& s : *r) out[s.DatabaseName] = s.Kind + "|" + s.Status + "|" + s.Error;
    return out;
  }
};

TEST_F(JobViews, RunStatesTakeEachDatabasesNewestJob) {
  database("idle");
  database("hidden", "", "active", true);
  database("drilled");
  backupRequest("drilled", "completed", 300);
  drill("drilled", "failed", 100, "boom");
  backupRequest("hidden", "pending");
  database("requested");
  drill("requested", "success", 500);
  backupRequest("requested", "claimed", 50);
  const UUID reviewed = database("reviewed");
  backupRequest("reviewed", "completed", 100);
  exec(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, created_at, error_message) "
      "VALUES ($1, 'restored', 'copy', 'failed', now() - interval '10 seconds', 'disk full')",
      tenant);
  database("restored");
  backupRequest("restored", "completed", 20);
  database("elsewhere", "", "active", false, &other);

  EXPECT_EQ(runStates(), (std::map<std::string, std::string>{
                             {"drilled", "drill|failed|boom"},
                             {"idle", "||"},
                             {"requested", "backup_now|claimed|"},
                             {"restored", "restore_to_db|failed|disk full"},
                             {"reviewed", "backup_now|completed|"},
                         }));
  // A requested restore test is newer than the request before it, until a
  // newer job exists.
  exec("UPDATE databases SET lifecycle_status = 'needs_review', updated_at = now() WHERE id = $1", reviewed);
  EXPECT_EQ(runStates()["reviewed"], "restore_test|needs_review|");
  backupRequest("reviewed", "pending", -5);
  EXPECT_EQ(runStates()["reviewed"], "backup_now|pending|");

  auto r = store().LatestJobRunStates(ctx(), tenant);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[1].DatabaseName, "idle");
  EXPECT_FALSE((*r)[1].RequestedAt || (*r)[1].ClaimedAt || (*r)[1].CompletedAt);
  EXPECT_EQ((*r)[0].DatabaseName, "drilled");
  EXPECT_TRUE((*r)[0].RequestedAt && (*r)[0].CompletedAt && !(*r)[0].ClaimedAt);
}

}  // namespace
}  // namespace pellomar::authifadapter
