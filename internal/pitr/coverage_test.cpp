/*
 * Runs ComputeCoverage over tables of small archives and compares the result field by field.
 * Builder functions turn an LSN range or a file number and an age into index records, with every
 * age counted back from one fixed instant, so the expected lags are exact numbers. The PostgreSQL
 * table covers the window, the gaps, the lag, the base backups and the drill; the MySQL table does
 * the same for binlog files and shows that WAL input has no effect there. gapsOf and namesOf
 * reduce a result to plain values that can be compared in one step.
 */
#include "internal/pitr/coverage.hpp"

#include <gtest/gtest.h>

namespace pellomar::pitr::coverage_cases {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Must differ from the zero time, which ComputeCoverage takes as a request for the current time;
// the fixed lags expected below would then fail. 20000 days also leave room to go back a whole
// window and stay after zero.
const TimePoint kNow = TimePoint{} + hours(24 * 20000);

// A segment of `timeline` covering [start, end], archived `ago` before now.
WALSegmentRecord seg(std::string name, uint64_t start, uint64_t end, Duration ago, uint32_t timeline = 1) {
  // A negative `ago` puts the archive time ahead of kNow, as -seconds(5) does in the case of the
  // unknown RPO. Fields not set here keep their defaults.
  WALSegmentRecord r;
  r.SegmentName = std::move(name);
  r.LSNStart = start;
  r.LSNEnd = end;
  r.Timeline = timeline;
  r.ArchivedAt = kNow - ago;
  return r;
}
// Segment n (16 MiB each) of timeline 1.
WALSegmentRecord segN(uint64_t n, Duration ago, uint32_t timeline = 1) {
  // n = 5 gives 0x05000000 to 0x05FFFFFF. The end is inclusive, so segment 6 starts one above it
  // and the two are neighbours without a gap. The timeline is part of the name to tell apart two
  // segments that cover the same range.
  return seg("S" + std::to_string(n) + "/" + std::to_string(timeline), n << 24, (n << 24) + 0xFFFFFF, ago, timeline);
}

// With the default status, a nonzero `lsnEnd` and an age, the base backup qualifies. Each of the
// three can be spoiled on its own: another status, an LSN of 0, or no age, which leaves the
// completion time at its default.
Basebackup bb(uint64_t lsnEnd, std::optional<Duration> completedAgo, std::string status = "uploaded") {
  Basebackup b;
  b.Status = std::move(status);
  b.LSNEnd = lsnEnd;
  if (completedAgo) b.CompletedAt = kNow - *completedAgo;
  return b;
}

// `seq` must be a single digit for the usual six-digit suffix: 7 gives binlog.000007, while 10
// would give seven digits.
mysqlpitr::MySQLBinlogSegmentRecord binlog(int64_t seq, Duration ago) {
  mysqlpitr::MySQLBinlogSegmentRecord r;
  r.BinlogFile = "binlog.00000" + std::to_string(seq);
  r.FileSeq = seq;
  r.ArchivedAt = kNow - ago;
  return r;
}

// Mirrors CoverageGap, which has no equality operator; with one, whole lists of gaps compare in a
// single EXPECT_EQ.
struct gapText {
  std::string after, before, description;
  bool operator==(const gapText&) const = default;
};

std::vector<gapText> gapsOf(const CoverageResult& c) {
  std::vector<gapText> out;
  for (const CoverageGap& g : c.Gaps) out.push_back({g.AfterSegment, g.BeforeSegment, g.Description});
  return out;
}
// Keeps the order of the result, so comparing the names checks the sorting as well as the
// selection.
std::vector<std::string> namesOf(const CoverageResult& c) {
  std::vector<std::string> out;
  for (const CoverageSegment& s : c.Segments) out.push_back(s.Name);
  return out;
}

// A case names only what differs from the defaults of Case, but the fields it leaves out are still
// checked: without `.gaps` the list must be empty, without `.safeAgo` there must be no safe point.
TEST(ComputeCoverage, PostgreSQL) {
  const Duration week = hours(24 * 7);
  struct Case {
    std::string what;
    std::string engine = "postgresql";
    int days = 7;
    std::vector<WALSegmentRecord> segs;
    std::vector<Basebackup> bbs;
    std::optional<Duration> drillAgo;
    // expected
    int wantDays = 7;
    // False where no segment falls inside the window; the names, the gaps and the latest position
    // are then expected empty and the RPO -1.
    bool archive = true;
    std::vector<std::string> names;
    std::vector<gapText> gaps;
    // Whole seconds from the archive time of the last segment in log order up to kNow. "high" was
    // archived 9 minutes ago and "late" 10 seconds ago, yet the answer is 540, since "high" has
    // the larger LSN.
    int64_t rpo = -1;
    std::string latest;
    // Ages, turned into times by subtracting from kNow. The first belongs to the newest qualifying
    // base backup, continued or not; the second to the oldest one that an archived segment
    // continues.
    std::optional<Duration> basebackupAgo, safeAgo;
  };
  // In the timeline case the base backup ends at 0x5000010. S5/2 starts below that and ends above
  // it, so it continues the backup, which is enough for a safe point; the later gap does not take
  // it away. The gap list compares neighbours whatever their timelines, so S6/1 closes the
  // distance from S5/2 and the break shows between 0/06FFFFFF and 0/08000000.
  const Case cases[] = {
      {.what = "retention 0 means 7 days; the cut-off instant is inside, a nanosecond older is not",
       .days = 0,
       .segs = {segN(1, week + std::chrono::nanoseconds(1)), segN(2, week)},
       .names = {"S2/1"},
       .rpo = 7 * 86400,
       .latest = "0/02FFFFFF"},
      {.what = "negative retention means 7", .days = -3, .segs = {}, .archive = false},
      {.what = "retention 1 drops what is older than a day",
       .days = 1,
       .segs = {segN(1, hours(30)), segN(2, hours(2))},
       .wantDays = 1,
       .names = {"S2/1"},
       .rpo = 7200,
       .latest = "0/02FFFFFF"},
      {.what = "no archive in the window: no base backup even when one qualifies, the drill still",
       .segs = {segN(1, week + hours(1))},
       .bbs = {bb(0x1000010, hours(200))},
       .drillAgo = hours(3),
       .archive = false},
      {.what = "archive time ahead of now leaves the RPO unknown",
       .segs = {segN(1, -seconds(5))},
       .names = {"S1/1"},
       .rpo = -1,
       .latest = "0/01FFFFFF"},
      {.what = "90.9 seconds truncate to 90",
       .segs = {segN(1, milliseconds(90900))},
       .names = {"S1/1"},
       .rpo = 90,
       .latest = "0/01FFFFFF"},
      {.what = "a missing segment is one gap; sorted by LSN, not by name or archive time",
       .segs = {seg("B", 0x05000000, 0x05FFFFFF, minutes(1)), seg("A", 0x03000000, 0x03FFFFFF, minutes(5))},
       .names = {"A", "B"},
       .gaps = {{"A", "B", "0/03FFFFFF -> 0/05000000"}},
       .rpo = 60,
       .latest = "0/05FFFFFF"},
      {.what = "adjacent and overlapping segments give no gap",
       .segs = {seg("A", 0x03000000, 0x03FFFFFF, minutes(3)), seg("B", 0x04000000, 0x04FFFFFF, minutes(2)),
                seg("C", 0x04800000, 0x05FFFFFF, minutes(1))},
       .names = {"A", "B", "C"},
       .rpo = 60,
       .latest = "0/05FFFFFF"},
      {.what = "the last in log order is the latest, not the last archived",
       .segs = {seg("late", 0x01000000, 0x01FFFFFF, seconds(10)), seg("high", 0x02000000, 0x02FFFFFF, minutes(9))},
       .names = {"late", "high"},
       .rpo = 540,
       .latest = "0/02FFFFFF"},
      {.what = "the same range on two timelines stands twice and is no gap",
       .segs = {segN(3, minutes(4), 1), segN(3, minutes(3), 2), segN(4, minutes(2), 2)},
       .names = {"S3/1", "S3/2", "S4/2"},
       .rpo = 120,
       .latest = "0/04FFFFFF"},
      {.what = "the first segment of a cluster starts at LSN 0",
       .segs = {segN(0, minutes(2)), segN(1, minutes(1))},
       .names = {"S0/1", "S1/1"},
       .rpo = 60,
       .latest = "0/01FFFFFF"},
      {.what = "base backups not continued: the newest is shown, no safe point",
       .segs = {segN(5, minutes(10)), segN(6, minutes(5))},
       .bbs = {bb(0x1000010, hours(5)), bb(0x2000010, hours(4)), bb(0x9000000, hours(9), "failed"),
               bb(0x9000000, std::nullopt), bb(0, hours(1))},
       .names = {"S5/1", "S6/1"},
       .rpo = 300,
       .latest = "0/06FFFFFF",
       .basebackupAgo = hours(4)},
      {.what = "the oldest base backup is not continued, a newer one is: the newer is the safe point",
       .segs = {segN(5, minutes(10)), segN(6, minutes(5))},
       .bbs = {bb(0x5000010, hours(1)), bb(0x1000010, hours(5))},
       .names = {"S5/1", "S6/1"},
       .rpo = 300,
       .latest = "0/06FFFFFF",
       .basebackupAgo = hours(1),
       .safeAgo = hours(1)},
      {.what = "a gap after a timeline switch still leaves the base backup its safe point",
       .segs = {segN(5, minutes(9), 2), segN(6, minutes(8), 1), segN(8, minutes(7), 2)},
       .bbs = {bb(0x5000010, hours(2))},
       .names = {"S5/2", "S6/1", "S8/2"},
       .gaps = {{"S6/1", "S8/2", "0/06FFFFFF -> 0/08000000"}},
       .rpo = 420,
       .latest = "0/08FFFFFF",
       .basebackupAgo = hours(2),
       .safeAgo = hours(2)},
      {.what = "\"postgres\" follows the PostgreSQL rules",
       .engine = "postgres",
       .segs = {segN(1, minutes(1))},
       .names = {"S1/1"},
       .rpo = 60,
       .latest = "0/01FFFFFF"},
      {.what = "the empty engine too",
       .engine = "",
       .segs = {segN(1, minutes(1))},
       .names = {"S1/1"},
       .rpo = 60,
       .latest = "0/01FFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept to show that sorting happens on a copy: a reordered input, such as B before A, would no
    // longer match name by name.
    const std::vector<WALSegmentRecord> before = c.segs;
    std::optional<TimePoint> drill;
    if (c.drillAgo) drill = kNow - *c.drillAgo;
    const CoverageResult r = ComputeCoverage(c.engine, c.days, kNow, c.segs, {}, c.bbs, drill);
    EXPECT_EQ(r.Engine, c.engine);
    EXPECT_EQ(r.RetentionDays, c.wantDays);
    EXPECT_EQ(r.HasArchive, c.archive);
    EXPECT_EQ(namesOf(r), c.names);
    EXPECT_EQ(gapsOf(r), c.gaps);
    EXPECT_EQ(r.RPOSeconds, c.rpo);
    EXPECT_EQ(r.LatestPosition, c.latest);
    // Present even when the RPO is -1 because the archive time lies ahead of kNow; only an empty
    // window leaves it out.
    EXPECT_EQ(r.LatestArchivedAt.has_value(), c.archive);
    // ASSERT, not EXPECT: the next step reads the optional, which must not happen when it is
    // empty.
    ASSERT_EQ(r.Basebackup.has_value(), c.basebackupAgo.has_value());
    if (c.basebackupAgo) {
      EXPECT_EQ(r.Basebackup->CompletedAt, kNow - *c.basebackupAgo);
    }
    ASSERT_EQ(r.OldestSafePoint.has_value(), c.safeAgo.has_value());
    if (c.safeAgo) {
      EXPECT_EQ(*r.OldestSafePoint, kNow - *c.safeAgo);
    }
    ASSERT_EQ(r.LastDrill.has_value(), drill.has_value());
    if (drill) {
      EXPECT_EQ(r.LastDrill->CompletedAt, *drill);
    }
    ASSERT_EQ(c.segs.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(c.segs[i].SegmentName, before[i].SegmentName);
  }
}

TEST(ComputeCoverage, SegmentsCarryTheirLSNs) {
  // The vector of segments lives only until the end of this statement. The result can be read
  // afterwards because a CoverageSegment holds its own string and numbers.
  const CoverageResult r = ComputeCoverage("postgresql", 7, kNow, std::vector{segN(1, minutes(1))}, {}, {}, {});
  ASSERT_EQ(r.Segments.size(), 1u);
  EXPECT_EQ(r.Segments[0].LSNStart, uint64_t{0x1000000});
  EXPECT_EQ(r.Segments[0].LSNEnd, uint64_t{0x1FFFFFF});
  EXPECT_EQ(r.Segments[0].FileSeq, 0);
  EXPECT_EQ(r.Segments[0].ArchivedAt, kNow - minutes(1));
}

TEST(ComputeCoverage, MySQL) {
  struct Case {
    std::string what, engine;
    std::vector<mysqlpitr::MySQLBinlogSegmentRecord> files;
    std::vector<std::string> names;
    std::vector<gapText> gaps;
    // -2 means "do not check". With two files numbered 4, the latest may be 180 or 120 seconds
    // old, and the test leaves open which of them comes last.
    int64_t rpo;
    std::string latest;
  };
  // The first list is given as 7, 4, 5 and must come back as 4, 5, 7. From 5 to 7 one number is
  // missing, written as "6"; from 4 to 8 there are three, written as the range "5..7".
  const Case cases[] = {
      {"one file missing",
       "mysql",
       {binlog(7, minutes(1)), binlog(4, minutes(9)), binlog(5, minutes(5))},
       {"binlog.000004", "binlog.000005", "binlog.000007"},
       {{"binlog.000005", "binlog.000007", "missing file_seq 6"}},
       60,
       "binlog.000007"},
      {"a run missing",
       "mariadb",
       {binlog(4, minutes(3)), binlog(8, minutes(2))},
       {"binlog.000004", "binlog.000008"},
       {{"binlog.000004", "binlog.000008", "missing file_seq 5..7"}},
       120,
       "binlog.000008"},
      {"equal numbers are no gap",
       "mysql",
       {binlog(4, minutes(3)), binlog(4, minutes(2))},
       {"binlog.000004", "binlog.000004"},
       {},
       -2,
       "binlog.000004"},
      {"files outside the window are left out",
       "mysql",
       {binlog(3, hours(24 * 8)), binlog(5, minutes(1))},
       {"binlog.000005"},
       {},
       60,
       "binlog.000005"},
  };
  // WAL segments and base backups given to a MySQL database are not read.
  const std::vector<WALSegmentRecord> wal{segN(1, minutes(1))};
  // Under the PostgreSQL rules this pair would give a safe point, since segment 1 continues
  // 0x1000010. Its absence below therefore shows that the engine decides which lists count.
  const std::vector<Basebackup> bbs{bb(0x1000010, hours(1))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CoverageResult r = ComputeCoverage(c.engine, 7, kNow, wal, c.files, bbs, {});
    EXPECT_TRUE(r.HasArchive);
    EXPECT_EQ(namesOf(r), c.names);
    EXPECT_EQ(gapsOf(r), c.gaps);
    if (c.rpo != -2) {
      EXPECT_EQ(r.RPOSeconds, c.rpo);
    }
    EXPECT_EQ(r.LatestPosition, c.latest);
    EXPECT_FALSE(r.Basebackup.has_value());
    EXPECT_FALSE(r.OldestSafePoint.has_value());
    // FileSeq carries the order here and the LSNs stay 0, the reverse of a PostgreSQL segment.
    for (const CoverageSegment& s : r.Segments) {
      EXPECT_EQ(s.LSNStart, 0u);
      EXPECT_GT(s.FileSeq, 0);
    }
  }
  // The WAL segment alone does not make an archive for MySQL. The drill is reported all the same,
  // as it does not depend on the window.
  const CoverageResult none = ComputeCoverage("mysql", 7, kNow, wal, {}, bbs, kNow - hours(2));
  EXPECT_FALSE(none.HasArchive);
  EXPECT_TRUE(none.Segments.empty());
  EXPECT_EQ(none.RPOSeconds, -1);
  EXPECT_TRUE(none.LastDrill.has_value());
}

}  // namespace
}  // namespace pellomar::pitr::coverage_cases
