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

class PostgresObjects : public test::PgTest {
 protected:
  void exec(const std::string& sql) {
    auto st = pool().exec(ctx(), sql);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  std::string rows(test::TestDatabase& d, const std::string& qualified) {
    auto r = d.pool().query_value<std::string>(ctx(), roundtrip::tableDigestSQL(qualified));
    return r.ok() ? *r : "error: " + r.error().message();
  }

  // Dumps the test database with owners, replays the dump into a new
  // database and expects the same schema there; the dump's text, or empty
  // after a failure. `copy` receives the new database.
  std::string dumpAndReplay(std::unique_ptr<test::TestDatabase>& copy, bool schemaOnly = false) {
    test::TempDir tmp;
    platform::io::StringWriter out;
    BackupOptions o = testing::backupOptionsFor(db().url(), out, 2, tmp / "spool");
    o.NoOwner = false;
    o.SchemaOnly = schemaOnly;
    auto result = Backup(ctx(), o);
    EXPECT_TRUE(result.ok()) << result.error().message();
    if (!result.ok()) return "";
    const std::string file = tmp / "dump.sql";
    test::writeFile(file, out.str());
    auto restored = test::TestDatabase::create();
    EXPECT_TRUE(restored.ok()) << restored.error().message();
    if (!restored.ok()) return "";
    copy = std::move(restored).value();
    Status replay = testing::replayDumpFile(ctx(), copy->url(), file);
    EXPECT_TRUE(replay.ok()) << replay.error().message() << "\n" << out.str();
    if (!replay.ok()) return "";
    const std::string before = testing::schemaOnlyDump(ctx(), db().url(), tmp / "before.sql");
    const std::string after = testing::schemaOnlyDump(ctx(), copy->url(), tmp / "after.sql");
    EXPECT_FALSE(before.empty());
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
  const std::string r = "\"" + role->name + "\"";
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
  exec("GRANT USAGE ON TYPE mood TO " + r + "; GRANT USAGE ON DOMAIN posint TO " + r +
       " WITH GRANT OPTION; ALTER TYPE nothing OWNER TO " + r + "; GRANT USAGE ON TYPE pair TO " + r + ";");

  std::unique_ptr<test::TestDatabase> copy;
  const std::string dump = dumpAndReplay(copy);
  ASSERT_FALSE(dump.empty());
  EXPECT_NE(dump.find("CREATE TYPE \"public\".\"mood\" AS ENUM (\n    'a',\n    'b',\n    'it''s'\n);\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("CREATE DOMAIN \"public\".\"posint\" AS integer DEFAULT 1 NOT NULL CONSTRAINT \"a_pos\" CHECK "
                      "((VALUE > 0)) CONSTRAINT \"b_max\" CHECK ((VALUE < 1000));"),
            std::string::npos)
      << dump;
  EXPECT_EQ(rows(*copy, "public.uses"), rows(db(), "public.uses"));
}

// View options that decide whose rights a read uses, overloads that each
// keep their own body, a function everyone lost the right to run, and a
// materialized view whose unique index is made before it is filled.
TEST_F(PostgresObjects, ViewsMaterializedViewsAndRoutinesReplay) {
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  const std::string r = "\"" + role->name + "\"";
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
  exec("GRANT EXECUTE ON FUNCTION locked() TO " + r + "; GRANT SELECT ON v1, mv TO " + r +
       "; GRANT INSERT (id) ON v2 TO " + r + "; ALTER VIEW checked OWNER TO " + r + ";");

  std::unique_ptr<test::TestDatabase> copy;
  const std::string dump = dumpAndReplay(copy);
  ASSERT_FALSE(dump.empty());
  const size_t index = dump.find("CREATE UNIQUE INDEX mv_id ON public.mv USING btree (id);");
  const size_t refresh = dump.find("REFRESH MATERIALIZED VIEW \"public\".\"mv\";");
  ASSERT_NE(index, std::string::npos) << dump;
  ASSERT_NE(refresh, std::string::npos) << dump;
  EXPECT_LT(index, refresh);
  EXPECT_EQ(dump.find("REFRESH MATERIALIZED VIEW \"public\".\"mv_empty\""), std::string::npos);
  EXPECT_EQ(rows(*copy, "public.mv"), rows(db(), "public.mv"));
  auto twice = copy->pool().query_value<std::string>(ctx(), "SELECT public.twice(21)::text || public.twice('ab')");
  ASSERT_TRUE(twice.ok()) << twice.error().message();
  EXPECT_EQ(*twice, "42abab");

  std::unique_ptr<test::TestDatabase> schemaCopy;
  const std::string schemaOnly = dumpAndReplay(schemaCopy, true);
  ASSERT_FALSE(schemaOnly.empty());
  EXPECT_EQ(schemaOnly.find("REFRESH MATERIALIZED VIEW"), std::string::npos);
  EXPECT_NE(schemaOnly.find("CREATE UNIQUE INDEX mv_id ON public.mv"), std::string::npos);
}

// Objects that need an object of a kind the dump writes later, or one
// collected after them: each is created once what it uses exists.
TEST_F(PostgresObjects, ObjectsReplayAfterWhatTheyUse) {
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
  EXPECT_EQ(rows(*copy, "public.gen"), rows(db(), "public.gen"));
  EXPECT_NE(dump.find("ALTER DOMAIN \"public\".\"pos\" ADD CONSTRAINT \"pos_check\" CHECK"), std::string::npos);
}

// Extensions in their schemas, a server and foreign tables with options
// at every level (one a partition), and schemas whose owner and
// privileges differ from what a new schema gets.
TEST_F(PostgresObjects, ExtensionsForeignDataAndSchemaPrivilegesReplay) {
  if (!pool().exec(ctx(), "CREATE EXTENSION postgres_fdw").ok()) {
    GTEST_SKIP() << "postgres_fdw cannot be created on the test server";
  }
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  const std::string r = "\"" + role->name + "\"";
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
  EXPECT_EQ(dump.find("CREATE VIEW \"public\".\"pg_stat_statements"), std::string::npos);
  EXPECT_EQ(dump.find("COPY \"public\".\"split_far\""), std::string::npos);
  EXPECT_EQ(rows(*copy, "public.names"), rows(db(), "public.names"));
  EXPECT_EQ(rows(*copy, "public.split_local"), rows(db(), "public.split_local"));
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine