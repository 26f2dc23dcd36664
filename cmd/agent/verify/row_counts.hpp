// Row counts at restore time and their comparison with the backup-time
// manifest (wire::backupRowCountManifest): the user base tables of a
// PostgreSQL database or a MySQL/MariaDB schema, counted live through the
// engines' clients, and the rules by which a restore matches its backup.
//
// PostgreSQL keys are schema, NUL, table; MySQL keys the bare table name.
// User base tables are those of information_schema.tables with type BASE
// TABLE outside pg_catalog, information_schema, pg_toast% and pg_temp_%.
// Every count is exact (count(*)) and holds a table's own rows only, as
// its COPY in a dump does: a partitioned parent has none, an inheritance
// parent its own without its children's. Safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::verify {

using rowCounts = std::map<std::string, int64_t>;

// One statement for every table: schema and table name as hexadecimal
// UTF-8, and the count.
Result<rowCounts> postgresTableRowCountsWithMajor(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                  std::string_view database, int major);
Result<int64_t> countPostgresBaseTablesWithMajor(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                 std::string_view database, int major);

// The same tables by oid, each with the bytes of its main fork (what a
// count reads), in the order of their names.
struct postgresTableSize {
  int64_t oid = 0;
  int64_t bytes = 0;
};
Result<std::vector<postgresTableSize>> listPostgresBaseTableSizes(const Context& ctx,
                                                                  const dbclient::ToolEnvironment& env,
                                                                  std::string_view database, int major);
// The counts of the tables `oids` alone, keyed and worded as
// postgresTableRowCountsWithMajor's; an oid that names no table is left
// out.
Result<rowCounts> postgresRowCountsOf(const Context& ctx, const dbclient::ToolEnvironment& env,
                                      std::string_view database, int major, std::span<const int64_t> oids);

// The base tables of the schema in name order; a COUNT(*) of each table,
// but none of a MERGE table, whose own rows are none.
Result<std::vector<std::string>> listMySQLBaseTables(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                     std::string_view database);
// Those tables with their data's bytes as the server estimates them, and
// whether they hold rows of their own (not a MERGE or FEDERATED table).
struct mysqlTableSize {
  std::string name;
  int64_t bytes = 0;
  bool ownRows = true;
};
Result<std::vector<mysqlTableSize>> listMySQLTableSizes(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                        std::string_view database);
// The counts of `tables` alone, in one statement.
Result<rowCounts> mysqlRowCountsOf(const Context& ctx, const dbclient::ToolEnvironment& env, std::string_view database,
                                   std::span<const mysqlTableSize> tables);
Result<rowCounts> mysqlTableRowCounts(const Context& ctx, const dbclient::ToolEnvironment& env,
                                      std::string_view database);
Result<int64_t> countMySQLBaseTables(const Context& ctx, const dbclient::ToolEnvironment& env,
                                     std::string_view database);

// Lines "<hex schema>|<hex table>|<count>": "%s unexpected row count
// output: %q", "%s decode schema name %q: %w", "%s decode table name %q:
// %w", "%s empty schema/table name in output: %q", and parseSingleInt's
// errors for the count; a later line of a key replaces an earlier one.
Result<rowCounts> parsePostgresEncodedRowCounts(std::string_view output, std::string_view label);

// The decimal integer at the start of the trimmed text (anything after it
// is ignored): "parse %s %q: %w", "%s cannot be negative: %d".
Result<int64_t> parseSingleInt(std::string_view text, std::string_view label);

// "%s table count invalid: source=%d restored=%d", "%s table count
// mismatch: source=%d restored=%d".
Status assertTableCountCompleteness(std::string_view label, int64_t source, int64_t restored);
// Every source table restored with its rows, and nothing else: "%s
// restored database missing table %s", "%s table %s row count mismatch:
// source=%d restored=%d" (both before) "%s restored database has
// unexpected table %s". The total of the rows.
Result<int64_t> assertTableRowCountsCompleteness(std::string_view label, const rowCounts& source,
                                                 const rowCounts& restored);

}  // namespace pellomar::agent::verify
