// The console's database for tests: every test gets a copy of a template
// that carries the full schema, and seed helpers insert the rows tests
// start from (tenants, users, memberships, monitored databases) with bound
// parameters.
//
//   class StoreTest : public pellomar::test::ConsoleDBTest {};
//   TEST_F(StoreTest, Works) {
//     const UUID t = seed_tenant();
//     const SeededUser u = seed_user({.tenant = t, .email = "a@example.test", .role = "admin"});
//   }
//
// The template. CTest runs every test of a program in a process of its own,
// so a template per process would migrate once per test again; it outlives
// the process instead. Its name says what it holds and since when:
// plm_console_<16 hex digits of the SHA-256 of the embedded migrations>_<Unix
// time of its build>. The first process that finds none for its migrations
// builds it under a cluster-wide advisory lock, in a scratch database
// (plm_console_build_<hash>) that is renamed only once it is fully
// migrated, so no process ever copies a half-migrated template. The template
// admits no connections, so CREATE DATABASE ... TEMPLATE never finds a
// session in it; the copy still retries for a few seconds on "being accessed
// by other users". Every later process, of any test program built from the
// same migrations, copies that template.
//
// Cleaning up. Copies are dropped with their test. A build first sweeps
// what earlier runs left: scratch databases of builds that died, and
// templates of other migrations built more than a day ago (a branch with
// other migrations that runs at the same time keeps its young template and
// rebuilds an old one once). So the shared cluster holds one template per
// migration set in use, and scripts/test's own cluster goes away with it.
// A test whose template was swept under it rebuilds it once.
//
// Thread safety: console_template() and new_console_database() may be called
// from several threads (the template is looked up once per process); the
// seed functions are as safe as the pool they are given.
//
// Moving the tests of internal/authifadapter/store_testing.hpp here:
//   IdentityDB                      -> ConsoleDBTest (its SetUp migrated each
//                                      test's database; this one copies it)
//   seedUser(pool, ctx, email, hash, role, tenant)
//                                   -> seed_user(pool, ctx, {.tenant = tenant,
//                                      .email = email, .password_hash = hash,
//                                      .role = role}), or seed_user({...}) in
//                                      a ConsoleDBTest; the same defaults: a
//                                      nil tenant gets one of its own (e-mail
//                                      "tenant-<email>"), an empty hash is
//                                      NULL, an empty role makes no
//                                      membership, the display name is
//                                      "Name of <email>". Seeded tenants carry
//                                      no api_key_prefix (the copy set one
//                                      that no test reads).
//   authifadapter::testing::SeededUser
//                                   -> test::SeededUser (id, tenant, email)
//   hand-written INSERT INTO memberships / databases
//                                   -> seed_membership / seed_database
//   raceAgainstHeldLock             stays with the stores: it exercises their
//                                      locking, not the schema.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::test {

using platform::id::UUID;

// The name of the migrated template for this program's migrations, built
// when the cluster has none.
Result<std::string> console_template();

// A database of its own with the console's full schema.
Result<std::unique_ptr<TestDatabase>> new_console_database(const platform::pg::PoolOptions& options = {});

// Drops what console_template() sweeps before a build (see above). Takes
// the build lock, so it never drops a scratch database that is still being
// migrated.
Status sweep_console_templates();

struct TenantSeed {
  std::string name = "Mandant";
  std::string email;  // empty: tenant-<n>@example.test, unique in this process
  std::string tier = "free";
  std::optional<TimePoint> created_at;  // absent: now
};

struct UserSeed {
  UUID tenant;  // nil: a tenant of its own, e-mail "tenant-<email>"
  std::string email;
  std::string password_hash;                // empty: none (NULL)
  std::optional<std::string> display_name;  // absent: "Name of <email>"
  std::string role;                         // empty: no membership
};

struct SeededUser {
  UUID id;
  UUID tenant;
  std::string email;
};

// A database the console watches (a row of `databases`).
struct DatabaseSeed {
  UUID tenant;
  std::string name;
  std::string engine = "postgresql";
  std::string lifecycle = "active";
  bool is_fixture = false;
};

Result<UUID> seed_tenant(platform::pg::Pool& pool, const Context& ctx, const TenantSeed& seed = {});
Result<SeededUser> seed_user(platform::pg::Pool& pool, const Context& ctx, const UserSeed& seed);
Status seed_membership(platform::pg::Pool& pool, const Context& ctx, const UUID& user, const UUID& tenant,
                       const std::string& role);
Result<UUID> seed_database(platform::pg::Pool& pool, const Context& ctx, const DatabaseSeed& seed);

// A PgTest whose database is a copy of the console template. The seed
// methods add a test failure and return a nil value when the insert fails.
class ConsoleDBTest : public PgTest {
 protected:
  Result<std::unique_ptr<TestDatabase>> new_database() override { return new_console_database(); }

  UUID seed_tenant(const TenantSeed& seed = {});
  SeededUser seed_user(const UserSeed& seed);
  void seed_membership(const UUID& user, const UUID& tenant, const std::string& role);
  UUID seed_database(const DatabaseSeed& seed);
};

}  // namespace pellomar::test
