#include "internal/platform/proc/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace pellomar::platform::proc {
namespace {

TEST(Proc, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.argv = c.argv;
    Status st = run(Context::background(), cmd);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_NE(as<ExitError>(st.error()), nullptr);
    }
  }
  Command missing;
  missing.argv = {"/nonexistent/tool"};
  EXPECT_FALSE(run(Context::background(), missing).ok());
}

TEST(Proc, ArgumentsAreNeverAShellLine) {
  Command cmd;
  cmd.argv = {"printf", "%s|", "a b", "$(touch /tmp/pellomar-proc-injected)", "; echo x"};
  cmd.stdout_mode = Stdio::Pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  auto out = io::read_all(*p->stdout_pipe(), 1 << 20);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "a b|$(touch /tmp/pellomar-proc-injected)|; echo x|");
  EXPECT_TRUE(p->wait(Context::background())->ok());
  EXPECT_NE(::access("/tmp/pellomar-proc-injected", F_OK), 0);
}

TEST(Proc, EnvironmentIsExactlyGiven) {
  Command cmd;
  cmd.argv = {"sh", "-c", "printf '%s' \"$PGPASSWORD:$HOME\""};
  cmd.env = env_with(env_with({"PATH=/usr/bin:/bin", "PGPASSWORD=old"}, "PGPASSWORD", "new"), "X", "1");
  cmd.stdout_mode = Stdio::Pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*io::read_all(*p->stdout_pipe(), 1024), "new:");
  EXPECT_TRUE(p->wait(Context::background())->ok());
}

TEST(Proc, StdinPipe) {
  Command cmd;
  cmd.argv = {"wc", "-c"};
  cmd.stdin_mode = Stdio::Pipe;
  cmd.stdout_mode = Stdio::Pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->stdin_pipe()->write(std::string(100000, 'x')).ok());
  ASSERT_TRUE(p->stdin_pipe()->close().ok());
  auto out = io::read_all(*p->stdout_pipe(), 1024);
  EXPECT_EQ(out->substr(0, 6), "100000");
  EXPECT_TRUE(p->wait(Context::background())->ok());
}

TEST(Proc, ContextStopsTheWholeGroup) {
  // The child starts a grandchild that ignores SIGTERM; both must go.
  Command cmd;
  cmd.argv = {"sh", "-c", "(trap '' TERM; sleep 60) & echo $!; wait"};
  cmd.stdout_mode = Stdio::Pipe;
  cmd.kill_grace = std::chrono::milliseconds(300);
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  char buf[32] = {};
  auto n = p->stdout_pipe()->read(buf, sizeof buf - 1);
  ASSERT_TRUE(n.ok());
  const pid_t grandchild = static_cast<pid_t>(std::atoi(buf));
  ASSERT_GT(grandchild, 0);
  auto [ctx, cancel] = Context::background().with_timeout(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto r = p->wait(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Give the kernel a moment to reap the killed grandchild (it was
  // re-parented); it must not survive.
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) ::usleep(20000);
  EXPECT_NE(::kill(grandchild, 0), 0);
}

}  // namespace
}  // namespace pellomar::platform::proc
