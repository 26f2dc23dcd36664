// The user-defined types of the PostgreSQL dump: enums, ranges, domains
// and free-standing composite types, each with its owner and access list
// once the rows are in. What an extension made is left to CREATE
// EXTENSION, which would fail on a type that already exists.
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

// Expects the enclosing query to call pg_type `t`. It is spliced in by joining adjacent literals,
// so each raw string has to close before it and reopen after it. Deptype 'e' is how pg_depend
// records membership of an extension.
#define PLM_NOT_EXTENSION_TYPE                       \
  "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend x" \
  " WHERE x.classid = 'pg_catalog.pg_type'::pg_catalog.regclass AND x.objid = t.oid AND x.deptype = 'e')"

// A function of the dump (not built in, not an extension's): a type or
// constraint that calls one is completed after the routines exist.
#define PLM_CALLS_DUMPED_FUNCTION(classid, objid)                                           \
  "EXISTS (SELECT 1 FROM pg_catalog.pg_depend f WHERE f.classid = '" classid                \
  "'::pg_catalog.regclass"                                                                  \
  " AND f.objid = " objid                                                                   \
  " AND f.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass"                           \
  " AND f.refobjid >= 16384 AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend fe"          \
  " WHERE fe.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND fe.objid = f.refobjid" \
  " AND fe.deptype = 'e'))"

// An enum without labels still has its row, so the type is written.
constexpr std::string_view kEnumTypesSQL = R"(
SELECT t.oid::pg_catalog.int8, t.typname::text, pg_catalog.pg_get_userbyid(t.typowner)::text, e.enumlabel::text
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
LEFT JOIN pg_catalog.pg_enum e ON e.enumtypid = t.oid
WHERE n.nspname = $1 AND t.typtype = 'e' AND )" PLM_NOT_EXTENSION_TYPE R"(
ORDER BY t.typname, e.enumsortorder)";

// The operator class, collation and multirange name only where they differ
// from what CREATE TYPE would pick by itself.
constexpr std::string_view kRangeTypesSQL = R"(
SELECT t.oid::pg_catalog.int8, t.typname::text, pg_catalog.pg_get_userbyid(t.typowner)::text,
       pg_catalog.format_type(r.rngsubtype, NULL),
       CASE WHEN oc.opcdefault THEN '' ELSE pg_catalog.format('%I.%I', ocn.nspname, oc.opcname) END,
       CASE WHEN r.rngcollation = 0 OR r.rngcollation = st.typcollation THEN ''
            ELSE pg_catalog.format('%I.%I', cn.nspname, co.collname) END,
       CASE WHEN r.rngsubdiff = 0 THEN ''
            ELSE pg_catalog.format('%I.%I', pn.nspname, p.proname) END,
       CASE WHEN mn.nspname = n.nspname AND mt.typname =
                 CASE WHEN pg_catalog.strpos(t.typname, 'range') > 0
                      THEN pg_catalog.regexp_replace(t.typname::text, 'range', 'multirange')
                      ELSE t.typname || '_multirange' END
            THEN '' ELSE pg_catalog.format('%I.%I', mn.nspname, mt.typname) END
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
JOIN pg_catalog.pg_range r ON r.rngtypid = t.oid
JOIN pg_catalog.pg_type st ON st.oid = r.rngsubtype
JOIN pg_catalog.pg_opclass oc ON oc.oid = r.rngsubopc
JOIN pg_catalog.pg_namespace ocn ON ocn.oid = oc.opcnamespace
LEFT JOIN pg_catalog.pg_collation co ON co.oid = r.rngcollation
LEFT JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace
LEFT JOIN pg_catalog.pg_proc p ON p.oid = r.rngsubdiff
LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace
JOIN pg_catalog.pg_type mt ON mt.oid = r.rngmultitypid
JOIN pg_catalog.pg_namespace mn ON mn.oid = mt.typnamespace
WHERE n.nspname = $1 AND t.typtype = 'r' AND )" PLM_NOT_EXTENSION_TYPE R"(
ORDER BY t.oid)";

// A domain's default that calls a function of the dump is recorded as a
// dependency of the domain itself: it is set once the routines exist.
constexpr std::string_view kDomainTypesSQL = R"(
SELECT t.oid::pg_catalog.int8, t.typname::text, pg_catalog.pg_get_userbyid(t.typowner)::text,
       pg_catalog.format_type(t.typbasetype, t.typtypmod), t.typnotnull, t.typdefault,
       CASE WHEN t.typcollation = 0 OR t.typcollation = bt.typcollation THEN ''
            ELSE pg_catalog.format('%I.%I', cn.nspname, co.collname) END,
       )" PLM_CALLS_DUMPED_FUNCTION("pg_catalog.pg_type", "t.oid") R"(
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
JOIN pg_catalog.pg_type bt ON bt.oid = t.typbasetype
LEFT JOIN pg_catalog.pg_collation co ON co.oid = t.typcollation
LEFT JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace
WHERE n.nspname = $1 AND t.typtype = 'd' AND )" PLM_NOT_EXTENSION_TYPE R"(
ORDER BY t.oid)";

// A constraint not validated may have rows against it, which the copy
// would refuse: it is added once they are in, as it was, NOT VALID.
constexpr std::string_view kDomainConstraintsSQL = R"(
SELECT k.contypid::pg_catalog.int8, k.conname::text, pg_catalog.pg_get_constraintdef(k.oid),
       NOT k.convalidated OR )" PLM_CALLS_DUMPED_FUNCTION("pg_catalog.pg_constraint", "k.oid") R"(
FROM pg_catalog.pg_constraint k
JOIN pg_catalog.pg_type t ON t.oid = k.contypid
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
WHERE n.nspname = $1 AND t.typtype = 'd' AND k.contype = 'c'
ORDER BY k.contypid, k.conname)";

// A composite type without attributes still has its row.
constexpr std::string_view kCompositeTypesSQL = R"(
SELECT t.oid::pg_catalog.int8, t.typname::text, pg_catalog.pg_get_userbyid(t.typowner)::text, a.attname::text,
       pg_catalog.format_type(a.atttypid, a.atttypmod),
       CASE WHEN COALESCE(a.attcollation, 0) = 0 OR a.attcollation = at.typcollation THEN ''
            ELSE pg_catalog.format('%I.%I', cn.nspname, co.collname) END
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
JOIN pg_catalog.pg_class c ON c.oid = t.typrelid AND c.relkind = 'c'
LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
LEFT JOIN pg_catalog.pg_type at ON at.oid = a.atttypid
LEFT JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation
LEFT JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace
WHERE n.nspname = $1 AND t.typtype = 'c' AND )" PLM_NOT_EXTENSION_TYPE R"(
ORDER BY t.oid, a.attnum)";

#undef PLM_NOT_EXTENSION_TYPE
#undef PLM_CALLS_DUMPED_FUNCTION

// Columns `first`, `first`+1, ... of `row` into `out...`.
template <class... T>
Status readTypeColumns(const pg::Row& row, int first, T&... out) {
  int col = first;
  // The comma fold below runs left to right, so outputs are filled in column order. After the
  // first failed read the rest are skipped, and `st` keeps that first error. With `first` = 3 and
  // three outputs, columns 3, 4 and 5 are read.
  Status st;
  ((st.ok() ? (void)(st = row.read(col++, out)) : (void)0), ...);
  return st;
}

// One type of the list, its text still being assembled.
struct typeEntry {
  // The catalogue oid cast to int8, since an oid is unsigned and its upper half does not fit a
  // signed 32-bit integer. It ties the rows of one type together and later finds its grants.
  int64_t oid = 0;
  // Kept raw as the catalogue has it; quoting happens where a statement is built.
  std::string name;
  std::string owner;
  // Finished labels, options or attribute lines without separators, in row order. It stays empty
  // for an enum without labels, a composite without attributes, and for domains, whose details are
  // kept in a map of their own.
  std::vector<std::string> parts;
};

// The rows of one list query, one entry per type in query order; `addRow`
// reads the rest of a row into its entry.
template <class AddRow>
Result<std::vector<typeEntry>> collectTypes(PostgreSQLNativeEngine& engine, const Context& ctx,
                                            std::string_view statement, std::string_view sql, const std::string& schema,
                                            std::string_view what, const AddRow& addRow) {
  // Dereferences `conn` without a test, so each caller checks it first. The schema is the query's
  // $1.
  Result<pg::Rows> rows = engine.queryPrepared(ctx, *engine.conn, statement, sql, schema);
  if (!rows.ok()) return base::errorf("query %s types: %w", what, rows.error());
  std::vector<typeEntry> entries;
  // Maps an oid to its position in `entries`. An index stays right when the vector grows, where a
  // pointer or reference would dangle.
  std::map<int64_t, size_t> at;
  for (const pg::Row& row : *rows) {
    int64_t oid = 0;
    std::string name, owner;
    // Columns 0 to 2 are oid, name and owner in all four list queries, which is why the `addRow`
    // callbacks start at column 3. A new list query has to keep this layout.
    if (Status st = readTypeColumns(row, 0, oid, name, owner); !st.ok()) {
      return base::errorf("scan %s row: %w", what, st.error());
    }
    // The size is taken before the push, so it equals the slot the new entry will get. For a known
    // oid, emplace changes nothing and returns the old slot. Rows with oids 5, 5, 9 give slots 0,
    // 0, 1 and two entries.
    auto [it, fresh] = at.emplace(oid, entries.size());
    if (fresh) entries.push_back(typeEntry{oid, std::move(name), std::move(owner), {}});
    // Runs for repeated rows as well as the first, which is how an enum gathers its labels. The
    // reference holds only for this call, as the next push may move the entries.
    if (Status st = addRow(row, entries[it->second]); !st.ok()) {
      return base::errorf("scan %s row: %w", what, st.error());
    }
  }
  return entries;
}

// Turns {"a", "b"} into "\n    a,\n    b\n", ready to stand between parentheses. An empty list
// would give a lone newline, so callers whose list can be empty write their own short form
// instead.
std::string joinIndented(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "\n    " : ",\n    ") + parts[i];
  return out + "\n";
}

}  // namespace

// The record of one type and, in a dump that writes post-data, its owner
// and access list.
Status PostgreSQLNativeEngine::appendTypeRecords(const Context& ctx, const std::string& schema, int64_t oid,
                                                 const std::string& name, const std::string& owner,
                                                 std::string_view keyword, std::string createSQL,
                                                 std::vector<DatabaseObject>& out) {
  DatabaseObject obj;
  obj.Name = name;
  obj.Type = kObjectType;
  obj.Schema = schema;
  // Loses nothing: PostgreSQL oids are 32 bits wide, and the wider type only carried the value
  // from the query.
  obj.OID = static_cast<uint32_t>(oid);
  obj.CreateSQL = std::move(createSQL);
  // The CREATE record goes in before the statements that alter the type, and it goes in for a
  // data-only dump too. Only the records after it depend on the configuration.
  out.push_back(std::move(obj));
  if (cfg.DataOnly) return Status();
  const std::string qualified = quotePGQualifiedName(schema, name);
  // Takes the raw name for the record, while the SQL text passed in already carries the quoted,
  // qualified one.
  auto post = [&](std::string sql) { out.push_back(postDataRecord(schema, name, std::move(sql))); };
  // NoOwner drops this statement alone; the grants below are still written. The keyword makes it
  // ALTER TYPE or ALTER DOMAIN.
  if (!cfg.NoOwner)
    post("ALTER " + std::string(keyword) + " " + qualified + " OWNER TO " + quotePGIdentifier(owner) + ";");
  Result<std::vector<std::string>> grants =
      objectGrantStatements(*this, ctx, AclCatalog::Type, oid, keyword, qualified);
  // By now `out` already holds this type's earlier records. The callers return the error instead
  // of their list, so a half-described type does not get out.
  if (!grants.ok()) return base::errorf("failed to get type privileges for %s.%s: %w", schema, name, grants.error());
  for (std::string& g : *grants) post(std::move(g));
  return Status();
}

Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getEnumTypes(const Context& ctx,
                                                                         const std::string& schema) {
  // Has to come before collectTypes, which dereferences the connection straight away.
  if (!conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(std::vector<typeEntry> entries,
                       collectTypes(*this, ctx, "ps_get_enum_types", kEnumTypesSQL, schema, "enum",
                                    [](const pg::Row& row, typeEntry& e) -> Status {
                                      // Null when the LEFT JOIN found no label. The row then only
                                      // creates the entry, and its parts stay empty.
                                      std::optional<std::string> label;
                                      PLM_TRY(readTypeColumns(row, 3, label));
                                      // Labels are string constants in CREATE TYPE, hence literal
                                      // quoting and not identifier quoting. Rows arrive by
                                      // enumsortorder, and the written order matters because it
                                      // defines how the enum's values compare.
                                      if (label) e.parts.push_back(quotePGLiteral(*label));
                                      return Status();
                                    }));
  std::vector<DatabaseObject> out;
  for (const typeEntry& e : entries) {
    std::string sql = "CREATE TYPE " + quotePGQualifiedName(schema, e.name) + " AS ENUM (";
    // Two labels a and b give "(\n    'a',\n    'b'\n);", no labels gives "();", which PostgreSQL
    // accepts.
    sql += e.parts.empty() ? ");\n" : joinIndented(e.parts) + ");\n";
    PLM_TRY(appendTypeRecords(ctx, schema, e.oid, e.name, e.owner, "TYPE", std::move(sql), out));
  }
  return out;
}

Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getRangeTypes(const Context& ctx,
                                                                          const std::string& schema) {
  if (!conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(std::vector<typeEntry> entries,
                       collectTypes(*this, ctx, "ps_get_range_types", kRangeTypesSQL, schema, "range",
                                    [](const pg::Row& row, typeEntry& e) -> Status {
                                      // Plain strings suffice because the query writes '' and not
                                      // null for an option that CREATE TYPE would choose by
                                      // itself.
                                      std::string subtype, opclass, collation, diff, multirange;
                                      PLM_TRY(readTypeColumns(row, 3, subtype, opclass, collation, diff, multirange));
                                      // Pushed for every range, so the parts are never empty and
                                      // the builder below needs no branch for an empty list.
                                      e.parts.push_back("subtype = " + subtype);
                                      if (!opclass.empty()) e.parts.push_back("subtype_opclass = " + opclass);
                                      if (!collation.empty()) e.parts.push_back("collation = " + collation);
                                      if (!diff.empty()) e.parts.push_back("subtype_diff = " + diff);
                                      // Empty when the name is the one the server would derive.
                                      // For a range `floatrange` that is `floatmultirange`, for
                                      // `span` it is `span_multirange`; another name or another
                                      // schema has to be spelled out.
                                      if (!multirange.empty())
                                        e.parts.push_back("multirange_type_name = " + multirange);
                                      return Status();
                                    }));
  std::vector<DatabaseObject> out;
  for (const typeEntry& e : entries) {
    std::string sql =
        "CREATE TYPE " + quotePGQualifiedName(schema, e.name) + " AS RANGE (" + joinIndented(e.parts) + ");\n";
    PLM_TRY(appendTypeRecords(ctx, schema, e.oid, e.name, e.owner, "TYPE", std::move(sql), out));
  }
  return out;
}

Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getDomainTypes(const Context& ctx,
                                                                           const std::string& schema) {
  // Checked here because the constraint query below uses the connection before collectTypes does.
  if (!conn) return base::errorf("metadata connection is not open");
  struct domainConstraint {
    // The definition is the server's full text, starting with CHECK and ending in NOT VALID where
    // that applies, so nothing is added to it later.
    std::string name, definition;
    // True when the constraint is not validated or calls a function of the dump; it then moves
    // from CREATE DOMAIN to a later ALTER DOMAIN.
    bool late = false;
  };
  // Keyed by the domain's oid, each list in name order. The query does not leave out domains of
  // extensions, but their lists are never used because no entry has their oid.
  std::map<int64_t, std::vector<domainConstraint>> constraints;
  {
    // The block ends the life of this result before collectTypes runs the next query on the same
    // connection.
    Result<pg::Rows> rows = queryPrepared(ctx, *conn, "ps_get_domain_constraints", kDomainConstraintsSQL, schema);
    if (!rows.ok()) return base::errorf("query domain types: %w", rows.error());
    for (const pg::Row& row : *rows) {
      int64_t oid = 0;
      domainConstraint c;
      if (Status st = row.scan(oid, c.name, c.definition, c.late); !st.ok()) {
        return base::errorf("scan domain row: %w", st.error());
      }
      constraints[oid].push_back(std::move(c));
    }
  }
  struct domainDetail {
    std::string base, collation;
    // `lateDefault` says that the default calls a function of the dump. It can only be true when
    // there is a default expression to depend on one.
    bool notNull = false, lateDefault = false;
    // Unset when the domain has no default, which keeps that case apart from any default text.
    std::optional<std::string> defaultExpr;
  };
  std::map<int64_t, domainDetail> details;
  PLM_ASSIGN_OR_RETURN(std::vector<typeEntry> entries,
                       collectTypes(*this, ctx, "ps_get_domain_types", kDomainTypesSQL, schema, "domain",
                                    [&details](const pg::Row& row, typeEntry& e) -> Status {
                                      // collectTypes has already set the oid when it calls this,
                                      // and the query gives one row per domain, so each detail is
                                      // filled once.
                                      domainDetail& d = details[e.oid];
                                      // The order of the arguments has to follow columns 3 to 7 of
                                      // the select list: base type, not-null flag, default,
                                      // collation, late flag.
                                      return readTypeColumns(row, 3, d.base, d.notNull, d.defaultExpr, d.collation,
                                                             d.lateDefault);
                                    }));
  std::vector<DatabaseObject> out;
  // Rows come in oid order, so a domain built on another one normally follows it.
  for (const typeEntry& e : entries) {
    const domainDetail& d = details[e.oid];
    const std::string qualified = quotePGQualifiedName(schema, e.name);
    std::string sql = "CREATE DOMAIN " + qualified + " AS " + d.base;
    if (!d.collation.empty()) sql += " COLLATE " + d.collation;
    // Without the second test a late default would be written here as well, and CREATE DOMAIN
    // would fail on a function that does not exist yet.
    if (d.defaultExpr && !d.lateDefault) sql += " DEFAULT " + *d.defaultExpr;
    if (d.notNull) sql += " NOT NULL";
    // Held back until the domain's own record is in `out`, since each of these statements alters
    // the domain.
    std::vector<std::string> later;
    // For a default `next_code()` defined in the dump, CREATE DOMAIN carries no DEFAULT and this
    // adds "ALTER DOMAIN ... SET DEFAULT next_code();".
    if (d.defaultExpr && d.lateDefault)
      later.push_back("ALTER DOMAIN " + qualified + " SET DEFAULT " + *d.defaultExpr + ";");
    // Indexing adds an empty list for a domain without constraints, so the loop does nothing for
    // it; this is also why the map cannot be const.
    for (const domainConstraint& c : constraints[e.oid]) {
      const std::string clause = "CONSTRAINT " + quotePGIdentifier(c.name) + " " + c.definition;
      if (c.late) {
        // ALTER DOMAIN ... ADD takes the NOT VALID that may end the definition, which CREATE
        // DOMAIN has no syntax for.
        later.push_back("ALTER DOMAIN " + qualified + " ADD " + clause + ";");
      } else {
        sql += " " + clause;
      }
    }
    PLM_TRY(appendTypeRecords(ctx, schema, e.oid, e.name, e.owner, "DOMAIN", sql + ";\n", out));
    // Rows already in a column of the domain are checked when the
    // constraint is added, so a data-only dump has nothing to add.
    if (cfg.DataOnly) continue;
    // These follow the owner and grant records, the default ahead of the constraints.
    for (std::string& stmt : later) out.push_back(postDataRecord(schema, e.name, std::move(stmt)));
  }
  return out;
}

Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getCompositeTypes(const Context& ctx,
                                                                              const std::string& schema) {
  if (!conn) return base::errorf("metadata connection is not open");
  PLM_ASSIGN_OR_RETURN(std::vector<typeEntry> entries,
                       collectTypes(*this, ctx, "ps_get_composite_types", kCompositeTypesSQL, schema, "composite",
                                    [](const pg::Row& row, typeEntry& e) -> Status {
                                      // Attribute and type are null together when the LEFT JOIN
                                      // found no attribute; the early return then leaves the entry
                                      // with empty parts.
                                      std::optional<std::string> attribute, type;
                                      std::optional<std::string> collation;
                                      PLM_TRY(readTypeColumns(row, 3, attribute, type, collation));
                                      if (!attribute || !type) return Status();
                                      std::string line = quotePGIdentifier(*attribute) + " " + *type;
                                      // Empty is the usual case: the attribute has no collation or
                                      // uses its type's own. Otherwise the text is already quoted
                                      // and qualified by the query.
                                      if (collation && !collation->empty()) line += " COLLATE " + *collation;
                                      // Attributes arrive by attnum, and that order has to be kept
                                      // because composite values are written by position, not by
                                      // name.
                                      e.parts.push_back(std::move(line));
                                      return Status();
                                    }));
  std::vector<DatabaseObject> out;
  for (const typeEntry& e : entries) {
    std::string sql = "CREATE TYPE " + quotePGQualifiedName(schema, e.name) + " AS (";
    // A composite without attributes becomes "AS ();", which is valid and still gives other
    // objects the type they refer to.
    sql += e.parts.empty() ? ");\n" : joinIndented(e.parts) + ");\n";
    PLM_TRY(appendTypeRecords(ctx, schema, e.oid, e.name, e.owner, "TYPE", std::move(sql), out));
  }
  return out;
}

}  // namespace pellomar::pkg::nativeengine
