/*
 * Turns route records into registered handlers. registerRoutes checks a record, wraps its handler
 * first in the CSRF check and then in the guard, and hands the result to the router, so a request
 * meets the guard, then the form check, then the feature's handler. The same predicates decide
 * which records are refused and which handlers get the check, so the two cannot disagree. The
 * wrapped handlers refer to the ServerCore, which must outlive them.
 */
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
  // Reached only by a value outside the enumerators; with no default label a compiler can warn
  // when a new guard lacks its case.
  return "?";
}

bool guardTakesPermission(Guard g) {
  return g == Guard::Permission || g == Guard::SSOAdminPermission || g == Guard::APIToken;
}

bool guardUsesHeaderKeys(Guard g) {
  return g == Guard::APIToken || g == Guard::APITokenBulk || g == Guard::SCIMToken || g == Guard::AgentKey ||
         g == Guard::AgentFirstContact || g == Guard::AgentTenant;
}

bool changesState(std::string_view pattern) {
  // "POST /admin/branding" gives "POST"; without a space find returns npos and the whole pattern
  // is compared.
  const std::string_view method = pattern.substr(0, pattern.find(' '));
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Guard::Public reads no header keys either, so a public POST gets the form check unless its
// record says otherwise.
bool needsCSRFDecision(const Route& r) { return changesState(r.pattern) && !guardUsesHeaderKeys(r.guard); }

namespace {

// The handler behind the route's CSRF check. It sits inside the guard, so
// a request without a session is sent to the sign-in before its token is
// looked at, and before anything the handler checks (scopes included).
http::Handler checked(ServerCore& core, const Route& r) {
  if (!needsCSRFDecision(r) || r.csrf.check != CSRFCheck::Form) return r.handler;
  // The handler is copied into the closure, which therefore does not depend on the table after
  // registration.
  return [&core, h = r.handler](http::ResponseWriter& w, http::Request& req) {
    if (!core.requireFormAndCSRF(w, req)) return;
    h(w, req);
  };
}

http::Handler guarded(ServerCore& core, const Route& r) {
  http::Handler h = checked(core, r);
  switch (r.guard) {
    case Guard::Public:
      return h;
    case Guard::Session:
      return core.withSession(std::move(h));
    case Guard::PendingSession:
      return core.withPendingSession(std::move(h));
    case Guard::Permission:
      // The only guard that receives whenDatabaseDown, which is why registerRoutes refuses it on
      // the others.
      return core.withPermission(r.permission, std::move(h), r.whenDatabaseDown);
    case Guard::SSOAdminPermission:
      return core.withSSOAdminPermission(r.permission, std::move(h));
    case Guard::APIToken:
      return core.withAPIToken(r.permission, std::move(h));
    case Guard::APITokenBulk:
      return core.withAPITokenBulk(std::move(h));
    case Guard::SCIMToken:
      return core.withSCIMTokenFunc(std::move(h));
    case Guard::AgentKey:
      return core.withAgentAPIKey(agentKeyRule::Required, std::move(h));
    case Guard::AgentFirstContact:
      return core.withAgentAPIKey(agentKeyRule::FirstContact, std::move(h));
    case Guard::AgentTenant:
      return core.withAgentAPIKey(agentKeyRule::TenantOnly, std::move(h));
  }
  return nullptr;
}

}  // namespace

void registerRoutes(http::Router& router, ServerCore& core, const RouteTable& table) {
  for (const Route& r : table) {
    // Equal means a mismatch: Permission with an empty text compares true to true, Session with
    // "users.read" false to false.
    if (guardTakesPermission(r.guard) == r.permission.empty()) {
      log::fatalf("route %q: guard %s with permission %q", r.pattern, guardName(r.guard), r.permission);
    }
    if (r.whenDatabaseDown && r.guard != Guard::Permission) {
      log::fatalf("route %q: guard %s cannot answer for a database that is down", r.pattern, guardName(r.guard));
    }
    // An exception on a GET route is refused even with a reason, since there is no check to lift.
    if (r.csrf.check != CSRFCheck::Form && (r.csrf.reason.empty() || !needsCSRFDecision(r))) {
      log::fatalf("route %q: a CSRF exception needs a reason and a state-changing route under a cookie guard",
                  r.pattern);
    }
    router.must_handle(r.pattern, guarded(core, r), r.options);
    core.noteServed(r.pattern);
  }
}

}  // namespace pellomar::api
