// Backup-time row counts of a PostgreSQL custom archive, read from the
// archive's own bytes as pg_dump writes them, with no program beside it.
//
// The archive must be uncompressed, as the agent has pg_dump write it
// (`--compress=0`): each table's data is then its COPY text in length-
// prefixed pieces, one line feed per row (a line feed inside a value is
// written as the two characters "\n"). The tables come from the archive's
// table of contents: every TABLE entry counts, with 0 rows until its data
// says otherwise, and each TABLE DATA entry's rows are given to the table
// its COPY statement names, as pg_restore's SQL text of the same archive
// gives them. Large objects and any other data are passed over. Keys are
// schema, NUL, table (wire::postgresTableKey).
//
// Archive versions whose layout this reader has not been written for, and
// compressed archives, are handed whole, from their first byte, to
// `otherwise` (e.g. a pg_restore that reads them as SQL); without it they
// are refused. A damaged or cut archive, a data block of an entry the table
// of contents does not hold, and a table whose data never came are errors,
// never a smaller count. Memory is one 256 KiB buffer plus the table of
// contents' names; values are never kept.
//
// Safe to call from several threads, each with its own reader.
#pragma once

#include <functional>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::rowcount {

using archiveFallback = std::function<Result<wire::backupRowCountManifest>(Reader& wholeArchive)>;

Result<wire::backupRowCountManifest> scanPostgresCustomArchiveRowCounts(Reader& archive,
                                                                        const archiveFallback& otherwise = nullptr);

}  // namespace pellomar::agent::rowcount
