// Bearer API tokens as the console's handlers see them.
//
// A token is "plm-api-" followed by 64 lowercase hex digits (32 bytes from
// the secure random source). The console stores only its SHA-256 and its
// first kAPITokenPrefixLength characters, which tell tokens apart on the
// page and in the audit trail; the text itself is shown once, in the answer
// that creates it, and never reaches a URL, a log line or an audit entry.
//
// Public-API routes are registered behind Server::withAPIToken(permission, h);
// the handler reads the caller with Server::apiTokenFromRequest(r) and works
// on its TenantID only:
//
//   router.must_handle("GET /api/v1/jobs",
//       withAPIToken("jobs.read", [this](auto& w, auto& r) { handleAPIV1Jobs(w, r); }));
//
// The records are plain values owned by the request they describe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/authif/uuid.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/request.hpp"

namespace pellomar::api {

namespace http = platform::http;

inline constexpr std::string_view kAPITokenScheme = "plm-api-";
// "plm-api-" and the first 8 hex digits.
inline constexpr size_t kAPITokenPrefixLength = 16;

// The caller of a request that a bearer API token authenticated.
struct apiTokenIdentity {
  authif::UUID TenantID;  // every token-guarded handler works on this tenant
  std::string Role;       // viewer, operator or admin
  authif::UUID TokenID;
  std::string Name;
  std::string Prefix;                     // the stored display prefix
  std::optional<authif::UUID> CreatedBy;  // the creator, the actor of the token's audit entries
};

// Attaches the identity for the handler (the guards do this; a guard that
// checks its permissions itself, such as the bulk actions, does it too).
void setAPITokenOnRequest(http::Request& r, apiTokenIdentity id);

// The token of an Authorization value: the text after exactly "Bearer "
// (capital B, one blank), white space trimmed at both ends; none when the
// scheme is missing or nothing is left.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Year-month-day hours:minutes ("2025-03-07 14:05") in the console's time
// zone, as both token pages show their times.
std::string tokenTimeText(TimePoint t);

}  // namespace pellomar::api
