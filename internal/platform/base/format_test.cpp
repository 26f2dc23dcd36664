/*
 * Checks the exact text the formatter produces: verbs, flags and widths, the markers for wrong
 * formats, durations and quoted strings. Verbs and DurationText run tables of expected results,
 * while the other tests compare single calls. Changing a marker or a float threshold in vformat or
 * its helpers shows up here as a text mismatch.
 */
#include "internal/platform/base/format.hpp"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

using platform::base::duration_string;
using platform::base::quote;
namespace b = platform::base;

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Error err("boom");
  // Each row calls strf while the table is built, and the loop only compares. The float rows mark
  // the limits: 123456 and 0.0001 stay plain, 1000000 and 0.00001 switch to the exponent form.
  // 1.005 gives "1.00" because the nearest double lies just below it.
  const Case cases[] = {
      {strf("[server] listening on %s", "127.0.0.1:8080"), "[server] listening on 127.0.0.1:8080"},
      {strf("%d/%d", 3, -7), "3/-7"},
      {strf("%05d|%-4d|%4d", 42, 7, 7), "00042|7   |   7"},
      {strf("%v %v", true, b::seconds(2)), "true 2s"},
      {strf("%t", false), "false"},
      {strf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {strf("%.1f,%.1f", 2.0, 37.95), "2.0,38.0"},
      {strf("%.2f", 1.005), "1.00"},
      {strf("%v", 87.5), "87.5"},
      {strf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {strf("%v", 1e21), "1e+21"},
      {strf("%v", 1000000.0), "1e+06"},
      {strf("%v", 123456.0), "123456"},
      {strf("%v", 0.0001), "0.0001"},
      {strf("%v", 0.00001), "1e-05"},
      {strf("%v", 0.0), "0"},
      {strf("%x %X", 255u, 255), "ff FF"},
      {strf("%x", std::string_view("\x01\xab", 2)), "01ab"},
      {strf("100%%"), "100%"},
      {strf("%s", err), "boom"},
      {strf("%d"), "%!d(MISSING)"},
      {strf("x", 1), "x%!(EXTRA 1)"},
      {strf("%s %s", std::string("a"), std::string_view("b")), "a b"},
      {strf("%.3s", "abcdef"), "abc"},
      {strf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {strf("%d", int64_t{380771537570718}), "380771537570718"},
      {strf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, UntrustedFormatIsHarmless) {
  // A format from outside: unknown verbs and too few arguments print markers.
  EXPECT_EQ(strf("%n%p%s%s", "only"), "%!n(only)%!p(MISSING)%!s(MISSING)%!s(MISSING)");
  EXPECT_EQ(strf("%"), "%!(NOVERB)");
  // The width is clamped to 100000, so the single digit is padded to exactly that length.
  EXPECT_EQ(strf("%999999999999d", 1).size(), 100000u);
}

TEST(Format, DurationText) {
  struct Case {
    b::Duration d;
    const char* want;
  };
  // The last two rows are the int64 limits. The smallest value's magnitude is one larger than the
  // largest value, hence ...808s against ...807s.
  const Case cases[] = {
      {b::Duration(0), "0s"},
      {b::Duration(1), "1ns"},
      {b::Duration(1100), "1.1\xc2\xb5s"},
      {b::milliseconds(150), "150ms"},
      {b::milliseconds(2500), "2.5s"},
      {b::seconds(2), "2s"},
      {b::seconds(90), "1m30s"},
      {b::kHour, "1h0m0s"},
      {b::kHour * 72, "72h0m0s"},
      {b::kHour + b::kMinute * 30, "1h30m0s"},
      {-b::seconds(5), "-5s"},
      {b::Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {b::Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_string(c.d), c.want) << c.want;
}

TEST(Format, Quote) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("Größe"), "\"Größe\"");
  EXPECT_EQ(quote("tab\there"), "\"tab\\there\"");
  // The explicit length is needed because a plain C string would end at the zero byte.
  EXPECT_EQ(quote(std::string_view("\x00\x7f", 2)), "\"\\x00\\x7f\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote("\xe2\x80\xa8"), "\"\\u2028\"");
  EXPECT_EQ(quote("back\\slash"), "\"back\\\\slash\"");
}

}  // namespace
}  // namespace pellomar
