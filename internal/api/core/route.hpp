// Route tables as data. Every feature of the console declares its routes as
// one RouteTable; Server registers all of them with registerRoutes, which
// puts each handler behind the guard its record names and, on a
// state-changing route that a browser's cookies can reach, behind the CSRF
// check its record names. Because guard and check are data, a test can walk
// the whole table and check what every route demands (a session on every
// /admin page, a known permission, a CSRF token on every state-changing
// form).
//
// A feature's table, for example:
//
//   return {
//       {"GET /admin/users", Guard::Permission, "users.read", handlerOf(this, &IdentityRoutes::handleUsersPage)},
//       {"POST /admin/branding", Guard::Permission, "branding.write", handlerOf(this,
//       &ShellRoutes::handleBrandingSave),
//        {.body_limit = 4 << 20}},
//   };
//
// Tables are built once while the route table is assembled; registration
// is not safe concurrently with serving (see http::Router).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/router.hpp"

namespace pellomar::api {

namespace http = platform::http;

class ServerCore;

// Who may reach a route's handler.
enum class Guard {
  Public,              // anyone
  Session,             // a session whose second factor is done (withSession)
  PendingSession,      // a session, also while the second factor is owed (withPendingSession)
  Permission,          // a session whose role holds `permission` (withPermission)
  SSOAdminPermission,  // as Permission; 503 in air-gap mode (withSSOAdminPermission)
  APIToken,            // a bearer API token whose role holds `permission` (withAPIToken)
  APITokenBulk,        // a bearer API token; the handler checks what its request needs (withAPITokenBulk)
  SCIMToken,           // a SCIM bearer token (withSCIMTokenFunc)
  // The agent routes (withAgentAPIKey; agent_guards.hpp): the installation
  // key, and
  AgentKey,           // the agent's own key
  AgentFirstContact,  // the agent's own key unless the identity has none confirmed yet
  AgentTenant,        // nothing more (the tenant alone)
};

// "public", "session", ...: the guard's name in messages.
std::string_view guardName(Guard g);
// Whether the guard names a permission (Permission, SSOAdminPermission,
// APIToken).
bool guardTakesPermission(Guard g);
// Whether the guard authenticates by keys in request headers (bearer
// tokens, agent keys), never by a cookie: a forged cross-site request has
// nothing to ride on, so such routes take no CSRF token.
bool guardUsesHeaderKeys(Guard g);

// How a state-changing route that a browser's cookies can reach (a write
// method under a guard that reads no header keys) proves that its request
// comes from the console's own page.
enum class CSRFCheck {
  // Before the handler, inside the guard: the body must parse as a form
  // (else 400 "Formular-Fehler.") and its "csrf" field must be a valid
  // token for this browser (else 403). A route that says nothing gets this.
  Form,
  // The token rides in a body that only the handler can read (a multipart
  // upload under the handler's own limits, a JSON body); the handler checks
  // it before it changes anything. Needs a reason.
  InHandler,
  // No token at all, because the request comes from elsewhere and is bound
  // by other means. Needs a reason.
  Exempt,
};

struct CSRFRule {
  CSRFCheck check = CSRFCheck::Form;
  std::string_view reason;  // for InHandler and Exempt: why the dispatcher does not check
};

inline CSRFRule csrfInHandler(std::string_view reason) { return {CSRFCheck::InHandler, reason}; }
inline CSRFRule csrfExempt(std::string_view reason) { return {CSRFCheck::Exempt, reason}; }

struct Route {
  std::string pattern;  // "METHOD /path", as http::Router takes it
  Guard guard = Guard::Public;
  std::string permission;  // for the guards that take one; empty otherwise
  http::Handler handler;
  http::RouteOptions options = {};
  // Permission guard only: answers in place of the guard's 500 when the
  // session cannot be checked because the console's database does not
  // answer. It runs without a session, so it may show only what anyone who
  // reaches the console may learn.
  http::Handler whenDatabaseDown = {};
  CSRFRule csrf = {};
};
using RouteTable = std::vector<Route>;

// Whether `pattern`'s method changes state (POST, PUT, PATCH, DELETE).
bool changesState(std::string_view pattern);
// Whether a browser's cookies can carry a request to the route and it
// changes state: the routes that need a CSRF decision.
bool needsCSRFDecision(const Route& r);

// Registers every route of `table` on `router` behind its guard (and its
// CSRF check, see CSRFCheck). A record whose permission does not fit its
// guard, whose CSRF rule is not Form without a reason or on a route that
// needs no decision, or whose pattern the router refuses, ends the
// process: the table is code.
void registerRoutes(http::Router& router, ServerCore& core, const RouteTable& table);

// The handler that calls `m` on `self`.
template <class T>
http::Handler handlerOf(T* self, void (T::*m)(http::ResponseWriter&, http::Request&)) {
  return [self, m](http::ResponseWriter& w, http::Request& r) { (self->*m)(w, r); };
}

}  // namespace pellomar::api
