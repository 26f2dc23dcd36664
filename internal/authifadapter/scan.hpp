// Row readers shared by the store's source files.
#pragma once

#include "internal/authifadapter/service.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

// Reads a UUID column selected as text ("id::text").
Result<UUID> scanUUID(const pg::Row& r, int col);

// The shared user reader over the columns
// id::text, tenant_id::text, email, display_name, is_active, idp_subject, idp_issuer.
inline constexpr std::string_view kUserColumns =
    "id::text, tenant_id::text, email, display_name, is_active, COALESCE(idp_subject, ''), "
    "COALESCE(idp_issuer, '')";
Result<User> scanUser(const pg::Rows& rows);

}  // namespace pellomar::authifadapter
