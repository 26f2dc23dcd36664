// Test support for the S3 operations: the settings of the S3 test server
// and of an S3 stand-in.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/storage/s3ops.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::storage::testing {

// The stand-in's bucket unless `bucket` names another; its default keys.
inline S3Config standin_config(const test::S3StandIn& s, std::string bucket = "") {
  S3Config c;
  c.Endpoint = s.endpoint();
  c.Bucket = bucket.empty() ? s.bucket() : bucket;
  c.AccessKey = "AK";
  c.SecretKey = "SK";
  c.UseSSL = false;
  return c;
}

inline S3Config s3rver_config() {
  auto srv = test::test_s3_server();
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  S3Config c;
  if (!srv.ok()) return c;
  c.Endpoint = srv->endpoint;
  c.Bucket = srv->bucket;
  c.AccessKey = srv->access_key;
  c.SecretKey = srv->secret_key;
  c.UseSSL = false;
  return c;
}

}  // namespace pellomar::storage::testing
