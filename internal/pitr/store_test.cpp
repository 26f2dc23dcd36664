/*
 * Runs the restore job store against the test database: creating, claiming, completing, updating
 * and listing jobs. The fixture seeds one tenant and one unassigned database before each test.
 * Tests reach the store through its methods, and use plain SQL only to set up states and read back
 * rows. Refusals are compared with the store's sentinels, and several tests then read the row
 * again to prove that a refused call changed nothing. Two tests use threads, because exclusivity
 * there has to hold between simultaneous statements.
 */
#include "internal/pitr/store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/pitr/basebackup_store.hpp"
#include "internal/platform/pg/error.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::pitr {
namespace {

// A new tenant per test keeps claims apart, since ClaimJob looks at the pending jobs of the whole
// tenant and not at one database.
class RestoreJobStoreTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    tenant = seed_tenant();
    db = seed_database({.tenant = tenant, .name = "orders"});
  }
  Store store() { return NewStore(pool()); }
  // Ties the database to an agent, after which only that agent may claim its jobs. The ASSERT ends
  // this helper alone; the calling test goes on with the failure recorded.
  void bind(const UUID& database, std::string_view agent) {
    ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET agent_id = $2 WHERE id = $1", database, agent).ok());
  }
  // Builds a job without storing it. `in` replaces the fixture's tenant when given.
  Job job(const UUID& database, std::string_view status = kJobPending, const UUID* in = nullptr) {
    Job j;
    j.TenantID = in ? *in : tenant;
    j.DatabaseID = database;
    j.DatabaseName = "orders";
    // 20000 whole days after the epoch, a date in October 2024. A time without fractions of a
    // second survives the database's rounding, so tests can compare it for equality.
    j.TargetTime = TimePoint{} + std::chrono::hours(24 * 20000);
    j.LSNStart = "0/3000000";
    j.LSNEnd = "0/3FFFFFF";
    j.WALSegment = "000000010000000000000003";
    // Follows from the status, so that a "pending" job is a real restore, which claims consider
    // and the one-active rule counts.
    j.DryRun = status == kJobDryRunComplete;
    j.Status = std::string(status);
    return j;
  }
  // Stores a job that is expected to be accepted. On failure it records the error and returns an
  // empty Job, so the caller continues with a nil ID.
  Job create(const UUID& database, std::string_view status = kJobPending) {
    auto j = store().CreateJob(ctx(), job(database, status));
    EXPECT_TRUE(j.ok()) << j.error().message();
    return j.ok() ? *j : Job{};
  }
  std::string status(const UUID& id) {
    // Joins both columns so that one comparison covers them, as in "failed|database deleted" or,
    // with an empty message, "pending|".
    auto s = pool().query_value<std::string>(ctx(),
                                             "SELECT status || '|' || error_message FROM pitr_jobs WHERE id = $1", id);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : "";
  }
  // Writes the column directly, past the state guards of the store, to reach states such as
  // "cancelled". The error message and the claimant stay as they were.
  void setStatus(const UUID& id, std::string_view s) {
    ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE pitr_jobs SET status = $2 WHERE id = $1", id, s).ok());
  }

  UUID tenant, db;
};

TEST_F(RestoreJobStoreTest, CreateStoresTheCallersValues) {
  Job in = job(db);
  in.EstimatedRowsLost = 3000;
  auto made = store().CreateJob(ctx(), in);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_FALSE(made->ID.is_nil());
  EXPECT_EQ(made->CreatedAt, made->UpdatedAt);
  EXPECT_FALSE(made->ClaimedAt);
  // Limit 0 stands for the default of 5, so the single job still comes back.
  auto list = store().ListJobsByDatabase(ctx(), 0, tenant, db);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const Job& j = (*list)[0];
  EXPECT_EQ(j.ID, made->ID);
  EXPECT_EQ(j.TargetTime, in.TargetTime);
  EXPECT_EQ(j.WALSegment, in.WALSegment);
  EXPECT_EQ(j.LSNEnd, "0/3FFFFFF");
  EXPECT_EQ(j.EstimatedRowsLost, 3000);
  EXPECT_FALSE(j.DryRun);
  EXPECT_EQ(j.Status, "pending");
  EXPECT_EQ(j.ClaimedBy, "");

  // No such status exists, so the table's check constraint refuses the row. The error must carry
  // both the store's prefix and the constraint's name from the database.
  auto bad = store().CreateJob(ctx(), job(db, "queued"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("insert pitr_job: ", 0), 0u) << bad.error().message();
  EXPECT_NE(bad.error().message().find("pitr_jobs_status_check"), std::string::npos) << bad.error().message();
}

TEST_F(RestoreJobStoreTest, OneActiveRestorePerDatabase) {
  // Two requests at once: the index lets one through.
  std::vector<Result<Job>> got(2, Result<Job>(platform::base::Error("unset")));
  {
    // Each thread writes its own element of a vector whose size no longer changes, so no lock is
    // needed; the joins come before the first read.
    std::thread a([&] { got[0] = store().CreateJob(ctx(), job(db)); });
    std::thread b([&] { got[1] = store().CreateJob(ctx(), job(db)); });
    a.join();
    b.join();
  }
  // Two bools that differ mean exactly one request succeeded, whichever it was.
  ASSERT_NE(got[0].ok(), got[1].ok());
  const Result<Job>& lost = got[0].ok() ? got[1] : got[0];
  EXPECT_TRUE(is(lost.error(), ErrJobActive)) << lost.error().message();
  const Job won = got[0].ok() ? *got[0] : *got[1];
  // Dry runs and other databases are not held back; a running job holds
  // the database as a pending one does; a finished one frees it.
  create(db, kJobDryRunComplete);
  create(seed_database({.tenant = tenant, .name = "other"}));
  // The winner is the oldest pending job and its database has no agent, so this claim turns it to
  // running.
  ASSERT_TRUE(store().ClaimJob(ctx(), "", tenant).ok());
  EXPECT_TRUE(is(store().CreateJob(ctx(), job(db)).error(), ErrJobActive));
  setStatus(won.ID, "cancelled");
  EXPECT_TRUE(store().CreateJob(ctx(), job(db)).ok());
}

TEST_F(RestoreJobStoreTest, ClaimOrderAndAgentRule) {
  EXPECT_TRUE(is(store().ClaimJob(ctx(), "agent-a", tenant).error(), platform::pg::ErrNoRows));
  // One database per case: bound to the caller, bound to another agent, and the fixture's
  // unassigned one.
  const UUID mine = seed_database({.tenant = tenant, .name = "mine"});
  const UUID theirs = seed_database({.tenant = tenant, .name = "theirs"});
  bind(mine, "agent-a");
  bind(theirs, "agent-b");
  create(db, kJobDryRunComplete);  // never claimed
  const Job t = create(theirs);
  const Job m = create(mine);
  const Job u = create(db);  // unassigned, newest
  // Without an agent id only the unassigned database's job.
  auto anon = store().ClaimJob(ctx(), "", tenant);
  ASSERT_TRUE(anon.ok()) << anon.error().message();
  EXPECT_EQ(anon->ID, u.ID);
  auto a = store().ClaimJob(ctx(), "agent-a", tenant);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->ID, m.ID);
  EXPECT_EQ(a->Status, "running");
  EXPECT_EQ(a->ClaimedBy, "agent-a");
  EXPECT_TRUE(a->ClaimedAt);
  // Nothing is left for agent-a: its own job and the unassigned one are running, and the remaining
  // one belongs to agent-b.
  EXPECT_TRUE(is(store().ClaimJob(ctx(), "agent-a", tenant).error(), platform::pg::ErrNoRows));
  EXPECT_EQ(status(t.ID), "pending|");
  // Another tenant's agent sees nothing of this tenant.
  EXPECT_TRUE(is(store().ClaimJob(ctx(), "agent-b", seed_tenant()).error(), platform::pg::ErrNoRows));
  // Oldest first among several the agent may take.
  const UUID second = seed_database({.tenant = tenant, .name = "second"});
  bind(second, "agent-b");
  create(second);
  auto b = store().ClaimJob(ctx(), "agent-b", tenant);
  ASSERT_TRUE(b.ok());
  // agent-b may take two jobs; the one created before agent-a's claims is older and goes first.
  EXPECT_EQ(b->ID, t.ID);
}

// Four jobs and six claimants, so at least two must leave empty-handed.
TEST_F(RestoreJobStoreTest, ConcurrentClaimsNeverShareAJob) {
  std::set<UUID> made;
  for (int i = 0; i < 4; ++i)
    made.insert(create(seed_database({.tenant = tenant, .name = "c" + std::to_string(i)})).ID);
  std::vector<std::optional<UUID>> got(6);
  {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < got.size(); ++i) {
      // `i` is captured by value because the loop changes it while the threads are already
      // running.
      ts.emplace_back([&, i] {
        auto j = store().ClaimJob(ctx(), "agent-" + std::to_string(i), tenant);
        if (j.ok()) got[i] = j->ID;
      });
    }
    for (auto& t : ts) t.join();
  }
  std::set<UUID> claimed;
  for (const auto& g : got) {
    if (g) {
      EXPECT_TRUE(claimed.insert(*g).second) << g->str() << " handed out twice";
    }
  }
  // An upper bound only: the test demands that no job is handed out twice, not that all four are
  // taken.
  EXPECT_LE(claimed.size(), made.size());
  for (const UUID& c : claimed) EXPECT_EQ(made.count(c), 1u);
}

TEST_F(RestoreJobStoreTest, JobOfADeletedDatabaseFailsAtTheClaim) {
  const UUID gone = seed_database({.tenant = tenant, .name = "gone"});
  const Job orphan = create(gone);
  // The job outlives its database and only loses the reference to it.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", gone).ok());
  const Job live = create(db);
  auto j = store().ClaimJob(ctx(), "agent-a", tenant);
  ASSERT_TRUE(j.ok()) << j.error().message();
  // A single claim both fails the orphan, although it is older, and hands out the next job.
  EXPECT_EQ(j->ID, live.ID);
  EXPECT_EQ(status(orphan.ID), "failed|database deleted");
}

TEST_F(RestoreJobStoreTest, CompletionOnlyOfARunningJobByItsClaimant) {
  const Job j = create(db);
  // Not yet claimed.
  EXPECT_TRUE(is(store().CompleteRunningJob(ctx(), "success", "", "agent-a", tenant, j.ID).error(), ErrJobNotRunning));
  ASSERT_TRUE(store().ClaimJob(ctx(), "agent-a", tenant).ok());
  struct Case {
    std::string agent;
    const char* why;
  };
  for (const Case& c : {Case{"agent-b", "another agent"}, Case{"", "no agent id"}}) {
    EXPECT_TRUE(is(store().CompleteRunningJob(ctx(), "success", "", c.agent, tenant, j.ID).error(), ErrJobNotRunning))
        << c.why;
  }
  EXPECT_TRUE(
      is(store().CompleteRunningJob(ctx(), "success", "", "agent-a", seed_tenant(), j.ID).error(), ErrJobNotRunning));
  EXPECT_EQ(status(j.ID), "running|");
  // The refused reports above left the job running, so its claimant can still finish it.
  ASSERT_TRUE(store().CompleteRunningJob(ctx(), "success", "replayed", "agent-a", tenant, j.ID).ok());
  EXPECT_EQ(status(j.ID), "success|replayed");
  // Every state but running refuses and stays as it is.
  for (const char* s : {"pending", "success", "failed", "cancelled", "timed_out"}) {
    setStatus(j.ID, s);
    EXPECT_TRUE(
        is(store().CompleteRunningJob(ctx(), "failed", "late", "agent-a", tenant, j.ID).error(), ErrJobNotRunning))
        << s;
    // Only setStatus moved the state; had the report got through, the message would read "late"
    // instead of "replayed".
    EXPECT_EQ(status(j.ID), std::string(s) + "|replayed");
  }
}

TEST_F(RestoreJobStoreTest, UpdateStatusChangesOnlyARunningJobOfTheTenant) {
  const Job j = create(db);
  ASSERT_TRUE(store().ClaimJob(ctx(), "agent-a", tenant).ok());
  EXPECT_TRUE(is(store().UpdateStatus(ctx(), "failed", "x", seed_tenant(), j.ID).error(), ErrJobNotFound));
  setStatus(j.ID, "cancelled");
  EXPECT_TRUE(is(store().UpdateStatus(ctx(), "failed", "x", tenant, j.ID).error(), ErrJobNotFound));
  EXPECT_EQ(status(j.ID), "cancelled|");
  // Back to running, to show that the state alone caused the refusal: the same tenant and job now
  // succeed.
  setStatus(j.ID, "running");
  ASSERT_TRUE(store().UpdateStatus(ctx(), "failed", "no basebackup", tenant, j.ID).ok());
  EXPECT_EQ(status(j.ID), "failed|no basebackup");
}

TEST_F(RestoreJobStoreTest, ListNewestFirstAndLimited) {
  std::vector<UUID> ids;
  // Dry runs, since a database can hold just one active job but any number of finished ones.
  for (int i = 0; i < 7; ++i) ids.push_back(create(db, kJobDryRunComplete).ID);
  // The newest job of all, which would head the list if the database were not filtered.
  create(seed_database({.tenant = tenant, .name = "elsewhere"}), kJobDryRunComplete);
  auto five = store().ListJobsByDatabase(ctx(), 0, tenant, db);
  ASSERT_TRUE(five.ok()) << five.error().message();
  ASSERT_EQ(five->size(), 5u);
  // ids is in order of creation, so the newest is ids[6]; the five results are ids[6] down to
  // ids[2].
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*five)[i].ID, ids[6 - i]) << i;
  EXPECT_EQ(store().ListJobsByDatabase(ctx(), 2, tenant, db)->size(), 2u);
  EXPECT_TRUE(store().ListJobsByDatabase(ctx(), 5, seed_tenant(), db)->empty());
}

TEST_F(RestoreJobStoreTest, RemovedBasebackupClearsTheJobsReference) {
  BasebackupStore bb(pool());
  // The base backup is created, claimed and completed before a job refers to it.
  auto b = bb.Create(ctx(), tenant, db);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE(bb.Claim(ctx(), tenant, "").ok());
  ASSERT_TRUE(bb.Complete(ctx(), tenant, b->ID, "", true, 10, "", "", 0x2000028, 0x2000138).ok());
  Job in = job(db);
  in.BasebackupID = b->ID;
  auto j = store().CreateJob(ctx(), in);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(j->BasebackupID, b->ID);
  ASSERT_TRUE(bb.DeleteUploaded(ctx(), tenant, b->ID).ok());
  // Losing its base backup does not end the job: it is still claimable and just comes without a
  // reference.
  auto after = store().ClaimJob(ctx(), "agent-a", tenant);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_FALSE(after->BasebackupID);
}

}  // namespace
}  // namespace pellomar::pitr
