/*
 * Runs elections against a test database, with several Election objects acting as nodes in one
 * process. The fixture builds nodes that compete for the same lock key, reads back the lease
 * history, captures log lines and can kill the session that holds the lock. Most tests call the
 * transitions directly, so the order of events is fixed; the last one runs two loops in threads
 * and has to accept either winner.
 */
#include "internal/ha/election.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "internal/platform/base/log.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::ha {
namespace {

class ElectionDB : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    test::ConsoleDBTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    log::set_sink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture goes away.
    log::set_sink(nullptr);
    test::ConsoleDBTest::TearDown();
  }
  std::unique_ptr<Election> node(const std::string& id, std::string fp = "", const Clock& clock = real_clock()) {
    // All nodes share key 4242 and therefore compete. The 50 ms poll keeps the loops quick, while
    // the statement deadline stays at its lower bound of 5 s.
    return Election::New(pool(), id, 4242, std::chrono::milliseconds(50), base::seconds(15), "leader", std::move(fp),
                         clock);
  }
  // Gives each row as node:generation:event:previous in order of insertion, such as
  // "node-b:2:acquired:node-a"; an empty previous node leaves a trailing colon.
  std::vector<std::string> history() {
    auto rows = pool().query(ctx(),
                             "SELECT node_id || ':' || generation || ':' || event || ':' || prev_node_id "
                             "FROM ha_lease_history ORDER BY id");
    std::vector<std::string> out;
    for (int i = 0; i < rows->size(); ++i) out.push_back(*rows->get<std::string>(i, 0));
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Ends the server session that holds the lock, as a lost connection would, without telling the
  // Election. PostgreSQL shows the low half of a 64-bit key in objid, which is enough for 4242,
  // and the database filter spares sessions that hold the same key elsewhere.
  void kill_lock_holder() {
    ASSERT_TRUE(pool()
                    .exec(ctx(),
                          "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' "
                          "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                          "AND granted AND objid = 4242")
                    .ok());
  }

  // Guards lines_, which the sink also fills from the loop threads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ElectionDefaults, New) {
  // Zero and negative durations both fall back to the defaults, and the leading space in " any"
  // defeats the exact match.
  auto e = Election::New(platform::pg::Pool(), "", 0, Duration(0), Duration(-1), " any");
  EXPECT_EQ(e->NodeID(), "node-unknown");
  EXPECT_EQ(e->poll(), base::seconds(2));
  EXPECT_EQ(e->leaseTTL(), base::seconds(15));
  EXPECT_EQ(e->readyMode(), "leader");
  EXPECT_FALSE(e->ReadyWhenStandby());
  EXPECT_EQ(e->Role(), "standby");
  EXPECT_FALSE(e->LeaderStale());
  EXPECT_TRUE(Election::New(platform::pg::Pool(), "n", 1, Duration(1), Duration(1), "any")->ReadyWhenStandby());
  EXPECT_FALSE(Election::New(platform::pg::Pool(), "n", 1, Duration(1), Duration(1), "ANY")->ReadyWhenStandby());
}

TEST_F(ElectionDB, FirstLeaderTakeoverAndReturn) {
  auto a = node("node-a");
  auto b = node("node-b");
  auto g = a->AcquireLeadership(ctx());
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(*g, 1);
  EXPECT_TRUE(a->IsLeader());
  EXPECT_EQ(a->Failovers(), 0);
  EXPECT_EQ(*a->AcquireLeadership(ctx()), 1);  // already leading: nothing happens

  // Advisory locks belong to sessions. Since a keeps its connection, b works on another one and is
  // refused even within the same process.
  auto held = b->AcquireLeadership(ctx());
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(is(held.error(), errLockHeld));
  EXPECT_FALSE(b->IsLeader());

  a->ReleaseLeadership();
  EXPECT_FALSE(a->IsLeader());
  // The generation continues from the lease row, not from a counter in the node.
  EXPECT_EQ(*b->AcquireLeadership(ctx()), 2);
  EXPECT_EQ(b->Failovers(), 1);
  b->ReleaseLeadership();
  // The row names node-b now: node-a's return is a failover, node-b's own
  // return would not be.
  EXPECT_EQ(*b->AcquireLeadership(ctx()), 3);
  EXPECT_EQ(b->Failovers(), 1);

  // The last entry names node-b as its own predecessor: the history records it, but the failover
  // count stays at 1.
  EXPECT_EQ(history(), (std::vector<std::string>{"node-a:1:acquired:", "node-a:1:released:", "node-b:2:acquired:node-a",
                                                 "node-b:2:released:", "node-b:3:acquired:node-b"}));
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "[ha] node=node-a acquired leadership (generation=1)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "[ha] node=node-b TOOK OVER leadership from node-a (generation=2)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "[ha] node=node-b acquired leadership (generation=3)"), l.end());
}

TEST_F(ElectionDB, FencedOutByForeignName) {
  auto a = node("node-a");
  ASSERT_TRUE(a->AcquireLeadership(ctx()).ok());
  EXPECT_TRUE(a->Heartbeat(ctx()).ok());
  // Only the name changes; a still holds the lock and a working session, so its probe succeeds and
  // the update matches no row.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE ha_lease SET node_id = 'intruder'").ok());
  Status st = a->Heartbeat(ctx());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), errFencedOut));
  EXPECT_EQ(st.error().message(), "ha: fenced out of leadership");
  EXPECT_FALSE(a->IsLeader());
  EXPECT_EQ(history().back(), "node-a:1:fenced_out:");
  // Now a standby, it is refused before any statement is sent.
  EXPECT_TRUE(is(a->Heartbeat(ctx()).error(), errLockHeld));
  // It no longer holds the lock, so it can win it again.
  EXPECT_EQ(*a->AcquireLeadership(ctx()), 2);
}

TEST_F(ElectionDB, KilledConnectionStepsDownAndOtherTakesOver) {
  auto a = node("node-a");
  auto b = node("node-b");
  ASSERT_TRUE(a->AcquireLeadership(ctx()).ok());
  // The server frees the lock at once, but a goes on reporting itself as leader until its next
  // heartbeat fails.
  kill_lock_holder();
  Status st = a->Heartbeat(ctx());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(a->IsLeader());
  EXPECT_EQ(history().back(), "node-a:1:heartbeat_lost:");
  EXPECT_EQ(*b->AcquireLeadership(ctx()), 2);
}

TEST_F(ElectionDB, LeaderStaleFollowsOwnHeartbeat) {
  // Any start but zero will do, because a heartbeat of 0 means none. Time moves only through
  // advance, so the limit can be hit exactly.
  FakeClock clock(TimePoint(std::chrono::hours(500000)));
  auto a = node("node-a", "", clock);
  EXPECT_FALSE(a->LeaderStale());
  ASSERT_TRUE(a->AcquireLeadership(ctx()).ok());
  EXPECT_FALSE(a->LeaderStale());
  clock.advance(base::seconds(15));
  EXPECT_FALSE(a->LeaderStale());  // strictly more than the TTL
  clock.advance(base::seconds(1));
  // The heartbeat is now 16 s old against a TTL of 15 s.
  EXPECT_TRUE(a->LeaderStale());
  ASSERT_TRUE(a->Heartbeat(ctx()).ok());
  EXPECT_FALSE(a->LeaderStale());
}

TEST_F(ElectionDB, DifferentKeyFilesRefuseToLead) {
  auto a = node("node-a", "fp-1");
  ASSERT_TRUE(a->AcquireLeadership(ctx()).ok());
  a->ReleaseLeadership();
  // The row keeps fp-1 after the release, so b is refused even though nobody leads.
  auto b = node("node-b", "fp-2");
  auto r = b->AcquireLeadership(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), errKeyMismatch));
  EXPECT_FALSE(b->IsLeader());
  auto c = node("node-c", "fp-1");
  // Generation 2 rather than 3, because b was refused before its claim could raise the number.
  EXPECT_EQ(*c->AcquireLeadership(ctx()), 2);  // b left the lock free again
}

TEST_F(ElectionDB, LoopsHandOverWithinAFewPolls) {
  auto a = node("node-a");
  auto b = node("node-b");
  auto [actx, acancel] = ctx().with_cancel();
  auto [bctx, bcancel] = ctx().with_cancel();
  std::thread ta, tb;
  // Both loops end and are joined on every way out of the test, a failed
  // assertion included (a joinable thread at its end aborts the program).
  struct Stop {
    // The object is declared after the threads and so destroyed before them, while they can still
    // be joined. The joinable checks let the test also join them itself.
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    bcancel();
    if (tb.joinable()) tb.join();
    acancel();
    if (ta.joinable()) ta.join();
  }};
  // Bounded by liveness, not speed: a loaded machine may take many polls.
  auto wait_for = [](auto pred) {
    // Gives up after 1500 waits of 20 ms, about 30 s.
    for (int i = 0; i < 1500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
  };
  ta = std::thread([&, c = actx] { a->Start(c); });
  ASSERT_TRUE(wait_for([&] { return a->IsLeader(); }));
  // Started only once a leads, so the first leader is known.
  tb = std::thread([&, c = bctx] { b->Start(c); });
  // Spans about four polls, which gives b several chances to take the lock wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(b->IsLeader());  // exactly one leads
  // Right after the kill a still claims to lead, so only a higher generation tells a new term of a
  // from the old one.
  const int64_t before = a->Generation();
  kill_lock_holder();
  // The free lock goes to whichever loop polls first: b, or a once its
  // heartbeat has found the loss. Either way a new generation leads.
  ASSERT_TRUE(wait_for([&] { return b->IsLeader() || (a->IsLeader() && a->Generation() > before); }));
  if (b->IsLeader()) {
    // The old leader learns of its loss at its next heartbeat.
    EXPECT_TRUE(wait_for([&] { return !a->IsLeader(); }));
  } else {
    EXPECT_FALSE(b->IsLeader());
  }
  bcancel();
  tb.join();
  EXPECT_FALSE(b->IsLeader());  // the loop released on its way out
  acancel();
  ta.join();
  const auto l = lines();
  // Whichever node won, a's failed heartbeat logs this line. Only the prefix is compared, as the
  // error text after it can vary.
  EXPECT_NE(std::find_if(l.begin(), l.end(),
                         [](const std::string& s) { return s.rfind("[ha] node=node-a lost leadership: ", 0) == 0; }),
            l.end());
}

}  // namespace
}  // namespace pellomar::ha
