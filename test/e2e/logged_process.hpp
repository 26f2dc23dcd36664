// A program under test whose standard output and error go to a log file,
// so that a whole-system test can read what it logged while it runs and
// after it ended.
//
// Waits poll for a state (a line in the log, the end of the process) until
// a generous deadline: they bound a test that would otherwise hang and never
// measure how long something took. A LoggedProcess is used by one thread;
// its destructor stops a program that still runs (SIGTERM to its process
// group, SIGKILL after the grace time).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::e2e {

// How long a wait for a state may take before the test gives up: long
// enough for a loaded two-core machine running sanitized programs.
inline constexpr Duration kGenerousWait = base::seconds(90);

class LoggedProcess {
 public:
  // Starts argv (argv[0] a path) with exactly `env`; the log is appended
  // to `log_path`, which the caller owns.
  static Result<std::unique_ptr<LoggedProcess>> start(std::vector<std::string> argv, std::vector<std::string> env,
                                                      std::string log_path, Duration kill_grace = base::seconds(12));
  ~LoggedProcess();

  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // True while the program has not ended.
  bool running() const;
  std::string log() const;
  // Polls until the log holds `text`. False when the deadline passed first
  // or the program ended without having logged it.
  bool wait_log(std::string_view text, Duration deadline = kGenerousWait) const;
  // The same for one line that holds every one of `parts`; that line, or
  // "" when none came.
  std::string wait_line(const std::vector<std::string>& parts, Duration deadline = kGenerousWait) const;
  // Polls until the program has ended; its exit. An error when it still
  // runs at the deadline (it is then stopped).
  Result<platform::proc::Exit> wait_exit(Duration deadline = kGenerousWait);
  // SIGTERM, as a service manager stops a program, then wait_exit.
  Result<platform::proc::Exit> terminate(Duration deadline = kGenerousWait);
  // SIGKILL, as a crashed host would; reaps it.
  void kill_hard();

 private:
  LoggedProcess() = default;
  std::unique_ptr<platform::proc::Process> proc_;
  std::string log_path_;
};

// The whole content of a file, "" when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace pellomar::e2e
