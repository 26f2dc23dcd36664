// Quoting of SQL identifiers: the one way a name that must appear in SQL
// text (a database, role or table name in DDL, which cannot be a bound
// parameter) gets there.
//
// quote_identifier("my table") -> "\"my table\"", inner double quotes are
// doubled; a name with a NUL byte, or an empty one, is refused. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::pg {

Result<std::string> quote_identifier(std::string_view name);

}  // namespace pellomar::platform::pg
