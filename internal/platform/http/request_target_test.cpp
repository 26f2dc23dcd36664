#include "internal/platform/http/request_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellomar::platform::http {
namespace {

constexpr const char* kError = nullptr;

struct Case {
  std::string target;
  const char* raw_path;  // kError: the target is refused
  std::string path;
  std::string raw_query;
  std::optional<std::string> host;
  std::string method = "GET";
};

TEST(RequestTargetTest, SplitsEveryFormIntoHostPathAndQuery) {
  const std::vector<Case> cases = {
      // Origin form.
      {"/", "/", "/", ""},
      {"/a/b", "/a/b", "/a/b", ""},
      {"/a?x=1&y=2", "/a", "/a", "x=1&y=2"},
      {"/a?", "/a", "/a", ""},
      {"/a?x?y", "/a", "/a", "x?y"},
      {"//", "//", "//", ""},  // the router redirects to the clean form
      {"//evil.example/x", "//evil.example/x", "//evil.example/x", ""},
      {"/./../a", "/./../a", "/./../a", ""},
      // Escapes decode in the path only; the query stays raw for its parser.
      {"/a%20b/c%2Fd", "/a%20b/c%2Fd", "/a b/c/d", ""},
      {"/%41%62?q=%zz", "/%41%62", "/Ab", "q=%zz"},
      {"/a+b", "/a+b", "/a+b", ""},
      {"/a%00b", "/a%00b", std::string("/a\0b", 4), ""},
      {"/%zz", kError},
      {"/%4", kError},
      {"/a%", kError},
      // A fragment ends the target, in the path as in the query.
      {"/p?q#f", "/p", "/p", "q"},
      {"/p#f", "/p", "/p", ""},
      {"/p#f?q", "/p", "/p", ""},
      {"#f", kError},
      // Absolute form: its authority becomes the host.
      {"http://h.example", "/", "/", "", "h.example"},
      {"http://h.example:8080/a%20b?x=1", "/a%20b", "/a b", "x=1", "h.example:8080"},
      {"http://h.example?x=1", "/", "/", "x=1", "h.example"},
      {"https://h.example/p#f", "/p", "/p", "", "h.example"},
      {"HTTP://h.example/", "/", "/", "", "h.example"},
      {"http://h.example#f/p", "/", "/", "", "h.example"},
      {"http://", kError},
      {"http:///p", kError},
      {"http://?x", kError},
      {"foo/bar://h/p", kError},
      {"://h/p", kError},
      {"1http://h/p", kError},
      // Neither a path nor an absolute URL.
      {"", kError},
      {"?x=1", kError},
      {"a/b", kError},
      {"h.example:443", kError},
      // Bytes a request line cannot carry; bytes from 0x80 up pass.
      {"/a b", kError},
      {"/a\tb", kError},
      {"/a\r\nX: y", kError},
      {std::string("/a\0b", 4), kError},
      {"/a\x7f", kError},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf\xc3\xa9", ""},
      // The asterisk is for OPTIONS alone and stands for the root.
      {"*", "/", "/", "", std::nullopt, "OPTIONS"},
      {"*", kError},
      {"*?x", kError, "", "", std::nullopt, "OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto got = parse_request_target(c.method, c.target);
    if (c.raw_path == kError) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->raw_path, c.raw_path);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->raw_query, c.raw_query);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->asterisk, c.target == "*");
  }
}

}  // namespace
}  // namespace pellomar::platform::http
