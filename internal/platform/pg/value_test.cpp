/*
 * Checks connection string parsing, identifier quoting, timestamp text in both directions, and the
 * mapping of a statement position to line and column. Most tests walk a table of inputs and
 * compare each result with a fixed expectation. An ASSERT guards the places where a result is used
 * afterwards, because it ends the test before an absent value is read, while an EXPECT lets the
 * remaining cases run.
 */
#include "internal/platform/pg/value.hpp"

#include <gtest/gtest.h>

#include "internal/platform/pg/config.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/quote.hpp"

namespace pellomar::platform::pg {
namespace {

TimePoint at_ns(int64_t ns) { return TimePoint(Duration(ns)); }
constexpr int64_t kS = 1000000000;

TEST(ParseUrl, AcceptsBothFormsAndRefusesUnusableOnes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"postgres://u:pw@db.example:5432/console?sslmode=require", true},
      {"postgresql://u@127.0.0.1/console", true},
      {"postgres:///console?host=/run/postgresql", true},
      {"postgres://h1:5432,h2:5433/db", true},
      {"host=127.0.0.1 port=5432 dbname=console user=u", true},
      {"", false},
      {"postgres://u@h:notaport/db", false},
      {"postgres://u@h:70000/db", false},
      {"postgres://u@h/db?sslmode=sometimes", false},
      {"postgres://u@h/db?no_such_option=1", false},
      {"postgres://u@h/db?connect_timeout=soon", false},
      {"hots=127.0.0.1", false},
      {"mysql://u@h/db", false},
      {"dbname='unterminated", false},
  };
  for (const auto& c : cases) {
    auto r = parse_url(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << ": " << (r.ok() ? "" : r.error().message());
  }
  auto cfg = parse_url("postgres://u:pw@db.example:6432/console");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->get("host"), "db.example");
  EXPECT_EQ(cfg->get("port"), "6432");
  EXPECT_EQ(cfg->get("dbname"), "console");
  // An option the URL does not mention reads back as an empty string, not as a default.
  EXPECT_EQ(cfg->get("sslmode"), "");
}

TEST(ParseUrl, ErrorDoesNotRepeatThePassword) {
  // Each text fails for a different reason, such as the port, an unknown option, the scheme, a
  // percent escape or an open quote, so that messages from several error paths are searched for
  // the password.
  for (const char* text : {"postgres://u:s3cretpw@h:port/db", "postgres://u:s3cretpw@h/db?bogus=1",
                           "host=h password=s3cretpw bogus=1", "postgres://u:s3cretpw@h/db?sslmode=x",
                           "mysql://u:s3cretpw@h/db", "postgres://u:s3cretpw%zz@h/db", "host=h password='s3cretpw"}) {
    auto r = parse_url(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message().find("s3cretpw"), std::string::npos) << r.error().message();
  }
}

TEST(QuoteIdentifier, QuotesEveryNameAndRefusesImpossibleOnes) {
  struct Case {
    // A string_view carries its length, so the case with an embedded NUL keeps all three bytes; a
    // plain char pointer would end after "a".
    std::string_view in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"plain", "\"plain\""},
      {"MixedCase", "\"MixedCase\""},
      {"with space", "\"with space\""},
      {"a\"b", "\"a\"\"b\""},
      {"\"", "\"\"\"\""},
      {"x\"; DROP TABLE users; --", "\"x\"\"; DROP TABLE users; --\""},
      {"Grüße", "\"Grüße\""},
      {"", nullptr},
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    auto r = quote_identifier(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(Timestamp, FormatsRfc3339InUtc) {
  // The 1770 case goes back 200 times 365 days. The 48 leap days in between move the result from
  // January 1 to February 18.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000 * kS + 123456000, "2023-11-14T22:13:20.123456Z"},
      {1 * kS + 1, "1970-01-01T00:00:01.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-86400 * kS * 365LL * 200, "1770-02-18T00:00:00Z"},
      {951782400 * kS, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(at_ns(c.ns)), c.text);
}

TEST(Timestamp, ParsesTheServersIsoOutput) {
  // Offsets are subtracted: 18:43:20-03:30 is 22:13:20 UTC, and 00:19:32+00:19:32 is exactly
  // midnight.
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"2023-11-14 22:13:20+00", 1700000000 * kS},
      {"2023-11-14 22:13:20.5+00", 1700000000 * kS + kS / 2},
      {"2023-11-15 03:43:20.123456+05:30", 1700000000 * kS + 123456000},
      {"2023-11-14 18:43:20-03:30", 1700000000 * kS},
      {"1900-01-01 00:19:32+00:19:32", -2208988800LL * kS},
      {"1969-12-31 23:59:59.999999+00", -1000},
      {"2023-11-14T22:13:20Z", 1700000000 * kS},
      {"2023-11-14T22:13:20.000000001Z", 1700000000 * kS + 1},
      {"2023-11-14 22:13:20", 1700000000 * kS},  // timestamp without time zone
      {"2000-02-29 00:00:00+00", 951782400 * kS},
  };
  for (const auto& c : cases) {
    TimePoint t;
    std::string why;
    ASSERT_TRUE(parse_timestamp(c.text, t, &why)) << c.text << ": " << why;
    EXPECT_EQ(t.time_since_epoch().count(), c.ns) << c.text;
  }
  // The last two texts are well formed but lie outside the years an int64 of nanoseconds can hold,
  // roughly 1677 to 2262. Leaving out the reason argument also runs the null case.
  for (const char* bad :
       {"", "infinity", "-infinity", "0044-03-15 12:00:00+00 BC", "2023-02-29 00:00:00+00", "2023-13-01 00:00:00+00",
        "2023-11-14 22:13", "2023-11-14 22:13:20+5", "2023-11-14 22:13:20.+00", "2023-11-14 22:13:20+00 junk",
        "9999-01-01 00:00:00+00", "1500-01-01 00:00:00+00"}) {
    TimePoint t;
    EXPECT_FALSE(parse_timestamp(bad, t)) << bad;
  }
}

TEST(PositionLineColumn, CountsCharactersNotBytes) {
  const std::string sql = "SELECT 1;\nSELECT 'ä', nope;\n";
  // 'n' of "nope": line 2; characters before it on line 2: "SELECT 'ä', " (12)
  const int pos = static_cast<int>(std::string("SELECT 1;\nSELECT 'a', ").size()) + 1;
  EXPECT_EQ(position_line_column(sql, pos), (std::pair<int, int>{2, 13}));
  EXPECT_EQ(position_line_column(sql, 1), (std::pair<int, int>{1, 1}));
  // Positions count from 1; 0 and a position past the end both give {0, 0}.
  EXPECT_EQ(position_line_column(sql, 0), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(position_line_column(sql, 1000), (std::pair<int, int>{0, 0}));
}

}  // namespace
}  // namespace pellomar::platform::pg
