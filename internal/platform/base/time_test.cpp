#include "internal/platform/base/time.hpp"

#include <gtest/gtest.h>

#include "internal/platform/text/time.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::platform::base {
namespace {

TimePoint utc(const char* text) { return *text::parse_rfc3339(text); }

TEST(CalendarDays, KeepTheWallClockTimeOfTheLocalZone) {
  struct Case {
    const char* tz;
    const char* from;
    int64_t days;
    const char* to;
  } cases[] = {
      {"UTC0", "2026-03-10T12:00:00.25Z", 30, "2026-04-09T12:00:00.25Z"},
      {"UTC0", "2026-03-01T00:30:00Z", -1, "2026-02-28T00:30:00Z"},
      {"UTC0", "2024-03-01T00:30:00Z", -1, "2024-02-29T00:30:00Z"},
      {"UTC0", "2026-12-31T23:00:00Z", 1, "2027-01-01T23:00:00Z"},
      // Central Europe: 12:00 local stays 12:00 local across the change to
      // summer time (29 March 2026), so one such "day" has 23 hours.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-10T11:00:00Z", 30, "2026-04-09T10:00:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-04-09T10:00:00Z", -30, "2026-03-10T11:00:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-24T22:30:00Z", 1, "2026-10-25T23:30:00Z"},
      {"UTC0", "2026-03-10T12:00:00Z", 0, "2026-03-10T12:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.from);
    test::InZone zone(c.tz);
    EXPECT_EQ(text::format_rfc3339_nano(add_calendar_days_local(utc(c.from), c.days)), c.to);
  }
}

}  // namespace
}  // namespace pellomar::platform::base
