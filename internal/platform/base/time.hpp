// The system's time vocabulary: a Duration is a signed count of nanoseconds
// (as configuration and wire formats speak of them), a TimePoint is a wall
// clock instant with nanosecond resolution.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pellomar::platform::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

constexpr Duration kNanosecond{1};
constexpr Duration kMicrosecond{1000};
constexpr Duration kMillisecond{1000 * 1000};
constexpr Duration kSecond{1000 * 1000 * 1000};
constexpr Duration kMinute = kSecond * 60;
constexpr Duration kHour = kMinute * 60;

constexpr Duration seconds(int64_t n) { return kSecond * n; }
constexpr Duration milliseconds(int64_t n) { return kMillisecond * n; }

// Duration as text: "1h0m0s", "2.5s", "150ms", "0s" (the classic Go form).
std::string duration_string(Duration d);

// `t` moved by `days` calendar days (negative: back) in the process's local
// time zone: the same wall-clock time on the other day, so a change to or
// from summer time keeps the hour. Thread-safe (localtime_r, mktime).
TimePoint add_calendar_days_local(TimePoint t, int64_t days);

// `t` in the process's local time zone with a strftime(3) format of at
// most 63 characters of output ("%Y-%m-%d %H:%M"); whole seconds, rounded
// toward the past. Thread-safe (localtime_r); the zone is read from TZ.
std::string format_local(TimePoint t, const char* format);

// `t` as the wall-clock time `utc_offset` east of UTC (zero: UTC) with a
// strftime(3) format of at most 63 characters of output; whole seconds,
// rounded toward the past, so an instant just before a minute belongs to
// the minute before. For the numeric fields: names of days and months
// follow the C library's locale. Thread-safe (gmtime_r).
std::string format_at_offset(TimePoint t, Duration utc_offset, const char* format);

// The zero instant (0001-01-01T00:00:00Z is not representable here, so the
// epoch stands in as "unset").
constexpr TimePoint kZeroTime{};

}  // namespace pellomar::platform::base

namespace pellomar {
namespace base = platform::base;
using platform::base::Duration;
using platform::base::TimePoint;
}  // namespace pellomar
