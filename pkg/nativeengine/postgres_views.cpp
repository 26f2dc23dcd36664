// Views, materialized views and routines of the PostgreSQL dump. A view
// keeps the options that decide whose rights its reads use; a materialized
// view is created empty and, when it held rows, refreshed once the tables
// have theirs; each routine is read by its catalogue id, so every overload
// gets its own definition.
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

// The relations of one kind in the schema, with their options written
// back as name = 'value'.
constexpr std::string_view kViewsSQL = R"(
SELECT c.oid::pg_catalog.int8, c.relname::text, pg_catalog.pg_get_userbyid(c.relowner)::text,
       pg_catalog.pg_get_viewdef(c.oid, true),
       COALESCE((SELECT pg_catalog.string_agg(pg_catalog.quote_ident(o.option_name) || ' = ' ||
                                              pg_catalog.quote_literal(o.option_value), ', ')
                 FROM pg_catalog.pg_options_to_table(c.reloptions) o), ''),
       c.relkind = 'm' AND c.relispopulated
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND c.relkind = $2
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e
                  WHERE e.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND e.objid = c.oid AND e.deptype = 'e')
ORDER BY c.relname)";

// Every other view or materialized view that the query of a view or
// materialized view of the schema reads, through the view's rule.
constexpr std::string_view kViewDependenciesSQL = R"(
SELECT DISTINCT c.oid::pg_catalog.int8, dn.nspname::text, dc.relname::text
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_rewrite rw ON rw.ev_class = c.oid AND rw.rulename = '_RETURN'
JOIN pg_catalog.pg_depend d
  ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = rw.oid
 AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype = 'n'
JOIN pg_catalog.pg_class dc ON dc.oid = d.refobjid
JOIN pg_catalog.pg_namespace dn ON dn.oid = dc.relnamespace
WHERE n.nspname = $1 AND c.relkind = $2 AND dc.relkind IN ('v', 'm') AND dc.oid <> c.oid
ORDER BY 1, 2, 3)";

// Functions and procedures that neither an extension nor a type made (a
// range type makes its constructors itself).
constexpr std::string_view kFunctionsSQL = R"(
SELECT p.oid::pg_catalog.int8, p.proname::text, p.prokind::text, pg_catalog.pg_get_function_identity_arguments(p.oid),
       pg_catalog.pg_get_userbyid(p.proowner)::text
FROM pg_catalog.pg_proc p
JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
WHERE n.nspname = $1 AND p.prokind IN ('f', 'p')
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e
                  WHERE e.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND e.objid = p.oid
                    AND e.deptype IN ('e', 'i'))
ORDER BY p.proname, 4)";

// The id travels as int8, the type the listing returns it in, and is cast back to oid on the
// server. An oid is unsigned and 32 bits wide, so values above the int32 range fit int64_t without
// turning negative.
constexpr std::string_view kFunctionDefSQL =
    "SELECT pg_catalog.pg_get_functiondef($1::pg_catalog.int8::pg_catalog.oid)";

// One row of kViewsSQL, plus the dependencies that a second query supplies. populated is false for
// a plain view, because the SQL joins relkind = 'm' to the test. It says that the materialized
// view has been filled, which also holds when its query gave no rows.
struct viewEntry {
  int64_t oid = 0;
  std::string name, owner, definition, options;
  std::vector<std::string> dependencies;
  bool populated = false;
};

// One row of kFunctionsSQL. kind is "f" or "p", since the query filters out aggregates and window
// functions. arguments is the identity argument list, already quoted by the server, and it is what
// tells overloads of one name apart.
struct funcEntry {
  int64_t oid = 0;
  std::string name, kind, arguments, owner;
};

// Lists the relations of one relkind, "v" or "m", and joins their dependencies to them by oid in
// memory. The callers pass their own statement name for the same SQL, while the dependency query
// runs under one name for both kinds because relkind is a parameter. If either query or a scan
// fails, the whole listing fails and no partial list is returned.
Result<std::vector<viewEntry>> listViews(PostgreSQLNativeEngine& engine, const Context& ctx, std::string_view statement,
                                         const std::string& schema, const std::string& relkind) {
  std::vector<viewEntry> out;
  {
    // The inner block ends the life of these rows before the dependency query runs on the same
    // connection.
    PLM_ASSIGN_OR_RETURN(pg::Rows rows, engine.queryPrepared(ctx, *engine.conn, statement, kViewsSQL, schema, relkind));
    for (const pg::Row& row : rows) {
      viewEntry v;
      // The targets follow the column order of kViewsSQL, so a column added there needs its place
      // here too. The COALESCE in the query turns a view without options into an empty string, so
      // options needs no null case.
      PLM_TRY(row.scan(v.oid, v.name, v.owner, v.definition, v.options, v.populated));
      out.push_back(std::move(v));
    }
  }
  PLM_ASSIGN_OR_RETURN(pg::Rows deps, engine.queryPrepared(ctx, *engine.conn, "ps_get_view_dependencies",
                                                           kViewDependenciesSQL, schema, relkind));
  // A view that reads two others comes back as two rows with the same oid, and the map gathers
  // them under one key.
  std::map<int64_t, std::vector<std::string>> byView;
  for (const pg::Row& row : deps) {
    int64_t oid = 0;
    std::string depSchema, depName;
    PLM_TRY(row.scan(oid, depSchema, depName));
    // The key is built from the bare names, without SQL quoting. The schema is part of it because
    // a view may read one in another schema, where the same name can occur again.
    byView[oid].push_back(depSchema + kViewKeySeparator + depName);
  }
  // Indexing with [] yields an empty list for a view that reads no other view. Moving out of the
  // map is fine because an oid occurs once among the entries.
  for (viewEntry& v : out) v.dependencies = std::move(byView[v.oid]);
  return out;
}

}  // namespace

// The owner, the access list, the indexes and triggers of a view or
// materialized view, and what it keeps beside them (the index it is
// clustered on, its replica identity), in that order.
static Status appendViewPostData(PostgreSQLNativeEngine& engine, const Context& ctx, bool noOwner,
                                 const std::string& schema, const viewEntry& v, std::string_view keyword,
                                 std::vector<DatabaseObject>& out) {
  // keyword serves the ALTER statement and is "VIEW" or "MATERIALIZED VIEW". The helpers below
  // take the bare schema and name instead of this quoted form.
  const std::string qualified = quotePGQualifiedName(schema, v.name);
  // noOwner leaves out the ownership statement alone; the grants that follow are still written.
  if (!noOwner) {
    out.push_back(postDataRecord(
        schema, v.name,
        "ALTER " + std::string(keyword) + " " + qualified + " OWNER TO " + quotePGIdentifier(v.owner) + ";"));
  }
  // The object kind is TABLE even for views, because GRANT in PostgreSQL has no keyword of its own
  // for views or materialized views.
  Result<std::vector<std::string>> grants = relationGrantStatements(engine, ctx, "TABLE", schema, v.name);
  if (!grants.ok()) {
    return base::errorf("failed to get view privileges for %s.%s: %w", schema, v.name, grants.error());
  }
  for (std::string& g : *grants) out.push_back(postDataRecord(schema, v.name, std::move(g)));
  // The same questions are asked for both kinds, though PostgreSQL allows indexes on a
  // materialized view and not on a plain view, and triggers on a plain view and not on a
  // materialized one. An empty answer adds no record.
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> indexes, engine.getIndexDefinitions(ctx, schema, v.name));
  for (std::string& s : indexes) out.push_back(postDataRecord(schema, v.name, std::move(s)));
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> triggers, engine.getTriggerDefinitions(ctx, schema, v.name));
  for (std::string& s : triggers) out.push_back(postDataRecord(schema, v.name, std::move(s)));
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> settings, engine.getTableSettingDefinitions(ctx, schema, v.name));
  for (std::string& s : settings) out.push_back(postDataRecord(schema, v.name, std::move(s)));
  return Status();
}

// Puts out a CREATE record for a view and right after it that view's own post-data, so the records
// of one view stay together. The list follows the order by name, which need not be an order in
// which views can be created; what a view reads is passed on in Dependencies.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getViews(const Context& ctx, const std::string& schema) {
  if (!conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(std::vector<viewEntry> views, listViews(*this, ctx, "ps_get_views", schema, "v"));
  std::vector<DatabaseObject> out;
  for (viewEntry& v : views) {
    DatabaseObject obj;
    obj.Name = v.name;
    obj.Type = kObjectView;
    obj.Schema = schema;
    // The catalogue id was widened to int64_t for the query, so narrowing it back to 32 bits loses
    // nothing.
    obj.OID = static_cast<uint32_t>(v.oid);
    obj.RelKind = "v";
    obj.Dependencies = v.dependencies;
    // The WITH clause appears only when options were stored, since an empty pair of brackets is a
    // syntax error. With the stored option security_barrier the text runs CREATE VIEW, the name,
    // WITH (security_barrier = 'true') AS, then the query on a new line.
    obj.CreateSQL = "CREATE VIEW " + quotePGQualifiedName(schema, v.name) +
                    (v.options.empty() ? "" : " WITH (" + v.options + ")") + " AS\n" + v.definition + ";";
    out.push_back(std::move(obj));
    // A data-only dump still gets the view's own record, but no owner, grants or other post-data.
    if (!cfg.DataOnly) PLM_TRY(appendViewPostData(*this, ctx, cfg.NoOwner, schema, v, "VIEW", out));
  }
  return out;
}

// Builds the statement that creates the view without running its query, so it can be replayed
// before the tables hold rows. PostgreSQL refuses to read such a view until it is refreshed.
std::string PostgreSQLNativeEngine::buildMaterializedViewCreateSQL(const std::string& schema, const std::string& name,
                                                                   const std::string& definition) {
  std::string_view body = definition;
  // The server ends a view's definition with a semicolon, which would close the statement before
  // WITH NO DATA. Blanks and semicolons are stripped in any mix: "SELECT 1;\n" loses the newline,
  // then the semicolon, and leaves "SELECT 1".
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' || body.back() == '\n' ||
                           body.back() == ';')) {
    body.remove_suffix(1);
  }
  return "CREATE MATERIALIZED VIEW " + quotePGQualifiedName(schema, name) + " AS\n" + std::string(body) +
         "\nWITH NO DATA;";
}

// A plain refresh, since the view was created WITH NO DATA and PostgreSQL accepts the CONCURRENTLY
// form only on a view that is already populated.
std::string PostgreSQLNativeEngine::buildMaterializedViewRefreshSQL(const std::string& schema,
                                                                    const std::string& name) {
  return "REFRESH MATERIALIZED VIEW " + quotePGQualifiedName(schema, name) + ";";
}

// Works like getViews, with two differences: the view is created empty, and a refresh record may
// close its group of records. That refresh runs the view's query, so it must be replayed after the
// tables it reads have been loaded.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getMaterializedViews(const Context& ctx,
                                                                                 const std::string& schema) {
  if (!conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(std::vector<viewEntry> views, listViews(*this, ctx, "ps_get_matviews", schema, "m"));
  std::vector<DatabaseObject> out;
  for (viewEntry& v : views) {
    DatabaseObject obj;
    obj.Name = v.name;
    obj.Type = kObjectMaterializedView;
    obj.Schema = schema;
    obj.OID = static_cast<uint32_t>(v.oid);
    obj.RelKind = "m";
    obj.Dependencies = v.dependencies;
    obj.CreateSQL = buildMaterializedViewCreateSQL(schema, v.name, v.definition);
    // The note stands on its own line after the closing semicolon, so it does not alter the
    // statement. It depends on the source view alone, and is therefore also written in the modes
    // that add no refresh record below.
    if (v.populated) {
      obj.CreateSQL += "\n-- Source materialized view was populated at backup time; refresh after table data restore.";
    }
    out.push_back(std::move(obj));
    // This skips the refresh as well as the post-data, so a data-only dump holds just the CREATE
    // record for the view.
    if (cfg.DataOnly) continue;
    // The refresh comes after the indexes, so a unique one checks the
    // rows as they arrive.
    PLM_TRY(appendViewPostData(*this, ctx, cfg.NoOwner, schema, v, "MATERIALIZED VIEW", out));
    // DataOnly has already left the loop, so a refresh is written when neither mode is set. A view
    // that was never filled at the source stays unfilled after the restore.
    if (v.populated && !cfg.SchemaOnly) {
      out.push_back(postDataRecord(schema, v.name, buildMaterializedViewRefreshSQL(schema, v.name)));
    }
  }
  return out;
}

// Finds the routine by oid; schema, name and arguments serve the error message, where they show
// which overload failed.
Result<std::string> PostgreSQLNativeEngine::getFunctionCreateSQL(const Context& ctx, int64_t oid,
                                                                 const std::string& schema, const std::string& name,
                                                                 const std::string& arguments) {
  if (!conn) return base::errorf("metadata connection is not open");
  // A routine left out would make the replay fail later, or worse, let it
  // succeed without it: the dump fails instead.
  Result<pg::Rows> rows = queryRowPrepared(ctx, *conn, "ps_get_function_def", kFunctionDefSQL, oid);
  // The optional tells a null answer from a text. The server may answer null for an id that no
  // longer has a routine, for instance one dropped after the listing.
  std::optional<std::string> def;
  Status st = rows.ok() ? rows.value()[0].scan(def) : Status(rows.error());
  // A null answer becomes an error here, so that it takes the same path as a failed query or scan
  // and gets the same context below.
  if (st.ok() && !def) st = base::errorf("the server returned no definition");
  if (!st.ok()) {
    return base::errorf("failed to get function definition for %s.%s(%s): %w", schema, name, arguments, st.error());
  }
  return std::move(*def);
}

// Lists the routines first, then fetches the definition and grants of one after another. The first
// failure ends the whole call, and the records built so far are dropped with it.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getFunctions(const Context& ctx,
                                                                         const std::string& schema) {
  if (!conn) return base::errorf("metadata connection is not open");
  std::vector<funcEntry> entries;
  {
    // The rows are copied into entries and released before the loop below, which runs further
    // queries on the same connection.
    PLM_ASSIGN_OR_RETURN(pg::Rows rows, queryPrepared(ctx, *conn, "ps_get_functions", kFunctionsSQL, schema));
    for (const pg::Row& row : rows) {
      funcEntry f;
      PLM_TRY(row.scan(f.oid, f.name, f.kind, f.arguments, f.owner));
      entries.push_back(std::move(f));
    }
  }
  std::vector<DatabaseObject> out;
  for (const funcEntry& f : entries) {
    PLM_ASSIGN_OR_RETURN(std::string def, getFunctionCreateSQL(ctx, f.oid, schema, f.name, f.arguments));
    // The query lets through "f" and "p" alone, so whatever is not a procedure is a function.
    const bool procedure = f.kind == "p";
    DatabaseObject obj;
    obj.Name = f.name;
    obj.Type = procedure ? kObjectProcedure : kObjectFunction;
    obj.Schema = schema;
    obj.OID = static_cast<uint32_t>(f.oid);
    obj.CreateSQL = std::move(def);
    out.push_back(std::move(obj));
    // In a data-only dump the definition stays, while owner and grants are left out.
    if (cfg.DataOnly) continue;
    // The keyword has to match the kind: PostgreSQL rejects ALTER FUNCTION on a procedure.
    const std::string keyword = procedure ? "PROCEDURE" : "FUNCTION";
    // Names one overload, as f(integer) and f(text) are separate routines with their own owners
    // and grants. The argument list is inserted as it came, because quoting it again would break
    // it.
    const std::string signature = quotePGQualifiedName(schema, f.name) + "(" + f.arguments + ")";
    if (!cfg.NoOwner) {
      out.push_back(postDataRecord(
          schema, f.name, "ALTER " + keyword + " " + signature + " OWNER TO " + quotePGIdentifier(f.owner) + ";"));
    }
    // Privileges are looked up by oid, not by schema and name as for views, because overloads
    // share a name.
    Result<std::vector<std::string>> grants =
        objectGrantStatements(*this, ctx, AclCatalog::Routine, f.oid, keyword, signature);
    if (!grants.ok()) {
      return base::errorf("failed to get function privileges for %s: %w", signature, grants.error());
    }
    for (std::string& g : *grants) out.push_back(postDataRecord(schema, f.name, std::move(g)));
  }
  return out;
}

}  // namespace pellomar::pkg::nativeengine
