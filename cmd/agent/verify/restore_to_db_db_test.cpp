// Drills and restores into a new database against the customer servers of
// the test services, with a console on loopback serving an encrypted
// artifact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/dbclient/dbclient_testing.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/rowcount/rowcount_testing.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/verify/drill_testing.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_to_db.hpp"
#include "cmd/agent/verify/row_counts_testing.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::agent::verify {
namespace {

using dbclient::testing::CustomerMariaDBDatabase;
using dbclient::testing::CustomerPgDatabase;
using dbclient::testing::mariadbOrFail;
using dbclient::testing::psqlOrFail;
using dbclient::testing::runTool;
using dbclient::testing::uniqueName;

// Runs the agent's drill and restore-to-database jobs end to end. A job test encrypts a dump, has
// the scripted console serve it at kDownload and answer a claim that names it, runs the job, then
// checks the report the console received and what the servers hold. Two tests let a forked child
// run the job, end it early and play the agent's next start in the parent, joined only by the
// records left in the queue directory. The last ones write such records by hand, or make a drop
// fail, and check what the cleanup removes.
constexpr const char* kRoadKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kRoadBackup = "0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59";
// Built from kRoadBackup, so that the path the console answers is the one the agent asks for when
// a claim carries that backup_id.
const std::string kDownload = std::string("/api/v1/agent/backups/") + kRoadBackup + "/download";

// Holds the console, the directories and the agent of one test. gtest builds a new fixture for
// each test, so no record, report or scripted answer carries over between tests; the cases inside
// one test do share them, which is why the loops below count reports from a `before`.
class RestoreRoadTest : public dbclient::testing::CustomerServersTest {
 protected:
  void SetUp() override {
    CustomerServersTest::SetUp();
    // Kept in an optional so that TearDown can tell a variable that was unset from one that was
    // set to an empty value.
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", work_.path().c_str(), 1);
    env_ = dbclient::testing::customerServers();
    // The queue directory goes into env_ only, not into the environment of this process. The tests
    // that write records by hand find the same directory through env_.lookup().
    env_.entries = platform::proc::env_with(std::move(env_.entries), "PELLOMAR_COMPLETION_QUEUE_DIR", state_.path());
    agent_ = link::testing::testAgent(console_.url());
    // encrypted() writes with this same object, so what the console serves is under the key the
    // agent decrypts with.
    agent_->encryption =
        std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, kRoadKeyHex, crypto::StreamVersion::V3);
    // The agent gets a copy of env_: a later change to env_ does not reach it, and a test that
    // wants other settings has to replace `tools`.
    agent_->tools = std::make_shared<const dbclient::ToolEnvironment>(env_);
  }
  // The environment belongs to the process and outlives the fixture, so TMPDIR is put back, or
  // removed if there was none, before the scratch directory it points to goes away.
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // The bytes as the agent stores them.
  std::string encrypted(const std::string& plain) {
    platform::io::StringWriter out;
    auto w = agent_->encryption->newEncryptWriter(out);
    EXPECT_TRUE(w.ok());
    EXPECT_TRUE((*w)->write(plain).ok());
    // Closed before `out` is read, so that whatever the writer still holds is part of the returned
    // bytes.
    EXPECT_TRUE((*w)->close().ok());
    return out.str();
  }
  // A failing pg_dump marks the test failed and gives an empty string; the test itself goes on,
  // because a fatal gtest assertion cannot be used in a function that returns a value.
  std::string pgDump(const std::string& db) {
    auto out = runTool(env_, {"pg_dump", "--format=custom", "--dbname", db});
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : "";
  }
  // Counts regular files at any depth under the agent's TMPDIR. Empty directories do not count,
  // and neither do the queue's records, which lie in state_.
  size_t workFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work_.path())) n += e.is_regular_file();
    return n;
  }

  // Members are destroyed in reverse order, so agent_ goes first, while the console it points to
  // and both directories are still there. Keep agent_ last.
  link::testing::ScratchDir work_, state_;
  std::optional<std::string> oldTmp_;
  dbclient::ToolEnvironment env_;
  testing::ScriptedConsole console_;
  std::unique_ptr<link::AgentClient> agent_;
};

// One table in a schema of its own and one in public, with 5 and 7 rows: two tables and 12 rows is
// what the reports below must show.
const char* kTwoTables =
    "CREATE SCHEMA s; CREATE TABLE s.a (id int); INSERT INTO s.a SELECT generate_series(1, 5);"
    "CREATE TABLE public.b (id int); INSERT INTO public.b SELECT generate_series(1, 7);";
// The manifest that agrees with kTwoTables, table by table; a test that needs a mismatch writes
// its own.
const char* kTwoTableManifest =
    R"({"version":1,"table_count":2,"tables":[{"schema":"s","table":"a","rows":5},{"schema":"public","table":"b",)"
    R"("rows":7}]})";

TEST_F(RestoreRoadTest, APostgresDrillRestoresTheDownloadAndReportsItsCounts) {
  CustomerPgDatabase db(uniqueName("drl_pg_"));
  psqlOrFail(env_, db.name(), kTwoTables);
  console_.on(kDownload, 200, encrypted(pgDump(db.name())));
  console_.on("/api/v1/agent/drill/claim", 200,
              R"({"drill_id":"d1","database_name":")" + db.name() + R"(","backup_id":")" + kRoadBackup +
                  R"(","backup_format":"blob","engine":"postgresql","row_count_manifest":)" + kTwoTableManifest + "}");
  runPendingDrill(*agent_, Context::background(), {{db.name(), "postgresql", std::nullopt}});
  const auto reports = console_.reports();
  ASSERT_EQ(reports.size(), 1u);
  const nlohmann::json& r = reports[0];
  // The defaults given to value() are the failing answers, so a key missing from the report fails
  // its check just as a wrong value does.
  EXPECT_EQ(r.value("success", false), true) << r.dump();
  EXPECT_GT(r.value("rto_ms", 0), 0);
  EXPECT_EQ(r.value("rows_asserted", 0), 12);
  EXPECT_EQ(r.value("row_count_ok", false), true);
  EXPECT_EQ(r.value("cleanup_status", ""), "removed");
  EXPECT_EQ(workFiles(), 0u) << "no plain dump and no encrypted copy stay";
}

// The agent stores a custom archive without the dump's own compression and
// zstd-compresses it: the drill restores it on several sessions straight
// from the plain archive its download wrote, with no unpacked copy made
// after the transfer, and leaves no file.
TEST_F(RestoreRoadTest, AZstdArchiveIsRestoredFromThePlainDumpTheDownloadWrote) {
  CustomerPgDatabase db(uniqueName("drl_zst_"));
  psqlOrFail(env_, db.name(), kTwoTables);
  auto archive = runTool(env_, {"pg_dump", "--format=custom", "--compress=0", "--dbname", db.name()});
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  console_.on(kDownload, 200, encrypted(rowcount::testing::zstded(*archive)));
  console_.on("/api/v1/agent/drill/claim", 200,
              R"({"drill_id":"d1","database_name":")" + db.name() + R"(","backup_id":")" + kRoadBackup +
                  R"(","backup_format":"blob","engine":"postgresql","row_count_manifest":)" + kTwoTableManifest + "}");
  // Created before the job runs, because the check below reads the lines logged during the run.
  platform::base::testing::LogCapture logs;
  runPendingDrill(*agent_, Context::background(), {{db.name(), "postgresql", std::nullopt}});
  const auto reports = console_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("success", false), true) << reports[0].dump();
  EXPECT_EQ(reports[0].value("rows_asserted", 0), 12);
  EXPECT_EQ(reports[0].value("cleanup_status", ""), "removed");
  // The check goes by the word in the log, so a message about such a copy must keep it for this to
  // notice one.
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("unpacked"))) << "an unpacked copy after the transfer";
  }
  EXPECT_EQ(workFiles(), 0u);
}

TEST_F(RestoreRoadTest, APostgresRestoreCreatesTheTargetOnceAndNeverTouchesAnExistingOne) {
  CustomerPgDatabase db(uniqueName("rtd_pg_"));
  psqlOrFail(env_, db.name(), kTwoTables);
  console_.on(kDownload, 200, encrypted(pgDump(db.name())));
  const std::string target = db.name() + "_copy";
  // The guard creates the database it names, and only its cleanup at the end of the test is
  // wanted. The database is therefore dropped at once, since the job refuses a target that already
  // exists.
  CustomerPgDatabase dropTargetAfter(target);
  psqlOrFail(env_, "postgres", "DROP DATABASE " + target);
  // Scripts a claim with the given manifest, runs one job and returns the newest report, or a JSON
  // null when none has come. Reports pile up over the calls, so the last one belongs to this run.
  const auto claim = [&](const std::string& manifest) {
    console_.on("/api/v1/agent/restore-to-db/claim", 200,
                R"({"job_id":"j1","database_name":")" + db.name() + R"(","engine":"postgresql","target_name":")" +
                    target + R"(","backup_id":")" + kRoadBackup + R"(","row_count_manifest":)" + manifest + "}");
    runPendingRestoreToDB(*agent_, Context::background());
    const auto reports = console_.reports();
    return reports.empty() ? nlohmann::json() : reports.back();
  };
  const nlohmann::json done = claim(kTwoTableManifest);
  // The whole object is compared, so an extra key in the report fails too. The 12 rows are 5 from
  // s.a and 7 from public.b.
  EXPECT_EQ(done, nlohmann::json::parse(R"({"success":true,"error":"","table_count":2,"total_rows":12})"));
  EXPECT_EQ(psqlOrFail(env_, target, "SELECT (SELECT count(*) FROM s.a) || '|' || (SELECT count(*) FROM b)"), "5|7");

  // Makes the target differ from a fresh restore: b now holds 8 rows instead of 7. A second
  // restore over it, or a drop and a new creation, would not leave exactly 8.
  psqlOrFail(env_, target, "INSERT INTO b VALUES (100)");
  const nlohmann::json again = claim("null");
  EXPECT_EQ(again.value("error", ""), "target database \"" + target + "\" already exists");
  EXPECT_EQ(psqlOrFail(env_, target, "SELECT count(*) FROM b"), "8") << "left as it was";

  // Counts that differ from the manifest fail the job and drop the copy.
  psqlOrFail(env_, "postgres", "DROP DATABASE " + target);
  // s.a agrees with the dump, while b is declared with 8 rows and restores 7. The error must
  // therefore name public.b, and the target, which was created before the count, must be gone.
  const nlohmann::json wrong = claim(R"({"version":1,"table_count":2,"tables":[{"schema":"s","table":"a","rows":5},)"
                                     R"({"schema":"public","table":"b","rows":8}]})");
  EXPECT_EQ(wrong.value("success", true), false);
  EXPECT_THAT(wrong.value("error", ""), ::testing::StartsWith("row count check: PostgreSQL table public.b"));
  EXPECT_EQ(psqlOrFail(env_, "postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'"), "0");
  EXPECT_EQ(workFiles(), 0u);
}

// Partitions and inheritance children against the manifest of their own
// dump: the drill passes and the restored copy is kept.
TEST_F(RestoreRoadTest, PartitionsAndInheritanceChildrenRestoreAsTheirDumpCountedThem) {
  CustomerPgDatabase db(uniqueName("fam_pg_"));
  psqlOrFail(env_, db.name(), testing::kTableFamilies);
  const std::string dump = pgDump(db.name());
  // The dump is written out only to be counted and is removed right after, before any job runs;
  // left in place, it would be counted by workFiles() at the end.
  const std::string path = work_.write("family.dump", dump);
  // The manifest comes from the dump's own contents and not from a query on the source, so the
  // jobs are held to what the dump carries for each partition and child.
  auto counted = rowcount::capturePostgresCustomDumpRowCountManifest(Context::background(), "pg_restore", path,
                                                                     env_.childEnvironment());
  std::filesystem::remove(path);
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  ASSERT_EQ(counted->RowCounts, testing::tableFamiliesOwnRows());
  const std::string manifest = wire::encodeRowCountManifest(wire::postgresWire(*counted));
  console_.on(kDownload, 200, encrypted(dump));
  const std::string target = db.name() + "_copy";
  CustomerPgDatabase dropTargetAfter(target);
  psqlOrFail(env_, "postgres", "DROP DATABASE " + target);

  struct Case {
    const char* job;
    std::function<void()> run;
    nlohmann::json want;  // the keys the report must carry
  };
  const Case cases[] = {
      {"drill",
       [&] {
         console_.on("/api/v1/agent/drill/claim", 200,
                     R"({"drill_id":"d1","database_name":")" + db.name() + R"(","backup_id":")" + kRoadBackup +
                         R"(","backup_format":"blob","engine":"postgresql","row_count_manifest":)" + manifest + "}");
         runPendingDrill(*agent_, Context::background(), {{db.name(), "postgresql", std::nullopt}});
       },
       {{"success", true},
        {"error", ""},
        {"rows_asserted", testing::kTableFamiliesRows},
        {"object_count_ok", true},
        {"row_count_ok", true}}},
      {"restore into a new database",
       [&] {
         console_.on("/api/v1/agent/restore-to-db/claim", 200,
                     R"({"job_id":"j1","database_name":")" + db.name() + R"(","engine":"postgresql","target_name":")" +
                         target + R"(","backup_id":")" + kRoadBackup + R"(","row_count_manifest":)" + manifest + "}");
         runPendingRestoreToDB(*agent_, Context::background());
       },
       {{"success", true}, {"error", ""}, {"table_count", 7}, {"total_rows", testing::kTableFamiliesRows}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    // Both cases report to the same console, so each one looks for exactly one report more than
    // there was before it.
    const size_t before = console_.reports().size();
    c.run();
    const auto reports = console_.reports();
    ASSERT_EQ(reports.size(), before + 1);
    // Only the listed keys are compared. A key the report lacks reads as null, which equals none
    // of the wanted values.
    for (const auto& [key, want] : c.want.items()) EXPECT_EQ(reports.back().value(key, nlohmann::json()), want) << key;
  }
  // PostgreSQL reads a parent together with its partitions and children unless ONLY is given, so
  // rows restored into those count here as well.
  EXPECT_EQ(psqlOrFail(env_, target, "SELECT (SELECT count(*) FROM events) || '|' || (SELECT count(*) FROM vehicles)"),
            "10|5");
  EXPECT_EQ(workFiles(), 0u);
}

TEST_F(RestoreRoadTest, AMariaDBRestoreLoadsTheDumpIntoTheNewSchema) {
  CustomerMariaDBDatabase db(uniqueName("rtd_my_"));
  const std::string target = db.name() + "_copy";
  CustomerMariaDBDatabase dropTargetAfter(target);
  mariadbOrFail(env_, "", "DROP DATABASE " + dbclient::mysqlQuoteIdentifier(target));
  // The dump names no database, so its tables land in whichever one the client has selected, which
  // must be the new target. The last line is the one mysqldump ends a complete dump with.
  const std::string dump =
      "CREATE TABLE `items` (`id` int);\nINSERT INTO `items` VALUES (1),(2),(3);\n"
      "CREATE TABLE `spare` (`id` int);\n-- Dump completed on 2026-12-16\n";
  console_.on(kDownload, 200, encrypted(dump));
  const auto run = [&](const std::string& manifest) {
    console_.on("/api/v1/agent/restore-to-db/claim", 200,
                R"({"job_id":"j2","database_name":")" + db.name() + R"(","engine":"mariadb","target_name":")" + target +
                    R"(","backup_id":")" + kRoadBackup + R"(","row_count_manifest":)" + manifest + "}");
    runPendingRestoreToDB(*agent_, Context::background());
    return console_.reports().back();
  };
  // The schema \"x\" is no database on the server, and the job still succeeds: the tables are
  // matched by name inside the target. The empty table passes because the manifest declares 0 rows
  // for it, giving 3 + 0 = 3.
  const nlohmann::json done = run(R"({"version":1,"table_count":2,"tables":[{"schema":"x","table":"items","rows":3},)"
                                  R"({"schema":"x","table":"spare","rows":0}]})");
  EXPECT_EQ(done, nlohmann::json::parse(R"({"success":true,"error":"","table_count":2,"total_rows":3})"));
  EXPECT_EQ(mariadbOrFail(env_, target, "SELECT COUNT(*) FROM items"), "3");
  mariadbOrFail(env_, "", "DROP DATABASE " + dbclient::mysqlQuoteIdentifier(target));

  // Without a manifest a dump of empty tables fails and leaves nothing.
  console_.on(kDownload, 200, encrypted("CREATE TABLE `spare` (`id` int);\n-- Dump completed on 2026-12-16\n"));
  // With no manifest to say that empty is right, a restore without a single row counts as failed,
  // and the target created for it is dropped.
  const nlohmann::json empty = run("null");
  EXPECT_EQ(empty.value("error", ""), "restored MySQL database has 1 table(s) but all are empty");
  EXPECT_EQ(
      mariadbOrFail(env_, "", "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + target + "'"),
      "0");
  EXPECT_EQ(workFiles(), 0u);
}

// Whether `holds` came true within `bound`, asked every 50 ms: a bound of
// liveness, not a timing.
bool within(std::chrono::seconds bound, const std::function<bool()>& holds) {
  // The steady clock keeps the bound unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + bound;
  // The condition is asked before the time, so it is tried at least once, and once more after the
  // last sleep even if the bound has passed by then.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// An agent killed in the middle of a restore into a new database: its
// restoring client ends with it, and the next start reports the job failed
// and drops the half-restored target (and only that one).
TEST_F(RestoreRoadTest, AnAgentKilledDuringARestoreLeavesNeitherItsClientNorItsTarget) {
  CustomerPgDatabase pgSource(uniqueName("kill_pg_"));
  CustomerMariaDBDatabase mySource(uniqueName("kill_my_"));
  // What differs between the engines. `dump` is a function so that the large data is built only
  // when its case runs.
  struct Case {
    std::string engine, source;
    std::function<std::string()> dump;
    // Sessions on a database; whether a database exists.
    std::function<int(const std::string&)> sessions;
    std::function<bool(const std::string&)> exists;
    // Whether the restore ran to its end in the target.
    std::function<bool(const std::string&)> complete;
  };
  const Case cases[] = {
      {"postgresql", pgSource.name(),
       [&] {
         // Enough rows, and an index to build after them, for the restore to be still running when
         // the parent sees its session and kills the agent.
         psqlOrFail(env_, pgSource.name(),
                    "CREATE TABLE big (id int, t text); INSERT INTO big SELECT g, md5(g::text) FROM "
                    "generate_series(1, 1500000) g; CREATE INDEX ON big (t)");
         return pgDump(pgSource.name());
       },
       [&](const std::string& db) {
         return std::stoi(
             psqlOrFail(env_, "postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db + "'"));
       },
       [&](const std::string& db) {
         return psqlOrFail(env_, "postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'") == "1";
       },
       // The index comes last.
       [&](const std::string& db) {
         return psqlOrFail(env_, db, "SELECT count(*) FROM pg_indexes WHERE tablename = 'big'") == "1";
       }},
      {"mariadb", mySource.name(),
       [] {
         std::string dump = "CREATE TABLE `big` (`id` int PRIMARY KEY, `t` varchar(40), KEY (`t`));\n";
         // The outer loop has no step of its own: the inner one moves `row` on by 1000, which
         // makes 1000 INSERT statements of 1000 rows each.
         for (int row = 0; row < 1000000;) {
           dump += "INSERT INTO `big` VALUES ";
           for (int k = 0; k < 1000; ++k, ++row) {
             // The first row of a statement gets no comma, so the text begins (0,'0'),(1,'7919').
             // The LL matters: 999999 * 7919 is 7918992081, which does not fit a 32-bit int.
             dump += (k ? ",(" : "(") + std::to_string(row) + ",'" + std::to_string(row * 7919LL) + "')";
           }
           dump += ";\n";
         }
         return dump + "-- Dump completed on 2026-12-19\n";
       },
       [&](const std::string& db) {
         return std::stoi(
             mariadbOrFail(env_, "", "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db + "'"));
       },
       [&](const std::string& db) {
         return mariadbOrFail(env_, "",
                              "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'") ==
                "1";
       },
       [&](const std::string& db) {
         // The table is looked up first, and && skips the count when it is missing; counting a
         // table that does not exist would fail the test instead of answering false.
         return mariadbOrFail(env_, "",
                              "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                                  "' AND TABLE_NAME = 'big'") == "1" &&
                mariadbOrFail(env_, db, "SELECT COUNT(*) FROM big") == "1000000";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::string target = c.source + "_copy";
    console_.on(kDownload, 200, encrypted(c.dump()));
    console_.on("/api/v1/agent/restore-to-db/claim", 200,
                R"({"job_id":"kill-)" + c.engine + R"(","database_name":")" + c.source + R"(","engine":")" + c.engine +
                    R"(","target_name":")" + target + R"(","backup_id":")" + kRoadBackup + R"("})");
    const size_t before = console_.reports().size();
    // The child runs the job with its copy of the agent, while the console stays in the parent,
    // which answers the requests and collects the reports.
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    // The child must leave through _exit. Returning from here would run the parent's cleanup a
    // second time, dropping the databases and removing the directories the parent still uses.
    if (agent == 0) {
      runPendingRestoreToDB(*agent_, Context::background());
      ::_exit(0);
    }
    int status = 0;
    // Waits for a session on the target, the sign that the restore has begun, or for the child to
    // end by itself. In the second case waitpid stores the exit status here, the later one finds
    // no child left to collect, and the WIFSIGNALED check then fails the test.
    const bool restoring = within(std::chrono::seconds(120), [&] {
      return c.sessions(target) > 0 || ::waitpid(agent, &status, WNOHANG) == agent;
    });
    ::kill(agent, SIGKILL);
    ::waitpid(agent, &status, 0);
    ASSERT_TRUE(restoring);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the job ended before it was killed";
    ASSERT_EQ(console_.reports().size(), before) << "a killed agent reported nothing";
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return c.sessions(target) == 0; }))
        << "the restoring client outlived its agent";
    // Asked before the sweep, because both forms of `complete` query inside the target, which the
    // sweep removes.
    EXPECT_FALSE(c.complete(target)) << "the restoring client outlived its agent and finished";

    // The next start.
    replayUnfinishedClaims(*agent_);
    // Goes by the target record the killed agent left in the queue directory; the child and the
    // parent share that directory because both use the same state_.
    sweepUnfinishedRestoreTargets(*agent_, Context::background());
    const auto reports = console_.reports();
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back(),
              nlohmann::json({{"success", false},
                              {"error", "agent restarted during the job; the unfinished target database \"" + target +
                                            "\" is dropped"},
                              {"table_count", 0},
                              {"total_rows", 0}}));
    EXPECT_FALSE(c.exists(target));
    EXPECT_TRUE(c.exists(c.source)) << "the source stays";
  }
}

// An agent killed after a restore into a new database succeeded and
// before it reported, whichever of its two records it had settled: the
// next start reports what the agent left, the restored target and its
// counts, and the target stays.
TEST_F(RestoreRoadTest, AnAgentKilledAfterItsRestoreReportsTheTargetItKept) {
  CustomerPgDatabase pgSource(uniqueName("done_pg_"));
  psqlOrFail(env_, pgSource.name(), kTwoTables);
  // Nothing is written to this database. The job needs its name as the source, and the dump is
  // spelled out below.
  CustomerMariaDBDatabase mySource(uniqueName("done_my_"));
  struct Case {
    std::string engine, source, dump, manifest;
    std::function<bool(const std::string&)> exists;
    std::function<void(const std::string&)> drop;
  };
  // Both dumps hold two tables with 5 and 7 rows, so one expected report serves both engines.
  const Case cases[] = {
      {"postgresql", pgSource.name(), pgDump(pgSource.name()), kTwoTableManifest,
       [&](const std::string& db) {
         return psqlOrFail(env_, "postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'") == "1";
       },
       [&](const std::string& db) { psqlOrFail(env_, "postgres", "DROP DATABASE " + db); }},
      {"mariadb", mySource.name(),
       "CREATE TABLE `a` (`id` int);\nINSERT INTO `a` VALUES (1),(2),(3),(4),(5);\n"
       "CREATE TABLE `b` (`id` int);\nINSERT INTO `b` VALUES (1),(2),(3),(4),(5),(6),(7);\n"
       "-- Dump completed on 2026-12-20\n",
       R"({"version":1,"table_count":2,"tables":[{"schema":"x","table":"a","rows":5},{"schema":"x","table":"b",)"
       R"("rows":7}]})",
       [&](const std::string& db) {
         return mariadbOrFail(env_, "",
                              "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'") ==
                "1";
       },
       [&](const std::string& db) { mariadbOrFail(env_, "", "DROP DATABASE " + dbclient::mysqlQuoteIdentifier(db)); }},
  };
  // Right after the job's record took the success, while the target's
  // record is still there; and after the job's run.
  for (const char* point : {"agent.restoretodb.settled", "agent.restoretodb.ended"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(point) + " " + c.engine);
      const std::string target = c.source + "_copy";
      console_.on(kDownload, 200, encrypted(c.dump));
      console_.on("/api/v1/agent/restore-to-db/claim", 200,
                  R"({"job_id":"done-)" + c.engine + R"(","database_name":")" + c.source + R"(","engine":")" +
                      c.engine + R"(","target_name":")" + target + R"(","backup_id":")" + kRoadBackup +
                      R"(","row_count_manifest":)" + c.manifest + "}");
      const size_t before = console_.reports().size();
      const pid_t agent = ::fork();
      ASSERT_GE(agent, 0);
      // The crash point is set in the child only; in the parent it would also be in force while
      // the next start is played.
      if (agent == 0) {
        ::setenv(platform::base::kCrashPointVariable, point, 1);
        runPendingRestoreToDB(*agent_, Context::background());
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(agent, &status, 0);
      // A child that never reached the crash point would leave through _exit(0), and WIFSIGNALED
      // would be false.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the agent did not end where it was to";
      ASSERT_EQ(console_.reports().size(), before) << "a killed agent reported nothing";
      // Checked before the next start, so that a target missing at the end can only have been
      // dropped by the replay or the sweep.
      ASSERT_TRUE(c.exists(target)) << "the restore did not create its target";

      // The next start.
      replayUnfinishedClaims(*agent_);
      // Run after the replay. At the settled point the target's record is still there although its
      // restore succeeded, and a sweep that went by that record alone would drop the database
      // about to be reported as restored.
      sweepUnfinishedRestoreTargets(*agent_, Context::background());
      const auto reports = console_.reports();
      ASSERT_EQ(reports.size(), before + 1);
      EXPECT_EQ(reports.back(),
                nlohmann::json::parse(R"({"success":true,"error":"","table_count":2,"total_rows":12})"));
      EXPECT_TRUE(c.exists(target)) << "the target of a job reported done was dropped";
      // The same target name is used again at the second crash point, where an existing database
      // would make the job fail.
      c.drop(target);
    }
  }
}

// The record of an unfinished target drops the very database the agent
// created, never a later one that only shares its name.
TEST_F(RestoreRoadTest, AnUnfinishedTargetRecordDropsOnlyTheDatabaseItNames) {
  CustomerPgDatabase db(uniqueName("rec_pg_"));
  psqlOrFail(env_, db.name(), "CREATE TABLE t (id int); INSERT INTO t VALUES (1)");
  // Gives an empty string when no database has this name, which is how the loop below sees that it
  // was dropped.
  const auto oid = [&] {
    return psqlOrFail(env_, "postgres", "SELECT oid FROM pg_database WHERE datname = '" + db.name() + "'");
  };
  struct Case {
    const char* name;
    std::string oid;
    bool dropped;
  };
  // PostgreSQL gives databases created by users oids from 16384 up, so \"1\" cannot be this one's.
  // That case comes first because both use the same database and the second one drops it. The real
  // oid is read while the array is built, when the database exists.
  const Case cases[] = {{"created since by the operator", "1", false}, {"created by the agent", oid(), true}};
  auto dir = link::backupCompletionQueueDir(*agent_, env_.lookup());
  ASSERT_TRUE(dir.ok());
  const std::string records = *dir + "/restore-targets";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(records);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the sweep reads it.
    std::ofstream(records + "/postgres-x.json")
        << nlohmann::json({{"engine", "postgres"}, {"name", db.name()}, {"oid", c.oid}}).dump();
    sweepUnfinishedRestoreTargets(*agent_, Context::background());
    EXPECT_EQ(oid().empty(), c.dropped);
    EXPECT_FALSE(std::filesystem::exists(records + "/postgres-x.json")) << "settled either way";
  }
}

// An agent killed while it creates a target leaves a record without an
// oid (the creating statement may still finish after it): the next one
// drops the database of that name while it is empty, as the creation left
// it, and never one that holds tables; while the database is not there
// yet, the record waits for the creation.
TEST_F(RestoreRoadTest, ATargetRecordFromBeforeTheCreationDropsOnlyAnEmptyDatabase) {
  auto dir = link::backupCompletionQueueDir(*agent_, env_.lookup());
  ASSERT_TRUE(dir.ok());
  const std::string records = *dir + "/restore-targets";
  const std::string record = records + "/postgres-y.json";
  struct Case {
    const char* name;
    const char* sql;  // what the database holds; nullptr: it is not there yet
    bool dropped;
  };
  const Case cases[] = {
      {"created, nothing restored", "", true},
      {"another's, with a table", "CREATE TABLE t (id int)", false},
      {"created only after the sweep", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a database of its own, and the guard has created it by the time the record is
    // written.
    CustomerPgDatabase db(uniqueName("rec_new_"));
    const auto left = [&] {
      return psqlOrFail(env_, "postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + db.name() + "'");
    };
    std::filesystem::create_directories(records);
    std::ofstream(record) << nlohmann::json({{"engine", "postgres"}, {"name", db.name()}, {"oid", ""}}).dump();
    if (c.sql == nullptr) {
      psqlOrFail(env_, "postgres", "DROP DATABASE " + db.name());
      // With no database of that name the sweep has nothing to drop, but it must not settle the
      // record either: the creation could still finish, and nothing would then remove its
      // database.
      sweepUnfinishedRestoreTargets(*agent_, Context::background());
      EXPECT_TRUE(std::filesystem::exists(record)) << "the record waits for the creation";
      psqlOrFail(env_, "postgres", "CREATE DATABASE " + db.name());
    } else if (*c.sql != '\0') {
      psqlOrFail(env_, db.name(), c.sql);
    }
    // For the case that created its database late, this is the second sweep: it finds the database
    // there and empty, and drops it by the record the first one left.
    sweepUnfinishedRestoreTargets(*agent_, Context::background());
    // The table in the second case is what saves its database. With no oid to compare, being empty
    // is the only sign that the database is the one the agent created.
    EXPECT_EQ(left(), c.dropped ? "0" : "1");
    EXPECT_FALSE(std::filesystem::exists(record)) << "settled either way";
  }
}

// A throwaway database whose drop failed while its server was away goes
// before the next restore starts, not only at the agent's next start.
TEST_F(RestoreRoadTest, AThrowawayWhoseDropFailedGoesBeforeTheNextJob) {
  dbclient::testing::CustomerMariaDBDatabase db(uniqueName("verify_retry_"));
  // Asks the server directly and not through agent_->tools, so it still gets an answer while the
  // agent looks at the wrong port. A failed query returns its message, which then shows up in the
  // failed comparison.
  const auto there = [&] {
    auto n = dbclient::mysqlQuery(
        Context::background(), dbclient::testing::customerMariaDB(), "",
        "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db.name() + "'");
    return n.ok() ? std::string(platform::text::trim_space(*n)) : n.error().message();
  };
  // The server away: nothing listens where the agent looks for it.
  dbclient::ToolEnvironment away = env_;
  away.entries = platform::proc::env_with(std::move(away.entries), "MYSQL_PORT", "9");
  agent_->tools = std::make_shared<const dbclient::ToolEnvironment>(away);
  dropMySQLVerifyDB(*agent_, db.name());
  // The drop could not reach the server, so the database must still be there; without this, the
  // last check would prove nothing about the retry.
  ASSERT_EQ(there(), "1");
  agent_->tools = std::make_shared<const dbclient::ToolEnvironment>(env_);
  // The console has no job to give, so the database can only go through the retry that the run
  // makes by itself, not through any restore.
  console_.on("/api/v1/agent/restore-to-db/claim", 204, "");
  runPendingRestoreToDB(*agent_, Context::background());
  EXPECT_EQ(there(), "0");
}

}  // namespace
}  // namespace pellomar::agent::verify
