// The agent's process frame after its options are settled: the instance
// locks, the AgentClient, the clean-up after a previous run, first contact
// with the console, registration of the local databases, and then either
// one backup cycle and the end (--once) or the daemon's main loop until
// the process context is cancelled (SIGINT, SIGTERM), then shutdown.
//
// Start-up and the loop run on the calling thread, so no two ticks' work
// overlap; a signal cancels the process context at once from a task of
// its own, which ends the running work and then the loop. Clock, random
// source, environment and the operations are handed in, so tests drive
// the frame without a console.
#pragma once

#include <functional>
#include <memory>

#include "cmd/agent/daemon/operations.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/env.hpp"
#include "internal/platform/base/random.hpp"

namespace pellomar::agent::daemon {

struct Runtime {
  link::LoadedConfig options;
  platform::base::EnvLookup env = platform::base::system_environment();
  const Clock* clock = &real_clock();
  platform::base::RandomSource* random = nullptr;  // null: the system's secure source
  // The process context; whoever cancels it (the signal task) shuts the
  // agent down.
  Context processContext = Context::background();
  // The operations over the finished AgentClient; empty: defaultOperations.
  std::function<Operations(link::AgentClient&)> makeOperations;
  // Sees the AgentClient once start-up has built it (tests).
  std::function<void(link::AgentClient&)> onClient;
};

// Runs the agent and returns its exit status: 0 for a normal end, 1 for a
// fatal start-up error (logged) or a one-shot cycle with failures.
int runAgent(Runtime& rt);

}  // namespace pellomar::agent::daemon
