// On-demand backup requests as the gateway claims and completes them, over
// a migrated database.
#include "internal/authifadapter/backup_request_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {
namespace {

// Fixture whose helpers seed and read rows with plain SQL next to the store, so a test can put a
// request in a status the store would not produce itself and check the stored row rather than the
// store's own answer.
class BackupRequestRecords : public testing::AgentDB {
 protected:
  BackupRequestStore store() { return BackupRequestStore(pool()); }
  // Prefixing the tenant's id keeps agent names of different tenants apart.
  std::string agent(const std::string& m) const { return tenant.str() + "-" + m; }
  // A database of the tenant served by `agentID` ("" or NULL for none).
  void database(const std::string& name, const std::optional<std::string>& agentID) {
    // The agent is set by a separate update because the tests need both NULL and an empty string
    // in the column; claims must treat the two alike.
    const UUID id = seed_database({.tenant = tenant, .name = name});
    ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET agent_id = $2 WHERE id = $1", id, agentID).ok());
  }
  // A larger `ageSeconds` means an older request, so 300 is claimed before 200. Any non-empty
  // `claimedBy` also stamps `claimed_at`, whatever the status. No database row is needed for the
  // name. A failed insert is recorded and gives an empty UUID.
  UUID request(const std::string& name, const std::string& status = "pending", const std::string& claimedBy = "",
               int ageSeconds = 0, const UUID* inTenant = nullptr) {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, "
                                       "requested_at, claimed_at) VALUES ($1, $2, $3, $4, "
                                       "now() - make_interval(secs => $5::int), "
                                       "CASE WHEN $4 = '' THEN NULL ELSE now() END) RETURNING request_id",
                                       inTenant ? *inTenant : tenant, name, status, claimedBy, ageSeconds);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // Flattens a row to status|claimer|success|error|completed. `concat_ws` drops NULLs but keeps
  // empty strings, so `success` is coalesced to hold its place: an untouched request reads
  // "pending||null||false".
  std::string state(const UUID& id) {
    return *pool().query_value<std::string>(
        ctx(),
        "SELECT concat_ws('|', status, claimed_by, coalesce(success::text, 'null'), error, "
        "(completed_at IS NOT NULL)::text) FROM backup_requests WHERE request_id = $1",
        id);
  }
  // Both an error and "nothing to claim" come back as none, but the error also fails the test.
  std::optional<UUID> claimed(const std::string& agentID, const Context& c) {
    auto r = store().ClaimBackupRequest(c, tenant, agentID);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !*r) return std::nullopt;
    return (*r)->RequestID;
  }
};

// The ages are chosen so that a claim ignoring any one rule would hand out the wrong request:
// older ones exist that are assigned elsewhere, already claimed, another tenant's or without a
// database.
TEST_F(BackupRequestRecords, ClaimsFollowAssignmentAndAge) {
  database("unassigned", std::nullopt);
  database("blank", "");
  database("mine", agent("m1"));
  database("theirs", agent("m2"));
  const UUID theirs = request("theirs", "pending", "", 500);
  const UUID mine = request("mine", "pending", "", 100);
  const UUID blank = request("blank", "pending", "", 200);
  const UUID unassigned = request("unassigned", "pending", "", 300);
  // At 900 seconds this is the tenant's oldest pending request, so it would come first if the
  // database row were not required.
  request("nowhere", "pending", "", 900);               // no database row
  request("unassigned", "claimed", agent("m3"), 1000);  // already handed out
  request("mine", "pending", "", 2000, &other);         // another tenant's

  // Without an identity only unassigned databases qualify.
  EXPECT_EQ(claimed("", ctx()), unassigned);
  // A claim without identity stores an empty claimer, hence the empty second field.
  EXPECT_EQ(state(unassigned), "claimed||null||false");
  auto c = store().ClaimBackupRequest(ctx(), tenant, agent("m1"));
  ASSERT_TRUE(c.ok() && *c);
  // For m1 both "blank" (200) and "mine" (100) qualify, and the older wins: an empty agent counts
  // as unassigned.
  EXPECT_EQ((*c)->RequestID, blank);
  EXPECT_EQ((*c)->DatabaseName, "blank");
  // The returned time must equal the stored one exactly, which a time taken from the process's own
  // clock would not.
  EXPECT_EQ((*c)->ClaimedAt, *pool().query_value<TimePoint>(
                                 ctx(), "SELECT claimed_at FROM backup_requests WHERE request_id = $1", blank));
  EXPECT_EQ(claimed(agent("m1"), ctx()), mine);
  // What is still pending now is m2's or has no database, so m1 gets nothing.
  EXPECT_EQ(claimed(agent("m1"), ctx()), std::nullopt);
  EXPECT_EQ(state(theirs), "pending||null||false");
  EXPECT_EQ(claimed(agent("m2"), ctx()), theirs);
}

// The answer to a claim lost on the way leaves the request claimed by an
// agent that never heard of it: asked again with the same token, the agent
// gets that request back, and only that one; another token gets the next
// request as before, and no other agent gets it.
TEST_F(BackupRequestRecords, AClaimAskedAgainWithItsTokenGetsTheRequestWhoseAnswerWasLost) {
  database("app", agent("m1"));
  database("orders", agent("m1"));
  database("shared", std::nullopt);
  const UUID lost = request("app", "pending", "", 300);
  // The only database m2 may serve, so its claim has exactly one possible answer.
  const UUID forM2 = request("shared", "pending", "", 200);
  const UUID later = request("orders", "pending", "", 100);
  const auto claimWith = [&](const std::string& agentID, const std::string& token) -> std::optional<UUID> {
    auto r = store().ClaimBackupRequest(ctx(), tenant, agentID, token);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !*r) return std::nullopt;
    return (*r)->RequestID;
  };
  EXPECT_EQ(claimWith(agent("m1"), "t1"), lost);
  EXPECT_EQ(claimWith(agent("m2"), "t1"), forM2) << "another agent's claim takes the next request";
  // "orders" is still pending here, so returning `lost` shows that the token is looked at before
  // the queue.
  EXPECT_EQ(claimWith(agent("m1"), "t1"), lost) << "the request whose answer was lost is handed out again";
  EXPECT_EQ(claimWith(agent("m1"), "t2"), later) << "a new token takes the next request";
  EXPECT_EQ(state(lost), "claimed|" + agent("m1") + "|null||false");
  // Settled: once the request ended, the token hands out nothing.
  ASSERT_TRUE(store().CompleteBackupRequest(ctx(), tenant, lost, agent("m1"), true, "").ok());
  // All three requests are claimed or completed by now, so any answer could only come from a wrong
  // token match.
  EXPECT_EQ(claimWith(agent("m1"), "t1"), std::nullopt);
  // `later` is still claimed by m1, yet an empty token matches no held request.
  EXPECT_EQ(claimWith(agent("m1"), ""), std::nullopt);
}

TEST_F(BackupRequestRecords, AClaimSkipsARequestAnotherClaimHoldsInsteadOfWaiting) {
  database("app", std::nullopt);
  const UUID held = request("app");
  // The row lock needs a connection and transaction of its own, held open while the store claims
  // through the pool.
  auto conn = pool().acquire(ctx());
  ASSERT_TRUE(conn.ok());
  auto tx = platform::pg::Tx::begin(**conn, ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->conn().query(ctx(), "SELECT 1 FROM backup_requests WHERE request_id = $1 FOR UPDATE", held).ok());
  // A claim that waited for the lock would run into this deadline and fail
  // instead of answering.
  auto [bounded, cancel] = ctx().with_timeout(std::chrono::seconds(60));
  EXPECT_EQ(claimed(agent("m1"), bounded), std::nullopt);
  cancel();
  ASSERT_TRUE(tx->rollback(ctx()).ok());
  // The skipped request stayed pending, so it can be claimed once the lock is gone.
  EXPECT_EQ(claimed(agent("m1"), ctx()), held);
}

TEST_F(BackupRequestRecords, CompletionIsTheClaimingAgentsOnly) {
  database("app", std::nullopt);
  const UUID req = request("app", "claimed", agent("m1"));
  // A control row with its cancel flag set, so that its deletion can be observed after the
  // completion.
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "INSERT INTO job_control (tenant_id, job_type, job_id, cancel) VALUES ($1, $2, $3, true)",
                       tenant, std::string(kBackupNowJobType), req)
          .ok());
  auto notMine = store().CompleteBackupRequest(ctx(), tenant, req, agent("m2"), true, "");
  // The one error must match both sentinels, since callers may test for either.
  EXPECT_TRUE(is(notMine.error(), platform::pg::ErrNoRows));
  EXPECT_TRUE(is(notMine.error(), ErrBackupRequestNotClaimed));
  EXPECT_EQ(code(notMine.error()), Code::NotFound);
  EXPECT_TRUE(
      is(store().CompleteBackupRequest(ctx(), other, req, agent("m1"), true, "").error(), platform::pg::ErrNoRows));
  // Neither the wrong agent nor the wrong tenant left a trace on the row.
  EXPECT_EQ(state(req), "claimed|" + agent("m1") + "|null||false");

  ASSERT_TRUE(store().CompleteBackupRequest(ctx(), tenant, req, agent("m1"), false, "cancelled by server").ok());
  EXPECT_EQ(state(req), "failed|" + agent("m1") + "|false|cancelled by server|true");
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM job_control WHERE job_id = $1", req), 0);
  // A final request of this agent's is done; its outcome stays.
  ASSERT_TRUE(store().CompleteBackupRequest(ctx(), tenant, req, agent("m1"), true, "").ok());
  EXPECT_EQ(state(req), "failed|" + agent("m1") + "|false|cancelled by server|true");

  // Each row is claimed by m1, so the status alone decides whether the report counts as done or is
  // refused.
  struct Case {
    const char* status;
    bool done;
  } cases[] = {{"completed", true}, {"cancelled", true},  {"pending", false},
               {"expired", false},  {"timed_out", false}, {"superseded", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const UUID r = request("app", c.status, agent("m1"));
    Status st = store().CompleteBackupRequest(ctx(), tenant, r, agent("m1"), true, "");
    EXPECT_EQ(st.ok(), c.done);
    if (!c.done) {
      EXPECT_TRUE(is(st.error(), platform::pg::ErrNoRows));
      EXPECT_TRUE(is(st.error(), ErrBackupRequestNotClaimed));
    }
  }
}

TEST_F(BackupRequestRecords, FindAndRunStatesReadWithoutChanging) {
  database("app", std::nullopt);
  database("idle", std::nullopt);
  // This claim is made before m1's, so a lookup that ignored the agent would return it first.
  request("app", "claimed", agent("m2"), 300);
  const UUID mine = request("app", "claimed", agent("m1"), 200);
  EXPECT_EQ(*store().FindClaimedBackupRequest(ctx(), tenant, "app", agent("m1")), mine);
  EXPECT_FALSE(*store().FindClaimedBackupRequest(ctx(), tenant, "app", agent("m3")));
  EXPECT_EQ(state(mine), "claimed|" + agent("m1") + "|null||false");

  // At 10 seconds old this is the newest of three requests for "app" (the others are 300 and 200),
  // so its status must win although two are still claimed.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO backup_requests (tenant_id, database_name, status, error, requested_at) "
                               "VALUES ($1, 'app', 'expired', 'too old', now() - interval '10 seconds')",
                               tenant)
                  .ok());
  auto states = store().LatestBackupRequestRunStates(ctx(), tenant);
  ASSERT_TRUE(states.ok()) << states.error().message();
  // One entry per database, not per request, and a database without requests is still listed.
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].DatabaseName, "app");
  EXPECT_EQ((*states)[0].Status, "expired");
  EXPECT_EQ((*states)[0].Error, "too old");
  EXPECT_TRUE((*states)[0].RequestedAt);
  EXPECT_FALSE((*states)[0].ClaimedAt);
  EXPECT_EQ((*states)[1].DatabaseName, "idle");
  EXPECT_EQ((*states)[1].Status, "");
  EXPECT_FALSE((*states)[1].RequestedAt);
  EXPECT_TRUE(store().LatestBackupRequestRunStates(ctx(), other)->empty());
}

}  // namespace
}  // namespace pellomar::authifadapter
