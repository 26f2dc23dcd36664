/*
 * Carries the caller of a SCIM request on the request itself and works out which roles its token
 * may grant. The `With` functions all end in the one that stores a `TokenCaller`, and the readers
 * all go through `CallerFromContext`. The role functions keep no state.
 */
#include "internal/scim/context.hpp"

#include <memory>

namespace pellomar::scim {

namespace {

// The private type under which the values travel on the request.
struct contextTenantKey {
  TokenCaller caller;
};

// Lives as long as the program, so a reference to it can be returned for a request without a
// caller.
const TokenCaller kNoCaller{};

// Most privileged first; `CapRole` and `HighestRole` both depend on this order.
constexpr std::string_view kRolesByRank[] = {"owner", "admin", "operator", "auditor", "viewer"};

}  // namespace

// The role stays empty, which `RoleAllows` refuses for every request.
void WithTenant(http::Request& r, const UUID& tenant) { WithToken(r, TokenCaller{.TenantID = tenant}); }

void WithToken(http::Request& r, const UUID& tenant, std::string_view role) {
  WithToken(r, TokenCaller{.TenantID = tenant, .Role = std::string(role)});
}

void WithToken(http::Request& r, TokenCaller caller) {
  r.set_value<contextTenantKey>(std::make_shared<const contextTenantKey>(contextTenantKey{std::move(caller)}));
}

UUID TenantFromContext(const http::Request& r) { return CallerFromContext(r).TenantID; }

std::string RoleFromContext(const http::Request& r) { return CallerFromContext(r).Role; }

const TokenCaller& CallerFromContext(const http::Request& r) {
  const contextTenantKey* v = r.value<contextTenantKey>();
  return v ? v->caller : kNoCaller;
}

bool RoleAllows(std::string_view tokenRole, std::string_view requested) {
  // The roles each token role may hand out: those whose rights are a subset
  // of its own, by the seeded permission matrix.
  if (tokenRole == "admin") {
    return requested == "admin" || requested == "operator" || requested == "auditor" || requested == "viewer";
  }
  if (tokenRole == "operator") return requested == "operator" || requested == "viewer";
  if (tokenRole == "viewer") return requested == "viewer";
  return false;
}

// Walks down from `role` to the first role the token may grant: "auditor" with an operator token
// passes over auditor and gives "viewer". An unknown `role` never matches, so the result is empty.
std::string CapRole(std::string_view role, std::string_view tokenRole) {
  bool atOrBelow = false;
  for (std::string_view candidate : kRolesByRank) {
    if (candidate == role) atOrBelow = true;
    if (atOrBelow && RoleAllows(tokenRole, candidate)) return std::string(candidate);
  }
  return std::string();
}

std::string HighestRole(const std::vector<std::string>& roles) {
  // Rank is the outer loop, so the order of `roles` does not matter: viewer and admin give
  // "admin".
  for (std::string_view candidate : kRolesByRank) {
    for (const std::string& r : roles) {
      if (r == candidate) return r;
    }
  }
  return std::string();
}

}  // namespace pellomar::scim
