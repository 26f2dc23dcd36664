/*
 * Checks URL escaping, query parsing and path cleaning on literal texts, with no state shared
 * between the tests. The escaping cases also run backwards, so an escape that its own inverse
 * cannot undo fails too. The query test reads one mixed string and then builds another through the
 * setters.
 */
#include "internal/platform/http/url.hpp"

#include <gtest/gtest.h>

namespace pellomar::platform::http {
namespace {

TEST(UrlTest, EscapingFollowsTheRulesOfEachUrlPart) {
  struct Case {
    // One input may need three spellings: "a;b,c?d" has ";" and "," escaped as a single segment
    // but kept in a whole path, where only "?" is escaped.
    std::string in, query, segment, path;
  };
  const std::vector<Case> cases = {
      {"plain-._~", "plain-._~", "plain-._~", "plain-._~"},
      {"a b", "a+b", "a%20b", "a%20b"},
      {"/a/b", "%2Fa%2Fb", "%2Fa%2Fb", "/a/b"},
      {"k=v&x", "k%3Dv%26x", "k=v&x", "k=v&x"},
      {"a;b,c?d", "a%3Bb%2Cc%3Fd", "a%3Bb%2Cc%3Fd", "a;b,c%3Fd"},
      {"ä€", "%C3%A4%E2%82%AC", "%C3%A4%E2%82%AC", "%C3%A4%E2%82%AC"},
      {"100%", "100%25", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(query_escape(c.in), c.query);
    EXPECT_EQ(path_escape(c.in), c.segment);
    EXPECT_EQ(escape_path(c.in), c.path);
    EXPECT_EQ(*query_unescape(c.query), c.in);
    EXPECT_EQ(*path_unescape(c.segment), c.in);
  }
  EXPECT_EQ(*query_unescape("a+b"), "a b");
  EXPECT_EQ(*path_unescape("a+b"), "a+b");
  for (std::string bad : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_TRUE(is(query_unescape(bad).error(), ErrInvalidEscape)) << bad;
    EXPECT_FALSE(path_unescape(bad).ok()) << bad;
  }
}

TEST(UrlTest, ValuesParseAndEncode) {
  std::optional<Error> err;
  // One string holds an empty pair, an empty value, a name without "=", a repeated name and two
  // pairs that fail. The ";" comes before %zz, so err must hold the semicolon message.
  Values v = parse_query("a=1&&b=&c&a=2&x;y=1&d=%zz&e=%41+b", &err);
  EXPECT_EQ(v.all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.get("a"), "1");
  EXPECT_TRUE(v.has("b"));
  EXPECT_EQ(v.get("b"), "");
  EXPECT_TRUE(v.has("c"));
  EXPECT_FALSE(v.has("d"));  // bad escape: the pair is skipped
  EXPECT_FALSE(v.has("x;y"));
  EXPECT_EQ(v.get("e"), "A b");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "invalid semicolon separator in query");
  EXPECT_TRUE(v.all("missing").empty());

  Values out;
  out.add("z", "last");
  out.add("a", "x y");
  out.add("a", "&");
  out.set("m", "1");
  out.set("m", "2");
  EXPECT_EQ(out.encode(), "a=x+y&a=%26&m=2&z=last");
  out.del("a");
  EXPECT_EQ(out.encode(), "m=2&z=last");
}

TEST(UrlTest, CleanPath) {
  // A ".." at the root has nothing to remove, so "/../a" gives "/a". "%2e%2e" is not decoded and
  // stays an ordinary segment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a//b/", "/a/b/"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/.", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/%2e%2e", "/a/%2e%2e"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_path(in), want) << in;
}

}  // namespace
}  // namespace pellomar::platform::http
