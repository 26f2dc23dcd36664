/*
 * Turns time points and doubles into text for the server and reads timestamp text back. Both
 * timestamp directions work through a count of days since 1970 plus a time of day, and the
 * calendar pair at the top converts that count to and from year, month and day. Parsing moves one
 * cursor from left to right, so each step relies on the one before having left it just past what
 * it consumed. Failure is a false return with an optional reason, and the output is written only
 * on success.
 */
#include "internal/platform/pg/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pellomar::platform::pg {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of its year. 2000-02-29 becomes
  // year 1999 with doy 365 and doe 146096, which gives day 11016.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero; the -399 makes it round down, so y = -1 lands in era -1 with
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take the leap days out before dividing by 365. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999 gives yoe 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1 to 12, since it indexes the table; parse_timestamp tests the month first in the
// same condition.
unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at text[pos].
bool digits(std::string_view text, size_t& pos, size_t n, int64_t& out) {
  // On failure neither pos nor out changes.
  if (pos + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool fail(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

std::string format_timestamp(TimePoint t) {
  constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;
  const int64_t ns = t.time_since_epoch().count();
  int64_t days = ns / kNsPerDay;
  int64_t rem = ns % kNsPerDay;
  // Before 1970 the remainder is negative. -1 ns gives day 0 and rem -1, which becomes day -1 at
  // 23:59:59.999999999.
  if (rem < 0) {
    rem += kNsPerDay;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const int64_t secs = rem / 1000000000LL;
  int64_t frac = rem % 1000000000LL;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Nine padded digits are written and the trailing zeros cut: 123456000 becomes ".123456". The
  // nonzero check guarantees the cut stops at a digit.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

bool parse_timestamp(std::string_view text, TimePoint& out, std::string* why) {
  if (text == "infinity" || text == "-infinity") {
    return fail(why, "an infinite timestamp has no time point");
  }
  // Caught here so that the reason is the range; further down the suffix would count as malformed.
  if (text.size() >= 3 && text.substr(text.size() - 3) == " BC") {
    return fail(why, "timestamp out of range");
  }
  size_t pos = 0;
  // The year has four or more digits.
  size_t ylen = 0;
  while (pos + ylen < text.size() && text[pos + ylen] >= '0' && text[pos + ylen] <= '9') ++ylen;
  if (ylen < 4) return fail(why, "malformed timestamp");
  if (ylen > 6) return fail(why, "timestamp out of range");
  int64_t y, mo, d, h, mi, s;
  if (!digits(text, pos, ylen, y)) return fail(why, "malformed timestamp");
  // Each bounds test must stand before its read, and the cursor moves inside the condition. The
  // space or "T" is only looked at, then skipped by ++pos.
  if (pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, mo) || pos >= text.size() ||
      text[pos++] != '-' || !digits(text, pos, 2, d) || pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T') ||
      !digits(text, ++pos, 2, h) || pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, mi) ||
      pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, s)) {
    return fail(why, "malformed timestamp");
  }
  // 24:00:00 is accepted as the midnight that ends the day.
  if (mo < 1 || mo > 12 || d < 1 || d > month_days(y, static_cast<unsigned>(mo)) || h > 24 || mi > 59 || s > 60 ||
      (h == 24 && (mi != 0 || s != 0))) {
    return fail(why, "timestamp field out of range");
  }
  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the value is truncated, not rounded.
      // ".5" is scaled up to 500000000 below.
      if (n < 9) {
        frac_ns = frac_ns * 10 + (text[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return fail(why, "malformed timestamp");
    for (; n < 9; ++n) frac_ns *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (pos < text.size()) {
    const char sign = text[pos++];
    if (sign == 'Z' || sign == 'z') {
      // UTC
    } else if (sign == '+' || sign == '-') {
      int64_t oh = 0, om = 0, os = 0;
      if (!digits(text, pos, 2, oh)) return fail(why, "malformed time zone offset");
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!digits(text, pos, 2, om)) return fail(why, "malformed time zone offset");
        if (pos < text.size() && text[pos] == ':') {
          ++pos;
          if (!digits(text, pos, 2, os)) return fail(why, "malformed time zone offset");
        }
      }
      if (om > 59 || os > 59) return fail(why, "time zone offset out of range");
      offset = oh * 3600 + om * 60 + os;
      if (sign == '-') offset = -offset;
    } else {
      return fail(why, "malformed timestamp");
    }
  }
  if (pos != text.size()) return fail(why, "malformed timestamp");
  // Leap seconds do not exist in the server's timestamps; 60 only rolls over.
  const __int128 secs =
      static_cast<__int128>(days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) * 86400 +
      h * 3600 + mi * 60 + s - offset;
  // 128 bits are needed because the year may have six digits: year 9999 is already about 2.5e20
  // ns, beyond int64. The fraction is added forward even before 1970, so 23:59:59.999999 on
  // 1969-12-31 is -1 s + 999999000 ns = -1000 ns.
  const __int128 ns = secs * 1000000000 + frac_ns;
  if (ns > INT64_MAX || ns < INT64_MIN) return fail(why, "timestamp out of range");
  out = TimePoint(Duration(static_cast<int64_t>(ns)));
  return true;
}

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which fits well within 64 bytes.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

}  // namespace pellomar::platform::pg
