// What start-up hands the main loop: one Daemon per runAgent() call, used
// by its one thread.
#pragma once

#include <memory>

#include "cmd/agent/daemon/lock.hpp"
#include "cmd/agent/daemon/operations.hpp"
#include "cmd/agent/daemon/run.hpp"
#include "cmd/agent/link/agent_client.hpp"

namespace pellomar::agent::daemon {

struct Daemon {
  Runtime& rt;
  const link::Config& cfg;
  std::unique_ptr<link::AgentClient> agent;
  Operations ops;
  LockFile daemonLock;
  LockFile backupLock;
  Context ctx = Context::background();  // the process context
  Canceler cancel;
  DatabaseList registered;
  DatabaseList current;
};

// Step 20 and the loop until the process context is done, then shutdown;
// the exit status.
int runLoop(Daemon& d);

}  // namespace pellomar::agent::daemon
