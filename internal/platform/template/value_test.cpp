/*
 * Pins down how Value stores, shares, looks up, prints and compares data. Each test builds its own
 * values, so the tests share no state and can run in any order. The ownership tests destroy the
 * source in an inner scope and read the survivor afterwards, so a missing reference shows up as a
 * read of freed memory.
 */
#include "internal/platform/template/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/template/value_access.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::platform::tmpl {
namespace {

TEST(Value, StringsInlineAndOnTheHeapBehaveAlike) {
  // Lengths 14 and 15 straddle kInlineMax: 14 characters still fit in buf_, while 15 need a node,
  // so both storage forms meet the same checks.
  for (const std::string& s :
       {std::string(""), std::string("short"), std::string(14, 'x'), std::string(15, 'y'), std::string(1000, 'z')}) {
    const Value v(s);
    Value copy = v;
    Value moved = std::move(copy);
    EXPECT_EQ(v.as_string(), s);
    EXPECT_EQ(moved.as_string(), s);
    // Moving clears the source to Nil, which leaves its destructor no reference to drop.
    EXPECT_EQ(copy.kind(), Value::Kind::Nil);
    EXPECT_EQ(v.size(), s.size());
    EXPECT_EQ(v.truthy(), !s.empty());
  }
  const std::string table_entry = "a translated text long enough for the heap";
  const Value ext = Value::external(table_entry);
  EXPECT_EQ(ext.as_string().data(), table_entry.data());  // not copied
}

TEST(Value, CopiesShareNodesAndOutliveTheOriginal) {
  Value copy;
  {
    const Value list = Value::list({Value(std::string(100, 'a')), 2});
    copy = list;
  }
  ASSERT_EQ(copy.items().size(), 2u);
  EXPECT_EQ(copy.items()[0].as_string(), std::string(100, 'a'));
  // Self-assignment and assignment from a part of oneself keep the value valid.
  copy = copy;
  // The temporary takes its own reference to the string before the assignment releases the list
  // that held it.
  copy = Value(copy.items()[0]);
  EXPECT_EQ(copy.as_string(), std::string(100, 'a'));
}

TEST(Value, AViewCopiedBecomesAnOwner) {
  // Functions receive views; whatever they keep must survive the data.
  Value kept;
  {
    const Value data = Value::record({{"Name", std::string(50, 'n')}});
    // The view drops no reference when destroyed, so data must outlive it; being declared later,
    // it dies first.
    const Value view = ValueAccess::view(data);
    EXPECT_TRUE(ValueAccess::is_view(view));
    kept = view;  // a copy of a view owns its node
    EXPECT_FALSE(ValueAccess::is_view(kept));
  }
  EXPECT_EQ(kept.find("Name")->as_string(), std::string(50, 'n'));
}

TEST(Value, MapsSortKeysAndKeepTheLastDuplicate) {
  // "b" is given twice and 3 replaces 1; "B" (0x42) comes before "a" (0x61) because keys order by
  // byte.
  const Value m = Value::map({{"b", 1}, {"a", 2}, {"b", 3}, {"B", 4}});
  std::string order;
  for (const MapEntry& e : m.entries()) order += std::string(e.key.as_string()) + "=" + e.value.text() + " ";
  EXPECT_EQ(order, "B=4 a=2 b=3 ");
  EXPECT_EQ(m.find("a")->as_int(), 2);
  EXPECT_EQ(m.find("zz"), nullptr);
}

TEST(Value, RecordsKeepOrderAndPromoteEmbeddedFields) {
  const Value chrome = Value::record({{"PageTitle", "T"}, {"Lang", "de"}});
  const Value page = Value::record({Field::embed(chrome), {"Lang", "en"}, {"Rows", 3}});
  EXPECT_EQ(page.find("PageTitle")->as_string(), "T");
  EXPECT_EQ(page.find("Lang")->as_string(), "en");  // the outer field shadows
  EXPECT_EQ(page.find("Rows")->as_int(), 3);
  EXPECT_EQ(page.find("Nope"), nullptr);
  EXPECT_TRUE(Value::record({}).truthy());
  // Promotion affects lookup only: text() prints chrome as a nested record, including the shadowed
  // "de".
  EXPECT_EQ(page.text(), "{{T de} en 3}");
}

TEST(Value, NumbersAndTheirText) {
  struct C {
    Value v;
    const char* text;
  };
  // The switch to an exponent falls between 123456 and 1e6 at the top, and between 0.0001 and
  // 0.00001 at the bottom.
  const C cases[] = {
      {Value(-9223372036854775807LL - 1), "-9223372036854775808"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(50.0), "50"},
      {Value(33.3), "33.3"},
      {Value(125.0), "125"},
      {Value(1e6), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e100), "1e+100"},
      {Value(-0.5), "-0.5"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(std::nan("")), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(true), "true"},
      {Value(), "<nil>"},
  };
  for (const C& c : cases) EXPECT_EQ(c.v.text(), c.text);
  // Floats print as the system's %v does.
  for (double d : {0.0, 1.0, 2.5, 1e21, 1e-7, 123456789.0, 3.14159, 6.02e23, 100000.0, 999999.0}) {
    EXPECT_EQ(Value(d).text(), base::strf("%v", d)) << d;
  }
  EXPECT_EQ(Value(3).as_float(), 3.0);
  // Numbers outside the target type give 0 rather than wrapping: -1 has no unsigned form, and 2^63
  // is one above the largest int64_t.
  EXPECT_EQ(Value(-1).as_uint(), 0u);
  EXPECT_EQ(Value(uint64_t{1} << 63).as_int(), 0);
}

TEST(Value, TimesPrintAsRFC3339AndZeroIsFalse) {
  const TimePoint t = *text::parse_rfc3339("2024-05-01T12:00:00.25Z");
  EXPECT_EQ(Value(t).text(), "2024-05-01T12:00:00.25Z");
  EXPECT_TRUE(Value(t).truthy());
  EXPECT_FALSE(Value(base::kZeroTime).truthy());
}

TEST(Value, EqualityIsDeep) {
  const Value a = Value::record({{"L", Value::list({1, "x"})}, {"M", Value::map({{"k", 2.5}})}});
  const Value b = Value::record({{"L", Value::list({1, "x"})}, {"M", Value::map({{"k", 2.5}})}});
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == Value::record({{"L", Value::list({1, "y"})}, {"M", Value::map({{"k", 2.5}})}}));
  EXPECT_EQ(Value(3), Value(uint64_t{3}));
  // Int and Uint match by value, but Int 3 and Float 3.0 differ, as do the same characters under
  // another string kind.
  EXPECT_FALSE(Value(3) == Value(3.0));
  EXPECT_FALSE(Value("x") == Value::html("x"));
}

}  // namespace
}  // namespace pellomar::platform::tmpl
