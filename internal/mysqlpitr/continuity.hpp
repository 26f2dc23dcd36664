// Whether a MySQL or MariaDB database can be restored to a point in time:
// a binlog file's place in the sequence, the span of time the archive
// covers (the restore window), and the two proofs that no file and no
// transaction is missing between a base backup and a target. All fail
// closed: where the archive cannot show the chain is whole, the answer is
// no, and the reason names the first missing file or transaction.
//
// Pure functions over the records; the lists they are given are copied
// before sorting, so the callers' order stays.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/mysqlpitr/records.hpp"

namespace pellomar::mysqlpitr {

using platform::base::Status;

// The number after the last "." of a binlog file name (mysql-bin.000042:
// 42), the one criterion of order and contiguity. "binlog file %q has no
// numeric .NNN suffix", "binlog file %q has non-numeric suffix %q: %w".
Result<int64_t> ParseBinlogFileSeq(std::string_view name);

// A single GTID "source:sequence" (the source lower-cased; a tagged one is
// "uuid:tag:5" with the source "uuid:tag"); none for ranges, MariaDB
// positions (0-1-100) and empty text.
struct singleGTID {
  std::string Source;
  int64_t Seq = 0;
};
std::optional<singleGTID> parseSingleGTID(std::string_view text);

// The highest sequence per source of an executed-GTID set, keyed by the
// lower-cased source; the intervals after a tag count for "source:tag".
// Holes inside the set are ignored; what does not parse is skipped.
std::map<std::string, int64_t> parseGTIDExecutedMaxima(std::string_view set);

// The span a database can be restored to, both ends inclusive; or the
// reason there is none (both instants then zero).
struct MySQLRestoreWindow {
  TimePoint Start{}, End{};
  std::string Reason;
  bool ok() const { return Reason.empty(); }
};

// The window of these base backups and archived files: it starts at the
// completion of the oldest usable base backup whose coordinate meets an
// archived file and ends at the latest end of the unbroken file chains
// that start at the usable base backups' coordinates, the newest last
// event time in them (a chain whose files carry none ends nowhere: "no
// binlog event times in archived segments"). A target inside a gap between
// two chains is left to the continuity proofs to refuse.
MySQLRestoreWindow ComputeMySQLPITRRestoreWindow(std::span<const MySQLBasebackup> basebackups,
                                                 std::span<const MySQLBinlogSegmentRecord> files);

// The unbroken chain of files from a base backup's coordinate: whether a
// file lies at or below it, and the newest last event from the last such
// file on up to the first missing file_seq (none where no file of the
// chain carries one).
struct binlogChain {
  bool Found = false;
  std::optional<TimePoint> End;
};

// The same window from the chains of the usable base backups' sequences,
// however they were found: `anyFiles` whether the database has a file at
// all, `chainAt` the chain from a sequence.
MySQLRestoreWindow windowFromChains(std::span<const MySQLBasebackup> basebackups, bool anyFiles,
                                    const std::function<binlogChain(int64_t)>& chainAt);

// A base backup that can anchor the window: uploaded, completed, with a
// GTID set and a binlog file whose sequence reads.
bool usableForWindow(const MySQLBasebackup& b);

// Every file from the one holding `base` to the one holding `target` is
// archived; else the first missing file_seq.
Status ValidateContiguousBinlogCoverage(std::span<const MySQLBinlogSegmentRecord> files, int64_t base, int64_t target);

// The GTIDs of the chain from the file holding `base` continue the base's
// executed set and run on from file to file up to `target`; else the first
// missing transactions. MariaDB positions are no single GTIDs and are not
// checked.
Status ValidateContiguousGTIDCoverage(std::span<const MySQLBinlogSegmentRecord> files, std::string_view baseSet,
                                      int64_t base, int64_t target);

// The sequences a restore is proven between: the base's binlog file (the
// lowest archived when it names none; its parse error otherwise) and the
// covering file's (the highest archived without one). `files` ascending
// and not empty.
struct restoreSequences {
  int64_t Base = 0, Target = 0;
};
Result<restoreSequences> chooseRestoreSequences(const MySQLBasebackup& base,
                                                std::span<const MySQLBinlogSegmentRecord> files,
                                                const MySQLBinlogSegmentRecord* covering);

}  // namespace pellomar::mysqlpitr
