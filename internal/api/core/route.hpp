// Route tables as data. Every feature of the console declares its routes as
// one RouteTable; Server registers all of them with registerRoutes, which
// puts each handler behind the guard its record names. Because the guard is
// data, a test can walk the whole table and check what every route demands
// (a session on every /admin page, a known permission, a CSRF token on every
// state-changing form).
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
};
using RouteTable = std::vector<Route>;

// Registers every route of `table` on `router` behind its guard. A record
// whose permission does not fit its guard, or whose pattern the router
// refuses, ends the process: the table is code.
void registerRoutes(http::Router& router, ServerCore& core, const RouteTable& table);

// The handler that calls `m` on `self`.
template <class T>
http::Handler handlerOf(T* self, void (T::*m)(http::ResponseWriter&, http::Request&)) {
  return [self, m](http::ResponseWriter& w, http::Request& r) { (self->*m)(w, r); };
}

}  // namespace pellomar::api
