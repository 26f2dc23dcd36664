// The callers that bearer tokens authenticate, as the guards hand them to
// handlers: API tokens for the public API and SCIM tokens for provisioning.
// The guards themselves are ServerCore::withAPIToken and
// ServerCore::withSCIMTokenFunc; routes name them in their table as
// Guard::APIToken (with a permission) and Guard::SCIMToken:
//
//   {"GET /api/v1/jobs", Guard::APIToken, "jobs.read", handlerOf(this, &JobRoutes::handleAPIV1Jobs)},
//
// and the handler reads the caller with apiTokenFromRequest(r) and works on
// its TenantID only. The SCIM guard hands the tenant and the role the token
// acts with (effectiveTokenRole, as for API tokens) to the SCIM handlers
// through internal/scim/context.hpp.
//
// The records are plain values owned by the request they describe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/time.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::api {

namespace http = platform::http;

// The caller of a request that a bearer API token authenticated.
struct apiTokenIdentity {
  platform::id::UUID TenantID;  // every token-guarded handler works on this tenant
  // What the token may do: the lower of its own role and its creator's
  // current role in TenantID (effectiveTokenRole).
  std::string Role;
  platform::id::UUID TokenID;
  std::string Name;
  std::string Prefix;                           // the stored display prefix
  std::optional<platform::id::UUID> CreatedBy;  // the creator, the actor of the token's audit entries
};

// A token acts on its creator's authority, so it can do no more than the
// creator can do now: of the token's role and the creator's role (both
// from kRoleNames), the one listed later. A creator without a known role
// in the tenant ("" included) lends no authority: "".
std::string effectiveTokenRole(std::string_view tokenRole, std::string_view creatorRole);

// Attaches the identity for the handler (the guards do this; a guard that
// checks its permissions itself, such as the bulk actions, does it too).
void setAPITokenOnRequest(http::Request& r, apiTokenIdentity id);
// The identity a token guard attached to the request, or the empty record.
const apiTokenIdentity& apiTokenFromRequest(const http::Request& r);

// The token of an Authorization value: the text after exactly "Bearer "
// (capital B, one blank), white space trimmed at both ends; none when the
// scheme is missing or nothing is left.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// What one console node remembers about the token uses it chose not to
// record, so a script or scraper polling every few seconds adds a few
// entries a day instead of one per request. Whether an allowed use is
// recorded is decided by the database (one conditional update for all
// nodes); this ledger only counts what this node left out since its last
// entry for the token, and spaces out the records of refused uses. Safe for
// concurrent use; one entry per token (and permission) that was used.
class tokenUseLedger {
 public:
  static constexpr Duration kRefusalSpacing = std::chrono::minutes(1);

  // An allowed use that another recent use already stands for.
  void noteSuppressed(const platform::id::UUID& token);
  // The uses suppressed since the last entry for the token; the count
  // starts again at 0.
  int64_t takeSuppressed(const platform::id::UUID& token);
  // True at most once per token, permission and kRefusalSpacing.
  bool mayRecordRefusal(const platform::id::UUID& token, std::string_view permission, TimePoint now);

 private:
  std::mutex mu_;
  std::map<platform::id::UUID, int64_t> suppressed_;
  std::map<std::pair<platform::id::UUID, std::string>, TimePoint, std::less<>> refusals_;
};

// Content-Type application/scim+json, the status, and exactly
// {"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"401","detail":"…"}
// with no line end; no authentication challenge header.
void scimError(http::ResponseWriter& w, int status, std::string_view detail);

}  // namespace pellomar::api
