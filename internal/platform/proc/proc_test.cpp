/*
 * Starts real child processes and checks how Process, run() and run_streaming() feed, stop and
 * reap them. Most children are short shell scripts; where one writes to a pipe, the test reads the
 * pipe before it calls wait(), so the child cannot block on a full pipe. The stop tests let the
 * child print a pid first and probe that pid with signal 0 after the call has returned. The tests
 * need a POSIX shell and the usual tools on PATH, and the credential test is skipped without root.
 */
#include "internal/platform/proc/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "internal/platform/io/io_testing.hpp"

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
  // There is no child whose exit could be compared, so only the failure itself is asserted, not
  // its text.
  Command missing;
  missing.argv = {"/nonexistent/tool"};
  EXPECT_FALSE(run(Context::background(), missing).ok());
}

TEST(Proc, ArgumentsAreNeverAShellLine) {
  Command cmd;
  // printf repeats its format for each further argument, so each one comes back with a bar behind
  // it. An argument split at its blank would add a bar, and a shell would have expanded the
  // $(...).
  cmd.argv = {"printf", "%s|", "a b", "$(touch /tmp/pellomar-proc-injected)", "; echo x"};
  cmd.stdout_mode = Stdio::Pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  auto out = io::read_all(*p->stdout_pipe(), 1 << 20);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "a b|$(touch /tmp/pellomar-proc-injected)|; echo x|");
  EXPECT_TRUE(p->wait(Context::background())->ok());
  // The file would exist if some shell had run the command substitution.
  EXPECT_NE(::access("/tmp/pellomar-proc-injected", F_OK), 0);
}

TEST(Proc, EnvironmentIsExactlyGiven) {
  Command cmd;
  cmd.argv = {"sh", "-c", "printf '%s' \"$PGPASSWORD:$HOME\""};
  // The inner call replaces PGPASSWORD=old and the outer one adds X. HOME is not in the list, so
  // nothing may follow the colon even though the parent usually has a HOME.
  cmd.env = env_with(env_with({"PATH=/usr/bin:/bin", "PGPASSWORD=old"}, "PGPASSWORD", "new"), "X", "1");
  cmd.stdout_mode = Stdio::Pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*io::read_all(*p->stdout_pipe(), 1024), "new:");
  EXPECT_TRUE(p->wait(Context::background())->ok());
}

// Both start paths (with and without a parent-death signal) drop to the
// given user and group and keep no supplementary group of the parent.
TEST(Proc, ACredentialDropsUserAndGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can change its user";
  for (int pdeath : {0, SIGKILL}) {
    Command cmd;
    cmd.argv = {"sh", "-c", "printf '%s %s %s' \"$(id -u)\" \"$(id -g)\" \"$(id -G)\""};
    cmd.stdout_mode = Stdio::Pipe;
    cmd.parent_death_signal = pdeath;
    // The two ids differ so that a swap would show. id -G lists all groups of the process, so a
    // single 64127 there means that no supplementary group was kept.
    cmd.credential = Command::Credential{64126, 64127};
    auto p = Process::start(cmd);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(*io::read_all(*p->stdout_pipe(), 1024), "64126 64127 64127") << pdeath;
    EXPECT_TRUE(p->wait(Context::background())->ok());
  }
}

TEST(Proc, StdinPipe) {
  Command cmd;
  cmd.argv = {"wc", "-c"};
  cmd.stdin_mode = Stdio::Pipe;
  cmd.stdout_mode = Stdio::Pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  // 100000 bytes are more than the 65536 a Linux pipe holds by default, so the write can only
  // finish while wc is already reading.
  ASSERT_TRUE(p->stdin_pipe()->write(std::string(100000, 'x')).ok());
  // wc prints its count at end-of-file; without this close the read below would wait forever.
  ASSERT_TRUE(p->stdin_pipe()->close().ok());
  auto out = io::read_all(*p->stdout_pipe(), 1024);
  EXPECT_EQ(out->substr(0, 6), "100000");
  EXPECT_TRUE(p->wait(Context::background())->ok());
}

TEST(Proc, ContextStopsTheWholeGroup) {
  // The child starts a grandchild that ignores SIGTERM; both must go.
  Command cmd;
  // An ignored signal stays ignored across exec, so the sleep survives SIGTERM too and only the
  // SIGKILL after the grace time ends it. $! is the pid of the background subshell, which is the
  // grandchild probed below.
  cmd.argv = {"sh", "-c", "(trap '' TERM; sleep 60) & echo $!; wait"};
  cmd.stdout_mode = Stdio::Pipe;
  cmd.kill_grace = std::chrono::milliseconds(300);
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  char buf[32] = {};
  // One read, not read_all: the grandchild holds the pipe open, so end-of-file would come only
  // after its 60 seconds. The last byte of buf stays zero for atoi.
  auto n = p->stdout_pipe()->read(buf, sizeof buf - 1);
  ASSERT_TRUE(n.ok());
  const pid_t grandchild = static_cast<pid_t>(std::atoi(buf));
  ASSERT_GT(grandchild, 0);
  // The timeout starts only now, so it cannot fire before the grandchild's pid is known.
  auto [ctx, cancel] = Context::background().with_timeout(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto r = p->wait(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), base::ErrDeadlineExceeded));
  // 100 ms of timeout and 300 ms of grace stay far below 10 s, while waiting for the sleep to end
  // would take 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Give the kernel a moment to reap the killed grandchild (it was
  // re-parented); it must not survive.
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) ::usleep(20000);
  // The loop above polls for at most 100 times 20 ms, about 2 s.
  EXPECT_NE(::kill(grandchild, 0), 0);
}

// Counts what it is given and keeps its start.
class CountingWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    // Only the first 64 bytes are kept, so the 20 MB case does not pile up in memory: with 60
    // bytes in head, a write of 10 adds 4.
    if (head.size() < 64) head.append(data.substr(0, 64 - head.size()));
    bytes += data.size();
    // Called after the data is stored, so a callback that cancels the run can rely on head holding
    // the bytes of this write.
    if (on_write) on_write();
    return Status();
  }
  std::string head;
  size_t bytes = 0;
  std::function<void()> on_write;
};

TEST(RunStreaming, CopiesOutputAndKeepsTheEndOfStandardError) {
  struct Case {
    const char* what;
    std::string script;
    Stdio err_mode;
    // How much of the end of standard error is kept. In the third case 100001 bytes arrive and 5
    // are kept, which leaves "eeeez" and sets err_cut.
    size_t err_limit;
    std::string out_head;
    size_t out_bytes;
    std::string err;
    bool err_cut;
    int code;
  } cases[] = {
      {"both streams apart", "printf out; printf err >&2; exit 3", Stdio::Pipe, 100, "out", 3, "err", false, 3},
      {"one pipe for both, in order", "printf out; printf err >&2; printf more", Stdio::Stdout, 100, "outerrmore", 10,
       "", false, 0},
      {"error output cut to its end", "head -c 100000 /dev/zero | tr '\\0' e >&2; printf z >&2", Stdio::Pipe, 5, "", 0,
       "eeeez", true, 0},
      {"error output not read", "printf err >&2; printf out", Stdio::Null, 100, "out", 3, "", false, 0},
      {"output of many megabytes", "head -c 20000000 /dev/zero", Stdio::Pipe, 100, std::string(64, '\0'), 20000000, "",
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd;
    cmd.argv = {"sh", "-c", c.script};
    cmd.stderr_mode = c.err_mode;
    CountingWriter out;
    const StreamedRun r = run_streaming(Context::background(), cmd, out, c.err_limit);
    EXPECT_EQ(out.head, c.out_head);
    EXPECT_EQ(out.bytes, c.out_bytes);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err_cut, c.err_cut);
    EXPECT_EQ(r.exit.code, c.code);
    if (c.code == 0) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message(), "exit status " + std::to_string(c.code));
      EXPECT_NE(as<ExitError>(r.status.error()), nullptr);
    }
  }
}

TEST(RunStreaming, AnEndedContextOrAFailedSinkStopsTheChild) {
  // The child keeps writing (or waits) forever; only the stop ends it.
  const std::string forever = "echo $$; while :; do echo x; done";
  {
    auto [ctx, cancel] = Context::background().with_cancel();
    CountingWriter out;
    // Cancels from inside the first write, when the pid line is already in head. The canceler is
    // copied by an init capture because a plain capture cannot name a structured binding in C++17.
    out.on_write = [c = cancel] { c.cancel(); };
    Command cmd;
    cmd.argv = {"sh", "-c", forever};
    const StreamedRun r = run_streaming(ctx, cmd, out);
    ASSERT_FALSE(r.status.ok());
    EXPECT_TRUE(is(r.status.error(), base::ErrCanceled)) << r.status.error().message();
    const pid_t child = static_cast<pid_t>(std::atoi(out.head.c_str()));
    ASSERT_GT(child, 0);
    // Signal 0 also succeeds on a zombie, so its failure shows that the child was reaped and not
    // merely killed.
    EXPECT_NE(::kill(child, 0), 0) << "the child was left running or unreaped";
  }
  {
    auto [ctx, cancel] = Context::background().with_timeout(std::chrono::milliseconds(200));
    CountingWriter out;
    Command cmd;
    // The background sleep inherits the pipe, so killing the shell alone would not bring
    // end-of-file; the whole group has to go.
    cmd.argv = {"sh", "-c", "echo $$; sleep 60 & wait"};
    const StreamedRun r = run_streaming(ctx, cmd, out);
    ASSERT_FALSE(r.status.ok());
    EXPECT_TRUE(is(r.status.error(), base::ErrDeadlineExceeded)) << r.status.error().message();
  }
  {
    io::testing::FailingWriter out(1000, Error("disk full"));
    Command cmd;
    // The pid goes to standard error, since standard output ends in the failing writer; the test
    // reads it back from r.err, which needs the pipe mode set below.
    cmd.argv = {"sh", "-c", "echo $$ >&2; while :; do echo x; done"};
    cmd.stderr_mode = Stdio::Pipe;
    cmd.kill_grace = std::chrono::milliseconds(100);
    const StreamedRun r = run_streaming(Context::background(), cmd, out);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), "disk full");
    // What the child said on its error output before it was stopped stays.
    const pid_t child = static_cast<pid_t>(std::atoi(r.err.c_str()));
    ASSERT_GT(child, 0);
    EXPECT_NE(::kill(child, 0), 0) << "the child was left running or unreaped";
  }
  Command missing;
  missing.argv = {"/nonexistent/tool"};
  CountingWriter out;
  EXPECT_FALSE(run_streaming(Context::background(), missing, out).status.ok());
}

}  // namespace
}  // namespace pellomar::platform::proc

namespace pellomar::platform::proc {
namespace {

TEST(Proc, ParentDeathSignalFollowsTheStartingThread) {
  Command cmd;
  cmd.argv = {"sleep", "1000"};
  cmd.parent_death_signal = SIGKILL;
  std::optional<Process> child;
  // The thread that started the child ends while the child still runs.
  std::thread([&] {
    auto p = Process::start(cmd);
    // Moved out of the thread, because a Process destroyed there would kill the child itself and
    // hide what the death signal does.
    if (p.ok()) child.emplace(std::move(*p));
  }).join();
  ASSERT_TRUE(child.has_value());
  // The child leads its own group on this start path too. It has not been reaped yet, so its pid
  // cannot have been reused.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  auto exit = child->wait(Context::background());
  ASSERT_TRUE(exit.ok());
  // Nothing else in this test kills the child, and the sleep would run for 1000 s, so SIGKILL must
  // be the parent-death signal.
  EXPECT_EQ(exit->signal, SIGKILL);

  // The death signal is still set in cmd, so the missing program and the given environment are
  // checked on that start path as well.
  cmd.argv = {"/nonexistent/tool"};
  EXPECT_FALSE(Process::start(cmd).ok());
  cmd.argv = {"sh", "-c", "printf '%s' \"$X\""};
  cmd.env = std::vector<std::string>{"X=given"};
  cmd.stdout_mode = Stdio::Pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*io::read_all(*p->stdout_pipe(), 1 << 20), "given");
  EXPECT_TRUE(p->wait(Context::background())->ok());
}

}  // namespace
}  // namespace pellomar::platform::proc
