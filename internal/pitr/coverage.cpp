/*
 * Works out what a database's archive covers: the segments inside the retention window, the newest
 * position, the age of the newest segment and the gaps between neighbours. ComputeCoverage settles
 * the defaults and the cutoff, then passes one result to the PostgreSQL or the MySQL routine to
 * fill in. Both filter by archive time, sort by log position and compare each segment with the one
 * before it. Only the PostgreSQL side goes on to base backups, looking for the oldest one that
 * archived WAL continues.
 */
#include "internal/pitr/coverage.hpp"

#include <algorithm>
#include <chrono>

#include "internal/platform/base/format.hpp"

namespace pellomar::pitr {

namespace {

// Whole seconds, rounded down: 90.9 s gives 90. A segment stamped later than `now` gives -1
// instead of a negative age.
int64_t rpoSeconds(TimePoint now, TimePoint latest) {
  if (now < latest) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(now - latest).count();
}

void postgresCoverage(CoverageResult& out, TimePoint now, TimePoint cutoff, std::span<const WALSegmentRecord> all,
                      std::span<const Basebackup> basebackups) {
  // Pointers, not copies: a week of segments is ten thousand records with
  // three strings each, read on every page view.
  std::vector<const WALSegmentRecord*> kept;
  for (const WALSegmentRecord& s : all) {
    if (s.ArchivedAt >= cutoff) kept.push_back(&s);
  }
  // Without a segment in the window the base backups are not looked at either, so those fields
  // keep their defaults.
  if (kept.empty()) return;
  out.HasArchive = true;
  std::stable_sort(kept.begin(), kept.end(), [](const WALSegmentRecord* a, const WALSegmentRecord* b) {
    if (a->LSNStart != b->LSNStart) return a->LSNStart < b->LSNStart;
    return a->LSNEnd < b->LSNEnd;
  });
  out.Segments.reserve(kept.size());
  for (const WALSegmentRecord* s : kept) {
    out.Segments.push_back(
        {.Name = s->SegmentName, .ArchivedAt = s->ArchivedAt, .LSNStart = s->LSNStart, .LSNEnd = s->LSNEnd});
  }
  // The last segment by LSN, not by archive time: an older segment archived again later does not
  // move the latest position or the age.
  const WALSegmentRecord& last = *kept.back();
  out.LatestPosition = formatLSN(last.LSNEnd);
  out.LatestArchivedAt = last.ArchivedAt;
  out.RPOSeconds = rpoSeconds(now, last.ArchivedAt);
  for (size_t i = 1; i < kept.size(); ++i) {
    const WALSegmentRecord& a = *kept[i - 1];
    const WALSegmentRecord& b = *kept[i];
    // A start equal to the previous end, or one past it, is contiguous: 0x2FFFFFF then 0x3000000
    // is no gap, while 0x2FFFFFF then 0x4000000 is. Testing the order first keeps the difference
    // positive when segments overlap.
    if (b.LSNStart > a.LSNEnd && b.LSNStart - a.LSNEnd > 1) {
      out.Gaps.push_back({a.SegmentName, b.SegmentName, formatLSN(a.LSNEnd) + " -> " + formatLSN(b.LSNStart)});
    }
  }

  std::vector<const Basebackup*> qualifying;
  for (const Basebackup& b : basebackups) {
    if (b.qualifies()) qualifying.push_back(&b);
  }
  if (qualifying.empty()) return;
  // Oldest completion first: the back is the newest backup, and the search below meets the oldest
  // candidate first.
  std::stable_sort(qualifying.begin(), qualifying.end(),
                   [](const Basebackup* a, const Basebackup* b) { return *a->CompletedAt < *b->CompletedAt; });
  const Basebackup& newest = *qualifying.back();
  out.Basebackup = CoverageBasebackup{*newest.CompletedAt, newest.LSNEnd};

  const std::vector<const WALSegmentRecord*> order = chainOrder(kept);
  // Each backup starts a fresh chain at its end LSN, and the first one that at least one segment
  // extends gives the oldest safe point. A gap ends the walk but does not undo an earlier
  // extension. If no backup is extended, the point stays unset.
  for (const Basebackup* b : qualifying) {
    walChain chain(b->LSNEnd);
    bool extended = false;
    for (const WALSegmentRecord* s : order) {
      const walChain::Step step = chain.offer(*s);
      if (step == walChain::Step::Gap) break;
      if (step == walChain::Step::Extend) extended = true;
    }
    if (extended) {
      out.OldestSafePoint = *b->CompletedAt;
      return;
    }
  }
}

void mysqlCoverage(CoverageResult& out, TimePoint now, TimePoint cutoff,
                   std::span<const mysqlpitr::MySQLBinlogSegmentRecord> all) {
  std::vector<const mysqlpitr::MySQLBinlogSegmentRecord*> kept;
  for (const auto& f : all) {
    if (f.ArchivedAt >= cutoff) kept.push_back(&f);
  }
  if (kept.empty()) return;
  out.HasArchive = true;
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->FileSeq < b->FileSeq; });
  out.Segments.reserve(kept.size());
  for (const auto* f : kept) {
    out.Segments.push_back({.Name = f->BinlogFile, .ArchivedAt = f->ArchivedAt, .FileSeq = f->FileSeq});
  }
  out.LatestPosition = kept.back()->BinlogFile;
  out.LatestArchivedAt = kept.back()->ArchivedAt;
  out.RPOSeconds = rpoSeconds(now, kept.back()->ArchivedAt);
  for (size_t i = 1; i < kept.size(); ++i) {
    const int64_t from = kept[i - 1]->FileSeq, to = kept[i]->FileSeq;
    // Compared as a difference of two, not as from + 1, so that the
    // largest numbers cannot overflow.
    if (to <= from || to - from <= 1) continue;
    // With files 5 and 7 the text names 6; with 5 and 9 it names 6..8. Repeated numbers were
    // skipped above.
    const std::string what = to - from == 2 ? platform::base::strf("missing file_seq %d", from + 1)
                                            : platform::base::strf("missing file_seq %d..%d", from + 1, to - 1);
    out.Gaps.push_back({kept[i - 1]->BinlogFile, kept[i]->BinlogFile, what});
  }
}

}  // namespace

// Counts days of exactly 24 hours back from `now`, not calendar days.
TimePoint coverageCutoff(TimePoint now, int days) { return now - std::chrono::hours(24) * days; }

// Exactly "mysql" and "mariadb" use the binlog files; any other engine name is treated as
// PostgreSQL. The input of the other kind is ignored.
CoverageResult ComputeCoverage(std::string_view engine, int retentionDays, TimePoint now,
                               std::span<const WALSegmentRecord> walSegments,
                               std::span<const mysqlpitr::MySQLBinlogSegmentRecord> binlogFiles,
                               std::span<const Basebackup> basebackups, std::optional<TimePoint> lastDrill) {
  // A default TimePoint stands for the current time, and a retention below one day becomes 7. The
  // result reports the replaced value, not the one passed in.
  if (now == TimePoint{})
    now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (retentionDays < 1) retentionDays = 7;
  CoverageResult out;
  out.Engine = std::string(engine);
  out.RetentionDays = retentionDays;
  if (lastDrill) out.LastDrill = CoverageDrill{*lastDrill};
  const TimePoint cutoff = coverageCutoff(now, retentionDays);
  if (engine == "mysql" || engine == "mariadb") {
    mysqlCoverage(out, now, cutoff, binlogFiles);
  } else {
    postgresCoverage(out, now, cutoff, walSegments, basebackups);
  }
  return out;
}

}  // namespace pellomar::pitr
