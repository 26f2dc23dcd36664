// The coverage guard against the server: an object of a kind the dump
// cannot write fails it by name; objects it writes, and what an extension
// brings, do not.
#include "pkg/nativeengine/postgres_coverage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/logger/logger.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/conn.hpp"
#include "pkg/nativeengine/native_engine.hpp"
#include "pkg/nativeengine/postgres_backup_testing.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "test/support/pg_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// Checks the coverage guard on a live server in two ways. The first test runs a table of SQL cases
// over one connection: it builds a case's objects in an open transaction, calls checkDumpCoverage
// on the same session, compares the outcome with the expected kind and name, and rolls back. The
// second test commits an uncovered object and runs a whole Backup, to see that the guard's error
// comes through and no rows go out. Both expect this tail word for word, so a new wording of the
// error has to be made here too.
constexpr std::string_view kAdvice = "; use the dump tools (PELLOMAR_AGENT_NATIVE_ENGINE=off) for this database";

class PostgresCoverageTest : public test::PgTest {
 protected:
  // Opens only the metadata connection, the one checkDumpCoverage queries. A failed connect is
  // recorded with EXPECT and returned as null, because the ASSERT macros cannot be used in a
  // function that returns a value; the caller has to check the pointer.
  std::unique_ptr<PostgreSQLNativeEngine> coverageEngine() {
    auto engine =
        std::make_unique<PostgreSQLNativeEngine>(PostgreSQLNativeConfig{}, std::make_shared<logger::NullLogger>());
    auto conn = pg::Conn::connect(ctx(), db().url());
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return nullptr;
    engine->conn = std::move(conn).value();
    return engine;
  }
};

// Each case runs in a transaction of its own that is rolled back, so the
// database holds only the case's objects while the guard looks.
TEST_F(PostgresCoverageTest, NamesTheFirstObjectOfAKindTheDumpCannotWrite) {
  struct Case {
    const char* sql;
    // Holds just the kind and the name, as in "large object 424242"; the loop puts "native engine
    // cannot dump " before it and kAdvice after it.
    std::string message;  // empty: the guard passes
  };
  // The guard reports one object, the first by the order of its own list of kinds and then by
  // name, so a case that makes several uncovered objects must expect that one. DISABLE TRIGGER ALL
  // changes several internal triggers of t_up_fkey, for example, but they all resolve to the same
  // constraint name. The default privileges case needs the fixture to connect as postgres, since
  // the grant is recorded for the current role.
  const Case cases[] = {
      {"SELECT 1", ""},
      {"CREATE TABLE plain (a int NOT NULL, b text DEFAULT 'x'); INSERT INTO plain VALUES (1)", ""},
      {"CREATE SCHEMA s; CREATE TABLE s.t (a int)", ""},
      // What the dump writes itself: sequences (identity ones with their
      // column), keys, indexes, triggers, row security and privileges.
      {"CREATE SEQUENCE s; CREATE TABLE t (id serial PRIMARY KEY, g int GENERATED ALWAYS AS IDENTITY UNIQUE, "
       "r int REFERENCES t (id)); GRANT USAGE ON SEQUENCE s TO PUBLIC; GRANT SELECT ON t_g_seq TO PUBLIC",
       ""},
      {"CREATE TABLE t (a int CHECK (a > 0)); CREATE INDEX t_a ON t (a); ALTER TABLE t FORCE ROW LEVEL SECURITY; "
       "CREATE POLICY pol ON t USING (true); GRANT SELECT ON t TO PUBLIC; GRANT UPDATE (a) ON t TO PUBLIC",
       ""},
      {"CREATE TABLE t (a int); CREATE TRIGGER tr BEFORE UPDATE ON t FOR EACH ROW "
       "EXECUTE FUNCTION pg_catalog.suppress_redundant_updates_trigger()",
       ""},
      // Granting what "public" has in every new database changes nothing.
      {"GRANT USAGE ON SCHEMA public TO PUBLIC", ""},
      // Its views and functions are the extension's own.
      {"CREATE EXTENSION pg_stat_statements", ""},
      {"CREATE AGGREGATE public.total(int) (SFUNC = int4pl, STYPE = int)", "aggregate public.total(integer)"},
      {"CREATE OPERATOR public.=== (LEFTARG = int, RIGHTARG = int, FUNCTION = int4eq)", "operator public.==="},
      {"CREATE FUNCTION public.f(text) RETURNS int LANGUAGE sql AS 'SELECT 1'; "
       "CREATE CAST (text AS int) WITH FUNCTION public.f(text)",
       "cast (text AS integer)"},
      {"CREATE COLLATION public.bytes (locale = 'C')", "collation public.bytes"},
      {"CREATE TEXT SEARCH CONFIGURATION public.cfg (COPY = english)", "text search configuration public.cfg"},
      {"CREATE TYPE public.shell", "shell type public.shell"},
      {"CREATE TABLE t (a int); CREATE RULE quiet AS ON INSERT TO t DO INSTEAD NOTHING", "rule quiet on public.t"},
      {"CREATE TABLE t (a int, b int); CREATE STATISTICS public.st ON a, b FROM t", "extended statistics public.st"},
      {"SELECT pg_catalog.lo_create(424242)", "large object 424242"},
      {"ALTER DEFAULT PRIVILEGES GRANT SELECT ON TABLES TO PUBLIC", "default privileges of role postgres"},
      {"CREATE PUBLICATION pub", "publication pub"},
      {"CREATE FUNCTION public.evt() RETURNS event_trigger LANGUAGE plpgsql AS 'BEGIN END'; "
       "CREATE EVENT TRIGGER et ON ddl_command_start EXECUTE FUNCTION public.evt()",
       "event trigger et"},
      {"CREATE FOREIGN DATA WRAPPER plain_fdw", "foreign-data wrapper plain_fdw"},
      // A trigger of the table's own may be switched off; the ones its keys
      // made may not.
      {"CREATE TABLE t (id int PRIMARY KEY, up int REFERENCES t (id)); CREATE TRIGGER tr BEFORE UPDATE ON t "
       "FOR EACH ROW EXECUTE FUNCTION pg_catalog.suppress_redundant_updates_trigger(); "
       "ALTER TABLE t DISABLE TRIGGER tr",
       ""},
      {"CREATE TABLE t (id int PRIMARY KEY, up int REFERENCES t (id)); ALTER TABLE t DISABLE TRIGGER ALL",
       "constraint with a trigger in a changed firing state t_up_fkey on public.t"},
      {"CREATE SCHEMA s; GRANT USAGE ON SCHEMA s TO PUBLIC; REVOKE USAGE ON SCHEMA public FROM PUBLIC", ""},
      {"CREATE TYPE public.pair AS (a int, b text); CREATE TABLE public.typed OF public.pair (PRIMARY KEY (a))",
       "typed table public.typed"},
      {"CREATE TYPE public.pair AS (a int, b text); CREATE TABLE public.typed OF public.pair; "
       "ALTER TABLE public.typed NOT OF",
       ""},
      {"CREATE TYPE public.mood AS ENUM ('ok'); CREATE TYPE public.pair AS (a int, b int); "
       "CREATE DOMAIN public.d AS int; CREATE TYPE public.r AS RANGE (subtype = int)",
       ""},
      // A materialized view left empty is written empty; one that reads
      // it may not be refreshed before it.
      {"CREATE TABLE t (a int); CREATE MATERIALIZED VIEW public.z_base AS SELECT a FROM t; "
       "CREATE MATERIALIZED VIEW public.a_top AS SELECT a FROM public.z_base; "
       "CREATE MATERIALIZED VIEW public.unfilled AS SELECT a FROM public.z_base WITH NO DATA",
       ""},
      {"CREATE TABLE t (a int); CREATE MATERIALIZED VIEW public.z_base AS SELECT a FROM t; "
       "CREATE VIEW public.mid AS SELECT a FROM public.z_base; "
       "CREATE MATERIALIZED VIEW public.a_top AS SELECT a FROM public.mid; "
       "REFRESH MATERIALIZED VIEW public.z_base WITH NO DATA",
       "materialized view that reads an unpopulated one public.a_top"},
      {"CREATE VIEW public.\"a\"\"b\" AS SELECT 1; CREATE MATERIALIZED VIEW public.mv AS SELECT 1; "
       "CREATE PROCEDURE public.p() LANGUAGE sql AS 'SELECT 1'; CREATE FUNCTION public.f() RETURNS int "
       "LANGUAGE sql AS 'SELECT 1'",
       ""},
  };
  auto engine = coverageEngine();
  ASSERT_NE(engine, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The case's objects stay uncommitted and so are visible to this session alone, which is why
    // the guard has to look through the same connection.
    ASSERT_TRUE(engine->conn->exec(ctx(), "BEGIN").ok());
    auto created = engine->conn->exec(ctx(), c.sql);
    // SQL that the server refuses says nothing about the guard, so the test ends here with the
    // server's message.
    ASSERT_TRUE(created.ok()) << created.error().message();
    Status st = checkDumpCoverage(*engine, ctx());
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      // The whole message is compared, so the spelling of the kind, the quoting of the name and
      // the advice all count.
      EXPECT_EQ(st.error().message(), "native engine cannot dump " + c.message + std::string(kAdvice));
    }
    // Later cases use names such as t, s and public.pair again; without the rollback their CREATE
    // statements would collide with what is left over.
    ASSERT_TRUE(engine->conn->exec(ctx(), "ROLLBACK").ok());
  }
}

// The setup goes through the pool and commits, unlike the cases above, because Backup is given
// only the database URL and could not see the objects of an open transaction.
TEST_F(PostgresCoverageTest, ADumpOfADatabaseWithAnUncoveredObjectFailsAndWritesNoRows) {
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE TABLE t (a int); INSERT INTO t VALUES (1); "
                        "CREATE AGGREGATE public.total(int) (SFUNC = int4pl, STYPE = int)")
                  .ok());
  test::TempDir tmp;
  platform::io::StringWriter out;
  BackupOptions o = testing::backupOptionsFor(db().url(), out, 1, tmp / "spool");
  auto r = Backup(ctx(), o);
  ASSERT_FALSE(r.ok());
  // Searches for the text instead of comparing it whole, since backupPlainFormat puts "failed to
  // get database objects: " in front of the guard's error.
  EXPECT_NE(
      r.error().message().find("native engine cannot dump aggregate public.total(integer)" + std::string(kAdvice)),
      std::string::npos)
      << r.error().message();
  // Table t holds a row, so a dump that went on past the guard would have a COPY block for it. The
  // output need not be empty: the header is written before the guard runs.
  EXPECT_EQ(out.str().find("COPY "), std::string::npos);
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
