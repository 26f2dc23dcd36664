// The poll for on-demand backup requests while a long job occupies the main
// loop, so an operator's "back up now" is not held up by it. This build
// claims no on-demand requests, so the poll returns at once.
#pragma once

#include "internal/platform/base/context.hpp"

namespace pellomar::agent::link {

struct AgentClient;

// Polls until `ctx` ends.
void pollBackupRequestsDuringCycle(AgentClient& a, const Context& ctx);

}  // namespace pellomar::agent::link
