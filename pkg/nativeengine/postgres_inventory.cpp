// The object inventory of a PostgreSQL dump: the schema list, the records of
// every producer in collection order, and the kind order of the dump.
#include "pkg/nativeengine/postgres_inventory.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <utility>

#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "pkg/nativeengine/postgres_post_data.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// From pg_namespace rather than the information schema, so a schema the
// role holds no privilege on is dumped (or fails loudly) instead of being
// left out in silence.
constexpr std::string_view kSchemasSQL = R"(
SELECT nspname::text
FROM pg_catalog.pg_namespace
WHERE nspname NOT IN ('information_schema', 'pg_catalog', 'pg_toast')
  AND nspname !~ '^pg_temp' AND nspname !~ '^pg_toast_temp'
ORDER BY nspname)";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isTemporarySchema(std::string_view schema) {
  return startsWith(schema, "pg_temp") || startsWith(schema, "pg_toast_temp");
}

// Places the "table" and "table_data" records, in the slots they hold,
// in the order of their inheritance depth; records of one depth keep
// their collection order (schema by schema, then each schema's own).
void orderTablesByDepth(std::vector<DatabaseObject>& objects, const std::vector<int>& depths) {
  std::vector<size_t> slots;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].Type == kObjectTable || objects[i].Type == kObjectTableData) slots.push_back(i);
  }
  std::vector<size_t> order = slots;
  std::stable_sort(order.begin(), order.end(), [&depths](size_t a, size_t b) { return depths[a] < depths[b]; });
  std::vector<DatabaseObject> moved;
  moved.reserve(order.size());
  for (size_t i : order) moved.push_back(std::move(objects[i]));
  for (size_t k = 0; k < slots.size(); ++k) objects[slots[k]] = std::move(moved[k]);
}

int groupOf(std::string_view type) {
  if (type == kObjectSchema) return 0;
  if (type == kObjectExtension) return 1;
  if (type == kObjectForeignServer) return 2;
  if (type == kObjectType) return 3;
  if (type == kObjectSequence) return 4;
  if (type == kObjectTable || type == kObjectForeignTable || type == kObjectTableData) return 5;
  if (type == kObjectView || type == kObjectMaterializedView) return 6;
  if (type == kObjectFunction || type == kObjectProcedure) return 7;
  return 8;
}

// A sequence reference as a default renders it (regclass text): an
// optional schema and a name, each bare or double-quoted with inner quotes
// doubled. Empty when the text is not of that form.
std::vector<std::string> sequenceReferenceParts(std::string_view ref) {
  std::vector<std::string> parts;
  std::string part;
  size_t i = 0;
  while (i < ref.size()) {
    if (ref[i] == '"') {
      for (++i;; ++i) {
        if (i >= ref.size()) return {};
        if (ref[i] == '"') {
          if (i + 1 < ref.size() && ref[i + 1] == '"') {
            part.push_back('"');
            ++i;
            continue;
          }
          ++i;
          break;
        }
        part.push_back(ref[i]);
      }
    } else {
      while (i < ref.size() && ref[i] != '.') part.push_back(ref[i++]);
    }
    parts.push_back(std::move(part));
    part.clear();
    if (i < ref.size()) {
      if (ref[i] != '.') return {};
      ++i;
      if (i == ref.size()) return {};
    }
  }
  if (parts.empty() || parts.size() > 2) return {};
  return parts;
}

// Post-data statements that draw from a sequence the dump does not create
// would fail on restore, or draw from a sequence the target happens to
// hold: each such reference is logged.
void warnMissingSequences(logger::Logger& log, const std::vector<DatabaseObject>& objects) {
  std::set<std::pair<std::string, std::string>> qualified;
  std::set<std::string> bare;
  for (const DatabaseObject& o : objects) {
    if (o.Type != kObjectSequence) continue;
    qualified.emplace(o.Schema, o.Name);
    bare.insert(o.Name);
  }
  for (const DatabaseObject& o : objects) {
    if (groupOf(o.Type) != 8) continue;
    for (const std::string& ref : extractNextvalReferences(o.CreateSQL)) {
      const std::vector<std::string> parts = sequenceReferenceParts(ref);
      const bool found = parts.size() == 2   ? qualified.contains({parts[0], parts[1]})
                         : parts.size() == 1 ? bare.contains(parts[0])
                                             : false;
      if (found) continue;
      log.Warn("object references sequence not found in dump — restore may fail",
               {"object", o.Schema + "." + o.Name, "missing_sequence", ref});
    }
  }
}

}  // namespace

Result<std::vector<std::string>> PostgreSQLNativeEngine::getSchemas(const Context& ctx) {
  if (!conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, queryPrepared(ctx, *conn, "ps_get_schemas", kSchemasSQL));
  std::vector<std::string> schemas;
  for (const pg::Row& row : rows) {
    std::string name;
    PLM_TRY(row.scan(name));
    schemas.push_back(std::move(name));
  }
  return schemas;
}

Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getDatabaseObjects(const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> schemas, getSchemas(ctx));
  std::vector<DatabaseObject> objects;
  // Parallel to `objects`: the inheritance depth of table records, 0 for
  // every other record.
  std::vector<int> depths;
  // Each phase of the tables' post-data runs for every schema before the
  // next, so a foreign key or an index attachment may cross schemas.
  TablePostData tablePostData;

  for (const std::string& schema : schemas) {
    if (schema == "public" || isTemporarySchema(schema)) continue;
    DatabaseObject obj;
    obj.Name = schema;
    obj.Type = kObjectSchema;
    obj.Schema = schema;
    obj.CreateSQL = "CREATE SCHEMA IF NOT EXISTS " + quoteIdentifier(schema) + ";\n";
    objects.push_back(std::move(obj));
  }

  // Extensions and foreign servers of the database come here, before the
  // per-schema kinds.

  for (const std::string& schema : schemas) {
    if (isTemporarySchema(schema)) continue;
    // Per schema, in this order: enum, range, domain and composite types;
    // sequences; then the tables below; then foreign tables, views,
    // materialized views, functions and procedures. The table depths line
    // up with whatever came before them.
    for (auto producer : {&PostgreSQLNativeEngine::getEnumTypes, &PostgreSQLNativeEngine::getRangeTypes,
                          &PostgreSQLNativeEngine::getDomainTypes, &PostgreSQLNativeEngine::getCompositeTypes,
                          &PostgreSQLNativeEngine::getSequences}) {
      PLM_ASSIGN_OR_RETURN(std::vector<DatabaseObject> produced, (this->*producer)(ctx, schema));
      for (DatabaseObject& obj : produced) objects.push_back(std::move(obj));
    }
    depths.resize(objects.size(), 0);
    PLM_ASSIGN_OR_RETURN(std::vector<DatabaseObject> tables, collectSchemaTables(*this, ctx, schema, &depths));
    std::vector<std::string> tableNames;
    for (DatabaseObject& obj : tables) {
      if (obj.Type == kObjectTable) tableNames.push_back(obj.Name);
      objects.push_back(std::move(obj));
    }
    for (auto producer : {&PostgreSQLNativeEngine::getViews, &PostgreSQLNativeEngine::getMaterializedViews,
                          &PostgreSQLNativeEngine::getFunctions}) {
      PLM_ASSIGN_OR_RETURN(std::vector<DatabaseObject> produced, (this->*producer)(ctx, schema));
      for (DatabaseObject& obj : produced) objects.push_back(std::move(obj));
    }
    // A data-only dump goes into tables that already have their keys,
    // indexes and grants.
    if (!cfg.DataOnly) PLM_TRY(collectEngineTablePostData(*this, ctx, schema, tableNames, tablePostData));
  }
  depths.resize(objects.size(), 0);
  orderTablesByDepth(objects, depths);
  for (DatabaseObject& obj : tablePostData.take()) objects.push_back(std::move(obj));
  return sortByType(std::move(objects));
}

// Nine groups in a fixed order, each keeping the order in which its records
// were collected. Views and materialized views share one group.
std::vector<DatabaseObject> PostgreSQLNativeEngine::sortByType(std::vector<DatabaseObject> objects) const {
  std::array<std::vector<size_t>, 9> groups;
  for (size_t i = 0; i < objects.size(); ++i) groups[groupOf(objects[i].Type)].push_back(i);
  std::vector<DatabaseObject> out;
  out.reserve(objects.size());
  for (const auto& group : groups) {
    for (size_t i : group) out.push_back(std::move(objects[i]));
  }
  warnMissingSequences(*log, out);
  return out;
}

}  // namespace pellomar::pkg::nativeengine
