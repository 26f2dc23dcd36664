// BearerToken: the record the API-token and SCIM-token stores share; their
// tables have one shape and one set of rules. A plain value, safe to copy
// between threads.
#pragma once

#include <optional>
#include <string>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// One token row. The token text itself is never stored: TokenHash is its
// lowercase hex SHA-256, Prefix its first characters for display.
struct BearerToken {
  UUID ID;
  UUID TenantID;
  std::string Name;
  std::string TokenHash;
  std::string Prefix;
  std::string Role;               // viewer, operator or admin
  std::optional<UUID> CreatedBy;  // none once the creator was deleted
  std::string CreatedByMail;      // filled only by the stores' lists
  TimePoint CreatedAt{};
  std::optional<TimePoint> ExpiresAt;  // none: never expires
  std::optional<TimePoint> LastUsedAt;
  std::optional<TimePoint> RevokedAt;
  // The creator still exists and its account is active, as of the read. A
  // token acts on its creator's authority, so it stops working with it.
  bool CreatorActive = false;
  // The creator's role in the token's tenant, as of the read; empty when
  // the creator has no membership there (or is gone).
  std::string CreatorRole;
};

}  // namespace pellomar::authifadapter
