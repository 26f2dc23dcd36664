/*
 * Runs a client program to its end and makes sure its whole process group ends with it. A command
 * is prepared with silent streams, then the run adds the marker and owner to a copy, starts it and
 * copies wanted output on one thread per stream. Once the wait returns, the group is terminated,
 * and only then do the copying threads get a deadline, through an atomic they share with the run.
 */
#include "cmd/agent/children/process_group.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "cmd/agent/children/orphans.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/proc/stat.hpp"

namespace pellomar::agent::children {

namespace proc = platform::proc;
using Clock = std::chrono::steady_clock;

namespace {

// Copies what arrives on `from` to `to` until the end of the stream or,
// once `stopAt` is set (non-zero), until that time passes: a descendant
// that keeps the pipe open must not hold the run forever.
void copyUntil(platform::io::FdReader& from, platform::io::Writer& to, const std::atomic<int64_t>& stopAt) {
  char buf[16 * 1024];
  bool sinkFailed = false;
  for (;;) {
    // The value is a raw tick count of the steady clock, as runInProcessGroup stores it; zero
    // means that the child is still being waited for. It is checked on every pass, so even a
    // constantly writing descendant is cut off.
    const int64_t stop = stopAt.load();
    if (stop != 0 && Clock::now().time_since_epoch().count() >= stop) return;
    pollfd pfd{from.fd(), POLLIN, 0};
    // The wait is limited to 100 ms so that a silent pipe still gets back to the deadline check; a
    // plain blocking read could miss it forever.
    const int r = ::poll(&pfd, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    auto n = from.read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
    // A failing sink must not stall the child: keep reading, drop the rest.
    if (!sinkFailed && !to.write(std::string_view(buf, *n)).ok()) sinkFailed = true;
  }
}

}  // namespace

ProcessGroupCommand newProcessGroupCommand(const Context& ctx, std::string program,
                                           std::vector<std::string> arguments) {
  ProcessGroupCommand c{ctx, {}, nullptr, nullptr};
  c.cmd.argv.reserve(arguments.size() + 1);
  c.cmd.argv.push_back(std::move(program));
  for (auto& a : arguments) c.cmd.argv.push_back(std::move(a));
  c.cmd.stdin_mode = proc::Stdio::Null;
  c.cmd.stdout_mode = proc::Stdio::Null;
  c.cmd.stderr_mode = proc::Stdio::Null;
  c.cmd.parent_death_signal = SIGKILL;
  c.cmd.kill_grace = kProcessGroupWaitBound;
  return c;
}

// The start time tells this process from a later one that gets the same pid. Pid 4242 started at
// tick 987654 gives "4242:987654".
std::string agentOwnerOfSelf() {
  // A fork gets a pid and a start time of its own: read each time.
  const long long start = platform::proc::read_stat("/proc/self/stat").startTime;
  return std::to_string(::getpid()) + ":" + std::to_string(start);
}

std::vector<std::string> ensureAgentChildEnv(const std::optional<std::vector<std::string>>& environment) {
  // An environment that was given but is empty is used as it is; only an absent one is replaced by
  // the clients' default.
  auto env = proc::env_with(environment ? *environment : dbclient::ToolEnvironment::fromProcess().childEnvironment(),
                            "PELLOMAR_AGENT_CHILD", "1");
  return proc::env_with(env, kAgentOwnerVar, agentOwnerOfSelf());
}

Status runInProcessGroup(ProcessGroupCommand& command) {
  // The changes below go into a copy, so the caller's command keeps its own environment and output
  // modes.
  proc::Command cmd = command.cmd;
  cmd.env = ensureAgentChildEnv(cmd.env);
  if (command.stdoutTo) cmd.stdout_mode = proc::Stdio::Pipe;
  if (command.stderrTo) cmd.stderr_mode = proc::Stdio::Pipe;
  auto started = proc::Process::start(cmd);
  if (!started.ok()) return std::move(started).error();
  proc::Process& p = *started;
  // The group is looked up before the wait, because a reaped child's pid can no longer be queried.
  pid_t pgid = ::getpgid(p.pid());
  if (pgid < 0) pgid = p.pid();

  // Declared before the threads that refer to it, so it is destroyed after they are joined, also
  // on an early exit.
  std::atomic<int64_t> stopAt{0};
  std::vector<std::jthread> readers;
  auto follow = [&](platform::io::Reader* pipe, platform::io::Writer* to) {
    auto* fd = dynamic_cast<platform::io::FdReader*>(pipe);
    if (fd && to) readers.emplace_back([fd, to, &stopAt] { copyUntil(*fd, *to, stopAt); });
  };
  follow(p.stdout_pipe(), command.stdoutTo);
  follow(p.stderr_pipe(), command.stderrTo);

  // The readers already run at this point; otherwise a child that fills its pipe would block and
  // never exit.
  auto exited = p.wait(command.ctx);
  terminateProcessGroup(pgid);
  stopAt = (Clock::now() + kProcessGroupWaitBound).time_since_epoch().count();
  readers.clear();  // joins

  if (!exited.ok()) return std::move(exited).error();
  return proc::exit_status(*exited);
}

Status signalProcessGroup(pid_t pgid, int signal) {
  // A negative number is refused too: negated again, -7 would signal the single process 7.
  if (pgid <= 1) return errorf("refusing to signal process group %d", pgid);
  if (::kill(-pgid, signal) == 0 || errno == ESRCH) return {};
  return Error(platform::base::errno_text(errno));
}

void terminateProcessGroup(pid_t pgid) {
  if (pgid < 2) return;
  if (auto st = signalProcessGroup(pgid, SIGTERM); !st.ok()) {
    log::printf("warning: SIGTERM to process group %d failed: %v", pgid, st.error());
  }
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    // Signal 0 delivers nothing and only asks whether the group exists. Any error other than ESRCH
    // means that it may still be there, so the wait goes on.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (auto st = signalProcessGroup(pgid, SIGKILL); !st.ok()) {
    log::printf("warning: SIGKILL to process group %d failed: %v", pgid, st.error());
  }
}

}  // namespace pellomar::agent::children
