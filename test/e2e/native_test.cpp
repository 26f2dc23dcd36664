// The engine choice of real agents against the real console: PostgreSQL
// and MariaDB are dumped by the agent's own engine in modes "prefer" and
// "require"; a role that cannot read every table fails its PostgreSQL
// backup with the fix named; and every successful backup carries its
// backup-time row counts, stored by the console in canonical order. The
// native dumps replay with psql and mariadb into fresh databases with the
// same contents, and an agent killed during a dump leaves none of its
// spooled rows behind.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/agent/native/mysql_fixture_testing.hpp"
#include "internal/platform/crypto/random.hpp"
#include "pkg/nativeengine/postgres_backup_testing.hpp"
#include "pkg/nativeengine/postgres_dump_testing.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

// Shared steps for the tests below: runOnce takes one agent from start to exit, then backupsByName
// and manifestIs read from the console's database what that run stored. The lookups go by agent
// id, which the tests fetch with agent_id only after the machine has run.
class NativeEngineRoad : public AgentFixture {
 protected:
  // The order of the fields is part of the contract: backupsByName fills the struct by position
  // from columns 1 to 4 of its query. Swapping two fields would still compile, since all are
  // strings.
  struct backupRow {
    std::string status, error, engineUsed, fallbackReason;
  };
  // The agent's backups by database name (the last of each).
  std::map<std::string, backupRow> backupsByName(const std::string& agent) {
    // Rows arrive oldest first and each assignment replaces the one before it, so the newest
    // backup of a name remains. The map's size therefore counts databases with a backup, not
    // backups.
    std::map<std::string, backupRow> out;
    auto rows = inst_->db().query(ctx(),
                                  "SELECT d.name, b.status, COALESCE(b.error_message, ''), "
                                  "COALESCE(b.engine_used, ''), COALESCE(b.engine_fallback_reason, '') "
                                  "FROM backups b JOIN databases d ON d.id = b.database_id "
                                  "WHERE d.agent_id = $1 ORDER BY b.created_at",
                                  agent);
    // ASSERT_TRUE cannot be used in a function that returns a value, hence EXPECT_TRUE and the
    // explicit return. The empty map then fails the size check in the calling test.
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok()) return out;
    for (const auto row : *rows) {
      // A "?" marks a column that gave no value. It differs from the '' that COALESCE makes of
      // NULL, so a check for an empty fallback reason cannot pass on an unread column.
      out[row.get<std::string>(0).value_or("?")] = {
          row.get<std::string>(1).value_or("?"), row.get<std::string>(2).value_or("?"),
          row.get<std::string>(3).value_or("?"), row.get<std::string>(4).value_or("?")};
    }
    return out;
  }
  // Whether the database's last backup holds exactly `manifest` (JSON).
  bool manifestIs(const std::string& agent, const std::string& database, const std::string& manifest) {
    // The comparison is made by PostgreSQL as jsonb, so spacing and the order of object keys do
    // not matter, but the order of array elements does. That is how the tests pin the order of the
    // tables. A backup with a NULL manifest yields 'none', which counts as no match.
    auto v = inst_->db().query_value<std::string>(
        ctx(),
        "SELECT COALESCE((b.row_count_manifest = $3::jsonb)::text, 'none') FROM backups b "
        "JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 AND d.name = $2 "
        "ORDER BY b.created_at DESC LIMIT 1",
        agent, database, manifest);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() && *v == "true";
  }
  // Runs one agent over `include` with the engine mode and extra settings.
  AgentProcess* runOnce(const std::string& machine, const std::string& include, const std::string& mode,
                        const std::map<std::string, std::string>& env = {}) {
    // The mode is set before the extra settings are copied in, so an entry in `env` for the same
    // variable would win.
    AgentOptions o = once(machine, include);
    o.env["PELLOMAR_AGENT_NATIVE_ENGINE"] = mode;
    for (const auto& [k, v] : env) o.env[k] = v;
    AgentProcess* a = start(o);
    if (a == nullptr) return nullptr;
    // Returning only after the exit lets callers query the console without polling. A failed wait
    // is recorded but the process is still returned, so the tests can print its log.
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << exit.error().message();
    return a;
  }
};

TEST_F(NativeEngineRoad, PreferAndRequireTakeTheEngineAndEachBackupCarriesItsRowCounts) {
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  // These two names carry a random part, while nat_app and nat_shop are fixed. The first is
  // dumped, the second receives the replay and must start out empty.
  const std::string shop = "nat_req_" + *suffix, replayed = "nat_req_replayed_" + *suffix;
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("nat_app").ok());
  ASSERT_TRUE(dbs.mariadb_database(shop).ok());
  ASSERT_TRUE(dbs.mariadb_database(replayed).ok());
  ASSERT_TRUE(dbs.mariadb_database("nat_shop").ok());
  // The tables are created in another order than the manifest must list them: public.items comes
  // before billing.invoices here but after it there. The empty table shows that zero rows still
  // get an entry.
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "nat_app",
                  "CREATE SCHEMA billing; CREATE TABLE items (id int PRIMARY KEY); "
                  "INSERT INTO items SELECT generate_series(1, 1000); CREATE TABLE billing.invoices (id int); "
                  "INSERT INTO billing.invoices SELECT generate_series(1, 42); CREATE TABLE notes (x text)")
                  .ok());
  // seq_1_to_300 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to 300.
  // Again carts is created last and expected first.
  auto seeded = CustomerDatabases::mariadb_in("nat_shop",
                                              "CREATE TABLE products (id INT PRIMARY KEY); "
                                              "INSERT INTO products SELECT seq FROM seq_1_to_300; "
                                              "CREATE TABLE carts (id INT)");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();

  // "prefer" permits a fallback, so a successful status alone would not prove which engine ran.
  // That is why the loop below also checks engineUsed and an empty fallbackReason.
  AgentProcess* a = runOnce("e2e-native-prefer", "nat_app,nat_shop", "prefer");
  ASSERT_NE(a, nullptr);
  const std::string prefer = agent_id("e2e-native-prefer");
  auto rows = backupsByName(prefer);
  // Checked before any lookup by name, because operator[] on a map silently inserts a blank row
  // for a missing key.
  ASSERT_EQ(rows.size(), 2u) << a->log();
  for (const std::string name : {"nat_app", "nat_shop"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rows[name].status, "success") << rows[name].error;
    EXPECT_EQ(rows[name].engineUsed, "native-library");
    EXPECT_EQ(rows[name].fallbackReason, "");
  }
  EXPECT_TRUE(manifestIs(prefer, "nat_app",
                         R"({"version":1,"table_count":3,"tables":[)"
                         R"({"schema":"billing","table":"invoices","rows":42},)"
                         R"({"schema":"public","table":"items","rows":1000},)"
                         R"({"schema":"public","table":"notes","rows":0}]})"))
      << a->log();
  // MariaDB has no schema level below the database, so the database name stands in the schema
  // field.
  EXPECT_TRUE(manifestIs(prefer, "nat_shop",
                         R"({"version":1,"table_count":2,"tables":[)"
                         R"({"schema":"nat_shop","table":"carts","rows":0},)"
                         R"({"schema":"nat_shop","table":"products","rows":300}]})"))
      << a->log();

  // With "require", the fixture that a dump can get wrong in many ways
  // comes back equal, table by table.
  seeded = CustomerDatabases::mariadb_in(shop, agent::native::fixtures::kMySQLFixture);
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  AgentProcess* r = runOnce("e2e-native-require", shop, "require");
  ASSERT_NE(r, nullptr);
  const std::string agent = agent_id("e2e-native-require");
  auto row = inst_->db().query(ctx(),
                               "SELECT b.id::text, b.status, COALESCE(b.error_message, ''), "
                               "COALESCE(b.engine_used, ''), COALESCE(b.engine_version, '') FROM backups b "
                               "JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 AND d.name = $2",
                               agent, shop);
  ASSERT_TRUE(row.ok()) << row.error().message();
  // The query has no LIMIT, so a second backup of the same database by this agent would show up
  // here. The reads by row and column that follow depend on there being a row 0.
  ASSERT_EQ(row->size(), 1) << r->log();
  const std::string id = *row->get<std::string>(0, 0);
  ASSERT_EQ(*row->get<std::string>(0, 1), "success") << *row->get<std::string>(0, 2);
  EXPECT_EQ(*row->get<std::string>(0, 3), "native-library");
  const std::string version = *row->get<std::string>(0, 4);
  // Ties the test to a 10.11 server: with another release this check fails even when the dump is
  // good.
  EXPECT_NE(version.find("MySQL Native Engine db=10.11"), std::string::npos) << version;

  auto env = customer_server_env();
  ASSERT_TRUE(env.ok());
  // The values are handed over as positional parameters and quoted in the script, so paths and
  // names need no escaping of their own. With -dcf zstd passes input that is not compressed
  // through unchanged. --no-defaults must be the client's first option and keeps local option
  // files out. The target is chosen by --database alone, so a dump that named its source database
  // would not fill the copy.
  Status replay = pipeline(
      "cd \"$5\" && \"$1\" \"$2\" \"$3\" | zstd -dcf | mariadb --no-defaults --protocol=TCP --host \"$6\" "
      "--port \"$7\" --user \"$8\" --database=\"$4\" > /dev/null",
      {decrypt_binary(), r->encryption_key_file(), artifact(id), replayed, inst_->dir(), (*env)["MYSQL_HOST"],
       (*env)["MYSQL_PORT"], (*env)["MYSQL_USER"]});
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  // The expected JSON is assembled by hand. The count of 6 must follow the fixture when a table is
  // added, and kMySQLFixtureRows must iterate in the console's canonical order, since manifestIs
  // compares the array in order.
  std::string manifest = R"({"version":1,"table_count":6,"tables":[)";
  bool first = true;
  for (const auto& [table, count] : agent::native::fixtures::kMySQLFixtureRows) {
    SCOPED_TRACE(table);
    std::string quoted = "`";
    // Inside a quoted identifier a backtick is written twice: a table named a`b becomes `a``b`.
    for (char c : table) quoted += c == '`' ? std::string("``") : std::string(1, c);
    quoted += "`";
    auto want = CustomerDatabases::mariadb_in(shop, "CHECKSUM TABLE " + quoted);
    auto got = CustomerDatabases::mariadb_in(replayed, "CHECKSUM TABLE " + quoted);
    ASSERT_TRUE(want.ok() && got.ok());
    // CHECKSUM TABLE prints the qualified table name, a tab and the checksum. The database names
    // differ between the two sides, so only the part from the last tab on is compared, for example
    // "\t123" against "\t123".
    EXPECT_EQ(got->substr(got->rfind('\t')), want->substr(want->rfind('\t')));
    std::string name;
    // A raw line break is not allowed inside a JSON string, so it becomes the two characters \n.
    // Other characters are copied as they are; a fixture name with a double quote or a backslash
    // would need its own escape here.
    for (char c : table) name += c == '\n' ? std::string("\\n") : std::string(1, c);
    manifest += std::string(first ? "" : ",") + R"({"schema":")" + shop + R"(","table":")" + name + R"(","rows":)" +
                std::to_string(count) + "}";
    first = false;
  }
  manifest += "]}";
  EXPECT_TRUE(manifestIs(agent, shop, manifest)) << manifest;
}

TEST_F(NativeEngineRoad, ARoleThatCannotReadATableFailsThePostgresBackupWithTheFix) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("nat_priv").ok());
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  const std::string role = "nat_reader_" + *suffix;
  ASSERT_TRUE(CustomerDatabases::postgres_exec("nat_priv", "CREATE ROLE " + role + " LOGIN PASSWORD 'reader-pw'").ok());
  // The role's grants go with it, before the database does.
  struct dropRole {
    std::string role;
    // Runs when the test returns early from a failed ASSERT too. `dropped` is declared after `dbs`
    // and is therefore destroyed first, while nat_priv still exists. DROP OWNED must come first
    // and run inside nat_priv, because it acts on the current database and a role that still holds
    // grants cannot be dropped.
    ~dropRole() {
      (void)CustomerDatabases::postgres_exec("nat_priv", "DROP OWNED BY " + role);
      (void)CustomerDatabases::postgres_exec("postgres", "DROP ROLE IF EXISTS " + role);
    }
  } dropped{role};
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "nat_priv",
                  "CREATE TABLE readable (id int); CREATE TABLE secret (id int); GRANT SELECT ON readable TO " + role)
                  .ok());
  // Mode "off" keeps the agent's own engine out of this test. The PG variables make the agent log
  // in as the restricted role, which was granted only one of the two tables.
  AgentProcess* a = runOnce("e2e-native-priv", "nat_priv", "off",
                            {{"PGUSER", role}, {"PGPASSWORD", "reader-pw"}, {"PGDATABASE", "postgres"}});
  ASSERT_NE(a, nullptr);
  auto rows = backupsByName(agent_id("e2e-native-priv"));
  ASSERT_EQ(rows.size(), 1u) << a->log();
  EXPECT_EQ(rows["nat_priv"].status, "failed");
  // Compared as a whole, so the wording, the example table and the suggested GRANT are all pinned.
  // Changing the agent's message means changing this text.
  EXPECT_EQ(rows["nat_priv"].error, "PGUSER " + role +
                                        " lacks read privilege on nat_priv (2 tables, e.g. public.secret); "
                                        "fix: GRANT pg_read_all_data TO " +
                                        role);
  // The password never reaches the console.
  EXPECT_EQ(rows["nat_priv"].error.find("reader-pw"), std::string::npos);
}

// Each table's own rows in `db`: count and digest.
std::string tableDigest(const std::string& db, const std::string& qualified) {
  // A failed query returns its error text in place of a digest. When a table is missing from the
  // copy, the comparison then shows the reason next to the expected digest.
  auto v = CustomerDatabases::postgres_value(db, pkg::nativeengine::roundtrip::tableDigestSQL(qualified));
  return v.ok() ? *v : v.error().message();
}

// Every entry under `dir` (recursively) whose name begins with `prefix`.
std::vector<std::string> entriesNamed(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms are used for both opening and stepping, so a directory that cannot be
  // read ends the walk instead of throwing. What was found up to that point is returned.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only the last path component is matched, and directories count as well as files.
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().string());
  }
  return out;
}

TEST_F(NativeEngineRoad, RequireDumpsPostgresWithTheAgentsEngineAndAKilledDumpLeavesNoRows) {
  // Names of its own: other runs may share the customer server.
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  const std::string source = "nat_own_" + *suffix, replayed = "nat_replayed_" + *suffix;
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres(source).ok());
  const std::string pwned = inst_->dir() + "/pwned";
  ASSERT_TRUE(CustomerDatabases::postgres_exec(source, pkg::nativeengine::roundtrip::roundTripSeedSQL(pwned)).ok());
  // Must be given the same path as the seed, since both the seeded SQL and this list are built
  // from it.
  const std::vector<std::string> tables = pkg::nativeengine::roundtrip::roundTripTables(pwned);

  AgentProcess* a = runOnce("e2e-native-own", source, "require");
  ASSERT_NE(a, nullptr);
  const std::string agent = agent_id("e2e-native-own");
  auto row =
      inst_->db().query(ctx(),
                        "SELECT b.id::text, b.status, COALESCE(b.error_message, ''), COALESCE(b.engine_used, ''), "
                        "COALESCE(b.engine_version, '') FROM backups b JOIN databases d ON d.id = b.database_id "
                        "WHERE d.agent_id = $1 AND d.name = $2",
                        agent, source);
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_EQ(row->size(), 1) << a->log();
  const std::string id = *row->get<std::string>(0, 0);
  ASSERT_EQ(*row->get<std::string>(0, 1), "success") << *row->get<std::string>(0, 2);
  EXPECT_EQ(*row->get<std::string>(0, 3), "native-library");
  const std::string version = *row->get<std::string>(0, 4);
  EXPECT_TRUE(version.starts_with("pellomar-nativeengine ")) << version;
  // The trailing "1" accepts the major versions 10 to 19, for example "PostgreSQL 16".
  EXPECT_NE(version.find("PostgreSQL Native Engine db=PostgreSQL 1"), std::string::npos) << version;

  // The artifact replays with psql into a fresh database, row for row.
  CustomerDatabases restored;
  ASSERT_TRUE(restored.postgres(replayed).ok());
  // Without ON_ERROR_STOP psql carries on after a failed statement and still exits with 0, so a
  // broken dump would look replayed. -X keeps a personal psqlrc from changing the session.
  Status replay =
      pipeline("cd \"$5\" && \"$1\" \"$2\" \"$3\" | zstd -dcf | psql -X -q -v ON_ERROR_STOP=1 -d \"$4\" > /dev/null",
               {decrypt_binary(), a->encryption_key_file(), artifact(id), CustomerDatabases::postgres_url(replayed),
                inst_->dir()});
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  // psql executes backslash commands found in its input. The seed was built around this path, so
  // the file must not appear once the dump has run through psql.
  EXPECT_FALSE(std::filesystem::exists(pwned));
  for (const std::string& t : tables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(tableDigest(replayed, t), tableDigest(source, t));
  }
  // The row-count manifest holds every table with its own rows.
  auto manifest = inst_->db().query(ctx(),
                                    "SELECT e->>'schema', e->>'table', e->>'rows' FROM backups b, "
                                    "jsonb_array_elements(b.row_count_manifest->'tables') e WHERE b.id = $1::uuid",
                                    id);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  // The loop below only visits tables that the manifest lists; this count is what catches one left
  // out.
  EXPECT_EQ(manifest->size(), static_cast<int>(tables.size()));
  for (const auto m : *manifest) {
    const std::string table = *m.get<std::string>(1);
    SCOPED_TRACE(table);
    // ONLY leaves out rows of child tables and partitions. A parent whose partitions hold 3 rows
    // counts 0 here, where a plain count would say 3. The names are quoted because the fixture
    // decides what they contain.
    auto n = CustomerDatabases::postgres_value(source, "SELECT count(*)::text FROM ONLY " +
                                                           *platform::pg::quote_identifier(*m.get<std::string>(0)) +
                                                           "." + *platform::pg::quote_identifier(table));
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*m.get<std::string>(2), *n);
  }

  // Killed in the middle of a parallel dump, the agent leaves no spooled
  // rows anywhere below its state, and its next backup succeeds.
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  source,
                  "CREATE TABLE big1 AS SELECT g, repeat('x', 500) AS pad FROM generate_series(1, 400000) g;"
                  "CREATE TABLE big2 AS SELECT * FROM big1; CREATE TABLE big3 AS SELECT * FROM big1;")
                  .ok());
  // runOnce would wait for the exit, so the agent is started directly here. The machine name is
  // the one used before, and `o` is kept because its state directory is searched after the kill.
  AgentOptions o = once("e2e-native-own", source);
  o.env["PELLOMAR_AGENT_NATIVE_ENGINE"] = "require";
  AgentProcess* victim = start(o);
  ASSERT_NE(victim, nullptr);
  // Two tables copying at once: one streams, the other spools.
  bool copying = false;
  // Up to 3000 rounds with 20 ms of sleep: about 60 seconds, plus the time of the queries.
  for (int i = 0; i < 3000 && !copying; ++i) {
    // Filtering by the source's random name keeps other runs on a shared server out of the count.
    // The pattern ends in STDOUT, so a change to the engine's COPY statement that appended options
    // would stop it matching.
    auto v = CustomerDatabases::postgres_value(
        "postgres", "SELECT (count(*) >= 2)::text FROM pg_stat_activity WHERE datname = '" + source +
                        "' AND query LIKE 'COPY %big%TO "
                        "STDOUT'");
    // A failed query counts as "not yet" and is tried again in the next round.
    copying = v.ok() && *v == "true";
    if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without this the agent might be killed before it had spooled anything, and the search for
  // leftovers would prove nothing.
  ASSERT_TRUE(copying) << victim->log();
  victim->process().kill_hard();
  // The spool files never had a name; of the dump only the bridge's own
  // output file is there.
  EXPECT_TRUE(entriesNamed(o.state_dir, "pellomar-tbl-").empty());
  // Finding no file at all is accepted too; what fails is a backup file with any other ending.
  for (const std::string& f : entriesNamed(o.state_dir, "pellomar-backup-")) {
    EXPECT_TRUE(f.ends_with(".native.tmp")) << f;
  }

  AgentProcess* again = runOnce("e2e-native-own", source, "require");
  ASSERT_NE(again, nullptr);
  // The agent has earlier backups of this database by now, so the newest one has to be picked.
  auto last = inst_->db().query_value<std::string>(
      ctx(),
      "SELECT b.status FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 AND "
      "d.name = $2 ORDER BY b.created_at DESC LIMIT 1",
      agent, source);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(*last, "success") << again->log();
}

// The object fixture goes through the daemon and restores to the same
// schema; a database holding an aggregate, which the engine cannot write,
// fails its backup with the way out instead of losing it.
TEST_F(NativeEngineRoad, RequireCarriesEveryObjectKindAndRefusesWhatItCannotWrite) {
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  const std::string source = "nat_fx_" + *suffix, aggregate = "nat_agg_" + *suffix, replayed = "nat_fxr_" + *suffix;
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres(source).ok());
  ASSERT_TRUE(dbs.postgres(aggregate).ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(source, test::slurp(PELLOMAR_NATIVE_PG_FIXTURE)).ok());
  // The server reports the argument type int under its full name, which is why the expected
  // message reads total(integer).
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  aggregate, "CREATE TABLE t (a int); CREATE AGGREGATE public.total(int) (SFUNC = int4pl, STYPE = int)")
                  .ok());

  // Both databases go through a single run, so the refusal of one must not keep the other from
  // being backed up.
  AgentProcess* a = runOnce("e2e-native-fx", source + "," + aggregate, "require");
  ASSERT_NE(a, nullptr);
  const std::string agent = agent_id("e2e-native-fx");
  auto rows = backupsByName(agent);
  ASSERT_EQ(rows.size(), 2u) << a->log();
  EXPECT_EQ(rows[aggregate].status, "failed");
  EXPECT_NE(rows[aggregate].error.find("native engine cannot dump aggregate public.total(integer); use the dump tools "
                                       "(PELLOMAR_AGENT_NATIVE_ENGINE=off) for this database"),
            std::string::npos)
      << rows[aggregate].error;
  const std::string failedId = value(
      "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 AND d.name = '" +
          aggregate + "'",
      agent);
  // Guards the next check: with an empty id the path would belong to no backup, and its absence
  // would mean nothing.
  ASSERT_FALSE(failedId.empty());
  EXPECT_FALSE(std::filesystem::exists(artifact(failedId)));

  // Stops the test here on failure, as the replay below needs this backup's artifact.
  ASSERT_EQ(rows[source].status, "success") << rows[source].error;
  EXPECT_EQ(rows[source].engineUsed, "native-library");
  const std::string id = value(
      "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 AND d.name = '" +
          source + "'",
      agent);
  CustomerDatabases restored;
  ASSERT_TRUE(restored.postgres(replayed).ok());
  Status replay =
      pipeline("\"$1\" \"$2\" \"$3\" | zstd -dcf | psql -X -q -v ON_ERROR_STOP=1 -d \"$4\" > /dev/null",
               {decrypt_binary(), a->encryption_key_file(), artifact(id), CustomerDatabases::postgres_url(replayed)});
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  const std::string before = pkg::nativeengine::testing::schemaOnlyDump(ctx(), CustomerDatabases::postgres_url(source),
                                                                        inst_->dir() + "/fx-before.sql");
  const std::string after = pkg::nativeengine::testing::schemaOnlyDump(ctx(), CustomerDatabases::postgres_url(replayed),
                                                                       inst_->dir() + "/fx-after.sql");
  // Two dumps that both came back empty would compare equal, so the original must have content
  // first.
  ASSERT_FALSE(before.empty());
  // Comparing inside EXPECT_TRUE lets the message print both schemas with their real line breaks.
  EXPECT_TRUE(before == after) << "schema differs\n--- original\n" << before << "\n--- copy\n" << after;
  // The schema comparison says nothing about rows, so these digests cover the data. The names are
  // already in SQL form: the last one denotes the table quote"d in the schema shop.
  for (const char* t : {"shop.customers", "shop.orders", "ledger.entries_2024_eu", "ledger.entries_2024_us",
                        "ledger.audited_tagged", "ledger.private_notes", "shop.\"quote\"\"d\""}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(tableDigest(replayed, t), tableDigest(source, t));
  }
}

}  // namespace
}  // namespace pellomar::e2e
