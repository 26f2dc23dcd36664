/*
 * Moves instants by local calendar days and formats them as text, using the C library's
 * broken-down time. That type holds whole seconds, so instants are first rounded down; the day
 * shift adds the fraction back, while the formatters drop it.
 */
#include "internal/platform/base/time.hpp"

#include <ctime>

namespace pellomar::platform::base {

TimePoint add_calendar_days_local(TimePoint t, int64_t days) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) {
    // Whole days of seconds go through the calendar; mktime normalises
    // the day of the month across months and years.
    tm.tm_mday += static_cast<int>(days);
    // Lets mktime work out summer time for the new date; the old flag could shift the hour.
    tm.tm_isdst = -1;
    const std::time_t moved = std::mktime(&tm);
    if (moved != static_cast<std::time_t>(-1)) {
      return TimePoint(std::chrono::system_clock::from_time_t(moved)) + (t - whole);
    }
  }
  // Without a calendar result, a day counts as 24 hours.
  return t + std::chrono::hours(24) * days;
}

namespace {

std::time_t floor_seconds(TimePoint t) {
  // Floor, not truncation: -0.1 s becomes -1, not 0.
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string strftime_text(const std::tm& tm, const char* format) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string format_local(TimePoint t, const char* format) {
  const std::time_t secs = floor_seconds(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return strftime_text(tm, format);
}

std::string format_at_offset(TimePoint t, Duration utc_offset, const char* format) {
  // Shifting the instant first lets gmtime_r yield the offset's wall clock.
  const std::time_t secs = floor_seconds(t + utc_offset);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return strftime_text(tm, format);
}

}  // namespace pellomar::platform::base
