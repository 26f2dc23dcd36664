#include "internal/scim/context.hpp"

#include <memory>

namespace pellomar::scim {

namespace {

// The private type under which the values travel on the request.
struct contextTenantKey {
  UUID tenant;
  std::string role;
};

}  // namespace

void WithTenant(http::Request& r, const UUID& tenant) {
  r.set_value<contextTenantKey>(std::make_shared<const contextTenantKey>(contextTenantKey{tenant, ""}));
}

void WithToken(http::Request& r, const UUID& tenant, std::string_view role) {
  r.set_value<contextTenantKey>(std::make_shared<const contextTenantKey>(contextTenantKey{tenant, std::string(role)}));
}

UUID TenantFromContext(const http::Request& r) {
  const contextTenantKey* v = r.value<contextTenantKey>();
  return v ? v->tenant : UUID();
}

std::string RoleFromContext(const http::Request& r) {
  const contextTenantKey* v = r.value<contextTenantKey>();
  return v ? v->role : std::string();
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

}  // namespace pellomar::scim
