// scripts/test-services stops what it started and nothing else: a server
// that ended on its own leaves a pid file whose pid another process may
// have taken since.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/proc/stat.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::test {
namespace {

namespace proc = platform::proc;

proc::Process startOrFail(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.argv = std::move(argv);
  auto p = proc::Process::start(cmd);
  if (!p.ok()) ADD_FAILURE() << p.error().message();
  return std::move(*p);
}

TEST(TestServices, StopEndsOnlyTheServersItStartedWhateverTheirPidFilesSay) {
  const char* src = ::getenv("PELLOMAR_SOURCE_DIR");
  ASSERT_TRUE(src != nullptr && *src != '\0') << "PELLOMAR_SOURCE_DIR is not set";
  TempDir dir("plm-services");
  ASSERT_FALSE(dir.path().empty());

  // Each pid file names a process that has nothing to do with the
  // directory: the pid of a server that ended, taken over since.
  const std::vector<std::string> pidFiles = {"s3rver/pid", "mariadb/pid", "mariadb-pitr/pid", "rsyslog/pid",
                                             "sshd/sshd.pid"};
  std::vector<proc::Process> strangers;
  for (const std::string& file : pidFiles) {
    const std::string path = dir / file;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    strangers.push_back(startOrFail({"sleep", "600"}));
    std::ofstream(path) << strangers.back().pid() << "\n";
  }
  // And one that is a server of the directory's: named on its command line.
  std::filesystem::create_directories(dir / "s3rver/data");
  proc::Process own = startOrFail({"sh", "-c", "while sleep 1; do :; done", dir / "s3rver/data"});
  std::ofstream(dir / "s3rver/pid", std::ios::trunc) << own.pid() << "\n";
  strangers.erase(strangers.begin());

  proc::Command stop;
  stop.argv = {std::string(src) + "/scripts/test-services", "stop", dir.path()};
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(120));
  auto exit = proc::Process::start(stop);
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  auto ended = exit->wait(ctx);
  ASSERT_TRUE(ended.ok()) << ended.error().message();

  for (size_t i = 0; i < strangers.size(); ++i) {
    EXPECT_FALSE(proc::ended(strangers[i].pid())) << pidFiles[i + 1] << " named a process the script did not start";
  }
  EXPECT_TRUE(proc::ended(own.pid())) << "the directory's own server was left running";
}

}  // namespace
}  // namespace pellomar::test
