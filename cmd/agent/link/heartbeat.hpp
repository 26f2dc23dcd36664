// The heartbeat: the agent's regular report to the console, and the
// console's only way to push settings and controls back.
//
// Each heartbeat says who the agent is and how its archiving and discovery
// stand; the answer carries the configuration for this agent, controls for
// running jobs, an optional storage-target revision, an optional upgrade
// offer and, at first contact, the agent's own key. heartbeat() sends once
// and counts an empty or malformed answer as a failure; heartbeatWithRetry()
// is the start-up form, retried on transport errors, 429 and 5xx, whose
// answer is read up to 64 KiB and whose unusable answer changes nothing
// but is no failure.
//
// A key in an answer is handed to the key store, which makes it durable,
// before any request carries it. When the console answers that it no
// longer knows the key sent (the agent was deleted, or its key reset), the
// key is forgotten and the heartbeat sent again at once without it, as
// first contact; the console then issues a new key. A rollback from a
// release is reported until a heartbeat that carried it is accepted.
//
// Heartbeats come from the main loop and from companion tasks of long jobs
// at the same time; everything they touch guards itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/wire/heartbeat.hpp"

namespace pellomar::agent::link {

using wire::kHeartbeatAnswerLimit;
using wire::kHeartbeatPath;

// The bodies and their codec are the console's too (internal/wire).
using agentHeartbeatRequest = wire::agentHeartbeatRequest;
using jobControl = wire::jobControl;
using upgradeInstruction = wire::upgradeInstruction;

// The request from the agent's current state.
agentHeartbeatRequest buildHeartbeatRequest(const AgentClient& a);

// The answer under the agent's own name, which the upgrade check declares.
struct heartbeatResponse : wire::heartbeatResponse {};

// Empty bytes: no response and no error. Otherwise the answer must be a JSON
// object whose known keys have their types (null counts as absent); any
// other value fails with "parse heartbeat response: %w".
Result<std::optional<heartbeatResponse>> parseHeartbeatResponse(std::string_view bytes);

// One heartbeat, sent once.
Status heartbeat(AgentClient& a);
// The start-up heartbeat, with the waits of `delays` between tries.
Status heartbeatWithRetry(AgentClient& a, std::string_view operation, std::span<const Duration> delays,
                          const retryWaits& waits = {});

// Acts on an answer (none: nothing): the agent key, the configuration, the
// archive toggles and targets, the storage-target revision, the job
// controls, then the upgrade check.
void applyHeartbeatConfig(AgentClient& a, const heartbeatResponse* resp);

// The companion's period: the heartbeat interval when it is above 0 and at
// most 60 s, else 60 s.
Duration longJobHeartbeatPeriod(Duration heartbeatInterval);
// Heartbeats every period (the first one period after the start) until
// `ctx` ends; a failure is logged "warning: %s heartbeat failed: %v" and the
// companion goes on. A heartbeat in flight when `ctx` ends is abandoned.
void keepHeartbeatDuringLongJob(AgentClient& a, const Context& ctx, std::string_view label);

// Heartbeats beside a long job until the job's context ends or this is
// destroyed (which waits for the task).
class heartbeatCompanion {
 public:
  heartbeatCompanion(AgentClient& a, const Context& ctx, std::string label);
  ~heartbeatCompanion();
  heartbeatCompanion(const heartbeatCompanion&) = delete;
  heartbeatCompanion& operator=(const heartbeatCompanion&) = delete;

 private:
  Canceler stop_;
  std::thread task_;
};

// The tasks that keep a long job's link with the console alive: the
// heartbeat companion and the on-demand backup poll. They run until the
// job's context ends or this object is destroyed, which ends them and waits
// for them.
class longJobCompanions {
 public:
  longJobCompanions(AgentClient& a, const Context& ctx, std::string label);
  ~longJobCompanions();
  longJobCompanions(const longJobCompanions&) = delete;
  longJobCompanions& operator=(const longJobCompanions&) = delete;

 private:
  Canceler stop_;
  std::vector<std::thread> tasks_;
};
[[nodiscard]] std::unique_ptr<longJobCompanions> startLongJobCompanions(AgentClient& a, const Context& ctx,
                                                                        std::string label);

// Sets the agent's databases active again at start; logs its outcome.
void resumeAgent(AgentClient& a);

}  // namespace pellomar::agent::link
