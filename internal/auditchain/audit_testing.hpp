// Test helpers of the audit trail: a migrated database of its own per test,
// with tenants, users and entries made in one line each.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/auditchain/chain.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/setup/migrations.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::auditchain::testing {

class AuditDB : public test::PgTest {
 protected:
  void SetUp() override {
    test::PgTest::SetUp();
    if (HasFatalFailure()) return;
    Status st = setup::RunMigrations(db().url());
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  UUID tenant(const std::string& name = "Mandant") {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO tenants (email, password_hash, name, api_key_hash) "
                                       "VALUES ($1, 'x', $2, encode(gen_random_bytes(32), 'hex')) RETURNING id",
                                       strf("t-%d@example.test", ++seq_), name);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(UUID());
  }

  UUID user(const UUID& tenant, const std::string& email) {
    auto id = pool().query_value<UUID>(ctx(), "INSERT INTO users (tenant_id, email) VALUES ($1, $2) RETURNING id",
                                       tenant, email);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(UUID());
  }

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

 private:
  int seq_ = 0;
};

}  // namespace pellomar::auditchain::testing
