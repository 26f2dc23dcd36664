/*
 * Drives Conn against a live PostgreSQL server and checks values, errors and the state a
 * connection is left in. The fixture opens one connection per test; tests that need a second
 * session, or that give a connection up, open others beside it. Statements with parameters,
 * prepared statements, streamed rows and COPY are compared with what the plain text query returns
 * or with what the server itself computes. Table names such as c and u are created in several
 * tests, so a test must start on a database without them. The row parser and the
 * unreachable-server tests run without the fixture, on hand-built bytes and local sockets.
 */
#include "internal/platform/pg/conn.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/pg/lock.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::platform::pg {
namespace {

using base::ErrCanceled;
using base::ErrDeadlineExceeded;
using std::chrono::steady_clock;

// Holds the connection under test. The base fixture supplies the context and the database, so its
// set-up has to finish before the connection can be opened.
class ConnTest : public test::PgTest {
 protected:
  void SetUp() override {
    test::PgTest::SetUp();
    // A fatal assertion in the base set-up only returns from that function, so this check is what
    // stops the connect below from running without a database.
    if (HasFatalFailure()) return;
    auto c = Conn::connect(ctx(), db().url());
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_.emplace(std::move(*c));
  }
  Conn& conn() { return *conn_; }
  // A second session on the same database, for tests that need two sides: a schema change made
  // elsewhere, a competing lock, a connection that gets closed. It returns a value, so it reports
  // failure with EXPECT; the ASSERT macros work only in functions returning void.
  Conn other() {
    auto c = Conn::connect(ctx(), db().url());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
  }
  // Optional because a Conn has no default constructor: it comes from connect, which can run only
  // in SetUp. conn() dereferences it unchecked, so nothing may call that before SetUp has
  // succeeded.
  std::optional<Conn> conn_;
};

// Drops the value and keeps the error, so that calls returning different Result types can share
// one table of functions returning Status.
template <class T>
Status status_of(const Result<T>& r) {
  return r.ok() ? Status() : Status(r.error());
}

// A TCP port on 127.0.0.1 that refuses connections (was free a moment ago),
// and one that accepts at the kernel level but never answers.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which lets the kernel choose a free port at bind.
  // The number is known only through getsockname, so it has to be read before the socket is
  // closed. listen is never called.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order; callers put the number into a URL as decimal text and need
  // host order.
  return ntohs(a.sin_port);
}

// Takes a Result or a Status. auto&& binds to a variable without copying it and keeps a temporary
// alive for the message, and the expression is evaluated once. ASSERT_TRUE returns from the
// enclosing function, so the macro fits only where the return type is void, not in a lambda that
// yields a value.
#define ASSERT_OK(expr)                                            \
  do {                                                             \
    auto&& r_ = (expr);                                            \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().message(); \
  } while (0)

// Sends each value as a bound parameter and checks it in two ways: read back as text, and compared
// by the server with a second copy of the parameter. Quotes, placeholders, backslashes and line
// ends must have no effect on the statement around them.
TEST_F(ConnTest, ParametersAreStoredVerbatim) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE t (id int PRIMARY KEY, v text)"));
  const std::string values[] = {
      "plain",
      "",
      "O'Reilly",
      "'); DROP TABLE t; --",
      "$1 $2 \\x00 %s %v",
      "\"quoted\" \\ backslash",
      "Grüße, 東京, 🦀",
      std::string(100000, 'x'),
      "line1\nline2\r\n\ttab",
  };
  int id = 0;
  for (const auto& v : values) {
    // The increment comes first, so ids run from 1 to 9, and the reads below use the id just
    // inserted.
    ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO t (id, v) VALUES ($1, $2)", ++id, v));
    auto got = conn().query_value<std::string>(ctx(), "SELECT v FROM t WHERE id = $1", id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, v);
    // The same through a string_view that is not NUL-terminated.
    const std::string padded = v + "TAIL";
    // The view ends where "TAIL" begins. If its length were ignored, the server would compare
    // 'plain' with 'plainTAIL' and answer false. For the empty value the view has length 0 and
    // must still arrive as an empty string: with NULL the comparison would yield NULL, not true.
    auto eq = conn().query_value<bool>(ctx(), "SELECT v = $1 FROM t WHERE id = $2",
                                       std::string_view(padded).substr(0, v.size()), id);
    ASSERT_OK(eq);
    EXPECT_TRUE(*eq) << v;
  }
  // Nine rows also show that the value holding DROP TABLE was stored as text and the table is
  // still there.
  auto count = conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM t");
  ASSERT_OK(count);
  EXPECT_EQ(*count, static_cast<int64_t>(std::size(values)));
}

TEST_F(ConnTest, NullsAndScalarParameters) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE n (i bigint, s text, b boolean, d double precision, ts timestamptz)"));
  const std::optional<int64_t> no_int;
  const std::optional<std::string> no_text;
  // Five ways to say NULL: two kinds of empty optional, nullopt, nullptr and a null char pointer.
  // Each goes to a column of another type, so none may depend on the type of its target.
  ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO n VALUES ($1, $2, $3, $4, $5)", no_int, no_text, std::nullopt,
                               nullptr, static_cast<const char*>(nullptr)));
  auto rows = conn().query(ctx(), "SELECT i IS NULL, s IS NULL, b IS NULL, d IS NULL, ts IS NULL FROM n");
  ASSERT_OK(rows);
  // value_or(false) makes a failed read count as a mismatch instead of ending the test, and the
  // column number in the message tells which spelling of NULL went wrong.
  for (int c = 0; c < 5; ++c) EXPECT_EQ(rows->get<bool>(0, c).value_or(false), true) << c;

  // The casts fix the type on the server's side. The doubles are compared for exact equality, so
  // 0.1 and -1e300 must keep enough digits on the way out and back to give the same bits.
  auto r = conn().query(ctx(), "SELECT $1::bigint, $2::int, $3::boolean, $4::float8, $5::float8, $6::float8",
                        std::numeric_limits<int64_t>::min(), -7, false, 0.1, -1e300,
                        std::numeric_limits<double>::infinity());
  ASSERT_OK(r);
  EXPECT_EQ(r->get<int64_t>(0, 0).value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->get<int32_t>(0, 1).value(), -7);
  EXPECT_EQ(r->get<bool>(0, 2).value(), false);
  EXPECT_EQ(r->get<double>(0, 3).value(), 0.1);
  EXPECT_EQ(r->get<double>(0, 4).value(), -1e300);
  EXPECT_EQ(r->get<double>(0, 5).value(), std::numeric_limits<double>::infinity());
}

TEST_F(ConnTest, TextParameterWithNulIsRefused) {
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold only "a". The ping afterwards shows that the refusal leaves the connection
  // usable.
  auto r = conn().query(ctx(), "SELECT $1::text", std::string("a\0b", 3));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("NUL"), std::string::npos) << r.error().message();
  ASSERT_OK(conn().ping(ctx()));
}

TEST_F(ConnTest, PreparedStatementsAnswerAsQueryAndArePreparedOnce) {
  // pg_prepared_statements lists only the session that asks, so the count has to run on conn()
  // itself. It goes through query_value, which adds no prepared statement, so counting does not
  // change the count. A failed count gives -1, which matches none of the expected numbers.
  auto prepared = [&] {
    auto n = conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM pg_prepared_statements");
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  };
  // The same text with changing values: 41, 42 and 43 go in, 42, 43 and 44 come out, and one
  // prepared statement serves the three calls.
  for (int i = 0; i < 3; ++i) {
    auto r = conn().query_prepared(ctx(), "SELECT $1::int + 1, $2::text", 41 + i, "x");
    ASSERT_OK(r);
    EXPECT_EQ(r->get<int32_t>(0, 0).value(), 42 + i);
    EXPECT_EQ(r->get<std::string>(0, 1).value(), "x");
  }
  EXPECT_EQ(prepared(), 1);

  // A parameter whose type is declared (a UUID) and the same one left to
  // the server (NULL) are two statements, each read right.
  const auto u = id::UUID::parse("0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11").value();
  const std::string sql = "SELECT coalesce($1::uuid::text, 'none')";
  EXPECT_EQ(scan_one<std::string>(conn().query_prepared(ctx(), sql, u).value()).value(), u.str());
  EXPECT_EQ(scan_one<std::string>(conn().query_prepared(ctx(), sql, std::nullopt).value()).value(), "none");
  EXPECT_EQ(scan_one<std::string>(conn().query_prepared(ctx(), sql, u).value()).value(), u.str());
  // One from the loop above and two for this text, with the parameter declared as uuid and without
  // a declared type. The third call finds the first of those two again.
  EXPECT_EQ(prepared(), 3);

  // A failing execution is the statement's error and keeps it prepared; a
  // text that does not prepare is an error and prepares nothing.
  auto div = conn().query_prepared(ctx(), "SELECT 1 / $1::int", 0);
  ASSERT_FALSE(div.ok());
  // 22012 is division by zero, raised while executing. The next call runs the same text with 1,
  // which needs no new preparation.
  EXPECT_EQ(sqlstate(div.error()), "22012");
  EXPECT_EQ(scan_one<int32_t>(conn().query_prepared(ctx(), "SELECT 1 / $1::int", 1).value()).value(), 1);
  auto bad = conn().query_prepared(ctx(), "SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(sqlstate(bad.error()), "42601");
  // The division text is the fourth. The misspelled one failed with 42601, a syntax error, while
  // being prepared and left nothing behind.
  EXPECT_EQ(prepared(), 4);
  EXPECT_EQ(conn().tx_status(), TxStatus::Idle);

  // Beyond the cap statements still run, unprepared.
  for (size_t i = 0; i < Conn::kMaxPrepared + 3; ++i) {
    // The number makes each text a statement of its own. With 4 already prepared and a cap of 64,
    // the first 60 of these 67 texts fill the session and the last 7 run unprepared; the answers
    // must not show the difference.
    const std::string text = "SELECT " + std::to_string(i) + " + $1::int";
    EXPECT_EQ(scan_one<int32_t>(conn().query_prepared(ctx(), text, 1).value()).value(), static_cast<int32_t>(i + 1));
  }
  EXPECT_EQ(prepared(), static_cast<int64_t>(Conn::kMaxPrepared));
}

// Each operation costs the round trips it takes, failed ones included: a
// statement prepared on first use costs the preparation once.
TEST_F(ConnTest, CommandsSentCountEveryRoundTrip) {
  io::StringWriter out;
  // An operation and the growth of commands_sent() it must cause. The closures check their own
  // outcome, so a case cannot pass with the right cost and the wrong result.
  struct Case {
    const char* name;
    std::function<void()> run;
    uint64_t cost;
  };
  // The order matters: "first use" must come before "again", and "counted" must be prepared before
  // it is executed. The plain query earlier has the same text as the cached statement but does not
  // prepare it, so the first cached use still costs 2, one to prepare and one to execute.
  const Case cases[] = {
      {"a batch", [&] { EXPECT_TRUE(conn().exec(ctx(), "SELECT 1; SELECT 2").ok()); }, 1},
      {"a query with parameters", [&] { EXPECT_TRUE(conn().query(ctx(), "SELECT $1::int", 1).ok()); }, 1},
      {"a failing statement", [&] { EXPECT_FALSE(conn().exec(ctx(), "SELEC 1").ok()); }, 1},
      {"a cached statement, first use", [&] { EXPECT_TRUE(conn().query_prepared(ctx(), "SELECT $1::int", 2).ok()); },
       2},
      {"a cached statement, again", [&] { EXPECT_TRUE(conn().query_prepared(ctx(), "SELECT $1::int", 3).ok()); }, 1},
      {"a named preparation", [&] { EXPECT_TRUE(conn().prepare(ctx(), "counted", "SELECT 1").ok()); }, 1},
      {"a named execution", [&] { EXPECT_TRUE(conn().query_named_params(ctx(), "counted", {}).ok()); }, 1},
      {"a COPY out", [&] { EXPECT_TRUE(conn().copy_to(ctx(), "COPY (SELECT 1) TO STDOUT", out).ok()); }, 1},
      {"a ping", [&] { EXPECT_TRUE(conn().ping(ctx()).ok()); }, 1},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so that a wrong cost in one does not shift the ones after it.
    const uint64_t before = conn().commands_sent();
    c.run();
    EXPECT_EQ(conn().commands_sent() - before, c.cost) << c.name;
  }
}

TEST_F(ConnTest, AStalePreparedStatementIsPreparedAfresh) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE p (a int); INSERT INTO p VALUES (1)"));
  // Runs the same prepared text each time and reports how many columns came back, which shows
  // whether the statement saw the current shape of p. Errors leave through the Result; the callers
  // turn them into -1, which no column count can equal.
  auto columns = [&]() -> Result<int> {
    PLM_ASSIGN_OR_RETURN(Rows r, conn().query_prepared(ctx(), "SELECT * FROM p WHERE a = $1::int", 1));
    return r.columns();
  };
  EXPECT_EQ(columns().value_or(-1), 1);
  // Gone from the session.
  ASSERT_OK(conn().exec(ctx(), "DEALLOCATE ALL"));
  EXPECT_EQ(columns().value_or(-1), 1);
  // Another row shape after a schema change made elsewhere.
  Conn admin = other();
  // SELECT * was planned for one column. After this change its result has two, so the statement
  // prepared earlier no longer fits and has to be prepared again before the next line can see 2.
  ASSERT_OK(admin.exec(ctx(), "ALTER TABLE p ADD COLUMN b int"));
  EXPECT_EQ(columns().value_or(-1), 2);

  // Inside a transaction the failure aborts it and is returned; the next
  // call outside prepares afresh.
  ASSERT_OK(conn().exec(ctx(), "BEGIN"));
  // This must come after BEGIN but before conn() reads p. A bare BEGIN holds no lock on the table;
  // had columns() already run in the transaction, the ALTER would wait for that transaction to
  // end.
  ASSERT_OK(admin.exec(ctx(), "ALTER TABLE p ADD COLUMN c int"));
  auto inTx = columns();
  ASSERT_FALSE(inTx.ok());
  // 0A000 is what the server reports when a cached plan's result type has changed. The transaction
  // has failed at that point, so preparing again inside it could not succeed and the caller has to
  // roll back first.
  EXPECT_EQ(sqlstate(inTx.error()), "0A000");
  ASSERT_OK(conn().exec(ctx(), "ROLLBACK"));
  EXPECT_EQ(columns().value_or(-1), 3);
}

TEST_F(ConnTest, TypedReads) {
  // One row with a column per type, named a to l and numbered 0 to 11. The typed reads, the scan
  // and the table of misreads below all use it, so adding or moving a column shifts the indexes in
  // each of them.
  auto rows = conn().query(ctx(),
                           "SELECT 1::int2 AS a, 2::int4 AS b, 3::int8 AS c, true AS d, 1.5::float8 AS e, "
                           "2.25::numeric AS f, 'x'::text AS g, NULL::int AS h, 1099511627776::int8 AS i, "
                           "'t'::text AS j, 'NaN'::float8 AS k, '\\x00ff'::bytea AS l");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->columns(), 12);
  EXPECT_EQ(rows->column_name(6), "g");
  // Integer reads go by value, not by width: a smallint may be read as int64, and a bigint as
  // int32 as long as the value fits. Column c holds 3 and passes as int32; column i holds 2^40 and
  // is refused further down.
  EXPECT_EQ(rows->get<int16_t>(0, "a").value(), 1);
  EXPECT_EQ(rows->get<int64_t>(0, "a").value(), 1);
  EXPECT_EQ(rows->get<int32_t>(0, "b").value(), 2);
  EXPECT_EQ(rows->get<int32_t>(0, "c").value(), 3);
  EXPECT_EQ(rows->get<bool>(0, "d").value(), true);
  EXPECT_EQ(rows->get<double>(0, "e").value(), 1.5);
  EXPECT_EQ(rows->get<double>(0, "f").value(), 2.25);
  EXPECT_EQ(rows->get<double>(0, "c").value(), 3.0);
  EXPECT_EQ(rows->get<std::string>(0, "g").value(), "x");
  EXPECT_EQ(rows->get<std::string>(0, "f").value(), "2.25");
  EXPECT_EQ(rows->get<std::optional<int64_t>>(0, "h").value(), std::nullopt);
  EXPECT_EQ(rows->get<std::optional<int64_t>>(0, "c").value(), std::optional<int64_t>(3));
  EXPECT_TRUE(rows->is_null(0, 7));
  EXPECT_FALSE(rows->is_null(0, 6));
  EXPECT_TRUE(std::isnan(rows->get<double>(0, "k").value()));
  // The length is given because the first byte is NUL; without it the expected string would be
  // empty.
  EXPECT_EQ(rows->get<Bytes>(0, "l").value().data, std::string("\x00\xff", 2));

  Row row = rows->one().value();
  int16_t a;
  int32_t b;
  int64_t c;
  bool d;
  double e, f;
  std::string g;
  std::optional<int64_t> h;
  int64_t i;
  std::string_view j;
  double k;
  Bytes l;
  // The targets stand in column order and there must be as many as there are columns. The last
  // case below scans the same row into two and is refused.
  ASSERT_OK(row.scan(a, b, c, d, e, f, g, h, i, j, k, l));
  EXPECT_EQ(i, 1099511627776LL);
  EXPECT_EQ(j, "t");

  // Every misread is an error that names the problem, never a value.
  struct Bad {
    // A read that must fail, and the part of the message that has to name the reason. Column index
    // 12 is the first one past the end, as the row has 12 columns counted from 0.
    std::function<Status()> read;
    const char* says;
  } bad[] = {
      {[&] { return row.read(3, b); }, "boolean"},       // bool as int32
      {[&] { return row.read(6, c); }, "text"},          // text as int64
      {[&] { return row.read(9, d); }, "text"},          // text 't' as bool
      {[&] { return row.read(8, b); }, "out of range"},  // 2^40 as int32
      {[&] { return row.read(7, c); }, "NULL"},          // NULL as int64
      {[&] { return row.read(0, l); }, "smallint"},      // int2 as bytes
      {[&] { return row.read(6, e); }, "text"},          // text as double
      {[&] { return row.read(12, g); }, "out of range"},
      {[&] { return row.read(-1, g); }, "out of range"},
      {[&] { return status_of(rows->get<int64_t>(1, 0)); }, "row 1 out of range"},
      {[&] { return status_of(rows->get<int64_t>(0, "nope")); }, "no column \"nope\""},
      {[&] { return row.scan(a, b); }, "2 values"},
  };
  for (const auto& x : bad) {
    Status st = x.read();
    ASSERT_FALSE(st.ok()) << x.says;
    EXPECT_NE(st.error().message().find(x.says), std::string::npos) << st.error().message();
  }
}

TEST_F(ConnTest, NoRows) {
  auto v = conn().query_value<int64_t>(ctx(), "SELECT 1 WHERE false");
  ASSERT_FALSE(v.ok());
  // An empty result is an error of its own kind, so a caller can tell "no such row" from a
  // statement that failed.
  EXPECT_TRUE(is(v.error(), ErrNoRows));
  EXPECT_EQ(v.error().message(), "no rows in result set");
  auto rows = conn().query(ctx(), "SELECT generate_series(1, 3)");
  ASSERT_OK(rows);
  int64_t sum = 0;
  for (Row r : *rows) sum += r.get<int64_t>(0).value();
  EXPECT_EQ(sum, 6);
  // For a SELECT the affected count is the number of rows returned, here 1, 2 and 3, whose sum is
  // checked above.
  EXPECT_EQ(rows->affected(), 3);
}

TEST_F(ConnTest, TimestamptzRoundTrip) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE ts (id int, t timestamptz)"));
  // Counts of nanoseconds since 1970, each a multiple of 1000, because the server keeps
  // microseconds and a finer value could not come back equal. The negative ones check that
  // fractions before the epoch are put together with the right sign: -1000 is one microsecond
  // before it.
  const TimePoint points[] = {
      TimePoint(Duration(0)),
      TimePoint(Duration(1700000000123456000LL)),
      TimePoint(Duration(-2208988800000000000LL + 999999000)),  // 1900, with a fraction
      TimePoint(Duration(951782400LL * 1000000000)),            // 2000-02-29
      TimePoint(Duration(-1000)),                               // just before the epoch
      TimePoint(Duration(7258118400LL * 1000000000)),           // 2200
  };
  int id = 0;
  for (TimePoint p : points) {
    ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO ts VALUES ($1, $2)", ++id, p));
  }
  // Read back in several session time zones: the instant must not move,
  // whatever offset (including ones with seconds) the server prints.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Amsterdam", "Pacific/Kiritimati"}) {
    // The last argument, false, sets the zone for the session. With true it would end with this
    // statement's own transaction, and the SELECT that follows would still print the previous
    // zone.
    ASSERT_OK(conn().query(ctx(), "SELECT set_config('TimeZone', $1, false)", zone));
    // The second column is the same instant as microseconds computed by the server, so a mistake
    // made alike in writing and reading the text form would still show.
    auto rows = conn().query(ctx(), "SELECT t, (extract(epoch from t) * 1000000)::bigint FROM ts ORDER BY id");
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), static_cast<int>(std::size(points)));
    for (int i = 0; i < rows->size(); ++i) {
      auto t = rows->get<TimePoint>(i, 0);
      ASSERT_OK(t);
      EXPECT_EQ(*t, points[i]) << zone << " " << rows->get<std::string>(i, 0).value();
      // Nanoseconds to microseconds, for example 1700000000123456000 to 1700000000123456. The
      // division is exact for these points, so truncation toward zero does no harm to the negative
      // ones.
      EXPECT_EQ(t->time_since_epoch().count() / 1000, rows->get<int64_t>(i, 1).value()) << zone;
    }
  }
  // Nanoseconds below the server's microseconds are rounded by the server.
  auto r = conn().query_value<TimePoint>(ctx(), "SELECT $1::timestamptz", TimePoint(Duration(1500)));
  ASSERT_OK(r);
  // 1500 ns is 1.5 microseconds, which becomes 2 microseconds, or 2000 ns.
  EXPECT_EQ(r->time_since_epoch().count(), 2000);
  auto inf = conn().query_value<TimePoint>(ctx(), "SELECT 'infinity'::timestamptz");
  EXPECT_FALSE(inf.ok());
}

// ---------------------------------------------------------------- query_each

// One row of the edge values below, as every way of reading it must see it.
struct Edge {
  int16_t i2 = 0;
  int32_t i4 = 0;
  int64_t i8 = 0;
  // Held in 64 bits because an oid is unsigned: the value 4294967295 in the second row does not
  // fit int32.
  int64_t oid = 0;
  // Both come from the same instant, once as timestamptz and once cast to timestamp. The cast uses
  // the session's time zone, UTC, so the two hold the same time.
  TimePoint tz{}, ts{};
  std::string text, varchar, bpchar, name, json;
  // Optional, as is the uuid below, because some rows have NULL there: this field in rows 1 and 6,
  // the uuid in rows 4 and 6.
  std::optional<int64_t> maybe;
  std::optional<id::UUID> uuid;
  // Lets the tests compare whole vectors of rows, so a field added to the struct takes part in the
  // comparison without further code.
  friend bool operator==(const Edge&, const Edge&) = default;
};

// The arguments follow the select list of kEdgeSql, and scan matches by position. A change to one
// needs the same change in the other and in the scan of the COPY test, which repeats the list for
// CopyRow.
Status scan_edge(const Row& row, Edge& e) {
  return row.scan(e.i2, e.i4, e.i8, e.oid, e.tz, e.ts, e.text, e.varchar, e.bpchar, e.name, e.json, e.maybe, e.uuid);
}

// The extremes of each type, the epochs of both time formats and the
// instants around them, empty and non-ASCII text, NULL; the nil and the
// all-ones UUID.
constexpr const char* kEdgeSql =
    "SELECT i2::int2, i4::int4, i8::int8, o::oid, tz::timestamptz, tz::timestamp, s, s::varchar, "
    "s::char(6), s::name, ('{\"s\": \"' || s || '\"}')::json, m::int8, u::uuid FROM (VALUES "
    "(1, -32768, -2147483648, -9223372036854775808, 0, '2000-01-01 00:00:00+00', '', NULL, "
    "'00000000-0000-0000-0000-000000000000'), "
    "(2, 32767, 2147483647, 9223372036854775807, 4294967295, '1999-12-31 23:59:59.999999+00', 'Grüße', 1, "
    "'ffffffff-ffff-ffff-ffff-ffffffffffff'), "
    "(3, 0, 0, 0, 26, '1970-01-01 00:00:00+00', 'a b', -1, '6ba7b810-9dad-11d1-80b4-00c04fd430c8'), "
    "(4, -1, -1, -1, 1, '1969-12-31 23:59:59.000001+00', 'x', 0, NULL), "
    "(5, 7, 7, 1099511627776, 7, '1900-03-01 12:34:56.5+00', 'y', 2, '01234567-89ab-cdef-0123-456789abcdef'), "
    "(6, 9, 9, 9, 9, '2200-12-31 23:59:59.999999+05:30', 'z', NULL, NULL)) "
    "AS v(n, i2, i4, i8, o, tz, s, m, u) WHERE n <= $1 ORDER BY n";

// Reads the edge rows once through query() as the reference, then streams them in text and in
// binary and expects the same values. A few reference values are first checked against fixed ones,
// so that a mistake shared by the three ways does not pass unseen.
TEST_F(ConnTest, QueryEachReadsWhatQueryReadsInEitherFormat) {
  auto rows = conn().query(ctx(), kEdgeSql, 6);
  ASSERT_OK(rows);
  std::vector<Edge> want;
  for (Row r : *rows) {
    Edge e;
    ASSERT_OK(scan_edge(r, e));
    want.push_back(e);
  }
  ASSERT_EQ(want.size(), 6u);
  // 946684800 seconds is 2000-01-01 UTC, the zero point of the server's binary timestamps.
  EXPECT_EQ(want[0].tz, TimePoint(std::chrono::seconds(946684800)));
  // 23:59:59.000001 on the last day of 1969 lies 999999 microseconds before 1970, so the result
  // must be negative and must not lose its fraction.
  EXPECT_EQ(want[3].tz, TimePoint(std::chrono::microseconds(-999999)));
  ASSERT_TRUE(want[4].uuid.has_value());
  EXPECT_EQ(want[4].uuid->str(), "01234567-89ab-cdef-0123-456789abcdef");

  for (ResultFormat format : {ResultFormat::Text, ResultFormat::Binary}) {
    std::vector<Edge> got;
    Status failed;
    const Param params[] = {to_param(6)};
    auto n = conn().query_each(
        ctx(), kEdgeSql, params,
        [&](const Row& r) {
          Edge e;
          failed = scan_edge(r, e);
          got.push_back(e);
          // A misread stops the stream at that row, and `failed` keeps the reason. It is checked
          // before the row count so that the message names the cause.
          return failed.ok();
        },
        format);
    ASSERT_OK(n);
    ASSERT_TRUE(failed.ok()) << failed.error().message();
    EXPECT_EQ(*n, 6);
    EXPECT_EQ(got, want) << (format == ResultFormat::Binary ? "binary" : "text");
  }
  // No rows: fn is never called.
  const Param none[] = {to_param(0)};
  // With $1 = 0 the condition n <= $1 lets no row through. A call to fn would return false and
  // stop the statement, so the function also serves as the check that it is not called.
  auto n = conn().query_each(
      ctx(), kEdgeSql, none, [](const Row&) { return false; }, ResultFormat::Binary);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  // Running a stream to its end must not involve a cancel request, since a pool would not take
  // such a connection back.
  EXPECT_FALSE(conn().cancel_sent());
}

TEST_F(ConnTest, QueryEachBinaryValuesItCannotDecodeAreErrors) {
  struct Case {
    const char* sql;
    std::function<Status(const Row&)> read;
    const char* says;
  };
  // Builds a reader for column 0 whose target type is that of the sample value. The lambda is
  // mutable because read() writes into the captured copy; the value itself is not looked at.
  auto as = [](auto v) { return [v](const Row& r) mutable { return r.read(0, v); }; };
  // The first six are types, or pairs of type and target, that have no binary decoding. The others
  // decode but do not fit: 40000 is above 32767, 4294967295 above 2147483647, and the year 3000 is
  // past 2262, where nanoseconds since 1970 overflow 64 signed bits.
  const Case cases[] = {
      {"SELECT true", as(false), "binary format"},
      {"SELECT 1.5::numeric", as(0.0), "binary format"},
      {"SELECT 1.5::float8", as(0.0), "binary format"},
      {"SELECT '\\x00ff'::bytea", as(Bytes{}), "binary format"},
      {"SELECT gen_random_uuid()", as(std::string()), "uuid in binary format"},
      {"SELECT 1::int4", as(std::string_view()), "integer in binary format"},
      {"SELECT 'infinity'::timestamptz", as(TimePoint{}), "infinite"},
      {"SELECT '-infinity'::timestamp", as(TimePoint{}), "infinite"},
      {"SELECT '3000-01-01 00:00:00+00'::timestamptz", as(TimePoint{}), "out of range"},
      {"SELECT 40000::int4", as(int16_t{}), "out of range"},
      {"SELECT 4294967295::oid", as(int32_t{}), "out of range"},
      {"SELECT NULL::int8", as(int64_t{}), "NULL"},
      {"SELECT 'x'::text", as(int64_t{}), "text"},
  };
  for (const Case& c : cases) {
    Status st;
    auto n = conn().query_each(
        ctx(), c.sql, {},
        [&](const Row& r) {
          st = c.read(r);
          // Goes on after a failed read: the error belongs to the value, not to the statement, so
          // query_each itself must finish without one and leave the connection usable for the next
          // case.
          return true;
        },
        ResultFormat::Binary);
    ASSERT_OK(n);
    ASSERT_FALSE(st.ok()) << c.sql;
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << c.sql << ": " << st.error().message();
  }
}

// Stops a long result early and follows the consequences: the count returned, the closed
// connection, the end of the server's session and the rollback of what its transaction had
// written.
TEST_F(ConnTest, QueryEachStopsTheStatementWhenTold) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE written (n int)"));
  // Far more rows than are wanted, and than the sockets between us hold.
  constexpr const char* kMany = "SELECT g FROM generate_series(1, $1::int) g";
  const Param params[] = {to_param(1000000)};
  struct Case {
    const char* name;
    ResultFormat format;
    bool in_tx;
    int64_t wanted;
    bool copy = false;  // copy_rows instead of query_each
  };
  const Case cases[] = {
      {"text", ResultFormat::Text, false, 3},
      {"binary, in a transaction", ResultFormat::Binary, true, 1},
      {"binary COPY, in a transaction", ResultFormat::Binary, true, 2, true},
  };
  for (const Case& c : cases) {
    // Each case needs a connection of its own, as stopping closes it. conn() stays open to watch
    // the server from outside.
    Conn stopped = other();
    // Asked for in advance, because once the connection is closed the session can no longer tell
    // its own process id.
    const int32_t pid = stopped.query_value<int32_t>(ctx(), "SELECT pg_backend_pid()").value();
    if (c.in_tx) {
      ASSERT_OK(stopped.exec(ctx(), "BEGIN"));
      // Never committed. The count of 0 at the end of the test shows that closing the connection
      // rolled it back.
      ASSERT_OK(stopped.exec(ctx(), "INSERT INTO written VALUES (1)"));
    }
    int64_t seen = 0;
    auto n = c.copy ? stopped.copy_rows(ctx(),
                                        "COPY (SELECT g FROM generate_series(1, 1000000) g) TO STDOUT (FORMAT binary)",
                                        [&](const CopyRow& r) {
                                          int32_t g = 0;
                                          EXPECT_TRUE(r.read(0, g).ok());
                                          EXPECT_EQ(g, seen + 1) << c.name;
                                          // The row that returns false has been handed over too,
                                          // so it counts. With wanted = 2 the first row gives 1 <
                                          // 2 and goes on, the second gives 2 < 2 and stops, and
                                          // the result is 2.
                                          return ++seen < c.wanted;
                                        })
                    : stopped.query_each(
                          ctx(), kMany, params,
                          [&](const Row& r) {
                            EXPECT_EQ(r.get<int64_t>(0).value(), seen + 1) << c.name;
                            return ++seen < c.wanted;
                          },
                          c.format);
    ASSERT_OK(n);
    EXPECT_EQ(*n, c.wanted) << c.name;
    EXPECT_EQ(seen, c.wanted) << c.name;
    EXPECT_FALSE(stopped.is_open()) << c.name;
    EXPECT_FALSE(stopped.ping(ctx()).ok()) << c.name;

    // The server ends the statement and its session, and with it the
    // transaction, without reading on to the end.
    const auto until = steady_clock::now() + std::chrono::seconds(60);
    // Starts at 1 so that the server is asked at least once. The backend notices the closed socket
    // in its own time, hence the polling every 20 ms for up to 60 seconds.
    int64_t left = 1;
    while (left > 0 && steady_clock::now() < until) {
      left = conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid).value();
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(left, 0) << c.name;
  }
  EXPECT_EQ(conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM written").value(), 0);
}

TEST_F(ConnTest, QueryEachErrors) {
  // A statement that fails midway reports the server's error after the
  // rows before it.
  int64_t seen = 0;
  // The divisor becomes 0 at the 5000th row, so at most 4999 rows can reach fn. The comparison
  // ++seen > 0 is always true; it counts the row and asks for the next in one expression.
  auto mid = conn().query_each(ctx(), "SELECT 1 / (5000 - generate_series(1, 10000))", {},
                               [&](const Row&) { return ++seen > 0; });
  ASSERT_FALSE(mid.ok());
  EXPECT_EQ(sqlstate(mid.error()), "22012");
  // Only an upper bound: how many of the good rows arrive before the error is not fixed here.
  EXPECT_LT(seen, 5000);
  ASSERT_OK(conn().ping(ctx()));

  auto syntax = conn().query_each(ctx(), "SELEC 1", {}, [](const Row&) { return true; });
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(sqlstate(syntax.error()), "42601");

  const std::string with_nul("a\0b", 3);
  const Param nul[] = {to_param(with_nul)};
  auto refused = conn().query_each(ctx(), "SELECT $1::text", nul, [](const Row&) { return true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("NUL"), std::string::npos) << refused.error().message();

  auto [short_ctx, cancel] = ctx().with_timeout(base::milliseconds(300));
  auto late = conn().query_each(short_ctx, "SELECT pg_sleep(10)", {}, [](const Row&) { return true; });
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded)) << late.error().message();
  // The deadline ends the statement, not the connection: the server has stopped sleeping and
  // answers again. A COPY, below, cannot be ended that way.
  ASSERT_OK(conn().ping(ctx()));

  // A COPY cannot be served this way; the connection is given up.
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE c (id int)"));
  auto copy = conn().query_each(ctx(), "COPY c TO STDOUT", {}, [](const Row&) { return true; });
  ASSERT_FALSE(copy.ok());
  EXPECT_FALSE(conn().is_open());
}

// ---------------------------------------------------------------- copy_rows

TEST_F(ConnTest, CopyRowsReadWhatQueryReads) {
  // The edge rows without the oid column, which a binary COPY row cannot
  // tell from a signed integer.
  std::string sql = kEdgeSql;
  // The 6 is the length of "o::oid". As int8 the column keeps its values, 4294967295 included, and
  // is read into the same int64 field.
  sql.replace(sql.find("o::oid"), 6, "o::int8");
  auto rows = conn().query(ctx(), sql, 6);
  ASSERT_OK(rows);
  std::vector<Edge> want;
  for (Row r : *rows) {
    Edge e;
    ASSERT_OK(scan_edge(r, e));
    want.push_back(e);
  }
  // COPY takes no parameters, so the limit goes into the text. This has to follow the query above,
  // which still binds $1.
  sql.replace(sql.find("$1"), 2, "6");
  std::vector<Edge> got;
  Status failed;
  auto n = conn().copy_rows(ctx(), "COPY (" + sql + ") TO STDOUT (FORMAT binary)", [&](const CopyRow& r) {
    Edge e;
    failed = r.scan(e.i2, e.i4, e.i8, e.oid, e.tz, e.ts, e.text, e.varchar, e.bpchar, e.name, e.json, e.maybe, e.uuid);
    got.push_back(e);
    return failed.ok();
  });
  ASSERT_OK(n);
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(got, want);

  // No rows: fn is never called; the connection stays usable.
  auto none = conn().copy_rows(ctx(), "COPY (SELECT 1 WHERE false) TO STDOUT (FORMAT binary)",
                               [](const CopyRow&) { return false; });
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  // The stream was read to its end, so the connection is ready for the next command although fn
  // would have returned false.
  ASSERT_OK(conn().ping(ctx()));
}

// A binary COPY row carries lengths but no types, so a read can judge only by the number of bytes
// and the value in them. That is why these messages speak of sizes where those of query_each name
// the column's type.
TEST_F(ConnTest, CopyRowsReadsOnlyWhatTheBytesCanBe) {
  struct Case {
    const char* select;
    std::function<Status(const CopyRow&)> read;
    const char* says;
  };
  auto as = [](auto v) { return [v](const CopyRow& r) mutable { return r.read(0, v); }; };
  const Case cases[] = {
      {"SELECT NULL::int8", as(int64_t{}), "NULL"},
      {"SELECT 'x'::text", as(int64_t{}), "no binary integer"},
      {"SELECT 40000::int4", as(int16_t{}), "out of range"},
      {"SELECT 1::int4", as(TimePoint{}), "binary timestamp of 4 bytes"},
      {"SELECT 'infinity'::timestamptz", as(TimePoint{}), "infinite"},
      {"SELECT 'x'::text", as(id::UUID{}), "binary uuid of 1 bytes"},
      {"SELECT 1::int8",
       [](const CopyRow& r) {
         int64_t second = 0;
         return r.read(1, second);
       },
       "field 1 out of range"},
      {"SELECT 1::int8, 2::int8",
       [](const CopyRow& r) {
         int64_t a = 0;
         return r.scan(a);
       },
       "scan into 1 values, but the row has 2 fields"},
  };
  for (const Case& c : cases) {
    Status st;
    auto n = conn().copy_rows(ctx(), std::string("COPY (") + c.select + ") TO STDOUT (FORMAT binary)",
                              [&](const CopyRow& r) {
                                st = c.read(r);
                                // Returning true lets the COPY finish, so the outer result stays
                                // good and only the read inside has failed.
                                return true;
                              });
    ASSERT_OK(n);
    ASSERT_FALSE(st.ok()) << c.select;
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << c.select << ": " << st.error().message();
  }
}

TEST_F(ConnTest, CopyRowsErrors) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE c (id int)"));
  auto any = [](const CopyRow&) { return true; };
  // The server's errors, before the first row or after some; the
  // connection stays usable.
  auto missing = conn().copy_rows(ctx(), "COPY no_such_table TO STDOUT (FORMAT binary)", any);
  ASSERT_FALSE(missing.ok());
  // 42P01, undefined table: the COPY never started, so nothing is left to drain.
  EXPECT_EQ(sqlstate(missing.error()), "42P01");
  int64_t seen = 0;
  auto mid = conn().copy_rows(ctx(), "COPY (SELECT 1 / (5000 - generate_series(1, 10000))) TO STDOUT (FORMAT binary)",
                              [&](const CopyRow&) { return ++seen > 0; });
  ASSERT_FALSE(mid.ok());
  EXPECT_EQ(sqlstate(mid.error()), "22012");
  EXPECT_LT(seen, 5000);
  ASSERT_OK(conn().ping(ctx()));
  // A statement that is no COPY is refused, yet the connection stays in step and the ping
  // succeeds. The wrong format and the wrong direction, below, each cost the connection instead.
  auto not_copy = conn().copy_rows(ctx(), "SELECT 1", any);
  ASSERT_FALSE(not_copy.ok());
  ASSERT_OK(conn().ping(ctx()));

  // Rows in the text format cannot be read in step; the connection is
  // given up. So is a COPY in the other direction.
  auto text = conn().copy_rows(ctx(), "COPY (SELECT 1) TO STDOUT", any);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message().find("does not send the binary format"), std::string::npos)
      << text.error().message();
  EXPECT_FALSE(conn().is_open());
  // The text COPY closed the fixture's connection, so the other direction is tried on a new one.
  Conn in = other();
  auto from = in.copy_rows(ctx(), "COPY c FROM STDIN (FORMAT binary)", any);
  ASSERT_FALSE(from.ok());
  EXPECT_FALSE(in.is_open());
}

TEST(CopyRowParse, RowsAndWhatIsNoRow) {
  // Writes the low 16 bits, high byte first, as the COPY format has them. Negative numbers come
  // out in two's complement: -1 gives the bytes ff ff.
  auto be16 = [](int v) { return std::string{static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; };
  auto be32 = [](int64_t v) {
    return std::string{static_cast<char>(v >> 24 & 0xff), static_cast<char>(v >> 16 & 0xff),
                       static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
  };
  // Passed to parse() on each call together with `end`, so one vector serves several rows.
  std::vector<std::pair<int32_t, int32_t>> fields;
  bool end = false;

  // Two fields: "ab" and NULL; then an empty text. A row views the bytes
  // it was parsed from.
  const std::string two = be16(2) + be32(2) + "ab" + be32(-1), one = be16(1) + be32(0);
  auto row = CopyRow::parse(two, fields, end);
  ASSERT_OK(row);
  EXPECT_FALSE(end);
  EXPECT_EQ(row->fields(), 2);
  std::string text;
  ASSERT_OK(row->read(0, text));
  EXPECT_EQ(text, "ab");
  EXPECT_TRUE(row->is_null(1));
  // An index past the last field is not NULL, merely out of range; read() is where it becomes an
  // error.
  EXPECT_FALSE(row->is_null(2));
  auto empty = CopyRow::parse(one, fields, end);
  ASSERT_OK(empty);
  std::string s = "x";
  ASSERT_OK(empty->read(0, s));
  EXPECT_EQ(s, "");
  // A field count of -1 marks the end of the data. That is a success with `end` set, unlike -2,
  // which is an error below.
  ASSERT_OK(CopyRow::parse(be16(-1), fields, end));
  EXPECT_TRUE(end);

  // Each entry breaks one rule: the count must be complete and not below -1, each field needs a
  // whole length and that many bytes, and the last field must end exactly where the row does. In
  // the final entry a length of 1 is followed by two bytes.
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"half a count", std::string(1, '\0')},
      {"negative count", be16(-2)},
      {"missing field", be16(2) + be32(1) + "a"},
      {"truncated length", be16(1) + std::string(2, '\0')},
      {"length past the row", be16(1) + be32(5) + "abc"},
      {"length below -1", be16(1) + be32(-2)},
      {"bytes after the last field", be16(1) + be32(1) + "ab"},
  };
  for (const auto& [what, bytes] : bad) {
    EXPECT_FALSE(CopyRow::parse(bytes, fields, end).ok()) << what;
  }
}

TEST_F(ConnTest, ByteaRoundTripsEveryByteValue) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE b (id int, v bytea)"));
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The 256 different bytes, no bytes, a mebibyte of NULs, and the 256 bytes twice. The empty one
  // must come back as an empty value and not as NULL, which the IS NULL column checks.
  const Bytes values[] = {Bytes{all}, Bytes{""}, Bytes{std::string(1 << 20, '\0')}, Bytes{all + all}};
  int id = 0;
  for (const auto& v : values) {
    ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO b VALUES ($1, $2)", ++id, v));
    auto rows = conn().query(ctx(), "SELECT v, length(v), v IS NULL FROM b WHERE id = $1", id);
    ASSERT_OK(rows);
    EXPECT_EQ(rows->get<Bytes>(0, 0).value(), v);
    EXPECT_EQ(rows->get<int64_t>(0, 1).value(), static_cast<int64_t>(v.data.size()));
    EXPECT_FALSE(rows->get<bool>(0, 2).value());
  }
  // The server sees the same bytes (not their text form).
  auto digest = conn().query_value<std::string>(ctx(), "SELECT md5($1)", BytesView{all});
  ASSERT_OK(digest);
  EXPECT_EQ(*digest, "e2c865db4162bed963bfaa9ef6ac18f0");
  const std::optional<Bytes> none;
  ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO b VALUES (99, $1)", none));
  auto n = conn().query_value<std::optional<Bytes>>(ctx(), "SELECT v FROM b WHERE id = 99");
  ASSERT_OK(n);
  EXPECT_FALSE(n->has_value());
}

TEST_F(ConnTest, UUIDsAreBoundAndReadAsTheServersType) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE ids (id uuid PRIMARY KEY, parent uuid, label text)"));
  const id::UUID a = *id::UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const id::UUID b = *id::UUID::parse("FFFFFFFF-0000-4000-8000-0000000000AB");
  const id::UUID nil;
  // The cases run in order, and each parent is the id inserted before it. Together they cover a
  // NULL parent, an id parsed from upper case and the nil UUID.
  struct Case {
    id::UUID id;
    std::optional<id::UUID> parent;
  } cases[] = {{a, std::nullopt}, {b, a}, {nil, b}};
  for (const auto& c : cases) {
    ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO ids VALUES ($1, $2, $3)", c.id, c.parent, c.id.str()));
    // The label was written from str(), so id::text = label checks that the server prints the UUID
    // exactly as str() does.
    auto row =
        conn().query(ctx(), "SELECT id, parent, id::text = label, pg_typeof($1)::text FROM ids WHERE id = $1", c.id);
    ASSERT_OK(row);
    ASSERT_EQ(row->size(), 1);
    EXPECT_EQ(row->get<id::UUID>(0, 0).value(), c.id);
    EXPECT_EQ(row->get<std::optional<id::UUID>>(0, 1).value(), c.parent);
    EXPECT_TRUE(row->get<bool>(0, 2).value()) << c.id.str();
    EXPECT_EQ(row->get<std::string>(0, 3).value(), "uuid");
  }
  // An untyped "SELECT $1" sees a uuid too, and the text the server prints
  // is the canonical form.
  auto echoed = conn().query(ctx(), "SELECT $1, $1::text", b);
  ASSERT_OK(echoed);
  EXPECT_EQ(echoed->get<id::UUID>(0, 0).value(), b);
  EXPECT_EQ(echoed->get<std::string>(0, 1).value(), "ffffffff-0000-4000-8000-0000000000ab");

  // Only a uuid column reads as a UUID.
  auto other = conn().query(ctx(), "SELECT label, NULL::uuid FROM ids WHERE id = $1", a);
  ASSERT_OK(other);
  // Text that happens to hold a UUID is still refused, as the column's type decides. A NULL needs
  // an optional target, as in the parent column above.
  id::UUID out;
  Status as_text = other->row(0).read(0, out);
  ASSERT_FALSE(as_text.ok());
  EXPECT_NE(as_text.error().message().find("is text, cannot read it as UUID"), std::string::npos)
      << as_text.error().message();
  Status null = other->row(0).read(1, out);
  ASSERT_FALSE(null.ok());
  EXPECT_NE(null.error().message().find("NULL"), std::string::npos) << null.error().message();
}

TEST_F(ConnTest, FailingBatchLeavesNothingAppliedAndSaysWhere) {
  const std::string batch =
      "CREATE TABLE first_t (id int);\n"
      "INSERT INTO first_t VALUES (1);\n"
      "SELECT no_such_column FROM first_t;\n"
      "CREATE TABLE second_t (id int);\n";
  auto r = conn().exec(ctx(), batch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sqlstate(r.error()), "42703");
  EXPECT_EQ(r.error().message(), "ERROR: column \"no_such_column\" does not exist (SQLSTATE 42703)");
  const auto* pe = as<PgError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->severity, "ERROR");
  // The position is counted over the whole batch and translated to line and column, both from 1.
  // The bad name is in the third line, after the 7 characters of "SELECT ", hence column 8.
  EXPECT_EQ(position_line_column(batch, pe->position), (std::pair<int, int>{3, 8}));
  EXPECT_FALSE(is_connection_error(r.error()));
  auto exists = conn().query_value<bool>(
      ctx(), "SELECT EXISTS (SELECT 1 FROM pg_class WHERE relname IN ('first_t', 'second_t'))");
  ASSERT_OK(exists);
  EXPECT_FALSE(*exists);
  // The batch was one implicit transaction and the server has rolled it back itself, so no failed
  // transaction is left for the caller to end.
  EXPECT_EQ(conn().tx_status(), TxStatus::Idle);

  auto ok = conn().exec(ctx(), "CREATE TABLE a (id int); INSERT INTO a SELECT generate_series(1, 4)");
  ASSERT_OK(ok);
  // The count is that of the last statement, the INSERT of 4 rows; CREATE TABLE adds nothing to
  // it.
  EXPECT_EQ(*ok, 4);
}

TEST_F(ConnTest, ServerErrorsCarryTheirFields) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE u (id int CONSTRAINT u_pk PRIMARY KEY)"));
  ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO u VALUES ($1)", 1));
  auto dup = conn().exec_params(ctx(), "INSERT INTO u VALUES ($1)", 1);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(sqlstate(dup.error()), "23505");
  const auto* pe = as<PgError>(dup.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->constraint_name, "u_pk");
  EXPECT_EQ(pe->table_name, "u");
  EXPECT_EQ(pe->detail, "Key (id)=(1) already exists.");
  EXPECT_EQ(dup.error().message(), "ERROR: duplicate key value violates unique constraint \"u_pk\" (SQLSTATE 23505)");

  auto role = db().create_role();
  ASSERT_OK(role);
  // The role exists already, so the server answers with 42710, duplicate object. Roles belong to
  // the whole server and not to one database, so the name has to come from the fixture and not
  // from a constant.
  auto again = conn().exec(ctx(), "CREATE ROLE " + role->name);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(sqlstate(again.error()), "42710");

  // One value for two placeholders. The server refuses it with 08P01, a protocol violation by
  // class, but the connection is not broken, as the ping shows.
  auto wrong_count = conn().query(ctx(), "SELECT $1::int + $2::int", 1);
  ASSERT_FALSE(wrong_count.ok());
  EXPECT_EQ(sqlstate(wrong_count.error()), "08P01");
  ASSERT_OK(conn().ping(ctx()));
  // An error that did not come from the server has no SQLSTATE and gives an empty string, so
  // callers can compare without checking the kind of error first.
  EXPECT_EQ(sqlstate(Error("plain")), "");
}

TEST_F(ConnTest, ErrorsCarryACodeOnlyWhereTheCauseIsClear) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE u (id int PRIMARY KEY, email text UNIQUE)"));
  ASSERT_OK(conn().exec_params(ctx(), "INSERT INTO u VALUES ($1, $2)", 1, "a@example.org"));
  auto role = db().create_role();
  ASSERT_OK(role);
  struct Case {
    const char* name;
    std::function<Status()> run;
    // The code an error must carry. None is a result too: a syntax error or a duplicate role gets
    // no code, although the latter resembles a duplicate key.
    base::Code want;
    bool unique_violation;
  } cases[] = {
      {"duplicate primary key",
       [&] { return status_of(conn().exec_params(ctx(), "INSERT INTO u VALUES ($1, $2)", 1, "b@example.org")); },
       base::Code::AlreadyExists, true},
      {"duplicate unique column",
       [&] { return status_of(conn().exec_params(ctx(), "INSERT INTO u VALUES ($1, $2)", 2, "a@example.org")); },
       base::Code::AlreadyExists, true},
      {"duplicate role (not a unique index)",
       [&] { return status_of(conn().exec(ctx(), "CREATE ROLE " + role->name)); }, base::Code::None, false},
      {"syntax error", [&] { return status_of(conn().exec(ctx(), "SELEC 1")); }, base::Code::None, false},
      {"deadline",
       [&] {
         auto [short_ctx, cancel] = ctx().with_timeout(base::milliseconds(100));
         return status_of(conn().query(short_ctx, "SELECT pg_sleep(10)"));
       },
       base::Code::DeadlineExceeded, false},
      {"cancel",
       [&] {
         auto [cctx, cancel] = ctx().with_cancel();
         // The thread gets its own copy of the cancel handle, while the statement runs on the
         // thread that owns the connection. The join comes before the return because destroying a
         // thread that is still joinable ends the process.
         std::thread t([c = cancel] {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           c.cancel();
         });
         Status st = status_of(conn().query(cctx, "SELECT pg_sleep(10)"));
         t.join();
         return st;
       },
       base::Code::Canceled, false},
      {"unreachable server",
       [&] {
         return status_of(Conn::connect(
             ctx(), "postgres://postgres@127.0.0.1:" + std::to_string(closed_port()) + "/postgres?sslmode=disable"));
       },
       base::Code::Unavailable, false},
      {"terminated backend",
       [&] {
         // A connection of its own, because it does not survive the case. A failed connect or
         // terminate is returned as the status and then shows up as a wrong code.
         auto victim = Conn::connect(ctx(), db().url());
         if (!victim.ok()) return Status(victim.error());
         auto killed = conn().query(ctx(), "SELECT pg_terminate_backend($1, 30000)", victim->backend_pid());
         if (!killed.ok()) return Status(killed.error());
         return status_of(victim->query(ctx(), "SELECT 1"));
       },
       base::Code::Unavailable, false},
  };
  for (const auto& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(code(st.error()), c.want) << c.name << ": " << st.error().message();
    EXPECT_EQ(is(st.error(), ErrUniqueViolation), c.unique_violation) << c.name;
    // Each case must leave the shared connection usable, including the ones that stopped a
    // statement on it by deadline or cancel.
    ASSERT_OK(conn().ping(ctx()));
  }
}

TEST_F(ConnTest, NoticesAreNotPrinted) {
  testing::internal::CaptureStderr();
  auto r = conn().exec(ctx(), "DO $$ BEGIN RAISE NOTICE 'notice-marker'; RAISE WARNING 'warning-marker'; END $$");
  // Collected before the first assertion: ASSERT_OK may return from the test, and the capture
  // would then still be on. Both messages contain "marker", so one search covers the notice and
  // the warning.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_OK(r);
  EXPECT_EQ(err.find("marker"), std::string::npos) << err;
}

TEST_F(ConnTest, DeadlineStopsTheStatementAndKeepsTheConnection) {
  auto [short_ctx, cancel] = ctx().with_timeout(base::milliseconds(200));
  const auto start = steady_clock::now();
  auto r = conn().query(short_ctx, "SELECT pg_sleep(10)");
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_FALSE(is(r.error(), ErrCanceled));
  // Half of what pg_sleep would take, so the call cannot have waited for the statement to finish,
  // while a slow machine still has ample room.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The connection still works, but it remembers the cancel request; this flag is what tells a
  // pool not to reuse it.
  EXPECT_TRUE(conn().cancel_sent());
  auto one = conn().query_value<int32_t>(ctx(), "SELECT 1");
  ASSERT_OK(one);
  EXPECT_EQ(*one, 1);
}

TEST_F(ConnTest, CancelFromAnotherThread) {
  auto [cctx, cancel] = ctx().with_cancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.cancel();
  });
  const auto start = steady_clock::now();
  auto r = conn().exec(cctx, "SELECT pg_sleep(10)");
  const auto took = steady_clock::now() - start;
  // The join stands before the assertions because they may return early, and a joinable thread
  // must not be destroyed.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_OK(conn().ping(ctx()));

  // A context that is already done sends nothing.
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE side_effect (id int)"));
  // Uses the context cancelled above. The count on the next line but two shows that the INSERT
  // never ran, not merely that its result was discarded.
  auto r2 = conn().exec(cctx, "INSERT INTO side_effect VALUES (1)");
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(is(r2.error(), ErrCanceled));
  EXPECT_EQ(conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM side_effect").value(), 0);
}

TEST_F(ConnTest, TerminatedBackendIsAConnectionError) {
  Conn admin = other();
  // With a timeout, pg_terminate_backend returns once the process ended.
  ASSERT_OK(admin.query(ctx(), "SELECT pg_terminate_backend($1, 30000)", conn().backend_pid()));
  auto r = conn().query(ctx(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_connection_error(r.error())) << r.error().message();
  // The first statement after the loss finds out about it and marks the connection as not open.
  // Later calls may report a broken or a closed connection; the test accepts either.
  EXPECT_FALSE(conn().is_open());
  auto again = conn().query(ctx(), "SELECT 1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is_connection_error(again.error()) || is(again.error(), ErrConnClosed));
}

TEST(ConnUnreachable, ClosedPortFailsAtOnce) {
  const std::string url =
      "postgres://postgres@127.0.0.1:" + std::to_string(closed_port()) + "/postgres?sslmode=disable";
  // The deadline is far beyond the 5 seconds allowed below, so passing means that the refusal
  // itself ended the attempt.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(30));
  const auto start = steady_clock::now();
  auto c = Conn::connect(ctx, url);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(is_connection_error(c.error())) << c.error().message();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ConnUnreachable, SilentServerEndsWithTheDeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes the TCP handshake for a listening socket even if accept is never called.
  // The client therefore connects, sends its start-up message and waits for an answer that does
  // not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "postgres://u@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/db?sslmode=disable";
  auto [ctx, cancel] = Context::background().with_timeout(base::milliseconds(300));
  const auto start = steady_clock::now();
  auto c = Conn::connect(ctx, url);
  const auto took = steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(is(c.error(), ErrDeadlineExceeded)) << c.error().message();
  EXPECT_TRUE(is_connection_error(c.error()));
  // Both views hold: it is a connection error, and its code names the deadline of the caller's
  // context. The second half expects Unavailable when the connection's own limit ran out.
  EXPECT_EQ(code(c.error()), base::Code::DeadlineExceeded);
  EXPECT_LT(took, std::chrono::seconds(5));

  // The connection's own bound applies without a deadline in the context.
  ConnOptions opts;
  opts.connect_timeout = base::milliseconds(300);
  // The address still carries the port that getsockname filled in, so the second listener takes
  // the same port and the URL stays valid.
  int fd2 = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd2, 8), 0);
  auto c2 = Conn::connect(Context::background(), url, opts);
  ::close(fd2);
  ASSERT_FALSE(c2.ok());
  EXPECT_TRUE(is_connection_error(c2.error())) << c2.error().message();
  EXPECT_EQ(code(c2.error()), base::Code::Unavailable);
}

TEST_F(ConnTest, KeepaliveSettingsReachTheSession) {
  ConnOptions opts;
  opts.keepalive_idle = base::seconds(10);
  opts.keepalive_interval = base::seconds(5);
  opts.keepalive_count = 4;
  auto c = Conn::connect(ctx(), db().url(), opts);
  ASSERT_OK(c);
  auto rows = c->query(ctx(),
                       "SELECT current_setting('tcp_keepalives_idle'), current_setting('tcp_keepalives_interval'), "
                       "current_setting('tcp_keepalives_count'), current_setting('DateStyle'), "
                       "current_setting('TimeZone')");
  ASSERT_OK(rows);
  EXPECT_EQ(rows->get<std::string>(0, 0).value(), "10");
  EXPECT_EQ(rows->get<std::string>(0, 1).value(), "5");
  EXPECT_EQ(rows->get<std::string>(0, 2).value(), "4");
  EXPECT_EQ(rows->get<std::string>(0, 3).value(), "ISO, MDY");
  EXPECT_EQ(rows->get<std::string>(0, 4).value(), "UTC");
  // Options of the URL itself survive next to ours.
  auto url = db().url() + "&options=-c%20statement_timeout%3D1234";
  // The URL sets options of its own, with %20 for the space and %3D for the equals sign. Both have
  // to take effect: the timeout of 1234 ms from the URL and the UTC zone that Conn sets on its
  // sessions.
  auto c2 = Conn::connect(ctx(), url);
  ASSERT_OK(c2);
  EXPECT_EQ(c2->query_value<std::string>(ctx(), "SHOW statement_timeout").value(), "1234ms");
  EXPECT_EQ(c2->query_value<std::string>(ctx(), "SHOW TimeZone").value(), "UTC");
}

// ---------------------------------------------------------------- COPY

// Hands out `total` bytes of generated CSV lines in small, uneven pieces,
// and fails after `fail_after` bytes when that is set.
class LineReader final : public Reader {
 public:
  // Builds the whole input at once, lines such as "1,row 1", so that a test can compare it with
  // what a COPY out returns. A negative fail_after means no failure.
  LineReader(int lines, int64_t fail_after = -1) : fail_after_(fail_after) {
    for (int i = 1; i <= lines; ++i) data_ += std::to_string(i) + ",row " + std::to_string(i) + "\n";
  }
  Result<size_t> read(char* buf, size_t n) override {
    // Checked before a piece is handed out, so the failure comes on the first call at or past the
    // limit, and slightly more than fail_after bytes may have been delivered by then.
    if (fail_after_ >= 0 && pos_ >= static_cast<size_t>(fail_after_)) return Error("reader broke");
    // Pieces are 1000 to 4000 bytes, unless the buffer or the remaining data is smaller: position
    // 0 gives 1000, position 1000 gives 2000, position 3000 gives 4000. They end in the middle of
    // lines, so the receiver may not rely on whole lines. At the end of the data the size is 0,
    // which ends the input.
    const size_t k = std::min({n, data_.size() - pos_, static_cast<size_t>(1000 + pos_ % 3001)});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  int64_t fail_after_;
};

class FailingWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    // Three writes succeed and the fourth fails, so the COPY is well under way when it has to be
    // stopped.
    if (++writes_ > 3) return Error("disk full");
    return Status();
  }
  int writes_ = 0;
};

TEST_F(ConnTest, CopyStreamsInAndOut) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE c (id int PRIMARY KEY, v text)"));
  LineReader in(20000);
  auto n = conn().copy_from(ctx(), "COPY c (id, v) FROM STDIN WITH (FORMAT csv)", in);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 20000);

  io::StringWriter out;
  auto m = conn().copy_to(ctx(), "COPY (SELECT id, v FROM c ORDER BY id) TO STDOUT WITH (FORMAT csv)", out);
  ASSERT_OK(m);
  EXPECT_EQ(*m, 20000);
  // Equal byte for byte, since the query orders by id and none of the values needs quoting in CSV.
  EXPECT_EQ(out.str(), in.data());

  // A reader that fails midway aborts the COPY: none of its rows remain.
  ASSERT_OK(conn().exec(ctx(), "TRUNCATE c"));
  // The input is about 298000 bytes, so the failure at 100000 falls well inside it, after data has
  // already gone to the server.
  LineReader broken(20000, 100000);
  auto f = conn().copy_from(ctx(), "COPY c (id, v) FROM STDIN WITH (FORMAT csv)", broken);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("reader broke"), std::string::npos) << f.error().message();
  EXPECT_EQ(conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM c").value(), 0);

  // Bad data is the server's error; nothing remains either.
  io::StringReader bad("1,a\nx,b\n");
  auto b = conn().copy_from(ctx(), "COPY c (id, v) FROM STDIN WITH (FORMAT csv)", bad);
  ASSERT_FALSE(b.ok());
  // 22P02: "x" is not an integer. The valid first line must be gone as well, which the count of 0
  // confirms.
  EXPECT_EQ(sqlstate(b.error()), "22P02");
  EXPECT_EQ(conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM c").value(), 0);

  // A writer that fails stops the COPY out; the connection stays usable.
  FailingWriter fw;
  // A million rows leave plenty still to come when the fourth write fails, so the rest has to be
  // dealt with before the ping can be answered.
  auto w = conn().copy_to(ctx(), "COPY (SELECT generate_series(1, 1000000)) TO STDOUT", fw);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find("disk full"), std::string::npos) << w.error().message();
  ASSERT_OK(conn().ping(ctx()));
}

TEST_F(ConnTest, CopyMisuse) {
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE c (id int)"));
  io::StringReader in("1\n");
  auto not_copy = conn().copy_from(ctx(), "SELECT 1", in);
  ASSERT_FALSE(not_copy.ok());
  EXPECT_NE(not_copy.error().message().find("not a COPY"), std::string::npos);
  ASSERT_OK(conn().ping(ctx()));
  io::StringWriter out;
  auto missing = conn().copy_to(ctx(), "COPY no_such_table TO STDOUT", out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(sqlstate(missing.error()), "42P01");
  ASSERT_OK(conn().ping(ctx()));
  // A COPY through exec cannot be served; the connection is given up.
  auto e = conn().exec(ctx(), "COPY c FROM STDIN");
  ASSERT_FALSE(e.ok());
  // Unlike copy_from with a statement that is no COPY, this one has started a COPY on the server,
  // which then waits for data that exec has no source for.
  EXPECT_FALSE(conn().is_open());
}

TEST_F(ConnTest, CopyHonoursTheDeadline) {
  class Slow final : public Reader {
   public:
    Result<size_t> read(char* buf, size_t n) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      buf[0] = '1';
      buf[1] = '\n';
      // Never returns 0, so the input has no end of its own: one row about every 50 ms until the
      // 300 ms deadline stops the COPY. The rows sent by then must not remain.
      return size_t{2};
    }
  } slow;
  ASSERT_OK(conn().exec(ctx(), "CREATE TABLE c (id int)"));
  auto [short_ctx, cancel] = ctx().with_timeout(base::milliseconds(300));
  auto r = conn().copy_from(short_ctx, "COPY c FROM STDIN", slow);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(conn().query_value<int64_t>(ctx(), "SELECT count(*) FROM c").value(), 0);
}

// ---------------------------------------------------------------- locks

TEST_F(ConnTest, AdvisoryLocksExcludeOtherSessions) {
  // The lock has to be contested from a second session: an advisory lock belongs to a session, and
  // its holder would be granted it again.
  Conn b = other();
  const int64_t key = 380771537570718;
  EXPECT_TRUE(try_advisory_lock(conn(), ctx(), key).value());
  EXPECT_FALSE(try_advisory_lock(b, ctx(), key).value());
  // The blocking form waits until the context ends it.
  auto [short_ctx, cancel] = ctx().with_timeout(base::milliseconds(300));
  Status st = advisory_lock(b, short_ctx, key);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  // ... and returns as soon as the holder lets go.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This thread uses conn() while the main thread waits on b, so each connection still has one
    // user at a time. The main thread returns to conn() only after the join.
    EXPECT_TRUE(advisory_unlock(conn(), ctx(), key).value());
  });
  ASSERT_OK(advisory_lock(b, ctx(), key));
  release.join();
  EXPECT_FALSE(try_advisory_lock(conn(), ctx(), key).value());
  EXPECT_FALSE(advisory_unlock(conn(), ctx(), key).value());  // not ours
  EXPECT_TRUE(advisory_unlock(b, ctx(), key).value());
  // Once released, the lock is no longer held, so a second unlock reports false and not an error.
  EXPECT_FALSE(advisory_unlock(b, ctx(), key).value());
  // Negative keys are keys like any other.
  EXPECT_TRUE(try_advisory_lock(conn(), ctx(), -1).value());
  // Granted while the other session holds -1, so the sign is part of the key.
  EXPECT_TRUE(try_advisory_lock(b, ctx(), 1).value());

  // Transaction locks end with the transaction.
  ASSERT_OK(conn().exec(ctx(), "BEGIN"));
  ASSERT_OK(advisory_xact_lock(conn(), ctx(), 42));
  EXPECT_FALSE(try_advisory_xact_lock(b, ctx(), 42).value());
  ASSERT_OK(conn().exec(ctx(), "COMMIT"));
  ASSERT_OK(b.exec(ctx(), "BEGIN"));
  // The COMMIT above gave the lock back without an unlock call. b takes it inside a transaction of
  // its own and loses it at the ROLLBACK in the same way.
  EXPECT_TRUE(try_advisory_xact_lock(b, ctx(), 42).value());
  ASSERT_OK(b.exec(ctx(), "ROLLBACK"));
}

TEST_F(ConnTest, SessionLockEndsWithTheSession) {
  Conn b = other();
  EXPECT_TRUE(try_advisory_lock(b, ctx(), 7).value());
  EXPECT_FALSE(try_advisory_lock(conn(), ctx(), 7).value());
  b.close();
  bool got = false;
  // close() does not wait for the server to end the session, and the lock lasts until it has. Up
  // to 100 tries 20 ms apart allow about two seconds for that.
  for (int i = 0; i < 100 && !got; ++i) {
    got = try_advisory_lock(conn(), ctx(), 7).value();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(got);
  auto closed = b.query(ctx(), "SELECT 1");
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(is(closed.error(), ErrConnClosed));
}

}  // namespace
}  // namespace pellomar::platform::pg
