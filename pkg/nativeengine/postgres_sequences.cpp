// The sequences of the PostgreSQL dump: a definition for each free-standing
// or column-owned sequence, and for every sequence (identity ones too) its
// value and privileges once the rows are in. A data-only dump sets the
// values only; a schema-only one leaves them.
#include <string>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "pkg/nativeengine/postgres_post_data.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// Every sequence of the schema that no extension made, with the column it
// belongs to ('a': OWNED BY) and whether that is an identity column ('i'):
// the identity's sequence is created with its column.
constexpr std::string_view kSequencesSQL = R"(
SELECT c.relname, COALESCE(d.deptype::text, ''),
       COALESCE(tn.nspname, ''), COALESCE(t.relname, ''), COALESCE(a.attname, '')
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_depend d
  ON d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.objid = c.oid
 AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.refobjsubid > 0 AND d.deptype IN ('a', 'i')
LEFT JOIN pg_catalog.pg_class t ON t.oid = d.refobjid
LEFT JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace
LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid
WHERE n.nspname = $1 AND c.relkind = 'S'
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e
                  WHERE e.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND e.objid = c.oid AND e.deptype = 'e')
ORDER BY c.relname)";

constexpr std::string_view kSequenceDetailsSQL = R"(
SELECT pg_catalog.format_type(s.seqtypid, NULL), s.seqstart, s.seqincrement, s.seqmin, s.seqmax, s.seqcache,
       s.seqcycle
FROM pg_catalog.pg_sequence s
JOIN pg_catalog.pg_class c ON c.oid = s.seqrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND c.relname = $2)";

struct sequenceEntry {
  std::string name;
  std::string deptype;
  std::string tableSchema, table, column;
};

}  // namespace

Result<std::string> PostgreSQLNativeEngine::getSequenceCreateSQL(const Context& ctx, const std::string& schema,
                                                                 const std::string& name) {
  if (!conn) return base::errorf("metadata connection is not open");
  // Without the details the sequence would restart at 1 and hand out
  // values the restored rows already hold: the dump fails instead.
  Result<pg::Rows> rows = queryRowPrepared(ctx, *conn, "ps_get_sequence_details", kSequenceDetailsSQL, schema, name);
  if (!rows.ok()) return base::errorf("failed to get sequence definition for %s.%s: %w", schema, name, rows.error());
  std::string type;
  int64_t start = 0, increment = 0, minValue = 0, maxValue = 0, cache = 0;
  bool cycle = false;
  PLM_TRY(rows.value()[0].scan(type, start, increment, minValue, maxValue, cache, cycle));
  return base::strf("CREATE SEQUENCE %s AS %s START WITH %d INCREMENT BY %d MINVALUE %d MAXVALUE %d CACHE %d%s;",
                    quotePGQualifiedName(schema, name), type, start, increment, minValue, maxValue, cache,
                    cycle ? " CYCLE" : " NO CYCLE");
}

Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getSequences(const Context& ctx,
                                                                         const std::string& schema) {
  if (!conn) return base::errorf("metadata connection is not open");
  std::vector<sequenceEntry> entries;
  {
    PLM_ASSIGN_OR_RETURN(pg::Rows rows, queryPrepared(ctx, *conn, "ps_get_sequences", kSequencesSQL, schema));
    for (const pg::Row& row : rows) {
      sequenceEntry e;
      PLM_TRY(row.scan(e.name, e.deptype, e.tableSchema, e.table, e.column));
      entries.push_back(std::move(e));
    }
  }
  std::vector<DatabaseObject> out;
  auto post = [&out, &schema](const std::string& name, std::string sql) {
    out.push_back(postDataRecord(schema, name, std::move(sql)));
  };
  for (const sequenceEntry& e : entries) {
    const std::string qualified = quotePGQualifiedName(schema, e.name);
    if (e.deptype != "i") {
      PLM_ASSIGN_OR_RETURN(std::string create, getSequenceCreateSQL(ctx, schema, e.name));
      DatabaseObject obj;
      obj.Name = e.name;
      obj.Type = kObjectSequence;
      obj.Schema = schema;
      obj.CreateSQL = std::move(create);
      out.push_back(std::move(obj));
      if (e.deptype == "a" && !cfg.DataOnly) {
        post(e.name, "ALTER SEQUENCE " + qualified + " OWNED BY " + quotePGQualifiedName(e.tableSchema, e.table) + "." +
                         quotePGIdentifier(e.column) + ";");
      }
    }
    if (!cfg.SchemaOnly) {
      // Sequences stand outside transactions; this is their value as the
      // dump reads it, at the latest the value the copied rows were given.
      Result<pg::Rows> value = conn->query(ctx, "SELECT last_value, is_called FROM " + qualified);
      Result<pg::Row> row = value.ok() ? value->one() : Result<pg::Row>(value.error());
      if (!row.ok()) return base::errorf("read sequence %s.%s: %w", schema, e.name, row.error());
      int64_t last = 0;
      bool called = false;
      if (Status st = row->scan(last, called); !st.ok()) {
        return base::errorf("read sequence %s.%s: %w", schema, e.name, st.error());
      }
      post(e.name, base::strf("SELECT pg_catalog.setval(%s, %d, %s);", quotePGLiteral(qualified), last,
                              called ? "true" : "false"));
    }
    // A sequence that belongs to a column changes owner with its table.
    // Any other keeps its own: the grants leave the owner's rights to the
    // ownership.
    if (cfg.DataOnly) continue;
    if (e.deptype.empty() && !cfg.NoOwner) {
      Result<std::string> owner = getRelationOwner(ctx, schema, e.name, {"S"});
      if (!owner.ok()) {
        return base::errorf("failed to get sequence owner for %s.%s: %w", schema, e.name, owner.error());
      }
      post(e.name, "ALTER SEQUENCE " + qualified + " OWNER TO " + quotePGIdentifier(*owner) + ";");
    }
    Result<std::vector<std::string>> grants = relationGrantStatements(*this, ctx, "SEQUENCE", schema, e.name);
    if (!grants.ok()) {
      return base::errorf("failed to get sequence privileges for %s.%s: %w", schema, e.name, grants.error());
    }
    for (std::string& g : *grants) post(e.name, std::move(g));
  }
  return out;
}

}  // namespace pellomar::pkg::nativeengine
