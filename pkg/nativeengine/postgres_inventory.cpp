// The object inventory of a PostgreSQL dump: the schema list, the records of
// every producer in collection order, and the kind order of the dump.
#include "pkg/nativeengine/postgres_inventory.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <numeric>
#include <queue>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "pkg/nativeengine/postgres_foreign.hpp"
#include "pkg/nativeengine/postgres_post_data.hpp"
#include "pkg/nativeengine/postgres_schema_catalogue.hpp"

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

// The keys match dependencyKeyOf: "r" + 0x1F + schema + 0x1F + name for a
// relation, "t:<oid>" for a type, "p:<oid>" for a routine. Built-in objects
// (ids below 16384) are never created by the dump and are left out early.
constexpr std::string_view kDependenciesSQL = R"(
WITH rels AS (
  SELECT c.oid,
         CASE WHEN c.relkind = 'c' THEN 't:' || c.reltype::pg_catalog.text
              ELSE 'r' || E'\x1f' || n.nspname || E'\x1f' || c.relname END AS key
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE c.oid >= 16384
), types AS (
  SELECT t.oid, t.typtype,
         CASE WHEN b.typrelid <> 0 AND bc.relkind <> 'c' THEN 'r' || E'\x1f' || bn.nspname || E'\x1f' || bc.relname
              ELSE 't:' || b.oid::pg_catalog.text END AS key
  FROM pg_catalog.pg_type t
  LEFT JOIN pg_catalog.pg_type e ON e.typarray = t.oid
  JOIN pg_catalog.pg_type b ON b.oid = COALESCE(e.oid, t.oid)
  LEFT JOIN pg_catalog.pg_class bc ON bc.oid = b.typrelid
  LEFT JOIN pg_catalog.pg_namespace bn ON bn.oid = bc.relnamespace
  WHERE t.oid >= 16384
), keys AS (
  SELECT 'pg_catalog.pg_class'::pg_catalog.regclass AS cls, oid, key FROM rels
  UNION ALL
  SELECT 'pg_catalog.pg_type'::pg_catalog.regclass, oid, key FROM types
  UNION ALL
  SELECT 'pg_catalog.pg_proc'::pg_catalog.regclass, p.oid, 'p:' || p.oid::pg_catalog.text
  FROM pg_catalog.pg_proc p WHERE p.oid >= 16384
  UNION ALL
  SELECT 'pg_catalog.pg_rewrite'::pg_catalog.regclass, r.oid, rels.key
  FROM pg_catalog.pg_rewrite r JOIN rels ON rels.oid = r.ev_class
  UNION ALL
  SELECT 'pg_catalog.pg_attrdef'::pg_catalog.regclass, ad.oid, rels.key
  FROM pg_catalog.pg_attrdef ad
  JOIN pg_catalog.pg_attribute a ON a.attrelid = ad.adrelid AND a.attnum = ad.adnum AND a.attgenerated <> ''
  JOIN rels ON rels.oid = ad.adrelid
  UNION ALL
  SELECT 'pg_catalog.pg_constraint'::pg_catalog.regclass, k.oid, 't:' || k.contypid::pg_catalog.text
  FROM pg_catalog.pg_constraint k WHERE k.contypid <> 0 AND k.convalidated
), edges AS (
  SELECT d.classid, d.objid, d.refclassid, d.refobjid
  FROM pg_catalog.pg_depend d
  WHERE d.deptype IN ('n', 'a') AND d.objid >= 16384 AND d.refobjid >= 16384
  UNION ALL
  SELECT 'pg_catalog.pg_class'::pg_catalog.regclass, i.inhrelid, 'pg_catalog.pg_class'::pg_catalog.regclass, i.inhparent
  FROM pg_catalog.pg_inherits i
)
SELECT DISTINCT dk.key, rk.key
FROM edges e
JOIN keys dk ON dk.cls = e.classid AND dk.oid = e.objid
JOIN keys rk ON rk.cls = e.refclassid AND rk.oid = e.refobjid
WHERE dk.key <> rk.key
  AND NOT (e.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass
           AND (e.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass
                OR EXISTS (SELECT 1 FROM types dt WHERE e.classid = 'pg_catalog.pg_type'::pg_catalog.regclass
                           AND dt.oid = e.objid AND dt.typtype = 'd')))
ORDER BY 1, 2)";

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

// A materialized view is filled from what it reads, so a refresh has to
// wait for the refreshes of the materialized views below it, directly or
// through plain views. The refreshes go in the order of the views' own
// records, which already follows those reads, as one run in the place of
// the last of them: after the indexes of every materialized view, so a
// unique one checks the rows as they arrive.
void orderRefreshesLikeTheirViews(std::vector<DatabaseObject>& objects) {
  std::unordered_map<std::string, size_t> viewAt;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].Type == kObjectMaterializedView) {
      viewAt.emplace(objects[i].Schema + kViewKeySeparator + objects[i].Name, i);
    }
  }
  std::vector<std::pair<size_t, size_t>> refreshes;  // (view position, record position)
  for (size_t i = 0; i < objects.size(); ++i) {
    const DatabaseObject& o = objects[i];
    if (o.Type != kObjectPostData) continue;
    auto view = viewAt.find(o.Schema + kViewKeySeparator + o.Name);
    if (view == viewAt.end()) continue;
    if (o.CreateSQL != PostgreSQLNativeEngine::buildMaterializedViewRefreshSQL(o.Schema, o.Name)) continue;
    refreshes.emplace_back(view->second, i);
  }
  if (refreshes.size() < 2) return;
  const size_t last = refreshes.back().second;
  std::vector<bool> isRefresh(objects.size(), false);
  for (const auto& r : refreshes) isRefresh[r.second] = true;
  std::stable_sort(refreshes.begin(), refreshes.end());
  std::vector<DatabaseObject> out;
  out.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!isRefresh[i]) out.push_back(std::move(objects[i]));
    if (i != last) continue;
    for (const auto& r : refreshes) out.push_back(std::move(objects[r.second]));
  }
  objects = std::move(out);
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

  for (auto producer : {&PostgreSQLNativeEngine::getExtensions, &PostgreSQLNativeEngine::getForeignServers}) {
    PLM_ASSIGN_OR_RETURN(std::vector<DatabaseObject> produced, (this->*producer)(ctx));
    for (DatabaseObject& obj : produced) objects.push_back(std::move(obj));
  }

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
    // From the table list to the tables' post-data, each kind of table
    // fact is read once for the whole schema.
    SchemaCatalogueScope catalogue(*this, schema);
    depths.resize(objects.size(), 0);
    PLM_ASSIGN_OR_RETURN(std::vector<DatabaseObject> tables, collectSchemaTables(*this, ctx, schema, &depths));
    std::vector<std::string> tableNames;
    for (DatabaseObject& obj : tables) {
      if (obj.Type == kObjectTable) tableNames.push_back(obj.Name);
      objects.push_back(std::move(obj));
    }
    if (!cfg.DataOnly) {
      PLM_ASSIGN_OR_RETURN(std::vector<DatabaseObject> produced, schemaPostDataObjects(*this, ctx, schema));
      for (DatabaseObject& obj : produced) objects.push_back(std::move(obj));
    }
    std::vector<std::string> foreignTableNames;
    for (auto producer : {&PostgreSQLNativeEngine::getForeignTables, &PostgreSQLNativeEngine::getViews,
                          &PostgreSQLNativeEngine::getMaterializedViews, &PostgreSQLNativeEngine::getFunctions}) {
      PLM_ASSIGN_OR_RETURN(std::vector<DatabaseObject> produced, (this->*producer)(ctx, schema));
      for (DatabaseObject& obj : produced) {
        if (obj.Type == kObjectForeignTable) foreignTableNames.push_back(obj.Name);
        objects.push_back(std::move(obj));
      }
    }
    // A data-only dump goes into tables that already have their keys,
    // indexes, triggers and grants.
    if (!cfg.DataOnly) {
      PLM_TRY(collectEngineTablePostData(*this, ctx, schema, tableNames, tablePostData));
      PLM_TRY(collectEngineForeignTablePostData(*this, ctx, schema, foreignTableNames, tablePostData));
    }
  }
  depths.resize(objects.size(), 0);
  orderTablesByDepth(objects, depths);
  for (DatabaseObject& obj : tablePostData.take()) objects.push_back(std::move(obj));
  PLM_ASSIGN_OR_RETURN(std::vector<ObjectDependency> dependencies, readObjectDependencies(*this, ctx));
  return sortByType(std::move(objects), dependencies);
}

// Nine groups in a fixed order, each keeping the order in which its records
// were collected. Views and materialized views share one group, ordered
// by what they read.
std::vector<DatabaseObject> PostgreSQLNativeEngine::sortByType(std::vector<DatabaseObject> objects) const {
  std::array<std::vector<DatabaseObject>, 9> groups;
  for (DatabaseObject& o : objects) groups[groupOf(o.Type)].push_back(std::move(o));
  groups[6] = sortViewObjectsByDependencies(std::move(groups[6]));
  std::vector<DatabaseObject> out;
  out.reserve(objects.size());
  for (auto& group : groups) {
    for (DatabaseObject& o : group) out.push_back(std::move(o));
  }
  orderRefreshesLikeTheirViews(out);
  warnMissingSequences(*log, out);
  return out;
}

// Among the pre-data records, the one earliest in the group order whose
// prerequisites are all placed goes next; so records move only where a
// dependency makes them.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::sortByType(
    std::vector<DatabaseObject> objects, const std::vector<ObjectDependency>& dependencies) const {
  std::vector<DatabaseObject> grouped = sortByType(std::move(objects));
  std::vector<size_t> slots;
  std::unordered_map<std::string, std::vector<size_t>> byKey;
  for (size_t i = 0; i < grouped.size(); ++i) {
    if (dumpSectionOf(grouped[i].Type) != DumpSection::PreData) continue;
    std::string key = dependencyKeyOf(grouped[i]);
    if (!key.empty()) byKey[key].push_back(slots.size());
    slots.push_back(i);
  }
  std::vector<std::vector<size_t>> dependents(slots.size());
  std::vector<size_t> waiting(slots.size(), 0);
  for (const ObjectDependency& d : dependencies) {
    auto from = byKey.find(d.dependent);
    auto to = byKey.find(d.prerequisite);
    if (from == byKey.end() || to == byKey.end()) continue;
    for (size_t a : from->second) {
      for (size_t b : to->second) {
        if (a == b) continue;
        dependents[b].push_back(a);
        ++waiting[a];
      }
    }
  }
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t k = 0; k < slots.size(); ++k) {
    if (waiting[k] == 0) ready.push(k);
  }
  std::vector<size_t> order;
  order.reserve(slots.size());
  while (!ready.empty()) {
    const size_t k = ready.top();
    ready.pop();
    order.push_back(k);
    for (size_t d : dependents[k]) {
      if (--waiting[d] == 0) ready.push(d);
    }
  }
  if (order.size() < slots.size()) {
    for (size_t k = 0; k < slots.size(); ++k) {
      if (waiting[k] == 0) continue;
      const DatabaseObject& o = grouped[slots[k]];
      return base::errorf("native engine cannot order %s: dependency cycle", o.Type + " " + o.Schema + "." + o.Name);
    }
  }
  std::vector<DatabaseObject> moved;
  moved.reserve(order.size());
  for (size_t k : order) moved.push_back(std::move(grouped[slots[k]]));
  for (size_t k = 0; k < slots.size(); ++k) grouped[slots[k]] = std::move(moved[k]);
  orderRefreshesLikeTheirViews(grouped);
  return grouped;
}

std::string dependencyKeyOf(const DatabaseObject& o) {
  if (o.Type == kObjectType) return "t:" + std::to_string(o.OID);
  if (o.Type == kObjectFunction || o.Type == kObjectProcedure) return "p:" + std::to_string(o.OID);
  if (o.Type == kObjectTable || o.Type == kObjectForeignTable || o.Type == kObjectSequence || o.Type == kObjectView ||
      o.Type == kObjectMaterializedView) {
    return std::string("r") + kViewKeySeparator + o.Schema + kViewKeySeparator + o.Name;
  }
  return "";
}

Result<std::vector<ObjectDependency>> readObjectDependencies(PostgreSQLNativeEngine& engine, const Context& ctx) {
  if (!engine.conn) return base::errorf("metadata connection is not open");
  // Right after a migration made thousands of tables the catalogue's
  // statistics still describe the old schema, and the planner then joins
  // the key lists by nested loops: minutes instead of a second for 5,000
  // tables. Hash and merge joins cost about the same whatever the
  // estimates, and compiling this one statement costs more than it saves.
  // Both settings hold only for it.
  for (const char* set : {"SET LOCAL enable_nestloop = off", "SET LOCAL jit = off"}) {
    if (auto r = engine.conn->exec(ctx, set); !r.ok()) return base::errorf("query object dependencies: %w", r.error());
  }
  Result<pg::Rows> rows = engine.queryPrepared(ctx, *engine.conn, "ps_get_object_dependencies", kDependenciesSQL);
  if (!rows.ok()) return base::errorf("query object dependencies: %w", rows.error());
  for (const char* reset : {"SET LOCAL enable_nestloop TO DEFAULT", "SET LOCAL jit TO DEFAULT"}) {
    if (auto r = engine.conn->exec(ctx, reset); !r.ok()) {
      return base::errorf("query object dependencies: %w", r.error());
    }
  }
  std::vector<ObjectDependency> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    ObjectDependency d;
    PLM_TRY(row.scan(d.dependent, d.prerequisite));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DatabaseObject> sortViewObjectsByDependencies(std::vector<DatabaseObject> objects) {
  if (objects.size() < 2) return objects;
  std::unordered_map<std::string, size_t> byKey;
  for (size_t i = 0; i < objects.size(); ++i) {
    byKey.emplace(objects[i].Schema + kViewKeySeparator + objects[i].Name, i);
  }
  std::vector<std::vector<size_t>> prerequisites(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const std::string& dep : objects[i].Dependencies) {
      if (auto it = byKey.find(dep); it != byKey.end()) prerequisites[i].push_back(it->second);
    }
  }
  std::vector<DatabaseObject> out;
  out.reserve(objects.size());
  for (size_t i : dependencyOrder(prerequisites)) out.push_back(std::move(objects[i]));
  return out;
}

}  // namespace pellomar::pkg::nativeengine
