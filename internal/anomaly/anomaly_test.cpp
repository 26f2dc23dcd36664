// The detector's rule: the floors of its settings, the median and MAD, and
// the bounds of both tests at and just beyond their edges.
#include "internal/anomaly/anomaly.hpp"

#include <gtest/gtest.h>

#include "internal/anomaly/status.hpp"

namespace pellomar::anomaly {
namespace {

using namespace std::chrono_literals;

// Covers no value, one value, odd and even counts, equal values and negative ones. For 100, 110,
// 90, 105 the median is 102.5, the distances are 2.5, 7.5, 12.5 and 2.5, and the mean of the
// middle two, 2.5 and 7.5, gives the MAD of 5.
TEST(AnomalyMedian, MiddleValueOrMeanOfTheTwoAndInputUntouched) {
  struct Case {
    std::vector<double> values;
    double median;
    double madAroundMedian;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{7}, 7, 0},
      {{3, 1, 2}, 2, 1},
      {{100, 101, 102, 103}, 101.5, 1},
      {{100, 110, 90, 105}, 102.5, 5},
      {{5, 5, 5, 5}, 5, 0},
      {{-4, 10, -2}, -2, 2},
  };
  for (const Case& c : cases) {
    // Median partly reorders its working values, so the copy shows that this happens to its own
    // vector and not to the caller's.
    const std::vector<double> before = c.values;
    EXPECT_DOUBLE_EQ(Median(c.values), c.median) << ::testing::PrintToString(c.values);
    EXPECT_DOUBLE_EQ(MAD(c.values, Median(c.values)), c.madAroundMedian) << ::testing::PrintToString(c.values);
    EXPECT_EQ(c.values, before);
  }
}

// Zero and negative settings take the default, while usable ones stay, even when they are smaller
// than the default: a Factor of 2.5 is not raised to 4.
TEST(AnomalyConfig, FloorsApplyOnlyBelowThem) {
  const Config d = Config{}.Defaults();
  EXPECT_EQ(d.MinBaseline, 3);
  EXPECT_EQ(d.Factor, 4);
  EXPECT_EQ(d.MADMultiplier, 3);
  const Config kept = Config{.MinBaseline = 5, .Factor = 2.5, .MADMultiplier = 1}.Defaults();
  EXPECT_EQ(kept.MinBaseline, 5);
  EXPECT_EQ(kept.Factor, 2.5);
  EXPECT_EQ(kept.MADMultiplier, 1);
  const Config neg = Config{.MinBaseline = -1, .Factor = -2, .MADMultiplier = -3}.Defaults();
  EXPECT_EQ(neg.MinBaseline, 3);
  EXPECT_EQ(neg.Factor, 4);
  EXPECT_EQ(neg.MADMultiplier, 3);
}

// The unknown name "custom" goes through both fallbacks: it is its own label and counts as a spike
// signal.
TEST(AnomalySignal, LabelsAndDirections) {
  EXPECT_EQ(kBackupSize.Label(), "Backup-Größe");
  EXPECT_EQ(kRowCount.Label(), "Zeilenanzahl");
  EXPECT_EQ(kTableCount.Label(), "Tabellenanzahl");
  EXPECT_EQ(kWALHourly.Label(), "WAL/Binlog-Volumen pro Stunde");
  EXPECT_EQ(Signal("custom").Label(), "custom");
  EXPECT_EQ(kBackupSize.Direction(), Direction::Spike);
  EXPECT_EQ(kWALHourly.Direction(), Direction::Spike);
  EXPECT_EQ(Signal("custom").Direction(), Direction::Spike);
  EXPECT_EQ(kRowCount.Direction(), Direction::Drop);
  EXPECT_EQ(kTableCount.Direction(), Direction::Drop);
}

// A series of the baseline values and then `newest`, an hour apart.
std::vector<Metric> series(const std::vector<double>& baseline, double newest, TimePoint t0) {
  // The newest point has to be appended last, because Detect goes by position and not by time.
  std::vector<Metric> s;
  for (double v : baseline) {
    s.push_back({t0, v});
    t0 += 1h;
  }
  s.push_back({t0, newest});
  return s;
}

// Each row puts the newest value close to a bound, or on the side that the signal ignores, to pin
// down which test decides. All rows use a factor of 4 and the default multiplier of 3.
TEST(AnomalyDetect, BoundsOfTheRatioAndMADTests) {
  struct Case {
    const char* what;
    Signal signal;
    std::vector<double> baseline;
    double newest;
    bool finding;
  };
  // For the equal baseline of 100 the MAD is 0, so the unit is 5, the reach 15 and the bound 115,
  // between 114.99 and 115.01. For the table count of 20 the unit is 1 and the bound 17, so 16 is
  // a finding and 17.01 is not. With a median of 0 the reach is 0 too, so any rise is a finding.
  const Case cases[] = {
      {"three points are too few", kBackupSize, {100, 100}, 1e9, false},
      {"four points are the minimum", kBackupSize, {100, 100, 100}, 1e9, true},
      // Median 101.5, MAD 1: the unit is 5 % of the median, bound 116.725.
      {"104.5 on 100..103", kBackupSize, {100, 101, 102, 103}, 104.5, false},
      {"105 on 100..103", kBackupSize, {100, 101, 102, 103}, 105, false},
      {"116.7 on 100..103", kBackupSize, {100, 101, 102, 103}, 116.7, false},
      {"116.8 on 100..103", kBackupSize, {100, 101, 102, 103}, 116.8, true},
      // Median 102.5, MAD 5 (unit 5.125): the MAD bound is 117.875, the
      // ratio bound 410.
      {"500 is far above the ratio bound", kBackupSize, {100, 110, 90, 105}, 500, true},
      {"just inside the MAD bound", kBackupSize, {100, 110, 90, 105}, 117.8, false},
      {"just beyond the MAD bound", kBackupSize, {100, 110, 90, 105}, 117.9, true},
      {"an equal baseline just inside its bound", kBackupSize, {100, 100, 100, 100}, 114.99, false},
      {"an equal baseline beyond it", kBackupSize, {100, 100, 100, 100}, 115.01, true},
      {"an hour's volume beyond an equal baseline", kWALHourly, {100, 100, 100}, 116, true},
      {"a size that shrinks is no spike", kBackupSize, {100, 100, 100}, 1, false},
      {"a table count below an equal baseline", kTableCount, {20, 20, 20}, 16, true},
      {"a table count just inside the bound", kTableCount, {20, 20, 20}, 17.01, false},
      {"a row count that grows is no drop", kRowCount, {1000, 1000, 1000}, 1e6, false},
      // Median 1000: the ratio bound is 250, the MAD bound 850.
      {"249 is below the ratio bound", kRowCount, {990, 1000, 1010}, 249, true},
      {"250 is still a drop by the MAD test", kRowCount, {990, 1000, 1010}, 250, true},
      {"just inside the MAD bound", kRowCount, {990, 1000, 1010}, 850.01, false},
      {"just beyond it", kRowCount, {990, 1000, 1010}, 849.99, true},
      {"zero against a zero median", kBackupSize, {0, 0, 0}, 0, false},
      {"zero rows against a zero median", kRowCount, {0, 0, 0}, 0, false},
      {"a rise from a zero median", kBackupSize, {0, 0, 0}, 1, true},
  };
  const TimePoint t0 = TimePoint{} + 1000h;
  for (const Case& c : cases) {
    const auto s = series(c.baseline, c.newest, t0);
    const auto f = Detect(c.signal, s, Config{.Factor = 4});
    // Fatal on purpose: the fields below can be read only when finding and expectation agree.
    ASSERT_EQ(f.has_value(), c.finding) << c.what;
    if (!f) continue;
    EXPECT_EQ(f->Signal, c.signal) << c.what;
    EXPECT_EQ(f->Direction, c.signal.Direction()) << c.what;
    EXPECT_EQ(f->Observed, c.newest) << c.what;
    EXPECT_DOUBLE_EQ(f->BaselineMedian, Median(c.baseline)) << c.what;
    EXPECT_DOUBLE_EQ(f->BaselineMAD, MAD(c.baseline, Median(c.baseline))) << c.what;
    EXPECT_EQ(f->At, s.back().At) << c.what;
  }
}

TEST(AnomalyDetect, TheNewestPointIsTheLastOneReceivedAndMinBaselineCounts) {
  const TimePoint t0 = TimePoint{} + 1000h;
  // The series is not sorted by time here: the last point is still the one
  // judged.
  std::vector<Metric> s = {{t0 + 3h, 100}, {t0 + 2h, 100}, {t0 + 1h, 100}, {t0, 900}};
  auto f = Detect(kBackupSize, s, Config{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->At, t0);
  // Four points leave a baseline of three, one short of the four asked for here.
  EXPECT_FALSE(Detect(kBackupSize, s, Config{.MinBaseline = 4}));
  // A smaller factor moves the ratio bound below the MAD bound.
  EXPECT_TRUE(Detect(kBackupSize, series({100, 150, 200}, 260, t0), Config{.Factor = 1.5}));
  // The median is 150 and the MAD 50, so the MAD bound is 300. A factor of 1.5 puts the ratio
  // bound at 225, which 260 exceeds; a factor of 4 puts it at 600, and 260 stays within both.
  EXPECT_FALSE(Detect(kBackupSize, series({100, 150, 200}, 260, t0), Config{.Factor = 4}));
}

TEST(AnomalyStatus, DisplayTextsOnlyForValidTimes) {
  dbAnomalyStatus s;
  EXPECT_EQ(cleanPointDisplay(s), "");
  EXPECT_EQ(anomalyFirstDisplay(s), "");
  // 20000 days and 90 minutes after the epoch, which is 01:30 on 4 October 2024 in UTC.
  s.LastClean = TimePoint{} + 24h * 20000 + 90min;
  EXPECT_EQ(cleanPointDisplay(s), "") << "a time without LastCleanOK is not shown";
  s.LastCleanOK = true;
  EXPECT_EQ(cleanPointDisplay(s), "2024-10-04T01:30:00Z");
  s.FirstAnomaly = s.LastClean + 30min;
  EXPECT_EQ(anomalyFirstDisplay(s), "2024-10-04T02:00:00Z");
}

}  // namespace
}  // namespace pellomar::anomaly
