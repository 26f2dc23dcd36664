/*
 * Fits a least-squares line through the running total of the points, with x in days since the
 * oldest one, and divides the room left under the quota by its slope. The result is filled in
 * stages, so an early return leaves the later fields at their defaults: first the caller's
 * figures, then the newest time, the growth, and last the date and alert.
 */
#include "internal/forecast/forecast.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace pellomar::forecast {

Projection Project(const std::vector<DataPoint>& points, int64_t storedBytes, int64_t quotaBytes,
                   int64_t wormLockedBytes, int thresholdDays) {
  Projection p;
  p.UsedBytes = storedBytes;
  p.WormLockedBytes = wormLockedBytes;
  p.QuotaBytes = quotaBytes;
  p.AlertThresholdDays = thresholdDays < 1 ? kDefaultAlertThresholdDays : thresholdDays;
  if (points.empty()) return p;

  std::vector<DataPoint> sorted = points;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DataPoint& a, const DataPoint& b) { return a.Time < b.Time; });
  p.MeasuredAt = sorted.back().Time;
  if (sorted.size() < 2) return p;
  p.HasEnoughData = true;

  const TimePoint origin = sorted.front().Time;
  const double n = static_cast<double>(sorted.size());
  double sumX = 0, sumY = 0, sumXY = 0, sumXX = 0, total = 0;
  for (const DataPoint& d : sorted) {
    const double x = std::chrono::duration<double, std::ratio<86400>>(d.Time - origin).count();
    // Daily amounts of 10, 20 and 30 GiB become totals of 10, 30 and 60, whose fitted slope is 25
    // GiB per day.
    total += static_cast<double>(d.Bytes);
    sumX += x;
    sumY += total;
    sumXY += x * total;
    sumXX += x * x;
  }
  const double denominator = n * sumXX - sumX * sumX;
  // Zero when all points share one instant: every x is 0 and no slope exists.
  if (denominator == 0) return p;
  const double slope = (n * sumXY - sumX * sumY) / denominator;
  // 2^63 itself does not fit: beyond ±9.2e18 the growth is saturated.
  constexpr double kInt64Bound = 9.2e18;
  const double growth = std::trunc(slope);
  p.DailyGrowthBytes = growth >= kInt64Bound    ? std::numeric_limits<int64_t>::max()
                       : growth <= -kInt64Bound ? std::numeric_limits<int64_t>::min()
                                                : static_cast<int64_t>(growth);
  // Tests the untruncated slope, so growth of half a byte per day reports 0 yet still projects a
  // date.
  if (quotaBytes <= 0 || !(slope > 0)) return p;

  const double remainder = static_cast<double>(quotaBytes) - static_cast<double>(storedBytes);
  if (remainder <= 0) {
    p.DaysUntilFull = 0;
    p.AlertFires = true;
    return p;
  }
  const double days = std::floor(remainder / slope + 0.5);
  constexpr double kMaxDays = std::numeric_limits<int>::max();
  // Compared as doubles first, because casting an out-of-range double to int is undefined.
  p.DaysUntilFull = days >= kMaxDays ? std::numeric_limits<int>::max() : static_cast<int>(days);
  p.AlertFires = *p.DaysUntilFull <= p.AlertThresholdDays;
  return p;
}

}  // namespace pellomar::forecast
