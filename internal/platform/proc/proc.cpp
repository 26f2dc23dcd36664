/*
 * Starts child processes, each leading its own process group, connects their standard streams, and
 * waits for or stops them. A start goes through posix_spawnp, or through fork and exec by hand
 * when a parent-death signal or other credentials are asked for; both routes end in a Process that
 * holds the pid, a pidfd and the parent's pipe ends. Once reaped_ is set, wait and stop no longer
 * touch the pid, and the destructor stops a child that has not been reaped. The run functions at
 * the end build on start and wait and turn the outcome into a Status.
 */
#include "internal/platform/proc/proc.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

// The file that execvp would run for `program`, looked up in this process's
// PATH; a name with a "/" stands as it is. Empty when none is executable.
std::string resolve_program(const std::string& program) {
  // Runs in the parent before the fork, because getenv and string allocation are not allowed in
  // the child of a threaded program. The search uses this process's PATH even when the command
  // brings its own environment.
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry, as in "/bin::/usr/bin", means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// The child's half of a start with a parent-death signal: only calls that
// are safe between fork and exec in a threaded program. A failure is sent
// to the parent as the errno through `report`.
[[noreturn]] void exec_child(const Command& cmd, const char* path, char* const* argv, char* const* envp, pid_t parent,
                             const int* in_pipe, const int* out_pipe, const int* err_pipe, int report) {
  // Leaves with _exit, so that exit handlers and stdio buffers copied from the parent do not run a
  // second time.
  auto fail = [report](int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // Ignored signals and the signal mask survive exec, so both are reset here, matching the
  // attributes set for posix_spawnp.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The child's group id becomes its pid, which is what lets the parent signal the whole group
  // with kill(-pid).
  if (::setpgid(0, 0) != 0) fail(errno);
  // Before the parent-death signal: a change of credentials clears it.
  if (cmd.credential) {
    // Groups first, user last: after setuid to an ordinary user the process may no longer change
    // its groups.
    if (::setgroups(0, nullptr) != 0) fail(errno);
    if (::setgid(cmd.credential->gid) != 0) fail(errno);
    if (::setuid(cmd.credential->uid) != 0) fail(errno);
  }
  if (::prctl(PR_SET_PDEATHSIG, cmd.parent_death_signal) != 0) fail(errno);
  // The parent may have gone before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // A mode other than Null and Pipe leaves the inherited descriptor in place.
  auto wire = [&](Stdio mode, int target, int pipe_end) {
    if (mode == Stdio::Null) {
      const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
      // If the target was closed, open may return that very number; closing it then would undo the
      // wiring.
      if (fd != target) {
        if (::dup2(fd, target) < 0) fail(errno);
        ::close(fd);
      }
    } else if (mode == Stdio::Pipe) {
      if (::dup2(pipe_end, target) < 0) fail(errno);
    }
  };
  wire(cmd.stdin_mode, 0, in_pipe[0]);
  wire(cmd.stdout_mode, 1, out_pipe[1]);
  // Comes after stdout is wired, so that descriptor 2 follows the new stdout.
  if (cmd.stderr_mode == Stdio::Stdout) {
    if (::dup2(1, 2) < 0) fail(errno);
  } else {
    wire(cmd.stderr_mode, 2, err_pipe[1]);
  }
  if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) fail(errno);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

// The parent's ends of the pipes. A null pointer means the stream was not piped; each object owns
// its descriptor and closes it.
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
  // environ itself can be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Drops every entry of that name, duplicates included, before adding the new one. The "=" in the
// prefix keeps PATH from matching PATHEXT.
std::vector<std::string> env_with(std::vector<std::string> env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  env.push_back(prefix + std::string(value));
  return env;
}

Result<Process> Process::start(const Command& cmd) {
  if (cmd.argv.empty()) return Error("proc: empty command");
  // -1 marks an end that is not open, so close_all can run after any partial setup.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  // O_CLOEXEC is set at creation, so a child started by another thread at the same moment does not
  // inherit these ends and hold them open.
  if ((cmd.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (cmd.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (cmd.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // Saved first, because close may overwrite errno.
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
  // The directory changes before exec on both routes, so a relative program path containing a "/"
  // is resolved from cmd.dir.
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
  // Without its flag an attribute is ignored. Process group 0 means a new group named after the
  // child's pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The arrays borrow the strings' memory, so cmd must stay unchanged until the child has been
  // started.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An env that is present but empty gives the child an empty environment; an absent one passes on
  // this process's.
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = 0;
  if (cmd.parent_death_signal == 0 && !cmd.credential) {
    rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
  } else {
    // posix_spawn cannot arm a parent-death signal: fork and exec by hand.
    const std::string path = resolve_program(cmd.argv[0]);
    // Carries the child's errno back. A successful exec closes the child's end through O_CLOEXEC,
    // so the parent reads end of file instead of an error number.
    int report[2] = {-1, -1};
    if (path.empty()) {
      rc = ENOENT;
    } else if (::pipe2(report, O_CLOEXEC) != 0) {
      rc = errno;
    } else {
      // Read before the fork, so the child can tell from a different getppid() that its parent has
      // already died.
      const pid_t parent = ::getpid();
      char* const* child_env = cmd.env ? envp.data() : environ;
      pid = ::fork();
      if (pid == 0) {
        ::close(report[0]);
        exec_child(cmd, path.c_str(), argv.data(), child_env, parent, in_pipe, out_pipe, err_pipe, report[1]);
      }
      if (pid < 0) rc = errno;
      ::close(report[1]);
      // The parent's copy of the write end must be closed by now, or the read would never see end
      // of file after a successful exec.
      if (pid > 0) {
        int child_err = 0;
        ssize_t n;
        while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
        }
        // A full int means the child failed before or at exec and is exiting; it is reaped here so
        // that no zombie remains.
        if (n == sizeof child_err) {
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          rc = child_err;
          pid = -1;
        }
      }
      ::close(report[0]);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return errorf("proc: start %s: %s", cmd.argv[0], base::errno_text(rc));
  }
  Process p;
  p.pid_ = pid;
  p.grace_ = cmd.kill_grace;
  // May fail on older kernels; pidfd_ is then negative, and wait and stop sleep in short steps
  // instead of polling.
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p.pipes_ = std::make_unique<Pipes>();
  // The child's ends are closed in the parent. With the write end of stdout still open here, the
  // reader would never reach end of file.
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

// The source is left with no pid and marked as reaped, so its destructor neither stops the child
// nor closes the pidfd.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), reaped_(o.reaped_), grace_(o.grace_), pipes_(std::move(o.pipes_)) {
  o.pid_ = -1;
  o.pidfd_ = -1;
  o.reaped_ = true;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Destroying the old value stops a child that is still running, so an assignment can block for
    // its grace period. The move constructor is noexcept, so the object is always rebuilt.
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) stop();
  if (pidfd_ >= 0) ::close(pidfd_);
}

// The pointers are borrowed and null for a stream that was not piped. They stay valid when the
// Process is moved, since the pipes live on the heap.
Writer* Process::stdin_pipe() { return pipes_ ? pipes_->in.get() : nullptr; }
Reader* Process::stdout_pipe() { return pipes_ ? pipes_->out.get() : nullptr; }
Reader* Process::stderr_pipe() { return pipes_ ? pipes_->err.get() : nullptr; }

Result<Exit> Process::reap_blocking() {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    // Set on failure too, so that no later call signals or waits for a pid that is not ours to
    // reap.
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
    // The child is checked before the context, so one that has already exited reports its exit
    // even if the context has ended too.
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
    // At most 200 ms, so that a cancelled context is noticed soon. The cast rounds down and the +1
    // makes up for it: 0.4 ms left gives a wait of 1 ms, not a busy loop of zero waits.
    const int slice_ms = left < std::chrono::milliseconds(200)
                             ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1
                             : 200;
    // A pidfd becomes readable when the process exits, which ends the poll early.
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      (void)::poll(&pfd, 1, slice_ms);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(slice_ms, 20)) * 1000);
    }
  }
}

// Asks the group to end with SIGTERM, gives the leader up to grace_ to exit, then kills the group
// and reaps the leader. It blocks meanwhile and discards the exit status.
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

// The message is for people; the attached detail keeps the code or signal for callers that need to
// tell them apart.
Status exit_status(const Exit& e) {
  if (!e.ok()) return Error(e.text()).with_detail(std::make_shared<ExitError>(e));
  return Status();
}

// An error may come from the start, from the wait, which stops the child when ctx ends, or from an
// exit that is not ok.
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
  // Ends with ctx or by the cancel below, so the watcher wakes in either case.
  const Context watched = watch.first;
  std::atomic<bool> killed{false};
  std::thread watcher([&ctx, &killed, watched, pid] {
    while (watched.sleep_for(base::kHour)) {
    }
    // Tells the two apart: when only the watcher was cancelled, nothing is killed.
    if (ctx.done()) {
      killed = true;
      ::kill(-pid, SIGKILL);
    }
  });

  io::TailWriter err_tail(err_limit);
  // Stderr needs its own thread: a child blocked on a full stderr pipe would stop writing stdout,
  // and the copy below would wait forever.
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
    // Stderr is drained while the watcher still runs, so the end of the context can still break a
    // read that hangs.
    if (err_reader.joinable()) err_reader.join();
    watch.second.cancel();
    watcher.join();
    exit = p.wait(ctx);
  }
  // After a failed copy the reader is joined only here, once stop has signalled the group. It must
  // finish before err_tail is read and before the thread object is destroyed.
  if (err_reader.joinable()) err_reader.join();
  run.err = err_tail.str();
  run.err_cut = err_tail.cut();
  if (exit.ok()) run.exit = *exit;
  // The order decides which cause is reported. A child killed because the context ended would
  // otherwise show up as "signal: killed".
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
