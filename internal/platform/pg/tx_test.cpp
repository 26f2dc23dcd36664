/*
 * Checks that work reaches table t only through a successful commit, and that the other ways out
 * leave nothing behind. Each test starts from a new, empty t whose primary key doubles as an easy
 * way to make a statement fail. Row counts are read through the pool, not through the connection
 * under test, so they see committed rows only.
 */
#include "internal/platform/pg/tx.hpp"

#include <gtest/gtest.h>

#include "test/support/pg_fixture.hpp"

namespace pellomar::platform::pg {
namespace {

class TxTest : public test::PgTest {
 protected:
  void SetUp() override {
    test::PgTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be tested
    // here before the pool is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool().exec(ctx(), "CREATE TABLE t (id int PRIMARY KEY)").ok());
  }
  int64_t count() { return pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM t").value(); }
};

TEST_F(TxTest, CommitRollbackAndScopeExit) {
  auto c = pool().acquire(ctx());
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  {
    auto tx = Tx::begin(conn, ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.exec_params(ctx(), "INSERT INTO t VALUES ($1)", 1).ok());
    EXPECT_EQ(count(), 0);  // not visible to others yet
    ASSERT_TRUE(tx->commit(ctx()).ok());
    EXPECT_TRUE(is(tx->commit(ctx()).error(), ErrTxDone));
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = Tx::begin(conn, ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.exec_params(ctx(), "INSERT INTO t VALUES ($1)", 2).ok());
    ASSERT_TRUE(tx->rollback(ctx()).ok());
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = Tx::begin(conn, ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.exec_params(ctx(), "INSERT INTO t VALUES ($1)", 3).ok());
    // A nested begin is refused rather than silently ignored by the server.
    EXPECT_FALSE(Tx::begin(conn, ctx()).ok());
  }  // destroyed open: rolled back
  // Idle proves that the destructor sent its ROLLBACK, without which the connection would still be
  // in the transaction.
  EXPECT_EQ(conn.tx_status(), TxStatus::Idle);
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, CommitOfAFailedTransactionIsNoSuccess) {
  auto c = pool().acquire(ctx());
  ASSERT_TRUE(c.ok());
  auto tx = Tx::begin(**c, ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*c)->exec_params(ctx(), "INSERT INTO t VALUES ($1)", 1).ok());
  EXPECT_FALSE((*c)->exec_params(ctx(), "INSERT INTO t VALUES ($1)", 1).ok());  // duplicate
  // The server answers this COMMIT with the tag ROLLBACK, which commit turns into ErrTxRolledBack.
  Status st = tx->commit(ctx());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrTxRolledBack)) << st.error().message();
  EXPECT_EQ(count(), 0);
}

TEST_F(TxTest, WithTxCommitsExactlyOnSuccess) {
  ASSERT_TRUE(with_tx(pool(), ctx(), [&](Tx& tx) -> Status {
                PLM_TRY(tx.conn().exec_params(ctx(), "INSERT INTO t VALUES ($1)", 1));
                PLM_TRY(tx.conn().exec_params(ctx(), "INSERT INTO t VALUES ($1)", 2));
                return Status();
              }).ok());
  EXPECT_EQ(count(), 2);

  Status st = with_tx(pool(), ctx(), [&](Tx& tx) -> Status {
    PLM_TRY(tx.conn().exec_params(ctx(), "INSERT INTO t VALUES ($1)", 3));
    return Error("changed my mind");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "changed my mind");
  EXPECT_EQ(count(), 2);

  // A function that swallows a server error cannot make a commit of it.
  st = with_tx(pool(), ctx(), [&](Tx& tx) -> Status {
    // Id 1 was committed above, so the second insert fails on the primary key and takes id 4 with
    // it.
    PLM_TRY(tx.conn().exec_params(ctx(), "INSERT INTO t VALUES ($1)", 4));
    (void)tx.conn().exec_params(ctx(), "INSERT INTO t VALUES ($1)", 1);
    return Status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrTxRolledBack));
  EXPECT_EQ(count(), 2);

  // Rolled back even when the caller's context is what ended it.
  auto [cctx, cancel] = ctx().with_cancel();
  st = with_tx(pool(), cctx, [&](Tx& tx) -> Status {
    PLM_TRY(tx.conn().exec_params(cctx, "INSERT INTO t VALUES ($1)", 5));
    // cctx is cancelled from here on, so the rollback depends on with_tx using a context of its
    // own.
    cancel.cancel();
    return cctx.err();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(count(), 2);
  // The borrowed connections are all back, after the failed runs as well.
  EXPECT_EQ(pool().stats().in_use, 0);
}

TEST_F(TxTest, Options) {
  auto c = pool().acquire(ctx());
  ASSERT_TRUE(c.ok());
  Status st = with_tx(
      **c, ctx(),
      [&](Tx& tx) -> Status {
        auto r = tx.conn().exec_params(ctx(), "INSERT INTO t VALUES ($1)", 1);
        // Error("none") stands in if the insert succeeds, so the comparison fails instead of
        // reading an error that is not there.
        EXPECT_EQ(sqlstate(r.ok() ? Error("none") : r.error()), "25006");
        return Status();
      },
      TxOptions{IsolationLevel::Default, true});
  EXPECT_FALSE(st.ok());  // the failed insert makes the commit a rollback
  // Runs on the same connection, which Tx::begin accepts only if the failed commit left it idle.
  ASSERT_TRUE(with_tx(
                  **c, ctx(),
                  [&](Tx& tx) -> Status {
                    auto level = tx.conn().query_value<std::string>(ctx(), "SHOW transaction_isolation");
                    EXPECT_EQ(level.value_or(""), "serializable");
                    return Status();
                  },
                  TxOptions{IsolationLevel::Serializable, false})
                  .ok());
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace pellomar::platform::pg
