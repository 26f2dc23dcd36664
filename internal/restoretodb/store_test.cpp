// The restore-to-database job store over a migrated console database.
#include "internal/restoretodb/store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/pg/error.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::restoretodb {
namespace {

class RestoreToDBStore : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    tenant = seed_tenant();
    other = seed_tenant();
  }
  std::string agent(const std::string& m) const { return tenant.str() + "-" + m; }
  UUID database(const std::string& name, const std::string& boundTo) {
    const UUID db = seed_database({.tenant = tenant, .name = name});
    auto n = pool().exec_params(ctx(), "UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", db, boundTo);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return db;
  }
  // A pending job of `db` (none: no database id), created `ageSeconds` ago.
  UUID job(const std::optional<UUID>& db, const std::string& target, int ageSeconds = 0) {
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
      EXPECT_TRUE(is(c.error(), platform::pg::ErrNoRows)) << c.error().message();
      return "-";
    }
    EXPECT_EQ(c->Status, "running");
    EXPECT_EQ(c->ClaimedBy, agentID);
    EXPECT_TRUE(c->ClaimedAt.has_value());
    return c->TargetName;
  }
  Store store() { return Store(pool()); }

  UUID tenant, other;
};

TEST_F(RestoreToDBStore, AJobGoesOnlyToAnAgentItsDatabaseAllows) {
  const UUID boundToX = database("bound", agent("x"));
  const UUID unbound = database("free", "");
  job(boundToX, "for_x");
  job(std::nullopt, "without_database");
  const UUID gone = database("gone", "");
  job(gone, "database_gone");
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", gone).ok());

  EXPECT_EQ(claim(agent("y")), "-") << "bound to another agent";
  EXPECT_EQ(claim(""), "-") << "no identity";
  EXPECT_EQ(claim(agent("x")), "for_x");
  EXPECT_EQ(claim(agent("x")), "-") << "no database id or no database row: never handed out";

  job(unbound, "newer", 10);
  job(unbound, "older", 20);
  EXPECT_EQ(claim(""), "older");
  EXPECT_EQ(claim(agent("y")), "newer");
  auto foreign = store().Claim(ctx(), other, agent("y"));
  EXPECT_TRUE(!foreign.ok() && is(foreign.error(), platform::pg::ErrNoRows));
}

TEST_F(RestoreToDBStore, TwoAgentsClaimingOneJobGetItOnce) {
  job(database("free", ""), "one");
  std::string a, b;
  std::thread ta([&] { a = claim(agent("a")); });
  std::thread tb([&] { b = claim(agent("b")); });
  ta.join();
  tb.join();
  EXPECT_EQ((a == "one") + (b == "one"), 1) << a << " " << b;
  EXPECT_EQ((a == "-") + (b == "-"), 1) << a << " " << b;
}

TEST_F(RestoreToDBStore, OnlyTheClaimantCompletesARunningJobOnce) {
  const UUID db = database("free", "");
  const UUID id = job(db, "copy");
  const UUID unclaimed = job(db, "later", -10);
  ASSERT_EQ(claim(agent("a")), "copy");
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO job_control (tenant_id, job_type, job_id, cancel) "
                               "VALUES ($1, 'Restore-to-DB', $2, true)",
                               tenant, id)
                  .ok());

  struct Case {
    const char* name;
    UUID tenant;
    UUID job;
    std::string agent;
  };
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
  auto still = store().Get(ctx(), tenant, id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->Status, "running");

  ASSERT_TRUE(store().Complete(ctx(), tenant, id, agent("a"), "success", "", 0, std::nullopt).ok());
  auto done = store().Get(ctx(), tenant, id);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->Status, "success");
  EXPECT_EQ(done->TableCount, std::optional<int32_t>(0)) << "a reported 0 is stored";
  EXPECT_FALSE(done->TotalRows.has_value()) << "an absent count stays NULL";
  EXPECT_TRUE(done->CompletedAt.has_value());
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM job_control WHERE job_id = $1", id), 0);

  Status again = store().Complete(ctx(), tenant, id, agent("a"), "failed", "late", 1, 1);
  EXPECT_TRUE(!again.ok() && is(again.error(), ErrJobNotRunning));
  EXPECT_EQ(store().Get(ctx(), tenant, id)->Status, "success");
  auto foreign = store().Get(ctx(), other, id);
  EXPECT_TRUE(!foreign.ok() && is(foreign.error(), platform::pg::ErrNoRows));
}

}  // namespace
}  // namespace pellomar::restoretodb
