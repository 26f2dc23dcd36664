// AgentGatewayRoutes: the console's end of the agent link over the
// ServerCore — the heartbeat that registers and refreshes agents and hands
// them their key, configuration and job controls, the databases agents
// register, list and resume, and the form that makes a new installation
// key. One per Server, built by NewServer; its route table
// is part of the console's. Every agent route is guarded by
// ServerCore::withAgentAPIKey through its agent guard kind (route.hpp).
//
// The object holds nothing but its core, so it is safe to use from the HTTP
// server's threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/wire/heartbeat.hpp"

namespace pellomar::api {

// What an agent's own key and the installation key look like: the prefix
// and the lowercase hex of 24 random bytes.
inline constexpr std::string_view kAgentKeyPrefix = "plm-agent-";
inline constexpr std::string_view kInstallationKeyPrefix = "plm-install-";
inline constexpr size_t kKeyRandomBytes = 24;

// The engine an agent names, trimmed of white space and lower-cased:
// "postgresql" (also for "postgres"), "mysql" or "mariadb"; none for
// anything else.
std::optional<std::string> normalizeAgentEngine(std::string_view engine);

class AgentGatewayRoutes {
 public:
  explicit AgentGatewayRoutes(ServerCore& core) : core_(core) {}

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // POST /api/v1/agent/heartbeat (heartbeat.cpp).
  void handleAgentHeartbeat(http::ResponseWriter& w, http::Request& r);
  // POST and GET /api/v1/agent/databases, POST /api/v1/agent/resume
  // (databases.cpp).
  void handleAgentRegisterDatabase(http::ResponseWriter& w, http::Request& r);
  void handleListAgentDatabases(http::ResponseWriter& w, http::Request& r);
  void handleAgentResumeDatabases(http::ResponseWriter& w, http::Request& r);
  // POST /admin/installation-apikey (installation_key.cpp).
  void handleGenerateInstallationAPIKey(http::ResponseWriter& w, http::Request& r);

 private:
  // The rollback watchdog's part of an accepted heartbeat: the version jump
  // or its confirmation, then the pass over the tenant's pending jumps.
  // Failures are logged; the heartbeat goes on.
  void watchVersion(const http::Request& r, const platform::id::UUID& tenant, const std::string& id,
                    const std::string& previous, const std::string& reported);
  // The upgrade order for an agent on `channel` when that is "canary", the
  // channel is not halted and the reported version is not its target.
  std::optional<wire::upgradeInstruction> upgradeOffer(const http::Request& r, const platform::id::UUID& tenant,
                                                       const std::string& channel, const std::string& reported);

  ServerCore& core_;
};

}  // namespace pellomar::api
