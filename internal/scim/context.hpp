// What the SCIM token guard hands to the SCIM handlers: the tenant the token
// belongs to and the role stored with it, attached to the request.
//
// Every SCIM operation works on TenantFromContext(r) alone. The token's role
// caps what the operations may grant: a user may be created with, or raised
// to, a role only when RoleAllows(RoleFromContext(r), role) holds.
//
// The values live on the request, which belongs to the thread running its
// handler; RoleAllows is pure and safe anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::scim {

namespace http = platform::http;
using platform::id::UUID;

// The token a SCIM request came with, as the guard attaches it.
struct TokenCaller {
  UUID TenantID;
  std::string Role;    // what the token may grant (RoleAllows); empty: nothing
  UUID TokenID;        // nil when only a tenant was attached
  std::string Prefix;  // the token's display prefix, never the token
  UUID CreatedBy;      // the creator, the actor of the request's audit entries
};

// Attaches the tenant (and no role: nothing may be granted).
void WithTenant(http::Request& r, const UUID& tenant);
// Attaches the tenant and the token's role.
void WithToken(http::Request& r, const UUID& tenant, std::string_view role);
// Attaches the whole caller.
void WithToken(http::Request& r, TokenCaller caller);

// The attached tenant; the nil UUID when the request carries none.
UUID TenantFromContext(const http::Request& r);
// The attached role; empty when none.
std::string RoleFromContext(const http::Request& r);
// The attached caller; an empty record when none.
const TokenCaller& CallerFromContext(const http::Request& r);

// Whether a token of role `tokenRole` may give a user the role `requested`:
// only when `requested` holds no right that `tokenRole` lacks. The roles,
// most privileged first, are owner, admin, operator, auditor, viewer; an
// admin token reaches admin and below but never owner (which alone may
// delete accounts), an operator token reaches operator and viewer but not
// auditor (auditors read the user list, operators do not), a viewer token
// only viewer. Unknown names on either side are refused.
bool RoleAllows(std::string_view tokenRole, std::string_view requested);

// The most privileged role at or below `role` (in the order above) that a
// token of role `tokenRole` may grant: a role that groups would give is
// lowered to what the token can hand out. Empty when there is none (an
// unknown `role`, or a token that may grant nothing).
std::string CapRole(std::string_view role, std::string_view tokenRole);

// The most privileged of `roles` in the order above; "" when none is one of
// the five.
std::string HighestRole(const std::vector<std::string>& roles);

}  // namespace pellomar::scim
