// The test MariaDB of scripts/test-services as a connection setting.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/platform/mysql/mysql.hpp"

namespace pellomar::platform::mysql {

// The null check is needed because a std::string must not be built from a null pointer; an unset
// variable and an empty one look the same to callers.
inline std::string testEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline bool testServerSet() {
  return !testEnv("PELLOMAR_TEST_MARIADB_HOST").empty() && !testEnv("PELLOMAR_TEST_MARIADB_PORT").empty();
}

inline constexpr const char* kTestServerMissing =
    "PELLOMAR_TEST_MARIADB_* is not set: start the test services (scripts/test-services start DIR; . DIR/env)";

inline ConnConfig testConfig() {
  ConnConfig c;
  c.host = testEnv("PELLOMAR_TEST_MARIADB_HOST");
  // An empty value becomes port 0, so callers check testServerSet first, as the fixture does.
  c.port = std::atoi(testEnv("PELLOMAR_TEST_MARIADB_PORT").c_str());
  c.user = testEnv("PELLOMAR_TEST_MARIADB_USER");
  if (c.user.empty()) c.user = "root";
  return c;
}

}  // namespace pellomar::platform::mysql
