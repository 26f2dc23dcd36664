// Runs the built pellomar-console-setup for the tests of this directory:
// to completion (exit code, standard output, standard error) or in the
// background (the wizard), reading its log lines as they come.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::setupcmd::testing {

namespace proc = platform::proc;

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
  // The standard-error lines with the logger's date and time removed.
  std::vector<std::string> lines() const;
};

// The environment of the tests without DATABASE_URL and the password
// variable, plus `extra` ("NAME=value").
std::vector<std::string> toolEnv(const std::vector<std::string>& extra = {});

ToolRun runTool(const std::vector<std::string>& args, const std::vector<std::string>& env = toolEnv());

// The logger's prefix: "2026/12/15 03:21:22 ".
inline const std::regex& logPrefix() {
  static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return re;
}

// The tool running in the background; its standard error is collected.
class RunningTool {
 public:
  RunningTool(const std::vector<std::string>& args, const std::vector<std::string>& env = toolEnv());
  ~RunningTool();

  // Waits (up to `timeout`) for a log line matching `re` and returns the
  // first capture group, or nothing.
  std::optional<std::string> waitFor(const std::regex& re, Duration timeout = base::seconds(60));
  // Sends `sig` and waits for the exit code (-1 after a signal death).
  int stop(int sig = SIGINT);
  std::string err();

 private:
  std::optional<proc::Process> p_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
};

}  // namespace pellomar::setupcmd::testing

namespace pellomar::setupcmd::testing {

using test::slurp;
using test::TempDir;
using test::writeFile;
// Permission bits of `path`, or -1.
int fileMode(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

}  // namespace pellomar::setupcmd::testing
