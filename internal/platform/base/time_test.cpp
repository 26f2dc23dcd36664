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

TEST(FormatLocal, FormatsInTheProcessZone) {
  constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";
  struct Case {
    const char* tz;
    const char* at;
    const char* format;
    const char* want;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20.5Z", "%Y/%m/%d %H:%M:%S ", "2023/11/14 22:13:20 "},
      {"UTC0", "2023-11-14T22:13:20Z", "%Y-%m-%d %H:%M:%S %Z", "2023-11-14 22:13:20 UTC"},
      // Whole seconds toward the past, also just before the epoch.
      {"UTC0", "2023-11-14T22:13:20.999999999Z", "%H:%M:%S", "22:13:20"},
      {"UTC0", "1969-12-31T23:59:59.999999999Z", "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},
      // Central Europe: the local date is the next day late in the evening.
      {kCET, "2023-11-14T23:30:00Z", "%d.%m.%Y", "15.11.2023"},
      {kCET, "2023-11-14T23:30:00Z", "%Y/%m/%d", "2023/11/15"},
      {kCET, "2023-11-14T22:13:20Z", "%d.%m.%Y %H:%M:%S", "14.11.2023 23:13:20"},
      {kCET, "2023-07-01T10:05:00Z", "%d.%m. %H:%M", "01.07. 12:05"},
      // The change to summer time (29 March 2026): the hour after 01:59:59 is 03:00.
      {kCET, "2026-03-29T00:59:59Z", "%Y-%m-%d %H:%M:%S %Z", "2026-03-29 01:59:59 CET"},
      {kCET, "2026-03-29T01:00:00Z", "%Y-%m-%d %H:%M:%S %Z", "2026-03-29 03:00:00 CEST"},
      // And back (25 October 2026): 02:30 comes twice, told apart by the zone.
      {kCET, "2026-10-25T00:30:00Z", "%d.%m.%Y %H:%M:%S %Z", "25.10.2026 02:30:00 CEST"},
      {kCET, "2026-10-25T01:30:00Z", "%d.%m.%Y %H:%M:%S %Z", "25.10.2026 02:30:00 CET"},
      // West of Greenwich, with a half hour.
      {"NST3:30", "2023-11-14T22:13:20Z", "%Y-%m-%d %H:%M", "2023-11-14 18:43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.at + " " + c.format);
    test::InZone zone(c.tz);
    EXPECT_EQ(format_local(utc(c.at), c.format), c.want);
  }
}

TEST(FormatAtOffset, FormatsTheWallClockAtAFixedOffsetWhateverTheProcessZone) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* at;
    Duration offset;
    const char* format;
    const char* want;
  } cases[] = {
      {"2023-11-14T22:13:20.5Z", {}, "%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20"},
      {"2023-11-14T22:13:20Z", {}, "%Y%m%dT%H%M%SZ", "20231114T221320Z"},
      {"2023-11-14T22:13:20Z", {}, "%Y%m%d_%H%M%S", "20231114_221320"},
      {"2023-11-14T22:13:20Z", {}, "%Y-%m-%d %H:%M UTC", "2023-11-14 22:13 UTC"},
      // Whole seconds toward the past, also just before the epoch and just
      // before a minute at an offset.
      {"2023-11-14T22:13:59.999999999Z", {}, "%H:%M:%S", "22:13:59"},
      {"1969-12-31T23:59:59.999999999Z", {}, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},
      {"2023-11-14T22:59:59.9Z", hours(1), "%H:%M", "23:59"},
      // East of Greenwich the date moves on, west of it back; a half hour too.
      {"2023-11-14T23:30:00Z", hours(1), "%d.%m.%Y %H:%M", "15.11.2023 00:30"},
      {"2023-11-15T00:30:00Z", -hours(5), "%d.%m. %H:%M", "14.11. 19:30"},
      {"2023-11-14T22:13:20Z", -(hours(3) + minutes(30)), "%Y-%m-%d %H:%M", "2023-11-14 18:43"},
      {"2024-02-28T23:00:00Z", hours(2), "%Y-%m-%d", "2024-02-29"},
  };
  // The process's own zone plays no part.
  test::InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " " + c.format);
    EXPECT_EQ(format_at_offset(utc(c.at), c.offset, c.format), c.want);
  }
}

}  // namespace
}  // namespace pellomar::platform::base
