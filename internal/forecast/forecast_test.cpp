/*
 * Checks Project against projections worked out by hand. A table drives most of the cases: each
 * row holds the arguments and the expected fields, and one loop runs them all. Two further tests
 * cover what the table leaves out, the time of the newest point and points less than a day apart.
 * All times derive from one fixed date, so the results do not depend on when the tests run.
 */
#include "internal/forecast/forecast.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/text/time.hpp"

namespace pellomar::forecast {
namespace {

constexpr int64_t kGiB = int64_t(1) << 30;

// Counts in steps of exactly 24 hours from a fixed UTC midnight, so the x values in the fit are
// whole numbers.
TimePoint day(int n) { return *platform::text::parse_rfc3339("2026-03-01T00:00:00Z") + std::chrono::hours(24 * n); }

struct Case {
  const char* what;
  std::vector<DataPoint> points;
  // The stored size is independent of the points: in one row they add only 3 GiB while 50 GiB are
  // stored, and (100 - 50) / 1 gives 50 days.
  int64_t stored, quota, worm;
  int threshold;
  // expected
  bool enough;
  int64_t growth;
  // An empty value expects no date at all, which differs from 0, meaning full now.
  std::optional<int> days;
  bool fires;
  // Rows may leave this out when they pass 14, or a value below 1 that Project replaces with 14;
  // the row with a threshold of 1 must set it.
  int wantThreshold = 14;
};

TEST(Project, GrowthDaysAndAlert) {
  // Dates round to the nearest day: with 60 GiB stored and 25 GiB of growth, a quota of 100 gives
  // 40 / 25 = 1.6, so 2 days, and a quota of 400 gives 13.6, so 14, which just meets the
  // threshold. In the shrinking row the totals are 30, 20 and 10, hence a slope of -10 GiB.
  const std::vector<Case> cases = {
      {"three growing days, quota ahead",
       {{day(0), 10 * kGiB}, {day(1), 20 * kGiB}, {day(2), 30 * kGiB}},
       60 * kGiB,
       100 * kGiB,
       0,
       14,
       true,
       25 * kGiB,
       2,
       true},
      {"order of the points does not matter",
       {{day(2), 30 * kGiB}, {day(0), 10 * kGiB}, {day(1), 20 * kGiB}},
       60 * kGiB,
       100 * kGiB,
       0,
       14,
       true,
       25 * kGiB,
       2,
       true},
      {"what is already stored counts in full",
       {{day(0), 1 * kGiB}, {day(1), 1 * kGiB}, {day(2), 1 * kGiB}},
       50 * kGiB,
       100 * kGiB,
       0,
       14,
       true,
       1 * kGiB,
       50,
       false},
      {"date beyond the threshold does not fire",
       {{day(0), 10 * kGiB}, {day(1), 20 * kGiB}, {day(2), 30 * kGiB}},
       60 * kGiB,
       1000 * kGiB,
       0,
       14,
       true,
       25 * kGiB,
       38,
       false},
      {"threshold below 1 counts as 14",
       {{day(0), 10 * kGiB}, {day(1), 20 * kGiB}, {day(2), 30 * kGiB}},
       60 * kGiB,
       400 * kGiB,
       0,
       0,
       true,
       25 * kGiB,
       14,
       true},
      {"a threshold of 1 keeps a 2-day date quiet",
       {{day(0), 10 * kGiB}, {day(1), 20 * kGiB}, {day(2), 30 * kGiB}},
       60 * kGiB,
       100 * kGiB,
       0,
       1,
       true,
       25 * kGiB,
       2,
       false,
       1},
      {"days without new bytes: no growth, no date",
       {{day(0), 0}, {day(1), 0}, {day(2), 0}},
       60 * kGiB,
       100 * kGiB,
       0,
       14,
       true,
       0,
       std::nullopt,
       false},
      {"shrinking running total: negative growth kept, no date",
       {{day(0), 30 * kGiB}, {day(1), -10 * kGiB}, {day(2), -10 * kGiB}},
       10 * kGiB,
       100 * kGiB,
       0,
       14,
       true,
       -10 * kGiB,
       std::nullopt,
       false},
      {"no quota: growth but no date",
       {{day(0), 10 * kGiB}, {day(1), 20 * kGiB}},
       30 * kGiB,
       0,
       0,
       14,
       true,
       20 * kGiB,
       std::nullopt,
       false},
      {"quota equal to stored while growing is full now",
       {{day(0), 10 * kGiB}, {day(1), 20 * kGiB}},
       30 * kGiB,
       30 * kGiB,
       0,
       14,
       true,
       20 * kGiB,
       0,
       true},
      {"quota below stored while growing is full now",
       {{day(0), 10 * kGiB}, {day(1), 20 * kGiB}},
       30 * kGiB,
       5 * kGiB,
       0,
       14,
       true,
       20 * kGiB,
       0,
       true},
      {"quota below stored without growth: no date",
       {{day(0), 0}, {day(1), 0}},
       30 * kGiB,
       5 * kGiB,
       0,
       14,
       true,
       0,
       std::nullopt,
       false},
      {"points at one instant: no line",
       {{day(1), 10 * kGiB}, {day(1), 20 * kGiB}},
       30 * kGiB,
       100 * kGiB,
       0,
       14,
       true,
       0,
       std::nullopt,
       false},
      {"a tiny slope against a huge quota is capped, not overflowed",
       {{day(0), 1}, {day(1), 1}},
       2,
       int64_t(1) << 62,
       0,
       14,
       true,
       1,
       std::numeric_limits<int>::max(),
       false},
      {"one day only: not enough data",
       {{day(4), 10 * kGiB}},
       10 * kGiB,
       100 * kGiB,
       3 * kGiB,
       14,
       false,
       0,
       std::nullopt,
       false},
      {"no points: not enough data", {}, 7 * kGiB, 100 * kGiB, 0, 14, false, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.what);
    const Projection p = Project(c.points, c.stored, c.quota, c.worm, c.threshold);
    EXPECT_EQ(p.HasEnoughData, c.enough);
    EXPECT_EQ(p.UsedBytes, c.stored);
    EXPECT_EQ(p.QuotaBytes, c.quota);
    EXPECT_EQ(p.WormLockedBytes, c.worm);
    // Exact comparison works because these sums and slopes are whole numbers that a double holds
    // without rounding.
    EXPECT_EQ(p.DailyGrowthBytes, c.growth);
    EXPECT_EQ(p.DaysUntilFull, c.days);
    EXPECT_EQ(p.AlertFires, c.fires);
    EXPECT_EQ(p.AlertThresholdDays, c.wantThreshold);
  }
}

TEST(Project, MeasuredAtIsTheNewestPoint) {
  // The newest point sits in the middle, so taking the last element unsorted would give day 5. The
  // quota of 0 does not matter, as the time is set before the quota is looked at.
  EXPECT_EQ(Project({{day(3), 1}, {day(7), 1}, {day(5), 1}}, 3, 0, 0, 14).MeasuredAt, day(7));
  EXPECT_EQ(Project({{day(4), 1}}, 1, 0, 0, 14).MeasuredAt, day(4));
  EXPECT_EQ(Project({}, 0, 0, 0, 14).MeasuredAt, TimePoint{});
}

// Days are measured in hours, fraction included: points half a day apart
// grow twice as fast per day as the same bytes a day apart.
TEST(Project, FractionalDays) {
  const Projection p = Project({{day(0), 0}, {day(0) + std::chrono::hours(12), 10 * kGiB}}, 10 * kGiB, 0, 0, 14);
  // The x values are 0 and 0.5 with totals of 0 and 10 GiB, so the slope is 10 / 0.5 = 20 GiB.
  EXPECT_EQ(p.DailyGrowthBytes, 20 * kGiB);
}

}  // namespace
}  // namespace pellomar::forecast
