// The long-running database clients of point-in-time recovery
// (pg_basebackup, pg_receivewal, mysqlbinlog, mariadb-binlog) hold server
// resources while they live: a replication connection, a binlog dump
// thread. Each runs in a process group of its own, carries the child
// marker in its environment (so that a later agent can recognise it), gets
// SIGKILL from the kernel when the agent dies, and is terminated as a
// group when its job ends.
//
// A ProcessGroupCommand is run once, by the thread that made it; the
// functions keep no shared state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::agent::children {

inline constexpr const char* kAgentChildMarker = "PELLOMAR_AGENT_CHILD=1";
// Beside the marker, which process started the child: "<pid>:<start
// time>" (the start time in clock ticks since boot, field 22 of its
// /proc stat line), so that a sweep ends a client only once that process
// is gone, whatever program it was (an agent, or a test that plays one).
inline constexpr const char* kAgentOwnerVar = "PELLOMAR_AGENT_OWNER";
// This process's owner text.
std::string agentOwnerOfSelf();

// How long a run waits after its context ended (for the child to obey
// SIGTERM) or after the child exited (for descendants that still hold its
// output streams) before it kills or stops waiting.
inline constexpr Duration kProcessGroupWaitBound = platform::base::seconds(15);

struct ProcessGroupCommand {
  Context ctx;
  // Arguments, environment (nullopt: the agent's client environment) and
  // working directory; the output modes are Null unless a writer is given
  // below.
  platform::proc::Command cmd;
  // When set, the child's standard output or error is copied there.
  platform::io::Writer* stdoutTo = nullptr;
  platform::io::Writer* stderrTo = nullptr;
};

// A command bound to `ctx`: own process group, parent-death SIGKILL, and
// on the end of `ctx` SIGTERM to the group and SIGKILL after the wait
// bound.
ProcessGroupCommand newProcessGroupCommand(const Context& ctx, std::string program, std::vector<std::string> arguments);

// Runs the command to its end: the child marker put into its environment,
// then after the child is gone terminateProcessGroup on its group, so that
// what it left behind ends too. The child's exit status as error, or the
// context's error when it ended first; a start failure as it is.
Status runInProcessGroup(ProcessGroupCommand& command);

// `environment` (or, when none is given, the environment the agent's client
// programs get, without the agent's own secrets) without any child marker
// entry, with "PELLOMAR_AGENT_CHILD=1" appended; other entries keep their
// order.
std::vector<std::string> ensureAgentChildEnv(const std::optional<std::vector<std::string>>& environment);

// The signal to every process of group `pgid`. Groups 0 and 1 (and below)
// are refused with "refusing to signal process group %d", since kill(2)
// would take them as "my own group" or "every process"; a group that is
// gone counts as success.
Status signalProcessGroup(pid_t pgid, int signal);

// SIGTERM to the group, then up to 3 s for it to go (checked every
// 100 ms), then SIGKILL. Nothing for groups below 2. Failures are logged,
// never returned.
void terminateProcessGroup(pid_t pgid);

}  // namespace pellomar::agent::children
