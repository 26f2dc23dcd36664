/*
 * Pins down how row-count text turns into numbers and how two sets of counts are compared, down to
 * the error wording. A single integer is parsed first, then the hex-encoded lines that build a map
 * of table to rows, and last the two checks a restore must pass: number of tables, then rows per
 * table. A successful row check returns the sum of the rows.
 */
#include "cmd/agent/verify/row_counts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::verify {
namespace {

using ::testing::StartsWith;

const std::string kPub = wire::postgresTableKey("public", "a");

TEST(ParseSingleInt, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"42", "42"},
      {" 42 \n", "42"},
      {"42 rows and more", "42"},
      {"+7", "7"},
      {"0", "0"},
      {"-3", "n cannot be negative: -3"},
      {"", "parse n \"\": "},
      {"x42", "parse n \"x42\": "},
      {"99999999999999999999", "parse n \"99999999999999999999\": "},
  };
  for (const auto& [in, want] : cases) {
    auto got = parseSingleInt(in, "n");
    if (got.ok()) {
      EXPECT_EQ(std::to_string(*got), want) << in;
    } else {
      // For a failing input `want` holds just the start of the message, since what follows the
      // last colon is the parser's own text. The negative case has no such tail: -3 parses and is
      // then refused.
      EXPECT_THAT(got.error().message(), StartsWith(want)) << in;
    }
  }
}

TEST(ParsePostgresEncodedRowCounts, Table) {
  struct Case {
    std::string name;
    std::string out;
    rowCounts want;
    std::string error;
  };
  // Each line is schema in hex, table in hex, then the count: 7075626c6963 is "public", 61 is "a".
  // A later line for the same key replaces the earlier one, so 3 followed by 4 gives 4, not 7.
  const Case cases[] = {
      {"two tables",
       "7075626c6963|61|3\n7075626c6963|62|0\n",
       {{kPub, 3}, {wire::postgresTableKey("public", "b"), 0}},
       ""},
      {"names with blanks, dots and quotes", "6120622e63|22|5\n", {{wire::postgresTableKey("a b.c", "\""), 5}}, ""},
      {"blank lines and a later line of a key", "\n7075626c6963|61|3\n\n  7075626c6963|61|4  \n", {{kPub, 4}}, ""},
      {"nothing", "  \n", {}, ""},
      {"two parts", "7075626c6963|61\n", {}, "X unexpected row count output: \"7075626c6963|61\""},
      {"bad hex schema", "7g|61|1\n", {}, "X decode schema name \"7g\": "},
      {"bad hex table", "61|616|1\n", {}, "X decode table name \"616\": "},
      {"empty table", "61||1\n", {}, "X empty schema/table name in output: \"61||1\""},
      {"bad count", "61|61|x\n", {}, "parse X table a.a row count \"x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parsePostgresEncodedRowCounts(c.out, "X");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
    }
  }
}

TEST(Completeness, Comparisons) {
  EXPECT_TRUE(assertTableCountCompleteness("PostgreSQL", 2, 2).ok());
  EXPECT_EQ(assertTableCountCompleteness("PostgreSQL", 12, 11).error().message(),
            "PostgreSQL table count mismatch: source=12 restored=11");
  // A negative count is reported as invalid before the two numbers are compared, though -1 and 0
  // also differ.
  EXPECT_EQ(assertTableCountCompleteness("MySQL/MariaDB", -1, 0).error().message(),
            "MySQL/MariaDB table count invalid: source=-1 restored=0");

  const rowCounts ab = {{"a", 1}, {"b", 2}};
  struct Case {
    std::string name;
    rowCounts restored;
    std::string error;
  };
  const Case cases[] = {
      {"the same", {{"a", 1}, {"b", 2}}, ""},
      {"an extra table", {{"a", 1}, {"b", 2}, {"c", 0}}, "L restored database has unexpected table c"},
      {"a missing table", {{"a", 1}}, "L restored database missing table b"},
      {"a missing table is named before an extra one", {{"a", 1}, {"c", 2}}, "L restored database missing table b"},
      {"rows differ", {{"a", 1}, {"b", 3}}, "L table b row count mismatch: source=2 restored=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = assertTableRowCountsCompleteness("L", ab, c.restored);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // The result is the row total, here 1 + 2.
      EXPECT_EQ(*got, 3);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // With encoded keys the message shows the readable public.a, not the key.
  auto pg = assertTableRowCountsCompleteness("PostgreSQL", {{kPub, 1}}, {});
  EXPECT_EQ(pg.error().message(), "PostgreSQL restored database missing table public.a");
}

}  // namespace
}  // namespace pellomar::agent::verify
