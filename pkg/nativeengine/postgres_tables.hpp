// What the PostgreSQL engine reads of one table from the catalogue, and the
// pure builders around it that are not members of PostgreSQLNativeEngine:
// the deferral of column defaults and the assembly of a CREATE TABLE text.
// The engine's own builders (column line, partition form, owner statement,
// COPY column list) live in postgres_table_sql.cpp beside these.
//
// Every catalogue name goes through quotePGIdentifier; texts the server
// renders (types from format_type, defaults, partition keys and bounds,
// collation names) are written as the server gives them. All functions
// here are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::pkg::nativeengine {

// One relation's place in the inheritance and partition tree.
struct pgTableInfo {
  std::string Schema;
  std::string Name;
  std::string RelKind;  // "r" ordinary table, "p" partitioned table
  bool IsPartition = false;
  // The first parent (by inhseqno); empty when the relation has none.
  std::string ParentSchema;
  std::string ParentName;
  // pg_get_partkeydef, e.g. "RANGE (created)"; empty when not partitioned.
  std::string PartitionKey;
  // The partition bound, e.g. "FOR VALUES FROM (1) TO (10)" or "DEFAULT";
  // empty when not a partition.
  std::string PartitionExpr;
};

// The identity of a column and the sequence behind it.
struct pgIdentity {
  bool Always = false;  // GENERATED ALWAYS, else BY DEFAULT
  std::string SequenceSchema;
  std::string SequenceName;
  std::string Start, Increment, MinValue, MaxValue, Cache;  // decimal texts
  bool Cycle = false;
};

// One column as the table's own definition holds it.
struct pgColumnInfo {
  std::string Name;
  // format_type(atttypid, atttypmod): keeps every modifier (bit(3),
  // timestamp(3) ...) and names arrays, domains and enums schema-qualified
  // when the session's search path is empty.
  std::string FormattedType;
  bool NotNull = false;
  std::optional<std::string> Default;  // pg_get_expr of the default
  // The default calls a function or draws from a sequence that the dump
  // itself creates, so it can only be set once those exist.
  bool DefaultNeedsDumpObjects = false;
  std::string Generated;             // attgenerated: "" or "s"
  std::string GenerationExpression;  // pg_get_expr of a generated column
  // format('%I.%I') of the column's collation when it differs from its
  // type's default, else empty.
  std::string Collation;
  std::optional<pgIdentity> Identity;
  // False for a column that only its parents define (INHERITS creates it).
  bool IsLocal = true;
  // For such a column: a parent already makes it NOT NULL, or already
  // gives it the same default.
  bool ParentNotNull = false;
  bool ParentHasDefault = false;
};

// A qualified relation name, for INHERITS lists.
struct pgRelationName {
  std::string Schema;
  std::string Name;
};

// Whether a column default draws from a sequence: "nextval(" in any case.
bool isNextvalDefault(const std::optional<std::string>& columnDefault);

// Whether a column is created without its default and gets it in
// post-data: a sequence default, or one that needs another object of the
// dump.
bool isDeferredDefault(const pgColumnInfo& column);

// "ALTER TABLE s.t ALTER COLUMN c SET DEFAULT <default>;"
std::string buildDeferredDefaultSQL(std::string_view schema, std::string_view table, std::string_view column,
                                    std::string_view columnDefault);

// The post-data statements that give an inherited column what its parents
// do not: the child's own NOT NULL and its own default.
std::vector<std::string> inheritedColumnChanges(std::string_view schema, std::string_view table,
                                                const pgColumnInfo& column);

// "CREATE TABLE s.t (\n<lines>\n)[ INHERITS (...)][ PARTITION BY ...];"
std::string assembleTableCreateSQL(const pgTableInfo& info, const std::vector<std::string>& columnLines,
                                   const std::vector<pgRelationName>& parents);

}  // namespace pellomar::pkg::nativeengine
