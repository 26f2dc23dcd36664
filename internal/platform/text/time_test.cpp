/*
 * Checks the duration parser, the RFC 3339 formatters and parser, the file stamps and the
 * local-zone formatters against tables of fixed inputs. Most tests loop over cases, assert that
 * the call succeeded or failed as expected, and then compare nanosecond counts or the full text.
 * An instant in a table is built by at() from epoch seconds, or straight from kMin or kMax at the
 * ends of the range. The local-zone test changes the TZ of the whole process, so its fixture keeps
 * the former value and puts it back after the test.
 */
#include "internal/platform/text/time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <string>

namespace pellomar::platform::text {
namespace {

using base::kHour;
using base::kMicrosecond;
using base::kMillisecond;
using base::kMinute;
using base::kNanosecond;
using base::kSecond;

// The largest nanosecond count a Duration holds, 2^63-1.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude, 2^63, is one more than kMax. A parser that collects the digits first and applies
// the sign last therefore has to let 2^63 through when a minus sign came before it, and reject it
// otherwise.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Compares nanosecond counts, so a result that is off by a single nanosecond fails.
TEST(ParseDuration, Accepts) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Units may come in any order (10.5s4m). Fractions pin the arithmetic down from two sides:
  // 0.830103483285477580700h is 2988372539827.719 ns and must be cut to ...827, not rounded to
  // ...828, while 0.3333333333333333333h lies about 0.0000001 ns below 20 minutes and must still
  // give the full 20 minutes. 2^53+1 ns is the first whole number a double cannot hold, so whole
  // parts need integer arithmetic. The last row adds up to the minimum: 2562047h is 9223369200 s,
  // 47m is 2820 s, and 16.854775808 s completes 9223372036.854775808 s.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"1478s", 1478 * kSecond},
      {"10ns", 10 * kNanosecond},
      {"11us", 11 * kMicrosecond},
      {"12\xc2\xb5s", 12 * kMicrosecond},  // U+00B5 MICRO SIGN
      {"12\xce\xbcs", 12 * kMicrosecond},  // U+03BC GREEK SMALL LETTER MU
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"1.5h", 90 * kMinute},
      {"1h30m", 90 * kMinute},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1.004s", 1004 * kMillisecond},
      {"100.00100s", 100 * kSecond + kMillisecond},
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6 * kNanosecond},
      {"39h9m14.425s", 39 * kHour + 9 * kMinute + 14425 * kMillisecond},
      {"0.3333333333333333333h", 20 * kMinute},
      // Fractions longer than 63 bits hold are cut, not rejected.
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48372539827 * kNanosecond},
      {"9007199254740993ns", Duration(9007199254740993)},  // 2^53+1, exact
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036.854775808s", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.in);
    // ASSERT leaves the test at the first failure, since there is no value to read from a failed
    // result on the next line.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

// Pins the exact wording and also which of the three errors wins when an input is wrong in more
// than one way.
TEST(ParseDuration, Rejects) {
  struct Case {
    // A string_view because the last case contains a NUL byte, at which a plain C string would
    // end.
    std::string_view in;
    const char* want;
  };
  // The unit is the run of characters up to the next digit or dot, so 1h-30m reports "h-" and 1e3s
  // reports "e". In 1.1.1s the number 1.1 is followed directly by a dot, which leaves no unit at
  // all. Overflow can arise at several steps: 3000000h is 1.08e19 ns, too much after multiplying
  // by the unit, whereas 9223372036854775.808us still fits as a whole part (...775000 ns) and
  // reaches 2^63 when the fraction adds 808. Bytes outside ASCII and the NUL show up escaped, as
  // \xc2 or \x00.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {" 1h", "time: invalid duration \" 1h\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h1", "time: missing unit in duration \"1h1\""},
      {"1.1.1s", "time: missing unit in duration \"1.1.1s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h-30m", "time: unknown unit \"h-\" in duration \"1h-30m\""},
      {"1 h", "time: unknown unit \" h\" in duration \"1 h\""},
      {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"1\xc2\xb5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      // Two halves of 2^63 must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
      {std::string_view("1s\x00", 3), "time: unknown unit \"s\\x00\" in duration \"1s\\x00\""},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.in);
    // The streamed d->count() is evaluated just when the assertion fails, that is when a value is
    // present.
    ASSERT_FALSE(d.ok()) << c.in << " gave " << d->count();
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// Whatever duration_string writes must parse back to the same count. Duration(kMin) is the hardest
// value, as its magnitude has no positive int64 counterpart.
TEST(ParseDuration, RoundTripsDurationString) {
  const Duration values[] = {Duration(1), 1100 * kNanosecond, 150 * kMillisecond, 2500 * kMillisecond, 90 * kMinute,
                             72 * kHour,  -5 * kSecond,       Duration(kMax),     Duration(kMin)};
  for (Duration d : values) {
    auto back = parse_duration(duration_string(d));
    ASSERT_TRUE(back.ok()) << duration_string(d);
    EXPECT_EQ(back->count(), d.count()) << duration_string(d);
  }
}

// `nanos` may be negative: at(0, -1) is the last nanosecond of 1969. The product must fit in
// int64, which limits `secs` to about 9223372036 either way; the ends of the range are therefore
// written as TimePoint(Duration(kMin)) and TimePoint(Duration(kMax)).
TimePoint at(int64_t secs, int64_t nanos = 0) { return TimePoint(Duration(secs * 1000000000 + nanos)); }

TEST(Rfc3339, Format) {
  struct Case {
    TimePoint t;
    const char* secs;
    const char* nano;
  };
  // Instants before 1970 must be rounded down to the second, not towards zero: -1 ns belongs to
  // 23:59:59 with the fraction .999999999. Likewise kMin is -9223372036.854775808 s, so its whole
  // second is -9223372037 and the fraction is 1 - 0.854775808 = .145224192. Fractions lose
  // trailing zeros but keep leading ones: 1000 ns prints as .000001.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(1700000000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {at(1700000000, 500000000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.5Z"},
      {at(1700000000, 120000000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.12Z"},
      {at(1700000000, 123456789), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123456789Z"},
      {at(1700000000, 1000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.000001Z"},
      {at(0, -1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {at(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {TimePoint(Duration(kMin)), "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
      {TimePoint(Duration(kMax)), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.secs);
    EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
  }
}

// The zone is the process's; POSIX zone strings need no zone files.
class LocalZone : public ::testing::Test {
 protected:
  // gtest runs this after a failed assertion too, so a failing case does not pass its zone on to
  // later tests.
  void TearDown() override { use(saved_.empty() ? nullptr : saved_.c_str()); }
  // Sets the zone of the process, or removes TZ when `tz` is null. The tzset() call makes the C
  // library read the variable again; localtime_r is not required to do that by itself. The
  // environment is shared, so no other thread may use it meanwhile.
  void use(const char* tz) {
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Filled when the fixture is constructed, before the test body changes TZ. The text is copied
  // because a later setenv may invalidate the pointer from getenv, and the null check is needed
  // because a std::string cannot be built from null.
  std::string saved_ = ::getenv("TZ") ? ::getenv("TZ") : "";
};

// Runs the same instants through different zones and checks both the computed offset and the
// strftime form.
TEST_F(LocalZone, FormatsInTheProcessZone) {
  struct Case {
    const char* tz;
    TimePoint t;
    const char* nano;
    // Expected result of format_local with the pattern used in the loop, which stops at the
    // minute.
    const char* minutes;
  };
  // POSIX zone strings count hours west of Greenwich as positive, the reverse of the printed
  // offset: CET-1 gives +01:00 and NST3:30 gives -03:30. The M3.5.0 and M10.5.0/3 rules start
  // summer time on the last Sunday of March and end it on the last Sunday of October, so midnight
  // UTC on 1 July reads 02:00+02:00.
  const Case cases[] = {
      {"UTC0", at(1700000000, 500000000), "2023-11-14T22:13:20.5Z", "2023-11-14 22:13"},
      // Central Europe: winter +01:00, summer +02:00; the day changes.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1700000000, 120000), "2023-11-14T23:13:20.00012+01:00", "2023-11-14 23:13"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1688169600), "2023-07-01T02:00:00+02:00", "2023-07-01 02:00"},
      // West of Greenwich, with a half hour.
      {"NST3:30", at(1700000000), "2023-11-14T18:43:20-03:30", "2023-11-14 18:43"},
  };
  for (const Case& c : cases) {
    use(c.tz);
    EXPECT_EQ(format_rfc3339_nano_local(c.t), c.nano) << c.tz;
    EXPECT_EQ(format_local(c.t, "%Y-%m-%d %H:%M"), c.minutes) << c.tz;
  }
}

TEST(Rfc3339, FileStamp) {
  // The fraction is cut, not rounded: 999999999 ns past :20 still stamps :20, and one nanosecond
  // before the epoch falls into the previous day.
  EXPECT_EQ(file_stamp_utc(at(1700000000, 999999999)), "20231114-221320");
  EXPECT_EQ(file_stamp_utc(at(0)), "19700101-000000");
  EXPECT_EQ(file_stamp_utc(at(0, -1)), "19691231-235959");
}

TEST(Rfc3339, Parse) {
  struct Case {
    const char* in;
    TimePoint want;
  };
  // The offset is subtracted from the written time: 03:43:20+05:30 on the 15th is 22:13:20Z on the
  // 14th. Fraction digits count from the left, so .5 is 500000000 ns. At the lower end, the whole
  // second -9223372037 times 10^9 does not fit in int64 although the sum with its fraction does,
  // so a parser must not form that product in 64 bits first.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", at(1700000000)},
      {"2023-11-14T23:13:20+01:00", at(1700000000)},
      {"2023-11-14T17:13:20-05:00", at(1700000000)},
      {"2023-11-15T03:43:20+05:30", at(1700000000)},
      {"2023-11-14T22:13:20-00:00", at(1700000000)},
      {"2023-11-14T22:13:20.5Z", at(1700000000, 500000000)},
      {"2023-11-14T22:13:20.000000001Z", at(1700000000, 1)},
      {"2023-11-14T22:13:20.123456789+00:00", at(1700000000, 123456789)},
      {"2023-11-14T22:13:20.100Z", at(1700000000, 100000000)},
      {"1969-12-31T23:59:59.999999999Z", at(0, -1)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2000-02-29T00:00:00Z", at(951782400)},
      {"1677-09-21T00:12:43.145224192Z", TimePoint(Duration(kMin))},
      {"2262-04-11T23:47:16.854775807Z", TimePoint(Duration(kMax))},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

TEST(Rfc3339, RoundTrip) {
  // Covers both ends of the range, a negative instant with a fraction (1969-01-01 plus 0.25 s) and
  // the last nanosecond of the first second of 2100.
  const TimePoint values[] = {at(0),
                              at(1700000000, 1),
                              at(-86400 * 365, 250000000),
                              at(4102444800, 999999999),
                              TimePoint(Duration(kMin)),
                              TimePoint(Duration(kMax))};
  for (TimePoint t : values) {
    auto back = parse_rfc3339(format_rfc3339_nano(t));
    ASSERT_TRUE(back.ok()) << format_rfc3339_nano(t);
    EXPECT_EQ(*back, t) << format_rfc3339_nano(t);
  }
}

TEST(Rfc3339, Rejects) {
  // The shared middle of the layout errors. It is followed by the rest of the input from the
  // failing position and by the layout element expected there.
  constexpr const char* kAs = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    const char* in;
    std::string want;
  };
  // Layout errors come first, then text left over after the zone, then values out of range. A dot
  // without a digit is no fraction, so ".Z" is reported where the zone should start. Second 60 is
  // refused, hence no leap seconds, and 1900 is no leap year although divisible by 4.
  const Case cases[] = {
      {"", std::string("parsing time \"\"") + kAs + "\"\" as \"2006\""},
      {"2023-11-14", std::string("parsing time \"2023-11-14\"") + kAs + "\"\" as \"T\""},
      {"2023-11-14 22:13:20Z", std::string("parsing time \"2023-11-14 22:13:20Z\"") + kAs + "\" 22:13:20Z\" as \"T\""},
      {"2023-11-14t22:13:20Z", std::string("parsing time \"2023-11-14t22:13:20Z\"") + kAs + "\"t22:13:20Z\" as \"T\""},
      {"2023-1-14T22:13:20Z",
       std::string("parsing time \"2023-1-14T22:13:20Z\"") + kAs + "\"1-14T22:13:20Z\" as \"01\""},
      {"23-11-14T22:13:20Z",
       std::string("parsing time \"23-11-14T22:13:20Z\"") + kAs + "\"23-11-14T22:13:20Z\" as \"2006\""},
      {"2023-11-14T2:13:20Z", std::string("parsing time \"2023-11-14T2:13:20Z\"") + kAs + "\"2:13:20Z\" as \"15\""},
      {"2023-11-14T22:13:20", std::string("parsing time \"2023-11-14T22:13:20\"") + kAs + "\"\" as \"Z07:00\""},
      {"2023-11-14T22:13:20z", std::string("parsing time \"2023-11-14T22:13:20z\"") + kAs + "\"z\" as \"Z07:00\""},
      {"2023-11-14T22:13:20.Z", std::string("parsing time \"2023-11-14T22:13:20.Z\"") + kAs + "\".Z\" as \"Z07:00\""},
      {"2023-11-14T22:13:20,5Z",
       std::string("parsing time \"2023-11-14T22:13:20,5Z\"") + kAs + "\",5Z\" as \"Z07:00\""},
      {"2023-11-14T22:13:20+0100",
       std::string("parsing time \"2023-11-14T22:13:20+0100\"") + kAs + "\"+0100\" as \"Z07:00\""},
      {"2023-11-14T22:13:20+01",
       std::string("parsing time \"2023-11-14T22:13:20+01\"") + kAs + "\"+01\" as \"Z07:00\""},
      {"2023-11-14T22:13:20Zjunk", "parsing time \"2023-11-14T22:13:20Zjunk\": extra text: \"junk\""},
      {"2023-11-14T22:13:20+01:00:00", "parsing time \"2023-11-14T22:13:20+01:00:00\": extra text: \":00\""},
      {"2023-13-14T22:13:20Z", "parsing time \"2023-13-14T22:13:20Z\": month out of range"},
      {"2023-00-14T22:13:20Z", "parsing time \"2023-00-14T22:13:20Z\": month out of range"},
      {"2023-02-29T22:13:20Z", "parsing time \"2023-02-29T22:13:20Z\": day out of range"},
      {"2023-04-31T22:13:20Z", "parsing time \"2023-04-31T22:13:20Z\": day out of range"},
      {"1900-02-29T00:00:00Z", "parsing time \"1900-02-29T00:00:00Z\": day out of range"},
      {"2023-11-00T22:13:20Z", "parsing time \"2023-11-00T22:13:20Z\": day out of range"},
      {"2023-11-14T24:00:00Z", "parsing time \"2023-11-14T24:00:00Z\": hour out of range"},
      {"2023-11-14T22:60:00Z", "parsing time \"2023-11-14T22:60:00Z\": minute out of range"},
      {"2023-11-14T22:13:60Z", "parsing time \"2023-11-14T22:13:60Z\": second out of range"},
      {"2023-11-14T22:13:20+24:00", "parsing time \"2023-11-14T22:13:20+24:00\": time zone offset hour out of range"},
      {"2023-11-14T22:13:20+01:60", "parsing time \"2023-11-14T22:13:20+01:60\": time zone offset minute out of range"},
      {"2023-11-14T22:13:20.1234567891Z",
       "parsing time \"2023-11-14T22:13:20.1234567891Z\": fractional second has more than 9 digits"},
      {"2262-04-11T23:47:16.854775808Z",
       "parsing time \"2262-04-11T23:47:16.854775808Z\": outside the representable range "
       "1677-09-21 to 2262-04-11"},
      {"0001-01-01T00:00:00Z",
       "parsing time \"0001-01-01T00:00:00Z\": outside the representable range 1677-09-21 to "
       "2262-04-11"},
      {"2023-11-14T22:13:20\xc3\x9f",
       std::string("parsing time \"2023-11-14T22:13:20\\xc3\\x9f\"") + kAs + "\"\\xc3\\x9f\" as \"Z07:00\""},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pellomar::platform::text
