// The job controls an agent's heartbeat carries, over a migrated database.
#include "internal/authifadapter/job_control_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

// Checks which job controls an agent is told about, and how a single control is read and cleared,
// against rows written straight into the database with SQL. The helpers insert jobs claimed by a
// chosen agent and control rows that point at them by type and id; `active` then asks the store
// which of them that agent gets. Job ids are generated, so both sides of a list comparison go
// through `sorted` to reach the same order. Jobs are inserted first, because a control needs the
// id that a job helper returns. `tenant` and `other` share the database, which lets the tests
// check that their rows stay apart.
class JobControls : public testing::AgentDB {
 protected:
  // A backup request of `db`, claimed by `agent`; its id.
  UUID request(const UUID& t, const std::string& db, const std::string& agent) {
    // The status is fixed at 'claimed', a live state, so when a request's control is missing from
    // a result the cause is its agent, age, type or tenant, not the state of the job.
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by) "
                                       "VALUES ($1, $2, 'claimed', $3) RETURNING request_id",
                                       t, db, agent);
    EXPECT_TRUE(id.ok()) << id.error().message();
    // A failed insert is recorded by EXPECT and yields a default UUID, since gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    return id.ok() ? *id : UUID();
  }
  UUID drill(const UUID& t, const std::string& db, const std::string& agent) {
    // The statement makes the id itself, so the bound values start with the tenant at $1.
    auto id =
        pool().query_value<UUID>(ctx(),
                                 "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, claimed_by) "
                                 "VALUES (gen_random_uuid(), $1, $2, 'running', $3) RETURNING drill_id",
                                 t, db, agent);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // A restore into a new database of `db`, claimed by `agent` (empty: not
  // claimed yet) and in `status`, into a target of its own.
  UUID restore(const UUID& t, const std::string& db, const std::string& agent, const std::string& status) {
    // `status` is bound as $3 and `agent` as $4, the reverse of the parameter order. Both are
    // strings, so a swap would still compile and would store the agent id as the status.
    auto id =
        pool().query_value<UUID>(ctx(),
                                 "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, "
                                 "status, claimed_by) VALUES ($1, $2, $2 || '_copy_' || gen_random_uuid(), $3, $4) "
                                 "RETURNING id",
                                 t, db, status, agent);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // A point-in-time restore of `db`, claimed by `agent`, in `status`.
  UUID pitrRestore(const UUID& t, const std::string& db, const std::string& agent, const std::string& status) {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO pitr_jobs (tenant_id, database_name, target_time, dry_run, "
                                       "status, claimed_by) VALUES ($1, $2, now(), false, $3, $4) RETURNING id",
                                       t, db, status, agent);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // A MySQL point-in-time restore claimed by `agent` in `status`.
  UUID mysqlRestore(const UUID& t, const std::string& agent, const std::string& status) {
    // The insert names no database, so tenant and agent are what tie this job to a test.
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO mysql_pitr_restore_jobs (tenant_id, target_time, dry_run, "
                                       "status, claimed_by) VALUES ($1, now(), false, $2, $3) RETURNING id",
                                       t, status, agent);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // A control row written `ageSeconds` ago.
  void control(const UUID& t, const std::string& type, const UUID& job, bool cancel, bool paused,
               const std::string& priority = "normal", int ageSeconds = 0) {
    // The age is taken off the database's own now(), so the test process's clock plays no part:
    // 590 stores an updated_at 590 seconds before the insert.
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO job_control (tenant_id, job_type, job_id, cancel, paused, priority, "
                                "updated_at) VALUES ($1, $2, $3, $4, $5, $6, now() - make_interval(secs => $7))",
                                t, type, job, cancel, paused, priority, ageSeconds);
    // ASSERT is possible here because the function returns void, but it leaves just this helper;
    // the calling test runs on with the failure recorded.
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  std::vector<JobControl> active(const UUID& t, const std::string& agent) {
    auto r = JobControlStore(pool()).ActiveJobControls(ctx(), t, agent);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? sorted(*r) : std::vector<JobControl>{};
  }
  static std::vector<JobControl> sorted(std::vector<JobControl> v) {
    // Ordering by id alone is enough while no job id occurs twice in a list; two controls of one
    // job would have no fixed order.
    std::sort(v.begin(), v.end(),
              [](const JobControl& a, const JobControl& b) { return a.JobID.str() < b.JobID.str(); });
    return v;
  }
};

// Two agents of one tenant get live jobs of the same five types, and one of them also gets ended
// jobs. Comparing whole lists catches a control too many as well as one that is missing.
TEST_F(JobControls, AnAgentSeesTheFlaggedControlsOfTheJobsItClaimed) {
  const std::string mine = tenant.str() + "-m1";
  const std::string theirs = tenant.str() + "-m2";
  const UUID cancelled = request(tenant, "db1", mine);
  const UUID paused = request(tenant, "db2", mine);
  const UUID reprioritised = request(tenant, "db3", mine);
  const UUID resumed = request(tenant, "db5", mine);
  const UUID othersRequest = request(tenant, "db4", theirs);
  const UUID myDrill = drill(tenant, "db1", mine);
  const UUID othersDrill = drill(tenant, "db2", theirs);
  const UUID myRestore = restore(tenant, "db1", mine, "running");
  const UUID othersRestore = restore(tenant, "db1", theirs, "running");
  // This job has ended but gets a cancel flag below. It is absent from the expected list, so a set
  // flag does not outweigh the state of the job.
  const UUID myEndedRestore = restore(tenant, "db1", mine, "failed");
  const UUID myPITR = pitrRestore(tenant, "db1", mine, "running");
  const UUID othersPITR = pitrRestore(tenant, "db2", theirs, "running");
  const UUID myEndedPITR = pitrRestore(tenant, "db3", mine, "success");
  const UUID myMySQL = mysqlRestore(tenant, mine, "running");
  const UUID othersMySQL = mysqlRestore(tenant, theirs, "running");
  const UUID myEndedMySQL = mysqlRestore(tenant, mine, "success");
  control(tenant, "Backup-Now", cancelled, true, false);
  control(tenant, "Backup-Now", paused, false, true, "high");
  // Neither flag: sent for 10 minutes after the last write, so that the
  // agent lifts a pause, then no more.
  control(tenant, "Backup-Now", reprioritised, false, false, "high", 601);
  // 590 seconds lies inside the window of 600 and 601 just outside, so `resumed` is expected and
  // `reprioritised` is not, although both carry priority "high". This row leaves the window about
  // 10 seconds after the insert.
  control(tenant, "Backup-Now", resumed, false, false, "high", 590);
  control(tenant, "Backup-Now", othersRequest, true, false);
  control(tenant, "Drill", myDrill, true, false);
  control(tenant, "Drill", othersDrill, false, true);
  control(tenant, "Restore-to-DB", myRestore, true, false);
  control(tenant, "Restore-to-DB", othersRestore, true, false);
  control(tenant, "Restore-to-DB", myEndedRestore, true, false);
  control(tenant, "PITR-Restore", myPITR, true, false);
  control(tenant, "PITR-Restore", othersPITR, false, true);
  control(tenant, "PITR-Restore", myEndedPITR, true, false);
  control(tenant, "MySQL-PITR", myMySQL, true, false);
  control(tenant, "MySQL-PITR", othersMySQL, false, true);
  control(tenant, "MySQL-PITR", myEndedMySQL, true, false);
  // A control whose type names another job table is not taken for one of
  // these jobs, and one of another tenant is never seen.
  control(tenant, "Basebackup", cancelled, false, true);
  // The same job id with both flags set: if the tenant were not compared, `cancelled` would turn
  // up a second time, as paused.
  control(other, "Backup-Now", cancelled, true, true);

  EXPECT_EQ(active(tenant, mine), sorted({
                                      {tenant, "Backup-Now", cancelled, true, false, "normal"},
                                      {tenant, "Backup-Now", paused, false, true, "high"},
                                      {tenant, "Backup-Now", resumed, false, false, "high"},
                                      {tenant, "Drill", myDrill, true, false, "normal"},
                                      {tenant, "Restore-to-DB", myRestore, true, false, "normal"},
                                      {tenant, "PITR-Restore", myPITR, true, false, "normal"},
                                      {tenant, "MySQL-PITR", myMySQL, true, false, "normal"},
                                  }));
  EXPECT_EQ(active(tenant, theirs), sorted({
                                        {tenant, "Backup-Now", othersRequest, true, false, "normal"},
                                        {tenant, "Drill", othersDrill, false, true, "normal"},
                                        {tenant, "Restore-to-DB", othersRestore, true, false, "normal"},
                                        {tenant, "PITR-Restore", othersPITR, false, true, "normal"},
                                        {tenant, "MySQL-PITR", othersMySQL, false, true, "normal"},
                                    }));
  EXPECT_TRUE(active(tenant, tenant.str() + "-nobody").empty());

  // The heartbeat reads the same controls with the row it refreshes.
  AgentHeartbeat hb;
  hb.TenantID = tenant;
  auto beat = AgentStore(pool()).RegisterAgentHeartbeat(ctx(), mine, "m1", "h1", hb, std::nullopt,
                                                        std::chrono::system_clock::now());
  ASSERT_TRUE(beat.ok()) << beat.error().message();
  EXPECT_FALSE(beat->JobControlsError.has_value());
  // No control has changed since the first read, so the heartbeat must return the same list as
  // asking the store directly.
  EXPECT_EQ(sorted(beat->JobControls), active(tenant, mine));
  // Plain registration uses the same agent and heartbeat data, yet is expected to bring back no
  // controls even though flagged ones exist at this point.
  auto registration = AgentStore(pool()).RegisterAgent(ctx(), mine, "m1", "h1", hb, std::nullopt);
  ASSERT_TRUE(registration.ok());
  EXPECT_TRUE(registration->JobControls.empty());
  // `other` does hold a control row for `cancelled`, but the job belongs to `tenant`; job and
  // control must agree on the tenant to be listed.
  EXPECT_TRUE(active(other, mine).empty());
}

// One job id carries two control rows of different types, so a read or a clear that ignored the
// type would hit the wrong row.
TEST_F(JobControls, OneJobsControlIsReadAndClearedByTypeAndTenant) {
  const UUID job = request(tenant, "db1", tenant.str() + "-m1");
  control(tenant, "Backup-Now", job, false, true, "high");
  // The id is that of a backup request and no drill has it. The row is still found further down,
  // so reading by key does not depend on a matching job.
  control(tenant, "Drill", job, true, false);
  const JobControlStore store(pool());
  auto got = store.GetJobControl(ctx(), tenant, "Backup-Now", job);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // `*got` is the optional inside the result, and it must hold a value before `**got` is read.
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, (JobControl{tenant, "Backup-Now", job, false, true, "high"}));
  EXPECT_FALSE(*store.GetJobControl(ctx(), other, "Backup-Now", job));
  EXPECT_FALSE(*store.GetJobControl(ctx(), tenant, "Backup-Now", *UUID::random()));

  // The call succeeds although it matches no row of `other`; the read after it shows that the row
  // of `tenant` survived.
  ASSERT_TRUE(store.ClearJobControl(ctx(), other, "Backup-Now", job).ok());
  EXPECT_TRUE(*store.GetJobControl(ctx(), tenant, "Backup-Now", job)) << "another tenant clears nothing";
  ASSERT_TRUE(store.ClearJobControl(ctx(), tenant, "Backup-Now", job).ok());
  EXPECT_FALSE(*store.GetJobControl(ctx(), tenant, "Backup-Now", job));
  EXPECT_TRUE(*store.GetJobControl(ctx(), tenant, "Drill", job)) << "only that type's row goes";
  ASSERT_TRUE(store.ClearJobControl(ctx(), tenant, "Backup-Now", job).ok()) << "clearing nothing is no error";
}

}  // namespace
}  // namespace pellomar::authifadapter
