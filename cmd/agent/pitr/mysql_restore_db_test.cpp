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

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/mysql_restore_gtid.hpp"
#include "cmd/agent/pitr/mysql_restore_replay.hpp"
#include "cmd/agent/pitr/mysql_restore_server.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "cmd/agent/road/road_testing.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::pitr::mysql_restore_db_tests {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string runText(std::vector<std::string> argv) {
  platform::proc::Command cmd;
  cmd.argv = std::move(argv);
  platform::io::StringWriter out;
  auto run = platform::proc::run_streaming(Context::background(), std::move(cmd), out);
  return run.status.ok() ? out.str() : std::string();
}

class ThrowawayMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dbclient::isExecutableFile("/usr/sbin/mariadbd")) GTEST_SKIP() << "no MariaDB server programs";
    // Like the private restore base of a root agent: passable, not listable.
    ::chmod(base.path().c_str(), 0711);
    datadir = base.path() + "/pellomar-mysql-pitr-restore-t1";
    scratch = datadir + ".scratch";
    auto s = newPITRRestoreSocketPath(base.path(), "pmys-sock-");
    ASSERT_TRUE(s.ok());
    sockDir = *s;
    sock = sockDir + "/mysqld.sock";
  }
  std::unique_ptr<link::AgentClient> agent(std::vector<std::string> extra = {}) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    for (auto& e : extra) env.entries.push_back(std::move(e));
    return road::testing::roadAgent("http://127.0.0.1:1", std::move(env));
  }

  // A started server in fresh directories named after `name`.
  throwawayMySQL start(link::AgentClient& a, const std::string& name) {
    const std::string d = base.path() + "/pellomar-mysql-pitr-restore-" + name;
    auto sd = newPITRRestoreSocketPath(base.path(), "pmys-sock-");
    EXPECT_TRUE(sd.ok());
    auto cred = mysqlDropCredential("mysql");
    EXPECT_TRUE(cred.ok());
    EXPECT_TRUE(prepareThrowawayMySQLDirs(d, d + ".scratch", *sd, *cred).ok());
    std::optional<throwawayMySQL> s;
    Status st =
        startThrowawayMySQL(a, Context::background(), d, *sd + "/mysqld.sock", 0, true, d + ".scratch", "mysql", s);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return s ? *s : throwawayMySQL{};
  }

  link::testing::ScratchDir base;
  std::string datadir, scratch, sockDir, sock;
};

TEST_F(ThrowawayMariaDB, RunsUnprivilegedOnItsPrivateSocketOnly) {
  auto cred = mysqlDropCredential("mysql");
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  ASSERT_TRUE(prepareThrowawayMySQLDirs(datadir, scratch, sockDir, *cred).ok());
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
  if (::geteuid() == 0) {
    EXPECT_EQ(platform::text::trim_space(runText({"ps", "-o", "user=", "-p", pid})), "mysql");
  }
  const std::string listeners = runText({"ss", "-ltnpH"});
  EXPECT_EQ(listeners.find("pid=" + pid + ","), std::string::npos) << listeners;
  struct stat st_sock {};
  ASSERT_EQ(::stat(sockDir.c_str(), &st_sock), 0);
  EXPECT_EQ(st_sock.st_mode & 07777, 0700u);

  auto q = [&](const std::string& sql) {
    auto out = mysqlThrowawayQuery(*a, Context::background(), server->clientBinary, sock, "", sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error().message();
    return out.ok() ? std::string(platform::text::trim_space(*out)) : std::string();
  };
  EXPECT_EQ(fs::path(q("SELECT @@secure_file_priv")).lexically_normal().string() + "/",
            fs::path(throwawayMySQLFilesDir(scratch) + "/").lexically_normal().string() + "/");
  EXPECT_EQ(q("SELECT @@skip_networking"), "1");
  EXPECT_EQ(q("SELECT @@tmpdir"), throwawayMySQLTmpDir(scratch)) << "not the host's shared temporary directory";
  EXPECT_EQ(q("SELECT @@log_bin"), "1");
  const mariadbVersion v = detectThrowawayMariaDBVersion(*a, Context::background(), server->clientBinary, sock);
  EXPECT_TRUE(v.found);
  EXPECT_GE(v.major, 10);

  stopThrowawayMySQL(*a, &*server);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the server is gone after the stop";
  auto after = mysqlThrowawayQuery(*a, Context::background(), server->clientBinary, sock, "", "SELECT 1");
  EXPECT_FALSE(after.ok());
}

TEST_F(ThrowawayMariaDB, APlannedSocketThatIsTheLiveOneIsRefusedBeforeAnythingRuns) {
  ASSERT_TRUE(prepareThrowawayMySQLDirs(datadir, scratch, sockDir, std::nullopt).ok());
  auto a = agent({"MYSQL_HOST=" + sockDir + "//./mysqld.sock"});
  std::optional<throwawayMySQL> server;
  Status st = startThrowawayMySQL(*a, Context::background(), datadir, sock, 0, true, scratch, "mysql", server);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "planned throwaway socket " + sock + " IS the live MYSQL_HOST socket — refusing");
  EXPECT_FALSE(server.has_value());
  EXPECT_TRUE(fs::is_empty(datadir)) << "nothing initialised";
}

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
  const std::string basePos = q(source, "SELECT @@GLOBAL.gtid_binlog_pos");
  ASSERT_TRUE(looksLikeMariaDBGTIDSet(basePos)) << basePos;
  platform::io::StringWriter dump;
  platform::proc::Command dumpCmd;
  dumpCmd.argv = {"mariadb-dump", "--no-defaults",        "--socket=" + source.sock,
                  "--user=root",  "--single-transaction", "shop"};
  ASSERT_TRUE(platform::proc::run_streaming(Context::background(), dumpCmd, dump).status.ok());
  const std::string dumpPath = base.path() + "/basebackup.sql";
  std::ofstream(dumpPath) << dump.str();

  // The second batch and the other schema's writes before the target, the
  // third batch a whole second after it (the decoder stops at seconds).
  q(source,
    "INSERT INTO shop.t VALUES (3),(4); INSERT INTO sales.s VALUES (1),(2); UPDATE shop.t SET id = 20 "
    "WHERE id = 2");
  const TimePoint target =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(1);
  std::this_thread::sleep_until(target + std::chrono::milliseconds(1100));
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
  EXPECT_GT(anchor->offset, 4u);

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
  EXPECT_EQ(q(restored, "SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.t"), "1,3,4,20");
  EXPECT_EQ(q(restored, "SHOW DATABASES LIKE 'sales'"), "") << "another schema's events stay out";
  auto data = assertMySQLRestoredDataThrowaway(*a, Context::background(), restored.clientBinary, restored.sock, "shop");
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->tableCount, 1);
  EXPECT_TRUE(data->anyTableHasRows);
  stopThrowawayMySQL(*a, &restored);
}

}  // namespace
}  // namespace pellomar::agent::pitr::mysql_restore_db_tests
