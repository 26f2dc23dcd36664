// Display formatting: the short texts the pages show for times, durations,
// byte counts and ratios, in German and English.
//
// Every function that takes a locale gives the English form only for exactly
// "en"; any other value ("de", "", "EN", "en-US") gives the German one.
// German numbers use a decimal comma. Relative-time texts pass through the
// translation table (T). All functions are pure, never fail and may be
// called from any number of threads at once.
//
// Times: a TimePoint carries no zone of its own. FormatDateTime shows it in
// the zone it is given (utc_offset), or, without one, in the console
// process's local zone, the zone in which the database driver hands out
// times; FormatDateTimeUTC always converts to UTC. The zero time (kZeroTime)
// stands for "not set" and gives the empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/time.hpp"

namespace pellomar::web {

// "2026-03-07 14:05" (en) or "07.03.2026 14:05"; no seconds, no zone.
std::string FormatDateTime(std::string_view locale, TimePoint t);
std::string FormatDateTime(std::string_view locale, TimePoint t, Duration utc_offset);
// As FormatDateTime in UTC, followed by " UTC".
std::string FormatDateTimeUTC(std::string_view locale, TimePoint t);
// The name a page shows for an inventory engine: "PostgreSQL", "MySQL",
// "MariaDB"; any other engine as it stands.
std::string EngineLabel(std::string_view engine);
// "2026-03-07" → "03/07" (en) or "07.03."; any other text comes back as is.
std::string FormatChartDate(std::string_view locale, std::string_view ymd);

// A number with `decimals` decimals (0 to 6; the nearest such value, an
// exact tie to the even digit) and the locale's decimal mark: "17,7" or
// "17.7". The one formatter of every fractional number a page shows
// (percentages, load averages); no thousands separator. Not finite: "0".
std::string FormatDecimal(std::string_view locale, double v, int decimals);

// `text` with each decimal mark that stands between two digits ("." or
// ",") written as the locale's: "RPO 1.5h" → "RPO 1,5h". Other points and
// commas (", exceeded") stay.
std::string LocalizeDecimalMarks(std::string_view locale, std::string_view text);

// Byte counts in steps of 1024, one decimal: "1023 B", "1,5 KiB", up to PiB.
// The unit is chosen before rounding, so 1,048,575 bytes give "1024,0 KiB".
std::string FormatBytes(std::string_view locale, uint64_t bytes);
// As FormatBytes for signed counts: "0 B" for zero and below, units up to
// TiB (2 PiB give "2048,0 TiB").
std::string formatBytesLoc(std::string_view locale, int64_t bytes);
// The labels of alert messages, the same in every locale: "%.1f TB", "GB",
// "MB", "KB" of the largest power of 1024 (up to 2^40) that fits, always
// with a decimal point; below 1024 and for negative counts "%d B".
std::string humanBytes(int64_t bytes);

// "gerade eben", "vor 5 Minuten", "vor 1 Tag" … (translated for "en").
std::string humanDurationLoc(std::string_view locale, Duration since);
// "in wenigen Sekunden", "in ca. 5 Minuten" … (translated for "en").
std::string humanDurationFutureLoc(std::string_view locale, Duration until);
// "" for zero and below, else "1h", "90m" or "90s"; never translated.
std::string formatIntervalShort(int64_t seconds);
// "59s", "1m 0s", "1h 0m", "1d 0h 0m"; never translated.
std::string formatDuration(int64_t seconds);

// Percentages with one decimal, halves away from zero: count of max (0 when
// max <= 0; not clamped, so 5 of 4 gives 125).
double barHeight(int64_t count, int64_t max);
double dbBarHeight(int64_t count, int64_t max);
// used of total as a percentage, 0 when total is 0.
double diskPct(uint64_t used, uint64_t total);
// part of whole as a percentage, 0 when whole <= 0.
double pct(int64_t part, int64_t whole);

// The pill tone of a PITR, restore-to-database or table-restore job status.
std::string_view pitrJobTone(std::string_view status);

// A data: URI of a 200 × 200 PNG QR code of `text` (error correction M).
// When the text cannot be encoded, a data: URI of a one-pixel PNG.
std::string QRDataURI(std::string_view text);
// The one-pixel fallback of QRDataURI.
extern const std::string_view kQRFallbackDataURI;

}  // namespace pellomar::web
