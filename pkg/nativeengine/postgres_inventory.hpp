// The inventory's own helpers that the table and inventory sources share:
// collecting one schema's tables with the inheritance depth of each record,
// and reading a relation's column lines under a given statement name:
// with `ownColumnsOnly` (a table written with INHERITS) the columns only
// its parents define are left to them, and what the relation changed on
// them comes back as post-data statements; without it every column gets
// its line, as a relation written without its parents needs.
//
// They run on the inventory's task and the engine's metadata connection,
// like the engine members they serve.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"

namespace pellomar::pkg::nativeengine {

// getTables of one schema; when `depths` is given, one entry is appended
// per returned record: the number of parent levels above its table (0 for
// a table without parents). The inventory orders the tables of all
// schemas by it, so a parent in a later schema still comes first.
Result<std::vector<DatabaseObject>> collectSchemaTables(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                        const std::string& schema, std::vector<int>* depths);

Result<ColumnDefinitions> readColumnDefinitions(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                std::string_view statement, const std::string& schema,
                                                const std::string& relation, bool ownColumnsOnly);

// One dependency between two objects of the dump, each named by its
// dependency key (dependencyKeyOf): `dependent` must be created after
// `prerequisite`.
struct ObjectDependency {
  std::string dependent;
  std::string prerequisite;
};

// The key a pre-data record is known by in the dependencies: relations by
// schema and name, types and routines by catalogue id; empty for kinds
// that nothing among the records can depend on (schemas, extensions,
// servers) or that come first anyway.
std::string dependencyKeyOf(const DatabaseObject& object);

// Read inside the snapshot: every dependency between user objects that a
// creating statement of the pre-data needs, with sub-objects mapped to
// what the dump creates (a view's rule to the view, an array type to its
// element, a row type to its table, a domain constraint to its domain, a
// generated column to its table). What the post-data adds later (keys,
// table checks, deferred defaults, a domain check or default that calls a
// function) is left out.
Result<std::vector<ObjectDependency>> readObjectDependencies(PostgreSQLNativeEngine& engine, const Context& ctx);

// The records of the view group ordered so that each comes after the views
// it reads (breadth first, ties by group order); records on a cycle, and
// those after them, follow in group order.
std::vector<DatabaseObject> sortViewObjectsByDependencies(std::vector<DatabaseObject> objects);

}  // namespace pellomar::pkg::nativeengine
