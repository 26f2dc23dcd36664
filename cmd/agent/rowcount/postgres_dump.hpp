// Backup-time row counts of a PostgreSQL dump: a plain SQL file, or a
// custom archive read as SQL through pg_restore.
//
// The plain-SQL reader takes the tables from the CREATE TABLE and COPY
// lines and counts the data lines of each COPY block; INSERT statements
// are not counted, so a dump written with them gives 0 rows per table.
// Keys are schema, NUL, table (wire::postgresTableKey). The text is read
// line by line through one buffer: lines outside COPY blocks are kept up to
// 16 MiB (a longer one fails the read), data lines are never kept, so a row
// of any size costs no memory. Quoted identifiers may hold blanks, "(" and
// "." (pg_dump writes such names in double quotes).
//
// Everything here is safe to call from several threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::rowcount {

inline constexpr Sentinel ErrNoPostgresBaseline{"plain SQL dump contains no CREATE TABLE/COPY table baseline"};
inline constexpr size_t kPostgresDumpLineLimit = 16 << 20;
inline constexpr size_t kPostgresDumpBuffer = 1 << 20;
// How much of pg_restore's standard error an error quotes, after "...".
inline constexpr size_t kPgRestoreErrorTail = 400;

// Opens the file (its error as it is) and reads it.
Result<wire::backupRowCountManifest> capturePostgresPlainSQLDumpRowCountManifest(const std::string& path);
// Runs `pgRestore` with "--file=-" and the dump path, in the environment
// `env` (a child's whole environment), and reads its output
// as it streams; what is left after a parse failure is read away so the
// program can finish. A failed run (the context's end included, which stops
// the program) is "pg_restore --file=-: %w: %s" with the last 400 bytes of
// its standard error, and wins over a parse error.
Result<wire::backupRowCountManifest> capturePostgresCustomDumpRowCountManifest(const Context& ctx,
                                                                               const std::string& pgRestore,
                                                                               const std::string& dumpPath,
                                                                               const std::vector<std::string>& env);
// The same for an archive that is still being written: pg_restore reads it
// from its standard input, fed from `archive` (which ends when the archive
// does) on a task of its own. The archive's table of contents as first
// written, before pg_dump adds the data offsets, serves a reading from
// start to end just as well.
Result<wire::backupRowCountManifest> capturePostgresCustomDumpRowCountManifestFrom(const Context& ctx,
                                                                                   const std::string& pgRestore,
                                                                                   Reader& archive,
                                                                                   const std::vector<std::string>& env);

// The reading itself, through a buffer of `buffer` bytes.
Result<wire::backupRowCountManifest> parsePostgresPlainSQLRowCountManifest(Reader& text,
                                                                           size_t buffer = kPostgresDumpBuffer);

// The table reference of a line that begins with `prefix` exactly: the rest,
// trimmed, up to its first blank or "(" outside double quotes; none when
// that is empty or begins with "ONLY ".
std::optional<std::string_view> postgresDumpStatementTableRef(std::string_view line, std::string_view prefix);
// schema.table or table (schema "public"), split at dots outside double
// quotes, as a key.
Result<std::string> postgresDumpTableKey(std::string_view ref);
// One identifier part: as written, or the inside of its double quotes with
// doubled quotes made single.
Result<std::string> postgresDumpIdent(std::string_view part);

}  // namespace pellomar::agent::rowcount
