/*
 * Checks against real process variables that the lookup keeps a set, an empty and an unset
 * variable apart.
 */
#include "internal/platform/base/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pellomar::platform::base {
namespace {

TEST(SystemEnvironment, TellsUnsetFromEmpty) {
  ASSERT_EQ(::setenv("PELLOMAR_ENV_TEST_SET", "a value", 1), 0);
  ASSERT_EQ(::setenv("PELLOMAR_ENV_TEST_EMPTY", "", 1), 0);
  // The variable could have been inherited from whatever started the test, so it is removed and
  // not just assumed absent.
  ASSERT_EQ(::unsetenv("PELLOMAR_ENV_TEST_UNSET"), 0);
  const EnvLookup env = system_environment();
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"PELLOMAR_ENV_TEST_SET", "a value"},
      {"PELLOMAR_ENV_TEST_EMPTY", ""},
      {"PELLOMAR_ENV_TEST_UNSET", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(env(c.name), c.want) << c.name;
  ::unsetenv("PELLOMAR_ENV_TEST_SET");
  ::unsetenv("PELLOMAR_ENV_TEST_EMPTY");
}

}  // namespace
}  // namespace pellomar::platform::base
