/*
 * Runs the MySQL client against a live MariaDB: connecting, typed results, long values, errors,
 * interrupted statements, transactions and pooling. The fixture checks that the server's settings
 * are present before a test body starts. Most tests take a fresh connection, send a statement with
 * query and pull its rows with next() or scan_first(), checking the outcome at each step because a
 * result must be ok before it is read. The last two tests borrow from a Pool instead, and the
 * transaction test creates and drops a database of its own.
 */
#include "internal/platform/mysql/mysql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/mysql/mysql_testing.hpp"

namespace pellomar::platform::mysql {
namespace {

class MySQLTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so absent settings show up as a
  // failure with instructions and not as a skipped test.
  void SetUp() override { ASSERT_TRUE(testServerSet()) << kTestServerMissing; }
  Context ctx = Context::background();

  Conn connect(ConnConfig cfg = testConfig()) {
    auto c = Conn::connect(ctx, cfg);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return std::move(*c);
  }
};

TEST_F(MySQLTest, ConnectsOverTCPAndTheUnixSocket) {
  Conn tcp = connect();
  EXPECT_TRUE(tcp.ping(ctx).ok());
  EXPECT_FALSE(tcp.server_version().empty());

  ConnConfig sock = testConfig();
  sock.socket = testEnv("PELLOMAR_TEST_MARIADB_SOCKET");
  // The name cannot resolve, so a successful connect proves that the socket took precedence over
  // the host.
  sock.host = "no-such-host.invalid";  // unused with a socket
  // By this point the TCP half has been checked; only the socket half is skipped.
  if (sock.socket.empty()) GTEST_SKIP() << "no socket in the test environment";
  Conn local = connect(sock);
  auto rows = local.text_query(ctx, "SELECT 1");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto first = scan_first(*rows);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(value_text((*first)[0]), "1");
  EXPECT_TRUE(local.ping(ctx).ok());
}

TEST_F(MySQLTest, AFailedConnectIsAConnectionFailure) {
  ConnConfig cfg = testConfig();
  cfg.password = "wrong-password";
  // Both the user and the password are wrong, so the server is reached but refuses the login, and
  // that refusal must be reported as a connection failure.
  cfg.user = "no_such_user_nmy";
  auto c = Conn::connect(ctx, cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(is(c.error(), ErrConnectionFailed)) << c.error().message();
}

TEST_F(MySQLTest, TLSModesAgainstAServerWithoutTLS) {
  // The test server offers no TLS: the preferring mode falls back to a
  // plain connection, the requiring ones refuse.
  Conn probe = connect();
  auto have = probe.query(ctx, "SELECT @@have_ssl");
  ASSERT_TRUE(have.ok());
  auto v = scan_first(*have);
  ASSERT_TRUE(v.ok());
  // With TLS on the server, the outcomes expected of the requiring modes below would not hold, so
  // the test is skipped.
  if (value_text((*v)[0]) == "YES") GTEST_SKIP() << "the test server offers TLS";
  struct Case {
    TLSMode mode;
    bool connects;
  } cases[] = {{TLSMode::Disabled, true},
               {TLSMode::Preferred, true},
               {TLSMode::Required, false},
               {TLSMode::VerifyCA, false},
               {TLSMode::VerifyIdentity, false}};
  for (const Case& c : cases) {
    ConnConfig cfg = testConfig();
    cfg.tls = c.mode;
    auto conn = Conn::connect(ctx, cfg);
    // EXPECT and not ASSERT, so that one wrong mode does not hide the results of the others; the
    // mode's number identifies the case.
    EXPECT_EQ(conn.ok(), c.connects) << static_cast<int>(c.mode) << (conn.ok() ? "" : conn.error().message());
  }
}

TEST_F(MySQLTest, PreparedResultsArriveTyped) {
  Conn c = connect();
  // One row with a column for each type to decode, chosen at the edges: 18446744073709551615 is
  // the largest unsigned 64-bit value and does not fit int64_t, and the last two columns send
  // parameters to the server and back.
  auto rows = c.query(ctx,
                      "SELECT CAST(-5 AS SIGNED), CAST(18446744073709551615 AS UNSIGNED), CAST(1.1 AS FLOAT), "
                      "CAST(0.1 AS DOUBLE), CAST('2024-02-29 13:14:15.500000' AS DATETIME(6)), "
                      "CAST('-838:59:59' AS TIME), CAST('2024-02-29' AS DATE), CAST(12.50 AS DECIMAL(6,2)), "
                      "_binary X'001A', NULL, ?, ?",
                      std::vector<Value>{int64_t{42}, std::string("it's")});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto r = rows->next();
  ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "" : r.error().message());
  const auto& v = rows->values();
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(std::get<int64_t>(v[0]), -5);
  EXPECT_EQ(std::get<uint64_t>(v[1]), 18446744073709551615ULL);
  // Exact comparison works because the value has to arrive as a four-byte float, without a detour
  // through rounded text.
  EXPECT_EQ(std::get<float>(v[2]), 1.1f);
  EXPECT_EQ(std::get<double>(v[3]), 0.1);
  DateTime dt = std::get<DateTime>(v[4]);
  EXPECT_EQ(dt.kind, DateTime::Kind::DateTime);
  EXPECT_EQ(dt.year, 2024u);
  EXPECT_EQ(dt.second, 15u);
  EXPECT_EQ(dt.microsecond, 500000u);
  DateTime t = std::get<DateTime>(v[5]);
  EXPECT_EQ(t.kind, DateTime::Kind::Time);
  EXPECT_TRUE(t.negative);
  // TIME is a span and may exceed a day. The binary protocol sends days and hours apart, here 34
  // days and 22 hours, so the decoder has to join them: 34 * 24 + 22 = 838.
  EXPECT_EQ(t.hour, 838u);
  EXPECT_EQ(t.minute, 59u);
  EXPECT_EQ(std::get<DateTime>(v[6]).kind, DateTime::Kind::Date);
  // DECIMAL stays text, which keeps its exact digits and the trailing zero of its scale.
  EXPECT_EQ(std::get<std::string>(v[7]), "12.50");
  // The length is given because the first byte is NUL; a string built from the bare literal would
  // be empty.
  EXPECT_EQ(std::get<std::string>(v[8]), std::string("\0\x1a", 2));
  EXPECT_TRUE(std::holds_alternative<Null>(v[9]));
  EXPECT_EQ(value_text(v[10]), "42");
  EXPECT_EQ(std::get<std::string>(v[11]), "it's");
  EXPECT_EQ(rows->columns()[7].type_name(), "DECIMAL");
  EXPECT_TRUE(rows->columns()[8].is_binary());
  // The end of the rows is a successful result holding false, distinct from an error.
  auto end = rows->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST_F(MySQLTest, LongValuesAreReadWhole) {
  // Values past every buffer size, in rows that alternate with short ones,
  // so that a grown buffer and the per-column fetch both serve.
  Conn c = connect();
  // The rows come as n = 1, 0, 3, 2, which gives 70000 times B, an empty string, 210000 times D
  // and 140000 times C. The empty value after a long one shows whether bytes of the earlier row
  // linger.
  auto rows = c.query(ctx,
                      "SELECT n, REPEAT(CHAR(65 + n), n * 70000) FROM (SELECT 1 AS n UNION ALL SELECT 0 UNION ALL "
                      "SELECT 3 UNION ALL SELECT 2) t");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  int seen = 0;
  for (;;) {
    auto more = rows->next();
    ASSERT_TRUE(more.ok()) << more.error().message();
    if (!*more) break;
    const int64_t n = std::get<int64_t>(rows->values()[0]);
    EXPECT_EQ(std::get<std::string>(rows->values()[1]),
              std::string(static_cast<size_t>(n * 70000), static_cast<char>('A' + n)));
    ++seen;
  }
  // The count catches a loop that ended early, which the comparisons inside it could not notice.
  EXPECT_EQ(seen, 4);
}

TEST_F(MySQLTest, AnUnreadResultIsReadAwayBeforeTheNextStatement) {
  Conn c = connect();
  {
    // A MariaDB sequence table yields 10000 rows without any stored data. One row is read, and the
    // inner scope then destroys the result with 9999 still pending on the connection.
    auto rows = c.query(ctx, "SELECT seq FROM mysql.seq_1_to_10000");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_TRUE(*rows->next());
  }
  auto again = c.query(ctx, "SELECT 7");
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto seven = scan_first(*again);
  ASSERT_TRUE(seven.ok()) << seven.error().message();
  EXPECT_EQ(value_text((*seven)[0]), "7");
  // Reading the rest away must leave the connection in step with the server, fit to be lent again
  // by a pool.
  EXPECT_TRUE(c.reusable());
}

TEST_F(MySQLTest, ServerErrorsCarryTheirNumber) {
  Conn c = connect();
  auto rows = c.query(ctx, "SELECT * FROM no_such_schema_nmy.t");
  ASSERT_FALSE(rows.ok());
  const auto* se = as<ServerError>(rows.error());
  ASSERT_NE(se, nullptr);
  // 1146 is the server's number for a table that does not exist.
  EXPECT_EQ(se->number, 1146u);
  // The connection stays usable after a statement error.
  EXPECT_TRUE(c.ping(ctx).ok());
}

TEST_F(MySQLTest, ACancelEndsALongSelectAndTheConnection) {
  Conn c = connect();
  auto [cctx, cancel] = ctx.with_cancel();
  // Whenever the cancel lands (before the statement is sent or while the
  // server sleeps), the call ends with the cancel as cause.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  auto rows = c.query(cctx, "SELECT SLEEP(600)");
  // The interruption may surface from query or only from the first next(), depending on when it
  // lands, so both paths are folded into one status.
  Status st = rows.ok() ? Status() : Status(rows.error());
  if (rows.ok()) {
    auto more = rows->next();
    st = more.ok() ? Status() : Status(more.error());
  }
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), base::ErrCanceled)) << st.error().message();
  // The statement was broken off midway, so the connection must not be offered for reuse.
  EXPECT_FALSE(c.reusable());
}

TEST_F(MySQLTest, ADeadlineEndsALongSelect) {
  Conn c = connect();
  // The deadline is far shorter than the 600 seconds of sleep, so the statement can only end
  // through the context.
  auto [dctx, cancel] = ctx.with_timeout(base::milliseconds(200));
  auto rows = c.query(dctx, "SELECT SLEEP(600)");
  Status st = rows.ok() ? Status() : Status(rows.error());
  if (rows.ok()) {
    auto more = rows->next();
    st = more.ok() ? Status() : Status(more.error());
  }
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), base::ErrDeadlineExceeded)) << st.error().message();
}

TEST_F(MySQLTest, AReadOnlySnapshotTransactionRefusesWritesAndKeepsItsView) {
  Pool pool = Pool::open(testConfig());
  // The process id in the name keeps test processes that run at the same time on one server apart.
  const std::string db = "nmy_tx_" + std::to_string(::getpid());
  ASSERT_TRUE((*pool.acquire(ctx))->exec(ctx, "CREATE DATABASE `" + db + "`").ok());
  ASSERT_TRUE((*pool.acquire(ctx))->exec(ctx, "CREATE TABLE `" + db + "`.t (a INT) ENGINE=InnoDB").ok());
  {
    auto tx = pool.begin(ctx, TxOptions{Isolation::RepeatableRead, true, true});
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    // This insert runs on a second connection and commits by itself while the transaction is open.
    // The count below must still be 0, because the snapshot was taken at the start; a plain START
    // TRANSACTION would take its view at the first read and count 1.
    ASSERT_TRUE((*pool.acquire(ctx))->exec(ctx, "INSERT INTO `" + db + "`.t VALUES (1)").ok());
    auto rows = tx->query(ctx, "SELECT COUNT(*) FROM `" + db + "`.t");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(value_text((*scan_first(*rows))[0]), "0");
    // Refused because the transaction is read only; the error does not end it, so the rollback
    // below still succeeds.
    EXPECT_FALSE(tx->exec(ctx, "INSERT INTO `" + db + "`.t VALUES (2)").ok());
    EXPECT_TRUE(tx->rollback(ctx).ok());
  }
  EXPECT_TRUE((*pool.acquire(ctx))->exec(ctx, "DROP DATABASE `" + db + "`").ok());
}

TEST_F(MySQLTest, ThePoolBoundsOpenAndIdleConnections) {
  PoolOptions opt;
  opt.max_open = 3;
  opt.max_idle = 2;
  Pool pool = Pool::open(testConfig(), opt);
  {
    // The inner scope ends all three loans at once. Two connections fill the idle list and the
    // third finds it full and is closed, which gives the 2 idle and 2 open checked after the
    // scope.
    std::vector<PooledConn> held;
    for (int i = 0; i < 3; ++i) {
      auto c = pool.acquire(ctx);
      ASSERT_TRUE(c.ok()) << c.error().message();
      held.push_back(std::move(*c));
    }
    EXPECT_EQ(pool.stats().open, 3);
    // A fourth borrower waits until its context ends.
    auto [short_ctx, cancel] = ctx.with_timeout(base::milliseconds(100));
    auto fourth = pool.acquire(short_ctx);
    ASSERT_FALSE(fourth.ok());
    EXPECT_TRUE(is(fourth.error(), base::ErrDeadlineExceeded));
  }
  EXPECT_EQ(pool.stats().idle, 2);
  EXPECT_EQ(pool.stats().open, 2);
  // A connection left inside a transaction is not reused.
  {
    auto c = pool.acquire(ctx);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->exec(ctx, "START TRANSACTION").ok());
  }
  // Of the two open connections, the one with the unfinished transaction was closed on return,
  // which leaves the other.
  EXPECT_EQ(pool.stats().open, 1);
  ASSERT_TRUE(pool.close().ok());
  EXPECT_FALSE(pool.acquire(ctx).ok());
}

}  // namespace
}  // namespace pellomar::platform::mysql
