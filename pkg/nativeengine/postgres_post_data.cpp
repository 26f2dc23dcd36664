// The table post-data of the PostgreSQL dump: indexes, constraints,
// triggers, row security and privileges, read per table inside the
// snapshot.
#include "pkg/nativeengine/postgres_post_data.hpp"

#include <cctype>
#include <optional>

#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/postgres_schema_catalogue.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// An index that a key or exclusion constraint of its own table names is
// made by that constraint. An index that only another table's foreign key
// names still needs its own statement. An index that belongs to an index
// of the partitioned parent names that parent.
constexpr CatalogueKind kIndexKind{"ps_get_schema_index_defs", R"(
SELECT c.oid::pg_catalog.int8, pg_catalog.pg_get_indexdef(i.indexrelid), ic.relname,
       COALESCE(pn.nspname, ''), COALESCE(pi.relname, '')
FROM pg_catalog.pg_index i
JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
JOIN pg_catalog.pg_class c ON c.oid = i.indrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_inherits inh ON inh.inhrelid = i.indexrelid
LEFT JOIN pg_catalog.pg_class pi ON pi.oid = inh.inhparent
LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid = pi.relnamespace
WHERE n.nspname = $1 AND @RELATION@
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k
                  WHERE k.conrelid = c.oid AND k.conindid = i.indexrelid AND k.contype IN ('p', 'u', 'x'))
ORDER BY c.oid, ic.relname)"};

// A constraint the table inherits (from a parent or a partitioned parent)
// comes back with the parent's own; constraint triggers are triggers, and
// NOT NULL goes with the column.
constexpr CatalogueKind kConstraintKind{"ps_get_schema_constraints", R"(
SELECT c.oid::pg_catalog.int8, k.conname, pg_catalog.pg_get_constraintdef(k.oid)
FROM pg_catalog.pg_constraint k
JOIN pg_catalog.pg_class c ON c.oid = k.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND @RELATION@
  AND k.conparentid = 0 AND k.conislocal AND k.contype NOT IN ('t', 'n')
ORDER BY c.oid, k.conname)"};

// A trigger cloned onto a partition comes back with its parent's.
constexpr CatalogueKind kTriggerKind{"ps_get_schema_trigger_defs", R"(
SELECT c.oid::pg_catalog.int8, pg_catalog.pg_get_triggerdef(t.oid, true)
FROM pg_catalog.pg_trigger t
JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND @RELATION@ AND NOT t.tgisinternal AND t.tgparentid = 0
ORDER BY c.oid, t.tgname)"};

// What a relation keeps beside its definition that a restore sets once
// its indexes and triggers exist: the replica identity where it differs
// from the default (tables and materialized views start with the
// default, every other kind with NOTHING), the index it is clustered on,
// and each trigger that does not fire in the default way, cloned ones on
// partitions included (the clone may differ from its parent's trigger;
// before version 15 the server marks clones internal). The triggers a
// key makes for itself are the coverage guard's.
constexpr CatalogueKind kSettingKind{"ps_get_schema_setting_defs", R"(
SELECT s.relid, s.what, s.mode, s.name FROM (
  SELECT c.oid::pg_catalog.int8 AS relid, 0 AS ord, 'replica identity'::text AS what, c.relreplident::text AS mode,
         COALESCE((SELECT ic.relname::text FROM pg_catalog.pg_index i
                   JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
                   WHERE i.indrelid = c.oid AND i.indisreplident ORDER BY ic.relname LIMIT 1), '') AS name
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = $1 AND @RELATION@ AND c.relkind IN ('r', 'p', 'm') AND c.relreplident <> 'd'
  UNION ALL
  SELECT c.oid::pg_catalog.int8, 1, 'cluster', '', ic.relname::text
  FROM pg_catalog.pg_index i
  JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
  JOIN pg_catalog.pg_class c ON c.oid = i.indrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = $1 AND @RELATION@ AND i.indisclustered
  UNION ALL
  SELECT c.oid::pg_catalog.int8, 2, 'trigger', t.tgenabled::text, t.tgname::text
  FROM pg_catalog.pg_trigger t
  JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = $1 AND @RELATION@ AND t.tgenabled <> 'O' AND (NOT t.tgisinternal OR t.tgconstraint = 0)
) s
ORDER BY s.relid, s.ord, s.name)"};

// Used by getRLSDefinitions when catalogueTable has no entry for the table. Unlike the
// CatalogueKind queries it names one relation directly, with the schema as $1 and the relation
// name as $2, a pair that is unique in pg_class and so gives at most one row.
constexpr std::string_view kRowSecuritySQL = R"(
SELECT c.relrowsecurity, c.relforcerowsecurity
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND c.relname = $2)";

// One row per policy and role, the roles in their stored order.
constexpr CatalogueKind kPolicyKind{"ps_get_schema_policy_defs", R"(
SELECT c.oid::pg_catalog.int8, p.policyname::text, p.permissive, COALESCE(p.cmd, ''), p.qual, p.with_check,
       r.role::text
FROM pg_catalog.pg_policies p
JOIN pg_catalog.pg_namespace n ON n.nspname = p.schemaname
JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = p.tablename
LEFT JOIN LATERAL pg_catalog.unnest(p.roles) WITH ORDINALITY r(role, ord) ON true
WHERE n.nspname = $1 AND @RELATION@
ORDER BY c.oid, p.policyname, r.ord)"};

// The relation's own access list, then each column's; a grantee of 0 is
// everyone, spelt as pg_policies does.
constexpr CatalogueKind kGrantKind{"ps_get_schema_grant_defs", R"(
SELECT g.relid, g.col, g.grantee, g.privilege_type, g.is_grantable FROM (
  SELECT c.oid::pg_catalog.int8 AS relid, 0 AS attnum, ''::text AS col, COALESCE(r.rolname::text, 'public') AS grantee, a.privilege_type, a.is_grantable
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a
  LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.grantee
  WHERE n.nspname = $1 AND @RELATION@ AND a.grantee <> c.relowner
  UNION ALL
  SELECT c.oid::pg_catalog.int8, at.attnum, at.attname::text, COALESCE(r.rolname::text, 'public'), a.privilege_type, a.is_grantable
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_catalog.pg_attribute at ON at.attrelid = c.oid AND at.attnum > 0 AND NOT at.attisdropped
  CROSS JOIN LATERAL pg_catalog.aclexplode(at.attacl) a
  LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.grantee
  WHERE n.nspname = $1 AND @RELATION@ AND a.grantee <> c.relowner
) g
ORDER BY g.relid, g.attnum, g.grantee, g.privilege_type)"};

// The stored list of one object beside the list it starts with: whether
// everyone lost a right they start with, then each entry that is not the
// owner's, marked when the object starts with it (one row of NULLs when
// there is none). `select` reads the list,
// the owner and the starting list of the object with the id $1.
std::string objectAclSQL(std::string_view select) {
  // The `select` text replaces %s, and o(acl, owner, start) names its columns by position, so it
  // must yield them in that order. A NULL list means the object still has its starting rights.
  // Without the IS NOT NULL test it would expand to no entries, and each right everyone starts
  // with would look lost.
  return platform::base::strf(R"(
SELECT (o.acl IS NOT NULL AND EXISTS (
          SELECT 1 FROM pg_catalog.aclexplode(o.start) d
          WHERE d.grantee = 0 AND NOT EXISTS (
            SELECT 1 FROM pg_catalog.aclexplode(o.acl) s WHERE s.grantee = 0 AND s.privilege_type = d.privilege_type))),
       g.grantee, g.privilege_type, g.is_grantable, g.from_start
FROM (%s) o(acl, owner, start)
LEFT JOIN LATERAL (
  SELECT COALESCE(r.rolname::text, 'public') AS grantee, a.privilege_type::text AS privilege_type, a.is_grantable,
         EXISTS (SELECT 1 FROM pg_catalog.aclexplode(o.start) st
                 WHERE st.grantee = a.grantee AND st.privilege_type = a.privilege_type
                   AND st.is_grantable = a.is_grantable) AS from_start
  FROM pg_catalog.aclexplode(o.acl) a LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.grantee
  WHERE a.grantee <> o.owner) g ON true
ORDER BY g.grantee, g.privilege_type)",
                              select);
}

// Sorts the output of the constraint getter into keys and checks on one side and foreign keys on
// the other. The pattern wants a space on both sides; the leading one is what
// getConstraintDefinitions puts between the constraint name and its definition.
bool isForeignKeyStatement(std::string_view sql) {
  std::string upper(sql);
  // toupper takes an int that must fit unsigned char, so a byte of a UTF-8 name, negative where
  // char is signed, has to be cast first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find(" FOREIGN KEY ") != std::string::npos;
}

// Recognises the second kind of statement getIndexDefinitions returns. The match is case-sensitive
// and tied to the exact wording built there, so the two must change together; a CREATE INDEX
// statement already fails the prefix test.
bool isIndexAttachStatement(std::string_view sql) {
  return sql.starts_with("ALTER INDEX ") && sql.find(" ATTACH PARTITION ") != std::string::npos;
}

// The values are positions in TablePostData::phases, and take() emits them in rising order, so
// this order is the restore order. Foreign keys come after the other constraints because the keys
// they refer to must exist. kFurther is the first of an open range: further getter g fills phase
// kFurther + g. The enum is unscoped so that its values index the vector directly.
enum Phase : size_t { kIndexes, kIndexAttaches, kConstraints, kForeignKeys, kFurther };

}  // namespace

// Flattens the phases into one list: phase 0 of every collected table, then phase 1, and so on,
// with the order of insertion kept inside a phase. The object is left empty, so a second call
// returns nothing until more is collected.
std::vector<DatabaseObject> TablePostData::take() {
  std::vector<DatabaseObject> out;
  for (auto& phase : phases) {
    for (DatabaseObject& obj : phase) out.push_back(std::move(obj));
  }
  // The records were moved from, so their contents can no longer be relied on. Dropping the phases
  // as well lets the next collect size them anew.
  phases.clear();
  return out;
}

// Asks each getter for each table and files the statements by phase, not by table, so a statement
// may depend on another table's earlier phase. Calls for several schemas can share one `into`; the
// further getters must then come in the same order each time, because phases are matched by
// position alone.
Status collectTablePostData(const Context& ctx, const std::string& schema, const std::vector<std::string>& tables,
                            const PostgreSQLNativeEngine::DefinitionGetter& indexGetter,
                            const PostgreSQLNativeEngine::DefinitionGetter& constraintGetter,
                            const std::vector<PostgreSQLNativeEngine::DefinitionGetter>& furtherGetters,
                            TablePostData& into) {
  // Gathers the whole schema aside first. Each early return below drops this object and leaves the
  // caller's unchanged.
  TablePostData mine;
  // Sized before the loops so that each index used below is in range, even for getters that return
  // nothing. With four further getters this makes 4 + 4 = 8 phases, numbered 0 to 7.
  mine.phases.resize(kFurther + furtherGetters.size());
  for (const std::string& table : tables) {
    Result<std::vector<std::string>> stmts = indexGetter(ctx, schema, table);
    if (!stmts.ok()) return base::errorf("failed to get index definitions for %s.%s: %w", schema, table, stmts.error());
    for (std::string& sql : *stmts) {
      // A partition's index joins its parent's once both exist.
      const Phase phase = isIndexAttachStatement(sql) ? kIndexAttaches : kIndexes;
      mine.phases[phase].push_back(postDataRecord(schema, table, std::move(sql)));
    }
  }
  // A separate pass over the tables; where a statement lands in the final order depends on its
  // phase, not on which pass read it.
  for (const std::string& table : tables) {
    Result<std::vector<std::string>> stmts = constraintGetter(ctx, schema, table);
    if (!stmts.ok()) {
      return base::errorf("failed to get constraint definitions for %s.%s: %w", schema, table, stmts.error());
    }
    for (std::string& sql : *stmts) {
      // A foreign key may point at a table later in the list. With tables a and b, where a refers
      // to b, filing by phase puts b's primary key (phase 2) ahead of a's foreign key (phase 3).
      const Phase phase = isForeignKeyStatement(sql) ? kForeignKeys : kConstraints;
      mine.phases[phase].push_back(postDataRecord(schema, table, std::move(sql)));
    }
  }
  // One phase per getter across all tables: the statements of getter 0 for the last table still
  // precede those of getter 1 for the first.
  for (size_t g = 0; g < furtherGetters.size(); ++g) {
    for (const std::string& table : tables) {
      Result<std::vector<std::string>> stmts = furtherGetters[g](ctx, schema, table);
      if (!stmts.ok()) {
        return base::errorf("failed to get post-data definitions for %s.%s: %w", schema, table, stmts.error());
      }
      for (std::string& sql : *stmts)
        mine.phases[kFurther + g].push_back(postDataRecord(schema, table, std::move(sql)));
    }
  }
  // Nothing of a failed schema reaches `into`.
  if (into.phases.size() < mine.phases.size()) into.phases.resize(mine.phases.size());
  // Appends phase to phase, so a second schema's indexes land beside the first schema's and ahead
  // of both schemas' constraints. That is what lets a foreign key cross schemas. The resize above
  // just grows `into`, so phases it already holds beyond this call's count are kept.
  for (size_t p = 0; p < mine.phases.size(); ++p) {
    for (DatabaseObject& obj : mine.phases[p]) into.phases[p].push_back(std::move(obj));
  }
  // Reached when every getter succeeded for every table, or when there were no tables to ask
  // about.
  return Status();
}

namespace {

using EngineGetter = Result<std::vector<std::string>> (PostgreSQLNativeEngine::*)(const Context&, const std::string&,
                                                                                  const std::string&);

// Turns a member function into the plain callable collectTablePostData expects. The engine is
// captured by reference, so the getter must not outlive it; the collectors here use theirs up
// within one call.
PostgreSQLNativeEngine::DefinitionGetter bindGetter(PostgreSQLNativeEngine& engine, EngineGetter g) {
  return [&engine, g](const Context& c, const std::string& s, const std::string& t) { return (engine.*g)(c, s, t); };
}

}  // namespace

// Fixes the order of the further phases: triggers 4, row security 5, grants 6, table settings 7.
// Settings must stay behind the indexes, constraints and triggers, because they name a replica
// identity or cluster index, possibly one made by a key constraint, and triggers whose firing
// state they change.
Status collectEngineTablePostData(PostgreSQLNativeEngine& engine, const Context& ctx, const std::string& schema,
                                  const std::vector<std::string>& tables, TablePostData& into) {
  using E = PostgreSQLNativeEngine;
  return collectTablePostData(
      ctx, schema, tables, bindGetter(engine, &E::getIndexDefinitions),
      bindGetter(engine, &E::getConstraintDefinitions),
      {bindGetter(engine, &E::getTriggerDefinitions), bindGetter(engine, &E::getRLSDefinitions),
       bindGetter(engine, &E::getGrantDefinitions), bindGetter(engine, &E::getTableSettingDefinitions)},
      into);
}

Status collectEngineForeignTablePostData(PostgreSQLNativeEngine& engine, const Context& ctx, const std::string& schema,
                                         const std::vector<std::string>& foreignTables, TablePostData& into) {
  using E = PostgreSQLNativeEngine;
  // Succeeds with no statements, so its phase stays empty but keeps its place. Removing the two
  // placeholders from the list below would move the settings from phase 7 to phase 5, ahead of the
  // triggers of other schemas collected into the same object.
  const E::DefinitionGetter none = [](const Context&, const std::string&, const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  // The same phases as the tables', so a trigger a foreign partition got
  // from its partitioned parent exists before its firing state is set.
  return collectTablePostData(
      ctx, schema, foreignTables, none, none,
      {bindGetter(engine, &E::getTriggerDefinitions), none, none, bindGetter(engine, &E::getTableSettingDefinitions)},
      into);
}

// Covers the tables of one schema and flattens at once. When foreign keys cross schemas, collect
// each schema into a shared TablePostData and call take() once at the end, since joining two
// finished lists would put the first schema's foreign keys before the second's keys.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::getTablePostDataObjects(
    const Context& ctx, const std::string& schema, const std::vector<std::string>& tables) {
  TablePostData post;
  PLM_TRY(collectEngineTablePostData(*this, ctx, schema, tables, post));
  return post.take();
}

// The same path as getTablePostDataObjects but with getters chosen by the caller, so the ordering
// by phase can be had without this engine's own catalogue reads. The position of a getter in
// furtherGetters decides its phase.
Result<std::vector<DatabaseObject>> PostgreSQLNativeEngine::buildTablePostDataObjects(
    const Context& ctx, const std::string& schema, const std::vector<std::string>& tables,
    const DefinitionGetter& indexGetter, const DefinitionGetter& constraintGetter,
    const std::vector<DefinitionGetter>& furtherGetters) {
  TablePostData post;
  PLM_TRY(collectTablePostData(ctx, schema, tables, indexGetter, constraintGetter, furtherGetters, post));
  return post.take();
}

// Returns the table's CREATE statements followed by its attach statements. pg_get_indexdef writes
// ON ONLY for an index on a partitioned table, so creating that index makes none on the
// partitions; each partition's index is created by its own statement and joined to the parent
// afterwards.
Result<std::vector<std::string>> PostgreSQLNativeEngine::getIndexDefinitions(const Context& ctx,
                                                                             const std::string& schema,
                                                                             const std::string& table) {
  PLM_ASSIGN_OR_RETURN(TableRows rows,
                       relationCatalogueRows(*this, ctx, kIndexKind, "ps_get_index_defs", schema, table));
  std::vector<std::string> creates;
  std::vector<std::string> attaches;
  for (const pg::Row& row : rows) {
    int64_t relid = 0;
    std::string def, name, parentSchema, parentName;
    // Columns are read by position, so this list has to match the select list of kIndexKind in
    // order and type. The relation id is scanned to fill its place and is not used further.
    PLM_TRY(row.scan(relid, def, name, parentSchema, parentName));
    creates.push_back(def + ";");
    // The query turns a missing parent into an empty name, which no real index can have. An index
    // d1_idx under parent d_idx gives, quoting aside, ALTER INDEX s.d_idx ATTACH PARTITION
    // s.d1_idx. The parent carries its own schema because a partition may live in another one; the
    // index itself shares its table's schema.
    if (!parentName.empty()) {
      attaches.push_back("ALTER INDEX " + quotePGQualifiedName(parentSchema, parentName) + " ATTACH PARTITION " +
                         quotePGQualifiedName(schema, name) + ";");
    }
  }
  // Kept behind the creates so the list also runs in order for a caller that uses it directly;
  // collectTablePostData later moves these to a phase of their own.
  for (std::string& a : attaches) creates.push_back(std::move(a));
  return creates;
}

// pg_get_constraintdef gives just the body, such as PRIMARY KEY (id), so the table and the
// constraint name are added around it here.
Result<std::vector<std::string>> PostgreSQLNativeEngine::getConstraintDefinitions(const Context& ctx,
                                                                                  const std::string& schema,
                                                                                  const std::string& table) {
  PLM_ASSIGN_OR_RETURN(TableRows rows,
                       relationCatalogueRows(*this, ctx, kConstraintKind, "ps_get_constraints", schema, table));
  std::vector<std::string> out;
  for (const pg::Row& row : rows) {
    int64_t relid = 0;
    std::string name, def;
    PLM_TRY(row.scan(relid, name, def));
    // The space before the body matters beyond syntax: isForeignKeyStatement looks for it in front
    // of FOREIGN KEY, and without it such a constraint would be filed with the keys.
    out.push_back("ALTER TABLE " + quotePGQualifiedName(schema, table) + " ADD CONSTRAINT " + quoteIdentifier(name) +
                  " " + def + ";");
  }
  return out;
}

// The definition text does not tell whether the trigger is disabled or limited to replica mode.
// That state comes from getTableSettingDefinitions, which must run after these statements.
Result<std::vector<std::string>> PostgreSQLNativeEngine::getTriggerDefinitions(const Context& ctx,
                                                                               const std::string& schema,
                                                                               const std::string& table) {
  PLM_ASSIGN_OR_RETURN(TableRows rows,
                       relationCatalogueRows(*this, ctx, kTriggerKind, "ps_get_trigger_defs", schema, table));
  std::vector<std::string> defs;
  for (const pg::Row& row : rows) {
    int64_t relid = 0;
    std::string def;
    PLM_TRY(row.scan(relid, def));
    // pg_get_triggerdef returns the statement without a semicolon.
    defs.push_back(ensureTrailingSQLTerminator(def));
  }
  return defs;
}

// Turns each row of kSettingKind into one ALTER TABLE, chosen by the text in `what`. The rows
// arrive as replica identity, then cluster, then triggers by name; a relation with default
// settings has no rows and gives an empty list.
Result<std::vector<std::string>> PostgreSQLNativeEngine::getTableSettingDefinitions(const Context& ctx,
                                                                                    const std::string& schema,
                                                                                    const std::string& table) {
  PLM_ASSIGN_OR_RETURN(TableRows rows,
                       relationCatalogueRows(*this, ctx, kSettingKind, "ps_get_setting_defs", schema, table));
  const std::string alter = "ALTER TABLE " + quotePGQualifiedName(schema, table);
  std::vector<std::string> out;
  for (const pg::Row& row : rows) {
    int64_t relid = 0;
    std::string what, mode, name;
    PLM_TRY(row.scan(relid, what, mode, name));
    // Mode f gives FULL, and i with an index name gives USING INDEX. The rest, n as well as i with
    // an empty name, gives NOTHING. The default mode d is filtered out by the query and does not
    // get here.
    if (what == "replica identity") {
      // An identity index that was dropped leaves the table replicating
      // like NOTHING, which is what it gets then.
      const std::string identity = mode == "f"                    ? "FULL"
                                   : mode == "i" && !name.empty() ? "USING INDEX " + quotePGIdentifier(name)
                                                                  : "NOTHING";
      out.push_back(alter + " REPLICA IDENTITY " + identity + ";");
    } else if (what == "cluster") {
      out.push_back(alter + " CLUSTER ON " + quotePGIdentifier(name) + ";");
    } else {
      // ONLY: on a partitioned table the change would reach the clones on
      // its partitions, which carry their own state.
      const std::string firing = mode == "D"   ? "DISABLE TRIGGER "
                                 : mode == "R" ? "ENABLE REPLICA TRIGGER "
                                 : mode == "A" ? "ENABLE ALWAYS TRIGGER "
                                               : "";
      // Fails the dump on a state it cannot express, instead of restoring a trigger that fires
      // differently from the source. The ordinary state O does not reach this point because the
      // query leaves it out.
      if (firing.empty()) {
        return base::errorf("trigger %s on %s.%s has an unknown firing state %q", name, schema, table, mode);
      }
      out.push_back("ALTER TABLE ONLY " + quotePGQualifiedName(schema, table) + " " + firing + quotePGIdentifier(name) +
                    ";");
    }
  }
  return out;
}

// Emits the table's row security switches first, then one CREATE POLICY for each policy. A table
// may have policies while row security is off, so they are read whatever the flags say.
Result<std::vector<std::string>> PostgreSQLNativeEngine::getRLSDefinitions(const Context& ctx,
                                                                           const std::string& schema,
                                                                           const std::string& table) {
  bool enabled = false, forced = false;
  // Uses the flags already held in the loaded catalogue when the table is there; otherwise one
  // query on the metadata connection reads them, which is why the connection is checked in that
  // branch alone.
  if (const pgSchemaTable* t = catalogueTable(*this, schema, table)) {
    enabled = t->rowSecurity;
    forced = t->forceRowSecurity;
  } else {
    if (!conn) return base::errorf("metadata connection is not open");
    PLM_ASSIGN_OR_RETURN(pg::Rows flags, conn->query(ctx, kRowSecuritySQL, schema, table));
    PLM_ASSIGN_OR_RETURN(pg::Row flag, flags.one());
    PLM_TRY(flag.scan(enabled, forced));
  }
  const std::string qualified = quotePGQualifiedName(schema, table);
  std::vector<std::string> out;
  // The two flags are independent in PostgreSQL: a table can be forced without being enabled, so
  // each gets its own statement.
  if (enabled) out.push_back("ALTER TABLE " + qualified + " ENABLE ROW LEVEL SECURITY;");
  if (forced) out.push_back("ALTER TABLE " + qualified + " FORCE ROW LEVEL SECURITY;");

  PLM_ASSIGN_OR_RETURN(TableRows rows,
                       relationCatalogueRows(*this, ctx, kPolicyKind, "ps_get_policy_defs", schema, table));
  struct Policy {
    std::string name, permissive, cmd;
    // pg_policies gives NULL where a policy has no such expression, and that must stay distinct
    // from a text so the clause can be left out.
    std::optional<std::string> qual, withCheck;
    std::vector<std::string> roles;
  };
  std::vector<Policy> policies;
  for (const pg::Row& row : rows) {
    Policy p;
    int64_t relid = 0;
    // NULL when the policy's role array gave no element; the left join then still returns the
    // policy itself. It is read apart from p because p may be moved away before the role is
    // stored.
    std::optional<std::string> role;
    PLM_TRY(row.scan(relid, p.name, p.permissive, p.cmd, p.qual, p.withCheck, role));
    // Folds the rows of one policy together. This relies on the query's order by policy name and
    // on names being unique within a table. Rows (p1, ann), (p1, bob), (p2, ann) become p1 with
    // ann and bob, then p2 with ann; unsorted rows would yield p1 twice.
    if (policies.empty() || policies.back().name != p.name) policies.push_back(std::move(p));
    if (role) policies.back().roles.push_back(std::move(*role));
  }
  for (const Policy& p : policies) {
    std::string sql = "CREATE POLICY " + quoteIdentifier(p.name) + " ON " + qualified;
    // The view spells these as the SQL keywords themselves, such as RESTRICTIVE or SELECT, so they
    // are added unquoted.
    if (!p.permissive.empty()) sql += " AS " + p.permissive;
    if (!p.cmd.empty()) sql += " FOR " + p.cmd;
    // Without a TO clause PostgreSQL applies the policy to PUBLIC.
    if (!p.roles.empty()) sql += " TO " + formatRoleList(p.roles);
    // The syntax demands parentheses around the expression, and an extra pair around one that
    // already has them does no harm.
    if (p.qual && !p.qual->empty()) sql += " USING (" + *p.qual + ")";
    if (p.withCheck && !p.withCheck->empty()) sql += " WITH CHECK (" + *p.withCheck + ")";
    out.push_back(sql + ";");
  }
  return out;
}

Result<std::vector<std::string>> PostgreSQLNativeEngine::getGrantDefinitions(const Context& ctx,
                                                                             const std::string& schema,
                                                                             const std::string& table) {
  return relationGrantStatements(*this, ctx, "TABLE", schema, table);
}

// Writes one GRANT per access list entry, the relation's own before those of its columns. The
// owner's entries are left out by the query. `keyword` goes into the statement as it stands, so it
// must be the object word GRANT accepts for this relation.
Result<std::vector<std::string>> relationGrantStatements(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                         std::string_view keyword, const std::string& schema,
                                                         const std::string& name) {
  PLM_ASSIGN_OR_RETURN(TableRows rows,
                       relationCatalogueRows(engine, ctx, kGrantKind, "ps_get_grant_defs", schema, name));
  std::vector<std::string> out;
  for (const pg::Row& row : rows) {
    int64_t relid = 0;
    std::string column, grantee, privilege;
    bool grantable = false;
    PLM_TRY(row.scan(relid, column, grantee, privilege, grantable));
    std::string sql = "GRANT " + privilege;
    // An empty column marks an entry of the relation's own list. SELECT on column c of s.t for ann
    // gives, quoting aside, GRANT SELECT (c) ON TABLE s.t TO ann.
    if (!column.empty()) sql += " (" + quotePGIdentifier(column) + ")";
    sql += " ON " + std::string(keyword) + " " + quotePGQualifiedName(schema, name) + " TO " +
           PostgreSQLNativeEngine::quoteRoleName(grantee);
    if (grantable) sql += " WITH GRANT OPTION";
    out.push_back(sql + ";");
  }
  return out;
}

// Each statement becomes a record of its own, filed under the table's name and not that of the
// index, constraint or trigger it creates.
DatabaseObject postDataRecord(const std::string& schema, const std::string& name, std::string sql) {
  DatabaseObject obj;
  obj.Name = name;
  obj.Type = kObjectPostData;
  obj.Schema = schema;
  obj.CreateSQL = std::move(sql);
  return obj;
}

// Writes the statements that bring a newly created object from its starting rights to the stored
// ones, so an object with unchanged rights gives an empty list. `target` is inserted as given; the
// caller must already have quoted it and, for a routine, added its argument types.
Result<std::vector<std::string>> objectGrantStatements(PostgreSQLNativeEngine& engine, const Context& ctx,
                                                       AclCatalog catalog, int64_t oid, std::string_view keyword,
                                                       std::string_view target) {
  if (!engine.conn) return base::errorf("metadata connection is not open");
  // "public" starts, in every new database, with USAGE for everyone too.
  struct aclQuery {
    std::string_view statement;
    std::string sql;
  };
  // Built once, on the first call, and shared afterwards. The entries must stand in the order of
  // the AclCatalog enumerators, because the enumerator's value is used as the index; a new
  // catalogue needs both. Each statement name belongs to a single SQL text, as a prepared
  // statement requires.
  static const aclQuery queries[] = {
      {"ps_get_type_acl", objectAclSQL("SELECT typacl, typowner, pg_catalog.acldefault('T', typowner) "
                                       "FROM pg_catalog.pg_type WHERE oid = $1::pg_catalog.int8::pg_catalog.oid")},
      {"ps_get_routine_acl", objectAclSQL("SELECT proacl, proowner, pg_catalog.acldefault('f', proowner) "
                                          "FROM pg_catalog.pg_proc WHERE oid = $1::pg_catalog.int8::pg_catalog.oid")},
      {"ps_get_schema_acl",
       objectAclSQL("SELECT nspacl, nspowner, CASE WHEN nspname = 'public' THEN pg_catalog.acldefault('n', nspowner) "
                    "|| pg_catalog.makeaclitem(0, nspowner, 'USAGE', false) ELSE pg_catalog.acldefault('n', nspowner) "
                    "END FROM pg_catalog.pg_namespace WHERE oid = $1::pg_catalog.int8::pg_catalog.oid")},
      {"ps_get_server_acl", objectAclSQL("SELECT srvacl, srvowner, pg_catalog.acldefault('S', srvowner) "
                                         "FROM pg_catalog.pg_foreign_server "
                                         "WHERE oid = $1::pg_catalog.int8::pg_catalog.oid")},
  };
  const aclQuery& q = queries[static_cast<int>(catalog)];
  // An object that exists yields at least one row, thanks to the left join in objectAclSQL; an id
  // that matches nothing yields none, and the result is then empty.
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, engine.queryPrepared(ctx, *engine.conn, q.statement, q.sql, oid));
  std::vector<std::string> out;
  const std::string on = " ON " + std::string(keyword) + " " + std::string(target);
  for (int i = 0; i < rows.size(); ++i) {
    bool revokePublic = false;
    std::optional<std::string> grantee, privilege;
    std::optional<bool> grantable, fromStart;
    PLM_TRY(rows[i].scan(revokePublic, grantee, privilege, grantable, fromStart));
    // The flag describes the whole object and repeats on every row, so it is acted on once. It has
    // to precede the grants, or it would take back those made to PUBLIC below.
    if (i == 0 && revokePublic) out.push_back("REVOKE ALL" + on + " FROM PUBLIC;");
    // The row of NULLs, from a list with no entries besides the owner's. The check comes after the
    // REVOKE because such an object may still have lost its rights for everyone.
    if (!grantee || !privilege) continue;
    // The restored object starts with it too, unless the REVOKE above took
    // it away again.
    if (fromStart.value_or(false) && !(revokePublic && *grantee == "public")) continue;
    // What is left differs from the start. If schema "public" stores USAGE and CREATE for
    // everyone, USAGE is skipped as a starting right and just GRANT CREATE is written. Had
    // everyone lost USAGE but kept CREATE, the REVOKE would come first and GRANT CREATE after it.
    std::string sql = "GRANT " + *privilege + on + " TO " + PostgreSQLNativeEngine::quoteRoleName(*grantee);
    if (grantable.value_or(false)) sql += " WITH GRANT OPTION";
    out.push_back(sql + ";");
  }
  return out;
}

// Roles named "PUBLIC" or "Public" may exist; granting to them must not
// become a grant to everyone. No role may be named "public", which is how
// the catalogue spells the everyone entry.
std::string PostgreSQLNativeEngine::quoteRoleName(std::string_view role) {
  // The comparison is exact: a role called Public goes on to be quoted as an ordinary name, while
  // the bare keyword written here means everyone.
  if (role == "public") return "PUBLIC";
  return quotePGIdentifier(role);
}

// Joins the names with commas in the order given. An empty list gives an empty string, so the
// caller must leave out the TO keyword as well, as getRLSDefinitions does.
std::string PostgreSQLNativeEngine::formatRoleList(const std::vector<std::string>& roles) {
  std::string out;
  for (const std::string& r : roles) {
    if (!out.empty()) out += ", ";
    out += quoteRoleName(r);
  }
  return out;
}

// Looks past trailing blanks to decide. Text that already ends in a semicolon comes back
// unchanged, blanks included; otherwise the blanks are dropped and one is added, so "x \n" becomes
// "x;". Empty or blank input gives a lone ";".
std::string ensureTrailingSQLTerminator(std::string_view sql) {
  std::string_view t = sql;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  if (!t.empty() && t.back() == ';') return std::string(sql);
  return std::string(t) + ";";
}

// Collects the quoted text that follows each nextval( call, in order of appearance and with
// duplicates kept. For nextval('s') the call starts at 0, the quotes are at 8 and 10, the result
// is s and the search goes on from 11.
std::vector<std::string> extractNextvalReferences(std::string_view sql) {
  constexpr std::string_view kCall = "nextval(";
  std::vector<std::string> refs;
  size_t at = 0;
  for (;;) {
    size_t found = std::string_view::npos;
    // Written as a sum because the lengths are unsigned: subtracting the 8 characters of the call
    // from a shorter text would wrap to a huge bound.
    for (size_t i = at; i + kCall.size() <= sql.size(); ++i) {
      size_t k = 0;
      // The text is lowered one character at a time and kCall is lower case already, so NEXTVAL(
      // matches too. No copy is made, and the positions stay those of the original.
      while (k < kCall.size() &&
             std::tolower(static_cast<unsigned char>(sql[i + k])) == static_cast<unsigned char>(kCall[k])) {
        ++k;
      }
      if (k == kCall.size()) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) break;
    const size_t open = sql.find('\'', found + kCall.size());
    // With no opening or closing quote left, no further reference can be read; the ones found so
    // far are still returned.
    if (open == std::string_view::npos) break;
    const size_t close = sql.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    refs.emplace_back(sql.substr(open + 1, close - open - 1));
    // Resumes past the closing quote, so each round moves forward and the loop ends.
    at = close + 1;
  }
  return refs;
}

}  // namespace pellomar::pkg::nativeengine
