/*
 * Drives the base-backup job queue against a database through the store's public calls, with a few
 * direct updates where a test needs a state the store does not set itself. A job is created,
 * claimed and then reported on, and after each step the tests read the row back to see what
 * changed. Refused calls matter as much as accepted ones: a wrong agent, tenant or state must give
 * the expected error and leave the row as it was. The fixture supplies one tenant and one database
 * without an agent, and tests seed more as they need them.
 */
#include "internal/pitr/basebackup_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/platform/pg/error.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::pitr {
namespace {

class BasebackupStoreTest : public test::ConsoleDBTest {
 protected:
  // The base fixture goes first, as the seeding below works on the database it sets up.
  void SetUp() override {
    ConsoleDBTest::SetUp();
    tenant = seed_tenant();
    db = seed_database({.tenant = tenant, .name = "orders"});
  }
  BasebackupStore store() { return NewBasebackupStore(pool()); }
  void bind(const UUID& database, std::string_view agent) {
    ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET agent_id = $2 WHERE id = $1", database, agent).ok());
  }
  // A failed read is recorded and gives "", which matches no job status, so the caller's
  // comparison fails too instead of crashing.
  std::string status(const UUID& id) {
    auto b = store().GetByID(ctx(), tenant, id);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? b->Status : "";
  }
  Basebackup create(const UUID& database) {
    auto b = store().Create(ctx(), tenant, database);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? *b : Basebackup{};
  }

  UUID tenant, db;
};

// Jobs are created in the order theirs, mine, unassigned, so each claim has to pass over an older
// pending job it may not take. A claim that went by age alone would fail here.
TEST_F(BasebackupStoreTest, ClaimFollowsTheDatabaseBinding) {
  const UUID mine = seed_database({.tenant = tenant, .name = "mine"});
  const UUID theirs = seed_database({.tenant = tenant, .name = "theirs"});
  bind(mine, "agent-a");
  bind(theirs, "agent-b");
  EXPECT_TRUE(is(store().Claim(ctx(), tenant, "agent-a").error(), platform::pg::ErrNoRows));
  const Basebackup t = create(theirs);
  EXPECT_TRUE(is(store().Claim(ctx(), tenant, "agent-a").error(), platform::pg::ErrNoRows));
  const Basebackup m = create(mine);
  const Basebackup u = create(db);                     // unassigned
  ASSERT_TRUE(store().Claim(ctx(), tenant, "").ok());  // the unassigned one only
  EXPECT_EQ(status(u.ID), "uploading");
  // The unassigned job is already uploading and the oldest one is bound to agent-b, which leaves
  // the job of agent-a's own database.
  auto got = store().Claim(ctx(), tenant, "agent-a");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, m.ID);
  EXPECT_EQ(*store().ClaimedBy(ctx(), tenant, m.ID), "agent-a");
  EXPECT_TRUE(is(store().Claim(ctx(), tenant, "agent-a").error(), platform::pg::ErrNoRows));
  EXPECT_EQ(status(t.ID), "pending");
  // Another tenant sees none of them.
  EXPECT_TRUE(is(store().Claim(ctx(), seed_tenant(), "agent-b").error(), platform::pg::ErrNoRows));
  // Downloads: only the bound agent.
  EXPECT_TRUE(store().GetByIDForAgent(ctx(), tenant, m.ID, "agent-a").ok());
  EXPECT_FALSE(store().GetByIDForAgent(ctx(), tenant, m.ID, "agent-b").ok());
  // This job's database has no agent, yet an empty id must not count as a match for it. Claim
  // accepts an empty id, downloads do not.
  EXPECT_FALSE(store().GetByIDForAgent(ctx(), tenant, u.ID, "").ok());
}

// Three workers drain six jobs, each looping until the queue reports ErrNoRows. No lock is needed
// around the results, because a worker appends only to its own got[w] and the outer vector is
// sized before any thread starts.
TEST_F(BasebackupStoreTest, ConcurrentClaimsNeverShareAJob) {
  std::vector<UUID> dbs;
  for (int i = 0; i < 6; ++i) dbs.push_back(seed_database({.tenant = tenant, .name = "db" + std::to_string(i)}));
  for (const UUID& d : dbs) create(d);
  std::vector<std::vector<UUID>> got(3);
  {
    // The jthreads join when this vector leaves the inner scope, so the results are read only
    // after every worker has stopped.
    std::vector<std::jthread> claimers;
    for (int w = 0; w < 3; ++w) {
      claimers.emplace_back([&, w] {
        for (;;) {
          auto b = store().Claim(ctx(), tenant, "");
          if (!b.ok()) {
            EXPECT_TRUE(is(b.error(), platform::pg::ErrNoRows)) << b.error().message();
            return;
          }
          got[w].push_back(b->ID);
        }
      });
    }
  }
  // n counts claims and the set counts distinct jobs. A job handed out twice would give n = 7 with
  // 6 ids, and a lost one would leave both at 5.
  std::set<UUID> all;
  size_t n = 0;
  for (const auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(all.size(), 6u);
}

// The limit counts claims, whichever way the failure is reported: one Complete without success and
// two releases use up kBasebackupMaxAttempts = 3.
TEST_F(BasebackupStoreTest, ThreeFailuresEndFailed) {
  const Basebackup b = create(db);
  struct Step {
    bool viaComplete;
    std::string want;
  };
  for (const Step& s : {Step{true, "pending"}, Step{false, "pending"}, Step{false, "failed"}}) {
    ASSERT_TRUE(store().Claim(ctx(), tenant, "agent-a").ok());
    auto st = s.viaComplete ? store().Complete(ctx(), tenant, b.ID, "agent-a", false, 42, "c", "boom", 0, 0)
                            : store().ReleaseFailedClaim(ctx(), tenant, b.ID, "agent-a", "boom");
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(*st, s.want);
    auto row = store().GetByID(ctx(), tenant, b.ID);
    ASSERT_TRUE(row.ok());
    // Going back to pending clears the claim time and sets no completion time. The last failure
    // ends the job, so it keeps the claim time and gains a completion time.
    EXPECT_EQ(row->CompletedAt.has_value(), s.want == "failed");
    EXPECT_EQ(row->ClaimedAt.has_value(), s.want == "failed");
    EXPECT_EQ(row->ErrorMessage, "boom");
    EXPECT_EQ(row->BytesUploaded, 42);  // from the first report; release leaves it
  }
  EXPECT_TRUE(is(store().Claim(ctx(), tenant, "agent-a").error(), platform::pg::ErrNoRows));
}

TEST_F(BasebackupStoreTest, OneActiveJobPerDatabase) {
  const Basebackup first = create(db);
  auto second = store().Create(ctx(), tenant, db);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is(second.error(), ErrBasebackupActive)) << second.error().message();
  EXPECT_TRUE(*store().HasActiveJob(ctx(), tenant, db));
  // Claiming moves the job from pending to uploading, which still counts as active, so the next
  // Create is refused as well.
  ASSERT_TRUE(store().Claim(ctx(), tenant, "").ok());
  EXPECT_TRUE(is(store().Create(ctx(), tenant, db).error(), ErrBasebackupActive));
  // The claim was made with an empty agent id, so the report has to name the same empty claimant
  // to be accepted.
  ASSERT_TRUE(store().Complete(ctx(), tenant, first.ID, "", true, 10, "", "", 0x2000028, 0x2000138).ok());
  EXPECT_FALSE(*store().HasActiveJob(ctx(), tenant, db));
  EXPECT_TRUE(store().Create(ctx(), tenant, db).ok());
}

TEST_F(BasebackupStoreTest, ReportsOnlyFromTheClaimantWhileUploading) {
  const Basebackup b = create(db);
  ASSERT_TRUE(store().Claim(ctx(), tenant, "agent-a").ok());
  EXPECT_TRUE(
      is(store().Complete(ctx(), tenant, b.ID, "agent-b", true, 10, "", "", 1, 2).error(), ErrBasebackupNotUploading));
  EXPECT_TRUE(is(store().ReleaseFailedClaim(ctx(), tenant, b.ID, "agent-b", "x").error(), ErrBasebackupNotUploading));
  // Cancels the job behind the claimant's back. The later report comes from the right agent and is
  // refused for the state alone, leaving size and completion time unset.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE pitr_basebackups SET status = 'cancelled' WHERE id = $1", b.ID).ok());
  EXPECT_TRUE(
      is(store().Complete(ctx(), tenant, b.ID, "agent-a", true, 10, "", "", 1, 2).error(), ErrBasebackupNotUploading));
  auto row = store().GetByID(ctx(), tenant, b.ID);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Status, "cancelled");
  EXPECT_EQ(row->BytesUploaded, 0);
  EXPECT_FALSE(row->CompletedAt);
}

TEST_F(BasebackupStoreTest, RetentionListAndDelete) {
  const Basebackup b = create(db);
  ASSERT_TRUE(store().Claim(ctx(), tenant, "").ok());
  // An LSN above the sign bit reads back unchanged.
  ASSERT_TRUE(
      store().Complete(ctx(), tenant, b.ID, "", true, 10, "", "", 0x9000000000000028ull, 0x9000000000000138ull).ok());
  auto list = store().ListUploadedBasebackupsForRetention(ctx());
  ASSERT_TRUE(list.ok()) << list.error().message();
  // The list covers every tenant, so the job is looked up by id rather than by position or list
  // size.
  auto mine = std::find_if(list->begin(), list->end(), [&](const Basebackup& x) { return x.ID == b.ID; });
  ASSERT_NE(mine, list->end());
  EXPECT_EQ(mine->LSNEndHex(), "90000000/00000138");
  // The bound is inclusive: asking for the exact completion time finds the backup, one second
  // earlier finds none.
  auto latest = store().LatestUploadedBeforeTime(ctx(), tenant, db, *mine->CompletedAt);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->ID, b.ID);
  EXPECT_FALSE(store().LatestUploadedBeforeTime(ctx(), tenant, db, *mine->CompletedAt - std::chrono::seconds(1)).ok());

  // No WAL is archived in this test, so nothing continues the backup's end LSN and Continued stays
  // empty.
  auto facts = store().KeepFacts(ctx(), tenant, db, std::vector<Basebackup>{*mine});
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  EXPECT_EQ(facts->RetentionDays, 30);
  EXPECT_FALSE(facts->RestoreInFlight);
  EXPECT_TRUE(facts->Continued.empty());

  // The foreign tenant's delete must leave the row in place, which the owner's successful delete
  // proves. Repeating that delete then finds nothing to remove and reports an error.
  EXPECT_FALSE(store().DeleteUploaded(ctx(), seed_tenant(), b.ID).ok());
  EXPECT_TRUE(store().DeleteUploaded(ctx(), tenant, b.ID).ok());
  EXPECT_FALSE(store().DeleteUploaded(ctx(), tenant, b.ID).ok());
}

}  // namespace
}  // namespace pellomar::pitr
