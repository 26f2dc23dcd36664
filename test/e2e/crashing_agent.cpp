// A release that dies at start, for the whole-system test of the rollback:
// it runs the agent's start-up step for a fresh upgrade (which counts this
// start against the new program, and reverts it at the threshold), then
// exits 1 before it would send its first heartbeat.
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/upgrade_check.hpp"

int main() {
  pellomar::agent::link::AgentClient a;
  pellomar::agent::link::startUpgradeMonitorFromMarker(a);
  return 1;
}
