// The table share of the inventory: the table list of a schema, the CREATE
// text of each table and the records built from it.
#include "pkg/nativeengine/postgres_tables.hpp"

#include <map>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "pkg/nativeengine/postgres_inventory.hpp"
#include "pkg/nativeengine/postgres_schema_catalogue.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// The longest chain of parents above each table orders the list: every
// parent (inheritance or partitioning, in any schema) has a smaller depth
// than its children, so it is created first. Within one depth the order
// puts partitioned tables and plain tables first, each under its first
// parent's name or its own, then the remaining partitions by parent. The
// join takes the first parent only, so a table with several parents is
// listed once.
constexpr std::string_view kTablesSQL = R"(
WITH RECURSIVE chain(relid, ancestor, depth) AS (
  SELECT c.oid, c.oid, 0
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = $1 AND c.relkind IN ('r', 'p')
  UNION ALL
  SELECT chain.relid, i.inhparent, chain.depth + 1
  FROM chain JOIN pg_catalog.pg_inherits i ON i.inhrelid = chain.ancestor
), depths AS (
  SELECT relid, max(depth) AS depth FROM chain GROUP BY relid
)
SELECT c.relname, c.relkind::text, c.relispartition,
       COALESCE(pn.nspname, ''), COALESCE(pc.relname, ''),
       COALESCE(pg_catalog.pg_get_partkeydef(c.oid), ''),
       COALESCE(pg_catalog.pg_get_expr(c.relpartbound, c.oid), ''),
       d.depth, c.oid::pg_catalog.int8, pg_catalog.pg_get_userbyid(c.relowner), c.relrowsecurity,
       c.relforcerowsecurity
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN depths d ON d.relid = c.oid
LEFT JOIN pg_catalog.pg_inherits i ON i.inhrelid = c.oid AND i.inhseqno = 1
LEFT JOIN pg_catalog.pg_class pc ON pc.oid = i.inhparent
LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid = pc.relnamespace
WHERE n.nspname = $1 AND c.relkind IN ('r', 'p')
ORDER BY d.depth,
         CASE WHEN c.relkind = 'p' THEN 0 WHEN c.relispartition THEN 1 ELSE 0 END,
         COALESCE(pc.relname, c.relname),
         c.relname)";

// One row for the relation however many parents it has (the join takes
// its first parent only): its first parent names where a partition
// belongs.
constexpr std::string_view kPartitionInfoSQL = R"(
SELECT c.relname, c.relkind::text, c.relispartition,
       COALESCE(pn.nspname, ''), COALESCE(pc.relname, ''),
       COALESCE(pg_catalog.pg_get_partkeydef(c.oid), ''),
       COALESCE(pg_catalog.pg_get_expr(c.relpartbound, c.oid), '')
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_inherits i ON i.inhrelid = c.oid AND i.inhseqno = 1
LEFT JOIN pg_catalog.pg_class pc ON pc.oid = i.inhparent
LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid = pc.relnamespace
WHERE n.nspname = $1 AND c.relname = $2)";

// The filter on the schema applies to the child; a parent may live in another schema and is
// returned with its own. The order by inhseqno keeps the parents as the table declared them, which
// decides how PostgreSQL merges their columns.
constexpr CatalogueKind kParentKind{"ps_get_schema_table_parents", R"(
SELECT c.oid::pg_catalog.int8, pn.nspname, pc.relname
FROM pg_catalog.pg_inherits i
JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_class pc ON pc.oid = i.inhparent
JOIN pg_catalog.pg_namespace pn ON pn.oid = pc.relnamespace
WHERE n.nspname = $1 AND @RELATION@
ORDER BY c.oid, i.inhseqno)"};

// The relation's columns from pg_attribute, so a column the role may not
// read still appears. Inherited columns come from the parents named in
// INHERITS; for them the query tells whether a parent already gives the
// NOT NULL and the default the child has. A default is flagged when it calls a function outside the
// system schemas or draws from a sequence, both of which the dump creates
// after the tables.
constexpr CatalogueKind kColumnKind{"ps_get_schema_table_columns", R"(
SELECT c.oid::pg_catalog.int8, a.attname,
       pg_catalog.format_type(a.atttypid, a.atttypmod),
       a.attnotnull,
       CASE WHEN a.attgenerated = '' THEN pg_catalog.pg_get_expr(d.adbin, d.adrelid) END,
       EXISTS (
         SELECT 1 FROM pg_catalog.pg_depend dep
         LEFT JOIN pg_catalog.pg_proc p
           ON dep.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND p.oid = dep.refobjid
         LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace
         LEFT JOIN pg_catalog.pg_class s
           ON dep.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND s.oid = dep.refobjid
         WHERE dep.classid = 'pg_catalog.pg_attrdef'::pg_catalog.regclass AND dep.objid = d.oid
           AND (s.relkind = 'S' OR pn.nspname NOT IN ('pg_catalog', 'information_schema'))),
       a.attgenerated::text,
       CASE WHEN a.attgenerated <> '' THEN COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid), '') ELSE '' END,
       CASE WHEN a.attcollation <> 0 AND a.attcollation <> t.typcollation
            THEN pg_catalog.format('%I.%I', cn.nspname, co.collname) ELSE '' END,
       a.attidentity::text,
       COALESCE(ident.nspname, ''), COALESCE(ident.relname, ''),
       COALESCE(ident.seqstart::text, ''), COALESCE(ident.seqincrement::text, ''),
       COALESCE(ident.seqmin::text, ''), COALESCE(ident.seqmax::text, ''),
       COALESCE(ident.seqcache::text, ''), COALESCE(ident.seqcycle, false),
       a.attislocal,
       EXISTS (
         SELECT 1 FROM pg_catalog.pg_inherits i
         JOIN pg_catalog.pg_attribute pa ON pa.attrelid = i.inhparent AND pa.attname = a.attname
         WHERE i.inhrelid = a.attrelid AND pa.attnotnull),
       EXISTS (
         SELECT 1 FROM pg_catalog.pg_inherits i
         JOIN pg_catalog.pg_attribute pa ON pa.attrelid = i.inhparent AND pa.attname = a.attname
         JOIN pg_catalog.pg_attrdef pd ON pd.adrelid = pa.attrelid AND pd.adnum = pa.attnum
         WHERE i.inhrelid = a.attrelid
           AND pg_catalog.pg_get_expr(pd.adbin, pd.adrelid) = pg_catalog.pg_get_expr(d.adbin, d.adrelid))
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
LEFT JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation
LEFT JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace
LEFT JOIN LATERAL (
  SELECT sn.nspname, sc.relname, s.seqstart, s.seqincrement, s.seqmin, s.seqmax, s.seqcache, s.seqcycle
  FROM pg_catalog.pg_depend sd
  JOIN pg_catalog.pg_class sc ON sc.oid = sd.objid
  JOIN pg_catalog.pg_namespace sn ON sn.oid = sc.relnamespace
  JOIN pg_catalog.pg_sequence s ON s.seqrelid = sc.oid
  WHERE sd.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
    AND sd.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
    AND sd.refobjid = a.attrelid AND sd.refobjsubid = a.attnum
    AND sd.deptype = 'i' AND sc.relkind = 'S'
  LIMIT 1) ident ON a.attidentity <> ''
WHERE n.nspname = $1 AND @RELATION@
  AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY c.oid, a.attnum)"};

// Generated columns are left out because COPY does not accept them in a column list. Positive
// attnum excludes the system columns, and dropped columns keep their pg_attribute row, so they
// need a test of their own.
constexpr std::string_view kCopyColumnsSQL = R"(
SELECT a.attname
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND c.relname = $2
  AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = ''
ORDER BY a.attnum)";

// Reads by position, so the fields must stay in the order of the select list of kPartitionInfoSQL.
// The schema is not among the columns; the caller sets it.
Status scanTableInfo(const pg::Row& row, pgTableInfo& info) {
  return row.scan(info.Name, info.RelKind, info.IsPartition, info.ParentSchema, info.ParentName, info.PartitionKey,
                  info.PartitionExpr);
}

// Turns one row of kColumnKind into a column, by position: a change to that select list has to be
// made here at the same place. The default stays unset when the query gives NULL, as it does for a
// generated column, whose expression arrives in GenerationExpression instead.
Result<pgColumnInfo> scanColumn(const pg::Row& row) {
  pgColumnInfo col;
  int64_t relid = 0;
  std::string identity;
  pgIdentity id;
  PLM_TRY(row.scan(relid, col.Name, col.FormattedType, col.NotNull, col.Default, col.DefaultNeedsDumpObjects,
                   col.Generated, col.GenerationExpression, col.Collation, identity, id.SequenceSchema, id.SequenceName,
                   id.Start, id.Increment, id.MinValue, id.MaxValue, id.Cache, id.Cycle, col.IsLocal, col.ParentNotNull,
                   col.ParentHasDefault));
  if (!identity.empty()) {
    // The lateral join finds the sequence through its internal dependency, and COALESCE turns a
    // miss into empty text. The column then fails the read, because its start, increment and
    // bounds would be empty as well.
    if (id.SequenceName.empty()) {
      return base::errorf("identity column %s has no sequence", col.Name);
    }
    // pg_attribute marks GENERATED ALWAYS with 'a' and GENERATED BY DEFAULT with 'd'.
    id.Always = identity == "a";
    col.Identity = std::move(id);
  }
  return col;
}

}  // namespace

Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getTables(const Context& ctx, const std::string& schema) {
  return collectSchemaTables(*this, ctx, schema, nullptr);
}

// Reads the table list, hands it to the active catalogue if that is for this schema, and then
// builds the records. The order matters: getTableCreateSQL and getRelationOwner look each table up
// in the catalogue, so filling it after the build would send them back to one query per table.
// With a non-null `depths`, one depth is appended for each returned record.
Result<std::vector<DatabaseObject>> collectSchemaTables(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                        const std::string& schema, std::vector<int>* depths) {
  if (!engine.conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, engine.queryPrepared(ctx, *engine.conn, "ps_get_tables", kTablesSQL, schema));
  std::vector<std::string> names;
  // Runs parallel to names: entry i of both belongs to the i-th table of the list.
  std::vector<int> tableDepth;
  std::map<std::string, bool> dataFilter;
  // While the inventory reads this schema, its table list is what the
  // table getters answer from.
  pgSchemaCatalogue* catalogue =
      engine.schemaCatalogue && engine.schemaCatalogue->schema() == schema ? engine.schemaCatalogue.get() : nullptr;
  for (const pg::Row& row : rows) {
    pgSchemaTable table;
    pgTableInfo& info = table.info;
    int32_t depth = 0;
    PLM_TRY(row.scan(info.Name, info.RelKind, info.IsPartition, info.ParentSchema, info.ParentName, info.PartitionKey,
                     info.PartitionExpr, depth, table.oid, table.owner, table.rowSecurity, table.forceRowSecurity));
    info.Schema = schema;
    // A partitioned table stores no rows itself; they lie in its partitions, which are listed as
    // tables of their own. So 'p' gets false and 'r' gets true.
    dataFilter[info.Name] = info.RelKind != "p";
    names.push_back(info.Name);
    tableDepth.push_back(depth);
    // info refers into table, so this move has to stay the last use of either in the loop.
    if (catalogue != nullptr) catalogue->addTable(std::move(table));
  }
  PLM_ASSIGN_OR_RETURN(
      std::vector<DatabaseObject> objects,
      engine.buildTableObjectsWithDataFilter(ctx, schema, names, dataFilter,
                                             [&engine](const Context& c, const std::string& s, const std::string& t) {
                                               return engine.getTableCreateSQL(c, s, t);
                                             }));
  if (depths != nullptr) {
    // Each record of a table carries its table's depth; the records come in
    // table order, so the depth advances with every "table" record.
    size_t next = 0;
    int current = 0;
    for (const DatabaseObject& obj : objects) {
      // With tables a at depth 0 and b at depth 1, each with a definition and a data record, the
      // types run table, data, table, data and the depths 0, 0, 1, 1. This holds because
      // buildTableObjectsWithDataFilter puts the definition ahead of the table's other records.
      if (obj.Type == kObjectTable && next < tableDepth.size()) current = tableDepth[next++];
      depths->push_back(current);
    }
  }
  return objects;
}

// Emits the records of each table together and in the order of `tables`: definition, deferred
// statements, data, owner. A plain table with one deferred default in a dump without NoOwner or
// SchemaOnly thus gives four records. One table that cannot be read fails the whole call, so no
// caller gets a list with a gap.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::buildTableObjectsWithDataFilter(
    const Context& ctx, const std::string& schema, const std::vector<std::string>& tables,
    const std::map<std::string, bool>& dataFilter, const CreateTextFunc& createText) {
  std::vector<DatabaseObject> out;
  for (const std::string& table : tables) {
    Result<TableCreateText> created = createText(ctx, schema, table);
    if (!created.ok()) {
      return base::errorf("failed to get table definition for %s.%s: %w", schema, table, created.error());
    }
    // Stays empty under NoOwner, and the empty value is what suppresses the ownership record
    // further down.
    std::string owner;
    if (!cfg.NoOwner) {
      Result<std::string> got = getRelationOwner(ctx, schema, table, {"r", "p"});
      if (!got.ok()) return base::errorf("failed to get table owner for %s.%s: %w", schema, table, got.error());
      owner = std::move(got).value();
    }
    // Holds just the name and schema. Each record starts as a copy of it, so no SQL or type
    // carries over from one record to the next.
    DatabaseObject obj;
    obj.Name = table;
    obj.Schema = schema;
    DatabaseObject def = obj;
    def.Type = kObjectTable;
    def.CreateSQL = std::move(created.value().sql);
    out.push_back(std::move(def));
    for (std::string& stmt : created.value().deferredDefaults) {
      DatabaseObject post = obj;
      post.Type = kObjectPostData;
      post.CreateSQL = std::move(stmt);
      out.push_back(std::move(post));
    }
    // A table that is absent from the filter is treated like one flagged false: it gets no data
    // record.
    auto flag = dataFilter.find(table);
    if (flag != dataFilter.end() && flag->second && !cfg.SchemaOnly) {
      DatabaseObject data = obj;
      // The data record carries no SQL text; it only names the table whose rows belong at this
      // place.
      data.Type = kObjectTableData;
      out.push_back(std::move(data));
    }
    if (!owner.empty()) {
      DatabaseObject post = obj;
      post.Type = kObjectPostData;
      post.CreateSQL = buildTableOwnerSQL(schema, table, owner);
      out.push_back(std::move(post));
    }
  }
  return out;
}

// Gives the CREATE text and, apart from it, the statements that must wait until later. The
// partition info decides the form, so it is read first.
Result<TableCreateText> PostgreSQLNativeEngine::getTableCreateSQL(const Context& ctx, const std::string& schema,
                                                                  const std::string& table) {
  PLM_ASSIGN_OR_RETURN(pgTableInfo info, getTablePartitionInfo(ctx, schema, table));
  // A partition's text comes from info alone, that is its parent, bound and own partition key. No
  // columns are read for it, and the list of deferred statements is empty.
  if (info.IsPartition) return TableCreateText{buildPartitionLeafCreateSQL(info), {}};
  PLM_ASSIGN_OR_RETURN(ColumnDefinitions columns,
                       readColumnDefinitions(*this, ctx, "ps_get_table_columns", schema, table, true));
  std::vector<pgRelationName> parents;
  // info names the first parent only, so here it just tells whether there are any. A table that
  // inherits from a and b has ParentName a, and the query below returns both for the INHERITS
  // list.
  if (!info.ParentName.empty()) {
    PLM_ASSIGN_OR_RETURN(TableRows rows,
                         relationCatalogueRows(*this, ctx, kParentKind, "ps_get_table_parents", schema, table));
    for (const pg::Row& row : rows) {
      pgRelationName parent;
      // Each kind's rows begin with the relation id, which the slicing by table needs. It is
      // scanned here only to reach the columns after it.
      int64_t relid = 0;
      PLM_TRY(row.scan(relid, parent.Schema, parent.Name));
      parents.push_back(std::move(parent));
    }
  }
  return TableCreateText{assembleTableCreateSQL(info, columns.lines, parents), std::move(columns.deferredDefaults)};
}

// Answers from the catalogue for a listed table and otherwise asks the server. The query has no
// relkind condition, so it also describes a relation that is not a table.
Result<pgTableInfo> PostgreSQLNativeEngine::getTablePartitionInfo(const Context& ctx, const std::string& schema,
                                                                  const std::string& relation) {
  if (const pgSchemaTable* t = catalogueTable(*this, schema, relation)) return t->info;
  if (!conn)
    return base::errorf("query partition metadata for %s.%s: metadata connection is not open", schema, relation);
  // Runs on the metadata connection as a plain query with the schema and name as parameters, while
  // the kinds read through relationCatalogueRows use prepared statements.
  Result<pg::Rows> rows = conn->query(ctx, kPartitionInfoSQL, schema, relation);
  if (!rows.ok()) return base::errorf("query partition metadata for %s.%s: %w", schema, relation, rows.error());
  Result<pg::Row> row = rows.value().one();
  if (!row.ok()) return base::errorf("query partition metadata for %s.%s: %w", schema, relation, row.error());
  pgTableInfo info;
  Status st = scanTableInfo(row.value(), info);
  if (!st.ok()) return base::errorf("query partition metadata for %s.%s: %w", schema, relation, st.error());
  // Set by hand because the query does not return it. collectSchemaTables does the same, so both
  // routes give a filled Schema.
  info.Schema = schema;
  return info;
}

Result<ColumnDefinitions> PostgreSQLNativeEngine::getRelationColumnDefinitions(const Context& ctx,
                                                                               const std::string& schema,
                                                                               const std::string& relation) {
  // Passing false keeps inherited columns in the list, so each column of the relation gets a
  // definition line, whether or not a parent supplies it.
  return readColumnDefinitions(*this, ctx, "ps_get_relation_columns", schema, relation, false);
}

// Sorts what the column rows say into two lists: `lines` for the column list and
// `deferredDefaults` for statements to run after the table exists. Both keep the order of attnum.
// A relation for which the query finds no columns gives two empty lists and no error.
Result<ColumnDefinitions> readColumnDefinitions(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                std::string_view statement, const std::string& schema,
                                                const std::string& relation, bool ownColumnsOnly) {
  PLM_ASSIGN_OR_RETURN(TableRows rows, relationCatalogueRows(engine, ctx, kColumnKind, statement, schema, relation));
  ColumnDefinitions out;
  for (const pg::Row& row : rows) {
    PLM_ASSIGN_OR_RETURN(pgColumnInfo col, scanColumn(row));
    // IsLocal is also true for a column that the child declares itself although a parent has it.
    // If the parent has id and name and the child declares name and extra, then name and extra get
    // lines, and id only yields its changes.
    if (ownColumnsOnly && !col.IsLocal) {
      // The parents create this column; what the child changed on it
      // alone is set afterwards.
      for (std::string& stmt : inheritedColumnChanges(schema, relation, col)) {
        // These statements share the list with the deferred defaults, so they become post-data
        // records of the table in the same way.
        out.deferredDefaults.push_back(std::move(stmt));
      }
      continue;
    }
    if (isDeferredDefault(col)) {
      // The statement is built before the reset because it reads the default's text. Without the
      // reset the default would remain on the column handed to buildColumnDefinition, though it
      // needs objects that do not exist yet when the table is created.
      out.deferredDefaults.push_back(buildDeferredDefaultSQL(schema, relation, col.Name, *col.Default));
      col.Default.reset();
    }
    out.lines.push_back(engine.buildColumnDefinition(col));
  }
  return out;
}

// Finds the owner of a relation whose kind is one of `allowedRelkinds`. The catalogue lists only
// tables, so a request for a sequence with "S" goes to the server even while the inventory holds
// the schema.
Result<std::string> PostgreSQLNativeEngine::getRelationOwner(const Context& ctx, const std::string& schema,
                                                             const std::string& relation,
                                                             const std::vector<std::string>& allowedRelkinds) {
  // An empty list would produce IN (), which is a syntax error in PostgreSQL.
  if (allowedRelkinds.empty()) return base::errorf("at least one relkind is required");
  if (const pgSchemaTable* t = catalogueTable(*this, schema, relation)) {
    // A listed table of another kind is not an error here; it falls through to the query, whose
    // relkind condition then decides.
    for (const std::string& kind : allowedRelkinds) {
      if (kind == t->info.RelKind) return t->owner;
    }
  }
  if (!conn) return base::errorf("metadata connection is not open");
  std::string sql =
      "SELECT pg_catalog.pg_get_userbyid(c.relowner) FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN (";
  // The kinds go into the text as quoted literals: "r" and "p" give IN ('r', 'p'). Schema and
  // relation stay parameters.
  for (size_t i = 0; i < allowedRelkinds.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += quotePGLiteral(allowedRelkinds[i]);
  }
  sql += ")";
  return conn->query_value<std::string>(ctx, sql, schema, relation);
}

// Reads on the connection the caller passes, not on the engine's metadata connection, so the
// columns are those seen by that session's transaction. An empty list is not an error: it comes
// back for a relation that does not exist as well as for one with nothing to copy, and the caller
// has to tell them apart.
Result<std::vector<std::string>> PostgreSQLNativeEngine::getCopyColumnNames(const Context& ctx, pg::Conn& queryer,
                                                                            const std::string& schema,
                                                                            const std::string& table) {
  Result<pg::Rows> rows = queryer.query(ctx, kCopyColumnsSQL, schema, table);
  if (!rows.ok()) return base::errorf("failed to query COPY columns for %s.%s: %w", schema, table, rows.error());
  std::vector<std::string> names;
  for (const pg::Row& row : rows.value()) {
    std::string name;
    PLM_TRY(row.scan(name));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace pellomar::pkg::nativeengine
