/*
 * Reads the test S3 server's settings from the environment and makes random names for tests to
 * use.
 */
#include "test/support/s3_fixture.hpp"

#include <cstdlib>
#include <random>

#include "internal/platform/base/format.hpp"

namespace pellomar::test {

Result<S3Server> test_s3_server() {
  auto get = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v == nullptr ? std::string() : std::string(v);
  };
  S3Server s{get("PELLOMAR_TEST_S3_ENDPOINT"), get("PELLOMAR_TEST_S3_ACCESS_KEY"), get("PELLOMAR_TEST_S3_SECRET_KEY"),
             get("PELLOMAR_TEST_S3_BUCKET")};
  if (s.endpoint.empty() || s.access_key.empty() || s.bucket.empty()) {
    return Error(
        "PELLOMAR_TEST_S3_ENDPOINT is not set: start the test services (scripts/test-services start DIR; . DIR/env)");
  }
  return s;
}

std::string random_name(std::string_view prefix) {
  // Each thread has its own generator, seeded separately, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The mask keeps the low 48 bits, which are exactly 12 hex digits.
  return std::string(prefix) + strf("%012x", rng() & 0xffffffffffffULL);
}

}  // namespace pellomar::test
