#include "cmd/server/flags.hpp"

#include <gtest/gtest.h>

namespace pellomar::console {
namespace {

TEST(LongFlags, FormAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
    std::string error;
  };
  const std::set<std::string> names = {"db-url", "dump-dir"};
  const Case cases[] = {
      {{"--db-url=postgres://x", "--dump-dir=/d"}, {{"db-url", "postgres://x"}, {"dump-dir", "/d"}}, ""},
      {{"--dump-dir=/a", "--dump-dir=/b"}, {{"dump-dir", "/b"}}, ""},
      {{"--dump-dir="}, {{"dump-dir", ""}}, ""},
      {{"--db-url=a=b"}, {{"db-url", "a=b"}}, ""},
      {{"-db-url=x", "word", "--", "-x"}, {}, ""},
      {{"--dump-dir"}, {}, "invalid flag: --dump-dir"},
      {{"--verbose=1"}, {}, "unknown flag: --verbose"},
  };
  for (const auto& c : cases) {
    auto r = parseLongFlags(c.args, names);
    EXPECT_EQ(r.error.value_or(""), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.values, c.values);
    }
  }
}

}  // namespace
}  // namespace pellomar::console
