/*
 * Cuts a stream of WAL bytes into pages, strips the page headers and walks the records behind
 * them, keeping the largest transaction-end stamp. Bytes flow from write() through page() and
 * records() to record(), and because each stage keeps its state in the scanner, a chunk, page or
 * record may break off anywhere. Chunks must arrive in order from the segment's first byte, since
 * page addresses are checked against the count of pages so far. Once done_ is set, further input
 * is dropped and the stamp found so far stands. Two free functions turn the result into header
 * text and back.
 */
#include "internal/pitr/wal_xact_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/pitr/lsn.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::pitr {

namespace {

constexpr size_t kPageSize = 8192;
constexpr size_t kShortHeader = 24, kLongHeader = 40;
constexpr uint16_t kLongHeaderFlag = 0x0002, kContinuesFlag = 0x0001;
// Page magics of 9.5 (the record layout read here) and every later major
// version so far.
constexpr uint16_t kOldestMagic = 0xD087, kMagicLimit = 0xD200;
constexpr size_t kRecordHeader = 24;
// Enough of a record for a transaction end's stamp behind the optional
// origin and top-level xid and the main data header.
constexpr size_t kHeadWanted = 64;
// Larger than any record PostgreSQL writes: what claims more is not WAL.
constexpr uint64_t kMaxRecord = uint64_t{1} << 30;
constexpr uint8_t kXLogRmgr = 0, kXactRmgr = 1;
constexpr uint8_t kSwitch = 0x40;
constexpr uint8_t kXactOpMask = 0x70;
constexpr uint8_t kCommit = 0x00, kAbort = 0x20, kCommitPrepared = 0x30, kAbortPrepared = 0x40;
constexpr uint8_t kDataShort = 255, kDataLong = 254, kOrigin = 253, kToplevelXid = 252;
// Microseconds from the Unix epoch to PostgreSQL's, 2000-01-01 UTC.
constexpr int64_t kPostgresEpochMicros = int64_t{946684800} * 1000000;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: 87 D0
// reads as 0xD087.
template <class T>
T le(const unsigned char* p) {
  T v{};
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
  return v;
}

uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

}  // namespace

std::string FormatWALLastXact(const std::optional<TimePoint>& last) {
  return last ? platform::text::format_rfc3339_nano(*last) : "none";
}

WALXactReading ParseWALLastXact(std::string_view value) {
  const std::string_view v = platform::text::trim_ascii_space(value);
  if (v == "none") return {.Scanned = true};
  if (v.empty()) return {};
  auto t = platform::text::parse_rfc3339(v);
  if (!t.ok()) return {};
  return {.Scanned = true, .LastXactAt = *t};
}

// Pages are parsed whole, so a trailing partial page is never looked at. pages_ goes up after
// page() returns and is therefore the index of the page being parsed.
void WALXactScanner::write(std::string_view data) {
  while (!data.empty() && !done_) {
    const size_t take = std::min(kPageSize - page_.size(), data.size());
    page_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (page_.size() == kPageSize) {
      page();
      page_.clear();
      ++pages_;
    }
  }
}

void WALXactScanner::page() {
  const auto* p = reinterpret_cast<const unsigned char*>(page_.data());
  const uint16_t magic = le<uint16_t>(p), info = le<uint16_t>(p + 2);
  const uint64_t addr = le<uint64_t>(p + 8);
  const uint32_t remaining = le<uint32_t>(p + 16);
  // Checked before read_ can be set, so a foreign first page leaves the segment unread, while a
  // mismatch further on just ends the walk and keeps last_.
  if (addr != start_ + pages_ * kPageSize || pages_ * kPageSize >= kWALSegmentSize) {
    done_ = true;
    return;
  }
  // Page headers and record starts are multiples of 8, so padding never crosses a page: a nonzero
  // skip_ here means real record bytes are still due, and the page must carry the continuation
  // flag.
  const bool inRecord = skip_ > 0 || head_.size() > 0;
  if (pages_ == 0) {
    // The first page names the segment's geometry, and a record that
    // began in the segment before ends here first.
    if (magic < kOldestMagic || magic >= kMagicLimit || (info & kLongHeaderFlag) == 0 ||
        le<uint32_t>(p + 32) != kWALSegmentSize || le<uint32_t>(p + 36) != kPageSize) {
      done_ = true;
      return;
    }
    magic_ = magic;
    read_ = true;
    // The rest may exceed this page; skip_ then carries over to the following ones. 61 bytes left
    // become 64, where the next record starts.
    if ((info & kContinuesFlag) != 0) skip_ = align8(remaining);
  } else if (magic != magic_ || (info & kLongHeaderFlag) != 0 || ((info & kContinuesFlag) != 0) != inRecord) {
    done_ = true;
    return;
  }
  const size_t header = pages_ == 0 ? kLongHeader : kShortHeader;
  records(p + header, kPageSize - header);
}

void WALXactScanner::records(const unsigned char* p, size_t n) {
  while (n > 0 && !done_) {
    if (skip_ > 0) {
      const size_t t = static_cast<size_t>(std::min<uint64_t>(skip_, n));
      p += t;
      n -= t;
      pos_ += t;
      skip_ -= t;
      continue;
    }
    if (head_.empty()) recStart_ = pos_;
    const size_t t = std::min(want_ - head_.size(), n);
    head_.append(reinterpret_cast<const char*>(p), t);
    p += t;
    n -= t;
    pos_ += t;
    if (head_.size() < want_) continue;
    const auto* h = reinterpret_cast<const unsigned char*>(head_.data());
    // want_ is 4 only while the length is being read: a valid total is at least 24, so the second
    // stage wants 24 to 64 bytes and keeps the 4 already held.
    if (want_ == 4) {
      total_ = le<uint32_t>(h);
      // Zeros where the next record would begin: the written WAL ends.
      if (total_ < kRecordHeader || total_ > kMaxRecord) {
        done_ = true;
        return;
      }
      want_ = static_cast<size_t>(std::min<uint64_t>(total_, kHeadWanted));
      continue;
    }
    record();
    // Never negative, as no more than total_ bytes were taken. A 100-byte record at position 0 has
    // 64 read and 104 - 64 = 40 to skip.
    skip_ = align8(recStart_ + total_) - pos_;
    head_.clear();
    want_ = 4;
  }
}

void WALXactScanner::record() {
  const auto* h = reinterpret_cast<const unsigned char*>(head_.data());
  const uint8_t info = h[16], rmgr = h[17];
  if (rmgr == kXLogRmgr && (info & 0xF0) == kSwitch) {
    // The rest of the segment is unused.
    done_ = true;
    return;
  }
  if (rmgr != kXactRmgr) return;
  // The mask drops the top bit, which flags extra info, so 0x80 still counts as a commit.
  const uint8_t op = info & kXactOpMask;
  if (op != kCommit && op != kAbort && op != kCommitPrepared && op != kAbortPrepared) return;
  // The longest path to a stamp is 24 + 3 + 5 + 5 + 8 = 45 bytes, within the head that is kept.
  size_t at = kRecordHeader;
  for (;;) {
    if (at >= head_.size()) return;
    const uint8_t id = h[at];
    if (id == kOrigin) {
      at += 3;
    } else if (id == kToplevelXid) {
      at += 5;
    } else if (id == kDataShort || id == kDataLong) {
      const bool shortLen = id == kDataShort;
      const size_t lenBytes = shortLen ? 1 : 4;
      if (at + 1 + lenBytes > head_.size()) return;
      const uint32_t len = shortLen ? h[at + 1] : le<uint32_t>(h + at + 1);
      at += 1 + lenBytes;
      if (len < 8 || at + 8 > head_.size()) return;
      break;
    } else {
      // Block references: no transaction end carries them.
      return;
    }
  }
  const int64_t micros = static_cast<int64_t>(le<uint64_t>(h + at));
  const TimePoint t = TimePoint{} + std::chrono::microseconds(micros + kPostgresEpochMicros);
  // Stamps need not rise in record order, so the largest is kept, not the last.
  if (!last_ || t > *last_) last_ = t;
}

}  // namespace pellomar::pitr
