// Helpers the stores' sources share; no store's interface shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::auth {
class SecretBox;
}

namespace pellomar::authifadapter {

// The NULL of a column whose empty text or zero means "not set".
std::optional<std::string> nullIfEmpty(std::string_view s);
std::optional<int32_t> nullIfZero(int n);
// `value` sealed under `context`; NULL for an empty value.
Result<std::optional<std::string>> sealIfSet(const auth::SecretBox& box, std::string_view value,
                                             std::string_view context);

// Reads a UUID column selected as text ("id::text").
Result<UUID> scanUUID(const pg::Row& r, int col);

// The text form of a PostgreSQL text[] literal holding `items`, for binding
// as one array parameter ("$2::text[]").
std::string pgTextArray(const std::vector<std::string>& items);
// The same for a uuid[] parameter ("$2::uuid[]").
std::string pgUUIDArray(const std::vector<UUID>& ids);

// `err` itself, unless the server refused the statement with a unique
// violation (SQLSTATE 23505): then an error with the sentinel `exists` whose
// text is the sentinel's followed by the driver's, and which still carries
// the driver's fields (pg::sqlstate, as<pg::PgError>). Callers then tell a
// duplicate by is(), never by reading the text.
Error uniqueViolationAs(const Error& err, const Sentinel& exists);

}  // namespace pellomar::authifadapter
