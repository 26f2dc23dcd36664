#include "internal/platform/text/time.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::text {

namespace {

// Time values are quoted in their messages with every byte outside printable
// ASCII written as \xNN, so a message never carries raw control or non-ASCII
// bytes from the input.
std::string time_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

constexpr uint64_t kLimit = uint64_t{1} << 63;

Error invalid_duration(std::string_view orig) { return Error("time: invalid duration " + time_quote(orig)); }

uint64_t unit_of(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // U+00B5, U+03BC
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> parse_duration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid_duration(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid_duration(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid_duration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid_duration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold are dropped, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid_duration(orig);  // "." alone
    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return Error("time: missing unit in duration " + time_quote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = unit_of(u);
    if (unit == 0) {
      return Error("time: unknown unit " + time_quote(u) + " in duration " + time_quote(orig));
    }
    if (v > kLimit / unit) return invalid_duration(orig);
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the added part is below one unit
      // (at most 3.6e12 ns for an hour).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid_duration(orig);
    }
    if (v > kLimit - d) return invalid_duration(orig);
    d += v;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid_duration(orig);
  return Duration(static_cast<int64_t>(d));
}

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

Civil to_civil(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  const auto tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac};
}

std::string seconds_text(const Civil& c) {
  // Pages write one of these per WAL segment and backup row; the digits by
  // hand cost a fraction of the formatted print. A TimePoint counts
  // nanoseconds in 64 bits, so its year lies within 1677..2262 and always
  // has four digits.
  char buf[19];
  auto two = [&buf](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, c.year / 100);
  two(2, c.year % 100);
  buf[4] = '-';
  two(5, c.month);
  buf[7] = '-';
  two(8, c.day);
  buf[10] = 'T';
  two(11, c.hour);
  buf[13] = ':';
  two(14, c.minute);
  buf[16] = ':';
  two(17, c.second);
  return std::string(buf, sizeof buf);
}

}  // namespace

std::string format_rfc3339(TimePoint t) { return seconds_text(to_civil(t)) + "Z"; }

std::string format_rfc3339_nano(TimePoint t) {
  const Civil c = to_civil(t);
  std::string out = seconds_text(c);
  if (c.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
    std::string_view frac(buf);
    while (frac.back() == '0') frac.remove_suffix(1);
    out.append(frac);
  }
  out.push_back('Z');
  return out;
}

namespace {

std::tm local_tm(TimePoint t) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string format_rfc3339_nano_local(TimePoint t) {
  const long offset = local_tm(t).tm_gmtoff;
  std::string out = format_rfc3339_nano(t + std::chrono::seconds(offset));
  if (offset == 0) return out;
  out.pop_back();
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  out.append(buf);
  return out;
}

std::string file_stamp_utc(TimePoint t) {
  const Civil c = to_civil(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

int days_in(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view value) : value_(value), rest_(value) {}

  Result<TimePoint> run() {
    int year, month, day, hour, minute, second;
    if (!digits(4, year, "2006") || !literal('-', "-") || !digits(2, month, "01")) return fail();
    if (month < 1 || month > 12) return range("month");
    if (!literal('-', "-") || !digits(2, day, "02")) return fail();
    if (day < 1 || day > days_in(month, year)) return range("day");
    if (!literal('T', "T") || !digits(2, hour, "15")) return fail();
    if (hour > 23) return range("hour");
    if (!literal(':', ":") || !digits(2, minute, "04")) return fail();
    if (minute > 59) return range("minute");
    if (!literal(':', ":") || !digits(2, second, "05")) return fail();
    if (second > 59) return range("second");

    int64_t nanos = 0;
    if (rest_.size() >= 2 && rest_[0] == '.' && is_digit(rest_[1])) {
      size_t n = 1;
      while (n < rest_.size() && is_digit(rest_[n])) ++n;
      if (n - 1 > 9) return message(": fractional second has more than 9 digits");
      for (size_t k = 1; k < 10; ++k) nanos = nanos * 10 + (k < n ? rest_[k] - '0' : 0);
      rest_.remove_prefix(n);
    }

    int64_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      elem_ = rest_;
      layout_elem_ = "Z07:00";
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' || !is_digit(rest_[1]) ||
          !is_digit(rest_[2]) || !is_digit(rest_[4]) || !is_digit(rest_[5])) {
        return fail();
      }
      const int oh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      const int om = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (oh > 23) return range("time zone offset hour");
      if (om > 59) return range("time zone offset minute");
      offset = (oh * 60 + om) * 60;
      if (rest_[0] == '-') offset = -offset;
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) return message(": extra text: " + time_quote(rest_));

    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
    // In 128 bits: the earliest instant needs its fraction added before it
    // fits 64 bits again.
    const __int128 ns = static_cast<__int128>(secs) * kNanosPerSecond + nanos;
    if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
      return message(": outside the representable range 1677-09-21 to 2262-04-11");
    }
    return TimePoint(Duration(static_cast<int64_t>(ns)));
  }

 private:
  bool digits(size_t n, int& out, std::string_view layout_elem) {
    elem_ = rest_;
    layout_elem_ = layout_elem;
    if (rest_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!is_digit(rest_[i])) return false;
      out = out * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return true;
  }

  bool literal(char c, std::string_view layout_elem) {
    elem_ = rest_;
    layout_elem_ = layout_elem;
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  Error fail() const {
    return Error("parsing time " + time_quote(value_) + " as " + time_quote(kLayout) + ": cannot parse " +
                 time_quote(elem_) + " as " + time_quote(layout_elem_));
  }
  Error range(std::string_view what) const { return message(": " + std::string(what) + " out of range"); }
  Error message(const std::string& msg) const { return Error("parsing time " + time_quote(value_) + msg); }

  std::string_view value_;
  std::string_view rest_;
  std::string_view elem_;
  std::string_view layout_elem_;
};

}  // namespace

Result<TimePoint> parse_rfc3339(std::string_view s) { return Rfc3339Parser(s).run(); }

}  // namespace pellomar::platform::text
