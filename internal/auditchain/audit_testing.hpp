// Test helpers of the audit trail: the console's database per test (its
// seeds make tenants and users) and entries made in one line each.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/auditchain/chain.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::auditchain::testing {

// The instant an RFC 3339 literal of a test names.
inline TimePoint at(std::string_view rfc3339) { return *platform::text::parse_rfc3339(rfc3339); }

class AuditDB : public test::ConsoleDBTest {
 protected:
  Entry append(const UUID& tenant, const std::string& action, const std::string& details = "{}",
               std::optional<UUID> actor = std::nullopt, const std::string& ip = "",
               TimePoint created = base::kZeroTime) {
    auto e = Append(ctx(), pool(), tenant, actor, action, details, ip, created);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : Entry{};
  }

  void exec(const std::string& sql) {
    auto r = pool().exec(ctx(), sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
};

}  // namespace pellomar::auditchain::testing
