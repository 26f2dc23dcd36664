/*
 * Kills a test's server from outside, or stops it for good and deletes its directory, leaving the
 * caller's process slot empty either way.
 */
#include "test/faults/own_server.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "internal/platform/base/context.hpp"

namespace pellomar::faults {

platform::base::Status killServerProcess(std::optional<platform::proc::Process>& proc, std::string_view name) {
  if (!proc) return platform::base::Error(std::string(name) + ": not running");
  ::kill(proc->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the wait is short; it also reaps the process.
  auto [ctx, cancel] = platform::base::Context::background().with_timeout(std::chrono::seconds(30));
  auto ended = proc->wait(ctx);
  proc.reset();
  if (!ended.ok()) return ended.error();
  return platform::base::Status();
}

void removeServer(std::optional<platform::proc::Process>& proc, const std::string& dir) {
  // The server goes first, so that it writes nothing into a directory being deleted.
  if (proc) proc->stop();
  proc.reset();
  std::error_code ec;
  // An empty name means that no directory was made. Errors land in ec, as destructors call this
  // and must not throw.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace pellomar::faults
