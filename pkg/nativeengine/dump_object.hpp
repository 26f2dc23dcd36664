// The record every catalogue reader of the PostgreSQL engine produces, one
// per statement of the dump, and the two quoting rules those readers use
// to put catalogue names and text values into SQL.
//
// A DatabaseObject is a plain value: it owns its strings and refers to
// nothing in the catalogue once it is built. The quoting functions are
// pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::pkg::nativeengine {

struct DatabaseObject {
  // The object's own name as the catalogue stores it; for a post-data
  // statement, the relation the statement belongs to.
  std::string Name;
  // One of the kinds below.
  std::string Type;
  // The schema the object lives in; for an extension the schema of its
  // objects; empty for a foreign server.
  std::string Schema;
  // The catalogue id, filled by the producers that know it.
  uint32_t OID = 0;
  // "v" or "m" for views and materialized views, otherwise empty.
  std::string RelKind;
  // Views and materialized views only: every view this one reads, as
  // schema + '\x1f' + name.
  std::vector<std::string> Dependencies;
  // The complete statement the dump writes; empty for "table_data".
  std::string CreateSQL;
  // Always empty.
  std::string DataSQL;
};

inline constexpr std::string_view kObjectSchema = "schema";
inline constexpr std::string_view kObjectExtension = "extension";
inline constexpr std::string_view kObjectForeignServer = "foreign_server";
inline constexpr std::string_view kObjectType = "type";
inline constexpr std::string_view kObjectSequence = "sequence";
inline constexpr std::string_view kObjectTable = "table";
inline constexpr std::string_view kObjectForeignTable = "foreign_table";
inline constexpr std::string_view kObjectView = "view";
inline constexpr std::string_view kObjectMaterializedView = "materialized_view";
inline constexpr std::string_view kObjectFunction = "function";
inline constexpr std::string_view kObjectProcedure = "procedure";
inline constexpr std::string_view kObjectTableData = "table_data";
inline constexpr std::string_view kObjectPostData = "post_data";

// The separator between schema and relation name in a view key.
inline constexpr char kViewKeySeparator = '\x1f';

// Where in the dump an object's statement goes: before the rows, as the
// rows of a table, or after all rows.
enum class DumpSection { PreData, Data, PostData };

// Every kind but "table_data" and "post_data" is pre-data, unknown kinds
// included.
constexpr DumpSection dumpSectionOf(std::string_view type) {
  if (type == kObjectTableData) return DumpSection::Data;
  if (type == kObjectPostData) return DumpSection::PostData;
  return DumpSection::PreData;
}

// Always double-quoted, inner double quotes doubled, nothing else changed:
// no case folding and no bare form, so a name reads back exactly as the
// catalogue holds it whatever its letters or keywords.
std::string quotePGIdentifier(std::string_view name);

// Schema and name, each by the identifier rule, joined by a dot.
std::string quotePGQualifiedName(std::string_view schema, std::string_view name);

// Single-quoted, inner single quotes doubled. Backslashes stay as they are:
// the dump turns standard_conforming_strings on before any literal.
std::string quotePGLiteral(std::string_view value);

// An order of the records 0..n-1 (n = prerequisites.size()) in which each
// comes after its prerequisites, given per record as indexes into the same
// list: breadth first from the records that need nothing, in list order,
// each record freed in the order its prerequisites were recorded. Records
// on a cycle, and those waiting on one, follow at the end in list order.
// Indexes out of range and a record naming itself are ignored.
std::vector<size_t> dependencyOrder(const std::vector<std::vector<size_t>>& prerequisites);

// A name as it may stand in an SQL comment line: each CR and LF becomes a
// blank, so a name can never end the comment and start a line of its own
// (which psql would read as a command on replay).
std::string commentSafeName(std::string_view name);

}  // namespace pellomar::pkg::nativeengine
