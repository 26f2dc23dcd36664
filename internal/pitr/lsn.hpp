// Log sequence numbers and WAL file names of PostgreSQL, and the walk that
// proves archived WAL runs without a gap from a base backup to a target.
//
// An LSN is an unsigned 64-bit number, written as two hexadecimal numbers
// around a slash ("%X/%08X" when written here). Every WAL file covers one
// aligned 16 MiB range; its 24-character name holds timeline, log and
// segment number. Comparisons are unsigned throughout.
//
// Pure functions without state; safe from any thread; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::pitr {

using platform::base::Result;
using platform::base::Status;
using platform::base::TimePoint;

inline constexpr uint64_t kWALSegmentSize = uint64_t{1} << 24;

// "invalid LSN %q" (the input as given), "parse LSN high bits %q: %w",
// "parse LSN low bits %q: %w". Surrounding white space is ignored.
Result<uint64_t> ParseLSN(std::string_view text);
// "%X/%08X" of the upper and lower 32 bits.
std::string formatLSN(uint64_t lsn);

struct WALSegmentInfo {
  std::string Name;
  uint32_t Timeline = 0;
  uint64_t Segment = 0;
  uint64_t LSNStart = 0;
  uint64_t LSNEnd = 0;  // the last byte, inclusive

  std::string LSNStartHex() const { return formatLSN(LSNStart); }
  std::string LSNEndHex() const { return formatLSN(LSNEnd); }
};

// "invalid WAL segment name length: %s", "parse timeline %s: %w", "parse log
// %s: %w", "parse segment %s: %w". Either letter case.
Result<WALSegmentInfo> ParseWALName(std::string_view name);

// One row of the WAL segment index (wal_segment_store.hpp).
struct WALSegmentRecord {
  platform::id::UUID ID, TenantID, DatabaseID;
  std::string SegmentName;
  uint64_t LSNStart = 0, LSNEnd = 0;
  uint32_t Timeline = 0;
  int64_t SizeBytes = 0;
  TimePoint ArchivedAt{};
  std::string StorageKey;
  TimePoint CreatedAt{};
  std::string SHA256;  // lowercase hex of the stored content; empty for rows older than the hash
  // Whether the content was read (wal_xact_scan.hpp: by the console, or by
  // the agent before it sealed it), and then the newest commit or abort
  // stamp in it (none: it holds none).
  bool XactScanned = false;
  std::optional<TimePoint> LastXactAt;

  std::string LSNStartHex() const { return formatLSN(LSNStart); }
  std::string LSNEndHex() const { return formatLSN(LSNEnd); }
  // The latest target a replay can reach inside this segment: a replay to
  // a time keeps every transaction ended at or before it, so the newest
  // one here; none when there is none. (The last one of an archive is
  // reached by replaying to its end, since no later one stops the replay.)
  // A segment that was never read has its archive time as the only bound.
  std::optional<TimePoint> RestorableUntil() const;
};

// The order in which a chain is walked: by start LSN, then by timeline
// from the newest, then by end LSN. A copy of pointers; `segments` must
// outlive it and stays unchanged.
std::vector<const WALSegmentRecord*> chainOrder(std::span<const WALSegmentRecord> segments);
// The same order of records held elsewhere.
std::vector<const WALSegmentRecord*> chainOrder(std::vector<const WALSegmentRecord*> segments);

// The reach of one unbroken chain of WAL from a starting LSN. The chain
// keeps the timeline of the last segment that extended it: after a
// promotion the abandoned lower timeline never continues it, so it cannot
// hide a gap of the new timeline.
class walChain {
 public:
  enum class Step { Skip, Gap, Extend };
  explicit walChain(uint64_t from) : reach_(from) {}
  // What `seg` does to the chain, taken in chainOrder; Extend moves the
  // reach to its end.
  Step offer(const WALSegmentRecord& seg);
  uint64_t reach() const { return reach_; }

 private:
  uint64_t reach_;
  uint32_t timeline_ = 0;  // 0: no segment has extended the chain yet
};

// Succeeds when the segments carry the chain from `from` (a base backup's
// end LSN) to `target`: "basebackup LSN is missing" for a zero `from`,
// "WAL gap after %s before segment %s starts at %s", "WAL coverage ends at
// %s before target %s".
Status ValidateContiguousWALCoverage(std::span<const WALSegmentRecord> segments, uint64_t from, uint64_t target);

}  // namespace pellomar::pitr
