/*
 * Checks ComputePITRRestoreWindow and filterWALSegmentsFromLSN on hand-built records, with no
 * database. The helpers tie a segment's number to both its LSN range and its archive minute, so an
 * expected window can be written as two minute numbers. The window cases run through one table,
 * and each check prints the case's name, as all of them share the same few lines.
 */
#include <gtest/gtest.h>

#include "internal/pitr/wal_segment_store.hpp"

namespace pellomar::pitr {
namespace {

// A fixed start 20000 days after TimePoint{}, so that minute 0 is a real time and differs from an
// unset one.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(24 * 20000);
TimePoint at(int minutes) { return kT0 + std::chrono::minutes(minutes); }

// Segment n of timeline 1, archived at minute n.
WALSegmentRecord walSeg(uint64_t n, uint32_t timeline = 1) {
  // Each segment spans 16 MiB and LSNEnd is its last byte, not the next start: segment 3 runs from
  // 0x3000000 to 0x3FFFFFF, and segment 4 starts at 0x4000000.
  WALSegmentRecord r;
  r.SegmentName = "segment " + std::to_string(n);
  r.Timeline = timeline;
  r.LSNStart = n << 24;
  r.LSNEnd = r.LSNStart + 0xFFFFFF;
  r.ArchivedAt = at(static_cast<int>(n));
  return r;
}

// Without a completed minute CompletedAt stays as Basebackup leaves it, which the "none qualifies"
// case needs. LSN 0x1000010, used in most cases, lies just inside segment 1.
Basebackup bb(uint64_t lsnEnd, std::optional<int> completedMinute, std::string status = "uploaded") {
  Basebackup b;
  b.Status = std::move(status);
  b.LSNEnd = lsnEnd;
  if (completedMinute) b.CompletedAt = at(*completedMinute);
  return b;
}

std::vector<WALSegmentRecord> walRange(uint64_t first, uint64_t last) {
  std::vector<WALSegmentRecord> out;
  for (uint64_t n = first; n <= last; ++n) out.push_back(walSeg(n));
  return out;
}

// A window starts when a base backup completed and ends when the last segment of its chain was
// archived. In "none qualifies" each of the four base backups fails on one point: pending, failed,
// LSN 0, or no completion time.
TEST(ComputePITRRestoreWindow, Cases) {
  auto s1to5 = walRange(1, 5), s7to20 = walRange(7, 20);
  std::vector<WALSegmentRecord> twoChains = s1to5;
  twoChains.insert(twoChains.end(), s7to20.begin(), s7to20.end());
  struct Case {
    std::string what;
    std::vector<Basebackup> bbs;
    std::vector<WALSegmentRecord> segs;
    std::optional<std::pair<int, int>> window;  // minutes
    std::string reason;
  };
  const Case cases[] = {
      {"no base backup", {}, walRange(1, 2), {}, "no basebackup"},
      {"none qualifies",
       {bb(0x1000010, 0, "pending"), bb(0x1000010, 0, "failed"), bb(0, 0), bb(0x1000010, std::nullopt)},
       walRange(1, 2),
       {},
       "no uploaded basebackup with LSN metadata"},
      {"no segments", {bb(0x1000010, 0)}, {}, {}, "no WAL segments"},
      {"no continuation", {bb(0x1000010, 0)}, walRange(3, 4), {}, "WAL gap between basebackup and archived segments"},
      // B1 is continued by S1-S5, B2 (in S7) by S7-S20: one window over
      // both chains.
      {"union of chains", {bb(0x7000100, 7), bb(0x1000010, 0)}, twoChains, std::pair{0, 20}, ""},
      {"older base backup without continuation", {bb(0x1000010, 0), bb(0x7000100, 7)}, s7to20, std::pair{7, 20}, ""},
      // Segment 0 lies wholly below the base backup's end: it neither
      // extends the chain nor moves the end.
      {"segment below the reach",
       {bb(0x1000010, 0)},
       {walSeg(1),
        [] {
          auto s = walSeg(0);
          // Were this segment counted, the window would end at minute 99 instead of 1.
          s.ArchivedAt = at(99);
          return s;
        }()},
       std::pair{0, 1},
       ""},
      // Base backup at LSN 0/1000010: segment 1 holds it; after the gap at 2
      // nothing counts.
      {"gap ends the chain", {bb(0x1000010, 0)}, {walSeg(1), walSeg(3)}, std::pair{0, 1}, ""},
  };
  for (const Case& c : cases) {
    PITRRestoreWindow w = ComputePITRRestoreWindow(c.bbs, c.segs);
    if (c.window) {
      EXPECT_FALSE(w.IsZero()) << c.what << ": " << w.Reason;
      EXPECT_EQ(w.Start, at(c.window->first)) << c.what;
      EXPECT_EQ(w.End, at(c.window->second)) << c.what;
      EXPECT_EQ(w.Reason, "") << c.what;
    } else {
      EXPECT_TRUE(w.IsZero()) << c.what;
      EXPECT_EQ(w.Reason, c.reason) << c.what;
    }
  }
}

// A segment stays only if it ends after the LSN. 0x3FFFFFF is the last byte of segment 3, so that
// one is dropped, while 0x4000001 lies inside segment 4 and keeps it.
TEST(FilterWALSegmentsFromLSN, KeepsTheSegmentHoldingTheLSN) {
  const auto segs = walRange(3, 5);
  auto names = [](const std::vector<WALSegmentRecord>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.SegmentName);
    return out;
  };
  EXPECT_EQ(names(filterWALSegmentsFromLSN(segs, 0)).size(), 3u);
  EXPECT_EQ(names(filterWALSegmentsFromLSN(segs, 0x3FFFFFF)), (std::vector<std::string>{"segment 4", "segment 5"}));
  EXPECT_EQ(names(filterWALSegmentsFromLSN(segs, 0x4000001)), (std::vector<std::string>{"segment 4", "segment 5"}));
}

}  // namespace
}  // namespace pellomar::pitr
