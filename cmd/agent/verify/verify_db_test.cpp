// Verification restores against the customer servers of the test services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/dbclient/dbclient_testing.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/native/bridge.hpp"
#include "cmd/agent/native/mysql_fixture_testing.hpp"
#include "cmd/agent/native/native_dump.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/verify/mysql_native_restore.hpp"
#include "cmd/agent/verify/native_restore.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "cmd/agent/verify/row_counts.hpp"
#include "cmd/agent/verify/row_counts_testing.hpp"
#include "cmd/agent/verify/verify_gate.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/parallel_zstd_decoder.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/utf8.hpp"
#include "pkg/nativeengine/postgres_backup_testing.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::verify {
namespace {

namespace http = platform::http;
using dbclient::testing::CustomerMariaDBDatabase;
using dbclient::testing::CustomerPgDatabase;
using dbclient::testing::mariadbIdentifier;
using dbclient::testing::mariadbOrFail;
using dbclient::testing::psqlOrFail;
using dbclient::testing::runTool;
using dbclient::testing::uniqueName;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Given to each test agent both in its configuration and as its encryption, because a verification
// stops at once when the key is empty.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The console's restore-test route: every body it was sent.
class ReportConsole {
 public:
  ReportConsole() : server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  // Hands out a copy taken under the lock, so a test can walk through the list while `serve` may
  // still be appending to it.
  std::vector<nlohmann::json> reports() {
    std::lock_guard l(mu_);
    return reports_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    if (r.path() == "/api/v1/agent/restore-test") {
      auto body = r.read_body(1 << 20);
      std::lock_guard l(mu_);
      // Parsing runs with exceptions off: a malformed body is stored as a discarded value and an
      // unreadable one as null. A bad report therefore still lands in the list instead of throwing
      // inside the handler.
      reports_.push_back(nlohmann::json::parse(body.ok() ? *body : "null", nullptr, false));
      w.write_header(201);
      (void)w.write(R"({"status":"recorded"})");
      return;
    }
    w.write_header(404);
  }
  // The order of these members matters. `server_` comes last, so the mutex and the list exist
  // before a request can arrive, and the server is destroyed before they are. Moved up, it could
  // call `serve` on members that are not built yet or already gone.
  std::mutex mu_;
  std::vector<nlohmann::json> reports_;
  test::LoopbackServer server_;
};

class VerifyDBTest : public dbclient::testing::CustomerServersTest {
 protected:
  // The base class runs first, then the environment is copied and its queue directory pointed at
  // this test's own `state_`. Agents made from `env_` within one test thus share that directory,
  // and a second test does not see it.
  void SetUp() override {
    CustomerServersTest::SetUp();
    env_ = dbclient::testing::customerServers();
    env_.entries = platform::proc::env_with(std::move(env_.entries), "PELLOMAR_COMPLETION_QUEUE_DIR", state_.path());
  }
  // Builds an agent that reports to `console_` and runs its tools with the given environment. The
  // overload taking an environment lets a test change one variable, such as the role or the
  // temporary directory, without touching `env_` for the other agents.
  std::unique_ptr<link::AgentClient> agent(dbclient::ToolEnvironment env) {
    auto a = link::testing::testAgent(console_.url());
    a->cfg.EncryptionKey = kKeyHex;
    a->encryption = std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V3);
    a->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
    return a;
  }
  std::unique_ptr<link::AgentClient> agent() { return agent(env_); }
  // The throwaway databases left on the PostgreSQL server by `database`.
  std::string pgLeftovers(const std::string& database) {
    // The underscore after "verify" is escaped because a bare one matches any character in LIKE.
    // The closing % covers what a verification appends to the name, so for a database x the
    // pattern is verify\_x followed by anything. The count comes back as text, which is why tests
    // compare it with "0".
    return psqlOrFail(env_, "postgres",
                      "SELECT count(*) FROM pg_database WHERE datname LIKE 'verify\\_" + database + "%' ESCAPE '\\'");
  }
  // The throwaway schemas left on the MariaDB server by `database`. Only
  // this test's own: other tests verify on the same server at the same time.
  std::string myLeftovers(const std::string& database) {
    // No ESCAPE clause is needed here: backslash is the default escape character of LIKE in
    // MariaDB, and a string literal keeps \_ as it stands.
    return mariadbOrFail(
        env_, "",
        "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'verify\\_" + database + "%'");
  }
  std::string pgDump(const std::string& db, const std::string& format) {
    const std::string path = work_.path() + "/" + db + (format == "custom" ? ".dump" : ".sql");
    auto done = runTool(env_, {"pg_dump", "--format=" + format, "--file", path, "--dbname", db});
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can be used only in a
    // function that returns void. The path is returned even when the dump failed, and the caller
    // then trips over the file.
    EXPECT_TRUE(done.ok()) << done.error().message();
    return path;
  }

  // The native engine's dump of `db`, as a file.
  std::string nativePgDump(const std::string& db) {
    // The dump is collected in memory and written to the work directory in one go. The options are
    // built from the server's URL, so the database to dump has to be set on them separately.
    platform::io::StringWriter out;
    pkg::nativeengine::BackupOptions o =
        pkg::nativeengine::testing::backupOptionsFor(CustomerPgDatabase::serverURL(), out, 2, work_.path());
    o.Database = db;
    auto r = pkg::nativeengine::Backup(Context::background(), o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return work_.write(db + "-native.sql", out.str());
  }

  // The native engine's dump of the MariaDB database `db` as the agent
  // stores it (independent of the database's name).
  std::string nativeMariaDBDump(const std::string& db) {
    // Goes through the agent's own entry point for library backups, which writes straight to
    // `path`. A second call for the same database targets the same file name.
    native::cliNativeBackupEngine engine(env_);
    const std::string path = work_.path() + "/" + db + "-native.sql";
    backup::backupExecutionResult result;
    Status dumped =
        native::executeNativeLibraryBackup(Context::background(), engine, {db, "mariadb", path, false}, result);
    EXPECT_TRUE(dumped.ok()) << dumped.error().message();
    return path;
  }
  // What a restore of a MariaDB database must give: each table's
  // definition, rows and checksum, each sequence's state, and every view,
  // routine, trigger and event.
  std::string mariadbFingerprint(const std::string& db) {
    std::string out;
    // Names travel as hex so that a tab or line feed inside one cannot be taken for a separator of
    // the listing. Sorting by BINARY gives a bytewise order that does not depend on a collation,
    // so two equal databases list their tables alike.
    const std::string list = mariadbOrFail(env_, db,
                                           "SELECT HEX(table_name), table_type FROM information_schema.tables WHERE "
                                           "table_schema = DATABASE() ORDER BY BINARY table_name");
    for (std::string_view rest = list; !rest.empty();) {
      const size_t lf = rest.find('\n');
      const std::string_view line = rest.substr(0, lf);
      // The last line may lack a line feed; `rest` then becomes empty and ends the loop, where
      // adding one to npos would wrap round and start over.
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      const size_t tab = line.find('\t');
      std::string name;
      // Two hex digits make one byte, read up to the tab. For "6162" followed by a tab, `tab` is
      // 4, `i` takes 0 and 2, and the name is "ab".
      for (size_t i = 0; i + 1 < tab; i += 2)
        name.push_back(static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16)));
      const std::string type(line.substr(tab + 1));
      const std::string q = mariadbIdentifier(name);
      out += type + " " + q + "\n";
      // A view gives just its type and name here; its definition follows in the query after the
      // loop.
      if (type == "VIEW") continue;
      // A sequence is compared by its state instead of by rows: the next value not yet cached and
      // the cycle count. Two sequences with the same definition but different positions must not
      // look equal.
      if (type == "SEQUENCE") {
        out += mariadbOrFail(env_, db, "SELECT next_not_cached_value, cycle_count FROM " + q) + "\n";
        continue;
      }
      // CHECKSUM TABLE answers with the database-qualified table name, a tab and the checksum.
      // What follows the last tab is kept, since the source and its copy live in databases with
      // different names and would otherwise differ in every table.
      const std::string checksum = mariadbOrFail(env_, db, "CHECKSUM TABLE " + q);
      out += mariadbOrFail(env_, db, "SHOW CREATE TABLE " + q) + "\n" +
             mariadbOrFail(env_, db, "SELECT COUNT(*) FROM " + q) + " rows, checksum " +
             checksum.substr(checksum.rfind('\t') + 1) + "\n";
    }
    // MariaDB stores a view's definition with the database name written into it. Replacing that
    // name by a fixed `db` lets the same view compare equal in source and copy. The bodies of
    // routines, triggers and events are taken as they are, and each list is sorted so the order of
    // creation does not matter.
    out += mariadbOrFail(env_, db,
                         "SELECT table_name, REPLACE(view_definition, CONCAT('`', DATABASE(), '`'), '`db`'), "
                         "check_option FROM information_schema.views WHERE table_schema = DATABASE() ORDER BY 1;"
                         "SELECT routine_type, routine_name, routine_definition, sql_mode FROM "
                         "information_schema.routines WHERE routine_schema = DATABASE() ORDER BY 1, 2;"
                         "SELECT trigger_name, event_object_table, action_timing, event_manipulation, "
                         "action_statement, sql_mode FROM information_schema.triggers WHERE trigger_schema = "
                         "DATABASE() ORDER BY 1;"
                         "SELECT event_name, event_definition, status FROM information_schema.events WHERE "
                         "event_schema = DATABASE() ORDER BY 1");
    return out;
  }
  // The tools road's dump of `db` with the agent's `compression`, as a
  // file in the work directory.
  std::string toolRoadDump(const std::string& db, const std::string& compression,
                           std::optional<wire::backupRowCountManifest>* counts = nullptr) {
    dbclient::ToolEnvironment env = env_;
    // Temporary files of tools that honour TMPDIR go to the work directory, where the checks that
    // count its entries would notice one left behind.
    env.entries = platform::proc::env_with(std::move(env.entries), "TMPDIR", work_.path());
    auto a = agent(env);
    // The compression reaches the backup through the agent's console configuration, not as an
    // argument, so a store has to be attached and filled before the backup starts. The file ending
    // chosen below has to agree with it.
    a->consoleConfig = std::make_shared<link::consoleConfigStore>();
    link::consoleConfig cfg;
    cfg.compression = compression;
    a->consoleConfig->apply(cfg);
    backup::backupExecutionResult r;
    const std::string path = work_.path() + "/" + db + (compression == "gzip" ? ".dump.gz" : ".dump.zst");
    Status st = backup::executeToolBackup(*a, Context::background(), {db, "postgresql", std::nullopt}, path, r);
    EXPECT_TRUE(st.ok()) << st.error().message();
    // Passes on the counts the backup produced along the way. They may be unset, so a caller has
    // to test them before use.
    if (counts != nullptr) *counts = r.RowCounts;
    return path;
  }

  // GoogleTest builds a new fixture for each test, so `work_` starts out empty. The tests rely on
  // that when they count its entries to prove that no extra file was written.
  link::testing::ScratchDir state_, work_;
  dbclient::ToolEnvironment env_;
  ReportConsole console_;
};

TEST_F(VerifyDBTest, PostgresCustomAndPlainDumpsVerifyAgainstTheirManifests) {
  CustomerPgDatabase db(uniqueName("vfy_pg_"));
  // Three tables, each with a trap: a backslash in the data, a blank in the schema name with a dot
  // in the table name, and a table without rows, which must still be counted as a table.
  psqlOrFail(
      env_, db.name(),
      "CREATE TABLE orders (id int, note text); INSERT INTO orders SELECT g, 'a\\b' FROM generate_series(1, 25) g;"
      "CREATE SCHEMA \"odd name\"; CREATE TABLE \"odd name\".\"t.x\" (a int); INSERT INTO \"odd name\".\"t.x\" "
      "VALUES (1); CREATE TABLE empty_one (a int);");
  for (const std::string format : {"custom", "plain", "agent"}) {
    SCOPED_TRACE(format);
    // Declared outside the block below because the counts taken while dumping also serve as the
    // baseline of the verification further down.
    std::optional<wire::backupRowCountManifest> streamedCounts;
    if (format == "agent") {
      // The tools road's compressed archive, its counts taken from the
      // stream as it was dumped: the same as pg_restore reads from the
      // finished archive.
      const std::string dump = toolRoadDump(db.name(), "zstd", &streamedCounts);
      const auto& streamed = streamedCounts;
      ASSERT_TRUE(streamed.has_value());
      // pg_restore is to read the archive from a plain file, so the zstd layer is taken off first
      // and the result stored as unpacked.dump. The read is capped at 64 MiB, far more than these
      // few rows need.
      auto archive = rowcount::openPostgresArchiveReader(dump, rowcount::postgresDumpCustomZstd);
      ASSERT_TRUE(archive.ok()) << archive.error().message();
      auto bytes = platform::io::read_all(**archive, size_t{64} << 20);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      const std::string unpacked = work_.write("unpacked.dump", *bytes);
      auto fromFile = rowcount::capturePostgresCustomDumpRowCountManifest(Context::background(), "pg_restore", unpacked,
                                                                          env_.childEnvironment());
      // Removed before the result is checked, and in any case before the verification, because the
      // end of the loop expects the dump to be the sole entry of the directory.
      std::filesystem::remove(unpacked);
      ASSERT_TRUE(fromFile.ok()) << fromFile.error().message();
      EXPECT_EQ(streamed->RowCounts, fromFile->RowCounts);
      EXPECT_EQ(streamed->TableCount, fromFile->TableCount);
    }
    // The agent's dump already exists by now; its path is put together again by the same rule that
    // `toolRoadDump` uses for zstd.
    const std::string dump =
        format == "agent" ? work_.path() + "/" + db.name() + ".dump.zst" : pgDump(db.name(), format);
    // Three sources for one kind of manifest: counts taken during the dump, counts pg_restore
    // reads from an archive, and counts read from the SQL text. The checks after this point are
    // the same for all of them.
    auto m = format == "agent"    ? Result<wire::backupRowCountManifest>(*streamedCounts)
             : format == "custom" ? rowcount::capturePostgresCustomDumpRowCountManifest(
                                        Context::background(), "pg_restore", dump, env_.childEnvironment())
                                  : rowcount::capturePostgresPlainSQLDumpRowCountManifest(dump);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->TableCount, 3);
    auto a = agent();
    // The verification is given a name that is not a database on the server, only the source's
    // name plus the format. The restore must therefore live from the dump alone, and the leftover
    // check can look for this round's throwaway by itself.
    const std::string name = db.name() + "_" + format;
    runRestoreVerify(*a, Context::background(), {name, "postgresql", std::nullopt}, dump,
                     "0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59", *m);
    auto reports = console_.reports();
    ASSERT_FALSE(reports.empty());
    // Reports of earlier rounds stay in the list, so this round's is the last one.
    const nlohmann::json& r = reports.back();
    // The defaults are chosen to fail: a field missing from the report reads as false, -1 or
    // empty, and none of these is the expected value.
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    EXPECT_EQ(r.value("row_count_ok", false), true);
    EXPECT_EQ(r.value("object_count_ok", false), true);
    EXPECT_EQ(r.value("source_table_count", -1), 3);
    EXPECT_EQ(r.value("restored_table_count", -1), 3);
    // This flag speaks of the closing trailer of a MySQL dump. For PostgreSQL it has to be absent
    // rather than true, as nothing of the kind was checked.
    EXPECT_FALSE(r.contains("dump_complete_ok"));
    EXPECT_EQ(r.value("backup_id", ""), "0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59");
    EXPECT_EQ(r.value("report_id", "").size(), 36u);
    // Nothing is left.
    EXPECT_EQ(pgLeftovers(name), "0");
    // The ledger lists the throwaway databases this agent made. An entry left after a finished run
    // would have a later sweep look for a database that is gone.
    auto own = ledgerNames(*a, kLedgerPostgres);
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(own->empty());
    // The dump is the only file in its directory: no copy was written.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_.path()), {}), 1);
    std::filesystem::remove(dump);
  }
}

// Partitions and inheritance children are tables of their own: a parent's
// count holds its own rows, as its dump does, on the live source and on the
// restored copy alike.
TEST_F(VerifyDBTest, PostgresLiveCountsHoldEachTablesOwnRowsAsItsDumpDoes) {
  CustomerPgDatabase db(uniqueName("vfy_fam_"));
  psqlOrFail(env_, db.name(), testing::kTableFamilies);
  auto a = agent();
  auto pre = pgPrecheck(*a, Context::background());
  ASSERT_TRUE(pre.ok()) << pre.error().message();
  // The counting query takes the server's major version, which the precheck above has found out.
  const auto live = postgresTableRowCountsWithMajor(Context::background(), env_, db.name(), pre->major);
  ASSERT_TRUE(live.ok()) << live.error().message();
  // The ten events show the point. An even g keeps the date 2025-06-01 and lands in events_2025;
  // an odd g moves 365 days on to 2026-06-01 and passes through events_2026 into events_2026_all.
  // That makes 5 and 5, with 0 for both partitioned tables, where a plain count on events would
  // say 10. Likewise vehicles has 2 rows of its own, not the 5 seen together with cars.
  EXPECT_EQ(*live, testing::tableFamiliesOwnRows());
  auto tables = countPostgresBaseTablesWithMajor(Context::background(), env_, db.name(), pre->major);
  ASSERT_TRUE(tables.ok()) << tables.error().message();

  const auto nativeDump = [&] { return nativePgDump(db.name()); };
  struct Case {
    const char* dump;
    std::function<std::string()> write;
    std::function<Result<wire::backupRowCountManifest>(const std::string&)> capture;
  };
  const auto plain = [](const std::string& path) {
    return rowcount::capturePostgresPlainSQLDumpRowCountManifest(path);
  };
  // pg_dump's plain output and the native engine's dump are both SQL text and share one reader;
  // the custom archive needs pg_restore to get at its contents.
  const Case cases[] = {
      {"pg_dump plain", [&] { return pgDump(db.name(), "plain"); }, plain},
      {"pg_dump custom", [&] { return pgDump(db.name(), "custom"); },
       [&](const std::string& path) {
         return rowcount::capturePostgresCustomDumpRowCountManifest(Context::background(), "pg_restore", path,
                                                                    env_.childEnvironment());
       }},
      {"native engine", nativeDump, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    const std::string dump = c.write();
    auto m = c.capture(dump);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->RowCounts, *live);
    EXPECT_EQ(m->TableCount, *tables);
    // The dump's counts are the source side and the live ones the restored side. The sum is 5 + 5
    // + 2 + 3 + 4 = 19; had inherited rows been counted again with their parents, it would be
    // larger.
    auto total = assertTableRowCountsCompleteness("PostgreSQL", m->RowCounts, *live);
    // Falls back to -1 so that a failed comparison shows its message instead of reading a value
    // that is not there.
    EXPECT_EQ(total.ok() ? *total : -1, testing::kTableFamiliesRows) << (total.ok() ? "" : total.error().message());

    const verifyResult r =
        doRestoreVerifyWithOptions(*a, Context::background(), {db.name(), "postgresql", std::nullopt}, dump, *m);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.details.ObjectCountOK, std::optional<bool>(true));
    EXPECT_EQ(r.details.RowCountOK, std::optional<bool>(true));
    EXPECT_EQ(r.details.RowsAsserted, testing::kTableFamiliesRows);
    std::filesystem::remove(dump);
  }
  EXPECT_EQ(pgLeftovers(db.name()), "0");
}

// What a database holds, for comparing two restores: every object of the
// user schemas (relations, constraints, indexes, sequences at their values,
// routines, triggers) and, per table, its rows counted and hashed.
std::string pgFingerprint(const dbclient::ToolEnvironment& env, const std::string& db) {
  // Each object becomes one line of text and the lines are sorted, so the order in which a restore
  // created them does not show. TOAST schemas are left out because the names in them carry object
  // ids that differ from one database to the next. Sequences contribute their last value, which
  // catches a restore that recreates a sequence without setting it.
  constexpr const char* kObjects =
      "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
      "SELECT format('rel %s.%s %s', n.nspname, c.relname, c.relkind) x FROM pg_class c JOIN pg_namespace n ON "
      "n.oid = c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE "
      "'pg_toast%' "
      "UNION ALL SELECT format('con %s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid)) FROM "
      "pg_constraint WHERE connamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace) "
      "UNION ALL SELECT format('idx %s', indexdef) FROM pg_indexes WHERE schemaname NOT IN ('pg_catalog', "
      "'information_schema') "
      "UNION ALL SELECT format('seq %s.%s %s', schemaname, sequencename, last_value) FROM pg_sequences "
      "UNION ALL SELECT format('fn %s', p.oid::regprocedure) FROM pg_proc p WHERE pronamespace NOT IN "
      "('pg_catalog'::regnamespace, 'information_schema'::regnamespace) "
      "UNION ALL SELECT format('trg %s %s', tgrelid::regclass, tgname) FROM pg_trigger WHERE NOT tgisinternal "
      "UNION ALL SELECT format('view %s %s', viewname, definition) FROM pg_views WHERE schemaname = 'public') o";
  std::string out = psqlOrFail(env, db, kObjects);
  const std::string tables = psqlOrFail(
      env, db,
      "SELECT string_agg(format('%I.%I', schemaname, tablename), E'\\n' ORDER BY schemaname, tablename) FROM "
      "pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')");
  size_t pos = 0;
  while (pos < tables.size()) {
    size_t lf = tables.find('\n', pos);
    // The last name has no line feed after it; treating the end of the text as one lets it be
    // handled like the others, after which `pos` is past the end and the loop stops.
    if (lf == std::string::npos) lf = tables.size();
    const std::string t = tables.substr(pos, lf - pos);
    pos = lf + 1;
    // ONLY keeps the rows of partitions and children out of their parent's line. The rows are
    // sorted as text before hashing, since parallel sessions may store them in another order. An
    // empty table has nothing to aggregate and would give NULL, which would swallow the whole
    // line; coalesce turns it into an empty string, leaving the count 0.
    out += "\n" + t + " " +
           psqlOrFail(env, db,
                      "SELECT count(*) || ' ' || coalesce(md5(string_agg(r::text, ',' ORDER BY r::text)), '') FROM "
                      "ONLY " +
                          t + " r");
  }
  return out;
}

// A dump restored by one session and by four gives the same database: the
// native engine's plain dump (as written and compressed) with its table
// data on four sessions, and a custom archive by pg_restore --jobs.
TEST_F(VerifyDBTest, SerialAndParallelRestoresOfADumpGiveTheSameDatabase) {
  // One database with partitions and inheritance children, where the
  // constraints stay on one session, and one without, where they spread.
  CustomerPgDatabase families(uniqueName("par_pg_"));
  CustomerPgDatabase flat(uniqueName("par_flat_"));
  psqlOrFail(env_, families.name(), testing::kTableFamilies);
  // Both databases get the same tables, so a difference between their cases comes from the
  // partitions and inheritance children alone.
  for (const CustomerPgDatabase* db : {&families, &flat}) {
    // The data is picked to hurt a careless restore: tabs, line breaks and backslashes that COPY
    // has to escape, a value \. that looks like the end of COPY data, quotes inside a table name,
    // and a generated column that must not be loaded. The sequence is set to 1000 although 500
    // rows used it, so a restore that merely derives it from the rows is found out.
    psqlOrFail(env_, db->name(),
               "CREATE SCHEMA shop; CREATE TABLE shop.parent (id serial PRIMARY KEY, name text UNIQUE);"
               "CREATE TABLE shop.child (id bigint PRIMARY KEY, parent_id int REFERENCES shop.parent (id), note text,"
               "  qty int CHECK (qty >= 0), twice bigint GENERATED ALWAYS AS (id * 2) STORED,"
               "  CONSTRAINT note_once UNIQUE (note, qty));"
               "INSERT INTO shop.parent (name) SELECT 'p' || g FROM generate_series(1, 500) g;"
               "INSERT INTO shop.child SELECT g, 1 + g % 500, E'line\\nbreak \\\\ tab\\t' || g, g % 7 FROM "
               "generate_series(1, 30000) g;"
               "CREATE INDEX ON shop.child (note); CREATE INDEX ON shop.child (qty, id); CREATE INDEX ON shop.parent "
               "(lower(name));"
               "CREATE TABLE \"odd \"\"name\"\"\" (v text PRIMARY KEY); INSERT INTO \"odd \"\"name\"\"\" VALUES "
               "('a'), (E'\\\\.');"
               "CREATE TABLE empty_one (x int);"
               "CREATE VIEW child_count AS SELECT count(*) FROM shop.child;"
               "CREATE FUNCTION shop.touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$;"
               "CREATE TRIGGER touch BEFORE INSERT ON shop.child FOR EACH ROW EXECUTE FUNCTION shop.touch();"
               "SELECT setval('shop.parent_id_seq', 1000);");
  }

  const auto nativeDump = [&](const std::string& db) {
    const std::string path = nativePgDump(db);
    auto text = platform::fs::read_file(path, size_t{1} << 30);
    // Checks that the dump opens with the marker of the native engine. Without it, a case meant
    // for the parallel road could be a plain script that is replayed in order.
    EXPECT_THAT(text.ok() ? *text : "", StartsWith(std::string(kNativePostgresDumpHead)));
    return path;
  };
  const auto compressed = [&](const std::string& db) {
    const std::string plain = nativeDump(db);
    // --rm deletes the uncompressed file, which keeps the dump the one entry in the directory.
    auto done = runTool(env_, {"zstd", "-q", "--rm", "-o", plain + ".zst", plain});
    EXPECT_TRUE(done.ok()) << done.error().message();
    return plain + ".zst";
  };
  // A dump file as the agent's pipeline stores it: zstd frames that state
  // their size, which a restore on several sessions reads where they lie.
  const auto framed = [&](const std::string& plain) {
    auto text = platform::fs::read_file(plain, size_t{1} << 30);
    EXPECT_TRUE(text.ok());
    std::filesystem::remove(plain);
    platform::io::StringWriter stored;
    link::consoleConfig cfg;
    cfg.compression = "zstd";
    link::consoleConfigStore config;
    config.apply(cfg);
    auto pack = config.compressionFilter(2);
    EXPECT_TRUE(pack.ok());
    if (pack.ok() && text.ok()) {
      // `process` may hold data back until a frame is full; `finish` writes out the rest. Leaving
      // it out would cut off the end of the dump.
      EXPECT_TRUE((*pack)->process(*text, stored).ok());
      EXPECT_TRUE((*pack)->finish(stored).ok());
    }
    // Confirms that the stored stream can be read in several places at once. Otherwise the case
    // would quietly test the road that has to unpack first.
    EXPECT_TRUE(platform::io::ParallelZstdDecoder::spreads(stored.str()));
    return work_.write(std::filesystem::path(plain).filename().string() + ".zst", stored.str());
  };
  // `dump` is more than a label. Names that start with "native" take the parallel native road with
  // its extra split run, and among those a name ending in "by the agent" is also checked for a
  // plain copy. Renaming a case can therefore change what it tests.
  struct Case {
    const char* dump;
    const CustomerPgDatabase& source;
    std::function<std::string(const std::string&)> write;
  };
  const Case cases[] = {
      {"native engine", families, nativeDump},
      {"native engine, zstd", families, compressed},
      {"native engine, zstd frames by the agent", families,
       [&](const std::string& db) { return framed(nativeDump(db)); }},
      // Not the engine's own: replayed in order whatever the sessions.
      {"pg_dump plain, zstd frames by the agent", flat,
       [&](const std::string& db) { return framed(pgDump(db, "plain")); }},
      {"native engine, no table families", flat, nativeDump},
      {"pg_dump custom", families, [&](const std::string& db) { return pgDump(db, "custom"); }},
      // The tool road's archive, uncompressed inside the agent's zstd or
      // gzip stream.
      {"pg_dump custom, zstd by the agent", families, [&](const std::string& db) { return toolRoadDump(db, "zstd"); }},
      {"pg_dump custom, gzip by the agent", flat, [&](const std::string& db) { return toolRoadDump(db, "gzip"); }},
  };
  auto a = agent();
  auto pre = pgPrecheck(*a, Context::background());
  ASSERT_TRUE(pre.ok()) << pre.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    const std::string source = pgFingerprint(env_, c.source.name());
    // A guard on the comparison itself: two empty fingerprints would be equal too, so the large
    // table must show up with its 30000 rows.
    ASSERT_THAT(source, HasSubstr("shop.child 30000 "));
    const std::string dump = c.write(c.source.name());
    const bool native = std::string_view(c.dump).starts_with("native");
    std::map<std::string, std::string> restored;
    // Four sessions, and for the native dumps also with every table larger
    // than its share split by rows over several sessions.
    for (const std::string run : {"1", "4", "4 split"}) {
      if (run == "4 split" && !native) continue;
      SCOPED_TRACE(run);
      const int jobs = run == "1" ? 1 : 4;
      // The suffixes _j1, _j4 and _j4s keep the targets of the three runs apart, as the two runs
      // with four sessions would otherwise share a name.
      CustomerPgDatabase into(c.source.name() + "_j" + std::to_string(jobs) + (run == "4 split" ? "s" : ""));
      if (jobs > 1 && native) {
        platform::base::testing::LogCapture logs;
        restoreLeftovers leftovers;
        // The last run lowers the size from which a table is split from `kSplitTableFrom` to 1,
        // which makes splitting happen on tables of test size. The result tells whether the data
        // went to parallel sessions at all; false is not an error, so it is checked on its own.
        auto parallel = restoreNativePostgresDump(*a, Context::background(), into.name(), dump, pre->major, jobs,
                                                  std::nullopt, run == "4 split" ? 1 : kSplitTableFrom, &leftovers);
        ASSERT_TRUE(parallel.ok()) << parallel.error().message();
        EXPECT_TRUE(*parallel) << "the native dump's data went to parallel sessions";
        // The agent's frames are read where they lie: no plain copy as
        // large as the data was written beside them.
        if (std::string_view(c.dump).ends_with("by the agent")) {
          // Counted while `leftovers` is still in scope, so a copy whose removal is left for later
          // would be seen here.
          EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_.path()), {}), 1)
              << "a plain copy was written";
        }
        // The restore says in its log how many tables it split. A line reading "(0 split by rows)"
        // does not count, so `split` turns true on a nonzero number only. The comparison works
        // both ways: the run with the usual threshold must not have split anything.
        bool split = false;
        for (const auto& l : logs.lines()) {
          split = split || (l.find(" split by rows)") != std::string::npos && l.find("(0 split") == std::string::npos);
        }
        EXPECT_EQ(split, run == "4 split");
      } else {
        // The general entry point serves the run with one session, and for dumps that are not
        // native also the run with four, where it is left to pick the way of restoring by itself.
        auto done = restorePostgresDump(*a, Context::background(), into.name(), dump, pre->major, jobs);
        ASSERT_TRUE(done.ok()) << done.error().message();
      }
      restored[run] = pgFingerprint(env_, into.name());
    }
    // The serial restore is held against the source first, then the others against the serial one.
    // A failure thus tells whether restoring as such loses something or just the use of several
    // sessions.
    EXPECT_EQ(restored["1"], source);
    EXPECT_EQ(restored["4"], restored["1"]);
    if (native) EXPECT_EQ(restored["4 split"], restored["1"]);
    // With the dump deleted, anything still in the directory was left by a restore, and the next
    // case starts from an empty one.
    std::filesystem::remove(dump);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_.path()), {}), 0) << "no unpacked copy stays";
  }
}

// pg_restore --jobs deadlocks now and then on a plain index of a two-level
// partition tree that a foreign key references (two workers attach the
// index's partitions, or one attaches while the key is checked, at two
// levels at once), and now and then checks the foreign key before the
// tree's key has all its partitions. Every parallel restore of such an
// archive must come out as the serial one does.
TEST_F(VerifyDBTest, ParallelRestoresOfAPartitionTreeWithAnIndexAllComplete) {
  CustomerPgDatabase db(uniqueName("par_tree_"));
  // Two hash partitions, each split again into two ranges, put hp_v on seven tables at three
  // levels. The referencing rows are valid because g = 1 gives the key (1, 1) and g = 2 gives (2,
  // 2).
  psqlOrFail(env_, db.name(),
             "CREATE SCHEMA shapes;"
             "CREATE TABLE shapes.hp (id int NOT NULL, sub int NOT NULL, v text, PRIMARY KEY (id, sub)) "
             "PARTITION BY HASH (id);"
             "CREATE TABLE shapes.hp_0 PARTITION OF shapes.hp FOR VALUES WITH (MODULUS 2, REMAINDER 0) "
             "PARTITION BY RANGE (sub);"
             "CREATE TABLE shapes.hp_0_lo PARTITION OF shapes.hp_0 FOR VALUES FROM (MINVALUE) TO (10);"
             "CREATE TABLE shapes.hp_0_hi PARTITION OF shapes.hp_0 FOR VALUES FROM (10) TO (MAXVALUE);"
             "CREATE TABLE shapes.hp_1 PARTITION OF shapes.hp FOR VALUES WITH (MODULUS 2, REMAINDER 1) "
             "PARTITION BY RANGE (sub);"
             "CREATE TABLE shapes.hp_1_lo PARTITION OF shapes.hp_1 FOR VALUES FROM (MINVALUE) TO (10);"
             "CREATE TABLE shapes.hp_1_hi PARTITION OF shapes.hp_1 FOR VALUES FROM (10) TO (MAXVALUE);"
             "INSERT INTO shapes.hp SELECT g, g % 20, 'v' || g FROM generate_series(1, 200) g;"
             "CREATE TABLE shapes.hp_ref (id int, sub int, FOREIGN KEY (id, sub) REFERENCES shapes.hp);"
             "INSERT INTO shapes.hp_ref VALUES (1, 1), (2, 2);"
             "CREATE INDEX hp_v ON shapes.hp (v);");
  const std::string dump = pgDump(db.name(), "custom");
  auto a = agent();
  auto pre = pgPrecheck(*a, Context::background());
  ASSERT_TRUE(pre.ok()) << pre.error().message();

  std::string serial;
  {
    CustomerPgDatabase into(db.name() + "_s");
    auto done = restorePostgresDump(*a, Context::background(), into.name(), dump, pre->major, 1);
    ASSERT_TRUE(done.ok()) << done.error().message();
    serial = pgFingerprint(env_, into.name());
  }
  // The serial result becomes the yardstick for the rounds below, so it has to equal the source
  // before it is used as one.
  ASSERT_EQ(serial, pgFingerprint(env_, db.name()));
  // Makes sure the two objects in question, an index on the lowest level and the foreign key, are
  // part of the fingerprint. If they were missing from it, the rounds would prove nothing about
  // them.
  ASSERT_THAT(serial, HasSubstr("idx CREATE INDEX hp_1_hi_v_idx ON shapes.hp_1_hi USING btree (v)"));
  ASSERT_THAT(serial, HasSubstr("con shapes.hp_ref hp_ref_id_sub_fkey"));
  // The conflict depends on timing, so a single parallel restore could pass by luck. Twenty
  // rounds, each into a database of its own, make a broken recovery far more likely to show.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    CustomerPgDatabase into(db.name() + "_p" + std::to_string(i));
    auto done = restorePostgresDump(*a, Context::background(), into.name(), dump, pre->major, 4);
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(*done, "");
    EXPECT_EQ(pgFingerprint(env_, into.name()), serial);
    // An attach applied again leaves the index of every level valid.
    EXPECT_EQ(psqlOrFail(env_, into.name(), "SELECT count(*) FROM pg_index WHERE NOT indisvalid"), "0");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_.path()), {}), 1) << "only the dump stays";
}

TEST_F(VerifyDBTest, PostgresMismatchesAndRefusals) {
  CustomerPgDatabase db(uniqueName("vfy_pgm_"));
  psqlOrFail(env_, db.name(), "CREATE TABLE a (x int); INSERT INTO a VALUES (1), (2);");
  const std::string dump = pgDump(db.name(), "custom");
  auto a = agent();
  // The engine is spelled "postgres" here and "postgresql" in other tests; both lead to the same
  // verification.
  const link::DatabaseInfo info{db.name(), "postgres", std::nullopt};

  // The baseline names a table the dump does not hold. The number of tables is compared first, so
  // the run ends with 2 against 1 and the row flag stays unset: that check was not reached, which
  // is different from having failed.
  wire::backupRowCountManifest more = wire::rowCountManifestOf(
      {{wire::postgresTableKey("public", "a"), 2}, {wire::postgresTableKey("public", "gone"), 1}});
  verifyResult r = doRestoreVerifyWithOptions(*a, Context::background(), info, dump, more);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "PostgreSQL table count mismatch: source=2 restored=1");
  EXPECT_EQ(r.details.ObjectCountOK, std::optional<bool>(false));
  EXPECT_FALSE(r.details.RowCountOK.has_value());

  // Now the number of tables agrees and the rows do not: the manifest claims 3 where the dump
  // restores 2, which brings the comparison to the row check.
  wire::backupRowCountManifest rows = wire::rowCountManifestOf({{wire::postgresTableKey("public", "a"), 3}});
  r = doRestoreVerifyWithOptions(*a, Context::background(), info, dump, rows);
  EXPECT_EQ(r.message, "PostgreSQL table public.a row count mismatch: source=3 restored=2");
  EXPECT_EQ(r.details.RowCountOK, std::optional<bool>(false));

  // Without a baseline: passes, completeness not determined.
  r = doRestoreVerifyWithOptions(*a, Context::background(), info, dump, std::nullopt);
  EXPECT_TRUE(r.ok) << r.message;
  // The rows of the restored copy are counted even without a manifest; there is just nothing to
  // hold them against.
  EXPECT_EQ(r.details.RowsAsserted, 2);
  EXPECT_FALSE(r.details.ObjectCountOK.has_value());

  // A plain dump that would run a shell command is refused before psql
  // sees the command.
  const std::string mark = work_.path() + "/ran";
  const std::string evil = work_.write(
      "evil.sql", "CREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n\\! touch " + mark + "\nSELECT 1;\n");
  r = doRestoreVerifyWithOptions(*a, Context::background(), info, evil, std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, StartsWith("restore failed: restore refused: psql meta-command at line 3"));
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(pgLeftovers(db.name()), "0");

  // A failing statement early in a large plain dump: psql's own words,
  // not the broken pipe of the rest of the dump.
  std::string large = "CREATE TABLE t (a int);\nINSERT INTO nowhere VALUES (1);\nCOPY t (a) FROM stdin;\n";
  for (int i = 0; i < 400000; ++i) large += std::to_string(i) + "\n";
  large += "\\.\n";
  r = doRestoreVerifyWithOptions(*a, Context::background(), info, work_.write("failing.sql", large), std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, StartsWith("restore failed: psql restore: exit status 3: "));
  EXPECT_THAT(r.message, HasSubstr("relation \"nowhere\" does not exist"));

  // A role that may not create databases creates nothing.
  const std::string role = uniqueName("vfy_role_");
  ASSERT_TRUE(test::server_exec(CustomerPgDatabase::serverURL(), "CREATE ROLE " + role + " LOGIN").ok());
  dbclient::ToolEnvironment weak = env_;
  weak.entries = platform::proc::env_with(std::move(weak.entries), "PGUSER", role);
  // Without PGDATABASE the client would try a database named after the role, which does not exist,
  // and the run would fail on connecting instead of on the missing privilege.
  weak.entries = platform::proc::env_with(std::move(weak.entries), "PGDATABASE", "postgres");
  auto w = agent(weak);
  r = doRestoreVerifyWithOptions(*w, Context::background(), info, dump, std::nullopt);
  EXPECT_EQ(r.message, "PGUSER lacks CREATEDB privilege; cannot run verify-restore");
  // The refusal comes before a name is entered in the ledger, so nothing is recorded for a later
  // sweep.
  auto own = ledgerNames(*w, kLedgerPostgres);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->empty());
  (void)test::server_exec(CustomerPgDatabase::serverURL(), "DROP ROLE IF EXISTS " + role);

  // Tables that were empty at backup time restore empty: with a matching
  // manifest that passes, without one it does not.
  CustomerPgDatabase empty(uniqueName("vfy_pge_"));
  psqlOrFail(env_, empty.name(), "CREATE TABLE e (x int);");
  const std::string emptyDump = pgDump(empty.name(), "custom");
  const link::DatabaseInfo emptyInfo{empty.name(), "postgres", std::nullopt};
  // The same empty restore is judged in two ways. A manifest stating 0 rows for the table makes
  // emptiness the expected result; with no manifest, a database full of empty tables cannot be
  // told from one whose data got lost.
  r = doRestoreVerifyWithOptions(*a, Context::background(), emptyInfo, emptyDump,
                                 wire::rowCountManifestOf({{wire::postgresTableKey("public", "e"), 0}}));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "all 1 user base table(s) empty, as in the backup-time manifest");
  r = doRestoreVerifyWithOptions(*a, Context::background(), emptyInfo, emptyDump, std::nullopt);
  EXPECT_EQ(r.message, "restored database has 1 user base table(s) but all are empty (0 rows)");

  // Without a key or provider nothing is tried.
  auto bare = agent();
  // An agent like the others except that its key is empty and no key service is set. The refusal
  // names the missing key, although the dump itself verified well above.
  bare->encryption = std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, "", crypto::StreamVersion::V3);
  r = doRestoreVerifyWithOptions(*bare, Context::background(), info, dump, std::nullopt);
  EXPECT_EQ(r.message, "encryption key not configured; cannot verify stored (encrypted) backup");
}

// Two verifications came to the same answer, every reported part of it.
void expectSameVerdict(const verifyResult& got, const verifyResult& want) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.details.RowsAsserted, want.details.RowsAsserted);
  // The flags are optional, and comparing them as such also requires both runs to agree on which
  // checks were not made.
  EXPECT_EQ(got.details.DumpCompleteOK, want.details.DumpCompleteOK);
  EXPECT_EQ(got.details.ObjectCountOK, want.details.ObjectCountOK);
  EXPECT_EQ(got.details.RowCountOK, want.details.RowCountOK);
  EXPECT_EQ(got.details.SourceTableCount, want.details.SourceTableCount);
  EXPECT_EQ(got.details.RestoredTableCount, want.details.RestoredTableCount);
}

// The proof of a restored database on several sessions finds what one
// statement on one session finds: the same exact counts, the same
// assertion, and for a whole verification the same verdict and flags,
// with a matching baseline and with a wrong one.
TEST_F(VerifyDBTest, ProofsOnSeveralSessionsFindWhatOneSessionFinds) {
  std::string manyTables;
  for (int i = 0; i < 11; ++i) {
    // The rows shrink as the filler grows: t0 has 50 * 11 + 0 = 550 rows with no filler, t1 has
    // 501, and so on down to 60 rows of 100 characters in t10. No two tables have the same count,
    // so a number credited to the wrong table would be noticed.
    manyTables += strf(
        "CREATE TABLE t%d (a int, pad text); INSERT INTO t%d SELECT g, repeat('x', %d) FROM "
        "generate_series(1, %d) g;",
        i, i, 10 * i, 50 * (11 - i) + i);
  }
  struct Case {
    const char* name;
    std::string sql;
  };
  // The odd names aim at quoting and at splitting of results: a quote, a dot, letters outside
  // ASCII, and a | as used between the fields of the encoded counts. The last two cases leave a
  // session with nothing to find, or no table to work on at all.
  const Case cases[] = {
      {"partitions and inheritance children", testing::kTableFamilies},
      {"odd names, an empty table, more tables than sessions",
       manyTables + "CREATE SCHEMA \"odd name\"; CREATE TABLE \"odd name\".\"t.x|y\" (a int);"
                    "INSERT INTO \"odd name\".\"t.x|y\" VALUES (1), (2); CREATE TABLE \"it's\" (a int);"
                    "CREATE TABLE \"Ünï\" (a int); INSERT INTO \"Ünï\" VALUES (7);"},
      {"only empty tables", "CREATE TABLE e1 (x int); CREATE TABLE e2 (x int);"},
      {"no tables", "CREATE VIEW v AS SELECT 1 AS one;"},
  };
  auto a = agent();
  const Context ctx = Context::background();
  auto pre = pgPrecheck(*a, ctx);
  ASSERT_TRUE(pre.ok()) << pre.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomerPgDatabase db(uniqueName("vfy_sess_"));
    psqlOrFail(env_, db.name(), c.sql);
    // These two results come from the functions that take no number of sessions, and are the
    // reference for each run below.
    const auto counts = postgresTableRowCountsWithMajor(ctx, env_, db.name(), pre->major);
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    const auto data = assertRestoredDataWithMajor(*a, ctx, db.name(), pre->major);
    ASSERT_TRUE(data.ok()) << data.error().message();
    // The numbers cover a single session, uneven shares, and with 8 more sessions than tables: the
    // partition case has 7 tables and the later ones 2 and 0, so some sessions get no work.
    for (int sessions : {1, 2, 3, 8}) {
      SCOPED_TRACE(sessions);
      const restoredProof proof = provePostgresRestore(*a, ctx, db.name(), pre->major, sessions);
      ASSERT_TRUE(proof.counts.ok()) << proof.counts.error().message();
      ASSERT_TRUE(proof.data.ok()) << proof.data.error().message();
      EXPECT_EQ(*proof.counts, *counts);
      EXPECT_EQ(proof.data->tables, data->tables);
      EXPECT_EQ(proof.data->anyRow, data->anyRow);
    }

    const std::string dump = pgDump(db.name(), "custom");
    auto m = rowcount::capturePostgresCustomDumpRowCountManifest(ctx, "pg_restore", dump, env_.childEnvironment());
    ASSERT_TRUE(m.ok()) << m.error().message();
    wire::backupRowCountManifest wrong = *m;
    // Raising the last table's count by one makes a baseline that fails on rows. Where there are
    // no tables there is nothing to raise, and the wrong baseline then equals the right one, which
    // does no harm as just sameness is compared.
    if (!wrong.RowCounts.empty()) wrong.RowCounts.rbegin()->second += 1;
    // The table count is kept in step with the map, so the run gets past the first check and fails
    // on the rows as intended.
    wrong.TableCount = static_cast<int64_t>(wrong.RowCounts.size());
    for (const auto& baseline :
         {std::optional<wire::backupRowCountManifest>(*m), std::optional<wire::backupRowCountManifest>(wrong),
          std::optional<wire::backupRowCountManifest>()}) {
      std::map<int, verifyResult> got;
      for (int jobs : {1, 4}) {
        // Runs the whole verification from the dump, with the number of jobs as the one thing that
        // differs. Whether the verdict is a pass is not asserted here, just that both runs reach
        // the same one.
        got[jobs] = doPostgresRestoreVerifyWithOptions(*a, ctx, db.name(), dump, baseline, jobs);
      }
      expectSameVerdict(got[4], got[1]);
    }
    std::filesystem::remove(dump);
    EXPECT_EQ(pgLeftovers(db.name()), "0");
  }
}

// The same for MariaDB, against each table counted on its own.
TEST_F(VerifyDBTest, MariaDBProofsOnSeveralSessionsFindWhatOneSessionFinds) {
  std::string manyTables;
  for (int i = 0; i < 11; ++i) {
    // MariaDB has no generate_series; the built-in seq_1_to_N tables supply the numbers. The row
    // counts follow the same rule as in the PostgreSQL test, from 550 in t0 down to 60 in t10.
    manyTables +=
        strf("CREATE TABLE t%d (a INT, pad TEXT); INSERT INTO t%d SELECT seq, REPEAT('x', %d) FROM seq_1_to_%d;", i, i,
             10 * i, 50 * (11 - i) + i);
  }
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"odd names, an empty table, more tables than sessions",
       manyTables + "CREATE TABLE `t.x``y` (a INT); INSERT INTO `t.x``y` VALUES (1), (2); CREATE TABLE `it's` (a INT);"
                    "CREATE TABLE `Ünï` (a INT); INSERT INTO `Ünï` VALUES (7);"},
      {"a MERGE table and the tables it unites",
       "CREATE TABLE m_1 (id INT NOT NULL) ENGINE=MyISAM; CREATE TABLE m_2 (id INT NOT NULL) ENGINE=MyISAM;"
       "CREATE TABLE a_all (id INT NOT NULL) ENGINE=MRG_MyISAM UNION=(m_1, m_2) INSERT_METHOD=LAST;"
       "INSERT INTO m_1 VALUES (1), (2); INSERT INTO m_2 VALUES (3);"},
      {"only empty tables", "CREATE TABLE e1 (x INT); CREATE TABLE e2 (x INT);"},
      {"no tables", "CREATE VIEW v AS SELECT 1 AS one;"},
  };
  auto a = agent();
  const Context ctx = Context::background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomerMariaDBDatabase db(uniqueName("vfy_msess_"));
    mariadbOrFail(env_, db.name(), c.sql);
    auto tables = listMySQLBaseTables(ctx, env_, db.name());
    ASSERT_TRUE(tables.ok()) << tables.error().message();
    rowCounts want;
    for (const std::string& t : *tables) {
      // A MERGE table shows the rows of m_1 and m_2, so COUNT(*) would answer 3. Those rows are
      // counted where they are stored, hence 0 here; adding them again would give a total of 6 for
      // 3 rows.
      const bool merge = t == "a_all";
      want[t] = merge ? 0 : std::stoll(mariadbOrFail(env_, db.name(), "SELECT COUNT(*) FROM " + mariadbIdentifier(t)));
    }
    const auto data = assertMySQLRestoredData(*a, ctx, db.name());
    ASSERT_TRUE(data.ok()) << data.error().message();
    for (int sessions : {1, 2, 3, 8}) {
      SCOPED_TRACE(sessions);
      // The expected counts above were taken table by table, so a mistake in the joint counting
      // cannot hide by being made on both sides.
      const restoredProof proof = proveMySQLRestore(*a, ctx, db.name(), sessions);
      ASSERT_TRUE(proof.counts.ok()) << proof.counts.error().message();
      ASSERT_TRUE(proof.data.ok()) << proof.data.error().message();
      EXPECT_EQ(*proof.counts, want);
      EXPECT_EQ(proof.data->tables, data->tables);
      EXPECT_EQ(proof.data->anyRow, data->anyRow);
    }

    const std::string dump = nativeMariaDBDump(db.name());
    auto m = rowcount::captureMySQLDumpRowCountManifest(dump);
    ASSERT_TRUE(m.ok()) << m.error().message();
    wire::backupRowCountManifest wrong = *m;
    if (!wrong.RowCounts.empty()) wrong.RowCounts.rbegin()->second += 1;
    for (const auto& baseline :
         {std::optional<wire::backupRowCountManifest>(*m), std::optional<wire::backupRowCountManifest>(wrong),
          std::optional<wire::backupRowCountManifest>()}) {
      std::map<int, verifyResult> got;
      for (int jobs : {1, 4}) {
        // As for PostgreSQL, the right, the raised and the absent baseline are each tried with one
        // job and with four, and the verdicts compared.
        got[jobs] = doMySQLRestoreVerifyWithOptions(*a, ctx, db.name(), dump, baseline, jobs);
      }
      expectSameVerdict(got[4], got[1]);
    }
    std::filesystem::remove(dump);
    EXPECT_EQ(myLeftovers(db.name()), "0");
  }
}

// A drill's time ends when the restore is proven, or has failed its proof:
// the throwaway database is still there then, and dropped right after.
TEST_F(VerifyDBTest, TheThrowawayIsDroppedAfterTheProofWasTimed) {
  CustomerPgDatabase pg(uniqueName("vfy_tpg_"));
  psqlOrFail(env_, pg.name(), "CREATE TABLE a (x int); INSERT INTO a VALUES (1), (2);");
  CustomerMariaDBDatabase my(uniqueName("vfy_tmy_"));
  mariadbOrFail(env_, my.name(), "CREATE TABLE a (x INT); INSERT INTO a VALUES (1), (2);");
  // -k keeps the uncompressed file. That matters for the MariaDB dumps, whose three cases write to
  // the same path: the plain file is a case of its own and is read after its compressed versions
  // were made.
  const auto zstd = [&](const std::string& path) {
    auto done = runTool(env_, {"zstd", "-q", "-k", "-o", path + ".zst", path});
    EXPECT_TRUE(done.ok()) << done.error().message();
    return path + ".zst";
  };
  const auto gzip = [&](const std::string& path) {
    auto done = runTool(env_, {"gzip", "-q", "-k", path});
    EXPECT_TRUE(done.ok()) << done.error().message();
    return path + ".gz";
  };
  // Made ahead of the table because its path is needed twice, as the dump and as the stem of the
  // unpacked copy's name.
  const std::string tool = toolRoadDump(pg.name(), "zstd");
  const link::DatabaseInfo pgInfo{pg.name(), "postgresql", std::nullopt};
  const link::DatabaseInfo myInfo{my.name(), "mariadb", std::nullopt};
  struct Case {
    const char* name;
    const link::DatabaseInfo& db;
    std::string dump;
    std::string table;
    std::string unpacked;  // the copy restored by several sessions, if any
  };
  const Case cases[] = {
      {"PostgreSQL custom archive", pgInfo, pgDump(pg.name(), "custom"), wire::postgresTableKey("public", "a"), ""},
      {"PostgreSQL compressed custom archive", pgInfo, tool, wire::postgresTableKey("public", "a"), tool + ".archive"},
      // A zstd frame that states its size is read where it lies; gzip is
      // unpacked first.
      {"PostgreSQL native dump in a sized zstd frame", pgInfo, zstd(nativePgDump(pg.name())),
       wire::postgresTableKey("public", "a"), ""},
      {"PostgreSQL gzip native dump", pgInfo, gzip(nativePgDump(pg.name())), wire::postgresTableKey("public", "a"),
       ".plain"},
      {"MariaDB native dump", myInfo, nativeMariaDBDump(my.name()), "a", ""},
      {"MariaDB native dump in a sized zstd frame", myInfo, zstd(nativeMariaDBDump(my.name())), "a", ""},
      {"MariaDB gzip native dump", myInfo, gzip(nativeMariaDBDump(my.name())), "a", ".plain"},
  };
  auto a = agent();
  for (const Case& c : cases) {
    // ".plain" stands for the dump's own path with that ending, which is not known until the dump
    // has been written. Another value is taken as a full path, and an empty one means that no copy
    // is expected.
    const std::string unpacked = c.unpacked == ".plain" ? c.dump + ".plain" : c.unpacked;
    const bool postgres = c.db.Engine == "postgresql";
    const auto leftovers = [&] { return postgres ? pgLeftovers(c.db.Name) : myLeftovers(c.db.Name); };
    // The dump holds 2 rows. A manifest with 2 is proven and one with 3 fails, and the order of
    // proof, timing and cleanup must be the same for both.
    for (const int64_t rows : {2, 3}) {
      SCOPED_TRACE(std::string(c.name) + (rows == 2 ? ", proven" : ", a row missing"));
      int calls = 0;
      std::string atProof;
      bool unpackedAtProof = false;
      // The callback marks the moment the drill's clock stops. It looks at the server and the disk
      // from inside the run, where the throwaway and an unpacked copy must still exist; once the
      // function has returned, both have to be gone. Dropping them earlier would add the cleanup
      // to the measured time.
      const verifyResult r =
          restoreStoredDump(*a, Context::background(), c.db, c.dump, wire::rowCountManifestOf({{c.table, rows}}), [&] {
            ++calls;
            atProof = leftovers();
            unpackedAtProof = !unpacked.empty() && std::filesystem::exists(unpacked);
          });
      EXPECT_EQ(r.ok, rows == 2) << r.message;
      // Exactly one call, also for the failed proof: with none the drill would have no end time,
      // and with two it would be unclear which one counts.
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(atProof, "1") << "the throwaway database stands while the proof is timed";
      EXPECT_EQ(leftovers(), "0");
      EXPECT_EQ(unpackedAtProof, !unpacked.empty()) << "an unpacked copy goes after the proof too";
      if (!unpacked.empty()) EXPECT_FALSE(std::filesystem::exists(unpacked));
    }
  }
}

// GTID_PURGED is a MySQL variable that MariaDB does not know, so the statement has to be left out
// for the restore to go through. The text stops short of the "Dump completed" line on purpose; a
// test adds it where it wants a complete dump. After both levels of escaping, the first item's
// name is a, one backslash, b.
const char* kMySQL8Dump =
    "-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)\n"
    "/*!40101 SET NAMES utf8mb4 */;\n"
    "SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\n"
    "SET @@SESSION.SQL_LOG_BIN= 0;\n"
    "\n"
    "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ '3e11fa47-71ca-11e1-9e33-c80aa9429562:1-42';\n"
    "\n"
    "CREATE TABLE `items` (`id` int, `name` varchar(20));\n"
    "INSERT INTO `items` VALUES (1,'a\\\\b'),(2,'c');\n"
    "CREATE TABLE `spare` (`id` int);\n"
    "SET @@SESSION.SQL_LOG_BIN = @MYSQLDUMP_TEMP_LOG_BIN;\n";

TEST_F(VerifyDBTest, MariaDBRestoresAMySQL8DumpWithoutItsGTIDStatement) {
  const std::string name = uniqueName("vfy_my_");
  const std::string dump = work_.write(name + ".sql", std::string(kMySQL8Dump) + "-- Dump completed on 2026-12-16\n");
  auto m = rowcount::captureMySQLDumpRowCountManifest(dump);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto a = agent();
  verifyResult r = doRestoreVerifyWithOptions(*a, Context::background(), {name, "mariadb", std::nullopt}, dump, *m);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.details.DumpCompleteOK, std::optional<bool>(true));
  EXPECT_EQ(r.details.RowCountOK, std::optional<bool>(true));
  // Both tables count, items with its two rows and the empty spare, which is why two tables and
  // two rows are expected.
  EXPECT_EQ(r.details.RestoredTableCount, std::optional<int64_t>(2));
  EXPECT_EQ(r.details.RowsAsserted, 2);
  EXPECT_EQ(myLeftovers(name), "0");

  // Cut short: refused before any schema exists.
  const std::string cut = work_.write(name + "-cut.sql", kMySQL8Dump);
  // Capturing begins after the successful restore, so the log lines of that run do not disturb the
  // count of zero below.
  platform::base::testing::LogCapture logs;
  // The manifest still fits this dump, since the rows are the same. The missing trailer is thus
  // the only reason for the refusal.
  r = doRestoreVerifyWithOptions(*a, Context::background(), {name, "mysql", std::nullopt}, cut, *m);
  EXPECT_EQ(r.message, "mysql dump completeness: missing \"-- Dump completed\" trailer");
  EXPECT_EQ(r.details.DumpCompleteOK, std::optional<bool>(false));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("target MySQL/MariaDB") != std::string::npos; }),
            0);
  // The flag must appear in the report as false; leaving it out would read as "not checked".
  EXPECT_THAT(restoreTestReport(r, {name, "mysql", std::nullopt}, "", 5, "id"),
              HasSubstr("\"dump_complete_ok\":false"));
}

// A system-versioned table holds rows like any table; a sequence holds
// none that the manifest counts; a MERGE table shows the rows of the tables
// it unites, which its dump writes with them, so its own count is none, as
// in the manifest, and each row is asserted once.
TEST_F(VerifyDBTest, MariaDBVerifiesEachTableKindByTheRowsItsDumpWrites) {
  // A FEDERATED table shows the rows of a table on another server (here
  // the same one, over TCP), which its dump leaves out.
  auto engines = dbclient::mysqlQuery(Context::background(), env_, "",
                                      "SELECT COUNT(*) FROM information_schema.engines WHERE engine = 'FEDERATED' AND "
                                      "support IN ('YES', 'DEFAULT')");
  ASSERT_TRUE(engines.ok()) << engines.error().message();
  // The plugin is loaded only when the engine is not there yet, because INSTALL SONAME fails for
  // one that is already installed.
  if (platform::text::trim_space(*engines) == "0") {
    auto installed = dbclient::mysqlQuery(Context::background(), env_, "", "INSTALL SONAME 'ha_federatedx'");
    ASSERT_TRUE(installed.ok()) << "the FEDERATED engine is needed: " << installed.error().message();
  }
  CustomerMariaDBDatabase remote(uniqueName("vfy_fed_"));
  mariadbOrFail(env_, remote.name(), "CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3);");
  // The FEDERATED table connects from the server back to itself over TCP, so its definition needs
  // the port as a number in the text.
  const char* port = std::getenv("PELLOMAR_TEST_MARIADB_PORT");
  ASSERT_NE(port, nullptr);
  // The table f would show the 3 rows of the remote t, but the dump has no INSERT for it. Its own
  // count is therefore none, and the case expects 2 tables with 1 row, not 4.
  const std::string federated = platform::base::strf(
      "CREATE TABLE `f` (`id` int NOT NULL, PRIMARY KEY (`id`)) ENGINE=FEDERATED "
      "CONNECTION='mysql://root@127.0.0.1:%s/%s/t';\n"
      "CREATE TABLE `own` (`id` int);\n"
      "INSERT INTO `own` (`id`) VALUES\n(1);\n",
      port, remote.name());
  struct Case {
    const char* name;
    std::string dump;
    int64_t tables, rows;
  } cases[] = {
      {"a versioned table and a sequence",
       "CREATE SEQUENCE `s` start with 1 minvalue 1 maxvalue 100 increment by 1 nocache nocycle ENGINE=InnoDB;\n"
       "CREATE TABLE `vt` (`id` int) WITH SYSTEM VERSIONING;\n"
       "SELECT SETVAL(`s`, 5, 0, 0);\n"
       "INSERT INTO `vt` (`id`) VALUES\n(1),\n(2);\n",
       1, 2},
      {"a MERGE table and the tables it unites",
       "CREATE TABLE `a_all` (`id` int NOT NULL) ENGINE=MRG_MyISAM UNION=(`m_1`,`m_2`) INSERT_METHOD=LAST;\n"
       "CREATE TABLE `m_1` (`id` int NOT NULL) ENGINE=MyISAM;\n"
       "CREATE TABLE `m_2` (`id` int NOT NULL) ENGINE=MyISAM;\n"
       "INSERT INTO `m_1` (`id`) VALUES\n(1),\n(2);\n"
       "INSERT INTO `m_2` (`id`) VALUES\n(3);\n",
       3, 3},
      {"a FEDERATED table beside one of its own", federated, 2, 1},
  };
  // In the first case the sequence adds neither a table nor a row, which leaves 1 and 2. In the
  // MERGE case a_all counts as a table but brings no rows, so 3 tables hold 2 + 1 = 3 rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = uniqueName("vfy_my_");
    // The trailer is added for each case because a dump without it is refused before anything is
    // restored.
    const std::string dump = work_.write(name + ".sql", c.dump + "\n-- Dump completed\n");
    auto m = rowcount::captureMySQLDumpRowCountManifest(dump);
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto a = agent();
    verifyResult r = doRestoreVerifyWithOptions(*a, Context::background(), {name, "mariadb", std::nullopt}, dump, *m);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.details.RowCountOK, std::optional<bool>(true));
    EXPECT_EQ(r.details.RestoredTableCount, std::optional<int64_t>(c.tables));
    EXPECT_EQ(r.details.RowsAsserted, c.rows);
    EXPECT_EQ(myLeftovers(name), "0");
  }
}

TEST_F(VerifyDBTest, SerialAndParallelRestoresOfANativeMariaDBDumpGiveTheSameDatabase) {
  CustomerMariaDBDatabase source(uniqueName("par_my_"));
  mariadbOrFail(env_, source.name(), native::fixtures::kMySQLFixture);
  // Rows in several batches, a child before its parent in the dump, a key
  // value 0 that only NO_AUTO_VALUE_ON_ZERO keeps, a unique key, a
  // sequence.
  mariadbOrFail(env_, source.name(),
                "SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO';"
                "CREATE TABLE parent (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40) UNIQUE) ENGINE=InnoDB;"
                "CREATE TABLE child (id BIGINT PRIMARY KEY, parent_id INT, note TEXT, qty INT, KEY (qty),"
                "  CONSTRAINT fk FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE CASCADE) ENGINE=InnoDB;"
                "INSERT INTO parent VALUES (0, 'zero');"
                "INSERT INTO parent (name) SELECT CONCAT('p', seq) FROM seq_1_to_500;"
                "INSERT INTO child SELECT seq, seq % 501, CONCAT('line;', seq, ' -- ''q'' \\\\ `b`\\n/*'), "
                "seq % 7 FROM seq_1_to_30000;"
                "CREATE SEQUENCE s2 START WITH 100; SELECT NEXTVAL(s2);");
  // The notes carry a semicolon, a comment start, quotes, a backslash and a line break, each of
  // which could mislead code that cuts the dump into statements. `seq % 501` runs from 0 to 500,
  // so some children point at parent 0: were that key replaced by a generated one on the way, they
  // would lose their parent.
  const std::string want = mariadbFingerprint(source.name());
  ASSERT_THAT(want, HasSubstr("30000 rows"));
  const std::string plain = nativeMariaDBDump(source.name());
  // Kept in memory because the framed, the older and the deliberately wrong dump below are all
  // made from this same text.
  auto text = platform::fs::read_file(plain, size_t{1} << 30);
  ASSERT_TRUE(text.ok());
  for (const std::vector<std::string>& pack :
       {std::vector<std::string>{"zstd", "-q", "-k", "-o", plain + ".zst", plain},
        std::vector<std::string>{"gzip", "-k", plain}}) {
    auto done = runTool(env_, pack);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  // As the agent's pipeline stores it: frames that state their size, read
  // where they lie.
  const std::string framed = plain + ".frames.zst";
  {
    // Asks for frames of an eighth of `kZstdFrameSize`, and the check on `spreads` then confirms
    // that the result can be read in pieces. With a stream that cannot, the case would not reach
    // the road it is meant for.
    auto pack = platform::io::ZstdFilter::create(3, 2, platform::io::kZstdFrameSize / 8);
    ASSERT_TRUE(pack.ok());
    platform::io::StringWriter stored;
    ASSERT_TRUE((*pack)->process(*text, stored).ok() && (*pack)->finish(stored).ok());
    ASSERT_TRUE(platform::io::ParallelZstdDecoder::spreads(stored.str()));
    work_.write(std::filesystem::path(framed).filename().string(), stored.str());
  }
  // The same dump as the engine wrote it before it marked the end of the
  // rows: replayed serially, with the same result.
  std::string old = *text;
  const std::string mark = "--\n" + std::string(kMySQLDumpTableDataEnd) + "\n--\n\n";
  // Needed before the erase: with the mark not found, `erase` would be given npos and throw
  // instead of failing with a clear message.
  ASSERT_NE(old.find(mark), std::string::npos);
  old.erase(old.find(mark), mark.size());
  const std::string before = work_.write(source.name() + "-old.sql", old);

  auto a = agent();
  const Context ctx = Context::background();
  for (const std::string& dump : {plain, plain + ".zst", plain + ".gz", framed}) {
    SCOPED_TRACE(dump);
    std::map<int, std::string> got;
    for (int jobs : {1, 4}) {
      CustomerMariaDBDatabase into(uniqueName("par_my_into_"));
      if (jobs > 1) {
        restoreLeftovers leftovers;
        // The parallel road is called directly so that its answer can be seen. The general entry
        // point reports success or failure but not which way the rows took.
        auto went = restoreNativeMySQLDump(*a, ctx, into.name(), dump, jobs, std::nullopt, &leftovers);
        ASSERT_TRUE(went.ok()) << went.error().message();
        EXPECT_TRUE(*went) << "the rows went to parallel sessions";
        if (dump == framed) EXPECT_FALSE(std::filesystem::exists(dump + ".plain")) << "a plain copy was written";
      } else {
        Status st = restoreMySQLDump(*a, ctx, into.name(), dump, jobs);
        ASSERT_TRUE(st.ok()) << st.error().message();
      }
      got[jobs] = mariadbFingerprint(into.name());
    }
    // First the serial copy against the source, then the parallel copy against the serial one, so
    // a failure points to the step that caused it.
    EXPECT_EQ(got[1], want);
    EXPECT_EQ(got[4], got[1]);
  }
  for (const char* packed : {".zst", ".gz", ".frames.zst"}) {
    EXPECT_FALSE(std::filesystem::exists(plain + packed + ".plain")) << "no unpacked copy stays";
  }

  {
    CustomerMariaDBDatabase into(uniqueName("par_my_into_"));
    auto went = restoreNativeMySQLDump(*a, ctx, into.name(), before, 4);
    ASSERT_TRUE(went.ok()) << went.error().message();
    // False means declined, not failed. The same database is then handed to the general entry
    // point, so the declined attempt must not have left anything in it that changes the result.
    EXPECT_FALSE(*went) << "a dump without the closing comment is replayed serially";
    Status st = restoreMySQLDump(*a, ctx, into.name(), before, 4);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(mariadbFingerprint(into.name()), want);
  }

  // The comparison sees a restore that runs the triggers before the rows
  // (each session with the dump's settings, as the parallel one).
  platform::io::StringReader in(*text);
  // The scan yields byte offsets into the dump: where the definitions end, where the part after
  // the rows begins, and the start and end of each table's rows.
  auto layout = scanNativeMySQLDump(in, nullptr);
  ASSERT_TRUE(layout.ok() && layout->has_value());
  const mysqlDumpLayout& l = **layout;
  // Puts the dump together in the wrong order: definitions, then the closing part with the
  // triggers, then the settings again, then the rows. The settings are repeated so that the order
  // stays the one real difference, and the triggers now fire for rows that had already been
  // through them.
  std::string broken =
      text->substr(0, static_cast<size_t>(l.preData)) + text->substr(static_cast<size_t>(l.postData)) + l.preamble;
  for (const auto& t : l.tables)
    broken += text->substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
  CustomerMariaDBDatabase into(uniqueName("par_my_into_"));
  Status st = restoreMySQLDump(*a, ctx, into.name(), work_.write(source.name() + "-broken.sql", broken), 1);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Tests the yardstick, not the restore: if this fingerprint matched as well, the equal results
  // above would say little.
  EXPECT_NE(mariadbFingerprint(into.name()), want);
}

TEST_F(VerifyDBTest, TheSweepDropsOnlyThisAgentsLeftovers) {
  auto a = agent();
  const TimePoint now = base::real_clock().now();
  // What a killed verification leaves: its ledger entry and its database.
  const std::string pgLeft = verifyTargetName("sweep_pg", now);
  const std::string myLeft = verifyTargetName("sweep_my", now);
  const std::string pgForeign = verifyTargetName("sweep_pg_other", now);
  // Starts like a throwaway but has a line feed in it. A sweep that went by the prefix, or read
  // names line by line, could take it for one of its own.
  const std::string odd = "verify_x\nkeep";
  ASSERT_TRUE(ledgerAdd(*a, kLedgerPostgres, pgLeft).ok());
  ASSERT_TRUE(ledgerAdd(*a, kLedgerMySQL, myLeft).ok());
  // An entry whose database does not exist, as after a run that died before creating it. The sweep
  // has to strike it from the ledger without stumbling over the missing database.
  ASSERT_TRUE(ledgerAdd(*a, kLedgerPostgres, verifyTargetName("sweep_gone", now)).ok());
  // Of these three, just `pgLeft` is in the ledger. The other two look like verification databases
  // too, and being unlisted is what must save them.
  for (const auto& n : {pgLeft, pgForeign, odd}) {
    ASSERT_TRUE(test::server_exec(CustomerPgDatabase::serverURL(),
                                  "CREATE DATABASE " + platform::pg::quote_identifier(n).value())
                    .ok());
  }
  mariadbOrFail(env_, "", "CREATE DATABASE " + dbclient::mysqlQuoteIdentifier(myLeft));

  // One database of each engine is passed so that both servers are visited. Neither name has to do
  // with the leftovers, which are found through the ledger.
  sweepVerifyDBs(*a, Context::background(), {{"app", "postgresql", std::nullopt}, {"shop", "mariadb", std::nullopt}});

  auto exists = [&](const std::string& n) {
    return psqlOrFail(env_, "postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + n + "'");
  };
  EXPECT_EQ(exists(pgLeft), "0");
  EXPECT_EQ(exists(pgForeign), "1");
  // Asked separately because the name contains a line feed, which the E'' form can write as an
  // escape.
  EXPECT_EQ(psqlOrFail(env_, "postgres", "SELECT count(*) FROM pg_database WHERE datname = E'verify_x\\nkeep'"), "1");
  EXPECT_EQ(
      mariadbOrFail(env_, "", "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + myLeft + "'"),
      "0");
  auto own = ledgerNames(*a, kLedgerPostgres);
  ASSERT_TRUE(own.ok());
  // Both PostgreSQL entries are gone, the one whose database was dropped and the one that had
  // none.
  EXPECT_TRUE(own->empty());
  // The sweep was right to spare these two, so the test has to drop them itself.
  for (const auto& n : {pgForeign, odd}) {
    (void)test::server_exec(CustomerPgDatabase::serverURL(),
                            "DROP DATABASE IF EXISTS " + platform::pg::quote_identifier(n).value());
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
