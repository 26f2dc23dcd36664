// The S3 server that scripts/test-services starts (s3rver on loopback):
// its endpoint and keys from PELLOMAR_TEST_S3_*. Without it the lookup
// fails with a message that says how to start it: a test that needs S3
// fails, it never skips.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::test {

struct S3Server {
  std::string endpoint;  // "127.0.0.1:port"
  std::string access_key;
  std::string secret_key;
  std::string bucket;  // a bucket that exists from the start
};

Result<S3Server> test_s3_server();

// `prefix` followed by 12 random lowercase hex digits (bucket names, keys,
// directories that tests must not share).
std::string random_name(std::string_view prefix);

}  // namespace pellomar::test
