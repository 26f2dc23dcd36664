/*
 * Builds catalogue and count queries for PostgreSQL and MySQL/MariaDB, runs them through the
 * database clients, and turns the text they print into checked numbers keyed by table. Query
 * output is split by lines() and its numeric fields go through parseSingleInt, so a malformed row
 * ends the call with an error instead of a partial result. Counting can be done for a whole
 * database at once, or in two steps: list the tables with their sizes, then pass a chosen subset
 * to the function that counts just those. The last two functions run no query; they compare source
 * figures with restored ones.
 */
#include "cmd/agent/verify/row_counts.hpp"

#include <cctype>

#include "cmd/agent/dbclient/query.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/row_count_manifest.hpp"
#include "pkg/nativeengine/mysql_engine.hpp"

namespace pellomar::agent::verify {

namespace text = platform::text;

namespace {

// A fragment to follow a select list, shared by the PostgreSQL queries that count, list or total
// the tables, so that they agree on which tables exist. Its LIKE patterns contain '%', so it has
// to reach strf as an argument and never as part of the format string.
constexpr std::string_view kUserBaseTables =
    "FROM information_schema.tables WHERE table_type = 'BASE TABLE' "
    "AND table_schema NOT IN ('pg_catalog', 'information_schema') "
    "AND table_schema NOT LIKE 'pg_toast%' AND table_schema NOT LIKE 'pg_temp_%'";

// Far below the longest argument Linux passes to a program (128 KiB).
constexpr size_t kArgumentBytes = 32 * 1024;

// Of each row's table_schema and table_name: both as hexadecimal UTF-8,
// and the table's own rows (ONLY: a dump's COPY of a table holds the
// table's own rows, never its partitions' or inheritance children's, and
// each of those is a table of its own here too).
constexpr std::string_view kPostgresEncodedRowCounts =
    "SELECT encode(convert_to(table_schema, 'UTF8'), 'hex') || '|' || "
    "encode(convert_to(table_name, 'UTF8'), 'hex') || '|' || "
    "(xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM ONLY %I.%I', table_schema, "
    "table_name), false, true, '')))[1]::text";

// The MySQL/MariaDB tables of the selected database that hold rows of
// their own: system-versioned tables are tables too (a dump writes their
// current rows), sequences and views are not.
constexpr std::string_view kMySQLRowTables =
    "FROM information_schema.tables WHERE table_schema = DATABASE() "
    "AND table_type IN ('BASE TABLE', 'SYSTEM VERSIONED')";

// Splits client output into trimmed, non-empty lines. The results are views into `out`, so the
// caller's string must outlive them. Because blank lines vanish, callers can join several outputs
// with extra newlines without harm.
std::vector<std::string_view> lines(std::string_view out) {
  std::vector<std::string_view> result;
  const std::string_view t = text::trim_space(out);
  size_t start = 0;
  // After the last line lf equals t.size(), so start becomes t.size() + 1 and ends the loop. The
  // emptiness test covers blank output, where start <= t.size() would hold at 0.
  while (start <= t.size() && !t.empty()) {
    size_t lf = t.find('\n', start);
    if (lf == std::string_view::npos) lf = t.size();
    const std::string_view line = text::trim_space(t.substr(start, lf - start));
    if (!line.empty()) result.push_back(line);
    start = lf + 1;
  }
  return result;
}

}  // namespace

// Scans an optional sign and then digits, and converts just that prefix: " 42 rows" gives 42.
// Negative numbers are parsed first and refused afterwards, so "-5" is reported as negative rather
// than as bad syntax. On success the result is therefore zero or more, which callers rely on when
// they use it as an index.
Result<int64_t> parseSingleInt(std::string_view in, std::string_view label) {
  const std::string_view t = text::trim_space(in);
  size_t end = 0;
  if (end < t.size() && (t[end] == '-' || t[end] == '+')) ++end;
  const size_t digitsAt = end;
  while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
  // No digit was consumed: the input was blank, a lone sign, or began with other text. An empty
  // field, as a client may print for NULL, thus becomes an error and not a count of 0.
  if (end == digitsAt) return errorf("parse %s %q: %w", label, in, Error("invalid syntax"));
  auto n = text::parse_int64(t.substr(0, end));
  if (!n.ok()) return errorf("parse %s %q: %w", label, in, n.error());
  if (*n < 0) return errorf("%s cannot be negative: %d", label, *n);
  return *n;
}

// For example "7075626c6963|7573657273|42" yields the key of schema public, table users, with 42
// rows. Hexadecimal digits can't contain '|' or a newline, so the first two bars are sure
// separators whatever characters the names hold. Blank output gives an empty map, not an error.
Result<rowCounts> parsePostgresEncodedRowCounts(std::string_view output, std::string_view label) {
  rowCounts counts;
  for (std::string_view line : lines(output)) {
    const size_t a = line.find('|');
    // When the first bar is missing, b takes npos from a, so the single test below covers both a
    // missing first and a missing second bar.
    const size_t b = a == std::string_view::npos ? a : line.find('|', a + 1);
    if (b == std::string_view::npos) return errorf("%s unexpected row count output: %q", label, line);
    auto schema = text::hex_decode(line.substr(0, a));
    if (!schema.ok()) return errorf("%s decode schema name %q: %w", label, line.substr(0, a), schema.error());
    auto table = text::hex_decode(line.substr(a + 1, b - a - 1));
    if (!table.ok()) return errorf("%s decode table name %q: %w", label, line.substr(a + 1, b - a - 1), table.error());
    if (schema->empty() || table->empty()) return errorf("%s empty schema/table name in output: %q", label, line);
    const std::string key = wire::postgresTableKey(*schema, *table);
    PLM_ASSIGN_OR_RETURN(int64_t rows, parseSingleInt(line.substr(b + 1),
                                                      strf("%s table %s row count", label, wire::formatTableKey(key))));
    counts[key] = rows;
  }
  return counts;
}

Result<rowCounts> postgresTableRowCountsWithMajor(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                  std::string_view database, int major) {
  const std::string sql = strf("%s %s ORDER BY table_schema, table_name", kPostgresEncodedRowCounts, kUserBaseTables);
  PLM_ASSIGN_OR_RETURN(std::string out, dbclient::psqlQueryWithMajor(ctx, env, database, sql, major));
  return parsePostgresEncodedRowCounts(out, "PostgreSQL table row counts");
}

Result<std::vector<postgresTableSize>> listPostgresBaseTableSizes(const Context& ctx,
                                                                  const dbclient::ToolEnvironment& env,
                                                                  std::string_view database, int major) {
  // The shared fragment sits in a subquery that yields (schema, name) pairs, which are matched
  // against pg_class to obtain the oid. A relation name is unique within its schema there, so a
  // pair matches at most one row.
  const std::string sql = strf(
      "SELECT c.oid, pg_relation_size(c.oid) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE (n.nspname, c.relname) IN (SELECT table_schema, table_name %s) ORDER BY n.nspname, c.relname",
      kUserBaseTables);
  PLM_ASSIGN_OR_RETURN(std::string out, dbclient::psqlQueryWithMajor(ctx, env, database, sql, major));
  std::vector<postgresTableSize> tables;
  for (std::string_view line : lines(out)) {
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos) return errorf("PostgreSQL table sizes unexpected output: %q", line);
    postgresTableSize t;
    PLM_ASSIGN_OR_RETURN(t.oid, parseSingleInt(line.substr(0, bar), "PostgreSQL table oid"));
    PLM_ASSIGN_OR_RETURN(t.bytes, parseSingleInt(line.substr(bar + 1), "PostgreSQL table size"));
    tables.push_back(t);
  }
  return tables;
}

// Applies no filter for user base tables, so the oids are expected to come from
// listPostgresBaseTableSizes. With no oids, no query runs and the map is empty.
Result<rowCounts> postgresRowCountsOf(const Context& ctx, const dbclient::ToolEnvironment& env,
                                      std::string_view database, int major, std::span<const int64_t> oids) {
  std::string out;
  for (size_t i = 0; i < oids.size();) {
    // The oids are numbers read back from the server; written as numbers
    // they cannot be more than an array of them, of as many as one
    // argument of the client holds.
    std::string list;
    // The size is tested before each append, so a list may pass the limit by one number, and each
    // round takes at least one oid, which guarantees progress. With five-digit oids, 5461 of them
    // make 32765 bytes, one more is still added, and the statement carries 5462.
    for (; i < oids.size() && list.size() < kArgumentBytes; ++i) {
      list += (list.empty() ? "" : ",") + std::to_string(oids[i]);
    }
    // The inner select renames its columns to table_schema and table_name, the names that the
    // shared select list refers to, so that list works here unchanged.
    const std::string sql = strf(
        "%s FROM (SELECT n.nspname AS table_schema, c.relname AS table_name FROM pg_class c JOIN pg_namespace n ON "
        "n.oid = c.relnamespace WHERE c.oid = ANY ('{%s}'::oid[])) t",
        kPostgresEncodedRowCounts, list);
    PLM_ASSIGN_OR_RETURN(std::string part, dbclient::psqlQueryWithMajor(ctx, env, database, sql, major));
    // The newline keeps the last row of one batch from running into the first row of the next;
    // surplus blank lines are dropped when the joined text is parsed.
    out += part + "\n";
  }
  return parsePostgresEncodedRowCounts(out, "PostgreSQL table row counts");
}

Result<int64_t> countPostgresBaseTablesWithMajor(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                 std::string_view database, int major) {
  PLM_ASSIGN_OR_RETURN(std::string out, dbclient::psqlQueryWithMajor(
                                            ctx, env, database, strf("SELECT count(*) %s", kUserBaseTables), major));
  return parseSingleInt(out, "PostgreSQL source table count");
}

// Names travel as HEX so that a tab, newline or outer space inside a name can't break or alter the
// line it is read from. MERGE and FEDERATED tables are listed here too.
Result<std::vector<std::string>> listMySQLBaseTables(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                     std::string_view database) {
  PLM_ASSIGN_OR_RETURN(
      std::string out,
      dbclient::mysqlQuery(ctx, env, database, strf("SELECT HEX(table_name) %s ORDER BY table_name", kMySQLRowTables)));
  std::vector<std::string> names;
  for (std::string_view line : lines(out)) {
    auto name = text::hex_decode(line);
    if (!name.ok()) return errorf("decode MySQL table name %q: %w", line, name.error());
    if (name->empty()) return errorf("empty MySQL table name in output: %q", line);
    names.push_back(std::move(*name));
  }
  return names;
}

Result<std::vector<mysqlTableSize>> listMySQLTableSizes(const Context& ctx, const dbclient::ToolEnvironment& env,
                                                        std::string_view database) {
  // A MERGE table shows the rows of the tables it unites, a FEDERATED one
  // those of another server's table; a dump writes none for either, so
  // their own count is none.
  std::string withoutOwnRows;
  // Builds a quoted list for IN, such as 'X', 'Y' for two engines X and Y. The engine list must
  // not be empty, since IN () is a syntax error in MySQL.
  for (std::string_view e : pkg::nativeengine::kMySQLEnginesWithoutOwnRows) {
    withoutOwnRows += (withoutOwnRows.empty() ? "'" : ", '") + std::string(e) + "'";
  }
  // COALESCE turns a NULL engine into an empty string so that the IN test yields 0 or 1 rather
  // than NULL, and a NULL data_length into 0 so that the size still parses.
  PLM_ASSIGN_OR_RETURN(std::string out,
                       dbclient::mysqlQuery(ctx, env, database,
                                            strf("SELECT HEX(table_name), UPPER(COALESCE(engine, '')) IN (%s), "
                                                 "COALESCE(data_length, 0) %s ORDER BY table_name",
                                                 withoutOwnRows, kMySQLRowTables)));
  std::vector<mysqlTableSize> tables;
  for (std::string_view line : lines(out)) {
    const size_t tab = line.find('\t');
    const size_t tab2 = tab == std::string_view::npos ? tab : line.find('\t', tab + 1);
    if (tab2 == std::string_view::npos) return errorf("unexpected MySQL table list output: %q", line);
    auto name = text::hex_decode(line.substr(0, tab));
    if (!name.ok()) return errorf("decode MySQL table name %q: %w", line.substr(0, tab), name.error());
    if (name->empty()) return errorf("empty MySQL table name in output: %q", line);
    mysqlTableSize t;
    t.name = std::move(*name);
    // The field answers "is the engine one without own rows", hence the inverted test:
    // "7573657273\t0\t16384" becomes table users with ownRows true and 16384 bytes.
    t.ownRows = text::trim_space(line.substr(tab + 1, tab2 - tab - 1)) != "1";
    // The label reads t.name, so the name has to be moved into t before this.
    PLM_ASSIGN_OR_RETURN(t.bytes, parseSingleInt(line.substr(tab2 + 1), "MySQL table " + t.name + " size"));
    tables.push_back(std::move(t));
  }
  return tables;
}

// Returns an entry for every table passed in, or an error. Tables without rows of their own get 0
// without being queried, so they still take part in later comparisons.
Result<rowCounts> mysqlRowCountsOf(const Context& ctx, const dbclient::ToolEnvironment& env, std::string_view database,
                                   std::span<const mysqlTableSize> tables) {
  rowCounts counts;
  // A statement of a branch per table, told apart by its position, for as
  // many tables as one argument of the client holds.
  std::string out;
  // i runs on across batches, so the position written into each branch is an index into the whole
  // of `tables`, and the joined output can be decoded in one pass.
  for (size_t i = 0; i < tables.size();) {
    std::string sql;
    for (; i < tables.size() && sql.size() < kArgumentBytes; ++i) {
      if (!tables[i].ownRows) {
        counts[tables[i].name] = 0;
        continue;
      }
      // With tables a, b and c where b has no own rows, the statement selects 0 with the count of
      // a, UNION ALL 2 with the count of c. The position identifies the row, so the order in which
      // the server returns the branches doesn't matter, and no table name has to be read back.
      sql += (sql.empty() ? "SELECT " : " UNION ALL SELECT ") + std::to_string(i) + ", COUNT(*) FROM " +
             dbclient::mysqlQuoteIdentifier(database) + "." + dbclient::mysqlQuoteIdentifier(tables[i].name);
    }
    // Reached when the remaining tables all lack rows of their own; there is nothing to send, and
    // i is already at the end.
    if (sql.empty()) continue;
    PLM_ASSIGN_OR_RETURN(std::string part, dbclient::mysqlQuery(ctx, env, database, sql));
    out += part + "\n";
  }
  for (std::string_view line : lines(out)) {
    const size_t tab = line.find('\t');
    // A line without a tab is turned into an error result so that the check below handles it
    // together with an unreadable or out-of-range position. Only the upper bound needs testing, as
    // parseSingleInt refuses negatives.
    auto at = tab == std::string_view::npos ? Result<int64_t>(Error("no count"))
                                            : parseSingleInt(line.substr(0, tab), "MySQL table position");
    if (!at.ok() || *at >= static_cast<int64_t>(tables.size())) {
      return errorf("unexpected MySQL row count output: %q", line);
    }
    const std::string& t = tables[static_cast<size_t>(*at)].name;
    PLM_ASSIGN_OR_RETURN(counts[t], parseSingleInt(line.substr(tab + 1), "MySQL table " + t + " row count"));
  }
  // Catches a branch whose row never came back, which would otherwise look like a table that
  // doesn't exist.
  for (const auto& t : tables) {
    if (!counts.contains(t.name)) return errorf("MySQL table %s row count missing in output", t.name);
  }
  return counts;
}

// Listing and counting are separate statements, so a table created between them is not in the
// result.
Result<rowCounts> mysqlTableRowCounts(const Context& ctx, const dbclient::ToolEnvironment& env,
                                      std::string_view database) {
  PLM_ASSIGN_OR_RETURN(std::vector<mysqlTableSize> tables, listMySQLTableSizes(ctx, env, database));
  return mysqlRowCountsOf(ctx, env, database, tables);
}

// Includes tables without rows of their own, matching mysqlTableRowCounts, which holds an entry of
// 0 for them.
Result<int64_t> countMySQLBaseTables(const Context& ctx, const dbclient::ToolEnvironment& env,
                                     std::string_view database) {
  PLM_ASSIGN_OR_RETURN(std::string out,
                       dbclient::mysqlQuery(ctx, env, database, strf("SELECT COUNT(*) %s", kMySQLRowTables)));
  return parseSingleInt(out, "MySQL source table count");
}

// Negative values are refused before the comparison; otherwise source=-1 and restored=-1 would
// pass as equal. Two zeros do pass.
Status assertTableCountCompleteness(std::string_view label, int64_t source, int64_t restored) {
  if (source < 0 || restored < 0) {
    return errorf("%s table count invalid: source=%d restored=%d", label, source, restored);
  }
  if (source != restored) return errorf("%s table count mismatch: source=%d restored=%d", label, source, restored);
  return Status();
}

// Stops at the first difference, in key order. The returned total is summed from the source, and
// by then equals the restored total because each pair has matched. Two empty maps succeed with 0.
Result<int64_t> assertTableRowCountsCompleteness(std::string_view label, const rowCounts& source,
                                                 const rowCounts& restored) {
  int64_t total = 0;
  for (const auto& [key, rows] : source) {
    auto it = restored.find(key);
    if (it == restored.end()) return errorf("%s restored database missing table %s", label, wire::formatTableKey(key));
    if (it->second != rows) {
      return errorf("%s table %s row count mismatch: source=%d restored=%d", label, wire::formatTableKey(key), rows,
                    it->second);
    }
    total += rows;
  }
  // The first loop looks up source keys only, so it can't notice extras: with source a=3 and
  // restored a=3, c=0, the totals agree and c is found only here.
  for (const auto& [key, rows] : restored) {
    if (!source.contains(key)) {
      return errorf("%s restored database has unexpected table %s", label, wire::formatTableKey(key));
    }
  }
  return total;
}

}  // namespace pellomar::agent::verify
