#include "internal/platform/text/number.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pellomar::platform::text {
namespace {

TEST(ParseInt64, Accepts) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-42", -42},
      {"007", 7},
      {"380771537570718", 380771537570718},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto v = parse_int64(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(ParseInt64, Rejects) {
  struct Case {
    std::string_view in;
    const Sentinel* why;
    const char* want;
  };
  const Case cases[] = {
      {"", &ErrSyntax, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", &ErrSyntax, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"+", &ErrSyntax, "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"--1", &ErrSyntax, "strconv.ParseInt: parsing \"--1\": invalid syntax"},
      {" 1", &ErrSyntax, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1 ", &ErrSyntax, "strconv.ParseInt: parsing \"1 \": invalid syntax"},
      {"12a", &ErrSyntax, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"0x10", &ErrSyntax, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1_000", &ErrSyntax, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1e3", &ErrSyntax, "strconv.ParseInt: parsing \"1e3\": invalid syntax"},
      {"\xef\xbc\x91", &ErrSyntax, "strconv.ParseInt: parsing \"\xef\xbc\x91\": invalid syntax"},
      {"9223372036854775808", &ErrRange, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", &ErrRange, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", &ErrRange,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      // The overflow comes first, so it is what is reported.
      {"99999999999999999999x", &ErrRange, "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = parse_int64(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.want);
    EXPECT_TRUE(is(v.error(), *c.why)) << c.in;
  }
}

TEST(ParseUint64, AcceptsAndRejects) {
  EXPECT_EQ(*parse_uint64("0"), 0u);
  EXPECT_EQ(*parse_uint64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"18446744073709551616", "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"+1", "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto v = parse_uint64(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pellomar::platform::text
