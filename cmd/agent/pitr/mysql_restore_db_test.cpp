// The throwaway server of a MySQL/MariaDB restore against the real MariaDB
// programs: a root agent's server runs as the unprivileged account, has no
// TCP listener, a private socket directory and its file directory as the
// only place for server-side files, and a planned socket that is the live
// one is refused before anything is created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/mysql_restore.hpp"
#include "cmd/agent/pitr/mysql_restore_gtid.hpp"
#include "cmd/agent/pitr/mysql_restore_replay.hpp"
#include "cmd/agent/pitr/mysql_restore_server.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::pitr::mysql_restore_db_tests {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives a program's standard output, or an empty string when the run fails.
std::string runText(std::vector<std::string> argv) {
  platform::proc::Command cmd;
  cmd.argv = std::move(argv);
  platform::io::StringWriter out;
  auto run = platform::proc::run_streaming(Context::background(), std::move(cmd), out);
  return run.status.ok() ? out.str() : std::string();
}

// Fixture for tests that run real MariaDB servers below a scratch directory. The path members
// serve the tests that drive preparation and start by hand; the others call start(), which makes
// its own directories, so a source and a restored server can live side by side.
class ThrowawayMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so machines without the server program report a
    // skip instead of a failure.
    if (!dbclient::isExecutableFile("/usr/sbin/mariadbd")) GTEST_SKIP() << "no MariaDB server programs";
    // Like the private restore base of a root agent: passable, not listable.
    ::chmod(base.path().c_str(), 0711);
    // The same layout as a real job: the restore prefix for the data directory and ".scratch"
    // beside it, where the sweep looks for the pid file.
    datadir = base.path() + "/pellomar-mysql-pitr-restore-t1";
    scratch = datadir + ".scratch";
    auto s = newPITRRestoreSocketPath(base.path(), "pmys-sock-");
    ASSERT_TRUE(s.ok());
    sockDir = *s;
    sock = sockDir + "/mysqld.sock";
  }
  // The default URL serves tests that talk to no console; the others pass the address of a
  // scripted one. The extra entries are appended to the process environment.
  std::unique_ptr<link::AgentClient> agent(std::vector<std::string> extra = {},
                                           const std::string& url = "http://127.0.0.1:1") {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    // Keeps the report queue inside the scratch directory, so a test run does not write into a
    // queue of the host.
    env.entries.push_back("PELLOMAR_COMPLETION_QUEUE_DIR=" + base.path() + "/queue");
    for (auto& e : extra) env.entries.push_back(std::move(e));
    return road::testing::roadAgent(url, std::move(env));
  }

  // A started server in fresh directories named after `name`, in `in`
  // (the scratch base when empty).
  throwawayMySQL start(link::AgentClient& a, const std::string& name, std::string in = "") {
    if (in.empty()) in = base.path();
    const std::string d = in + "/pellomar-mysql-pitr-restore-" + name;
    auto sd = newPITRRestoreSocketPath(in, "pmys-sock-");
    EXPECT_TRUE(sd.ok());
    auto cred = mysqlDropCredential("mysql");
    EXPECT_TRUE(cred.ok());
    // The directories must exist before the start, with the account's ownership where there is one
    // to drop to, since the server itself writes into them.
    EXPECT_TRUE(prepareThrowawayMySQLDirs(d, d + ".scratch", *sd, *cred).ok());
    std::optional<throwawayMySQL> s;
    Status st =
        startThrowawayMySQL(a, Context::background(), d, *sd + "/mysqld.sock", 0, true, d + ".scratch", "mysql", s);
    EXPECT_TRUE(st.ok()) << st.error().message();
    // A failed start yields a default object. Callers check its `cmd` with a fatal assertion
    // before using the server, so a broken start does not run on into confusing query errors.
    return s ? *s : throwawayMySQL{};
  }

  link::testing::ScratchDir base;
  std::string datadir, scratch, sockDir, sock;
};

// Prepares and starts a server step by step, then checks from outside (process owner, listeners,
// directory mode) and from inside (server variables) that it is shut off from the host, and
// finally that a stop really ends it.
TEST_F(ThrowawayMariaDB, RunsUnprivilegedOnItsPrivateSocketOnly) {
  auto cred = mysqlDropCredential("mysql");
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  ASSERT_TRUE(prepareThrowawayMySQLDirs(datadir, scratch, sockDir, *cred).ok());
  // The scratch and socket names are new here and only the data directory is reused, so the
  // refusal can come from nothing else.
  auto again = prepareThrowawayMySQLDirs(datadir, scratch + "2", sockDir + "2", *cred);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "restore datadir " + datadir + " already exists — refusing to overwrite");

  auto a = agent();
  std::optional<throwawayMySQL> server;
  Status st = startThrowawayMySQL(*a, Context::background(), datadir, sock, 0, true, scratch, "mysql", server);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(server.has_value());

  auto pidText = platform::fs::read_file(scratch + "/mysqld.pid", 64);
  ASSERT_TRUE(pidText.ok());
  const std::string pid(platform::text::trim_space(*pidText));
  // Only root can switch to another account; a test run by an ordinary user has no owner change to
  // check.
  if (::geteuid() == 0) {
    EXPECT_EQ(platform::text::trim_space(runText({"ps", "-o", "user=", "-p", pid})), "mysql");
  }
  const std::string listeners = runText({"ss", "-ltnpH"});
  // ss prints a socket's owner as "pid=N,". The comma is part of the search so that pid 12 does
  // not match a line of pid 123.
  EXPECT_EQ(listeners.find("pid=" + pid + ","), std::string::npos) << listeners;
  struct stat st_sock {};
  ASSERT_EQ(::stat(sockDir.c_str(), &st_sock), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode has to be
  // exactly 0700 and no more.
  EXPECT_EQ(st_sock.st_mode & 07777, 0700u);

  // A failed query is recorded but does not stop the test; the empty result then also shows up in
  // the comparison that asked for it.
  auto q = [&](const std::string& sql) {
    auto out = mysqlThrowawayQuery(*a, Context::background(), server->clientBinary, sock, "", sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
    return out.ok() ? std::string(platform::text::trim_space(*out)) : std::string();
  };
  // Both sides are normalised the same way, because the server may report the directory with a
  // trailing slash and the helper may give it without one.
  EXPECT_EQ(fs::path(q("SELECT @@secure_file_priv")).lexically_normal().string() + "/",
            fs::path(throwawayMySQLFilesDir(scratch) + "/").lexically_normal().string() + "/");
  EXPECT_EQ(q("SELECT @@skip_networking"), "1");
  EXPECT_EQ(q("SELECT @@tmpdir"), throwawayMySQLTmpDir(scratch)) << "not the host's shared temporary directory";
  // Binary logging matters for the tests below too: they use such a server as the source whose
  // binlogs are replayed.
  EXPECT_EQ(q("SELECT @@log_bin"), "1");
  const mariadbVersion v = detectThrowawayMariaDBVersion(*a, Context::background(), server->clientBinary, sock);
  EXPECT_TRUE(v.found);
  EXPECT_GE(v.major, 10);

  stopThrowawayMySQL(*a, &*server);
  // Signal 0 would still reach a process that has exited but was not reaped, so this also shows
  // that the stop collected its child.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the server is gone after the stop";
  auto after = mysqlThrowawayQuery(*a, Context::background(), server->clientBinary, sock, "", "SELECT 1");
  EXPECT_FALSE(after.ok());
}

TEST_F(ThrowawayMariaDB, APlannedSocketThatIsTheLiveOneIsRefusedBeforeAnythingRuns) {
  ASSERT_TRUE(prepareThrowawayMySQLDirs(datadir, scratch, sockDir, std::nullopt).ok());
  // Spells the planned socket with a doubled slash and a "." component. A plain string comparison
  // would miss that both name the same file, so this needs a comparison of normalised paths.
  auto a = agent({"MYSQL_HOST=" + sockDir + "//./mysqld.sock"});
  std::optional<throwawayMySQL> server;
  Status st = startThrowawayMySQL(*a, Context::background(), datadir, sock, 0, true, scratch, "mysql", server);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "planned throwaway socket " + sock + " IS the live MYSQL_HOST socket — refusing");
  EXPECT_FALSE(server.has_value());
  // The directory was prepared above, so it exists; that it is still empty shows the refusal came
  // before the server's initialisation.
  EXPECT_TRUE(fs::is_empty(datadir)) << "nothing initialised";
}

// Drives the MariaDB road by its separate steps: a source server gets rows before the dump,
// between dump and target, and after the target, next to a second schema. The restored copy must
// hold the first two batches of "shop" and nothing else.
TEST_F(ThrowawayMariaDB, TheReplayKeepsExactlyTheSchemasRowsUpToTheTarget) {
  auto a = agent();
  throwawayMySQL source = start(*a, "source");
  ASSERT_NE(source.cmd, nullptr);
  auto q = [&](const throwawayMySQL& s, const std::string& sql) {
    auto out = mysqlThrowawayQuery(*a, Context::background(), s.clientBinary, s.sock, "", sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
    return out.ok() ? std::string(platform::text::trim_space(*out)) : std::string();
  };
  // The archive road guarantees row events.
  q(source, "SET GLOBAL binlog_format=ROW");
  q(source,
    "CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY); INSERT INTO shop.t VALUES (1),(2); "
    "CREATE DATABASE sales; CREATE TABLE sales.s (id INT PRIMARY KEY)");
  // Read after the first batch and before the dump with no write in between, so position and dump
  // describe the same state. A write between them would be replayed on top of a dump that already
  // contains it.
  const std::string basePos = q(source, "SELECT @@GLOBAL.gtid_binlog_pos");
  ASSERT_TRUE(looksLikeMariaDBGTIDSet(basePos)) << basePos;
  platform::io::StringWriter dump;
  platform::proc::Command dumpCmd;
  // Naming the schema without --databases makes the dump leave out CREATE DATABASE, so the load
  // has to supply the schema itself.
  dumpCmd.argv = {"mariadb-dump", "--no-defaults",        "--socket=" + source.sock,
                  "--user=root",  "--single-transaction", "shop"};
  ASSERT_TRUE(platform::proc::run_streaming(Context::background(), dumpCmd, dump).status.ok());
  const std::string dumpPath = base.path() + "/basebackup.sql";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(dumpPath) << dump.str();

  // The second batch and the other schema's writes before the target, the
  // third batch a whole second after it (the decoder stops at seconds).
  q(source,
    "INSERT INTO shop.t VALUES (3),(4); INSERT INTO sales.s VALUES (1),(2); UPDATE shop.t SET id = 20 "
    "WHERE id = 2");
  // Rounds down to the second and adds one: at 10.4 s the target is 11 s. The second batch is
  // stamped 10 or earlier, and after the sleep until 12.1 s the third is stamped 12 or later, on
  // the far side of the target.
  const TimePoint target =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(1);
  std::this_thread::sleep_until(target + std::chrono::milliseconds(1100));
  // The flush closes the first binlog and opens the second, so the first is complete when it is
  // copied below.
  q(source, "INSERT INTO shop.t VALUES (5); INSERT INTO sales.s VALUES (3); FLUSH BINARY LOGS");
  std::vector<std::string> staged;
  const std::string stage = base.path() + "/staged";
  fs::create_directories(stage);
  for (const char* f : {"binlog.000001", "binlog.000002"}) {
    fs::copy_file(source.datadir + "/" + f, stage + "/" + f);
    staged.push_back(stage + "/" + f);
  }
  stopThrowawayMySQL(*a, &source);

  // The byte-offset way on the real decoder's text anchors inside the
  // first file, after the base.
  auto anchor = resolveMariaDBByteOffsetStart(*a, Context::background(), "mariadb-binlog", staged, basePos);
  ASSERT_TRUE(anchor.ok()) << anchor.error().message();
  EXPECT_EQ(anchor->anchor, staged[0]);
  // A binlog starts with four magic bytes and its first event follows them, so an offset above 4
  // means that events already in the base are really skipped.
  EXPECT_GT(anchor->offset, 4u);

  throwawayMySQL restored = start(*a, "restored");
  ASSERT_NE(restored.cmd, nullptr);
  Status loaded = loadMySQLDump(*a, Context::background(), restored, "shop", dumpPath);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Replays on top of the loaded dump, so it has to start after basePos: inserting ids 1 and 2
  // again would break on the primary key.
  Status replayed = replayMariaDBBinlogs(*a, Context::background(), restored.clientBinary, restored.sock, basePos,
                                         staged, target, "shop");
  ASSERT_TRUE(replayed.ok()) << replayed.error().message();
  auto proven =
      proveMariaDBReplay(*a, Context::background(), restored.clientBinary, restored.sock, basePos, staged.size());
  EXPECT_TRUE(proven.ok()) << proven.error().message();
  // The dump brings 1 and 2, the second batch adds 3 and 4 and turns 2 into 20, and 5 comes after
  // the target: 1, 3, 4, 20 remain.
  EXPECT_EQ(q(restored, "SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t"), "1,3,4,20");
  EXPECT_EQ(q(restored, "SHOW DATABASES LIKE 'sales'"), "") << "another schema's events stay out";
  auto data = assertMySQLRestoredDataThrowaway(*a, Context::background(), restored.clientBinary, restored.sock, "shop");
  ASSERT_TRUE(data.ok()) << data.error().message();
  // One table, because the table of the "sales" schema must be neither created nor counted.
  EXPECT_EQ(data->tableCount, 1);
  EXPECT_TRUE(data->anyTableHasRows);
  stopThrowawayMySQL(*a, &restored);
}

// Two schemas with the same table names, written after the base through
// sessions with and without a default database, with qualified and
// unqualified names, in row and in statement format: the copy holds
// exactly what the source's schema holds and nothing of the other.
TEST_F(ThrowawayMariaDB, TheReplayAppliesTheSchemasChangesWhateverTheSessionsDefaultDatabase) {
  auto a = agent();
  throwawayMySQL source = start(*a, "source");
  ASSERT_NE(source.cmd, nullptr);
  // Takes the session's default database as well, since that is what this test varies: unqualified
  // names in a statement resolve against it.
  auto q = [&](const throwawayMySQL& s, const std::string& db, const std::string& sql) {
    auto out = mysqlThrowawayQuery(*a, Context::background(), s.clientBinary, s.sock, db, sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
    return out.ok() ? std::string(platform::text::trim_space(*out)) : std::string();
  };
  q(source, "", "SET GLOBAL binlog_format=ROW");
  q(source, "",
    "CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY, v VARCHAR(40)); "
    "INSERT INTO shop.t VALUES (1,'a'),(2,'b'); CREATE DATABASE outlet; "
    "CREATE TABLE outlet.t (id INT PRIMARY KEY, v VARCHAR(40)); INSERT INTO outlet.t VALUES (1,'x'),(2,'y')");
  const std::string basePos = q(source, "", "SELECT @@GLOBAL.gtid_binlog_pos");
  platform::io::StringWriter dump;
  platform::proc::Command dumpCmd;
  dumpCmd.argv = {"mariadb-dump", "--no-defaults",        "--socket=" + source.sock,
                  "--user=root",  "--single-transaction", "shop"};
  ASSERT_TRUE(platform::proc::run_streaming(Context::background(), dumpCmd, dump).status.ok());
  const std::string dumpPath = base.path() + "/basebackup.sql";
  std::ofstream(dumpPath) << dump.str();

  // Put in front of a batch, it switches just that session to statement format, so the binlog
  // carries the SQL text itself instead of row images.
  const std::string statementFormat = "SET SESSION binlog_format=STATEMENT; ";
  q(source, "", "INSERT INTO shop.t VALUES (3,'c'),(4,'d'); INSERT INTO outlet.t VALUES (3,'z')");
  // Logged as a statement even under row format, and here from a session without a default
  // database. It has to reach shop.t in the copy, or rows 1 to 3 would remain and the next insert
  // of id 4 would fail as a duplicate.
  q(source, "", "TRUNCATE TABLE shop.t");
  q(source, "", "INSERT INTO shop.t VALUES (4,'d'),(5,'e')");
  // The default database is the other schema here, yet the qualified statements belong to "shop".
  // Choosing by default database alone would lose the ALTER of shop.t, while the bare TRUNCATE
  // must stay out because it means outlet.t.
  q(source, "outlet",
    "INSERT INTO shop.t VALUES (6,'f'); TRUNCATE t; ALTER TABLE shop.t ADD COLUMN w INT DEFAULT 0; "
    "INSERT INTO t VALUES (6,'o'); DELETE FROM shop.t WHERE id = 5");
  // The mirror case: the default is "shop", so the bare names belong to the copy, and the
  // qualified changes to outlet.t must be left out although the session's default matches.
  q(source, "shop",
    "INSERT INTO t VALUES (7,'g',1); DELETE FROM outlet.t; ALTER TABLE t ADD COLUMN x INT DEFAULT 7; "
    "ALTER TABLE outlet.t ADD COLUMN w INT; INSERT INTO outlet.t VALUES (8,'p',2)");
  q(source, "shop",
    statementFormat +
        "INSERT INTO t VALUES (8,'h; /*!*/ \\' # at 1',2,8); DELETE FROM t WHERE id = 4; "
        "INSERT INTO outlet.t VALUES (9,'q',1); UPDATE t SET v = 'g2' WHERE id = 7");
  // The bare DELETE and TRUNCATE concern outlet.t and only the UPDATE touches the restored schema.
  // If the TRUNCATE were applied to the copy, shop.t would end up empty.
  q(source, "outlet",
    statementFormat +
        "DELETE FROM t WHERE id = 9; UPDATE shop.t SET w = 3 WHERE id = 8; TRUNCATE t; "
        "INSERT INTO t VALUES (10,'r',0)");
  // Both tables are created after the base and so are absent from the dump: the copy can get
  // shop.u through the replay alone.
  q(source, "",
    "CREATE TABLE shop.u (id INT PRIMARY KEY); CREATE TABLE outlet.u (id INT PRIMARY KEY); "
    "INSERT INTO shop.u VALUES (1); INSERT INTO outlet.u VALUES (2)");
  q(source, "", "FLUSH BINARY LOGS");
  const std::string want = q(source, "", "SELECT * FROM shop.t ORDER BY id");
  const std::string wantColumns = q(source, "",
                                    "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM "
                                    "information_schema.columns WHERE table_schema = 'shop' AND table_name = 't'");
  // Pins the source's own result, so that the comparison below cannot pass on two equally wrong
  // tables. Ids 4 and 5 were deleted, 6 keeps the defaults w=0 and x=7, 7 became "g2", and 8 had w
  // raised from 2 to 3 with x given as 8.
  ASSERT_EQ(want, "6\tf\t0\t7\n7\tg2\t1\t7\n8\th; /*!*/ ' # at 1\t3\t8");
  // Every event comes before it (the decoder stops at whole seconds).
  const TimePoint target =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(2);
  std::vector<std::string> staged;
  const std::string stage = base.path() + "/staged";
  fs::create_directories(stage);
  // The flush closed the first file, which holds the events; the second is the one the server
  // opened after it. Both are copied while the source's data directory is still in place.
  for (const char* f : {"binlog.000001", "binlog.000002"}) {
    fs::copy_file(source.datadir + "/" + f, stage + "/" + f);
    staged.push_back(stage + "/" + f);
  }
  stopThrowawayMySQL(*a, &source);

  throwawayMySQL restored = start(*a, "restored");
  ASSERT_NE(restored.cmd, nullptr);
  Status loaded = loadMySQLDump(*a, Context::background(), restored, "shop", dumpPath);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  Status replayed = replayMariaDBBinlogs(*a, Context::background(), restored.clientBinary, restored.sock, basePos,
                                         staged, target, "shop");
  ASSERT_TRUE(replayed.ok()) << replayed.error().message();
  auto proven =
      proveMariaDBReplay(*a, Context::background(), restored.clientBinary, restored.sock, basePos, staged.size());
  EXPECT_TRUE(proven.ok()) << proven.error().message();
  // Compares whole rows with the source, so a lost ALTER, a wrong default or a mangled string
  // shows up here as well as a missing row.
  EXPECT_EQ(q(restored, "", "SELECT * FROM shop.t ORDER BY id"), want);
  EXPECT_EQ(q(restored, "",
              "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM information_schema.columns WHERE "
              "table_schema = 'shop' AND table_name = 't'"),
            wantColumns);
  // The table of the same name in "outlet" holds 2; a value of "1" alone shows that the two were
  // kept apart.
  EXPECT_EQ(q(restored, "", "SELECT GROUP_CONCAT(id) FROM shop.u"), "1");
  EXPECT_EQ(q(restored, "", "SHOW DATABASES LIKE 'outlet'"), "") << "another schema's events stay out";
  stopThrowawayMySQL(*a, &restored);
}

// One statement's row events that change the schema and another together
// cannot be split by their text: the replay stops rather than guess.
TEST_F(ThrowawayMariaDB, RowEventsOfTheSchemaAndAnotherInOneStatementStopTheReplay) {
  auto a = agent();
  throwawayMySQL source = start(*a, "source");
  ASSERT_NE(source.cmd, nullptr);
  auto q = [&](const throwawayMySQL& s, const std::string& sql) {
    auto out = mysqlThrowawayQuery(*a, Context::background(), s.clientBinary, s.sock, "", sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
    return out.ok() ? std::string(platform::text::trim_space(*out)) : std::string();
  };
  q(source, "SET GLOBAL binlog_format=ROW");
  q(source,
    "CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY, v INT); INSERT INTO shop.t VALUES (1,0); "
    "CREATE DATABASE outlet; CREATE TABLE outlet.t (id INT PRIMARY KEY, v INT); INSERT INTO outlet.t VALUES (1,0)");
  const std::string basePos = q(source, "SELECT @@GLOBAL.gtid_binlog_pos");
  platform::io::StringWriter dump;
  platform::proc::Command dumpCmd;
  dumpCmd.argv = {"mariadb-dump", "--no-defaults",        "--socket=" + source.sock,
                  "--user=root",  "--single-transaction", "shop"};
  ASSERT_TRUE(platform::proc::run_streaming(Context::background(), dumpCmd, dump).status.ok());
  const std::string dumpPath = base.path() + "/basebackup.sql";
  std::ofstream(dumpPath) << dump.str();
  // A multi-table UPDATE writes row changes for shop.t and outlet.t under one statement. Replaying
  // it whole would need the other schema, and dropping it would lose a change to the restored one.
  q(source, "UPDATE shop.t a, outlet.t b SET a.v = 1, b.v = 1 WHERE a.id = b.id; FLUSH BINARY LOGS");
  const TimePoint target =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(2);
  // The first file is enough, since the flush above closed it after the UPDATE was written.
  const std::string staged = base.path() + "/binlog.000001";
  fs::copy_file(source.datadir + "/binlog.000001", staged);
  stopThrowawayMySQL(*a, &source);

  throwawayMySQL restored = start(*a, "restored");
  ASSERT_NE(restored.cmd, nullptr);
  ASSERT_TRUE(loadMySQLDump(*a, Context::background(), restored, "shop", dumpPath).ok());
  Status replayed = replayMariaDBBinlogs(*a, Context::background(), restored.clientBinary, restored.sock, basePos,
                                         {staged}, target, "shop");
  ASSERT_FALSE(replayed.ok());
  // The message must name both schemas, so an operator can see which statement kind stopped the
  // replay and why.
  EXPECT_THAT(
      replayed.error().message(),
      HasSubstr("it changes the restored schema \"shop\" together with schema \"outlet\" — refusing to replay"));
  stopThrowawayMySQL(*a, &restored);
}

// The agent's own restore base, apart from the test's source servers.
std::string restoreBaseIn(const link::testing::ScratchDir& base) {
  // A directory of its own, because the source servers also live below the scratch base: checks
  // that list what a job left behind would otherwise see their entries too.
  const std::string dir = base.path() + "/restore";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0711);
  return dir;
}

// What the console holds for a job: the plain dump `dump` and the binlogs
// `names` of `datadir`, copied into `dir` and encrypted with the agent's key.
std::pair<std::string, std::vector<std::string>> heldArtifacts(const link::AgentClient& a, const std::string& dir,
                                                               const std::string& dump, const std::string& datadir,
                                                               const std::vector<std::string>& names) {
  // Writes the encrypted copy beside the plain file and returns its bytes, read with a limit of 64
  // MiB. A failure is recorded and gives an empty string.
  auto encrypted = [&](const std::string& plainPath) {
    const std::string enc = plainPath + ".enc";
    EXPECT_TRUE(road::encryptToTemp(a, plainPath, enc).ok()) << plainPath;
    auto text = platform::fs::read_file(enc, size_t{64} << 20);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
  };
  const std::string dumpPath = dir + "/dump.sql";
  std::ofstream(dumpPath) << dump;
  std::pair<std::string, std::vector<std::string>> out{encrypted(dumpPath), {}};
  for (const std::string& f : names) {
    // Works on copies, so the source's own binlogs stay as they are. The results keep the order of
    // `names`: entry 0 belongs to the first name.
    fs::copy_file(datadir + "/" + f, dir + "/" + f);
    out.second.push_back(encrypted(dir + "/" + f));
  }
  return out;
}

// Each name is followed by a space, so an empty directory gives "" and one entry gives "name ".
// The order of several entries is unspecified, so exact comparisons suit at most one.
std::string entriesOf(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir)) out += e.path().filename().string() + " ";
  return out;
}

// Runs complete polls against a scripted console: claim, download, decryption, staging, replay,
// proof and report. The kept data directory is then started by a plain server, which shows that it
// is usable without the agent.
TEST_F(ThrowawayMariaDB, AWholeJobLeavesAKeptDataDirectoryWithExactlyTheRowsUpToTheTarget) {
  auto a = agent();
  throwawayMySQL source = start(*a, "source");
  ASSERT_NE(source.cmd, nullptr);
  // Takes a socket path rather than a server, because the same queries later go to the server
  // started on the kept directory, when the source is already stopped.
  auto q = [&](const std::string& sockPath, const std::string& sql) {
    auto out = mysqlThrowawayQuery(*a, Context::background(), source.clientBinary, sockPath, "", sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
    return out.ok() ? std::string(platform::text::trim_space(*out)) : std::string();
  };
  q(source.sock, "SET GLOBAL binlog_format=ROW");
  q(source.sock,
    "CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY); INSERT INTO shop.t VALUES (1),(2); "
    "CREATE DATABASE sales; CREATE TABLE sales.s (id INT PRIMARY KEY)");
  const std::string basePos = q(source.sock, "SELECT @@GLOBAL.gtid_binlog_pos");
  platform::io::StringWriter dump;
  platform::proc::Command dumpCmd;
  dumpCmd.argv = {"mariadb-dump", "--no-defaults",        "--socket=" + source.sock,
                  "--user=root",  "--single-transaction", "shop"};
  ASSERT_TRUE(platform::proc::run_streaming(Context::background(), dumpCmd, dump).status.ok());
  q(source.sock,
    "INSERT INTO shop.t VALUES (3),(4); INSERT INTO sales.s VALUES (1); UPDATE shop.t SET id = 20 "
    "WHERE id = 2");
  // The same timing as in the step-by-step test: rows 3, 4 and 20 fall before this second, row 5
  // at least one second after it.
  const TimePoint target =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(1);
  std::this_thread::sleep_until(target + std::chrono::milliseconds(1100));
  q(source.sock, "INSERT INTO shop.t VALUES (5); INSERT INTO sales.s VALUES (2); FLUSH BINARY LOGS");

  // What the console holds: the plain dump and both binlogs, encrypted
  // with the agent's key.
  const auto [dumpEnc, binlogs] =
      heldArtifacts(*a, base.path(), dump.str(), source.datadir, {"binlog.000001", "binlog.000002"});
  stopThrowawayMySQL(*a, &source);

  // Reported as the last event time of both files. As it lies two seconds after the target, the
  // first file alone already covers the target.
  const std::string after = platform::text::format_rfc3339(target + std::chrono::seconds(2));
  // A whole job, and one whose download of the base dump breaks off once
  // (the console answers 503): it is fetched again, its contract resolved
  // anew, as a PostgreSQL base backup is, and the job still succeeds.
  const struct {
    const char* name;
    std::string job;
    bool brokeOff;
  } cases[] = {{"whole", "0b7c2f9e-1d2a-4c3b-8e5f-6a7b8c9d0e1f", false},
               {"download broke off once", "1c8d3a0f-2e3b-4d4c-9f60-7b8c9d0e1f2a", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const link::testing::Answer contract{
        200, R"({"download_url":"/api/v1/agent/pitr/mysql/basebackups/b1/download?raw=1"})"};
    // The console answers in this order: claim, download contract, dump, binlog list, one binlog,
    // completion. That makes six requests, or eight when the 503 and the second contract are
    // inserted after the first contract.
    std::vector<link::testing::Answer> answers = {
        {200, R"({"job_id":")" + c.job + R"(","database_id":"9d2c1d3e-0a53-4d4c-9f7e-3b1c2d4e5f60",
                  "database_name":"shop","basebackup_id":"b1",
                  "basebackup_download_url":"/api/v1/agent/pitr/mysql/basebackups/b1/download",
                  "base_gtid_executed":")" +
                  basePos + R"(","target_time":")" + platform::text::format_rfc3339(target) + R"(","dry_run":false})"},
        contract};
    if (c.brokeOff) answers.insert(answers.end(), {{503, "down"}, contract});
    // The list names the second file first, so the staging has to order it by file_seq; taken as
    // listed, the wrong file would be fetched.
    answers.insert(answers.end(),
                   {{200, dumpEnc},
                    {200, R"([{"binlog_file":"binlog.000002","file_seq":2,"last_event_at":")" + after +
                              R"("},{"binlog_file":"binlog.000001","file_seq":1,"last_event_at":")" + after + R"("}])"},
                    {200, binlogs[0]},
                    {200, R"({"status":"success"})"}});
    link::testing::ScriptedConsole console(answers);
    auto job = agent({}, console.url());
    const std::string restoreBase = restoreBaseIn(base);
    job->cfg.PITRRestoreDir = restoreBase;
    job->cfg.PITRRestoreKeep = true;
    base::testing::LogCapture logs;
    runPendingMySQLRestore(*job, Context::background());
    const auto got = console.received();
    // The first file already ends after the target: the decoder stops in
    // it and never reads the second, which is not fetched.
    ASSERT_EQ(got.size(), answers.size());
    EXPECT_EQ(got[got.size() - 2].path, "/api/v1/agent/pitr/mysql/binlogs/binlog.000001");
    EXPECT_EQ(got.back().path, "/api/v1/agent/pitr/mysql/restores/complete");
    EXPECT_EQ(got.back().body, R"({"job_id":")" + c.job + R"(","status":"success","success":true,"error":""})");
    EXPECT_EQ(road::testing::logged(logs, "fetch mysql basebackup: retryable error"), c.brokeOff);
    EXPECT_TRUE(road::testing::logged(logs, "mysql-pitr-restore: staged 1 binlog segment(s) for replay"));
    // A MariaDB GTID reads domain-server-sequence, so "0-1-" matches domain 0 and server 1 and
    // leaves out the sequence number, which this test does not fix.
    EXPECT_TRUE(road::testing::logged(logs, "mysql-pitr-restore: job " + c.job + " SUCCESS — datadir " + restoreBase +
                                                "/pellomar-mysql-pitr-restore-" + c.job +
                                                ", target reached=true, gtid_after=\"0-1-"));
    EXPECT_TRUE(road::testing::logged(logs, "tables=1, hasRows=true"));
    const std::string kept = restoreBase + "/pellomar-mysql-pitr-restore-" + c.job;
    EXPECT_EQ(entriesOf(restoreBase), "pellomar-mysql-pitr-restore-" + c.job + " ")
        << "only the kept data directory: no scratch, socket or lock entry";

    // The kept directory as the operator would start it.
    auto sd = newPITRRestoreSocketPath(base.path(), "pmys-sock-");
    ASSERT_TRUE(sd.ok());
    ASSERT_TRUE(createPITRRestoreSocketDir(*sd).ok());
    auto cred = mysqlDropCredential("mysql");
    ASSERT_TRUE(cred.ok());
    // The server below puts its socket, pid file, log and temporary files here, so the account it
    // switches to must own the directory.
    if (*cred) {
      ASSERT_TRUE(chownTree((*cred)->uid, (*cred)->gid, {*sd}).ok());
    }
    platform::proc::Command server;
    // --no-defaults keeps the host's configuration out, and the data directory is the only thing
    // taken from the restore: no option of the throwaway server is needed to open it.
    server.argv = {"/usr/sbin/mariadbd",
                   "--no-defaults",
                   "--datadir=" + kept,
                   "--socket=" + *sd + "/k.sock",
                   "--skip-networking",
                   "--pid-file=" + *sd + "/k.pid",
                   "--log-error=" + *sd + "/k.log",
                   "--tmpdir=" + *sd};
    // Matches the ownership change above: with no account to drop to, the server runs as the
    // test's own user.
    if (*cred) server.argv.push_back("--user=mysql");
    auto p = platform::proc::Process::start(server);
    ASSERT_TRUE(p.ok()) << p.error().message();
    bool up = false;
    // Tries up to 300 times with 200 ms between, about a minute plus the time of the queries,
    // since the first start on this directory can take a while.
    for (int i = 0; i < 300 && !up; ++i) {
      up = mysqlThrowawayQuery(*a, Context::background(), source.clientBinary, *sd + "/k.sock", "", "SELECT 1").ok();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!up) {
      // The server's own log goes into the failure message, because the scratch directory may be
      // gone by the time someone looks.
      auto logText = platform::fs::read_file(*sd + "/k.log", 1 << 20);
      FAIL() << (logText.ok() ? *logText : std::string("no server log"));
    }
    // The rows on disk must equal those of the step-by-step test: 5 was written after the target,
    // and 2 became 20 before it.
    EXPECT_EQ(q(*sd + "/k.sock", "SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t"), "1,3,4,20");
    EXPECT_EQ(q(*sd + "/k.sock", "SHOW DATABASES LIKE 'sales'"), "") << "another schema's events stay out";
    // Built by hand around a server the test started itself: the socket and the admin program are
    // set, and the process is waited for separately below.
    throwawayMySQL keptServer;
    keptServer.sock = *sd + "/k.sock";
    keptServer.adminBinary = "mariadb-admin";
    stopThrowawayMySQL(*a, &keptServer);
    (void)p->wait(Context::background());
    // Needed between the rounds: the next one expects its own data directory to be the only entry
    // in the restore base.
    fs::remove_all(kept);
  }
}

// The console lists the archive without its middle file: replayed, the
// copy would lack that file's rows and still look complete.
TEST_F(ThrowawayMariaDB, AJobWhoseBinlogChainMissesAFileFailsBeforeTheReplay) {
  auto a = agent();
  throwawayMySQL source = start(*a, "source");
  ASSERT_NE(source.cmd, nullptr);
  auto q = [&](const std::string& sql) {
    auto out = mysqlThrowawayQuery(*a, Context::background(), source.clientBinary, source.sock, "", sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
    return out.ok() ? std::string(platform::text::trim_space(*out)) : std::string();
  };
  q("SET GLOBAL binlog_format=ROW");
  q("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY); INSERT INTO shop.t VALUES (1)");
  const std::string basePos = q("SELECT @@GLOBAL.gtid_binlog_pos");
  platform::io::StringWriter dump;
  platform::proc::Command dumpCmd;
  dumpCmd.argv = {"mariadb-dump", "--no-defaults",        "--socket=" + source.sock,
                  "--user=root",  "--single-transaction", "shop"};
  ASSERT_TRUE(platform::proc::run_streaming(Context::background(), dumpCmd, dump).status.ok());
  // Spreads the rows over three files: 2 goes into the first, 3 into the second and 4 into the
  // third. Without the second file, the copy would lack row 3.
  q("INSERT INTO shop.t VALUES (2); FLUSH BINARY LOGS; INSERT INTO shop.t VALUES (3); FLUSH BINARY LOGS; "
    "INSERT INTO shop.t VALUES (4); FLUSH BINARY LOGS");
  const TimePoint target =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(2);

  // Only files 1 and 3 are prepared. The second existed on the source but is left out of both the
  // list and the downloads.
  const auto [dumpEnc, binlogs] =
      heldArtifacts(*a, base.path(), dump.str(), source.datadir, {"binlog.000001", "binlog.000003"});
  stopThrowawayMySQL(*a, &source);

  // The first file ends one second before the target and the third two seconds after it. So the
  // archive does reach the target, and the refusal has to come from the check for gaps.
  const std::string before = platform::text::format_rfc3339(target - std::chrono::seconds(1));
  const std::string after = platform::text::format_rfc3339(target + std::chrono::seconds(2));
  link::testing::ScriptedConsole console({
      {200, R"({"job_id":"7a1c2f9e-1d2a-4c3b-8e5f-6a7b8c9d0e1f","database_id":"9d2c1d3e-0a53-4d4c-9f7e-3b1c2d4e5f60",
                "database_name":"shop","basebackup_id":"b1",
                "basebackup_download_url":"/api/v1/agent/pitr/mysql/basebackups/b1/download",
                "base_gtid_executed":")" +
                basePos + R"(","target_time":")" + platform::text::format_rfc3339(target) + R"(","dry_run":false})"},
      {200, R"({"download_url":"/api/v1/agent/pitr/mysql/basebackups/b1/download?raw=1"})"},
      {200, dumpEnc},
      {200, R"([{"binlog_file":"binlog.000001","file_seq":1,"last_event_at":")" + before +
                R"("},{"binlog_file":"binlog.000003","file_seq":3,"last_event_at":")" + after + R"("}])"},
      {200, binlogs[0]},
      {200, binlogs[1]},
      {200, R"({"status":"failed"})"},
  });
  auto job = agent({}, console.url());
  job->cfg.PITRRestoreDir = restoreBaseIn(base);
  // Kept or not, a restore that failed leaves nothing behind.
  job->cfg.PITRRestoreKeep = true;
  runPendingMySQLRestore(*job, Context::background());
  EXPECT_EQ(entriesOf(job->cfg.PITRRestoreDir), "") << "a restore that failed is no restore to keep";
  const auto got = console.received();
  // Claim, contract, dump, list, two binlogs and the report make seven: both files are fetched,
  // and the gap is found after staging and before the replay.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[6].path, "/api/v1/agent/pitr/mysql/restores/complete");
  EXPECT_THAT(got[6].body, HasSubstr(R"("status":"failed","success":false)"));
  // With file_seq 1 and 3 present, the message must name 2 as missing and both neighbours, so the
  // operator knows which file to look for.
  EXPECT_THAT(got[6].body, HasSubstr("binlog chain has a gap: file_seq 2 is missing between binlog.000001 and "
                                     "binlog.000003 — refusing to replay"));
}

// Leaves a running server in the restore base without its lock, then runs one poll and expects it
// to kill the server, remove its files and still ask for work.
TEST_F(ThrowawayMariaDB, AServerAnEndedAgentLeftIsKilledByTheNextPollsSweep) {
  auto a = agent();
  const std::string restoreBase = restoreBaseIn(base);
  // Started as a restore would, then left without its lock: what a crash
  // of the agent mid-restore leaves.
  throwawayMySQL left = start(*a, "crashed", restoreBase);
  ASSERT_NE(left.cmd, nullptr);
  auto pidText = platform::fs::read_file(left.datadir + ".scratch/mysqld.pid", 64);
  ASSERT_TRUE(pidText.ok());
  // Read before the poll, because the sweep removes the scratch directory that holds the pid file.
  const pid_t pid = std::stoi(std::string(platform::text::trim_space(*pidText)));
  ASSERT_EQ(::kill(pid, 0), 0);

  // 204 stands for an empty queue: the poll ends after its claim, so what happens to the
  // directories comes from the sweep alone.
  link::testing::ScriptedConsole console({{204, ""}});
  auto poll = agent({}, console.url());
  poll->cfg.PITRRestoreDir = restoreBase;
  base::testing::LogCapture logs;
  runPendingMySQLRestore(*poll, Context::background());
  EXPECT_TRUE(road::testing::logged(logs, strf("mysql-pitr-restore: killed leftover throwaway server pid %d (%s)",
                                               static_cast<int64_t>(pid), left.datadir)));
  EXPECT_EQ(entriesOf(restoreBase), "") << "data, scratch and socket directories are gone";
  EXPECT_EQ(console.count(), 1u) << "and the poll went on to claim";
  // The killed server is still a child of this test process and answers signal 0 until it is
  // reaped. The stop has to come first, or the check below could still see it.
  stopThrowawayMySQL(*a, &left);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace pellomar::agent::pitr::mysql_restore_db_tests
