// The capacity projection of one tenant's storage: how many days remain
// until the stored bytes reach the quota, at the pace of recent growth.
//
// The points are the bytes that each calendar day added; the line is fitted
// (least squares) through their running total, so its slope is the growth
// per day, while the bytes stored now come from the caller: what is already
// stored counts in full, not just what the last day added. The projected
// date is (quota - stored) / slope, rounded to the nearest day.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/platform/base/time.hpp"

namespace pellomar::forecast {

// The threshold a value below 1 stands for.
inline constexpr int kDefaultAlertThresholdDays = 14;

// One calendar day and the total bytes of the artifacts it produced.
struct DataPoint {
  TimePoint Time{};
  int64_t Bytes = 0;
};

struct Projection {
  int64_t UsedBytes = 0;  // stored now
  int64_t WormLockedBytes = 0;
  int64_t QuotaBytes = 0;            // 0: no quota
  int64_t DailyGrowthBytes = 0;      // the slope, truncated toward zero; may be negative
  std::optional<int> DaysUntilFull;  // absent when no date can be projected
  bool AlertFires = false;           // a date within AlertThresholdDays
  int AlertThresholdDays = kDefaultAlertThresholdDays;
  TimePoint MeasuredAt{};      // the newest point's time
  bool HasEnoughData = false;  // at least two points
};

// The projection of `points` (any order; not changed) for `storedBytes`
// stored now against `quotaBytes`. Without a quota, with growth of zero or
// below, or with fewer than two points, no date is projected. A quota at or
// below what is stored, while growing, is full now: 0 days, the alert
// fires. Dates beyond what a day count can hold are capped at INT32_MAX.
Projection Project(const std::vector<DataPoint>& points, int64_t storedBytes, int64_t quotaBytes,
                   int64_t wormLockedBytes, int thresholdDays);

}  // namespace pellomar::forecast
