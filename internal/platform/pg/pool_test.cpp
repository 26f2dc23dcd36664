/*
 * Exercises the pool against a live PostgreSQL server, apart from the PoolOpen tests, which need
 * none. Most tests make a small pool of their own, so that limits and counters are exact, and use
 * the fixture's pool() as an outside observer that can kill or look up sessions. Backend pids tell
 * whether a connection was reused or replaced, and the stats show how it left the pool.
 */
#include "internal/platform/pg/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "test/support/pg_fixture.hpp"

namespace pellomar::platform::pg {
namespace {

using base::ErrCanceled;
using base::ErrDeadlineExceeded;

class PoolTest : public test::PgTest {
 protected:
  Pool small(int max) {
    PoolOptions o;
    o.max_conns = max;
    auto p = Pool::open(db().url(), o);
    EXPECT_TRUE(p.ok());
    return *p;
  }
  // Waits until the server has no session with this pid any more.
  void await_gone(int pid) {
    // Polls 200 times with 10 ms pauses, so it gives up after about two seconds. A failed query
    // counts as "not yet".
    for (int i = 0; i < 200; ++i) {
      auto n = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid);
      if (n.ok() && *n == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL only leaves this helper; the calling test runs on, marked as failed.
    FAIL() << "backend " << pid << " did not end";
  }
};

TEST(PoolOpen, ParsesOnlyAndConnectsLater) {
  // The port is not a number, so parsing already fails.
  EXPECT_FALSE(Pool::open("postgres://u@h:port/db").ok());
  EXPECT_FALSE(Pool::open("").ok());
  // A well-formed URL of a server that is not running opens fine ...
  auto p = Pool::open("postgres://postgres@127.0.0.1:1/postgres?sslmode=disable");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->stats().open, 0);
  // ... and the first use says the database is unreachable.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(2));
  Status st = p->ping(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is_connection_error(st.error())) << st.error().message();
  // The slot reserved for the failed connect has been given back.
  EXPECT_EQ(p->stats().open, 0);
  EXPECT_EQ(p->stats().connect_failures, 1u);
}

TEST_F(PoolTest, BorrowersBeyondTheLimitWaitAndSucceed) {
  Pool p = small(3);
  std::atomic<int> ok{0};
  std::mutex mu;
  std::set<int> pids;
  std::vector<std::thread> threads;
  // Twelve borrowers share three connections and hold each for at least 50 ms, so some have to
  // wait. A thread that fails returns without raising ok, which the count of 12 then shows.
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto c = p.acquire(ctx());
      if (!c.ok()) return;
      auto r = (*c)->query(ctx(), "SELECT pg_sleep(0.05), pg_backend_pid()");
      if (!r.ok()) return;
      std::lock_guard<std::mutex> lock(mu);
      pids.insert(r->get<int32_t>(0, 1).value());
      ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  // Each connection has its own backend pid, so more than three would mean the limit was broken.
  EXPECT_LE(pids.size(), 3u);
  const PoolStats s = p.stats();
  EXPECT_LE(s.open, 3);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_GT(s.waits, 0u);
  EXPECT_EQ(s.acquired, 12u);
}

TEST_F(PoolTest, AcquireHonoursTheContext) {
  Pool p = small(1);
  auto held = p.acquire(ctx());
  ASSERT_TRUE(held.ok());
  // The only connection is held throughout, so this borrow can end only by its deadline.
  auto [short_ctx, cancel] = ctx().with_timeout(base::milliseconds(150));
  auto r = p.acquire(short_ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();

  auto [cctx, ccancel] = ctx().with_cancel();
  // Cancels from another thread while the main one is waiting; a context without its own wake-up
  // would leave that wait hanging.
  std::thread t([c = ccancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.cancel();
  });
  auto r2 = p.acquire(cctx);
  t.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(is(r2.error(), ErrCanceled)) << r2.error().message();

  // Giving the connection back wakes a waiter.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->release();
  });
  auto r3 = p.acquire(ctx());
  giver.join();
  ASSERT_TRUE(r3.ok()) << r3.error().message();
}

TEST_F(PoolTest, KilledConnectionIsNotHandedOutAgain) {
  Pool p = small(1);
  int pid = 0;
  {
    auto c = p.acquire(ctx());
    ASSERT_TRUE(c.ok());
    pid = (*c)->backend_pid();
  }
  // With a timeout, pg_terminate_backend returns once the process has
  // ended, so its goodbye and the closed socket have reached us.
  auto killed = pool().query_value<bool>(ctx(), "SELECT pg_terminate_backend($1, 30000)", pid);
  ASSERT_TRUE(killed.ok() && *killed);
  auto c = p.acquire(ctx());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_NE((*c)->backend_pid(), pid);
  EXPECT_TRUE((*c)->ping(ctx()).ok());
  c->release();
  // The dead connection was discarded during acquire; its replacement went back to the idle list
  // and is the one still open.
  EXPECT_EQ(p.stats().discarded, 1u);
  EXPECT_EQ(p.stats().open, 1);
}

TEST_F(PoolTest, ConnectionsInATransactionOrCancelledAreNotReused) {
  Pool p = small(2);
  ASSERT_TRUE(p.exec(ctx(), "CREATE TABLE t (id int)").ok());
  int pid = 0;
  {
    auto c = p.acquire(ctx());
    ASSERT_TRUE(c.ok());
    pid = (*c)->backend_pid();
    // No COMMIT follows, so the connection is returned with its transaction open and give_back
    // refuses it.
    ASSERT_TRUE((*c)->exec(ctx(), "BEGIN; INSERT INTO t VALUES (1)").ok());
  }  // given back inside the transaction
  // The server notices the closed socket in its own time; its session must be gone before the
  // count below means anything.
  await_gone(pid);
  // The insert was rolled back with its session, so the table is empty.
  EXPECT_EQ(p.query_value<int64_t>(ctx(), "SELECT count(*) FROM t").value(), 0);
  EXPECT_EQ(p.stats().discarded, 1u);

  auto [short_ctx, cancel] = ctx().with_timeout(base::milliseconds(100));
  auto slow = p.query(short_ctx, "SELECT pg_sleep(10)");
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(is(slow.error(), ErrDeadlineExceeded));
  // The timed-out query had a cancel request sent on its connection, which makes it the second one
  // discarded.
  EXPECT_EQ(p.stats().discarded, 2u);
  EXPECT_TRUE(p.ping(ctx()).ok());
}

TEST_F(PoolTest, CloseRefusesBorrowsAndClosesReturnedConnections) {
  Pool p = small(2);
  auto held = p.acquire(ctx());
  ASSERT_TRUE(held.ok());
  // The first connection is held, so the ping has to open another, which is idle afterwards.
  ASSERT_TRUE(p.ping(ctx()).ok());  // a second connection, now idle
  EXPECT_EQ(p.stats().open, 2);
  Pool copy = p;  // handles share one pool
  copy.close();
  EXPECT_EQ(p.stats().idle, 0);
  // Closing through the copy removed the idle connection; the held one still counts until its
  // release.
  EXPECT_EQ(p.stats().open, 1);
  auto r = p.acquire(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrPoolClosed));
  held->release();
  EXPECT_EQ(p.stats().open, 0);
  EXPECT_TRUE(is(Pool().acquire(ctx()).error(), ErrPoolClosed));
}

TEST_F(PoolTest, IdleConnectionsExpire) {
  PoolOptions o;
  o.max_conns = 2;
  o.max_idle_time = base::milliseconds(50);
  auto p = Pool::open(db().url(), o);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->ping(ctx()).ok());
  EXPECT_EQ(p->stats().idle, 1);
  // Twice max_idle_time, so the next acquire finds the connection expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int pid = 0;
  {
    auto c = p->acquire(ctx());
    ASSERT_TRUE(c.ok());
    pid = (*c)->backend_pid();
  }
  // The expired connection left the count before its replacement was opened, so this is 1, not 2.
  EXPECT_EQ(p->stats().open, 1);
  EXPECT_NE(pid, 0);
}

}  // namespace
}  // namespace pellomar::platform::pg

namespace pellomar::platform::pg {
namespace {

TEST_F(PoolTest, FillOpensTheMinimumAheadOfDemandAndOldConnectionsAreNotReused) {
  PoolOptions o;
  o.max_conns = 4;
  o.min_conns = 3;
  auto p = Pool::open(db().url(), o);
  ASSERT_TRUE(p.ok());
  // open() connects to nothing, even with min_conns set; without a health check only fill() does
  // so ahead of demand.
  EXPECT_EQ(p->stats().open, 0);
  ASSERT_TRUE(p->fill(ctx()).ok());
  EXPECT_EQ(p->stats().open, 3);
  EXPECT_EQ(p->stats().idle, 3);
  // A second fill finds the minimum there.
  ASSERT_TRUE(p->fill(ctx()).ok());
  EXPECT_EQ(p->stats().open, 3);

  // Every connection is past a lifetime this short when it comes back.
  o.min_conns = 0;
  // Any measurable age exceeds one nanosecond, so the connection is closed on return and open
  // falls to 0.
  o.max_lifetime = std::chrono::nanoseconds(1);
  auto q = Pool::open(db().url(), o);
  ASSERT_TRUE(q.ok());
  int first = 0;
  {
    auto c = q->acquire(ctx());
    ASSERT_TRUE(c.ok());
    first = (*c)->backend_pid();
  }
  EXPECT_EQ(q->stats().open, 0);
  auto c = q->acquire(ctx());
  ASSERT_TRUE(c.ok());
  EXPECT_NE((*c)->backend_pid(), first);
}

TEST(PoolOpen, RefusesAMinimumAboveTheMaximum) {
  PoolOptions o;
  o.max_conns = 2;
  o.min_conns = 3;
  // The URL is valid and nothing listens there, so the refusal comes from the option check alone.
  EXPECT_FALSE(Pool::open("postgres://postgres@127.0.0.1:1/postgres", o).ok());
  o.min_conns = -1;
  EXPECT_FALSE(Pool::open("postgres://postgres@127.0.0.1:1/postgres", o).ok());
}

TEST_F(PoolTest, NamedStatementsArePreparedOnceAndRunByName) {
  // One connection is kept for the whole test, since a prepared statement exists only in the
  // session that made it.
  auto c = pool().acquire(ctx());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->prepare(ctx(), "ps_add", "SELECT $1::int + 1").ok());
  const Param args[] = {to_param(41)};
  auto rows = (*c)->query_named_params(ctx(), "ps_add", args);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(*rows->get<int32_t>(0, 0), 42);
  auto again = (*c)->prepare(ctx(), "ps_add", "SELECT 1");
  ASSERT_FALSE(again.ok());
  // The server's code for a prepared statement name already in use; the first statement is not
  // replaced.
  EXPECT_EQ(sqlstate(again.error()), "42P05");
  EXPECT_FALSE((*c)->query_named_params(ctx(), "ps_missing", {}).ok());
}

}  // namespace
}  // namespace pellomar::platform::pg
