// The texts of a MySQL or MariaDB point-in-time restore: the target time,
// the GTID coordinates of the base dump and of the server after replay
// (MySQL GTID sets, MariaDB GTID positions), their normalised and SQL-quoted
// forms, the version rule for resetting a server's GTID state, the lines of
// the binlog decoder's text that the byte-offset start reads, and the rules
// that decide whether a replay reached its target.
//
// All pure; the restore's own steps use them on its task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::pitr {

// RFC 3339 with "Z" or an offset, fractions allowed; the claim's texts.
Result<TimePoint> parseMySQLRestoreTarget(std::string_view text);
// The instant at which the decoders stop for `target`: the whole second
// after the target's. mariadb-binlog and mysqlbinlog stop at the first
// event stamped at or after --stop-datetime and read it to the second, and
// events are stamped in whole seconds, so every event stamped at or before
// the target is replayed.
TimePoint mysqlStopInstant(TimePoint target);
// The decoders' --stop-datetime value: mysqlStopInstant in UTC,
// "YYYY-MM-DD HH:MM:SS".
std::string mysqlStopDatetime(TimePoint target);

// The statement that resets a server's binlogs and GTID state.
Result<std::string> mysqlResetGTIDStateSQL(std::string_view version);

// Domain → highest sequence; nullopt when the text is not a position (an
// empty text is one, without domains).
std::optional<std::map<uint64_t, uint64_t>> parseMariaDBGTIDPosition(std::string_view text);
bool looksLikeMariaDBGTIDSet(std::string_view text);
// Without spaces, tabs and line breaks; invalid UTF-8 becomes U+FFFD.
std::string mysqlRestoreNormalizeGTID(std::string_view text);
// Backslashes and single quotes doubled, for a literal between quotes.
std::string mysqlRestoreEscapeLiteral(std::string_view text);

// "# at <offset>" lines of the decoder's text.
std::optional<uint64_t> parseBinlogAtOffset(std::string_view line);
struct binlogGTID {
  uint64_t domain = 0;
  uint64_t sequence = 0;
};
// The first "GTID d-s-n" of a line.
std::optional<binlogGTID> parseBinlogGTIDHeader(std::string_view line);

Status validateMariaDBPositionalReplayProof(std::string_view base, size_t stagedFiles);
// Every domain of the base must have reached at least the base's sequence.
Status validateMariaDBPositionReached(std::string_view base, std::string_view after);

// An archived binlog as the list route gives it.
struct mysqlBinlogEntry {
  std::string file;
  int64_t seq = 0;
  std::optional<TimePoint> lastEventAt;
  std::string gtidFirst, gtidLast;  // single GTIDs; empty when not known
};
// The archive must hold an event at or after the target among the staged
// files, or the replay cannot have reached it.
Status mysqlRestoreTargetReached(const std::vector<mysqlBinlogEntry>& staged, TimePoint target);
// The files (in file_seq order) a replay to `target` from `base` reads:
// from the last one that ends in the base, or whose first transaction is
// in the base or right after it (the first file when the GTIDs do not
// tell), to the first whose last event stops the decoder (the last file
// when none does). `startsAtBase`: the first file ends in the base.
struct binlogReplayRange {
  size_t first = 0, last = 0;
  bool startsAtBase = false;
};
binlogReplayRange mysqlReplayRange(const std::vector<mysqlBinlogEntry>& staged, TimePoint target,
                                   std::string_view base);
// The staged files (in file_seq order) that the replay needs, from the one
// the base ends in (the first when the GTIDs do not tell) to the first that
// reaches the target, follow one another without a hole: each name carries
// its file_seq, the numbers run on by one, and where the index knows the
// GTIDs at the files' ends, no transaction of a server or domain is missing
// between two files or between the base and the archive. The console
// proved the same when it queued the job; the agent replays only what it
// checked itself.
Status mysqlRestoreChainContiguous(const std::vector<mysqlBinlogEntry>& staged, TimePoint target,
                                   std::string_view base);

}  // namespace pellomar::agent::pitr
