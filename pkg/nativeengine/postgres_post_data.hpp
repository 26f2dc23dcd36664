// What a restore runs once the rows are in: the table post-data in its
// phases, and the text rules it shares with the other producers.
//
// The phases keep their order across schemas, so a foreign key finds the
// key it references, and an index partition finds its parent index,
// whichever schema either lives in. Everything here runs on the
// inventory's task; the text rules are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"

namespace pellomar::pkg::nativeengine {

// The post-data records of the tables, by phase: indexes, index
// attachments, constraints, foreign keys, then one phase per further
// getter (triggers, row security, grants, then the settings that need the
// indexes and triggers: replica identity, clustering, trigger firing).
struct TablePostData {
  std::vector<std::vector<DatabaseObject>> phases;
  // The phases one after the other; leaves this empty.
  std::vector<DatabaseObject> take();
};

// Adds the statements of `tables` of `schema` to `into`, which keeps the
// phases of every schema added before.
Status collectTablePostData(const Context& ctx, const std::string& schema, const std::vector<std::string>& tables,
                            const PostgreSQLNativeEngine::DefinitionGetter& indexGetter,
                            const PostgreSQLNativeEngine::DefinitionGetter& constraintGetter,
                            const std::vector<PostgreSQLNativeEngine::DefinitionGetter>& furtherGetters,
                            TablePostData& into);

// The engine's own getters in their phase order.
Status collectEngineTablePostData(PostgreSQLNativeEngine& engine, const Context& ctx, const std::string& schema,
                                  const std::vector<std::string>& tables, TablePostData& into);

// The triggers of `foreignTables` of `schema` and their firing states, in
// the phases of the tables' triggers and settings; the rest of a foreign
// table's post-data comes with the table itself.
Status collectEngineForeignTablePostData(PostgreSQLNativeEngine& engine, const Context& ctx, const std::string& schema,
                                         const std::vector<std::string>& foreignTables, TablePostData& into);

// GRANT statements for the access list of relation `schema`.`name` and of
// its columns, written "GRANT ... ON <keyword> ..."; the owner's own
// entries are left out.
Result<std::vector<std::string>> relationGrantStatements(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                         std::string_view keyword, const std::string& schema,
                                                         const std::string& name);

// A post-data record of the object `name` of `schema`.
DatabaseObject postDataRecord(const std::string& schema, const std::string& name, std::string sql);

// The catalogues whose objects keep their own access list (beside relations).
enum class AclCatalog { Type = 0, Routine = 1, Schema = 2, ForeignServer = 3 };

// GRANT statements for the access list of the object `oid` of `catalog`,
// written "GRANT ... ON <keyword> <target> ...": first a REVOKE ALL ... FROM
// PUBLIC when the stored list withdrew what everyone gets by default, then
// one GRANT per entry other than the owner's. An object with the default
// list gets none.
Result<std::vector<std::string>> objectGrantStatements(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                       AclCatalog catalog, int64_t oid, std::string_view keyword,
                                                       std::string_view target);

// `sql` ending in a semicolon: unchanged when, after trailing white space,
// it already does; otherwise trimmed at the end and given one.
std::string ensureTrailingSQLTerminator(std::string_view sql);

// Every text between the first two single quotes after each "nextval("
// (any letter case), as written.
std::vector<std::string> extractNextvalReferences(std::string_view sql);

}  // namespace pellomar::pkg::nativeengine
