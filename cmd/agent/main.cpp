// pellomar-agent: the service on each database host.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/agent/daemon/run.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/doctor/doctor.hpp"
#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/proc/signals.hpp"

namespace pellomar::agent {
namespace {

void write(std::FILE* f, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

int runDoctor(const std::vector<std::string>& args) {
  platform::io::FdWriter out(STDOUT_FILENO, "stdout"), err(STDERR_FILENO, "stderr");
  return doctor::runAgentDoctorCLI(args, out, err, agent::dbclient::ToolEnvironment::fromProcess());
}

int run(int argc, char** argv) {
  // Files the agent makes (locks, keys, queued reports, scratch) are its
  // user's alone.
  ::umask(077);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto doctorArgs = link::doctorCommandArgs(args)) return runDoctor(*doctorArgs);

  const auto env = platform::base::system_environment();
  link::LoadedConfig loaded = link::loadConfig(args, env);
  for (const auto& w : loaded.warnings) log::line(w);
  if (loaded.outcome == link::LoadedConfig::Outcome::Exit) {
    write(stdout, loaded.stdoutText);
    write(stderr, loaded.stderrText);
    if (!loaded.fatal.empty()) log::line(loaded.fatal);
    return loaded.exit_code;
  }

  // SIGINT and SIGTERM cancel the process context from a task of their
  // own, before any other thread exists so that all of them leave the
  // signals to it.
  auto [ctx, cancel] = Context::background().with_cancel();
  platform::proc::SignalWatcher signals(cancel);

  daemon::Runtime rt;
  rt.options = std::move(loaded);
  rt.env = env;
  rt.processContext = ctx;
  return daemon::runAgent(rt);
}

}  // namespace
}  // namespace pellomar::agent

int main(int argc, char** argv) {
  const int status = pellomar::agent::run(argc, argv);
  std::fflush(nullptr);
  // Background tasks are not awaited: end without running destructors
  // under their feet.
  ::_exit(status);
}
