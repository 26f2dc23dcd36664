// What each heartbeat tells the self-upgrade: the offer an answer carries,
// and whether the heartbeat succeeded (a fresh upgrade is rolled back when
// heartbeats keep failing after it). This build offers no self-upgrade, so
// both take note of nothing.
#pragma once

namespace pellomar::agent::link {

struct AgentClient;
struct heartbeatResponse;

// Looks at the upgrade offer of a heartbeat answer.
void checkUpgradeFromHeartbeat(AgentClient& a, const heartbeatResponse& resp);
// Counts a heartbeat that succeeded (true) or failed (false).
void checkUpgradeRevert(AgentClient& a, bool heartbeatOK);

}  // namespace pellomar::agent::link
