// The newest transaction end in a WAL segment, read from its bytes as they
// pass, in one pass and a page of memory.
//
// A replay to a point in time stops before the first commit or abort
// record stamped after the target and fails when none follows, so the
// newest such stamp of the archived WAL bounds every target that can be
// reached. WALXactScanner walks the records of one 16 MiB segment of
// 8 KiB pages (the layout of PostgreSQL 9.5 on, little-endian) and keeps
// the newest stamp of its commit, commit-prepared, abort and
// abort-prepared records.
//
// It never reports a time the segment does not hold: bytes that are not
// this segment's WAL (a sealed upload, another segment's pages) leave it
// unread, and a page that does not continue the segment, the end of the
// written WAL or a switch record ends the walk with what was found before.
// A record it cannot take apart is passed over, which can only make the
// bound earlier.
//
// One scanner reads one upload; it is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/time.hpp"

namespace pellomar::pitr {

using platform::base::TimePoint;

// What was read of a segment's content: the fields XactScanned and
// LastXactAt of its index row.
struct WALXactReading {
  bool Scanned = false;
  std::optional<TimePoint> LastXactAt;
};

// The agent seals segments before it uploads them, so it reads them and
// tells the console in this header: the newest transaction end in RFC 3339
// (UTC, microseconds), or "none" for a segment that holds none. An upload
// without it (an older agent, a segment it could not read) is not read.
inline constexpr std::string_view kWALLastXactHeader = "X-WAL-Last-Xact-At";
// The header's value of a scanner that read its segment.
std::string FormatWALLastXact(const std::optional<TimePoint>& last);
// The reading a header value states; not scanned for a value that does
// not read (or is empty).
WALXactReading ParseWALLastXact(std::string_view value);

class WALXactScanner {
 public:
  // The segment's first LSN (from its name).
  explicit WALXactScanner(uint64_t segmentStart) : start_(segmentStart) {}

  // The next bytes of the segment, in order.
  void write(std::string_view data);

  // Whether the first page read as the header of this segment's WAL.
  bool read() const { return read_; }
  // The newest commit or abort stamp found; none when the segment holds
  // none (or was not read).
  std::optional<TimePoint> lastXactAt() const { return last_; }

 private:
  void page();
  void records(const unsigned char* p, size_t n);
  void record();

  uint64_t start_;
  std::string page_;
  uint64_t pages_ = 0;
  uint16_t magic_ = 0;
  bool read_ = false, done_ = false;
  // The record stream without page headers: its position, the bytes
  // still to pass over (a record's rest and its padding) and the head of
  // the record being read, of which `want_` bytes are needed.
  uint64_t pos_ = 0, skip_ = 0, recStart_ = 0, total_ = 0;
  std::string head_;
  size_t want_ = 4;
  std::optional<TimePoint> last_;
};

}  // namespace pellomar::pitr
