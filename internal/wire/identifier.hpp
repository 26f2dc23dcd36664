// The names both programs accept for what a restore creates or reads: a
// database to restore into, and the schemas and tables of a table-level
// restore. A letter or underscore, then up to 62 letters, digits,
// underscores or dollar signs ("^[a-zA-Z_][a-zA-Z0-9_$]{0,62}$"): such a
// name needs no quoting on PostgreSQL, MySQL or MariaDB and fits their
// identifier limits.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellomar::wire {

inline constexpr size_t kMaxIdentifierLength = 63;

// Whether `name` as a whole is such a name.
constexpr bool IsIdentifier(std::string_view name) {
  const auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || name.size() > kMaxIdentifierLength || !start(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!start(c) && !(c >= '0' && c <= '9') && c != '$') return false;
  }
  return true;
}

}  // namespace pellomar::wire
