/*
 * Answers per-table catalogue questions either from rows read once for the whole schema or from a
 * query for one relation. relationCatalogueRows makes the choice: a relation found in the table
 * list goes to rowsOf, which runs the kind's schema-wide statement on first use, keeps the answer
 * and cuts the table's slice out of it. SchemaCatalogueScope puts an empty catalogue on the engine
 * and takes it off again. The list has to be filled through addTable in between, because until
 * then each lookup misses and falls back to the one-relation query.
 */
#include "pkg/nativeengine/postgres_schema_catalogue.hpp"

#include "internal/platform/base/format.hpp"

namespace pellomar::pkg::nativeengine {

namespace pg = platform::pg;

void pgSchemaCatalogue::addTable(pgSchemaTable table) {
  // The name is copied out first because the next call moves the table, its name included. Adding
  // the same name again replaces the earlier entry.
  std::string name = table.info.Name;
  tables_.insert_or_assign(std::move(name), std::move(table));
}

const pgSchemaTable* pgSchemaCatalogue::table(std::string_view name) const {
  auto it = tables_.find(std::string(name));
  return it == tables_.end() ? nullptr : &it->second;
}

Result<TableRows> pgSchemaCatalogue::rowsOf(PostgreSQLNativeEngine& engine, const Context& ctx,
                                            const CatalogueKind& kind, int64_t oid) {
  // The map keeps the statement name as a view, so its text must outlive the catalogue, and two
  // kinds must not share one name.
  auto it = readings_.find(kind.schemaStatement);
  if (it == readings_.end()) {
    if (!engine.conn) return base::errorf("metadata connection is not open");
    PLM_ASSIGN_OR_RETURN(pg::Rows rows, engine.queryPrepared(ctx, *engine.conn, kind.schemaStatement,
                                                             catalogueKindSQL(kind, false), schema_));
    Reading reading;
    // The answer is ordered by relation id, so each table's rows are one
    // run.
    for (int i = 0; i < rows.size();) {
      PLM_ASSIGN_OR_RETURN(int64_t relid, rows.get<int64_t>(i, 0));
      int end = i + 1;
      while (end < rows.size()) {
        PLM_ASSIGN_OR_RETURN(int64_t next, rows.get<int64_t>(end, 0));
        if (next != relid) break;
        ++end;
      }
      // Ids 7, 7, 9 give the slices 7 -> [0, 2) and 9 -> [2, 3). With 7, 9, 7 the second run of 7
      // is refused here, as it would otherwise be lost.
      if (!reading.slices.emplace(relid, std::pair(i, end)).second) {
        return base::errorf("catalogue rows of %s are not grouped by relation", kind.schemaStatement);
      }
      i = end;
    }
    reading.rows = std::move(rows);
    // Stored last, so a reading that failed halfway leaves nothing behind and the next call
    // queries again.
    it = readings_.emplace(kind.schemaStatement, std::move(reading)).first;
  }
  const Reading& reading = it->second;
  auto slice = reading.slices.find(oid);
  if (slice == reading.slices.end()) return TableRows();
  return TableRows(reading.rows, slice->second.first, slice->second.second);
}

std::string catalogueKindSQL(const CatalogueKind& kind, bool oneRelation) {
  const std::string_view filter = oneRelation ? "c.relname = $2" : "c.relkind IN ('r', 'p')";
  std::string sql;
  std::string_view rest = kind.sqlTemplate;
  for (size_t at = rest.find(kRelationFilter); at != std::string_view::npos; at = rest.find(kRelationFilter)) {
    sql.append(rest.substr(0, at)).append(filter);
    // Skipping past the placeholder means the inserted filter is never searched again.
    rest.remove_prefix(at + kRelationFilter.size());
  }
  return sql.append(rest);
}

const pgSchemaTable* catalogueTable(const PostgreSQLNativeEngine& engine, const std::string& schema,
                                    std::string_view relation) {
  if (!engine.schemaCatalogue || engine.schemaCatalogue->schema() != schema) return nullptr;
  return engine.schemaCatalogue->table(relation);
}

Result<TableRows> relationCatalogueRows(PostgreSQLNativeEngine& engine, const Context& ctx, const CatalogueKind& kind,
                                        std::string_view statement, const std::string& schema,
                                        const std::string& relation) {
  if (const pgSchemaTable* t = catalogueTable(engine, schema, relation)) {
    return engine.schemaCatalogue->rowsOf(engine, ctx, kind, t->oid);
  }
  if (!engine.conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, engine.queryPrepared(ctx, *engine.conn, statement, catalogueKindSQL(kind, true),
                                                           schema, relation));
  return TableRows(std::move(rows));
}

SchemaCatalogueScope::SchemaCatalogueScope(PostgreSQLNativeEngine& engine, const std::string& schema)
    : engine_(engine) {
  engine_.schemaCatalogue = std::make_shared<pgSchemaCatalogue>(schema);
}

SchemaCatalogueScope::~SchemaCatalogueScope() { engine_.schemaCatalogue.reset(); }

}  // namespace pellomar::pkg::nativeengine
