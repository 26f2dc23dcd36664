// PermissionStore: which role holds which named permission, as the
// migrations seed `role_permissions`. The contract every store keeps is in
// store.hpp.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

class PermissionStore {
 public:
  explicit PermissionStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Whether `role` holds `permission` (exact, case-sensitive). A failed
  // query gives false and "has permission: %w".
  Result<bool> HasPermission(const Context& ctx, std::string_view role, std::string_view permission) const;
  // One entry per distinct name, true where held; an empty list answers at
  // once without a query. Errors "batch permissions: %w", "scan permission: %w".
  Result<std::map<std::string, bool>> BatchPermissions(const Context& ctx, std::string_view role,
                                                       const std::vector<std::string>& names) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
