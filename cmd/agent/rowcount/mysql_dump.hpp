// Backup-time row counts of a MySQL or MariaDB logical dump.
//
// captureMySQLDumpRowCountManifest reads a finished dump (plain, gzip or
// zstd, see dump_reader.hpp) once and counts, per table, the rows its
// INSERT statements carry; tables created without rows count 0, views are
// left out. It is a scanner for the statement shapes that mysqldump,
// mariadb-dump and the native engine write, not an SQL parser: INSERT data
// is walked byte by byte through a 1 MiB buffer and never held as a line,
// other lines are kept up to 8 MiB (the rest of a longer one is passed
// over), and only the first 512 bytes of a statement are looked at to
// recognise an INSERT. Memory is bounded by that and by the table and
// view names.
//
// Keys are bare table names as the dump writes them (no schema, no
// backquotes; a doubled backquote stands for one); tables of one name in
// two schemas share a key.
//
// The text helpers below are pure functions over one line or statement
// head; the single-database scope check reuses the keyword cutter and the
// identifier readers. Everything here is safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/rowcount/dump_source.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::rowcount {

inline constexpr Sentinel ErrUnterminatedInsert{"unterminated INSERT statement"};
inline constexpr Sentinel ErrNoMySQLBaseline{"mysql dump contains no CREATE TABLE baseline"};

inline constexpr size_t kMySQLDumpBuffer = 1 << 20;
inline constexpr size_t kMySQLDumpStatementHead = 512;
inline constexpr size_t kMySQLDumpLineKept = 8 << 20;

// Opens the dump with openMySQLDumpReader (its error unchanged) and scans
// it; the reader is closed on every way out.
Result<wire::backupRowCountManifest> captureMySQLDumpRowCountManifest(const std::string& path);
// The scan over the dump's plain text, through a buffer of `buffer` bytes
// (at least kMySQLDumpStatementHead).
Result<wire::backupRowCountManifest> scanMySQLDumpRowCounts(Reader& text, size_t buffer = kMySQLDumpBuffer);

// One line: up to and including the next line feed, at most
// kMySQLDumpLineKept bytes of it kept, the run of carriage returns and line
// feeds at its end removed. True when the input ended (a last line without
// a line feed comes with it; after that the line is empty).
Result<bool> mysqlDumpReadLine(dumpSource& src, std::string& line);

// An INSERT at the head of a statement (at most kMySQLDumpStatementHead
// bytes): "INSERT INTO " in any case, a table reference, and "VALUES" in
// any case later in the head. `length` runs to the end of that "VALUES".
struct insertHead {
  std::string table;
  size_t length = 0;
};
std::optional<insertHead> mysqlDumpPeekInsertTable(std::string_view head);
// The row groups of one INSERT after its "VALUES", up to and including the
// ";" that ends it at depth 0, or to the end of the input after at least
// one complete group; ErrUnterminatedInsert when the input ends inside a
// group or a quoted run or before the first group.
Result<int64_t> mysqlDumpCountInsertTuples(dumpSource& src);

// "DELIMITER x" (two fields, the first in any case): x.
std::optional<std::string> mysqlDumpDelimiter(std::string_view line);
// CREATE TABLE [IF NOT EXISTS] <table reference>, the line beginning with
// CREATE after blanks.
std::optional<std::string> mysqlDumpCreateTableName(std::string_view line);
// A view: named after "FOR VIEW " in a "--" comment line, or by the first
// "VIEW " of another line when an identifier and AS follow it.
std::optional<std::string> mysqlDumpViewName(std::string_view line);

// After leading blanks, each keyword in turn in any case, each followed by
// at least one blank (the blanks are passed over): the rest of the text.
std::optional<std::string_view> mysqlDumpCutKeywords(std::string_view text,
                                                     std::initializer_list<std::string_view> keywords);
// An identifier after leading blanks: backquoted (a doubled backquote is
// one; empty or unclosed is none) or bare up to a blank, "(", "." or ";".
// `end` is the position just after it.
struct identifier {
  std::string name;
  size_t end = 0;
};
std::optional<identifier> mysqlDumpLeadingIdent(std::string_view text);
// An identifier, or schema "." identifier of which the second is taken.
std::optional<identifier> mysqlDumpLeadingTableRef(std::string_view text);

}  // namespace pellomar::agent::rowcount
