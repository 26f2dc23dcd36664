/*
 * Converts LSNs and WAL file names between text and numbers, and walks archived segments to prove
 * that they join up. Both parsers rest on parseHex32, which bounds each part to 32 bits before the
 * parts are shifted together. For the walk, chainOrder sorts pointers to the records and walChain
 * takes them one at a time; its rules hold only for segments offered in that order.
 * ValidateContiguousWALCoverage joins the two and stops at the first break or once the target is
 * reached.
 */
#include "internal/pitr/lsn.hpp"

#include <algorithm>
#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::pitr {

using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

// An unsigned hexadecimal number of at most 32 bits: digits and letters
// only (no sign, no prefix, no separators); failures read as the number
// parser of the other programs that speak these texts reports them.
Result<uint32_t> parseHex32(std::string_view s) {
  auto fail = [&](const platform::base::Sentinel& why) {
    return Error(strf("strconv.ParseUint: parsing %q: %s", s, why.text), why);
  };
  if (s.empty()) return fail(platform::text::ErrSyntax);
  uint64_t v = 0;
  // After an overflow `v` stops growing, so it cannot wrap however long the text is, while the
  // remaining characters are still checked. Leading zeros do not count: 000000001 is 1.
  bool overflow = false;
  for (char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return fail(platform::text::ErrSyntax);
    }
    if (!overflow) {
      v = v * 16 + d;
      overflow = v > std::numeric_limits<uint32_t>::max();
    }
  }
  if (overflow) return fail(platform::text::ErrRange);
  return static_cast<uint32_t>(v);
}

}  // namespace

Result<uint64_t> ParseLSN(std::string_view text) {
  const std::string_view t = platform::text::trim_space(text);
  const size_t slash = t.find('/');
  // npos is tested first because npos + 1 wraps to 0. What remains is exactly one slash with text
  // on both sides.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size() ||
      t.find('/', slash + 1) != std::string_view::npos) {
    return errorf("invalid LSN %q", text);
  }
  const std::string_view hi = t.substr(0, slash), lo = t.substr(slash + 1);
  auto h = parseHex32(hi);
  if (!h.ok()) return errorf("parse LSN high bits %q: %w", hi, h.error());
  auto l = parseHex32(lo);
  if (!l.ok()) return errorf("parse LSN low bits %q: %w", lo, l.error());
  // The upper half is widened before the shift, as a 32-bit value cannot be shifted by 32.
  // 16/B374D848 becomes 0x16B374D848.
  return (uint64_t{*h} << 32) | *l;
}

std::string formatLSN(uint64_t lsn) {
  return strf("%X/%08X", static_cast<uint32_t>(lsn >> 32), static_cast<uint32_t>(lsn & 0xFFFFFFFFu));
}

Result<WALSegmentInfo> ParseWALName(std::string_view name) {
  if (name.size() != 24) return errorf("invalid WAL segment name length: %s", name);
  const std::string_view tl = name.substr(0, 8), log = name.substr(8, 8), seg = name.substr(16, 8);
  auto t = parseHex32(tl);
  if (!t.ok()) return errorf("parse timeline %s: %w", tl, t.error());
  auto l = parseHex32(log);
  if (!l.ok()) return errorf("parse log %s: %w", log, l.error());
  auto s = parseHex32(seg);
  if (!s.ok()) return errorf("parse segment %s: %w", seg, s.error());
  WALSegmentInfo info;
  info.Name = std::string(name);
  info.Timeline = *t;
  info.Segment = *s;
  // Log A1 and segment FF give A1/FF000000. A segment number above FF is accepted and reaches into
  // the log bits.
  info.LSNStart = (uint64_t{*l} << 32) | (uint64_t{*s} << 24);
  info.LSNEnd = info.LSNStart + (kWALSegmentSize - 1);
  return info;
}

std::optional<TimePoint> WALSegmentRecord::RestorableUntil() const {
  // Tested first, since an empty LastXactAt alone cannot tell an unread segment from one without
  // transactions.
  if (!XactScanned) return ArchivedAt;
  return LastXactAt;
}

std::vector<const WALSegmentRecord*> chainOrder(std::span<const WALSegmentRecord> segments) {
  std::vector<const WALSegmentRecord*> out;
  out.reserve(segments.size());
  for (const WALSegmentRecord& s : segments) out.push_back(&s);
  return chainOrder(std::move(out));
}

std::vector<const WALSegmentRecord*> chainOrder(std::vector<const WALSegmentRecord*> segments) {
  // The newest timeline goes first among equal starts, so that it extends the chain and the older
  // copy is then skipped. In the reverse order the chain would stay on the old timeline.
  std::sort(segments.begin(), segments.end(), [](const WALSegmentRecord* a, const WALSegmentRecord* b) {
    if (a->LSNStart != b->LSNStart) return a->LSNStart < b->LSNStart;
    if (a->Timeline != b->Timeline) return a->Timeline > b->Timeline;
    return a->LSNEnd < b->LSNEnd;
  });
  return segments;
}

walChain::Step walChain::offer(const WALSegmentRecord& seg) {
  if (seg.LSNEnd <= reach_) return Step::Skip;
  // Comes before the gap test, so a segment of an abandoned timeline is passed over and not
  // reported as a break.
  if (timeline_ != 0 && seg.Timeline < timeline_) return Step::Skip;
  // reach_ + 1 cannot wrap: an end above the reach means the reach is below
  // the largest LSN.
  if (seg.LSNStart > reach_ + 1) return Step::Gap;
  reach_ = seg.LSNEnd;
  timeline_ = seg.Timeline;
  return Step::Extend;
}

Status ValidateContiguousWALCoverage(std::span<const WALSegmentRecord> segments, uint64_t from, uint64_t target) {
  if (from == 0) return Error("basebackup LSN is missing");
  if (from >= target) return Status();
  walChain chain(from);
  for (const WALSegmentRecord* seg : chainOrder(segments)) {
    switch (chain.offer(*seg)) {
      case walChain::Step::Skip:
        continue;
      // Final, because later segments start no lower and cannot fill the hole.
      case walChain::Step::Gap:
        return errorf("WAL gap after %s before segment %s starts at %s", formatLSN(chain.reach()), seg->SegmentName,
                      formatLSN(seg->LSNStart));
      case walChain::Step::Extend:
        if (seg->LSNEnd >= target) return Status();
    }
  }
  return errorf("WAL coverage ends at %s before target %s", formatLSN(chain.reach()), formatLSN(target));
}

}  // namespace pellomar::pitr
