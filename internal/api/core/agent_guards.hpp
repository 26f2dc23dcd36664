// The agent routes: who calls, and the small answers every agent handler
// shares. The guard itself is ServerCore::withAgentAPIKey; a route names it
// in its feature's table by one of the three agent guard kinds (route.hpp):
//
//   {"POST /api/v1/agent/databases", Guard::AgentKey, "", handlerOf(this, &X::handleAgentDatabases)},
//
// Every agent request carries the installation key of its tenant
// (`X-API-Key`) and, once the agent has one, its own key (`X-Agent-Key`),
// which alone names the agent: the identity headers (`X-Agent-Machine-ID`,
// `X-Agent-Hostname`) never do. The guard puts the tenant and, from the
// agent's key, the agent's identity on the request; a handler reads them
// back with resolveAgentAuth (both) or resolveAgentTenantAuth (the tenant),
// which answer the refusal themselves when something is missing.
//
//   Guard::AgentKey           the agent's own key is required: every agent
//                             route that acts for or on an agent
//   Guard::AgentFirstContact  the heartbeat and the registration: without a
//                             key they go on for an identity whose key is
//                             not confirmed yet, which the handler checks
//                             when it knows the identity (from the body)
//   Guard::AgentTenant        the tenant alone (the upgrade downloads); an
//                             agent key sent along is not looked at
//
// Failures answer in the agent API's plain-text form (writeAgentError):
//   401 {"error":"X-API-Key header is required"}  no installation key
//   401 {"error":"invalid API key"}               no tenant holds it
//   401 {"error":"invalid agent key"}             no agent of the tenant holds it
//   401 {"error":"agent key no longer valid",     no agent holds it, and the identity
//        "register_again":true}                   of the headers may make first
//                                                 contact again (deleted, or its
//                                                 key reset): the agent drops the
//                                                 key and registers again
//   401 {"error":"agent key required"}            a key is needed and none came
//   503 {"error":"authentication unavailable"}    the lookup failed (database
//                                                 down, cancelled): retry
// Nothing is cached: a replaced key is refused on the very next request.
//
// Everything here is stateless; the values live with their request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::api {

namespace http = platform::http;

// The agent guard's kinds of route (see above).
enum class agentKeyRule { Required, FirstContact, TenantOnly };

// The caller of an agent route as the guard found it.
struct agentCaller {
  platform::id::UUID TenantID;  // nil: no tenant
  std::string AgentID;          // the identity the agent's key names; empty: none
};

// The caller attached to the request; the empty record without one.
const agentCaller& agentFromRequest(const http::Request& r);
// Attach the tenant / the agent identity (the guard does; tests may).
void withAgentTenantID(http::Request& r, const platform::id::UUID& tenant);
void withAgentIDCtx(http::Request& r, std::string agentID);

// What an agent's own key looks like: the prefix and the lowercase hex of
// kKeyRandomBytes random bytes (the heartbeat and the registration hand
// them out; the installation key has the same form under its own prefix).
inline constexpr std::string_view kAgentKeyPrefix = "plm-agent-";
inline constexpr size_t kKeyRandomBytes = 24;
// A fresh agent key drawn from `random`.
Result<std::string> newAgentKey(platform::crypto::RandomSource& random);

// The identity of an agent: the tenant's UUID (lowercase, hyphenated), a
// hyphen, then the machine id when it is non-empty, else the host name.
std::string agentIdentity(std::string_view machineID, std::string_view hostname, const platform::id::UUID& tenant);

// Tenant and agent identity, or none after answering 401: {"error":"X-API-Key
// header is required"} without a tenant, {"error":"agent key required"}
// without the agent's identity.
std::optional<agentCaller> resolveAgentAuth(http::ResponseWriter& w, const http::Request& r);
// The tenant (the identity may be empty), or none after the same 401 as
// resolveAgentAuth without a tenant.
std::optional<agentCaller> resolveAgentTenantAuth(http::ResponseWriter& w, const http::Request& r);

// The agent API's JSON answer: Content-Type "application/json" (no
// charset), Cache-Control "no-store", the status, `encoded` (one value from
// json::Writer) and a line feed.
void writeAgentJSON(http::ResponseWriter& w, int status, std::string_view encoded);
// The agent API's plain-text failure: {"error": message} as the body of a
// plain-text answer (text/plain, nosniff, no earlier Content-Length, a line
// feed), so that it still parses as JSON.
void writeAgentError(http::ResponseWriter& w, int status, std::string_view message);
// {"error": message} as JSON text.
std::string agentErrorBody(std::string_view message);
// {"error": message} as the agent API's JSON answer (writeAgentJSON).
void writeAgentJSONError(http::ResponseWriter& w, int status, std::string_view message);
// The token an agent sent with a claim, {"claim_token": "..."}, read from
// the body of `r`: an agent asks again with it when a claim got no answer,
// and is handed again the running job it claimed with it. Empty for older
// agents, which send "{}" or nothing; an error for a body that is no such
// request.
Result<std::string> agentClaimToken(http::Request& r);
// The body of a WAL or binlog clean-up request, checked alike for both
// archives: nullopt after a 400 for a body that is no such request, without
// a database id, with one that is no UUID, or with no positive number of
// days. `rawID` is the id as the agent sent it.
struct agentArchiveCleanup {
  std::string rawID;
  platform::id::UUID databaseID;
  int64_t retentionDays = 0;
};
std::optional<agentArchiveCleanup> readAgentArchiveCleanup(http::ResponseWriter& w, http::Request& r);
// The answer to an artifact write that failed with `cause`: `status` and
// `message` as writeAgentJSONError writes them, or on a full file system
// (base::ErrNoSpace) 507 with `message` + ": storage target is full (no
// space left on device)", which the agent keeps as the job's error, so the
// operator learns what to mend.
void writeAgentStorageWriteError(http::ResponseWriter& w, const Error& cause, int status, std::string_view message);

// Whether the agent runs on another host than the console: true unless
// `X-Agent-Hostname`, trimmed, names the console's host (compared without
// regard to letter case). A host name that cannot be read, or is empty,
// makes every agent remote.
bool isAgentRemote(const http::Request& r);
// The same rule over a header value and the console's host name (or the
// failure to read it).
bool isAgentRemoteFrom(std::string_view hostnameHeader, const Result<std::string>& consoleHost);

}  // namespace pellomar::api
