// Test support for code over the identity tables: a migrated throwaway
// database and seeded accounts (a tenant, a user with a password and a
// membership), written with plain SQL as the setup tool would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/authifadapter/service.hpp"
#include "internal/setup/migrations.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::authifadapter::testing {

struct SeededUser {
  UUID id;
  UUID tenant;
  std::string email;
};

// Inserts a tenant (when `tenant` is nil) and a user with `password_hash`
// (empty: none) and a membership with `role` (empty: none).
inline Result<SeededUser> seedUser(pg::Pool& pool, const Context& ctx, const std::string& email,
                                   const std::string& password_hash, const std::string& role,
                                   UUID tenant = UUID()) {
  if (tenant.is_nil()) {
    PLM_ASSIGN_OR_RETURN(auto t, pool.query(ctx,
                                            "INSERT INTO tenants (email, password_hash, name, api_key_hash, "
                                            "api_key_prefix) VALUES ($1, 'x', 'Test', "
                                            "encode(gen_random_bytes(32), 'hex'), 'regen-') RETURNING id::text",
                                            "tenant-" + email));
    PLM_ASSIGN_OR_RETURN(std::string tid, pg::scan_one<std::string>(t));
    PLM_ASSIGN_OR_RETURN(tenant, UUID::parse(tid));
  }
  const std::optional<std::string> ph = password_hash.empty() ? std::nullopt : std::optional(password_hash);
  PLM_ASSIGN_OR_RETURN(auto u, pool.query(ctx,
                                          "INSERT INTO users (tenant_id, email, password_hash, display_name) "
                                          "VALUES ($1, $2, $3, $4) RETURNING id::text",
                                          tenant.str(), email, ph, "Name of " + email));
  PLM_ASSIGN_OR_RETURN(std::string uid, pg::scan_one<std::string>(u));
  SeededUser out;
  PLM_ASSIGN_OR_RETURN(out.id, UUID::parse(uid));
  out.tenant = tenant;
  out.email = email;
  if (!role.empty()) {
    PLM_TRY(pool.exec_params(ctx, "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3)", uid,
                             tenant.str(), role));
  }
  return out;
}

// A PgTest whose database carries the console's full schema.
class IdentityDB : public test::PgTest {
 protected:
  void SetUp() override {
    test::PgTest::SetUp();
    if (HasFatalFailure()) return;
    auto st = setup::RunMigrations(db().url());
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
};

}  // namespace pellomar::authifadapter::testing
