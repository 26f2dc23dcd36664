/*
 * Builds PostgreSQL text-array literals and answers permission questions for Service, with the
 * same statements and error prefixes as PermissionStore. A change to one pair of methods has to be
 * made in the other for their answers to agree.
 */
#include "internal/authifadapter/service.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

// The items a"b and c become {"a\"b","c"}, and no items become {}. Quoting also keeps an empty
// item as an empty string and the word NULL as text.
std::string pgTextArray(const std::vector<std::string>& items) {
  // Every element double-quoted, with '"' and '\' escaped, so no element can
  // change the array's shape.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Result<bool> Service::HasPermission(const Context& ctx, std::string_view role, std::string_view permission) const {
  auto rows = pool_.query(ctx, "SELECT EXISTS(SELECT 1 FROM role_permissions WHERE role = $1 AND permission = $2)",
                          role, permission);
  if (!rows.ok()) return errorf("has permission: %w", rows.error());
  auto v = pg::scan_one<bool>(*rows);
  if (!v.ok()) return errorf("has permission: %w", v.error());
  return *v;
}

Result<std::map<std::string, bool>> Service::BatchPermissions(const Context& ctx, std::string_view role,
                                                              const std::vector<std::string>& names) const {
  std::map<std::string, bool> out;
  // Names start as false and only returned rows turn them true, so an unknown name is answered,
  // not dropped.
  for (const auto& n : names) out[n] = false;
  if (names.empty()) return out;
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
