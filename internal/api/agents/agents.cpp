/*
 * Builds the table that ties the operator's agent and fleet pages to their handlers. Each entry
 * joins method and path, the guard, the permission that guard asks for and a handler bound to this
 * object. The table does no work of its own: a request reaches its handler through the entry that
 * matches it.
 */
#include "internal/api/agents/agents_routes.hpp"

namespace pellomar::api {

RouteTable AgentsRoutes::routes() {
  using A = AgentsRoutes;
  // Turns a member function into a handler on this object, so the entries below need to name only
  // the method.
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // The two GET pages ask for agents.read, and every POST, which is where state changes, asks for
  // agents.write. A new form entered with the read permission would let operators who may only
  // look change agents.
  return {
      {"GET /admin/agents", Guard::Permission, "agents.read", h(&A::handleAgentsPage)},
      {"GET /admin/agents/{id}", Guard::Permission, "agents.read", h(&A::handleAgentDetail)},
      {"POST /admin/agents/pause", Guard::Permission, "agents.write", h(&A::handleAgentPause)},
      {"POST /admin/agents/resume", Guard::Permission, "agents.write", h(&A::handleAgentResume)},
      {"POST /admin/agents/decommission", Guard::Permission, "agents.write", h(&A::handleAgentDecommission)},
      {"POST /admin/agents/delete", Guard::Permission, "agents.write", h(&A::handleAgentDelete)},
      // Owners and admins only: checked by the handler.
      {"POST /admin/agents/rename", Guard::Permission, "agents.write", h(&A::handleAgentRename)},
      {"POST /admin/agents/reset-key", Guard::Permission, "agents.write", h(&A::handleAgentResetKey)},
      {"POST /admin/agents/config", Guard::Permission, "agents.write", h(&A::handleAgentConfigSave)},
      {"POST /admin/agents/enrollment-token/create", Guard::Permission, "agents.write",
       h(&A::handleCreateEnrollmentToken)},
      {"POST /admin/agents/enrollment-token/revoke", Guard::Permission, "agents.write",
       h(&A::handleRevokeEnrollmentToken)},
      {"POST /admin/installation-apikey", Guard::Permission, "agents.write", h(&A::handleGenerateInstallationAPIKey)},
      {"POST /admin/agents/set-channel", Guard::Permission, "agents.write", h(&A::handleAgentSetChannel)},
      {"POST /admin/fleet/promote", Guard::Permission, "agents.write", h(&A::handleFleetPromote)},
      {"POST /admin/fleet/clear-halt", Guard::Permission, "agents.write", h(&A::handleFleetClearHalt)},
  };
}

}  // namespace pellomar::api
