#include "internal/platform/http/headers.hpp"

#include <gtest/gtest.h>

namespace pellomar::platform::http {
namespace {

TEST(TrimOws, DropsBlanksAndTabsOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"text/html", "text/html"},
      {" \ttext/html\t ", "text/html"},
      {"a b", "a b"},
      {"\r\nvalue\r\n", "\r\nvalue\r\n"},  // a line break is no OWS
      {"\vvalue\f", "\vvalue\f"},
      {"\xc2\xa0value", "\xc2\xa0value"},  // nor is a no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ows(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pellomar::platform::http
