#include "internal/platform/json/indent.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellomar::platform::json {
namespace {

TEST(Indent, Layout) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"7", "7"},
      {R"("x")", R"("x")"},
      {R"({"a": 1})", "{\n>  \"a\": 1\n>}"},
      {R"({"a":[1,2],"b":{},"c":[]})", "{\n>  \"a\": [\n>    1,\n>    2\n>  ],\n>  \"b\": {},\n>  \"c\": []\n>}"},
      // jsonb's spacing goes, the text of numbers and literals stays.
      {R"({"n": 1.50e3, "t": true, "z": null})", "{\n>  \"n\": 1.50e3,\n>  \"t\": true,\n>  \"z\": null\n>}"},
      // Blanks, brackets and colons inside strings are text.
      {R"({"k: {": "a, [b] }"})", "{\n>  \"k: {\": \"a, [b] }\"\n>}"},
      // Escapes stay as written; <, >, & and the line separators are escaped.
      {R"(["a\"b\\", "\u00e9", "<b>&amp;"])",
       "[\n>  \"a\\\"b\\\\\",\n>  \"\\u00e9\",\n>  \"\\u003cb\\u003e\\u0026amp;\"\n>]"},
      {"[\"a\xe2\x80\xa8"
       "b\xe2\x80\xa9\xe2\x82\xac\"]",
       "[\n>  \"a\\u2028b\\u2029\xe2\x82\xac\"\n>]"},
  };
  for (const Case& c : cases) {
    std::string out = "head:";
    ASSERT_TRUE(append_indented(out, c.in, ">", "  ").ok()) << c.in;
    EXPECT_EQ(out, "head:" + std::string(c.want)) << c.in;
    // The same document, whatever the layout.
    std::string plain;
    ASSERT_TRUE(append_indented(plain, c.in, "", "\t").ok()) << c.in;
    EXPECT_EQ(nlohmann::json::parse(plain), nlohmann::json::parse(c.in)) << c.in;
  }
}

TEST(Indent, BrokenTextLeavesOutAlone) {
  for (std::string_view bad : {"{", "[1,2", "{\"a\": 1]", "]", "\"open", "[\"a\\", "1,2"}) {
    std::string out = "kept";
    Status st = append_indented(out, bad, "", "  ");
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_TRUE(is(st.error(), ErrSyntax)) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
}

}  // namespace
}  // namespace pellomar::platform::json
