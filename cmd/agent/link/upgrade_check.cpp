#include "cmd/agent/link/upgrade_check.hpp"

namespace pellomar::agent::link {

void checkUpgradeFromHeartbeat(AgentClient&, const heartbeatResponse&) {}

void checkUpgradeRevert(AgentClient&, bool) {}

}  // namespace pellomar::agent::link
