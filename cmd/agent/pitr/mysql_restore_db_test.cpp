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

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/mysql_restore_server.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "cmd/agent/road/road_testing.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"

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

}  // namespace
}  // namespace pellomar::agent::pitr::mysql_restore_db_tests
