// Array parameters: a list bound as one parameter in the text form of a
// PostgreSQL array literal and cast in the statement ("$3::uuid[]"), so
// that the statement's text stays the same whatever the list holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/id/uuid.hpp"

namespace pellomar::platform::pg {

// "{id,id,...}": a UUID's text needs no quoting. None stays none, which the
// statement reads as NULL ("$3::uuid[] IS NULL OR ...").
inline std::optional<std::string> uuid_array_text(const std::optional<std::vector<id::UUID>>& ids) {
  if (!ids) return std::nullopt;
  std::string out = "{";
  for (const id::UUID& u : *ids) {
    if (out.size() > 1) out += ',';
    out += u.str();
  }
  out += '}';
  return out;
}

}  // namespace pellomar::platform::pg
