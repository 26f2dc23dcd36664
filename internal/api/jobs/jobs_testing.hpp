// Test support for the jobs feature: a ServerCore over a migrated database
// with an administrator of a tenant of its own (a_) and its colleagues.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/api/core/core_testing.hpp"

namespace pellomar::api::testing {

class JobsDBTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = seed("a@example.com", "admin");
  }
  // Another user of a_'s tenant.
  authifadapter::testing::SeededUser member(const std::string& email, const std::string& role) {
    auto u = authifadapter::testing::seedUser(pool(), ctx(), email, testPasswordHash(), role, a_.tenant);
    EXPECT_TRUE(u.ok());
    return *u;
  }

  authifadapter::testing::SeededUser a_;
};

}  // namespace pellomar::api::testing
