// Schemas' owners and privileges, extensions, foreign servers and foreign
// tables of the PostgreSQL dump. Foreign-data wrappers come with the
// extension that provides them, and user mappings (which hold passwords)
// are never dumped; the rows of a foreign table live elsewhere and are
// never copied.
#include "pkg/nativeengine/postgres_foreign.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "pkg/nativeengine/postgres_post_data.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// An oid is an unsigned 32-bit number. Cast to int8, it fits the signed 64-bit variable it is
// scanned into without turning negative.
constexpr std::string_view kSchemaOwnerSQL = R"(
SELECT n.oid::pg_catalog.int8, pg_catalog.pg_get_userbyid(n.nspowner)::text
FROM pg_catalog.pg_namespace n WHERE n.nspname = $1)";

// plpgsql is left out because a new database normally has it already.
constexpr std::string_view kExtensionsSQL = R"(
SELECT e.extname::text, n.nspname::text
FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
WHERE e.extname <> 'plpgsql'
ORDER BY e.extname)";

// One row per server and option, in the catalogue's option order.
constexpr std::string_view kForeignServersSQL = R"(
SELECT s.oid::pg_catalog.int8, s.srvname::text, w.fdwname::text, s.srvtype, s.srvversion,
       pg_catalog.pg_get_userbyid(s.srvowner)::text, o.opt
FROM pg_catalog.pg_foreign_server s
JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid = s.srvfdw
LEFT JOIN LATERAL pg_catalog.unnest(s.srvoptions) WITH ORDINALITY o(opt, n) ON true
WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e
                  WHERE e.classid = 'pg_catalog.pg_foreign_server'::pg_catalog.regclass AND e.objid = s.oid
                    AND e.deptype = 'e')
ORDER BY s.srvname, o.n)";

// One row per foreign table and option; a partition with its parent and
// bound.
constexpr std::string_view kForeignTablesSQL = R"(
SELECT c.relname::text, s.srvname::text, o.opt, c.relispartition,
       COALESCE(pn.nspname::text, ''), COALESCE(pc.relname::text, ''),
       COALESCE(pg_catalog.pg_get_expr(c.relpartbound, c.oid), '')
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_foreign_table f ON f.ftrelid = c.oid
JOIN pg_catalog.pg_foreign_server s ON s.oid = f.ftserver
LEFT JOIN LATERAL pg_catalog.unnest(f.ftoptions) WITH ORDINALITY o(opt, n) ON true
LEFT JOIN pg_catalog.pg_inherits i ON c.relispartition AND i.inhrelid = c.oid
LEFT JOIN pg_catalog.pg_class pc ON pc.oid = i.inhparent
LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid = pc.relnamespace
WHERE n.nspname = $1 AND c.relkind = 'f'
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e
                  WHERE e.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND e.objid = c.oid AND e.deptype = 'e')
ORDER BY c.relname, o.n)";

// The cross join drops columns without options, so the option is never NULL here, unlike in the
// two queries above. Ordering by attnum keeps the rows of one column together, which the grouping
// in getForeignTables needs.
constexpr std::string_view kForeignColumnOptionsSQL = R"(
SELECT a.attname::text, o.opt
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
CROSS JOIN LATERAL pg_catalog.unnest(a.attfdwoptions) WITH ORDINALITY o(opt, k)
WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum, o.k)";

// One foreign table gathered from its option rows. The parent names and the bound are empty
// strings, not NULL, when the table is not a partition.
struct foreignTable {
  std::string name, server;
  std::vector<std::string> options;
  bool partition = false;
  std::string parentSchema, parentName, bound;
};

}  // namespace

// One character outside the ASCII letters, digits and underscore gets the whole name quoted, so a
// hyphen or any byte of a UTF-8 letter is enough. The ranges are spelled out, so the result does
// not depend on the locale.
std::string quoteFDWOptionName(std::string_view name) {
  // An empty name would otherwise pass the loop and vanish from the statement. formatFDWOptions
  // skips such entries before it gets here.
  if (name.empty()) return "\"\"";
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return quotePGIdentifier(name);
  }
  return std::string(name);
}

// Turns the catalogue's "name=value" entries into the list inside OPTIONS (...): "host=db" and
// "port=5432" become host 'db', port '5432'. The result is empty when no entry is usable, and
// callers then have to omit the clause, since empty parentheses are a syntax error.
std::string formatFDWOptions(const std::vector<std::string>& options) {
  std::string out;
  for (const std::string& entry : options) {
    // Splits at the first equals sign only, so a value may contain more of them: "options=a=b"
    // gives the name options and the value a=b. An entry without a sign or without a name is
    // skipped.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // Tests the text rather than the index, so a skipped first entry leaves no leading comma.
    if (!out.empty()) out += ", ";
    out += quoteFDWOptionName(std::string_view(entry).substr(0, eq)) + " " + quotePGLiteral(entry.substr(eq + 1));
  }
  return out;
}

// Schema, table and owner are quoted here, so callers pass the raw names.
std::string PostgreSQLNativeEngine::buildForeignTableOwnerSQL(const std::string& schema, const std::string& table,
                                                              const std::string& owner) {
  return "ALTER FOREIGN TABLE " + quotePGQualifiedName(schema, table) + " OWNER TO " + quotePGIdentifier(owner) + ";";
}

// Yields the statements that follow a schema's creation: first its owner, then its grants. ALTER
// ... OWNER rewrites the old owner's entries in the privilege list, so the grants come after it.
// NoOwner drops the owner statement but keeps the grants.
Result<std::vector<DatabaseObject>> schemaPostDataObjects(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                          const std::string& schema) {
  if (!engine.conn) return base::errorf("metadata connection is not open");
  Result<pg::Rows> rows = engine.queryRowPrepared(ctx, *engine.conn, "ps_get_schema_owner", kSchemaOwnerSQL, schema);
  if (!rows.ok()) return base::errorf("failed to get schema owner for %s: %w", schema, rows.error());
  int64_t oid = 0;
  std::string owner;
  // Reading row 0 relies on a successful queryRowPrepared holding a row.
  PLM_TRY(rows.value()[0].scan(oid, owner));
  std::vector<DatabaseObject> out;
  const std::string quoted = quotePGIdentifier(schema);
  // Every new database has "public" owned by the database's owner.
  const bool defaultOwner = schema == "public" && owner == "pg_database_owner";
  if (!engine.config().NoOwner && !defaultOwner) {
    out.push_back(
        postDataRecord(schema, schema, "ALTER SCHEMA " + quoted + " OWNER TO " + quotePGIdentifier(owner) + ";"));
  }
  Result<std::vector<std::string>> grants =
      objectGrantStatements(engine, ctx, AclCatalog::Schema, oid, "SCHEMA", quoted);
  if (!grants.ok()) return base::errorf("failed to get schema privileges for %s: %w", schema, grants.error());
  for (std::string& g : *grants) out.push_back(postDataRecord(schema, schema, std::move(g)));
  return out;
}

// Builds one CREATE EXTENSION per row, in name order. IF NOT EXISTS lets a restore pass over an
// extension the target already has. A failed scan ends the call with an error, so no partial list
// is returned.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getExtensions(const Context& ctx) {
  if (!conn) return base::errorf("metadata connection is not open");
  Result<pg::Rows> rows = queryPrepared(ctx, *conn, "ps_get_extensions", kExtensionsSQL);
  if (!rows.ok()) return base::errorf("query extensions: %w", rows.error());
  std::vector<DatabaseObject> out;
  for (const pg::Row& row : *rows) {
    DatabaseObject obj;
    if (Status st = row.scan(obj.Name, obj.Schema); !st.ok()) {
      return base::errorf("scan extension row: %w", st.error());
    }
    obj.Type = kObjectExtension;
    // In its own schema, so the names the rest of the dump gives its
    // objects resolve.
    obj.CreateSQL = "CREATE EXTENSION IF NOT EXISTS " + quotePGIdentifier(obj.Name) + " WITH SCHEMA " +
                    quotePGIdentifier(obj.Schema) + ";\n";
    out.push_back(std::move(obj));
  }
  return out;
}

// Works in two passes: the rows are first folded into one entry per server, then each entry
// becomes a CREATE SERVER record followed by its owner and grants. Any failure, even for the last
// server, discards the whole result.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getForeignServers(const Context& ctx) {
  if (!conn) return base::errorf("metadata connection is not open");
  struct server {
    int64_t oid = 0;
    std::string name, wrapper, owner;
    // Both columns may be NULL in the catalogue. NULL and empty are treated alike below: the
    // clause is left out.
    std::optional<std::string> type, version;
    std::vector<std::string> options;
  };
  std::vector<server> servers;
  {
    // The inner scope frees the rows before the second pass starts its privilege queries.
    Result<pg::Rows> rows = queryPrepared(ctx, *conn, "ps_get_foreign_servers", kForeignServersSQL);
    if (!rows.ok()) return base::errorf("query foreign servers: %w", rows.error());
    for (const pg::Row& row : *rows) {
      server s;
      // The left join returns one row with a NULL option for a server without options, so such a
      // server is still listed.
      std::optional<std::string> option;
      if (Status st = row.scan(s.oid, s.name, s.wrapper, s.type, s.version, s.owner, option); !st.ok()) {
        return base::errorf("scan foreign server row: %w", st.error());
      }
      // A server with three options arrives as three rows; only the first adds an entry. Comparing
      // with the last entry is enough because server names are unique in a database and the query
      // sorts by them. The option is added afterwards, when back() is the right server in either
      // case.
      if (servers.empty() || servers.back().oid != s.oid) servers.push_back(std::move(s));
      if (option) servers.back().options.push_back(std::move(*option));
    }
  }
  std::vector<DatabaseObject> out;
  for (const server& s : servers) {
    const std::string quoted = quotePGIdentifier(s.name);
    std::string sql = "CREATE SERVER IF NOT EXISTS " + quoted;
    if (s.type && !s.type->empty()) sql += " TYPE " + quotePGLiteral(*s.type);
    if (s.version && !s.version->empty()) sql += " VERSION " + quotePGLiteral(*s.version);
    sql += " FOREIGN DATA WRAPPER " + quotePGIdentifier(s.wrapper);
    const std::string options = formatFDWOptions(s.options);
    if (!options.empty()) sql += " OPTIONS (" + options + ")";
    DatabaseObject obj;
    // A server belongs to no schema, so Schema stays unset here and the records below pass an
    // empty one.
    obj.Name = s.name;
    obj.Type = kObjectForeignServer;
    // Loses nothing, since the value came from a 32-bit oid.
    obj.OID = static_cast<uint32_t>(s.oid);
    obj.CreateSQL = sql + ";\n";
    out.push_back(std::move(obj));
    // A data-only dump still gets the CREATE SERVER record, but no owner or grants.
    if (cfg.DataOnly) continue;
    if (!cfg.NoOwner) {
      out.push_back(
          postDataRecord("", s.name, "ALTER SERVER " + quoted + " OWNER TO " + quotePGIdentifier(s.owner) + ";"));
    }
    Result<std::vector<std::string>> grants =
        objectGrantStatements(*this, ctx, AclCatalog::ForeignServer, s.oid, "FOREIGN SERVER", quoted);
    if (!grants.ok()) {
      return base::errorf("failed to get foreign server privileges for %s: %w", s.name, grants.error());
    }
    for (std::string& g : *grants) out.push_back(postDataRecord("", s.name, std::move(g)));
  }
  return out;
}

// Builds the statement for one table without naming a parent, even for a partition;
// getForeignTables attaches it later. Defaults that cannot stand in the column list come back
// separately in deferredDefaults, and the caller has to emit them after the table.
Result<TableCreateText> PostgreSQLNativeEngine::getForeignTableCreateSQL(const Context& ctx, const std::string& schema,
                                                                         const std::string& name,
                                                                         const std::string& server,
                                                                         const std::vector<std::string>& options) {
  PLM_ASSIGN_OR_RETURN(ColumnDefinitions columns, getRelationColumnDefinitions(ctx, schema, name));
  // Stops with an error instead of writing an empty column list.
  if (columns.lines.empty()) return base::errorf("foreign table has no visible columns");
  std::string sql = "CREATE FOREIGN TABLE " + quotePGQualifiedName(schema, name) + " (\n";
  // The comma goes before each line but the first, so none is left hanging at the end.
  for (size_t i = 0; i < columns.lines.size(); ++i) sql += (i == 0 ? "" : ",\n") + columns.lines[i];
  sql += "\n) SERVER " + quotePGIdentifier(server);
  const std::string formatted = formatFDWOptions(options);
  if (!formatted.empty()) sql += " OPTIONS (" + formatted + ")";
  return TableCreateText{sql + ";", std::move(columns.deferredDefaults)};
}

// Lists each table as its CREATE record followed by deferred defaults, column options, owner,
// grants and, for a partition, the attachment to its parent. Later statements name the table, so
// the CREATE record has to come first. As with servers, one failure discards the whole list.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getForeignTables(const Context& ctx,
                                                                             const std::string& schema) {
  if (!conn) return base::errorf("metadata connection is not open");
  std::vector<foreignTable> tables;
  {
    Result<pg::Rows> rows = queryPrepared(ctx, *conn, "ps_get_foreign_tables", kForeignTablesSQL, schema);
    if (!rows.ok()) return base::errorf("query foreign tables: %w", rows.error());
    for (const pg::Row& row : *rows) {
      foreignTable t;
      std::optional<std::string> option;
      if (Status st = row.scan(t.name, t.server, option, t.partition, t.parentSchema, t.parentName, t.bound);
          !st.ok()) {
        return base::errorf("scan foreign table row: %w", st.error());
      }
      // Relation names are unique within a schema and the rows are sorted by name, so a new name
      // means a new table. The parent join adds no rows: it applies to partitions only, and a
      // partition has a single parent.
      if (tables.empty() || tables.back().name != t.name) tables.push_back(std::move(t));
      if (option) tables.back().options.push_back(std::move(*option));
    }
  }
  std::vector<DatabaseObject> out;
  for (const foreignTable& t : tables) {
    Result<TableCreateText> created = getForeignTableCreateSQL(ctx, schema, t.name, t.server, t.options);
    if (!created.ok()) {
      return base::errorf("failed to get foreign table definition for %s.%s: %w", schema, t.name, created.error());
    }
    DatabaseObject obj;
    obj.Name = t.name;
    obj.Type = kObjectForeignTable;
    obj.Schema = schema;
    // Only the sql member is moved out; deferredDefaults is still read below.
    obj.CreateSQL = std::move(created->sql);
    out.push_back(std::move(obj));
    // In a data-only dump the CREATE record is all that remains of the table; even the attachment
    // to a parent is dropped.
    if (cfg.DataOnly) continue;
    for (std::string& stmt : created->deferredDefaults) out.push_back(postDataRecord(schema, t.name, std::move(stmt)));
    const std::string qualified = quotePGQualifiedName(schema, t.name);
    {
      Result<pg::Rows> rows =
          queryPrepared(ctx, *conn, "ps_get_foreign_column_options", kForeignColumnOptionsSQL, schema, t.name);
      if (!rows.ok()) {
        return base::errorf("failed to get foreign table definition for %s.%s: %w", schema, t.name, rows.error());
      }
      // A vector of pairs keeps the columns in table order, where a map would sort them by name.
      std::vector<std::pair<std::string, std::vector<std::string>>> columns;
      for (const pg::Row& row : *rows) {
        std::string column, option;
        PLM_TRY(row.scan(column, option));
        // Starts a new group when the column changes. The query returns a column's options in
        // adjacent rows, so looking at the last group is enough.
        if (columns.empty() || columns.back().first != column) columns.push_back({column, {}});
        columns.back().second.push_back(std::move(option));
      }
      for (const auto& column : columns) {
        const std::string formatted = formatFDWOptions(column.second);
        // Without a usable option the statement would end in a bare ADD, which does not parse.
        if (formatted.empty()) continue;
        // One ADD is enough for the whole list, because PostgreSQL assumes ADD where no action is
        // given. The option "column_name=id" ends up as OPTIONS (ADD column_name 'id').
        out.push_back(postDataRecord(schema, t.name,
                                     "ALTER FOREIGN TABLE " + qualified + " ALTER COLUMN " +
                                         quotePGIdentifier(column.first) + " OPTIONS (ADD " + formatted + ");"));
      }
    }
    if (!cfg.NoOwner) {
      // The list holds the relation kind to accept; "f" is the catalogue's code for a foreign
      // table.
      Result<std::string> owner = getRelationOwner(ctx, schema, t.name, {"f"});
      if (!owner.ok()) {
        return base::errorf("failed to get foreign table owner for %s.%s: %w", schema, t.name, owner.error());
      }
      if (!owner->empty())
        out.push_back(postDataRecord(schema, t.name, buildForeignTableOwnerSQL(schema, t.name, *owner)));
    }
    // GRANT has no FOREIGN TABLE form; foreign tables take their privileges through TABLE.
    Result<std::vector<std::string>> grants = relationGrantStatements(*this, ctx, "TABLE", schema, t.name);
    if (!grants.ok()) {
      return base::errorf("failed to get foreign table privileges for %s.%s: %w", schema, t.name, grants.error());
    }
    for (std::string& g : *grants) out.push_back(postDataRecord(schema, t.name, std::move(g)));
    // The parent name is tested as well, because the query returns it empty when the left joins
    // find no parent.
    if (t.partition && !t.parentName.empty()) {
      // The statement alters the parent, which may live in another schema. The bound is SQL text
      // printed by the server, such as FOR VALUES FROM (1) TO (10) or DEFAULT, so it is appended
      // without quoting. Attaching as a separate step means the parent need not exist when the
      // foreign table is created, only when this runs.
      out.push_back(postDataRecord(schema, t.name,
                                   "ALTER TABLE " + quotePGQualifiedName(t.parentSchema, t.parentName) +
                                       " ATTACH PARTITION " + qualified + " " + t.bound + ";"));
    }
  }
  return out;
}

}  // namespace pellomar::pkg::nativeengine
