// The restore-to-database job store over a migrated console database.
#include "internal/restoretodb/store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::restoretodb {
namespace {

// Fixture with two fresh tenants for each test. `tenant` owns the rows under test and `other`
// shows that no operation crosses over. Databases and jobs are set up beside the store, so that a
// test can choose what `Create` does not take from its caller, such as a job's age.
class RestoreToDBStore : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    tenant = seed_tenant();
    other = seed_tenant();
  }
  // The tenant's id in front keeps agent "x" of one tenant apart from agent "x" of another.
  std::string agent(const std::string& m) const { return tenant.str() + "-" + m; }
  UUID database(const std::string& name, const std::string& boundTo) {
    const UUID db = seed_database({.tenant = tenant, .name = name});
    // `NULLIF` turns an empty `boundTo` into NULL, which is how a database bound to no agent is
    // stored.
    auto n = pool().exec_params(ctx(), "UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", db, boundTo);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return db;
  }
  // A pending job of `db` (none: no database id), created `ageSeconds` ago.
  UUID job(const std::optional<UUID>& db, const std::string& target, int ageSeconds = 0) {
    // The row is inserted by SQL rather than by `Create`, which takes the creation time from its
    // clock. Here `ageSeconds` moves it: 20 is twenty seconds ago, and a negative age lies in the
    // future, so -10 puts the job behind one created now. The status is left to the column's
    // default.
    auto id = pool().query_value<UUID>(
        ctx(),
        "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, target_name, created_at) "
        "VALUES ($1, $2, 'src', $3, now() - make_interval(secs => $4)) RETURNING id",
        tenant, db, target, ageSeconds);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // The target name of the job the agent claims, or "-" for none.
  std::string claim(const std::string& agentID) {
    auto c = store().Claim(ctx(), tenant, agentID);
    if (!c.ok()) {
      // A refused claim must match both errors: the sentinel callers test for, and the missing row
      // that is its cause. The checks are `EXPECT_` because a fatal `ASSERT_` cannot be used in a
      // function that returns a value.
      EXPECT_TRUE(is(c.error(), platform::pg::ErrNoRows)) << c.error().message();
      EXPECT_TRUE(is(c.error(), ErrNoJobToClaim)) << c.error().message();
      EXPECT_EQ(code(c.error()), Code::NotFound);
      return "-";
    }
    EXPECT_EQ(c->Status, "running");
    EXPECT_EQ(c->ClaimedBy, agentID);
    EXPECT_TRUE(c->ClaimedAt.has_value());
    return c->TargetName;
  }
  // Each call builds a new store over the same pool, so whatever one call sees of an earlier one
  // has come through the database.
  Store store() { return Store(pool()); }

  UUID tenant, other;
};

TEST_F(RestoreToDBStore, AJobGoesOnlyToAnAgentItsDatabaseAllows) {
  const UUID boundToX = database("bound", agent("x"));
  const UUID unbound = database("free", "");
  job(boundToX, "for_x");
  job(std::nullopt, "without_database");
  // The database has to exist while its job is inserted; it is deleted afterwards to leave a job
  // whose database row is gone.
  const UUID gone = database("gone", "");
  job(gone, "database_gone");
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", gone).ok());

  // Three jobs are pending here, yet agent y gets none of them: one is bound to x and the other
  // two have no database to join.
  EXPECT_EQ(claim(agent("y")), "-") << "bound to another agent";
  EXPECT_EQ(claim(""), "-") << "no identity";
  EXPECT_EQ(claim(agent("x")), "for_x");
  EXPECT_EQ(claim(agent("x")), "-") << "no database id or no database row: never handed out";

  // The newer job is inserted first, so the claims below come out right only if the order follows
  // the creation time and not the order of insertion. The agent without an identity may take
  // "older" because the database is bound to nobody.
  job(unbound, "newer", 10);
  job(unbound, "older", 20);
  EXPECT_EQ(claim(""), "older");
  EXPECT_EQ(claim(agent("y")), "newer");
  auto foreign = store().Claim(ctx(), other, agent("y"));
  EXPECT_TRUE(!foreign.ok() && is(foreign.error(), platform::pg::ErrNoRows));
  EXPECT_TRUE(!foreign.ok() && is(foreign.error(), ErrNoJobToClaim));
}

TEST_F(RestoreToDBStore, TwoAgentsClaimingOneJobGetItOnce) {
  job(database("free", ""), "one");
  std::string a, b;
  // Each thread writes its own string and both are joined before the strings are read, so the test
  // needs no lock.
  std::thread ta([&] { a = claim(agent("a")); });
  std::thread tb([&] { b = claim(agent("b")); });
  ta.join();
  tb.join();
  // The two sums together demand one winner and one empty answer. They rule out both agents
  // getting the job, and also both being turned away.
  EXPECT_EQ((a == "one") + (b == "one"), 1) << a << " " << b;
  EXPECT_EQ((a == "-") + (b == "-"), 1) << a << " " << b;
}

TEST_F(RestoreToDBStore, OnlyTheClaimantCompletesARunningJobOnce) {
  const UUID db = database("free", "");
  const UUID id = job(db, "copy");
  // An age of -10 creates this job ten seconds ahead, so the claim below takes "copy" and this one
  // stays pending for the last refused case.
  const UUID unclaimed = job(db, "later", -10);
  ASSERT_EQ(claim(agent("a")), "copy");
  // The control row is there to be deleted: `Complete` must remove it even with `cancel` set,
  // which the count further down checks.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO job_control (tenant_id, job_type, job_id, cancel) "
                               "VALUES ($1, 'Restore-to-DB', $2, true)",
                               tenant, id)
                  .ok());

  // One call of `Complete` that must be refused, named for the failure message.
  struct Case {
    const char* name;
    UUID tenant;
    UUID job;
    std::string agent;
  };
  // Each case departs from the valid call in a single point (the agent, the tenant or the job's
  // state), so a condition dropped from the statement shows up as its own failing case.
  const Case refused[] = {
      {"another agent", tenant, id, agent("b")},
      {"no identity", tenant, id, ""},
      {"another tenant", other, id, agent("a")},
      {"a pending job", tenant, unclaimed, agent("a")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Status st = store().Complete(ctx(), c.tenant, c.job, c.agent, "failed", "x", 1, 1);
    EXPECT_TRUE(!st.ok() && is(st.error(), ErrJobNotRunning)) << (st.ok() ? "" : st.error().message());
  }
  // The refused calls asked for "failed"; a job that is still running shows that none of them
  // wrote anything.
  auto still = store().Get(ctx(), tenant, id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->Status, "running");

  // The counts are chosen to tell zero from absent: 0 tables must come back as 0, while `nullopt`
  // must come back as no value.
  ASSERT_TRUE(store().Complete(ctx(), tenant, id, agent("a"), "success", "", 0, std::nullopt).ok());
  auto done = store().Get(ctx(), tenant, id);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->Status, "success");
  EXPECT_EQ(done->TableCount, std::optional<int32_t>(0)) << "a reported 0 is stored";
  EXPECT_FALSE(done->TotalRows.has_value()) << "an absent count stays NULL";
  EXPECT_TRUE(done->CompletedAt.has_value());
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM job_control WHERE job_id = $1", id), 0);

  // The same claimant comes again with another result. The job has left the running state, so the
  // late "failed" is refused and the stored "success" stands.
  Status again = store().Complete(ctx(), tenant, id, agent("a"), "failed", "late", 1, 1);
  EXPECT_TRUE(!again.ok() && is(again.error(), ErrJobNotRunning));
  EXPECT_EQ(code(again.error()), Code::FailedPrecondition);
  EXPECT_EQ(store().Get(ctx(), tenant, id)->Status, "success");
  auto foreign = store().Get(ctx(), other, id);
  EXPECT_TRUE(!foreign.ok() && is(foreign.error(), platform::pg::ErrNoRows));
  EXPECT_TRUE(!foreign.ok() && is(foreign.error(), ErrJobNotFound));
  EXPECT_EQ(code(foreign.error()), Code::NotFound);
}

// A backup is read in the caller's tenant only: another tenant's answers
// like an unknown one.
TEST_F(RestoreToDBStore, GetBackupInTheTenantOnly) {
  const UUID db = database("app", "");
  auto backup = pool().query_value<UUID>(
      ctx(), "INSERT INTO backups (tenant_id, database_id, status) VALUES ($1, $2, 'success') RETURNING id", tenant,
      db);
  ASSERT_TRUE(backup.ok()) << backup.error().message();
  auto mine = store().GetBackup(ctx(), tenant, *backup);
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(mine->DatabaseID, std::optional<UUID>(db));
  // An id derived from a name is well formed but belongs to no backup row.
  const UUID unknown = UUID::name_based(db, "no such backup");
  // The first pair is a real backup asked for by the wrong tenant, the second an unknown one asked
  // for by the right tenant. Both must give the same error, so the answer does not reveal that
  // another tenant's backup exists.
  for (const auto& [who, id] : {std::pair{other, *backup}, std::pair{tenant, unknown}}) {
    auto b = store().GetBackup(ctx(), who, id);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(is(b.error(), ErrBackupNotFound)) << b.error().message();
    EXPECT_TRUE(is(b.error(), platform::pg::ErrNoRows));
    EXPECT_EQ(code(b.error()), Code::NotFound);
  }
}

TEST_F(RestoreToDBStore, CreateListAndTheTargetChecks) {
  const UUID db = database("shop", "");
  // `BackupID` stays unset, which the JSON check at the end relies on.
  Job want;
  want.TenantID = tenant;
  want.DatabaseID = db;
  want.DatabaseName = "shop";
  want.Engine = "mariadb";
  want.TargetName = "copy1";
  auto made = store().Create(ctx(), want);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->Status, "pending");
  EXPECT_EQ(made->CreatedAt, made->UpdatedAt);

  // Gives the pair (active, successful) for one target name, so each expectation below fixes both
  // answers at once.
  const auto check = [&](const char* target) {
    auto a = store().HasActiveJob(ctx(), tenant, target);
    auto s = store().HasSuccessfulTarget(ctx(), tenant, target);
    EXPECT_TRUE(a.ok() && s.ok());
    return std::pair<bool, bool>{*a, *s};
  };
  EXPECT_EQ(check("copy1"), (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(check("Copy1"), (std::pair<bool, bool>{false, false})) << "letter case counts";
  // `Create` gives every job a fresh id, so the violation can only come from the target name.
  auto dup = store().Create(ctx(), want);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(is(dup.error(), platform::pg::ErrUniqueViolation)) << dup.error().message();
  // This is the only job of `other`, and the one that its list of size 1 finds below.
  want.TenantID = other;
  EXPECT_TRUE(store().Create(ctx(), want).ok()) << "another tenant's name is its own";

  // Only the status is changed, without a claim or a completion, so the claim and completion times
  // stay absent for the JSON check.
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE restore_to_db_jobs SET status = 'success' WHERE id = $1", made->ID).ok());
  EXPECT_EQ(check("copy1"), (std::pair<bool, bool>{false, true}));
  want.TenantID = tenant;
  EXPECT_FALSE(store().Create(ctx(), want).ok()) << "a restored target stays taken";
  // These three end states free the name again. The last one, "cancelled", is the status that the
  // JSON below shows.
  for (const char* status : {"failed", "timed_out", "cancelled"}) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(), "UPDATE restore_to_db_jobs SET status = $2 WHERE id = $1", made->ID,
                                 std::string(status))
                    .ok());
    EXPECT_EQ(check("copy1"), (std::pair<bool, bool>{false, false})) << status;
  }

  // The ages run from 100 seconds for t0 down to 79 for t21, all older than the job made above.
  // That makes 23 jobs; a limit of 0 means 20, so the list holds the made job and then t21 down to
  // t3.
  for (int i = 0; i < 22; ++i) job(db, "t" + std::to_string(i), 100 - i);
  auto listed = store().List(ctx(), tenant, 0);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 20u);
  EXPECT_EQ((*listed)[0].ID, made->ID) << "newest first";
  EXPECT_EQ((*listed)[1].TargetName, "t21");
  EXPECT_EQ(store().List(ctx(), other, 5)->size(), 1u);

  platform::json::Writer w;
  writeJobJSON(w, (*listed)[0]);
  const auto js = nlohmann::json::parse(w.take());
  EXPECT_EQ(js["id"], made->ID.str());
  EXPECT_EQ(js["database_id"], db.str());
  EXPECT_EQ(js["engine"], "mariadb");
  EXPECT_EQ(js["status"], "cancelled");
  // The first five are left out because the job has no value for them; `claimed_by` is never
  // written at all.
  for (const char* absent : {"backup_id", "table_count", "total_rows", "claimed_at", "completed_at", "claimed_by"}) {
    EXPECT_FALSE(js.contains(absent)) << absent;
  }
}

}  // namespace
}  // namespace pellomar::restoretodb
