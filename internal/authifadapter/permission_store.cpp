/*
 * Answers from role_permissions whether a role holds one permission or which of a list it holds,
 * asking the database on each call and keeping no grants in memory.
 */
#include "internal/authifadapter/permission_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<bool> PermissionStore::HasPermission(const Context& ctx, std::string_view role,
                                            std::string_view permission) const {
  auto rows = pool_.query(ctx, "SELECT EXISTS(SELECT 1 FROM role_permissions WHERE role = $1 AND permission = $2)",
                          role, permission);
  if (!rows.ok()) return errorf("has permission: %w", rows.error());
  auto v = pg::scan_one<bool>(*rows);
  if (!v.ok()) return errorf("has permission: %w", v.error());
  return *v;
}

Result<std::map<std::string, bool>> PermissionStore::BatchPermissions(const Context& ctx, std::string_view role,
                                                                      const std::vector<std::string>& names) const {
  std::map<std::string, bool> out;
  // The query returns held names only, so a name without a row keeps the false set here. A name
  // given twice shares one key.
  for (const auto& n : names) out[n] = false;
  if (names.empty()) return out;
  // The list is bound as a single array value, so the statement text stays the same for one name
  // or a hundred.
  auto rows =
      pool_.query(ctx, "SELECT permission FROM role_permissions WHERE role = $1 AND permission = ANY($2::text[])", role,
                  pgTextArray(names));
  if (!rows.ok()) return errorf("batch permissions: %w", rows.error());
  for (const pg::Row r : *rows) {
    auto name = r.get<std::string>(0);
    if (!name.ok()) return errorf("scan permission: %w", name.error());
    out[*name] = true;
  }
  return out;
}

}  // namespace pellomar::authifadapter
