// The text rules of foreign-data option lists, and the post-data of a
// schema (its owner and privileges), shared by the inventory and its tests.
//
// The text rules are pure; schemaPostDataObjects runs on the inventory's
// task and the engine's metadata connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"

namespace pellomar::pkg::nativeengine {

// Bare when made only of ASCII letters, digits and underscores; otherwise
// double-quoted with inner double quotes doubled ("" when empty).
std::string quoteFDWOptionName(std::string_view name);

// Catalogue entries "name=value" as "name 'value', ..."; an entry without
// "=" or without a name is left out. Empty when nothing is left.
std::string formatFDWOptions(const std::vector<std::string>& options);

// The owner (unless the dump leaves owners out, or it is the one every new
// database gives "public") and the privileges of `schema`.
Result<std::vector<DatabaseObject>> schemaPostDataObjects(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                          const std::string& schema);

}  // namespace pellomar::pkg::nativeengine
