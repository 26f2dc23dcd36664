// Runs a helper program of the test machine and returns its standard output.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::auth::testing {

// argv must hold at least the program name, because argv[0] opens the error text when the program
// fails.
inline Result<std::string> run_output(const std::vector<std::string>& argv) {
  namespace proc = platform::proc;
  proc::Command cmd;
  cmd.argv = argv;
  cmd.stdout_mode = proc::Stdio::Pipe;
  PLM_ASSIGN_OR_RETURN(auto p, proc::Process::start(cmd));
  // Drained before the wait: a child that writes more than the pipe holds blocks until someone
  // reads, and would never exit.
  PLM_ASSIGN_OR_RETURN(std::string out, platform::io::read_all(*p.stdout_pipe(), 1 << 20));
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(30));
  PLM_ASSIGN_OR_RETURN(auto exit, p.wait(ctx));
  if (!exit.ok()) return Error(argv[0] + ": " + exit.text());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Only trailing line ends are gone: "abc\r\n" comes back as "abc".
  return out;
}

}  // namespace pellomar::auth::testing
