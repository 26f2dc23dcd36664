#include "internal/api/core/route.hpp"

#include "internal/api/core/server_core.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

std::string_view guardName(Guard g) {
  switch (g) {
    case Guard::Public:
      return "public";
    case Guard::Session:
      return "session";
    case Guard::PendingSession:
      return "pending session";
    case Guard::Permission:
      return "permission";
    case Guard::SSOAdminPermission:
      return "sso-admin permission";
    case Guard::APIToken:
      return "api token";
    case Guard::APITokenBulk:
      return "api token (bulk)";
    case Guard::SCIMToken:
      return "scim token";
    case Guard::AgentKey:
      return "agent key";
    case Guard::AgentFirstContact:
      return "agent first contact";
    case Guard::AgentTenant:
      return "agent tenant";
  }
  return "?";
}

bool guardTakesPermission(Guard g) {
  return g == Guard::Permission || g == Guard::SSOAdminPermission || g == Guard::APIToken;
}

bool guardUsesHeaderKeys(Guard g) {
  return g == Guard::APIToken || g == Guard::APITokenBulk || g == Guard::SCIMToken || g == Guard::AgentKey ||
         g == Guard::AgentFirstContact || g == Guard::AgentTenant;
}

namespace {

http::Handler guarded(ServerCore& core, const Route& r) {
  switch (r.guard) {
    case Guard::Public:
      return r.handler;
    case Guard::Session:
      return core.withSession(r.handler);
    case Guard::PendingSession:
      return core.withPendingSession(r.handler);
    case Guard::Permission:
      return core.withPermission(r.permission, r.handler, r.whenDatabaseDown);
    case Guard::SSOAdminPermission:
      return core.withSSOAdminPermission(r.permission, r.handler);
    case Guard::APIToken:
      return core.withAPIToken(r.permission, r.handler);
    case Guard::APITokenBulk:
      return core.withAPITokenBulk(r.handler);
    case Guard::SCIMToken:
      return core.withSCIMTokenFunc(r.handler);
    case Guard::AgentKey:
      return core.withAgentAPIKey(agentKeyRule::Required, r.handler);
    case Guard::AgentFirstContact:
      return core.withAgentAPIKey(agentKeyRule::FirstContact, r.handler);
    case Guard::AgentTenant:
      return core.withAgentAPIKey(agentKeyRule::TenantOnly, r.handler);
  }
  return nullptr;
}

}  // namespace

void registerRoutes(http::Router& router, ServerCore& core, const RouteTable& table) {
  for (const Route& r : table) {
    if (guardTakesPermission(r.guard) == r.permission.empty()) {
      log::fatalf("route %q: guard %s with permission %q", r.pattern, guardName(r.guard), r.permission);
    }
    if (r.whenDatabaseDown && r.guard != Guard::Permission) {
      log::fatalf("route %q: guard %s cannot answer for a database that is down", r.pattern, guardName(r.guard));
    }
    router.must_handle(r.pattern, guarded(core, r), r.options);
    core.noteServed(r.pattern);
  }
}

}  // namespace pellomar::api
