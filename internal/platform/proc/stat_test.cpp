#include "internal/platform/proc/stat.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test/support/scratch.hpp"

namespace pellomar::platform::proc {
namespace {

using test::TempDir;
using test::writeFile;

// The parent and start time are also read by the agent's orphan sweep,
// whose tests hold those cases; here the state and what is unknown.
TEST(ReadStat, StateAndUnknownLines) {
  TempDir dir("plm-stat");
  struct Case {
    const char* name;
    const char* stat;  // nullptr: no file
    bool known;
    char state;
  };
  const Case cases[] = {
      {"sleeping", "4242 (pg_receivewal) S 1 4242 4242 0 -1", true, 'S'},
      {"zombie behind a name with ) inside", "77 (evil) S 999 (x) Z 31 77 77 0", true, 'Z'},
      {"no closing parenthesis", "8 (tool S 12 8", false, 0},
      {"no state", "8 (tool) ", false, 0},
      {"a word for a state", "8 (tool) SZ 12", false, 0},
      {"unreadable", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    if (c.stat) writeFile(path, c.stat);
    const StatFields got = read_stat(path);
    EXPECT_EQ(got.known, c.known) << c.name;
    EXPECT_EQ(got.state, c.state) << c.name;
  }
  // A file that opens but whose read fails, as the stat file of a process
  // that ended after the open does (ESRCH), is unknown and throws nothing.
  EXPECT_FALSE(read_stat(dir.path()).known);
}

TEST(ReadStat, LiveZombieAndReapedProcesses) {
  const StatFields self = stat_of(::getpid());
  ASSERT_TRUE(self.known);
  EXPECT_EQ(self.ppid, ::getppid());
  EXPECT_GT(self.startTime, 0);
  EXPECT_FALSE(ended(::getpid()));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is reaped the child stays a zombie; afterwards it is gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const StatFields zombie = stat_of(child);
  EXPECT_EQ(zombie.state, 'Z');
  EXPECT_TRUE(ended(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Gone, unless the kernel has already handed its id to a new process.
  const StatFields after = stat_of(child);
  EXPECT_TRUE(!after.known || after.startTime != zombie.startTime);
}

}  // namespace
}  // namespace pellomar::platform::proc
