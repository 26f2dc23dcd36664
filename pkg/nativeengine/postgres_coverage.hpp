// The guard that keeps the native PostgreSQL dump honest: before the
// inventory is read, one catalogue query inside the backup snapshot looks
// for user objects of kinds that no producer of the engine writes. A dump
// without them would replay into a database that silently lacks them, so
// the first one found fails the dump and names the way out (the dump
// tools). Objects that belong to an extension are left to CREATE EXTENSION
// and never count.
//
// Runs on the inventory's task and the engine's metadata connection.
#pragma once

#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"

namespace pellomar::pkg::nativeengine {

// Fails with "native engine cannot dump <kind> <name>; ..." for the first
// object of a kind the dump cannot write; succeeds when there is none.
Status checkDumpCoverage(PostgreSQLNativeEngine& engine, const Context& ctx);

// The inventory, once the coverage check has passed.
Result<std::vector<DatabaseObject>> getCoveredDatabaseObjects(PostgreSQLNativeEngine& engine, const Context& ctx);

}  // namespace pellomar::pkg::nativeengine
