// The rule for the name of a database that a restore creates beside its
// source (a restore into a new database, a table-level restore into a
// separate database).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellomar::restoretodb {

// Why `target` (leading and trailing blanks ignored) cannot be the new
// database's name beside `source`, as the operator reads it; none when it
// can: it must be given, be a plain identifier (wire/identifier.hpp), not
// start with "verify_" in any letter case (the agent's throwaway databases)
// and differ from `source` in more than letter case.
std::optional<std::string> TargetNameProblem(std::string_view target, std::string_view source);

}  // namespace pellomar::restoretodb
