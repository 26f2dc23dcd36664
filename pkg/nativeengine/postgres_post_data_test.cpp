// Sequences and table post-data: the text rules as tables of cases, and a
// database of keys, indexes, partitions, row security and privileges that
// the dump rebuilds to the same schema, rows and sequence positions.
#include "pkg/nativeengine/postgres_post_data.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/logger/logger.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/config.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/proc/proc.hpp"
#include "pkg/nativeengine/native_engine.hpp"
#include "pkg/nativeengine/postgres_backup_testing.hpp"
#include "pkg/nativeengine/postgres_dump_testing.hpp"
#include "test/support/pg_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// Only the exact lower-case text "public" becomes the keyword. Other spellings are quoted as
// ordinary role names with each inner double quote doubled, so a"b comes out as "a""b".
TEST(PostgresRoleNames, OnlyTheEveryoneEntryStaysBare) {
  struct Case {
    const char* role;
    const char* want;
  };
  const Case cases[] = {
      {"public", "PUBLIC"},
      // Real roles, which a bare PUBLIC would widen to everyone.
      {"PUBLIC", "\"PUBLIC\""},
      {"Public", "\"Public\""},
      {"publicx", "\"publicx\""},
      {"app", "\"app\""},
      {"a\"b", "\"a\"\"b\""},
      {"pub lic", "\"pub lic\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PostgreSQLNativeEngine::quoteRoleName(c.role), c.want) << c.role;
  }
  EXPECT_EQ(PostgreSQLNativeEngine::formatRoleList({}), "");
  EXPECT_EQ(PostgreSQLNativeEngine::formatRoleList({"public"}), "PUBLIC");
  // The keyword rule applies entry by entry, and the order given is kept: "public" turns into the
  // keyword while "PUBLIC" in the same list stays a quoted role.
  EXPECT_EQ(PostgreSQLNativeEngine::formatRoleList({"app", "public", "Q\"x", "PUBLIC"}),
            "\"app\", PUBLIC, \"Q\"\"x\", \"PUBLIC\"");
}

// The scan matches the call name in any letter case and returns what stands between the next two
// single quotes. Double quotes inside a name are kept, so a caller that compares it with a
// catalogue name has to undo them first. The quote need not belong to the call: after nextval(x)
// the scan runs on and picks up the later 'quoted'.
TEST(PostgresNextvalReferences, EveryQuotedNameAfterACall) {
  struct Case {
    const char* sql;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"ALTER TABLE t ALTER COLUMN id SET DEFAULT 42;", {}},
      {"SET DEFAULT nextval('public.orders_id_seq'::regclass);", {"public.orders_id_seq"}},
      {"SET DEFAULT NEXTVAL('counter'::regclass);", {"counter"}},
      {"nextval('\"S\".\"a b\"'::regclass)", {"\"S\".\"a b\""}},
      {"nextval('a') + NextVal('b')", {"a", "b"}},
      // An unclosed name or a call without a quote after it ends the scan.
      {"nextval('open", {}},
      {"nextval(x) and then 'quoted'", {"quoted"}},
      {"nextval(", {}},
      {"nextva('x')", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractNextvalReferences(c.sql), c.want) << c.sql;
  }
}

// Only a semicolon at the very end, white space aside, counts as a terminator; the one inside the
// literal of SELECT ';' AS x does not. Text that already ends in one comes back untouched, its
// final newline included, while other text is trimmed first, so "t \r\n" becomes "t;". Text of
// nothing but white space becomes a lone semicolon.
TEST(PostgresStatementEnd, OneSemicolonAfterTheText) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"", ";"},
      {" \n\t", ";"},
      {"CREATE TRIGGER t", "CREATE TRIGGER t;"},
      {"CREATE TRIGGER t \r\n", "CREATE TRIGGER t;"},
      {"CREATE FUNCTION f() $$ x $$;\n", "CREATE FUNCTION f() $$ x $$;\n"},
      {"SELECT ';' AS x", "SELECT ';' AS x;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ensureTrailingSQLTerminator(c.sql), c.want) << c.sql;
  }
}

// Keeps each warning as "object missing_sequence".
class warningLog final : public logger::Logger {
 public:
  // The other levels are dropped, so a test can compare the whole list of lines without chatter
  // from the engine.
  void Debug(std::string_view, const logger::KeysAndValues&) override {}
  void Error(std::string_view, const logger::KeysAndValues&) override {}
  void Info(std::string_view, const logger::KeysAndValues&) override {}
  void Warn(std::string_view msg, const logger::KeysAndValues& kv) override {
    std::string line(msg);
    // Keys and values lie in one flat list, so joining them with spaces gives "object public.gone
    // missing_sequence public.gone" after the message.
    for (const std::string& v : kv) line += " " + v;
    lines.push_back(std::move(line));
  }
  std::vector<std::string> lines;
};

// Each reference is resolved against the sequences in the same list. A name without a schema takes
// the schema of its own record, so "counter" in a public record finds public.counter, while
// other.counter is not satisfied by it. Quoted names are compared with their quoting undone:
// "S"."a b""c" finds the sequence a b"c of schema S. The record "early" stands before its sequence
// and still gives no warning, so the position in the input does not matter.
TEST(PostgresSequenceCheck, PostDataDrawingFromASequenceOutsideTheDumpIsReported) {
  auto log = std::make_shared<warningLog>();
  // No connection is handed over, as sorting and checking work on the records alone.
  PostgreSQLNativeEngine engine(PostgreSQLNativeConfig{}, log);
  auto rec = [](std::string_view type, std::string schema, std::string name, std::string sql = "") {
    DatabaseObject o;
    o.Type = std::string(type);
    o.Schema = std::move(schema);
    o.Name = std::move(name);
    o.CreateSQL = std::move(sql);
    return o;
  };
  // The reference goes in unescaped, which holds as long as no case puts a single quote in a name.
  auto deflt = [](const std::string& ref) { return "ALTER TABLE x SET DEFAULT nextval('" + ref + "'::regclass);"; };
  const std::vector<DatabaseObject> in = {
      rec(kObjectPostData, "public", "early", deflt("public.counter")),
      rec(kObjectSequence, "public", "counter"),
      rec(kObjectSequence, "S", "a b\"c"),
      // Only post-data is looked at.
      rec(kObjectTable, "public", "t", "CREATE TABLE t (a int DEFAULT nextval('public.nowhere'));"),
      rec(kObjectPostData, "public", "bare", deflt("counter")),
      rec(kObjectPostData, "public", "quoted", deflt("\"S\".\"a b\"\"c\"")),
      rec(kObjectPostData, "public", "gone", deflt("public.gone") + deflt("counter")),
      rec(kObjectPostData, "other", "wrong_schema", deflt("other.counter")),
      rec(kObjectPostData, "public", "unquoted_case", deflt("\"S\".A")),
  };
  // The sorted result is ignored; this test reads only what the call logged.
  engine.sortByType(in);
  // One line per unresolved reference, in input order. The record "gone" draws from two sequences
  // but appears once, because its second reference resolves. The reference is reported as written,
  // quotes included.
  const std::vector<std::string> want = {
      "object references sequence not found in dump — restore may fail object public.gone missing_sequence "
      "public.gone",
      "object references sequence not found in dump — restore may fail object other.wrong_schema missing_sequence "
      "other.counter",
      "object references sequence not found in dump — restore may fail object public.unquoted_case "
      "missing_sequence \"S\".A",
  };
  EXPECT_EQ(log->lines, want);
}

class PostgresPostData : public test::PgTest {
 protected:
  // A fatal assertion returns from this helper alone, so the calling test goes on to its next line
  // after a failed statement.
  void exec(const std::string& sql) {
    auto st = pool().exec(ctx(), sql);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  BackupOptions postDataOptions(platform::io::Writer& w, const std::string& tempDir) {
    return testing::backupOptionsFor(db().url(), w, 2, tempDir);
  }

  std::string schemaDump(const std::string& url, const test::TempDir& tmp, const std::string& name) {
    return testing::schemaOnlyDump(ctx(), url, tmp / name);
  }

  // A failed query yields its error text in place of the value, so the message shows up in the
  // output of the comparison that uses it.
  std::string queryText(pg::Pool& p, const std::string& sql) {
    auto r = p.query_value<std::string>(ctx(), sql);
    if (!r.ok()) return "error: " + r.error().message();
    return *r;
  }
};

// The round trip goes from source database to dump, from dump through psql into an empty database,
// and then compares the two by schema, rows and sequence positions. The inserts at the end change
// the copy, so they have to stay behind the comparisons.
TEST_F(PostgresPostData, KeysIndexesPartitionsRowSecurityAndGrantsReplayToTheSameSchema) {
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  // Quoted here because the name is spliced into SQL text below.
  const std::string r = "\"" + role->name + "\"";
  // The rows fit the keys by arithmetic. ident_k gets 12 ids from 100 in steps of 5, so 100 to
  // 155, and refs.iid = 100 + 5 * (g % 12) hits just those. In meas the day offset g % 300 stays
  // below 300, inside the 2024 partition, and v = g keeps the primary key unique when days repeat.
  // The counter runs down from 10 to -4 over 15 tickets. refs_quoted is a check although its text
  // holds FOREIGN KEY, and a.src references a table in a schema that sorts after its own.
  exec(R"sql(
    CREATE TABLE parent_k (id serial PRIMARY KEY, code text NOT NULL);
    CREATE UNIQUE INDEX parent_k_code ON parent_k (code);
    CREATE TABLE ident_k (id int GENERATED BY DEFAULT AS IDENTITY (START WITH 100 INCREMENT BY 5) PRIMARY KEY,
                          note text);
    CREATE TABLE always_k (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, v int);
    CREATE TABLE refs (id bigserial PRIMARY KEY, pcode text REFERENCES parent_k (code),
                       pid int REFERENCES parent_k (id) ON DELETE CASCADE, iid int REFERENCES ident_k (id),
                       CONSTRAINT refs_quoted CHECK (pcode <> ' FOREIGN KEY '));
    CREATE INDEX refs_pid ON refs (pid) WHERE pid IS NOT NULL;
    CREATE TABLE meas (city int NOT NULL, logdate date NOT NULL, v int NOT NULL) PARTITION BY RANGE (logdate);
    CREATE TABLE meas_2024 PARTITION OF meas FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')
      PARTITION BY LIST (city);
    CREATE TABLE meas_2024_c1 PARTITION OF meas_2024 FOR VALUES IN (1);
    CREATE TABLE meas_2024_c2 PARTITION OF meas_2024 FOR VALUES IN (2);
    CREATE INDEX meas_v ON meas (v);
    ALTER TABLE meas ADD PRIMARY KEY (city, logdate, v);
    ALTER TABLE meas ADD CONSTRAINT meas_v_pos CHECK (v > 0);
    ALTER TABLE meas_2024_c1 ADD CONSTRAINT c1_small CHECK (v < 100000);
    CREATE TRIGGER meas_same BEFORE UPDATE ON meas FOR EACH ROW
      EXECUTE FUNCTION pg_catalog.suppress_redundant_updates_trigger();
    CREATE TABLE secret (owner text, v int);
    ALTER TABLE secret ENABLE ROW LEVEL SECURITY;
    ALTER TABLE secret FORCE ROW LEVEL SECURITY;
    CREATE POLICY own ON secret FOR SELECT USING (owner = CURRENT_USER);
    CREATE TABLE forced_only (v int);
    ALTER TABLE forced_only FORCE ROW LEVEL SECURITY;
    CREATE SEQUENCE counter AS smallint START WITH 10 INCREMENT BY -1 MINVALUE -100 MAXVALUE 10 CACHE 3 CYCLE;
    CREATE TABLE ticket (n smallint DEFAULT nextval('counter'), t text);
    CREATE SEQUENCE untouched;
    CREATE SCHEMA a;
    CREATE SCHEMA z;
    CREATE TABLE z.target (id int PRIMARY KEY);
    CREATE TABLE a.src (tid int REFERENCES z.target (id));
    INSERT INTO parent_k (code) SELECT 'c' || g FROM generate_series(1, 30) g;
    INSERT INTO ident_k (note) SELECT 'n' || g FROM generate_series(1, 12) g;
    INSERT INTO always_k (v) SELECT g FROM generate_series(1, 7) g;
    INSERT INTO refs (pcode, pid, iid) SELECT 'c' || g, g, 100 + 5 * (g % 12) FROM generate_series(1, 25) g;
    INSERT INTO meas SELECT 1 + g % 2, date '2024-01-01' + g % 300, g FROM generate_series(1, 400) g;
    INSERT INTO secret VALUES ('someone', 1), ('else', 2);
    INSERT INTO ticket (t) SELECT 't' || g FROM generate_series(1, 15) g;
    INSERT INTO z.target VALUES (1), (2);
    INSERT INTO a.src VALUES (1), (2), (2);
  )sql");
  // These statements need the generated role name, so they stand apart from the raw literal. They
  // cover whole-table, column and sequence grants, one with grant option, and hand two objects to
  // another owner. PostgreSQL reduces a policy's role list that contains PUBLIC to PUBLIC alone.
  exec("CREATE POLICY ins ON secret AS RESTRICTIVE FOR INSERT TO " + r +
       ", PUBLIC WITH CHECK (v > 0);"
       "GRANT SELECT, INSERT ON parent_k TO " +
       r +
       " WITH GRANT OPTION;"
       "GRANT SELECT (note), UPDATE (note) ON ident_k TO " +
       r +
       ";"
       "GRANT SELECT ON refs TO PUBLIC;"
       "GRANT USAGE ON SEQUENCE parent_k_id_seq TO " +
       r +
       ";"
       "GRANT SELECT ON SEQUENCE always_k_id_seq TO " +
       r +
       ";"
       "GRANT SELECT ON meas_2024 TO " +
       r + ";" + "ALTER SEQUENCE untouched OWNER TO " + r + "; ALTER TABLE secret OWNER TO " + r + ";");

  test::TempDir tmp;
  platform::io::StringWriter out;
  BackupOptions withOwners = postDataOptions(out, tmp / "spool");
  // The sequence "untouched" and the table "secret" now belong to the new role, and a dump without
  // owners would not carry that over.
  withOwners.NoOwner = false;
  auto result = Backup(ctx(), withOwners);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const std::string dump = out.str();
  // A partitioned parent's own index is made on the parent alone and its
  // partitions' indexes join it.
  EXPECT_NE(dump.find("CREATE INDEX meas_v ON ONLY public.meas USING btree (v);"), std::string::npos) << dump;
  // PostgreSQL chose the name meas_2024_v_idx when it created the partition's index. Both indexes
  // must exist before this statement can run, which is why attachments form a phase after the
  // indexes.
  EXPECT_NE(dump.find("ALTER INDEX \"public\".\"meas_v\" ATTACH PARTITION \"public\".\"meas_2024_v_idx\";"),
            std::string::npos);
  EXPECT_NE(dump.find("CREATE SEQUENCE \"public\".\"counter\" AS smallint START WITH 10 INCREMENT BY -1 MINVALUE -100 "
                      "MAXVALUE 10 CACHE 3 CYCLE;"),
            std::string::npos);
  // An identity column creates its sequence along with the table, so a separate CREATE SEQUENCE
  // would collide with it on replay.
  EXPECT_EQ(dump.find("CREATE SEQUENCE \"public\".\"ident_k_id_seq\""), std::string::npos);

  const std::string file = tmp / "dump.sql";
  test::writeFile(file, dump);
  auto restored = test::TestDatabase::create();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  // A reference into what "restored" holds, so "restored" has to live as long as the copy is used.
  test::TestDatabase& copy = **restored;
  // ON_ERROR_STOP makes psql quit with a failure at the first bad statement; without it psql would
  // carry on and still report success. -X keeps a personal psqlrc out of the run, and the
  // discarded output includes the rows that the setval calls return.
  Status replay =
      platform::proc::run(ctx(), {.argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", copy.url(), "-f", file},
                                  .stdout_mode = platform::proc::Stdio::Null});
  ASSERT_TRUE(replay.ok()) << replay.error().message();

  const std::string before = schemaDump(db().url(), tmp, "before.sql");
  const std::string after = schemaDump(copy.url(), tmp, "after.sql");
  // Two empty dumps would compare equal, so the first must hold something.
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(before == after) << "schema differs\n--- original\n" << before << "\n--- copy\n" << after;

  // The rows of meas are compared through its two leaf partitions, which also shows that each row
  // landed in the same partition.
  for (const std::string& t :
       {"public.parent_k", "public.ident_k", "public.always_k", "public.refs", "public.meas_2024_c1",
        "public.meas_2024_c2", "public.secret", "public.ticket", "z.target", "a.src"}) {
    SCOPED_TRACE(t);
    const std::string digest = roundtrip::tableDigestSQL(t);
    EXPECT_EQ(queryText(copy.pool(), digest), queryText(pool(), digest));
  }
  // Each sequence stands where the original does, so the next rows get
  // fresh keys.
  for (const std::string& s : {"public.parent_k_id_seq", "public.ident_k_id_seq", "public.always_k_id_seq",
                               "public.refs_id_seq", "public.counter", "public.untouched"}) {
    SCOPED_TRACE(s);
    // Both columns are needed to know the next value. parent_k_id_seq stands at 30 and called, so
    // it gives 31 next; untouched stands at 1 and not called, so it gives 1 itself.
    const std::string pos = "SELECT last_value::text || ' ' || is_called::text FROM " + s;
    EXPECT_EQ(queryText(copy.pool(), pos), queryText(pool(), pos));
  }
  // A sequence left at its start would hand out a key that exists, and the insert would fail on
  // the primary key. Rightly placed, ident_k continues with 160 after 155. The table ticket has no
  // key, so there the insert only proves that the default still draws from its sequence.
  for (const std::string& insert :
       {"INSERT INTO public.parent_k (code) VALUES ('new')", "INSERT INTO public.ident_k (note) VALUES ('new')",
        "INSERT INTO public.always_k (v) VALUES (0)", "INSERT INTO public.refs (pid) VALUES (1)",
        "INSERT INTO public.ticket (t) VALUES ('new')"}) {
    auto st = copy.pool().exec(ctx(), insert);
    EXPECT_TRUE(st.ok()) << insert << ": " << st.error().message();
  }
}

// Two orders would go wrong without phases. By schema, a.aa comes before b.zz, whose key it
// references; by constraint name, aaa_fk comes before bb_id_key within schema a.
TEST_F(PostgresPostData, AForeignKeyComesAfterTheKeyItReferencesInAnySchema) {
  exec(R"sql(
    CREATE SCHEMA a;
    CREATE SCHEMA b;
    CREATE TABLE b.zz (id int, CONSTRAINT a_first_pk PRIMARY KEY (id));
    CREATE TABLE a.aa (ref int CONSTRAINT a_fk REFERENCES b.zz (id));
    CREATE TABLE a.bb (id int UNIQUE, CONSTRAINT a_self CHECK (id > 0));
    CREATE TABLE a.cc (bid int CONSTRAINT aaa_fk REFERENCES a.bb (id));
  )sql");
  test::TempDir tmp;
  platform::io::StringWriter out;
  auto result = Backup(ctx(), postDataOptions(out, tmp / "spool"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  const std::string dump = out.str();
  const size_t crossKey = dump.find("ADD CONSTRAINT \"a_first_pk\" PRIMARY KEY");
  const size_t crossRef = dump.find("ADD CONSTRAINT \"a_fk\" FOREIGN KEY");
  const size_t localKey = dump.find("ADD CONSTRAINT \"bb_id_key\" UNIQUE");
  const size_t localRef = dump.find("ADD CONSTRAINT \"aaa_fk\" FOREIGN KEY");
  // npos is the largest size_t, so a foreign key missing from the dump would pass the less-than
  // checks below. All four positions are therefore required first.
  ASSERT_NE(crossKey, std::string::npos);
  ASSERT_NE(crossRef, std::string::npos);
  ASSERT_NE(localKey, std::string::npos);
  ASSERT_NE(localRef, std::string::npos);
  EXPECT_LT(crossKey, crossRef);
  EXPECT_LT(localKey, localRef);
}

// Into a database that has the schema already: the rows and where the
// sequences stand, nothing the schema holds.
TEST_F(PostgresPostData, ADataOnlyDumpReplaysOntoTheSchema) {
  // The unique constraint, the index, the grant and row security are things the schema file
  // brings; a data dump that repeated the constraint or the index would stop the replay.
  exec(
      "CREATE TABLE t (id serial PRIMARY KEY, v int UNIQUE); CREATE INDEX t_v ON t (v); GRANT SELECT ON t TO PUBLIC;"
      "ALTER TABLE t ENABLE ROW LEVEL SECURITY; INSERT INTO t (v) SELECT generate_series(1, 9)");
  test::TempDir tmp;
  auto restored = test::TestDatabase::create();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  test::TestDatabase& copy = **restored;
  const std::string schemaFile = tmp / "schema.sql";
  // The schema comes from pg_dump, so the data-only output is tried on a schema this engine did
  // not write.
  ASSERT_TRUE(platform::proc::run(ctx(), {.argv = {"pg_dump", "-s", "-f", schemaFile, "-d", db().url()}}).ok());
  platform::io::StringWriter out;
  BackupOptions o = postDataOptions(out, tmp / "spool");
  o.DataOnly = true;
  auto result = Backup(ctx(), o);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const std::string dataFile = tmp / "data.sql";
  test::writeFile(dataFile, out.str());
  // The order matters, as the rows need their tables.
  for (const std::string& file : {schemaFile, dataFile}) {
    Status replay =
        platform::proc::run(ctx(), {.argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", copy.url(), "-f", file},
                                    .stdout_mode = platform::proc::Stdio::Null});
    ASSERT_TRUE(replay.ok()) << file << ": " << replay.error().message() << "\n" << out.str();
  }
  const std::string digest = roundtrip::tableDigestSQL("public.t");
  EXPECT_EQ(queryText(copy.pool(), digest), queryText(pool(), digest));
  // The value 10 is free in v, where the rows hold 1 to 9, so success depends on the id. The
  // sequence must have been moved past 9; from its start it would give 1 again and break the
  // primary key.
  EXPECT_TRUE(copy.pool().exec(ctx(), "INSERT INTO public.t (v) VALUES (10)").ok());
}

// Three kinds of sequence are compared. A free one gets its definition, value, owner and grants. A
// serial one gets its definition, value and an OWNED BY link, but no owner statement of its own.
// An identity one gets only its value, since the table creates it.
TEST_F(PostgresPostData, SequenceRecordsFollowOwnershipAndTheOptions) {
  exec(
      "CREATE SEQUENCE free_s; SELECT nextval('free_s'); GRANT USAGE ON SEQUENCE free_s TO PUBLIC;"
      "CREATE TABLE t (id serial, g int GENERATED ALWAYS AS IDENTITY)");
  auto who = pool().query_value<std::string>(ctx(), "SELECT current_user::text");
  ASSERT_TRUE(who.ok());
  const std::string freeCreate =
      "sequence CREATE SEQUENCE \"public\".\"free_s\" AS bigint START WITH 1 INCREMENT BY 1 MINVALUE 1 "
      "MAXVALUE 9223372036854775807 CACHE 1 NO CYCLE;";
  // The last argument is is_called: free_s was drawn from once, so it is restored as 1 and true,
  // and the next value is 2. The two column sequences were never used and get false, so they start
  // with 1.
  const std::string freeValue = "post_data SELECT pg_catalog.setval('\"public\".\"free_s\"', 1, true);";
  const std::string freeOwner = "post_data ALTER SEQUENCE \"public\".\"free_s\" OWNER TO \"" + *who + "\";";
  const std::string freeGrant = "post_data GRANT USAGE ON SEQUENCE \"public\".\"free_s\" TO PUBLIC;";
  const std::string identityValue = "post_data SELECT pg_catalog.setval('\"public\".\"t_g_seq\"', 1, false);";
  // The type follows the column: serial is an integer, hence the maximum 2147483647, whereas a
  // plain CREATE SEQUENCE defaults to bigint.
  const std::string serialCreate =
      "sequence CREATE SEQUENCE \"public\".\"t_id_seq\" AS integer START WITH 1 INCREMENT BY 1 MINVALUE 1 "
      "MAXVALUE 2147483647 CACHE 1 NO CYCLE;";
  const std::string serialOwned = "post_data ALTER SEQUENCE \"public\".\"t_id_seq\" OWNED BY \"public\".\"t\".\"id\";";
  const std::string serialValue = "post_data SELECT pg_catalog.setval('\"public\".\"t_id_seq\"', 1, false);";
  struct Case {
    const char* name;
    bool noOwner, schemaOnly, dataOnly;
    std::vector<std::string> want;
  };
  // Each option removes its own group of statements. Without owners only OWNER TO goes, and OWNED
  // BY stays because it names a column and not a role. Schema only drops the setval calls; data
  // only drops owner, link and grants.
  const Case cases[] = {
      {"full",
       false,
       false,
       false,
       {freeCreate, freeValue, freeOwner, freeGrant, identityValue, serialCreate, serialOwned, serialValue}},
      {"no owner",
       true,
       false,
       false,
       {freeCreate, freeValue, freeGrant, identityValue, serialCreate, serialOwned, serialValue}},
      {"schema only", false, true, false, {freeCreate, freeOwner, freeGrant, serialCreate, serialOwned}},
      // The definition is pre-data, which such a dump does not write.
      {"data only", false, false, true, {freeCreate, freeValue, identityValue, serialCreate, serialValue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostgreSQLNativeConfig cfg;
    cfg.NoOwner = c.noOwner;
    cfg.SchemaOnly = c.schemaOnly;
    cfg.DataOnly = c.dataOnly;
    PostgreSQLNativeEngine engine(cfg, std::make_shared<logger::NullLogger>());
    auto conn = pg::Conn::connect(ctx(), db().url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // The search path belongs to the session, so it is set on this very connection before the
    // engine takes it over.
    ASSERT_TRUE(conn->exec(ctx(), "SET search_path = ''").ok());
    engine.conn = std::move(conn).value();
    // Asking the getter directly shows its records before a dump selects among them.
    auto got = engine.getSequences(ctx(), "public");
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> lines;
    // The type goes in front of the SQL, so a record filed under the wrong type fails the
    // comparison even when its statement is right. The comparison also fixes the order of the
    // records.
    for (const DatabaseObject& o : *got) lines.push_back(o.Type + " " + o.CreateSQL);
    EXPECT_EQ(lines, c.want);
  }
}

// Without its value a restored sequence would hand out keys the rows
// already hold.
TEST_F(PostgresPostData, ASequenceTheRoleCannotReadFailsTheDump) {
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  exec("CREATE SEQUENCE hidden; SELECT nextval('hidden')");
  test::TempDir tmp;
  platform::io::StringWriter out;
  BackupOptions o = postDataOptions(out, tmp / "spool");
  // Only user and password are taken from the role's URL; the rest of the options still come from
  // the fixture's database.
  auto cfg = pg::parse_url(role->url);
  ASSERT_TRUE(cfg.ok());
  o.User = cfg->get("user");
  o.Password = cfg->get("password");
  auto result = Backup(ctx(), o);
  ASSERT_FALSE(result.ok());
  // Two fragments are searched for, the engine's prefix naming the sequence and the server's own
  // reason, so the wording around them may change.
  EXPECT_NE(result.error().message().find("read sequence public.hidden: "), std::string::npos)
      << result.error().message();
  EXPECT_NE(result.error().message().find("permission denied"), std::string::npos) << result.error().message();
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
