// The object kinds beside tables against the test server: a dump of a
// database holding them replays into an empty database of the same
// cluster with the same schema, as the dump tools see it, and the same
// rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/io/io.hpp"
#include "pkg/nativeengine/native_engine.hpp"
#include "pkg/nativeengine/postgres_backup_testing.hpp"
#include "pkg/nativeengine/postgres_dump_testing.hpp"
#include "test/support/pg_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

// Seeds databases with SQL, dumps them through Backup, replays the dump text into a fresh database
// and compares the two. The fixture's helpers form one path: exec or seeded fills a source,
// dumpAndReplay or dumpAndReplayFrom makes the copy and compares the schema of both sides, and
// rows or expectSameRows compares data afterwards. The helpers that return something report
// failure through an empty string or a null pointer, so a test has to look at that result before
// it dereferences the copy. The first four tests use the fixture's own database, while the two
// table-driven ones create a separate source database for each case. The returned dump text lets a
// test also check single statements and their order.
class PostgresObjects : public test::PgTest {
 protected:
  // ASSERT_TRUE returns only from this helper. After a failed statement the test is marked as
  // failed, but its body runs on. One string may hold several statements, as the seeds below do.
  void exec(const std::string& sql) {
    auto st = pool().exec(ctx(), sql);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // Reduces a relation to one digest string, so two databases can be compared without fetching
  // rows. An error becomes text too: a relation that exists on one side only shows up as a
  // mismatch that carries the server's message.
  std::string rows(test::TestDatabase& d, const std::string& qualified) {
    auto r = d.pool().query_value<std::string>(ctx(), roundtrip::tableDigestSQL(qualified));
    return r.ok() ? *r : "error: " + r.error().message();
  }

  // A new database holding what `sql` makes; null after a failure.
  std::unique_ptr<test::TestDatabase> seeded(const std::string& sql) {
    // The ASSERT macros work only in functions returning void, so this one records a failure with
    // EXPECT and then leaves by hand with null.
    auto d = test::TestDatabase::create();
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d.ok()) return nullptr;
    auto st = (*d)->pool().exec(ctx(), sql);
    EXPECT_TRUE(st.ok()) << st.error().message();
    if (!st.ok()) return nullptr;
    // The pointer is moved out of the result because a unique_ptr cannot be copied; the caller
    // then owns the database.
    return std::move(d).value();
  }

  // Names must be schema-qualified and readable on both sides. EXPECT keeps the loop going, so one
  // run names each relation that differs.
  void expectSameRows(test::TestDatabase& copy, test::TestDatabase& source, const std::vector<std::string>& relations) {
    for (const std::string& r : relations) EXPECT_EQ(rows(copy, r), rows(source, r)) << r;
  }

  // Dumps the test database with owners, replays the dump into a new
  // database and expects the same schema there; the dump's text, or empty
  // after a failure. `copy` receives the new database.
  std::string dumpAndReplay(std::unique_ptr<test::TestDatabase>& copy, bool schemaOnly = false) {
    // The source here is the fixture's own database, the one the tests fill through exec.
    return dumpAndReplayFrom(db(), copy, schemaOnly);
  }

  // As dumpAndReplay, for the database `source`.
  std::string dumpAndReplayFrom(test::TestDatabase& source, std::unique_ptr<test::TestDatabase>& copy,
                                bool schemaOnly = false) {
    // Holds the spool, the dump file and both schema dumps. Declared first, it is destroyed last,
    // after the writer and the options that were built on it.
    test::TempDir tmp;
    platform::io::StringWriter out;
    BackupOptions o = testing::backupOptionsFor(source.url(), out, 2, tmp / "spool");
    // The tests hand objects to a second role, so ownership has to be in the dump. Roles belong to
    // the cluster and not to one database, which is why that role also exists for the replay.
    o.NoOwner = false;
    o.SchemaOnly = schemaOnly;
    auto result = Backup(ctx(), o);
    EXPECT_TRUE(result.ok()) << result.error().message();
    // From here on a failed step returns an empty string. Its cause is already recorded by the
    // EXPECT above it, so callers need only stop.
    if (!result.ok()) return "";
    const std::string file = tmp / "dump.sql";
    test::writeFile(file, out.str());
    auto restored = test::TestDatabase::create();
    EXPECT_TRUE(restored.ok()) << restored.error().message();
    if (!restored.ok()) return "";
    // Set before the replay runs, so a non-null copy does not mean success; only a non-empty
    // return value does.
    copy = std::move(restored).value();
    Status replay = testing::replayDumpFile(ctx(), copy->url(), file);
    // The message includes the whole dump, since a replay error makes little sense without the
    // statements around it.
    EXPECT_TRUE(replay.ok()) << replay.error().message() << "\n" << out.str();
    if (!replay.ok()) return "";
    // The same tool describes both databases, so its two texts can be compared directly. The
    // source is read only now, after the backup, which means nothing may change it in between.
    const std::string before = testing::schemaOnlyDump(ctx(), source.url(), tmp / "before.sql");
    const std::string after = testing::schemaOnlyDump(ctx(), copy->url(), tmp / "after.sql");
    // Two empty texts would compare equal, so without this check the next one could pass with
    // nothing compared.
    EXPECT_FALSE(before.empty());
    // A difference is reported but does not end the helper: the dump text is still returned, and
    // the caller's own checks run as well.
    EXPECT_TRUE(before == after) << "schema differs\n--- original\n" << before << "\n--- copy\n" << after;
    return out.str();
  }
};

// Labels with a quote, types without labels or attributes, a range with
// every option that differs from its default, named domain constraints,
// a constraint that rows already break, and privileges both added and
// withdrawn from everyone.
TEST_F(PostgresObjects, TypesReplayWithTheirOptionsOwnersAndPrivileges) {
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  // The name is wrapped in double quotes but inner ones are not doubled, so this relies on role
  // names that contain none.
  const std::string r = "\"" + role->name + "\"";
  // The value 1 in column l breaks VALUE > 5. NOT VALID spares values already stored but still
  // checks new ones, so the copy can load this row only if the constraint arrives after the data.
  // PostgreSQL grants USAGE on a new type to everyone by default, so the REVOKE on pair leaves a
  // privilege list that the dump has to reproduce.
  exec(R"sql(
    CREATE SCHEMA s2;
    CREATE TYPE mood AS ENUM ('a', 'b', 'it''s');
    CREATE TYPE nothing AS ENUM ();
    CREATE TYPE pair AS (label varchar(20), n int, c text COLLATE "C");
    CREATE TYPE hollow AS ();
    CREATE TYPE floatrange AS RANGE (subtype = float8, subtype_diff = float8mi);
    CREATE TYPE s2.textrange_c AS RANGE (subtype = text, collation = "C", subtype_opclass = text_pattern_ops,
                                         multirange_type_name = s2.text_spans);
    CREATE DOMAIN posint AS integer DEFAULT 1 NOT NULL
      CONSTRAINT b_max CHECK (VALUE < 1000) CONSTRAINT a_pos CHECK (VALUE > 0);
    CREATE DOMAIN s2.code AS text COLLATE "C" CHECK (VALUE <> '');
    CREATE DOMAIN loose AS int;
    CREATE TABLE uses (m mood, ms mood[], p pair, f floatrange, d posint, c s2.code, t s2.textrange_c, l loose);
    INSERT INTO uses VALUES ('it''s', '{a,b}', ROW('x', 1, 'y'), '[1.5,2)', 7, 'k', '[a,b)', 1);
    ALTER DOMAIN loose ADD CONSTRAINT later CHECK (VALUE > 5) NOT VALID;
    REVOKE USAGE ON TYPE pair FROM PUBLIC;
  )sql");
  // A separate call because the role's name is known only at run time, while the seed above is a
  // fixed literal. The grants cover a plain privilege, one that may be passed on, and one on a
  // type that PUBLIC has lost.
  exec("GRANT USAGE ON TYPE mood TO " + r + "; GRANT USAGE ON DOMAIN posint TO " + r +
       " WITH GRANT OPTION; ALTER TYPE nothing OWNER TO " + r + "; GRANT USAGE ON TYPE pair TO " + r + ";");

  std::unique_ptr<test::TestDatabase> copy;
  const std::string dump = dumpAndReplay(copy);
  ASSERT_FALSE(dump.empty());
  // Labels keep their declared order, one to a line, and the quote in it's stays doubled as SQL
  // requires.
  EXPECT_NE(dump.find("CREATE TYPE \"public\".\"mood\" AS ENUM (\n    'a',\n    'b',\n    'it''s'\n);\n"),
            std::string::npos)
      << dump;
  // The seed declares b_max before a_pos, yet the dump is expected to list them by name, a_pos
  // first. NOT NULL and the default precede the named checks.
  EXPECT_NE(dump.find("CREATE DOMAIN \"public\".\"posint\" AS integer DEFAULT 1 NOT NULL CONSTRAINT \"a_pos\" CHECK "
                      "((VALUE > 0)) CONSTRAINT \"b_max\" CHECK ((VALUE < 1000));"),
            std::string::npos)
      << dump;
  // The one row passes through an enum, an array of it, a composite, two ranges and three domains,
  // so a type that reads its text differently in the copy changes the digest.
  EXPECT_EQ(rows(*copy, "public.uses"), rows(db(), "public.uses"));
}

// View options that decide whose rights a read uses, overloads that each
// keep their own body, a function everyone lost the right to run, and a
// materialized view whose unique index is made before it is filled.
TEST_F(PostgresObjects, ViewsMaterializedViewsAndRoutinesReplay) {
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  const std::string r = "\"" + role->name + "\"";
  // mv and v2 both read v1, which reads base, so creation has to follow that chain. New functions
  // can be run by everyone by default, so the REVOKE on locked must survive as an explicit change.
  exec(R"sql(
    CREATE TABLE base (id int PRIMARY KEY, v text);
    INSERT INTO base SELECT g, 'v' || g FROM generate_series(1, 40) g;
    CREATE FUNCTION twice(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1 * 2';
    CREATE FUNCTION twice(t text) RETURNS text LANGUAGE sql IMMUTABLE AS 'SELECT t || t';
    CREATE PROCEDURE touch(n int) LANGUAGE plpgsql AS $$ BEGIN PERFORM n; END $$;
    CREATE FUNCTION locked() RETURNS int LANGUAGE sql AS 'SELECT 1';
    REVOKE EXECUTE ON FUNCTION locked() FROM PUBLIC;
    CREATE FUNCTION v_ins() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$;
    CREATE VIEW v1 WITH (security_barrier) AS SELECT id, v FROM base WHERE id > 0;
    CREATE VIEW v2 WITH (security_invoker = true) AS SELECT id FROM v1;
    CREATE VIEW checked AS SELECT id, v FROM base WHERE id < 100 WITH LOCAL CHECK OPTION;
    CREATE TRIGGER v1_ins INSTEAD OF INSERT ON v1 FOR EACH ROW EXECUTE FUNCTION v_ins();
    CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM v1;
    CREATE UNIQUE INDEX mv_id ON mv (id);
    CREATE MATERIALIZED VIEW mv_empty AS SELECT 1 AS one WITH NO DATA;
  )sql");
  // INSERT (id) is a column privilege, which PostgreSQL stores with the column and not with the
  // view, so it tests a different source of grants than the SELECT beside it.
  exec("GRANT EXECUTE ON FUNCTION locked() TO " + r + "; GRANT SELECT ON v1, mv TO " + r +
       "; GRANT INSERT (id) ON v2 TO " + r + "; ALTER VIEW checked OWNER TO " + r + ";");

  std::unique_ptr<test::TestDatabase> copy;
  const std::string dump = dumpAndReplay(copy);
  ASSERT_FALSE(dump.empty());
  // The index statement has bare names and the access method spelled out, while the refresh quotes
  // its names. Both searches depend on that exact text.
  const size_t index = dump.find("CREATE UNIQUE INDEX mv_id ON public.mv USING btree (id);");
  const size_t refresh = dump.find("REFRESH MATERIALIZED VIEW \"public\".\"mv\";");
  // Both positions must be real before they are compared: npos is the largest size_t, so a missing
  // refresh would otherwise satisfy the EXPECT_LT below.
  ASSERT_NE(index, std::string::npos) << dump;
  ASSERT_NE(refresh, std::string::npos) << dump;
  EXPECT_LT(index, refresh);
  // mv_empty was created WITH NO DATA. A refresh would fill it in the copy, although it is
  // unpopulated in the source.
  EXPECT_EQ(dump.find("REFRESH MATERIALIZED VIEW \"public\".\"mv_empty\""), std::string::npos);
  EXPECT_EQ(rows(*copy, "public.mv"), rows(db(), "public.mv"));
  // Calls both overloads: 21 * 2 gives 42, and the untyped literal 'ab' resolves to the text
  // version and gives abab, so the joined result is 42abab. If the two had ended up with one body,
  // either half would be wrong or the call would fail.
  auto twice = copy->pool().query_value<std::string>(ctx(), "SELECT public.twice(21)::text || public.twice('ab')");
  ASSERT_TRUE(twice.ok()) << twice.error().message();
  EXPECT_EQ(*twice, "42abab");

  // A second dump of the same source, into a database of its own, because the first copy already
  // holds these objects.
  std::unique_ptr<test::TestDatabase> schemaCopy;
  const std::string schemaOnly = dumpAndReplay(schemaCopy, true);
  ASSERT_FALSE(schemaOnly.empty());
  // A dump without rows must leave materialized views unfilled. The search names no view, so it
  // covers mv as well as mv_empty; the index is schema and is still expected.
  EXPECT_EQ(schemaOnly.find("REFRESH MATERIALIZED VIEW"), std::string::npos);
  EXPECT_NE(schemaOnly.find("CREATE UNIQUE INDEX mv_id ON public.mv"), std::string::npos);
}

// Objects that need an object of a kind the dump writes later, or one
// collected after them: each is created once what it uses exists.
TEST_F(PostgresObjects, ObjectsReplayAfterWhatTheyUse) {
  // The plain kind order would fail here: it puts types, tables and views before functions, yet
  // span needs z.diff, and gen and a_reader need z.half. Schemas are collected by name, so public
  // comes before z as well, although pairdom needs z.pair and a_reader needs z.base. Only the
  // dependency sort brings these into a workable order.
  exec(R"sql(
    CREATE SCHEMA z;
    CREATE FUNCTION z.half(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1 / 2';
    CREATE FUNCTION z.diff(a float8, b float8) RETURNS float8 LANGUAGE sql IMMUTABLE AS 'SELECT a - b';
    CREATE FUNCTION z.positive(int) RETURNS boolean LANGUAGE sql IMMUTABLE AS 'SELECT $1 > 0';
    CREATE TYPE z.pair AS (a int, b int);
    CREATE DOMAIN public.pairdom AS z.pair;
    CREATE DOMAIN public.pos AS int CONSTRAINT pos_check CHECK (z.positive(VALUE)) DEFAULT z.half(8);
    CREATE TYPE public.span AS RANGE (subtype = float8, subtype_diff = z.diff);
    CREATE TABLE public.gen (x int, h int GENERATED ALWAYS AS (z.half(x)) STORED, p public.pos, d public.pairdom);
    INSERT INTO public.gen (x, p, d) VALUES (10, 3, ROW(1, 2)), (7, 1, NULL);
    CREATE VIEW z.base AS SELECT x, h FROM public.gen;
    CREATE VIEW public.a_reader AS SELECT z.half(x) AS q FROM z.base;
  )sql");
  std::unique_ptr<test::TestDatabase> copy;
  const std::string dump = dumpAndReplay(copy);
  ASSERT_FALSE(dump.empty());
  // COPY does not load generated columns, so the copy computes h itself through z.half: 10 gives
  // 5, and 7 gives 3 by integer division. Equal digests therefore also show that the function
  // works there.
  EXPECT_EQ(rows(*copy, "public.gen"), rows(db(), "public.gen"));
  // The dependency query leaves out the edge from a domain check to a function. The domain is thus
  // created without pos_check, and the check has to follow in an ALTER DOMAIN once z.positive
  // exists.
  EXPECT_NE(dump.find("ALTER DOMAIN \"public\".\"pos\" ADD CONSTRAINT \"pos_check\" CHECK"), std::string::npos);
}

// Extensions in their schemas, a server and foreign tables with options
// at every level (one a partition), and schemas whose owner and
// privileges differ from what a new schema gets.
TEST_F(PostgresObjects, ExtensionsForeignDataAndSchemaPrivilegesReplay) {
  // Runs outside exec because a failure here means the server lacks the extension, which should
  // skip the test and not fail it.
  if (!pool().exec(ctx(), "CREATE EXTENSION postgres_fdw").ok()) {
    GTEST_SKIP() << "postgres_fdw cannot be created on the test server";
  }
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  const std::string r = "\"" + role->name + "\"";
  // The row with k = 1 falls into split_local, whose range is 0 up to but excluding 100. Nothing
  // is stored in or read from the foreign tables, so the host db1 need not exist. The schema
  // public is not created by the dump, so the REVOKE checks that its privileges are still written.
  exec(R"sql(
    CREATE SCHEMA ext;
    CREATE EXTENSION citext WITH SCHEMA ext;
    CREATE EXTENSION pg_stat_statements;
    CREATE TABLE public.names (n ext.citext);
    INSERT INTO public.names VALUES ('Ab'), ('aB');
    CREATE SERVER remote FOREIGN DATA WRAPPER postgres_fdw
      OPTIONS (host 'db1', port '5432', dbname 'it''s');
    CREATE SERVER bare TYPE '' FOREIGN DATA WRAPPER postgres_fdw;
    CREATE FOREIGN TABLE public.far (id int OPTIONS (column_name 'ident'), v text)
      SERVER remote OPTIONS (schema_name 'src', table_name 'far');
    CREATE TABLE public.split (k int, v text) PARTITION BY RANGE (k);
    CREATE TABLE public.split_local PARTITION OF public.split FOR VALUES FROM (0) TO (100);
    CREATE FOREIGN TABLE public.split_far PARTITION OF public.split FOR VALUES FROM (100) TO (200) SERVER remote;
    INSERT INTO public.split VALUES (1, 'one');
    CREATE SCHEMA guarded;
    REVOKE USAGE ON SCHEMA public FROM PUBLIC;
  )sql");
  exec("GRANT USAGE ON SCHEMA guarded TO " + r + " WITH GRANT OPTION; ALTER SCHEMA ext OWNER TO " + r +
       "; GRANT USAGE ON FOREIGN SERVER remote TO " + r + "; GRANT SELECT ON public.far TO " + r +
       "; ALTER SERVER bare OWNER TO " + r + ";");

  std::unique_ptr<test::TestDatabase> copy;
  const std::string dump = dumpAndReplay(copy);
  ASSERT_FALSE(dump.empty());
  EXPECT_NE(dump.find("CREATE EXTENSION IF NOT EXISTS \"citext\" WITH SCHEMA \"ext\";"), std::string::npos);
  // The extension creates its own views, so a separate CREATE VIEW would collide with them on
  // replay. The pattern has no closing quote and so matches any view in public whose name begins
  // this way.
  EXPECT_EQ(dump.find("CREATE VIEW \"public\".\"pg_stat_statements"), std::string::npos);
  // Reading split_far would mean connecting to the remote server, so its rows must not be part of
  // the dump even though it is a partition of a local table.
  EXPECT_EQ(dump.find("COPY \"public\".\"split_far\""), std::string::npos);
  EXPECT_EQ(rows(*copy, "public.names"), rows(db(), "public.names"));
  EXPECT_EQ(rows(*copy, "public.split_local"), rows(db(), "public.split_local"));
}

// Each materialized view is filled after the materialized views it reads,
// directly or through a plain view, whatever their names and schemas; the
// replay stops at the first refresh that finds one of them empty.
TEST_F(PostgresObjects, MaterializedViewsAreFilledAfterWhatTheyRead) {
  struct Case {
    std::string name;
    std::string sql;
    // Views to compare by rows, schema-qualified. One that was left unfilled must not be listed,
    // because PostgreSQL refuses to read it.
    std::vector<std::string> views;
  };
  // Thirty rows with ids 1 to 30, shared by the cases below.
  const std::string table =
      "CREATE TABLE t (id int PRIMARY KEY, v text);"
      "INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 30) g;";
  // Names run against the reading order: a_top sorts before z_base, and schema a is collected
  // before b. In the chain, m_mid keeps the ids 6, 9 up to 30, so a_top holds the sum 162; across
  // schemas, b.base keeps 11 to 30, so a.top counts 20. These results can only come from views
  // filled in the right order.
  const std::vector<Case> cases = {
      {"one reads another that sorts after it",
       table + R"sql(
         CREATE MATERIALIZED VIEW z_base AS SELECT id, v FROM t WHERE id % 2 = 0;
         CREATE MATERIALIZED VIEW a_top AS SELECT count(*) AS n, max(v) AS v FROM z_base;
       )sql",
       {"public.z_base", "public.a_top"}},
      {"a chain of three levels",
       table + R"sql(
         CREATE MATERIALIZED VIEW z_base AS SELECT id, v FROM t WHERE id > 3;
         CREATE MATERIALIZED VIEW m_mid AS SELECT id, v FROM z_base WHERE id % 3 = 0;
         CREATE UNIQUE INDEX m_mid_id ON m_mid (id);
         CREATE MATERIALIZED VIEW a_top AS SELECT sum(id) AS s FROM m_mid;
       )sql",
       {"public.z_base", "public.m_mid", "public.a_top"}},
      {"through a plain view",
       table + R"sql(
         CREATE MATERIALIZED VIEW z_base AS SELECT id, v FROM t WHERE id < 20;
         CREATE VIEW m_view AS SELECT id * 10 AS id FROM z_base;
         CREATE MATERIALIZED VIEW a_top AS SELECT id FROM m_view WHERE id > 50;
       )sql",
       {"public.z_base", "public.a_top"}},
      {"across schemas, one left empty",
       table + R"sql(
         CREATE SCHEMA a;
         CREATE SCHEMA b;
         CREATE MATERIALIZED VIEW b.base AS SELECT id FROM public.t WHERE id > 10;
         CREATE MATERIALIZED VIEW a.top AS SELECT count(*) AS n FROM b.base;
         CREATE MATERIALIZED VIEW a.unfilled AS SELECT id FROM b.base WITH NO DATA;
         CREATE MATERIALIZED VIEW a.alone AS SELECT id FROM public.t WHERE id = 1;
       )sql",
       {"b.base", "a.top", "a.alone"}},
  };
  // One line of text with each materialized view and whether it is filled, sorted by name so both
  // databases give the same order. It covers a.unfilled, which has to appear as false in the copy
  // and cannot be checked by its rows.
  const std::string populated =
      "SELECT string_agg(oid::regclass::text || ' ' || relispopulated::text, ', ' ORDER BY oid::regclass::text) "
      "FROM pg_catalog.pg_class WHERE relkind = 'm'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::TestDatabase> source = seeded(c.sql);
    ASSERT_TRUE(source);
    std::unique_ptr<test::TestDatabase> copy;
    // The helper has already recorded the failure, so the loop goes on with the next case. A
    // source that cannot be seeded ends the whole test instead.
    if (dumpAndReplayFrom(*source, copy).empty()) continue;
    auto want = source->pool().query_value<std::string>(ctx(), populated);
    auto got = copy->pool().query_value<std::string>(ctx(), populated);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(*got, *want);
    expectSameRows(*copy, *source, c.views);
  }
}

// Whether each trigger fires, and when, the replica identity of a table
// and the index it is clustered on come back as they were: on tables,
// partitions whose triggers differ from their parent's, materialized views
// and foreign tables. No trigger fires while the rows are loaded, be it
// enabled or not.
TEST_F(PostgresObjects, TriggerStatesReplicaIdentityAndClusteringReplay) {
  struct Case {
    std::string name;
    std::string sql;
    // What the state query below finds, in the original and in the copy.
    std::string state;
    // Tables and materialized views whose rows are compared after the replay, schema-qualified.
    std::vector<std::string> tables;
  };
  // A trigger that fires during the load gives itself away: reject stops the replay with an error,
  // and shout turns v1 into V1, which changes the digest. noop leaves rows alone and serves where
  // only the state matters.
  const std::string functions = R"sql(
    CREATE FUNCTION reject() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'rejected'; END $$;
    CREATE FUNCTION shout() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.v := upper(NEW.v); RETURN NEW; END $$;
    CREATE FUNCTION noop() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$;
  )sql";
  // Seeds insert their rows before creating the triggers, so the source data is untouched by them.
  // In the partition case, disabling p_off on z.p reaches both partitions; z.p_high is then
  // switched back on, which leaves D on a.p_low and O on z.p_high. Its partition a.p_low also lies
  // in a schema collected before its parent's, so the dump has to create z.p first by inheritance
  // depth.
  const std::vector<Case> cases = {
      {"disabled beside enabled",
       functions + R"sql(
         CREATE TABLE t (id int PRIMARY KEY, v text);
         INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 20) g;
         CREATE TRIGGER t_reject BEFORE INSERT OR UPDATE ON t FOR EACH ROW EXECUTE FUNCTION reject();
         ALTER TABLE t DISABLE TRIGGER t_reject;
         CREATE TRIGGER t_shout BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION shout();
       )sql",
       "trigger t t_reject D\ntrigger t t_shout O",
       {"public.t"}},
      {"replica and always",
       functions + R"sql(
         CREATE TABLE r (id int, v text);
         INSERT INTO r VALUES (1, 'a');
         CREATE TRIGGER r_replica BEFORE INSERT ON r FOR EACH ROW EXECUTE FUNCTION reject();
         CREATE TRIGGER r_always AFTER INSERT ON r FOR EACH ROW EXECUTE FUNCTION noop();
         CREATE CONSTRAINT TRIGGER r_deferred AFTER INSERT ON r DEFERRABLE INITIALLY DEFERRED
           FOR EACH ROW EXECUTE FUNCTION reject();
         ALTER TABLE r ENABLE REPLICA TRIGGER r_replica;
         ALTER TABLE r ENABLE ALWAYS TRIGGER r_always;
         ALTER TABLE r DISABLE TRIGGER r_deferred;
       )sql",
       "trigger r r_always A\ntrigger r r_deferred D\ntrigger r r_replica R",
       {"public.r"}},
      {"partitions that differ from their parent",
       functions + R"sql(
         CREATE SCHEMA a;
         CREATE SCHEMA z;
         CREATE TABLE z.p (k int, v text) PARTITION BY RANGE (k);
         CREATE TABLE a.p_low PARTITION OF z.p FOR VALUES FROM (0) TO (10);
         CREATE TABLE z.p_high PARTITION OF z.p FOR VALUES FROM (10) TO (20);
         INSERT INTO z.p SELECT g, 'v' || g FROM generate_series(0, 19) g;
         CREATE TRIGGER p_off BEFORE INSERT ON z.p FOR EACH ROW EXECUTE FUNCTION public.reject();
         CREATE TRIGGER p_on AFTER INSERT ON z.p FOR EACH ROW EXECUTE FUNCTION public.noop();
         ALTER TABLE z.p DISABLE TRIGGER p_off;
         ALTER TABLE z.p_high ENABLE TRIGGER p_off;
         ALTER TABLE a.p_low ENABLE REPLICA TRIGGER p_on;
       )sql",
       "trigger a.p_low p_off D\ntrigger a.p_low p_on R\ntrigger z.p p_off D\ntrigger z.p p_on O\n"
       "trigger z.p_high p_off O\ntrigger z.p_high p_on O",
       {"a.p_low", "z.p_high"}},
      {"replica identities",
       R"sql(
         CREATE TABLE full_t (id int);
         ALTER TABLE full_t REPLICA IDENTITY FULL;
         CREATE TABLE none_t (id int PRIMARY KEY);
         ALTER TABLE none_t REPLICA IDENTITY NOTHING;
         CREATE TABLE idx_t (id int NOT NULL, code text NOT NULL, CONSTRAINT idx_t_code UNIQUE (code));
         CREATE UNIQUE INDEX idx_t_id ON idx_t (id);
         ALTER TABLE idx_t REPLICA IDENTITY USING INDEX idx_t_code;
         CREATE TABLE own_t (id int NOT NULL);
         CREATE UNIQUE INDEX own_t_id ON own_t (id);
         ALTER TABLE own_t REPLICA IDENTITY USING INDEX own_t_id;
         CREATE TABLE part_t (k int NOT NULL) PARTITION BY LIST (k);
         ALTER TABLE part_t REPLICA IDENTITY FULL;
         CREATE TABLE part_t_1 PARTITION OF part_t FOR VALUES IN (1);
         ALTER TABLE part_t_1 REPLICA IDENTITY NOTHING;
         INSERT INTO idx_t SELECT g, 'c' || g FROM generate_series(1, 10) g;
         INSERT INTO part_t VALUES (1), (1);
       )sql",
       "identity full_t f\nidentity idx_t i\nidentity none_t n\nidentity own_t i\nidentity part_t f\n"
       "identity part_t_1 n\nindex idx_t_code identity\nindex own_t_id identity",
       {"public.idx_t", "public.part_t_1"}},
      {"clustering",
       R"sql(
         CREATE TABLE c (id int PRIMARY KEY, at date);
         CREATE INDEX c_at ON c (at);
         INSERT INTO c SELECT g, date '2024-01-01' + (g * 7) % 30 FROM generate_series(1, 40) g;
         CLUSTER c USING c_at;
         CREATE TABLE c2 (id int PRIMARY KEY);
         ALTER TABLE c2 CLUSTER ON c2_pkey;
         CREATE MATERIALIZED VIEW mv AS SELECT id, at FROM c;
         CREATE UNIQUE INDEX mv_id ON mv (id);
         ALTER MATERIALIZED VIEW mv CLUSTER ON mv_id;
         ALTER TABLE mv REPLICA IDENTITY FULL;
       )sql",
       "identity mv f\nindex c2_pkey clustered\nindex c_at clustered\nindex mv_id clustered",
       {"public.c", "public.mv"}},
      {"foreign tables",
       functions + R"sql(
         CREATE EXTENSION postgres_fdw;
         CREATE SERVER remote FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host 'db1', dbname 'x');
         CREATE FOREIGN TABLE far (id int, v text) SERVER remote;
         CREATE TRIGGER far_off BEFORE INSERT ON far FOR EACH ROW EXECUTE FUNCTION reject();
         ALTER FOREIGN TABLE far DISABLE TRIGGER far_off;
         CREATE TRIGGER far_on AFTER INSERT ON far FOR EACH ROW EXECUTE FUNCTION noop();
         CREATE TABLE split (k int, v text) PARTITION BY RANGE (k);
         CREATE TABLE split_local PARTITION OF split FOR VALUES FROM (0) TO (100);
         CREATE FOREIGN TABLE split_far PARTITION OF split FOR VALUES FROM (100) TO (200) SERVER remote;
         CREATE TRIGGER split_row AFTER INSERT ON split FOR EACH ROW EXECUTE FUNCTION noop();
         ALTER TABLE split_far DISABLE TRIGGER split_row;
         INSERT INTO split_local SELECT g, 'v' || g FROM generate_series(0, 9) g;
       )sql",
       "trigger far far_off D\ntrigger far far_on O\ntrigger split split_row O\ntrigger split_far split_row D\n"
       "trigger split_local split_row O",
       {"public.split_local"}},
  };
  // Yields one sorted line per fact. Trigger letters are O for enabled, D for disabled, R for
  // replica and A for always; identity letters are f for full, n for nothing and i for index, with
  // the default d left out. The lower bound on ids drops the system catalogues, which have
  // non-default identities of their own, and tgisinternal drops the triggers behind constraints.
  // COALESCE turns the null that string_agg gives for no lines into an empty text.
  const std::string stateSQL = R"sql(
    SELECT COALESCE(string_agg(line, E'\n' ORDER BY line), '') FROM (
      SELECT pg_catalog.format('trigger %s %s %s', t.tgrelid::regclass, t.tgname, t.tgenabled) AS line
      FROM pg_catalog.pg_trigger t WHERE NOT t.tgisinternal
      UNION ALL
      SELECT pg_catalog.format('identity %s %s', c.oid::regclass, c.relreplident)
      FROM pg_catalog.pg_class c
      WHERE c.oid >= 16384 AND c.relkind IN ('r', 'p', 'm') AND c.relreplident <> 'd'
      UNION ALL
      SELECT pg_catalog.format('index %s%s%s', i.indexrelid::regclass,
                               CASE WHEN i.indisreplident THEN ' identity' ELSE '' END,
                               CASE WHEN i.indisclustered THEN ' clustered' ELSE '' END)
      FROM pg_catalog.pg_index i WHERE i.indexrelid >= 16384 AND (i.indisreplident OR i.indisclustered)
    ) s)sql";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::TestDatabase> source = seeded(c.sql);
    ASSERT_TRUE(source);
    auto want = source->pool().query_value<std::string>(ctx(), stateSQL);
    ASSERT_TRUE(want.ok()) << want.error().message();
    // Checks the seed itself first. A state that never took effect in the source would otherwise
    // match a copy that lacks it too.
    ASSERT_EQ(*want, c.state);
    std::unique_ptr<test::TestDatabase> copy;
    if (dumpAndReplayFrom(*source, copy).empty()) continue;
    auto got = copy->pool().query_value<std::string>(ctx(), stateSQL);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.state);
    // Run after the state check because matching trigger states do not show whether a trigger
    // fired during the load; the rows do.
    expectSameRows(*copy, *source, c.tables);
  }
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
