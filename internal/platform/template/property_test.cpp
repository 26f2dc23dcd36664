// Random hostile data in every context can never add a tag, an attribute,
// script code or a style rule to a page, nor a URL that runs code.
#include <gtest/gtest.h>

#include <random>

#include "internal/platform/template/html_probe.hpp"
#include "internal/platform/template/template_testing.hpp"

namespace pellomar::platform::tmpl {
namespace {

// The list is built on the first call and shared from then on. It mixes pieces that open or close
// something in HTML, JavaScript, CSS or a URL with control characters and bytes that are not valid
// UTF-8. The NUL entry is built by length, because a plain literal would end at its first NUL and
// give an empty string.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      "\"",
      "'",
      "`",
      "<",
      ">",
      "</script>",
      "<script>",
      "</style>",
      "</textarea>",
      "</title>",
      "javascript:",
      "JaVaScRiPt:",
      "vbscript:",
      "data:text/html,",
      "&",
      "&quot;",
      "&#39;",
      "&lt;",
      "=",
      " ",
      "\t",
      "\n",
      "\r",
      "\\",
      "/",
      "//",
      "/*",
      "*/",
      "<!--",
      "-->",
      "${",
      "}",
      "{",
      ";",
      "(",
      ")",
      "[",
      "]",
      ":",
      "?",
      "#",
      "%",
      "%22",
      "+",
      "@import",
      "expression(",
      "url(",
      "onload=",
      "onclick",
      "a",
      "1",
      "x y",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      std::string(1, '\0'),
      "\xff",
      "\xc3\xa9",
      "\xed\xa0\x80",
      "alert(1)",
      "-",
      "--",
      "!",
      "*",
      "$",
      "\v",
      "\f",
  };
  return f;
}

// Joins 0 to 12 pieces, so the result may be empty and may hold sequences that no single fragment
// has. The order of draws from rng decides each string: adding a fragment or a draw changes what a
// fixed seed produces.
std::string hostile(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> len(0, 12);
  std::uniform_int_distribution<size_t> pick(0, fragments().size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  const size_t n = len(rng);
  for (size_t i = 0; i < n; ++i) {
    // 20 of 256 byte values, about 8 percent of the pieces, lead to a raw byte; the rest take a
    // fragment.
    if (byte(rng) < 20) {
      s.push_back(static_cast<char>(byte(rng)));
    } else {
      s += fragments()[pick(rng)];
    }
  }
  return s;
}

Value data(const std::string& v, const std::vector<std::string>& list) {
  std::vector<Value> items(list.begin(), list.end());
  return Value::record({{"V", v}, {"L", Value::list(std::move(items))}});
}

TEST(Property, HostileDataNeverChangesThePageShape) {
  Set set(testing::test_funcs());
  ASSERT_TRUE(set.parse("page.html", probe::kAllContexts).ok());
  std::string benign;
  ASSERT_TRUE(set.execute(benign, "page.html", data("x", {"x", "y", "z"})).ok());
  // A page compared with itself must show no difference, or the results in the loop below would
  // mean nothing.
  ASSERT_EQ(probe::shape_difference(benign, benign), "");

  std::mt19937 rng(20240501);  // fixed: a failure reproduces
  std::string out;
  for (int i = 0; i < 4000; ++i) {
    const std::string v = hostile(rng);
    // Three items, as in the benign data, so that a range over L repeats equally often and only
    // the content differs.
    const std::vector<std::string> list = {hostile(rng), hostile(rng), hostile(rng)};
    // execute() appends, so the page of the previous round has to go first.
    out.clear();
    ASSERT_TRUE(set.execute(out, "page.html", data(v, list)).ok());
    const std::string diff = probe::shape_difference(benign, out);
    ASSERT_EQ(diff, "") << "value " << base::quote(v) << "\n" << out;
  }
}

TEST(Property, TheProbeSeesInjections) {
  // The checker itself must notice what unescaped output would do.
  const std::string benign = R"(<p title="x">x</p><script>var a = "x";</script><a href="/x">l</a>)";
  EXPECT_NE(probe::shape_difference(benign,
                                    R"(<p title="x" onclick="y">x</p><script>var a = "x";</script><a href="/x">l</a>)"),
            "");
  EXPECT_NE(probe::shape_difference(benign, R"(<p title="x">x<b></p><script>var a = "x";</script><a href="/x">l</a>)"),
            "");
  EXPECT_NE(probe::shape_difference(benign,
                                    R"(<p title="x">x</p><script>var a = ""; alert(1)//";</script><a href="/x">l</a>)"),
            "");
  // The space before the scheme matters: browsers strip leading blanks from a URL, so this link
  // would still run script.
  EXPECT_NE(probe::shape_difference(benign,
                                    R"(<p title="x">x</p><script>var a = "x";</script><a href=" javascript:x">l</a>)"),
            "");
}

}  // namespace
}  // namespace pellomar::platform::tmpl
