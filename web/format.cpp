/*
 * Turns times, durations, byte counts and ratios into the short texts and numbers a page shows.
 * The localized byte formatters pass their fractions through FormatDecimal, which settles rounding
 * and the decimal mark in one place, while humanBytes formats for itself to keep its point. Both
 * relative-time functions share one routine and differ only in their table of German texts, which
 * T translates. Percentages are rounded here as numbers, halves away from zero, whereas
 * FormatDecimal sends exact ties to the even digit.
 */
#include "web/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "internal/auth/qr.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/time.hpp"
#include "web/translate.hpp"

namespace pellomar::web {

namespace {

std::string dateTimeAtOffset(std::string_view locale, TimePoint t, Duration utc_offset) {
  return platform::base::format_at_offset(t, utc_offset, isEnglish(locale) ? "%Y-%m-%d %H:%M" : "%d.%m.%Y %H:%M");
}

std::string oneDecimal(std::string_view locale, double v) { return FormatDecimal(locale, v, 1); }

// std::round takes halves away from zero: 6.25 becomes 62.5, then 63, then 6.3.
double roundedTenths(double v) { return std::round(v * 10) / 10; }

// Accepts ASCII digits only, so a sign such as in "+3" is refused; empty text is not a number
// either.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Expects text that isDigits has accepted, and few enough digits for an int; the longest passed
// here is a four-digit year.
int digitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// month must be 1 to 12, since it indexes the table. February has 29 days in 2024 and 2000, but 28
// in 2023 and 1900.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// The whole and fractional count of `unit` in d, as a floating-point number
// computed without losing the integer part.
double unitsOf(Duration d, Duration unit) {
  // Dividing as integers first keeps the whole part exact for large counts. 90 seconds in minutes
  // give 1 + 30/60 = 1.5.
  const auto whole = d.count() / unit.count();
  const auto rest = d.count() % unit.count();
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit.count());
}

// The German texts are what relative hands to T for the lookup, so changing one here also means
// changing its entry in the translation table. Only the plural forms contain %d.
struct RelativeForms {
  std::string_view under_minute;
  std::string_view one_minute, minutes;
  std::string_view one_hour, hours;
  std::string_view one_day, days;
};

constexpr RelativeForms kPast{"gerade eben",    "vor 1 Minute", "vor %d Minuten", "vor 1 Stunde",
                              "vor %d Stunden", "vor 1 Tag",    "vor %d Tagen"};
constexpr RelativeForms kFuture{"in wenigen Sekunden", "in ca. 1 Minute", "in ca. %d Minuten", "in ca. 1 Stunde",
                                "in ca. %d Stunden",   "in ca. 1 Tag",    "in ca. %d Tagen"};

// Picks the largest unit that fits and drops the remainder: 119 seconds are 1 minute, 86399
// seconds are 23 hours. A negative duration falls under the first limit and reads like "just now".
std::string relative(std::string_view locale, Duration d, const RelativeForms& f) {
  constexpr Duration kDay = base::kHour * 24;
  // The singular has its own text without a placeholder, so n is passed on only for the plural.
  auto pick = [&](int64_t n, std::string_view one, std::string_view many) {
    if (n == 1) return T(locale, one);
    return T(locale, many, n);
  };
  if (d < base::kMinute) return T(locale, f.under_minute);
  if (d < base::kHour) return pick(static_cast<int64_t>(unitsOf(d, base::kMinute)), f.one_minute, f.minutes);
  if (d < kDay) return pick(static_cast<int64_t>(unitsOf(d, base::kHour)), f.one_hour, f.hours);
  return pick(static_cast<int64_t>(unitsOf(d, base::kHour) / 24), f.one_day, f.days);
}

}  // namespace

std::string LocalizeDecimalMarks(std::string_view locale, std::string_view text) {
  const char mark = isEnglish(locale) ? '.' : ',';
  std::string out(text);
  // Looks at inner characters only, so both neighbours exist; writing the bound as i + 1 avoids an
  // unsigned wrap on empty text.
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if ((out[i] == '.' || out[i] == ',') && digit(out[i - 1]) && digit(out[i + 1])) out[i] = mark;
  }
  return out;
}

std::string FormatDecimal(std::string_view locale, double v, int decimals) {
  decimals = std::clamp(decimals, 0, 6);
  // NaN and infinity are replaced before formatting, so they still get the requested decimals:
  // "0.0" for one.
  if (!std::isfinite(v)) v = 0;
  char buf[400];  // the largest double in fixed notation with six decimals fits
  // to_chars ignores the C locale, so the mark is a point until it is replaced below. It rounds
  // the exact binary value, which takes 0.125 to "0.12" with two decimals.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  std::string s(buf, r.ptr);
  // Drops the sign of a value that rounded to zero: -0.04 gives "-0.0", which consists of nothing
  // but '-', '0' and '.', and becomes "0.0".
  if (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  if (!isEnglish(locale)) {
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  }
  return s;
}

std::string FormatDateTime(std::string_view locale, TimePoint t) {
  if (t == base::kZeroTime) return "";
  return base::format_local(t, isEnglish(locale) ? "%Y-%m-%d %H:%M" : "%d.%m.%Y %H:%M");
}

std::string FormatDateTime(std::string_view locale, TimePoint t, Duration utc_offset) {
  if (t == base::kZeroTime) return "";
  return dateTimeAtOffset(locale, t, utc_offset);
}

std::string FormatDateTimeUTC(std::string_view locale, TimePoint t) {
  if (t == base::kZeroTime) return "";
  return dateTimeAtOffset(locale, t, Duration(0)) + " UTC";
}

std::string FormatChartDate(std::string_view locale, std::string_view s) {
  // The length and both hyphens are checked first, so the fixed substr positions below are valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::string(s);
  const std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!isDigits(y) || !isDigits(m) || !isDigits(d)) return std::string(s);
  const int month = digitsValue(m), day = digitsValue(d);
  // The month is tested before daysInMonth is called, since the order of the conditions keeps its
  // table index in range.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(digitsValue(y), month)) return std::string(s);
  if (isEnglish(locale)) return strf("%s/%s", m, d);
  return strf("%s.%s.", d, m);
}

std::string FormatBytes(std::string_view locale, uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return strf("%d B", bytes);
  // n only selects the unit by integer division; the value shown is divided once from the full
  // count. For 1536, n is 1, so the unit stays KiB and 1536 / 1024 gives 1.5.
  uint64_t n = bytes / 1024, divisor = 1024;
  size_t unit = 0;
  while (n >= 1024 && unit + 1 < std::size(kUnits)) {
    n /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return oneDecimal(locale, static_cast<double>(bytes) / static_cast<double>(divisor)) + " " +
         std::string(kUnits[unit]);
}

std::string formatBytesLoc(std::string_view locale, int64_t bytes) {
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes <= 0) return "0 B";
  if (bytes < 1024) return strf("%d B", bytes);
  double v = static_cast<double>(bytes);
  size_t divisions = 0;
  // Stops after four divisions, so larger counts stay in TiB. At least one division happens
  // because bytes is 1024 or more here, which keeps divisions - 1 a valid index.
  while (v >= 1024 && divisions < std::size(kUnits)) {
    v /= 1024;
    ++divisions;
  }
  return oneDecimal(locale, v) + " " + std::string(kUnits[divisions - 1]);
}

std::string humanBytes(int64_t bytes) {
  static constexpr struct {
    int shift;
    const char* unit;
  } kUnits[] = {{40, "TB"}, {30, "GB"}, {20, "MB"}, {10, "KB"}};
  // Runs from the largest unit down, so the first that fits wins. A negative count fits none and
  // falls through to the plain byte form.
  for (const auto& u : kUnits) {
    const int64_t size = int64_t(1) << u.shift;
    if (bytes >= size) return strf("%.1f %s", static_cast<double>(bytes) / static_cast<double>(size), u.unit);
  }
  return strf("%d B", bytes);
}

std::string humanDurationLoc(std::string_view locale, Duration since) { return relative(locale, since, kPast); }

std::string humanDurationFutureLoc(std::string_view locale, Duration until) { return relative(locale, until, kFuture); }

std::string formatIntervalShort(int64_t seconds) {
  if (seconds <= 0) return "";
  // Only full hours use "h", and the second test catches anything that is not full minutes: 5400
  // gives "90m" and 90 gives "90s", so no part of the interval is lost.
  if (seconds % 3600 == 0) return strf("%dh", seconds / 3600);
  if (seconds % 60 != 0) return strf("%ds", seconds);
  return strf("%dm", seconds / 60);
}

// Shows seconds only below one hour and drops them above: 90061 seconds are "1d 1h 1m". Negative
// values take the first branch and stay plain seconds.
std::string formatDuration(int64_t s) {
  if (s < 60) return strf("%ds", s);
  if (s < 3600) return strf("%dm %ds", s / 60, s % 60);
  if (s < 86400) return strf("%dh %dm", s / 3600, s % 3600 / 60);
  return strf("%dd %dh %dm", s / 86400, s % 86400 / 3600, s % 3600 / 60);
}

double barHeight(int64_t count, int64_t max) {
  if (max <= 0) return 0;
  return roundedTenths(static_cast<double>(count) / static_cast<double>(max) * 100);
}

double dbBarHeight(int64_t count, int64_t max) { return barHeight(count, max); }

double diskPct(uint64_t used, uint64_t total) {
  if (total == 0) return 0;
  return roundedTenths(static_cast<double>(used) / static_cast<double>(total) * 100);
}

double pct(int64_t part, int64_t whole) {
  if (whole <= 0) return 0;
  // Scales to tenths of a percent before rounding: 1 of 16 is 62.5, rounded to 63, shown as 6.3.
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000) / 10;
}

// Matches exact lower-case words; an unknown status, "cancelled" or empty text gives "neutral".
std::string_view pitrJobTone(std::string_view status) {
  if (status == "pending" || status == "claimed" || status == "running") return "info";
  if (status == "success" || status == "dry_run_complete") return "success";
  // The watchdog ends every stuck restore as timed out.
  if (status == "failed" || status == "timed_out") return "danger";
  return "neutral";
}

// A valid PNG of one white grey-scale pixel.
const std::string_view kQRFallbackDataURI =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR42mP4DwABAQEAHLCMmQAAAABJRU5ErkJggg==";

std::string QRDataURI(std::string_view text) {
  auto uri = auth::QRDataURI(text);
  // A URI no longer than its prefix carries no image data, so it is treated like a failed
  // encoding.
  if (!uri.ok() || uri->size() <= std::string_view("data:image/png;base64,").size()) {
    return std::string(kQRFallbackDataURI);
  }
  return std::move(uri).value();
}

std::string EngineLabel(std::string_view engine) {
  if (engine == "postgresql") return "PostgreSQL";
  if (engine == "mysql") return "MySQL";
  if (engine == "mariadb") return "MariaDB";
  return std::string(engine);
}

}  // namespace pellomar::web
