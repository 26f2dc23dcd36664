#include "cmd/agent/link/backup_request_poll.hpp"

#include <mutex>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/heartbeat.hpp"

namespace pellomar::agent::link {

void setKnownDatabases(AgentClient& a, const std::vector<DatabaseInfo>& databases) {
  std::vector<DatabaseInfo> copy = databases;
  std::lock_guard lock(a.knownDBsMu);
  a.knownDBs.swap(copy);
}

std::vector<DatabaseInfo> knownDatabases(const AgentClient& a) {
  std::lock_guard lock(a.knownDBsMu);
  return a.knownDBs;
}

void pollBackupRequestsDuringCycle(AgentClient& a, const Context& ctx) {
  if (!a.cfg.Upload || !a.serveBackupRequest) return;
  const Duration period = longJobHeartbeatPeriod(a.cfg.HeartbeatInterval);
  // Each wait starts after the previous request was served, so a long one
  // leaves at most one tick behind it, as a ticker's single pending tick.
  while (ctx.sleep_for(period)) {
    const std::vector<DatabaseInfo> databases = knownDatabases(a);
    if (databases.empty()) continue;
    a.serveBackupRequest(a.processContext, databases);
  }
}

}  // namespace pellomar::agent::link
