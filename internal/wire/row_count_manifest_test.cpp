/*
 * Pins the manifest's validation messages, canonical order, wire forms and JSON text to exact
 * strings and values, so a change to wording or byte order fails here. The tests share no state:
 * each builds its input, mostly through one helper, calls the function under test and compares the
 * whole result. Inputs that break several rules at once fix which rule is reported first.
 */
#include "internal/wire/row_count_manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellomar::wire {
namespace {

using namespace std::string_literals;

// Without `table_count` the count follows the entries; passing one builds a manifest whose count
// and list disagree. The size is read before the list is moved into `m`, since a moved-from vector
// no longer tells how many entries there were.
RowCountManifest manifest(std::vector<RowCountManifestTable> tables, std::optional<int64_t> table_count = {}) {
  RowCountManifest m;
  m.table_count = table_count.value_or(static_cast<int64_t>(tables.size()));
  m.tables = std::move(tables);
  return m;
}

// Runs each manifest through Validate and compares the full message, so both the rule chosen and
// its wording are held.
TEST(RowCountManifest, ValidateNamesTheFirstRuleBroken) {
  struct Case {
    const char* name;
    RowCountManifest m;
    std::string want;  // empty: valid
  };
  RowCountManifest v2 = manifest({});
  v2.version = 2;
  // Breaks the version, name and row rules together, so the expected version message shows that
  // the version is checked before any entry.
  RowCountManifest v0 = manifest({{"", "", -1}});
  v0.version = 0;
  RowCountManifest too_many;
  // The `<=` gives 50001 entries, one over the limit. Names "0" to "50000" are all different, so
  // no duplicate can be reported instead.
  for (size_t i = 0; i <= kRowCountManifestMaxTables; ++i) too_many.tables.push_back({"s", std::to_string(i), 0});
  RowCountManifest at_limit = too_many;
  // Dropping the last entry leaves exactly 50000, the largest list accepted. Its table_count is
  // still 0, which is valid because the count is not compared with the list.
  at_limit.tables.pop_back();
  // Texts holding a NUL need the `s` suffix: as plain literals they would be cut at the NUL on
  // conversion to std::string.
  const Case cases[] = {
      {"empty", manifest({}), ""},
      {"table count differs from the entries", manifest({{"public", "a", 1}}, 7), ""},
      {"same table in two schemas", manifest({{"a", "t", 1}, {"b", "t", 2}}), ""},
      {"names differing in case", manifest({{"s", "T", 1}, {"s", "t", 2}}), ""},
      {"at the entry limit", at_limit, ""},
      {"version", v2, "unsupported row-count manifest version 2"},
      {"version first", v0, "unsupported row-count manifest version 0"},
      {"negative table count", manifest({{"s", "t", -1}}, -1), "row-count manifest table_count must be >= 0"},
      {"over the entry limit", too_many, "row-count manifest has 50001 tables, limit is 50000"},
      {"empty schema", manifest({{"", "t", 1}}), "row-count manifest entry with empty schema or table"},
      {"empty table", manifest({{"s", "", 1}}), "row-count manifest entry with empty schema or table"},
      {"NUL in table", manifest({{"s", "a\0b"s, 1}}), "row-count manifest entry s.a\0b contains a NUL byte"s},
      {"negative rows", manifest({{"s", "t", -1}}), "row-count manifest entry s.t has negative row count"},
      {"entries in list order", manifest({{"s", "", 1}, {"s", "t", -1}}),
       "row-count manifest entry with empty schema or table"},
      {"NUL in schema before a duplicate", manifest({{"a\0"s, "t", 1}, {"s", "t", 1}, {"s", "t", 1}}),
       "row-count manifest entry a\0.t contains a NUL byte"s},
      {"duplicate", manifest({{"s", "t", 1}, {"s", "u", 1}, {"s", "t", 2}}),
       "row-count manifest has duplicate entry s.t"},
      // The pair is told apart by a NUL, so "a.b"+"c" and "a"+"b.c" differ.
      {"dots do not merge names", manifest({{"a.b", "c", 1}, {"a", "b.c", 1}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = Validate(c.m);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // Stops the test here when Validate unexpectedly passes, because the next line reads the
      // error.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Upper case sorts before lower case ('B' is 0x42, 'a' is 0x61), and the UTF-8 name starting with
// 0xc3 comes last, which holds only if bytes compare as unsigned.
TEST(RowCountManifest, CanonicalSortsACopyBySchemaThenTableBytes) {
  // The count of 9 against five entries shows that Canonical carries table_count over and does not
  // recount.
  const RowCountManifest in = manifest(
      {{"public", "b", 1}, {"app", "z", 2}, {"public", "B", 3}, {"public", "\xc3\xa4", 4}, {"public", "a", 5}}, 9);
  const RowCountManifest out = Canonical(in);
  const std::vector<RowCountManifestTable> want = {
      {"app", "z", 2}, {"public", "B", 3}, {"public", "a", 5}, {"public", "b", 1}, {"public", "\xc3\xa4", 4}};
  EXPECT_EQ(out.tables, want);
  EXPECT_EQ(out.table_count, 9);
  EXPECT_EQ(out.version, 1);
  EXPECT_EQ(in.tables.front().table, "b");  // the caller's list is untouched
}

// Covers both key styles: PostgreSQL keys are split at the NUL, while MySQL keys stay whole and
// get the given database as schema.
TEST(RowCountManifest, WireFormsSplitKeysOrSetTheDatabaseAsSchema) {
  backupRowCountManifest pg;
  // "bare" has no NUL and so must land in schema "public"; the dot in "a.b" must not be taken for
  // a separator.
  pg.RowCounts = {{postgresTableKey("public", "orders"), 3}, {postgresTableKey("Sales", "a.b"), 0}, {"bare", 5}};
  pg.TableCount = 3;
  const RowCountManifest pw = postgresWire(pg);
  // "Sales" precedes "public" because 'S' (0x53) is below 'p' (0x70).
  const std::vector<RowCountManifestTable> want_pg = {
      {"Sales", "a.b", 0}, {"public", "bare", 5}, {"public", "orders", 3}};
  EXPECT_EQ(pw.tables, want_pg);
  EXPECT_EQ(pw.table_count, 3);
  EXPECT_TRUE(Validate(pw).ok());

  backupRowCountManifest my;
  my.RowCounts = {{"t2", 1}, {"T1", 2}};
  my.TableCount = 2;
  const RowCountManifest mw = mysqlWire(my, "shop");
  const std::vector<RowCountManifestTable> want_my = {{"shop", "T1", 2}, {"shop", "t2", 1}};
  EXPECT_EQ(mw.tables, want_my);

  EXPECT_EQ(formatTableKey(postgresTableKey("public", "orders")), "public.orders");
  EXPECT_EQ(formatTableKey("orders"), "orders");
  EXPECT_EQ(splitPostgresTableKey("orders"), std::make_pair("public"s, "orders"s));
  // Only the first NUL separates, so the second one stays inside the table part.
  EXPECT_EQ(splitPostgresTableKey("s\0t\0u"s), std::make_pair("s"s, "t\0u"s));
}

// The text is compared byte for byte, key order and absence of blanks included, then read back to
// an equal value.
TEST(RowCountManifest, JSONFormRoundTrips) {
  EXPECT_EQ(encodeRowCountManifest(manifest({})), R"({"version":1,"table_count":0,"tables":[]})");
  const RowCountManifest m = manifest({{"public", "o\"rd<ers", 12}, {"s", "t", 0}});
  const std::string text = encodeRowCountManifest(m);
  EXPECT_EQ(text, R"({"version":1,"table_count":2,"tables":[{"schema":"public","table":"o\"rd\u003cers","rows":12},)"
                  R"({"schema":"s","table":"t","rows":0}]})");
  auto back = parseRowCountManifest(text, 1 << 20);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

// A key that is absent or null reads as zero or empty, while a key of the wrong type fails the
// whole read.
TEST(RowCountManifest, ReadingTakesAbsentKeysAsZeroAndRefusesWrongTypes) {
  struct Case {
    const char* text;
    bool ok;
    RowCountManifest want;
  };
  // A default-constructed manifest has version 1, so 0 must be set by hand to express what reading
  // "{}" gives.
  RowCountManifest zero;
  zero.version = 0;
  // The explicit 0 keeps the helper from counting the one entry. The empty schema is accepted
  // because reading does not validate.
  RowCountManifest one_entry = manifest({{"", "t", 0}}, 0);
  one_entry.version = 0;
  const Case cases[] = {
      {"{}", true, zero},
      {R"({"version":null,"tables":null,"extra":[1,2]})", true, zero},
      {R"({"tables":[{"table":"t"}]})", true, one_entry},
      {R"({"version":"1"})", false, {}},
      {R"({"version":1.5})", false, {}},
      {R"({"tables":{}})", false, {}},
      {R"({"tables":[3]})", false, {}},
      {R"({"tables":[{"rows":"3"}]})", false, {}},
      {R"([])", false, {}},
      {R"({"version":1)", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseRowCountManifest(c.text, 1 << 20);
    // Must be an ASSERT, since `*got` may be read only when parsing succeeded. `want` is not
    // looked at in the refused cases.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace pellomar::wire
