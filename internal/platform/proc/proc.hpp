// Child processes: started from an argument vector (never a shell line),
// each in a process group of its own, so that stopping it stops everything
// it started.
//
// When the context of wait() ends, the group gets SIGTERM and, if it is
// still there after the grace time, SIGKILL; wait() then returns the
// context's error. A Process object is used by one thread at a time; its
// destructor kills and reaps a child that was never waited for, so no
// zombie and no orphaned group is left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::proc {

// Stdout, for standard error only: the same place as standard output (one
// pipe carries both, in the order the child wrote them).
enum class Stdio { Inherit, Null, Pipe, Stdout };

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  // The child's whole environment; nullopt inherits the parent's.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: the parent's
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  Duration kill_grace = base::seconds(5);
  // Non-zero: the signal the kernel sends the child when the thread that
  // started it ends (the parent-death signal), so that a client cannot
  // outlive a parent that dies without cleaning up. Such a child must be
  // waited for by the thread that started it.
  int parent_death_signal = 0;
  // Set: the child drops to this user and group (no supplementary groups)
  // before exec; the parent must be allowed to (root).
  struct Credential {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<Credential> credential;
};

// How a child ended.
struct Exit {
  int code = -1;   // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal, or 0
  bool ok() const { return code == 0; }
  // "exit status 2", "signal: killed"
  std::string text() const;
};

// The child did not exit with status 0; carries the Exit as detail.
class ExitError final : public ErrorDetail {
 public:
  explicit ExitError(Exit e) : exit(e) {}
  Exit exit;
};

class Process {
 public:
  static Result<Process> start(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  // Pipes chosen with Stdio::Pipe; null otherwise. Closing stdin (close())
  // sends end-of-file to the child.
  Writer* stdin_pipe();
  Reader* stdout_pipe();
  Reader* stderr_pipe();

  // Waits for the child; stops its group when ctx ends first.
  Result<Exit> wait(const Context& ctx);
  // SIGTERM to the group, SIGKILL after the grace time; reaps the child.
  void stop();

  struct Pipes;

 private:
  Process() = default;
  Result<Exit> reap_blocking();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  Duration grace_ = base::seconds(5);
  std::unique_ptr<Pipes> pipes_;
};

// Starts, waits, and turns a non-zero exit into an error ("exit status 2")
// carrying an ExitError.
Status run(const Context& ctx, const Command& cmd);

// OK for an exit status 0, else the error run() gives.
Status exit_status(const Exit& e);

// What run_streaming() saw of a child.
struct StreamedRun {
  // OK, or why the run failed: the child could not be started, the context
  // ended, the output's writer failed, or the child exited other than with
  // status 0 (the error exit_status gives).
  Status status;
  Exit exit;  // how it ended, once it was reaped
  // Standard error, when the command made it a pipe: its last `err_limit`
  // bytes, also when the run failed.
  std::string err;
  bool err_cut = false;  // more came than was kept
};

// Runs `cmd` to its end with its standard output in a pipe whose bytes are
// written to `out` (not closed) as the child writes them, so output of any
// size streams through bounded buffers; standard error is read beside it
// when `cmd` asks for a pipe. When `ctx` ends first, the child's group is
// killed and the run fails with the context's error; when `out` fails, the
// group is stopped and the run fails with out's error. Either way the child
// is reaped before the return.
StreamedRun run_streaming(const Context& ctx, Command cmd, Writer& out, size_t err_limit = 64 * 1024);

// The current environment as "NAME=value" entries.
std::vector<std::string> environ_copy();
// `env` without entries named `name`, then with name=value appended.
std::vector<std::string> env_with(std::vector<std::string> env, std::string_view name, std::string_view value);

}  // namespace pellomar::platform::proc
