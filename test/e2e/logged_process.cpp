#include "test/e2e/logged_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/base/context.hpp"

namespace pellomar::e2e {

namespace proc = platform::proc;

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(100);

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::unique_ptr<LoggedProcess>> LoggedProcess::start(std::vector<std::string> argv, std::vector<std::string> env,
                                                            std::string log_path, Duration kill_grace) {
  if (argv.empty()) return Error("logged process: no program");
  std::unique_ptr<LoggedProcess> p(new LoggedProcess());
  p->log_path_ = std::move(log_path);
  proc::Command cmd;
  // The shell only opens the log file and then becomes the program (exec),
  // so the pid is the program's and a signal reaches it directly; the log
  // path and the arguments reach it as positional parameters, never as
  // part of the script.
  cmd.argv = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", p->log_path_};
  for (auto& a : argv) cmd.argv.push_back(std::move(a));
  cmd.env = std::move(env);
  cmd.kill_grace = kill_grace;
  auto started = proc::Process::start(cmd);
  if (!started.ok()) return std::move(started).error();
  p->proc_ = std::make_unique<proc::Process>(std::move(*started));
  return p;
}

LoggedProcess::~LoggedProcess() {
  if (proc_) proc_->stop();
}

bool LoggedProcess::running() const {
  if (!proc_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by Process::wait.
  if (::waitid(P_PID, static_cast<id_t>(proc_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::string LoggedProcess::log() const { return read_text(log_path_); }

bool LoggedProcess::wait_log(std::string_view text, Duration deadline) const {
  return !wait_line({std::string(text)}, deadline).empty();
}

std::string LoggedProcess::wait_line(const std::vector<std::string>& parts, Duration deadline) const {
  const auto holds_all = [&](std::string_view line) {
    for (const auto& p : parts) {
      if (line.find(p) == std::string_view::npos) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Read the state before the log: a program that ended has written all
    // it will write, so one more look at the log after that is final.
    const bool alive = running();
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      if (holds_all(line)) return line;
    }
    if (!alive || std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(kPollEvery);
  }
}

Result<proc::Exit> LoggedProcess::wait_exit(Duration deadline) {
  if (!proc_) return Error("logged process: not running");
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPollEvery);
  if (running()) {
    proc_->stop();
    proc_.reset();
    return Error("logged process: still running at the deadline; stopped");
  }
  auto e = proc_->wait(Context::background());
  proc_.reset();
  return e;
}

Result<proc::Exit> LoggedProcess::terminate(Duration deadline) {
  if (!proc_) return Error("logged process: not running");
  ::kill(proc_->pid(), SIGTERM);
  return wait_exit(deadline);
}

void LoggedProcess::kill_hard() {
  if (!proc_) return;
  ::kill(proc_->pid(), SIGKILL);
  (void)proc_->wait(Context::background());
  proc_.reset();
}

}  // namespace pellomar::e2e
