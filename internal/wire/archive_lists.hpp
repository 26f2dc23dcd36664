// The console's lists of what it holds of a database's point-in-time
// archive: the WAL segments of a PostgreSQL database and the binlog files
// of a MySQL/MariaDB one, as JSON arrays of objects. One codec each, which
// the console and the agent share.
//
// The readers take what they can use: an element that is not an object is
// skipped, and a member that is absent or of another type stays at its
// default (a time that does not read as RFC 3339 stays unset), so a list
// with one odd element still serves the rest. What is not a JSON array is
// "answer is not an array"; what is not JSON is the parser's error. The
// callers judge the names. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

// One archived WAL segment.
struct walSegmentEntry {
  std::string archived_at;  // RFC 3339, whole seconds
  std::string lsn_end;
  std::string lsn_start;
  std::string segment_name;  // as stored; an element without one is skipped
  int64_t size_bytes = 0;
  uint64_t timeline = 0;
};
void writeJSON(platform::json::Writer& w, const walSegmentEntry& e);
void writeJSON(platform::json::Writer& w, const std::vector<walSegmentEntry>& list);
Result<std::vector<walSegmentEntry>> parseWALSegmentList(std::string_view bytes);

// One archived binlog file.
struct binlogFileEntry {
  std::string archived_at;  // RFC 3339, whole seconds
  std::string binlog_file;  // empty when the element names none
  int64_t file_seq = 0;
  std::optional<TimePoint> first_event_at;  // null when unknown
  std::string gtid_first;
  std::string gtid_last;
  std::optional<TimePoint> last_event_at;  // null when unknown
  int64_t size_bytes = 0;
};
void writeJSON(platform::json::Writer& w, const binlogFileEntry& e);
void writeJSON(platform::json::Writer& w, const std::vector<binlogFileEntry>& list);
Result<std::vector<binlogFileEntry>> parseBinlogFileList(std::string_view bytes);

// The body of an archive cleanup (WAL segments or binlog files): the
// database whose archive is pruned and the days of it the agent keeps.
struct archiveCleanupRequest {
  std::string database_id;
  int64_t retention_days = 0;
};
void writeJSON(platform::json::Writer& w, const archiveCleanupRequest& r);
// The most of a cleanup body the console reads (1 MiB).
inline constexpr size_t kArchiveCleanupBodyLimit = size_t{1} << 20;
// One object within kArchiveCleanupBodyLimit; an absent or null member is
// empty, or 0 (the route says it is required), a member of another type
// (a fraction included) an error.
Result<archiveCleanupRequest> decodeArchiveCleanupRequest(std::string_view body);

}  // namespace pellomar::wire
