/*
 * Runs real short-lived programs through runInProcessGroup and checks what they saw and what
 * remained of them. The children report their own pid, group and marker on standard output, which
 * the tests compare with /proc and with this process. The environment and the refusal of dangerous
 * group numbers are checked directly, without a client.
 */
#include "cmd/agent/children/process_group.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cmd/agent/children/orphans.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/proc/stat.hpp"

namespace pellomar::agent::children {
namespace {

TEST(ProcessGroup, ChildEnvironmentCarriesOneMarker) {
  // The owner is this process, whatever an inherited entry said.
  const std::string owner = std::string(kAgentOwnerVar) + "=" + agentOwnerOfSelf();
  EXPECT_EQ(owner,
            strf("PELLOMAR_AGENT_OWNER=%d:%d", ::getpid(), platform::proc::read_stat("/proc/self/stat").startTime));
  const std::vector<std::string> given = {"A=1", "PELLOMAR_AGENT_CHILD=0", "B=2", "PELLOMAR_AGENT_CHILD=1",
                                          "PELLOMAR_AGENT_OWNER=1:2"};
  // Both old marker entries and the foreign owner disappear, the others keep their order, and the
  // new pair is appended with the marker first.
  EXPECT_EQ(ensureAgentChildEnv(given), (std::vector<std::string>{"A=1", "B=2", "PELLOMAR_AGENT_CHILD=1", owner}));

  // Without one, the clients' environment: the agent's secrets stay out.
  ::setenv("PELLOMAR_API_KEY", "secret-key", 1);
  const auto own = ensureAgentChildEnv(std::nullopt);
  ::unsetenv("PELLOMAR_API_KEY");
  EXPECT_EQ(std::count(own.begin(), own.end(), std::string(kAgentChildMarker)), 1);
  EXPECT_EQ(own.back(), owner);
  for (const auto& e : own) EXPECT_FALSE(e.starts_with("PELLOMAR_API_KEY=")) << e;
}

TEST(ProcessGroup, RefusesGroupsThatMeanMoreThanOneGroup) {
  // Signal 0 is used so that nothing would be delivered even if one of these numbers were let
  // through.
  for (pid_t g : {0, 1, -1, -7}) {
    Status st = signalProcessGroup(g, 0);
    ASSERT_FALSE(st.ok()) << g;
    EXPECT_EQ(st.error().message(), strf("refusing to signal process group %d", g));
  }
  // A group that is gone: success.
  auto c = newProcessGroupCommand(Context::background(), "true", {});
  ASSERT_TRUE(runInProcessGroup(c).ok());
  platform::proc::Command cmd;
  cmd.argv = {"true"};
  auto p = platform::proc::Process::start(cmd);
  ASSERT_TRUE(p.ok());
  const pid_t gone = p->pid();
  // Until it is waited for, an exited child still occupies its pid and group; only after this does
  // the signal meet a group that is gone.
  ASSERT_TRUE(p->wait(Context::background()).ok());
  EXPECT_TRUE(signalProcessGroup(gone, SIGTERM).ok());
}

TEST(ProcessGroup, ChildRunsMarkedInAGroupOfItsOwn) {
  // Field 5 of the stat line is the process group.
  auto c = newProcessGroupCommand(Context::background(), "sh",
                                  {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) $PELLOMAR_AGENT_CHILD; exit 3"});
  // The wrong marker value checks that the run replaces an entry already in the command's
  // environment.
  c.cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PELLOMAR_AGENT_CHILD=0"};
  platform::io::StringWriter out;
  c.stdoutTo = &out;
  Status st = runInProcessGroup(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exit status 3");
  // The output is complete here, since the run joins its readers before it returns, also when the
  // child fails.
  std::istringstream words(out.str());
  std::string pid, pgid, marker;
  words >> pid >> pgid >> marker;
  // A shell whose pid equals its process group leads that group; the next check makes sure it is
  // not the test's own.
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pid, std::to_string(::getpgid(0)));
  EXPECT_EQ(marker, "1");
}

// A zombie counts as gone: it has ended and merely waits for its parent to collect it, which this
// test cannot hurry. The state letter is looked up behind the last parenthesis, and a stat file
// that cannot be read means that the process no longer exists.
bool processGone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t end = line.rfind(") ");
  return end != std::string::npos && line.substr(end + 2, 1) == "Z";
}

TEST(ProcessGroup, WhatTheChildLeftInItsGroupEnds) {
  // The background sleep keeps standard output open after the shell exits;
  // the run still ends, and so does the sleep.
  auto c = newProcessGroupCommand(Context::background(), "sh", {"-c", "sleep 1000 & echo $!"});
  platform::io::StringWriter out;
  c.stdoutTo = &out;
  ASSERT_TRUE(runInProcessGroup(c).ok());
  std::string left = out.str();
  while (!left.empty() && left.back() == '\n') left.pop_back();
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(processGone(left)) << left;
}

TEST(ProcessGroup, CancellationEndsTheGroup) {
  auto [ctx, cancel] = Context::background().with_cancel();
  // The context has ended before the start, so the run has to stop a sleep of 1000 seconds itself
  // and return the context's error in place of an exit status.
  cancel.cancel();
  auto c = newProcessGroupCommand(ctx, "sleep", {"1000"});
  Status st = runInProcessGroup(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), ctx.err().error().message());

  auto missing = newProcessGroupCommand(Context::background(), "/nonexistent/pg_receivewal", {});
  EXPECT_FALSE(runInProcessGroup(missing).ok());
}

}  // namespace
}  // namespace pellomar::agent::children
