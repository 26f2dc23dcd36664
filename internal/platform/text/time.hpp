// Textual forms of time that the system reads and writes:
//
//   parse_duration("1h30m")  durations as configuration writes them: a
//       possibly signed sequence of decimal numbers, each with a unit (ns,
//       us, µs, μs, ms, s, m, h), fractions allowed ("1.5h", ".5s", "1.s");
//       "0" alone needs no unit. Errors read
//         time: invalid duration "x"
//         time: missing unit in duration "1"
//         time: unknown unit "d" in duration "1d"
//       The opposite direction is base::duration_string ("1h30m0s").
//   format_rfc3339 / format_rfc3339_nano / parse_rfc3339  RFC 3339 instants
//       in UTC ("2024-05-01T12:00:00Z", "2024-05-01T12:00:00.25Z").
//   file_stamp_utc  "20240501-120000", for file names.
//   format_local / format_rfc3339_nano_local  the same instants in the
//       process's local time zone, for the texts that show the console's
//       own zone.
//
// All functions are pure and thread-safe; only the *_local ones consult the
// local time zone.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::text {

using base::duration_string;

Result<Duration> parse_duration(std::string_view s);

// Seconds precision, always UTC with the suffix "Z".
std::string format_rfc3339(TimePoint t);
// As format_rfc3339 plus the fraction of a second with its trailing zeros
// dropped (none at all when it is zero).
std::string format_rfc3339_nano(TimePoint t);
// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or
// an offset "+hh:mm" / "-hh:mm". Errors name the value and what is wrong:
//   parsing time "2024-13-01T00:00:00Z": month out of range
//   parsing time "2024-05-01 12:00:00Z" as "2006-01-02T15:04:05Z07:00":
//       cannot parse " 12:00:00Z" as "T"
// Instants outside what a TimePoint holds (1677-09-21 to 2262-04-11) fail.
Result<TimePoint> parse_rfc3339(std::string_view s);

// "YYYYMMDD-HHMMSS" in UTC.
std::string file_stamp_utc(TimePoint t);

// `t` in the local time zone with a strftime(3) format ("%Y-%m-%d %H:%M").
using base::format_local;
// As format_rfc3339_nano, in the local time zone: "Z" where its offset is
// zero at `t`, else "+hh:mm" or "-hh:mm".
std::string format_rfc3339_nano_local(TimePoint t);

}  // namespace pellomar::platform::text
