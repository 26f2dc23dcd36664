#include "internal/platform/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/fd.hpp"

extern char** environ;

namespace pellomar::platform::proc {

namespace {

Error sys_error(std::string_view what, int err) { return errorf("%s: %s", what, base::errno_text(err)); }

Exit decode(int status) {
  Exit e;
  if (WIFEXITED(status)) {
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

}  // namespace

struct Process::Pipes {
  std::unique_ptr<io::FdWriter> in;
  std::unique_ptr<io::FdReader> out;
  std::unique_ptr<io::FdReader> err;
};

std::string Exit::text() const {
  if (signal != 0) {
    switch (signal) {
      case SIGKILL:
        return "signal: killed";
      case SIGTERM:
        return "signal: terminated";
      case SIGINT:
        return "signal: interrupt";
      case SIGSEGV:
        return "signal: segmentation fault";
      case SIGABRT:
        return "signal: aborted";
      case SIGPIPE:
        return "signal: broken pipe";
      default:
        return strf("signal: %d", signal);
    }
  }
  return strf("exit status %d", code);
}

std::vector<std::string> environ_copy() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> env_with(std::vector<std::string> env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  env.push_back(prefix + std::string(value));
  return env;
}

Result<Process> Process::start(const Command& cmd) {
  if (cmd.argv.empty()) return Error("proc: empty command");
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  if ((cmd.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (cmd.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (cmd.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_all();
    return sys_error("proc: pipe", e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](Stdio mode, int target, int pipe_end) {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    }
  };
  wire(cmd.stdin_mode, 0, in_pipe[0]);
  wire(cmd.stdout_mode, 1, out_pipe[1]);
  if (cmd.stderr_mode == Stdio::Stdout) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    wire(cmd.stderr_mode, 2, err_pipe[1]);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGINT);
  sigaddset(&all_default, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return errorf("proc: start %s: %s", cmd.argv[0], base::errno_text(rc));
  }
  Process p;
  p.pid_ = pid;
  p.grace_ = cmd.kill_grace;
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p.pipes_ = std::make_unique<Pipes>();
  if (in_pipe[0] >= 0) {
    ::close(in_pipe[0]);
    p.pipes_->in = std::make_unique<io::FdWriter>(in_pipe[1], "pipe", io::FdMode::kOwn);
  }
  if (out_pipe[0] >= 0) {
    ::close(out_pipe[1]);
    p.pipes_->out = std::make_unique<io::FdReader>(out_pipe[0], "pipe", io::FdMode::kOwn);
  }
  if (err_pipe[0] >= 0) {
    ::close(err_pipe[1]);
    p.pipes_->err = std::make_unique<io::FdReader>(err_pipe[0], "pipe", io::FdMode::kOwn);
  }
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), reaped_(o.reaped_), grace_(o.grace_), pipes_(std::move(o.pipes_)) {
  o.pid_ = -1;
  o.pidfd_ = -1;
  o.reaped_ = true;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) stop();
  if (pidfd_ >= 0) ::close(pidfd_);
}

Writer* Process::stdin_pipe() { return pipes_ ? pipes_->in.get() : nullptr; }
Reader* Process::stdout_pipe() { return pipes_ ? pipes_->out.get() : nullptr; }
Reader* Process::stderr_pipe() { return pipes_ ? pipes_->err.get() : nullptr; }

Result<Exit> Process::reap_blocking() {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    reaped_ = true;
    return sys_error("proc: wait", errno);
  }
  reaped_ = true;
  return decode(status);
}

Result<Exit> Process::wait(const Context& ctx) {
  if (reaped_) return Error("proc: already waited");
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return decode(status);
    }
    if (r < 0 && errno != EINTR) {
      reaped_ = true;
      return sys_error("proc: wait", errno);
    }
    if (ctx.done()) {
      stop();
      return ctx.err().error();
    }
    const auto left = ctx.remaining();
    const int slice_ms = left < std::chrono::milliseconds(200)
                             ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1
                             : 200;
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      (void)::poll(&pfd, 1, slice_ms);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(slice_ms, 20)) * 1000);
    }
  }
}

void Process::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      // The leader is gone; make sure nothing of its group lingers.
      ::kill(-pid_, SIGKILL);
      reaped_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      (void)::poll(&pfd, 1, 50);
    } else {
      ::usleep(20000);
    }
  }
  ::kill(-pid_, SIGKILL);
  (void)reap_blocking();
}

Status exit_status(const Exit& e) {
  if (!e.ok()) return Error(e.text()).with_detail(std::make_shared<ExitError>(e));
  return Status();
}

Status run(const Context& ctx, const Command& cmd) {
  PLM_ASSIGN_OR_RETURN(Process p, Process::start(cmd));
  PLM_ASSIGN_OR_RETURN(Exit e, p.wait(ctx));
  return exit_status(e);
}

StreamedRun run_streaming(const Context& ctx, Command cmd, Writer& out, size_t err_limit) {
  StreamedRun run;
  cmd.stdout_mode = Stdio::Pipe;
  auto started = Process::start(cmd);
  if (!started.ok()) {
    run.status = std::move(started).error();
    return run;
  }
  Process& p = *started;
  const pid_t pid = p.pid();

  // The reads below block until the child closes its output; a watcher
  // kills the group when the context ends, which ends them. It stops
  // before the child is reaped, so its signal never reaches a process
  // that took over the group's id.
  auto watch = ctx.with_cancel();
  const Context watched = watch.first;
  std::atomic<bool> killed{false};
  std::thread watcher([&ctx, &killed, watched, pid] {
    while (watched.sleep_for(base::kHour)) {
    }
    if (ctx.done()) {
      killed = true;
      ::kill(-pid, SIGKILL);
    }
  });

  io::TailWriter err_tail(err_limit);
  std::thread err_reader;
  if (Reader* err = p.stderr_pipe()) {
    err_reader = std::thread([err, &err_tail] { (void)io::copy(*err, err_tail); });
  }
  auto copied = io::copy(*p.stdout_pipe(), out);
  Result<Exit> exit = Exit{};
  if (!copied.ok()) {
    // Nobody reads the child's output any more: stop it before it blocks.
    watch.second.cancel();
    watcher.join();
    p.stop();
    exit = Error("stopped");
  } else {
    if (err_reader.joinable()) err_reader.join();
    watch.second.cancel();
    watcher.join();
    exit = p.wait(ctx);
  }
  if (err_reader.joinable()) err_reader.join();
  run.err = err_tail.str();
  run.err_cut = err_tail.cut();
  if (exit.ok()) run.exit = *exit;
  if (killed || ctx.done()) {
    run.status = ctx.err();
  } else if (!copied.ok()) {
    run.status = std::move(copied).error();
  } else if (!exit.ok()) {
    run.status = std::move(exit).error();
  } else {
    run.status = exit_status(run.exit);
  }
  return run;
}

}  // namespace pellomar::platform::proc
