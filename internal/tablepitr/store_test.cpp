// The table-level restore job store over a migrated console database.
#include "internal/tablepitr/store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::tablepitr {
namespace {

using namespace std::chrono_literals;

class TablePITRStore : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    tenant = seed_tenant();
    other = seed_tenant();
  }
  std::string agent(const std::string& m) const { return tenant.str() + "-" + m; }
  UUID database(const std::string& name, const std::string& boundTo = "", const UUID* in = nullptr) {
    const UUID db = seed_database({.tenant = in ? *in : tenant, .name = name});
    auto n = pool().exec_params(ctx(), "UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", db, boundTo);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return db;
  }
  Job made(const UUID& db, const std::string& name, const UUID* in = nullptr) {
    Job j;
    j.TenantID = in ? *in : tenant;
    j.DatabaseID = db;
    j.DatabaseName = name;
    j.Engine = "mysql";
    j.TargetTime = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 10 / 2).time_since_epoch()) + 14h;
    j.Tables = {{"sales", "orders"}, {"", "items"}};
    j.Destination = "new_table";
    j.TargetName = "_restored";
    auto c = store().Create(ctx(), j);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? *c : Job{};
  }
  // Moves the job's creation `seconds` into the past.
  void age(const Job& j, int seconds) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "UPDATE table_pitr_jobs SET created_at = now() - make_interval(secs => $2)"
                                 " WHERE id = $1",
                                 j.ID, seconds)
                    .ok());
  }
  // The database name of the job the agent claims, or "-" for none.
  std::string claim(const std::string& agentID, const UUID* in = nullptr) {
    auto c = store().Claim(ctx(), in ? *in : tenant, agentID);
    if (!c.ok()) {
      EXPECT_TRUE(is(c.error(), platform::pg::ErrNoRows)) << c.error().message();
      EXPECT_TRUE(is(c.error(), ErrNoJobToClaim)) << c.error().message();
      EXPECT_EQ(code(c.error()), Code::NotFound);
      return "-";
    }
    EXPECT_EQ(c->Status, "running");
    EXPECT_EQ(c->ClaimedBy, agentID);
    EXPECT_TRUE(c->ClaimedAt.has_value());
    return c->DatabaseName;
  }
  Store store(const Clock& clock = real_clock()) { return Store(pool(), clock); }

  UUID tenant, other;
};

TEST_F(TablePITRStore, CreateStoresTheRequestAndOneActiveJobPerDatabase) {
  const UUID db = database("shop");
  const Job j = made(db, "shop");
  EXPECT_EQ(j.Status, "pending");
  EXPECT_EQ(j.CreatedAt, j.UpdatedAt);
  auto got = store().Get(ctx(), tenant, j.ID);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Tables, (std::vector<TableRef>{{"sales", "orders"}, {"", "items"}}));
  EXPECT_EQ(got->TargetTime, j.TargetTime);
  EXPECT_EQ(got->Destination, "new_table");
  EXPECT_TRUE(got->AuditSummary.empty());

  Job second = j;
  auto dup = store().Create(ctx(), second);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(is(dup.error(), platform::pg::ErrUniqueViolation)) << dup.error().message();
  auto active = store().HasActiveJob(ctx(), tenant, db);
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(*active);

  // Finished jobs leave room for the next.
  for (const char* status : {"success", "failed", "timed_out"}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(
        pool()
            .exec_params(ctx(), "UPDATE table_pitr_jobs SET status = $2 WHERE id = $1", j.ID, std::string(status))
            .ok());
    EXPECT_FALSE(*store().HasActiveJob(ctx(), tenant, db));
  }
  EXPECT_TRUE(store().Create(ctx(), second).ok());
  EXPECT_FALSE(*store().HasActiveJob(ctx(), other, db));
}

TEST_F(TablePITRStore, AJobGoesOnlyToAnAgentItsDatabaseAllowsOldestFirst) {
  made(database("bound", agent("x")), "bound");
  const UUID gone = database("gone");
  made(gone, "gone");
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", gone).ok());
  EXPECT_EQ(claim(agent("y")), "-") << "bound to another agent";
  EXPECT_EQ(claim(""), "-") << "no identity";
  EXPECT_EQ(claim(agent("x")), "bound");
  EXPECT_EQ(claim(agent("x")), "-") << "a job whose database is gone is never handed out";

  age(made(database("newer"), "newer"), 10);
  age(made(database("older"), "older"), 20);
  const UUID foreignDB = database("foreign", "", &other);
  made(foreignDB, "foreign", &other);
  EXPECT_EQ(claim(""), "older");
  EXPECT_EQ(claim(agent("y")), "newer");
  EXPECT_EQ(claim(agent("y")), "-");
  EXPECT_EQ(claim(other.str() + "-z", &other), "foreign");
}

// The answer to a claim lost on the way leaves the job running under an
// agent that never heard of it: asked again with the same token, the agent
// gets that job back, and only that one; another token, or an older
// agent's claim without one, gets the next job as before, and no other
// agent gets it.
TEST_F(TablePITRStore, AClaimAskedAgainWithItsTokenGetsTheJobWhoseAnswerWasLost) {
  const Job lost = made(database("shop", agent("x")), "shop");
  age(lost, 30);
  age(made(database("shared"), "shared"), 20);
  age(made(database("orders", agent("x")), "orders"), 10);
  made(database("later", agent("x")), "later");
  const auto claimWith = [&](const std::string& agentID, const std::string& token) -> std::string {
    auto c = store().Claim(ctx(), tenant, agentID, token);
    if (!c.ok()) {
      EXPECT_TRUE(is(c.error(), platform::pg::ErrNoRows)) << c.error().message();
      EXPECT_TRUE(is(c.error(), ErrNoJobToClaim)) << c.error().message();
      EXPECT_EQ(code(c.error()), Code::NotFound);
      return "-";
    }
    EXPECT_EQ(c->ClaimedBy, agentID);
    return c->DatabaseName;
  };
  EXPECT_EQ(claimWith(agent("x"), "t1"), "shop");
  EXPECT_EQ(claimWith(agent("y"), "t1"), "shared") << "another agent's claim takes the next job";
  EXPECT_EQ(claimWith(agent("x"), "t1"), "shop") << "the job whose answer was lost is handed out again";
  EXPECT_EQ(claimWith(agent("x"), ""), "orders") << "a claim without a token takes the next job";
  EXPECT_EQ(claimWith(agent("x"), "t2"), "later") << "a new token takes the next job";
  EXPECT_EQ(claimWith(agent("x"), "t2"), "later");
  // Settled: once the job ended, the token hands out nothing.
  ASSERT_TRUE(store().Complete(ctx(), tenant, lost.ID, agent("x"), "success", "", 2, 5, "").ok());
  EXPECT_EQ(claimWith(agent("x"), "t1"), "-");
  EXPECT_EQ(claimWith(agent("x"), ""), "-");
}

TEST_F(TablePITRStore, TwoAgentsClaimingOneJobGetItOnce) {
  made(database("shop"), "shop");
  std::string a, b;
  std::thread ta([&] { a = claim(agent("a")); });
  std::thread tb([&] { b = claim(agent("b")); });
  ta.join();
  tb.join();
  EXPECT_EQ((a == "shop") + (b == "shop"), 1) << a << " " << b;
  EXPECT_EQ((a == "-") + (b == "-"), 1) << a << " " << b;
}

TEST_F(TablePITRStore, OnlyTheClaimantCompletesARunningJobOnce) {
  const Job j = made(database("shop"), "shop");
  const Job pending = made(database("later"), "later");
  age(j, 5);
  ASSERT_EQ(claim(agent("a")), "shop");
  const struct {
    const char* name;
    UUID tenant, job;
    std::string agent;
  } refused[] = {
      {"another agent", tenant, j.ID, agent("b")},
      {"no identity", tenant, j.ID, ""},
      {"another tenant", other, j.ID, agent("a")},
      {"a pending job", tenant, pending.ID, agent("a")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Status st = store().Complete(ctx(), c.tenant, c.job, c.agent, "failed", "x", 1, 1, "");
    EXPECT_TRUE(!st.ok() && is(st.error(), ErrJobNotRunning)) << (st.ok() ? "" : st.error().message());
  }
  EXPECT_EQ(store().Get(ctx(), tenant, j.ID)->Status, "running");

  ASSERT_TRUE(store().Complete(ctx(), tenant, j.ID, agent("a"), "success", "", 2, 0, R"({"rows": [1, 2]})").ok());
  auto done = store().Get(ctx(), tenant, j.ID);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Status, "success");
  EXPECT_EQ(done->TableCount, std::optional<int32_t>(2));
  EXPECT_EQ(done->TotalRows, std::optional<int64_t>(0));
  EXPECT_EQ(nlohmann::json::parse(done->AuditSummary), nlohmann::json::parse(R"({"rows": [1, 2]})"));
  EXPECT_TRUE(done->CompletedAt.has_value());
  Status again = store().Complete(ctx(), tenant, j.ID, agent("a"), "failed", "late", 1, 1, "");
  EXPECT_TRUE(!again.ok() && is(again.error(), ErrJobNotRunning));

  // Without a summary none is stored, and the JSON form has no key for it.
  ASSERT_EQ(claim(agent("a")), "later");
  ASSERT_TRUE(
      store().Complete(ctx(), tenant, pending.ID, agent("a"), "failed", "boom", std::nullopt, std::nullopt, "").ok());
  auto failed = store().Get(ctx(), tenant, pending.ID);
  ASSERT_TRUE(failed.ok());
  platform::json::Writer w;
  writeJobJSON(w, *failed);
  const auto js = nlohmann::json::parse(w.take());
  EXPECT_FALSE(js.contains("audit_summary"));
  EXPECT_FALSE(js.contains("table_count"));
  EXPECT_EQ(js["error_message"], "boom");
  EXPECT_EQ(js["tables"],
            nlohmann::json::parse(R"([{"schema":"sales","table":"orders"},{"schema":"","table":"items"}])"));
}

TEST_F(TablePITRStore, ListsAreBoundedNewestFirstAndLoseGoneDatabases) {
  const UUID keep = database("keep"), gone = database("gone");
  for (int i = 0; i < 12; ++i) {
    const Job j = made(keep, "keep");
    age(j, 100 - i);
    ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE table_pitr_jobs SET status = 'success' WHERE id = $1", j.ID).ok());
  }
  for (int i = 0; i < 10; ++i) {
    const Job j = made(gone, "gone");
    age(j, 50 - i);
    ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE table_pitr_jobs SET status = 'failed' WHERE id = $1", j.ID).ok());
  }
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", gone).ok());
  for (int limit : {0, -1}) {
    auto all = store().List(ctx(), tenant, limit);
    ASSERT_TRUE(all.ok()) << all.error().message();
    ASSERT_EQ(all->size(), 20u);
    EXPECT_EQ((*all)[0].DatabaseName, "gone");
    EXPECT_FALSE((*all)[0].DatabaseID.has_value()) << "the database row is gone";
    for (size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].CreatedAt, (*all)[i].CreatedAt);
    auto one = store().ListByDatabase(ctx(), tenant, keep, limit);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 10u);
  }
  EXPECT_EQ(store().ListByDatabase(ctx(), tenant, gone, 50)->size(), 0u);
  EXPECT_EQ(store().List(ctx(), other, 0)->size(), 0u);
}

TEST_F(TablePITRStore, StaleRunningJobsFailAfterTheirTime) {
  const Job stale = made(database("stale"), "stale");
  const Job fresh = made(database("fresh"), "fresh");
  const Job waiting = made(database("waiting"), "waiting");
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE table_pitr_jobs SET status = 'running', claimed_by = 'a',"
                               " claimed_at = now() - CASE WHEN id = $1 THEN interval '7 hours'"
                               " ELSE interval '6 hours' END WHERE id IN ($1, $2)",
                               stale.ID, fresh.ID)
                  .ok());
  auto n = store().ReapStaleJobs(ctx(), 6h + 30min);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto s = store().Get(ctx(), tenant, stale.ID);
  EXPECT_EQ(s->Status, "failed");
  EXPECT_EQ(s->ErrorMessage, "agent did not report completion within 6h30m0s");
  EXPECT_FALSE(s->CompletedAt.has_value());
  EXPECT_EQ(store().Get(ctx(), tenant, fresh.ID)->Status, "running");
  EXPECT_EQ(store().Get(ctx(), tenant, waiting.ID)->Status, "pending");
  EXPECT_EQ(*store().ReapStaleJobs(ctx(), 30min), 1);
  EXPECT_EQ(store().Get(ctx(), tenant, fresh.ID)->ErrorMessage, "agent did not report completion within 30m0s");
}

TEST_F(TablePITRStore, AnAgentCountsWhileItsLastPollIsRecent) {
  platform::base::FakeClock clock(real_clock().now());
  const std::string a = agent("poller");
  ASSERT_TRUE(pool().exec_params(ctx(), "INSERT INTO agents (id, tenant_id) VALUES ($1, $2)", a, tenant).ok());
  EXPECT_FALSE(*store(clock).AgentPolledSince(ctx(), tenant, 24h)) << "never polled";
  ASSERT_TRUE(store(clock).NotePoll(ctx(), tenant, a).ok());
  ASSERT_TRUE(store(clock).NotePoll(ctx(), tenant, "").ok()) << "no identity: nothing to note";
  ASSERT_TRUE(store(clock).NotePoll(ctx(), other, a).ok()) << "another tenant's agent of that name: none";
  clock.advance(23h);
  EXPECT_TRUE(*store(clock).AgentPolledSince(ctx(), tenant, 24h));
  EXPECT_FALSE(*store(clock).AgentPolledSince(ctx(), other, 24h));
  clock.advance(2h);
  EXPECT_FALSE(*store(clock).AgentPolledSince(ctx(), tenant, 24h));
}

}  // namespace
}  // namespace pellomar::tablepitr
