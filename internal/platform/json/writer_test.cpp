/*
 * Pins down the exact text the Writer produces and the errors it records. Tables of input and
 * expected output cover escaping, float layout, non-finite numbers and misuse; the misuse table
 * holds small functions that drive a fresh Writer into one bad state each. The last test streams a
 * document through a sink in pieces and checks that the pieces join into valid JSON.
 */
#include "internal/platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellomar::platform::json {
namespace {

TEST(Writer, CompactRecordInWrittenOrder) {
  Writer w;
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("n");
  w.int64(3);
  w.key("items");
  w.begin_array();
  w.begin_object();
  w.field("id", 1);
  w.end_object();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("a");
  w.boolean(false);
  w.end_object();
  EXPECT_TRUE(w.status().ok());
  EXPECT_EQ(w.take(), R"({"status":"ok","n":3,"items":[{"id":1},{},[],null],"a":false})");
}

// Guards overload choice as much as output. A string literal would turn into bool more readily
// than into string_view, so without the const char* overload "lit" would be written as true. The
// float 0.5f matches no integral template and is promoted to double.
TEST(Writer, FieldOverloads) {
  Writer w;
  w.begin_object();
  w.field("s", "lit");
  w.field("str", std::string("owned"));
  w.field("sv", std::string_view("view"));
  w.field("i", -3);
  w.field("i64", std::numeric_limits<int64_t>::min());
  w.field("u", 7u);
  w.field("u64", std::numeric_limits<uint64_t>::max());
  w.field("size", size_t{42});
  w.field("b", true);
  w.field("d", 87.5);
  w.field("f", 0.5f);
  w.field("nil", nullptr);
  w.key("raw");
  w.raw(R"({"pre":[1,2]})");
  w.end_object();
  EXPECT_EQ(w.take(), R"({"s":"lit","str":"owned","sv":"view","i":-3,"i64":-9223372036854775808,)"
                      R"("u":7,"u64":18446744073709551615,"size":42,"b":true,"d":87.5,"f":0.5,)"
                      R"("nil":null,"raw":{"pre":[1,2]}})");
}

TEST(Writer, StringEscaping) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\v", R"("\u0008\u000c\u000b")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>a&b</script>", R"("\u003cscript\u003ea\u0026b\u003c/script\u003e")"},
      {"'/'", R"("'/'")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"Gr\xc3\xb6\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"Gr\xc3\xb6\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"Job nicht gefunden.", R"("Job nicht gefunden.")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_string(c.in), c.want) << testing::PrintToString(c.in);
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.take(), c.want);
  }
  // Keys follow the same rules.
  Writer w;
  w.begin_object();
  w.field("<k>\n", 1);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"\u003ck\u003e\n":1})");
}

TEST(Writer, FloatText) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs around the cut-offs matter most: 1e-6 and 1e20 are still plain decimals, while 1e-7
  // and 1e21 switch to exponents. Minus zero keeps its sign, 0.1 + 0.2 needs all 17 digits, and
  // 5e-324 is the smallest positive double.
  const Case cases[] = {
      {87.5, "87.5"},
      {80.0, "80"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {12345678.9, "12345678.9"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {3e-5, "0.00003"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    auto s = format_float(c.in);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
    Writer w;
    w.float64(c.in);
    EXPECT_EQ(w.take(), c.want);
  }
}

TEST(Writer, IntegersAreExact) {
  Writer w;
  w.begin_array();
  w.int64(std::numeric_limits<int64_t>::max());
  w.int64(std::numeric_limits<int64_t>::min());
  w.int64(0);
  w.uint64(std::numeric_limits<uint64_t>::max());
  // This is 2^53 + 1, which a double cannot hold; passing through one would print
  // 9007199254740992.
  w.int64(9007199254740993);
  w.end_array();
  EXPECT_EQ(w.take(), "[9223372036854775807,-9223372036854775808,0,18446744073709551615,9007199254740993]");
}

TEST(Writer, NonFiniteFloatsFailTheDocument) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.begin_object();
    w.field("ok", 1);
    // The key is already written when the number fails, so the buffer holds a half-finished field.
    // The calls after it must neither replace the recorded error nor let that text out.
    w.field("bad", c.in);
    w.field("after", 2);
    w.end_object();
    ASSERT_FALSE(w.status().ok());
    EXPECT_EQ(w.status().error().message(), c.want);
    EXPECT_TRUE(is(w.status().error(), ErrUnsupportedValue));
    auto fin = w.finish();
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().message(), c.want);
    Writer w2;
    w2.float64(c.in);
    EXPECT_EQ(w2.take(), "") << "a broken document is never handed out";
  }
}

// The steps are lambdas without captures, so they convert to the plain function pointer in Case.
// Most cases fail at the offending call. The unfinished array, the dangling key and the empty
// document record nothing while writing and are found only by finish(), which is why each case is
// judged there.
TEST(Writer, MisuseIsRecorded) {
  struct Case {
    const char* name;
    void (*steps)(Writer&);
    const char* want;
  };
  const Case cases[] = {
      {"value without key",
       [](Writer& w) {
         w.begin_object();
         w.int64(1);
       },
       "json: value in object without a key"},
      {"two keys",
       [](Writer& w) {
         w.begin_object();
         w.key("a");
         w.key("b");
       },
       "json: key outside an object or after another key"},
      {"key in array",
       [](Writer& w) {
         w.begin_array();
         w.key("a");
       },
       "json: key outside an object or after another key"},
      {"key at top", [](Writer& w) { w.key("a"); }, "json: key outside an object or after another key"},
      {"end_array in object",
       [](Writer& w) {
         w.begin_object();
         w.end_array();
       },
       "json: end_array without a matching array"},
      {"end_object after key",
       [](Writer& w) {
         w.begin_object();
         w.key("a");
         w.end_object();
       },
       "json: end_object without a matching object"},
      {"stray end", [](Writer& w) { w.end_object(); }, "json: end_object without a matching object"},
      {"two top-level values",
       [](Writer& w) {
         w.int64(1);
         w.int64(2);
       },
       "json: more than one top-level value"},
      {"unfinished",
       [](Writer& w) {
         w.begin_array();
         w.int64(1);
       },
       "json: unfinished document"},
      {"dangling key",
       [](Writer& w) {
         w.begin_object();
         w.key("a");
       },
       "json: unfinished document"},
      {"nothing", [](Writer&) {}, "json: empty document"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.steps(w);
    auto r = w.finish();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(is(r.error(), ErrMisuse)) << c.name;
  }
}

class SinkWriter : public io::Writer {
 public:
  Status write(std::string_view data) override {
    if (fail) return Error("connection reset");
    // Copies the bytes, because the view points into the Writer's buffer, which flush_to clears
    // once write returns.
    chunks.emplace_back(data);
    return Status();
  }
  std::vector<std::string> chunks;
  bool fail = false;
};

TEST(Writer, FlushToStreamsLongDocuments) {
  SinkWriter sink;
  Writer w;
  w.begin_array();
  // Each flush hands over one element, giving [{"i":0} and then ,{"i":1} and ,{"i":2}. The comma
  // starts the next piece because the open array's state outlives the flush, and finish() supplies
  // only the closing bracket.
  for (int i = 0; i < 3; ++i) {
    w.begin_object();
    w.field("i", i);
    w.end_object();
    ASSERT_TRUE(w.flush_to(sink).ok());
    EXPECT_EQ(w.buffered(), 0u);
  }
  w.end_array();
  auto rest = w.finish();
  ASSERT_TRUE(rest.ok());
  std::string all;
  for (const auto& c : sink.chunks) all += c;
  all += *rest;
  EXPECT_EQ(all, R"([{"i":0},{"i":1},{"i":2}])");

  SinkWriter broken;
  broken.fail = true;
  Writer w2;
  w2.begin_array();
  EXPECT_FALSE(w2.flush_to(broken).ok());
  // Does nothing, since the sink's failure is already recorded; the message checked next must
  // still be the sink's own.
  w2.end_array();
  EXPECT_EQ(w2.status().error().message(), "connection reset");
}

}  // namespace
}  // namespace pellomar::platform::json
