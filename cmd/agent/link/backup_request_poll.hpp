// The list of databases known to this agent, and the poll for on-demand
// backup requests while a long job occupies the main loop, so an
// operator's "back up now" is not held up by it.
//
// The poll serves requests through AgentClient::serveBackupRequest under
// the process context, not the job's: a request the poll started is never
// cut off, nor reported cancelled, because the job that it ran beside has
// ended. The job's end waits for it instead.
#pragma once

#include <vector>

#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/context.hpp"

namespace pellomar::agent::link {

struct AgentClient;

// A copy in, a copy out, under knownDBsMu.
void setKnownDatabases(AgentClient& a, const std::vector<DatabaseInfo>& databases);
std::vector<DatabaseInfo> knownDatabases(const AgentClient& a);

// With uploads on, every longJobHeartbeatPeriod until `ctx` ends: serves a
// pending request for the known databases when there are any. A tick that
// comes while a request is being served waits; ticks do not pile up.
void pollBackupRequestsDuringCycle(AgentClient& a, const Context& ctx);

}  // namespace pellomar::agent::link
