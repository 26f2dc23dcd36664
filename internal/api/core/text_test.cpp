#include "internal/api/core/text.hpp"

#include <gtest/gtest.h>

namespace pellomar::api {
namespace {

TEST(FormText, TrimAndLowerCase) {
  struct Case {
    std::string in, trimmed, lowered;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  Op@Example.ORG \r\n", "Op@Example.ORG", "op@example.org"},
      {"a  b", "a  b", "a  b"},
      // Only ASCII white space and letters are touched; UTF-8 stays as sent.
      {"\xc2\xa0\xc3\x84x\xc2\xa0", "\xc2\xa0\xc3\x84x\xc2\xa0", "\xc2\xa0\xc3\x84x\xc2\xa0"},
      {std::string("\0 x", 3), std::string("\0 x", 3), std::string("\0 x", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.trimmed) << "[" << c.in << "]";
    EXPECT_EQ(lowerTrimmed(c.in), c.lowered) << "[" << c.in << "]";
  }
}

}  // namespace
}  // namespace pellomar::api
