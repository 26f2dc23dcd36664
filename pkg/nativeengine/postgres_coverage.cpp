// The coverage guard of the PostgreSQL dump: the kinds the engine does not
// write, as one catalogue query inside the snapshot.
#include "pkg/nativeengine/postgres_coverage.hpp"

#include <string>
#include <string_view>

#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/native_engine.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// One kind the dump cannot write: its word in the failure message and a
// SELECT of one text column, the names of its objects, that ends in its
// WHERE clause. The fragments see `user_nsp` (the schemas the dump covers)
// and `ext` (extension members). With a catalogue, what an extension made
// is left out: `object` is the catalogue id that an extension would own
// (for sub-objects of a relation, the relation's).
struct UncoveredKind {
  std::string_view kind;
  std::string_view catalog;
  std::string_view object;
  std::string_view names;
};

constexpr UncoveredKind kUncoveredKinds[] = {
    {"aggregate", "pg_proc", "p.oid", R"(
SELECT pg_catalog.format('%I.%I(%s)', n.nspname, p.proname, pg_catalog.pg_get_function_identity_arguments(p.oid))
FROM pg_catalog.pg_proc p JOIN user_nsp n ON n.oid = p.pronamespace
WHERE p.prokind = 'a')"},
    {"window function", "pg_proc", "p.oid", R"(
SELECT pg_catalog.format('%I.%I(%s)', n.nspname, p.proname, pg_catalog.pg_get_function_identity_arguments(p.oid))
FROM pg_catalog.pg_proc p JOIN user_nsp n ON n.oid = p.pronamespace
WHERE p.prokind = 'w')"},
    {"operator", "pg_operator", "o.oid", R"(
SELECT pg_catalog.format('%I.%s', n.nspname, o.oprname)
FROM pg_catalog.pg_operator o JOIN user_nsp n ON n.oid = o.oprnamespace
WHERE true)"},
    {"operator class", "pg_opclass", "o.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, o.opcname)
FROM pg_catalog.pg_opclass o JOIN user_nsp n ON n.oid = o.opcnamespace
WHERE true)"},
    {"operator family", "pg_opfamily", "o.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, o.opfname)
FROM pg_catalog.pg_opfamily o JOIN user_nsp n ON n.oid = o.opfnamespace
WHERE true)"},
    // The built-in casts have catalogue ids below the first user id; a
    // range type makes the casts to its multirange itself.
    {"cast", "pg_cast", "c.oid", R"(
SELECT pg_catalog.format('(%s AS %s)', pg_catalog.format_type(c.castsource, NULL), pg_catalog.format_type(c.casttarget, NULL))
FROM pg_catalog.pg_cast c
WHERE c.oid >= 16384
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend i
                  WHERE i.classid = 'pg_catalog.pg_cast'::pg_catalog.regclass AND i.objid = c.oid AND i.deptype = 'i'))"},
    {"collation", "pg_collation", "c.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, c.collname)
FROM pg_catalog.pg_collation c JOIN user_nsp n ON n.oid = c.collnamespace
WHERE true)"},
    {"text search configuration", "pg_ts_config", "c.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, c.cfgname)
FROM pg_catalog.pg_ts_config c JOIN user_nsp n ON n.oid = c.cfgnamespace
WHERE true)"},
    {"text search dictionary", "pg_ts_dict", "d.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, d.dictname)
FROM pg_catalog.pg_ts_dict d JOIN user_nsp n ON n.oid = d.dictnamespace
WHERE true)"},
    {"text search parser", "pg_ts_parser", "p.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, p.prsname)
FROM pg_catalog.pg_ts_parser p JOIN user_nsp n ON n.oid = p.prsnamespace
WHERE true)"},
    {"text search template", "pg_ts_template", "t.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, t.tmplname)
FROM pg_catalog.pg_ts_template t JOIN user_nsp n ON n.oid = t.tmplnamespace
WHERE true)"},
    {"conversion", "pg_conversion", "c.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, c.conname)
FROM pg_catalog.pg_conversion c JOIN user_nsp n ON n.oid = c.connamespace
WHERE true)"},
    // Array types come with their element type and go with it.
    {"base type", "pg_type", "t.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, t.typname)
FROM pg_catalog.pg_type t JOIN user_nsp n ON n.oid = t.typnamespace
WHERE t.typtype = 'b' AND t.typisdefined
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_type e WHERE e.typarray = t.oid))"},
    {"shell type", "pg_type", "t.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, t.typname)
FROM pg_catalog.pg_type t JOIN user_nsp n ON n.oid = t.typnamespace
WHERE NOT t.typisdefined)"},
    {"range type with a canonical function", "pg_type", "t.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, t.typname)
FROM pg_catalog.pg_range r
JOIN pg_catalog.pg_type t ON t.oid = r.rngtypid JOIN user_nsp n ON n.oid = t.typnamespace
WHERE r.rngcanonical::pg_catalog.oid <> 0)"},
    // A table made OF a composite type is written with its columns as a
    // table of its own: the copy would lose its tie to the type.
    {"typed table", "pg_class", "c.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, c.relname)
FROM pg_catalog.pg_class c JOIN user_nsp n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'p', 'f') AND c.reloftype <> 0)"},
    // The triggers a key or a deferrable constraint makes for itself are
    // made again, under new names and firing by default, with the
    // constraint; switching them off (DISABLE TRIGGER ALL) has no
    // statement the dump could replay.
    {"constraint with a trigger in a changed firing state", "pg_class", "c.oid", R"(
SELECT pg_catalog.format('%I on %I.%I', COALESCE(k.conname, t.tgname), n.nspname, c.relname)
FROM pg_catalog.pg_trigger t
JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid JOIN user_nsp n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_constraint k ON k.oid = t.tgconstraint
WHERE t.tgisinternal AND t.tgconstraint <> 0 AND t.tgenabled <> 'O')"},
    // A refresh on replay reads what the view reads; one that reads an
    // unpopulated materialized view, directly or through plain views,
    // fails, and the rows it held cannot be had otherwise.
    {"materialized view that reads an unpopulated one", "pg_class", "c.oid", R"(
WITH RECURSIVE reads(top, rel) AS (
  SELECT rw.ev_class, d.refobjid
  FROM pg_catalog.pg_class top
  JOIN pg_catalog.pg_rewrite rw ON rw.ev_class = top.oid
  JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = rw.oid
   AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype = 'n' AND d.refobjid <> rw.ev_class
  WHERE top.relkind = 'm' AND top.relispopulated AND rw.rulename = '_RETURN'
  UNION
  SELECT r.top, d.refobjid
  FROM reads r
  JOIN pg_catalog.pg_class v ON v.oid = r.rel AND v.relkind = 'v'
  JOIN pg_catalog.pg_rewrite rw ON rw.ev_class = v.oid AND rw.rulename = '_RETURN'
  JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = rw.oid
   AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype = 'n' AND d.refobjid <> v.oid
)
SELECT DISTINCT pg_catalog.format('%I.%I', n.nspname, c.relname)
FROM reads r
JOIN pg_catalog.pg_class c ON c.oid = r.top JOIN user_nsp n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_class m ON m.oid = r.rel
WHERE c.relkind = 'm' AND c.relispopulated AND m.relkind = 'm' AND NOT m.relispopulated)"},
    {"event trigger", "pg_event_trigger", "e.oid", R"(
SELECT pg_catalog.format('%I', e.evtname)
FROM pg_catalog.pg_event_trigger e
WHERE true)"},
    {"publication", "", "", R"(
SELECT pg_catalog.format('%I', p.pubname) FROM pg_catalog.pg_publication p)"},
    {"subscription", "", "", R"(
SELECT pg_catalog.format('%I', s.subname) FROM pg_catalog.pg_subscription s
WHERE s.subdbid = (SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database()))"},
    {"procedural language", "pg_language", "l.oid", R"(
SELECT pg_catalog.format('%I', l.lanname) FROM pg_catalog.pg_language l
WHERE l.oid >= 16384)"},
    {"foreign-data wrapper", "pg_foreign_data_wrapper", "w.oid", R"(
SELECT pg_catalog.format('%I', w.fdwname) FROM pg_catalog.pg_foreign_data_wrapper w
WHERE true)"},
    // A view's own rule is its definition; any other rule changes what a
    // statement on the relation does.
    {"rule", "pg_class", "c.oid", R"(
SELECT pg_catalog.format('%I on %I.%I', r.rulename, n.nspname, c.relname)
FROM pg_catalog.pg_rewrite r
JOIN pg_catalog.pg_class c ON c.oid = r.ev_class JOIN user_nsp n ON n.oid = c.relnamespace
WHERE r.rulename <> '_RETURN')"},
    {"extended statistics", "pg_statistic_ext", "s.oid", R"(
SELECT pg_catalog.format('%I.%I', n.nspname, s.stxname)
FROM pg_catalog.pg_statistic_ext s JOIN user_nsp n ON n.oid = s.stxnamespace
WHERE true)"},
    {"large object", "", "", R"(
SELECT l.oid::pg_catalog.text FROM pg_catalog.pg_largeobject_metadata l)"},
    {"default privileges", "", "", R"(
SELECT pg_catalog.format('of role %I', pg_catalog.pg_get_userbyid(d.defaclrole)) ||
       COALESCE((SELECT pg_catalog.format(' in schema %I', n.nspname)
                 FROM pg_catalog.pg_namespace n WHERE n.oid = d.defaclnamespace), '')
FROM pg_catalog.pg_default_acl d)"},
    {"transform", "pg_transform", "t.oid", R"(
SELECT pg_catalog.format('for %s language %I', pg_catalog.format_type(t.trftype, NULL), l.lanname)
FROM pg_catalog.pg_transform t JOIN pg_catalog.pg_language l ON l.oid = t.trflang
WHERE true)"},
};

std::string buildCoverageSQL() {
  std::string sql = R"(
WITH user_nsp AS (
  SELECT oid, nspname FROM pg_catalog.pg_namespace
  WHERE nspname NOT IN ('information_schema', 'pg_catalog', 'pg_toast')
    AND nspname !~ '^pg_temp' AND nspname !~ '^pg_toast_temp'
), ext AS (
  SELECT classid, objid FROM pg_catalog.pg_depend WHERE deptype = 'e'
)
SELECT kind, name FROM ()";
  int ord = 0;
  for (const UncoveredKind& k : kUncoveredKinds) {
    if (ord > 0) sql += "\nUNION ALL";
    std::string names(k.names);
    if (!k.catalog.empty()) {
      names += platform::base::strf(
          "\n  AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_catalog.%s'::pg_catalog.regclass"
          " AND ext.objid = %s)",
          k.catalog, k.object);
    }
    sql += platform::base::strf("\nSELECT %d AS ord, '%s'::pg_catalog.text AS kind, f.name FROM (%s) f(name)", ord,
                                k.kind, names);
    ++ord;
  }
  sql += "\n) found ORDER BY ord, name LIMIT 1";
  return sql;
}

}  // namespace

Status checkDumpCoverage(PostgreSQLNativeEngine& engine, const Context& ctx) {
  if (!engine.conn) return base::errorf("metadata connection is not open");
  static const std::string sql = buildCoverageSQL();
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, engine.queryPrepared(ctx, *engine.conn, "ps_find_uncovered_object", sql));
  if (rows.empty()) return Status();
  std::string kind, name;
  PLM_TRY(rows[0].scan(kind, name));
  return uncoveredObjectError(kind, name);
}

Result<std::vector<DatabaseObject>> getCoveredDatabaseObjects(PostgreSQLNativeEngine& engine, const Context& ctx) {
  PLM_TRY(checkDumpCoverage(engine, ctx));
  return engine.getDatabaseObjects(ctx);
}

}  // namespace pellomar::pkg::nativeengine
