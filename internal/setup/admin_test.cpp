/*
 * Runs CreateAdmin, the setup_state marks and normalizeEmail, the first two against a real console
 * database, and checks the outcome by reading the rows back with SQL. The fixture's helpers turn a
 * query into one value, so a whole row is joined with '|' and compared as a single string. Several
 * tests call CreateAdmin more than once, and there the later calls depend on the tenant and users
 * the earlier ones left.
 */
#include "internal/setup/admin.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>

#include "internal/platform/base/clock.hpp"
#include "internal/setup/state.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::setup {
namespace {

class SetupStore : public test::ConsoleDBTest {
 protected:
  template <class T>
  T value(std::string_view sql) {
    // A failing query marks the test as failed but does not stop it: the caller gets a default
    // value such as 0 or an empty string, and later checks still run.
    auto v = pool().query_value<T>(ctx(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }
  int64_t count(std::string_view table) { return value<int64_t>("SELECT count(*) FROM " + std::string(table)); }
};

// The stored hash serves as the setting for crypt_rn, which reads method, cost and salt from it.
// Hashing the right password again therefore gives the identical string; a null result counts as
// no match.
bool verifies(const std::string& hash, const char* password) {
  crypt_data cd;
  std::memset(&cd, 0, sizeof cd);
  const char* out = crypt_rn(password, hash.c_str(), &cd, sizeof cd);
  return out != nullptr && hash == out;
}

TEST_F(SetupStore, EmptyDatabaseGetsTenantOwnerAndUnknownKey) {
  auto r = CreateAdmin(ctx(), pool(), "  Admin@Example.ORG ", "geheim-123", "Die Chefin");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, AdminOutcome::Created);
  // The empty field between the first two bars is the tenant's password_hash: the tenant itself
  // gets no password, only the user does.
  EXPECT_EQ(value<std::string>("SELECT email || '|' || password_hash || '|' || name || '|' || tier || '|' || "
                               "max_databases || '|' || max_storage_bytes FROM tenants"),
            "admin@example.org||Die Chefin|enterprise|0|0");
  // Hash and prefix of a key that was never kept: 64 hex digits, and a
  // prefix that is the start of a UUID text.
  EXPECT_TRUE(value<bool>("SELECT api_key_hash ~ '^[0-9a-f]{64}$' AND api_key_prefix ~ '^[0-9a-f]{8}$' FROM tenants"));
  // The scalar subquery on tenants raises an error if it yields more than one row, so this also
  // proves that a single tenant was made.
  EXPECT_EQ(value<std::string>("SELECT u.email || '|' || u.display_name || '|' || u.is_active || '|' || m.role || '|' "
                               "|| (u.tenant_id = m.tenant_id AND m.tenant_id = (SELECT id FROM tenants)) "
                               "FROM users u JOIN memberships m ON m.user_id = u.id"),
            "admin@example.org|Die Chefin|true|owner|true");
  const std::string hash = value<std::string>("SELECT password_hash FROM users");
  // rfind with position 0 tests for a prefix only: bcrypt's 2b variant at cost 10.
  EXPECT_EQ(hash.rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(verifies(hash, "geheim-123"));
  EXPECT_FALSE(verifies(hash, "geheim-124"));
}

TEST_F(SetupStore, ExistingAddressInAnyCaseWritesNothing) {
  ASSERT_TRUE(CreateAdmin(ctx(), pool(), "ops@example.org", "erstes-passwort", "Ops").ok());
  // CreateAdmin stores lower case, so mixed case has to be put in by hand. This exercises
  // lower(email) on the stored side, while the next call varies the case of the input.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE users SET email = 'OPS@Example.org'").ok());
  const std::string before = value<std::string>("SELECT password_hash || display_name FROM users");
  auto r = CreateAdmin(ctx(), pool(), "Ops@EXAMPLE.org", "zweites-passwort", "Neu");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, AdminOutcome::Existed);
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("memberships"), 1);
  EXPECT_EQ(count("tenants"), 1);
  // The hash is part of the comparison, so a password replaced by the second call would show here
  // as well as a changed name.
  EXPECT_EQ(value<std::string>("SELECT password_hash || display_name FROM users"), before);
}

TEST_F(SetupStore, JoinsTheOldestTenantAsAFurtherOwner) {
  seed_tenant({.name = "Neu", .email = "new@x"});
  // Seeded second but dated a day back, so the test tells the order by created_at from the order
  // of insertion.
  seed_tenant({.name = "Alt", .email = "old@x", .created_at = real_clock().now() - std::chrono::hours(24)});
  auto r = CreateAdmin(ctx(), pool(), "second@example.org", "geheim-123", "Zweite");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(count("tenants"), 2);
  EXPECT_EQ(value<std::string>("SELECT t.email || '|' || m.role FROM users u JOIN memberships m ON m.user_id = u.id "
                               "JOIN tenants t ON t.id = m.tenant_id AND t.id = u.tenant_id"),
            "old@x|owner");
}

TEST_F(SetupStore, RefusedPasswordsAndFailedMembershipLeaveNoAccount) {
  struct Case {
    std::string password, message;
  };
  // One byte over the limit, and a NUL in the middle. The second string needs its explicit length,
  // 6 + 1 + 4 = 11, because construction from the bare literal would stop at the NUL; the dash
  // after \0 also keeps the digits out of the octal escape.
  const Case cases[] = {
      {std::string(73, 'x'), "hash password: password longer than 72 bytes"},
      {std::string("geheim\0-123", 11), "hash password: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = CreateAdmin(ctx(), pool(), "a@example.org", c.password, "A");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No tenant either, since the password is hashed before the tenant is looked up or made.
  EXPECT_EQ(count("tenants"), 0);
  // Exactly 72 bytes is still accepted. This call also creates the tenant that the calls below
  // join.
  EXPECT_TRUE(CreateAdmin(ctx(), pool(), "max@example.org", std::string(72, 'x'), "Max").ok());

  // The owner membership cannot be written: the user row goes with it, so
  // the next attempt creates the account instead of finding it half made.
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'membership refused'; END $$;"
                        "CREATE TRIGGER refuse BEFORE INSERT ON memberships FOR EACH ROW EXECUTE FUNCTION refuse()")
                  .ok());
  auto failed = CreateAdmin(ctx(), pool(), "b@example.org", "geheim-123", "B");
  ASSERT_FALSE(failed.ok());
  // The prefix names the membership step, not the user insert before it, so the error of the
  // failing statement has come through the transaction unchanged. Only the start is compared, as
  // more text may follow the database's message.
  EXPECT_EQ(failed.error().message().rfind("create owner membership: ERROR: membership refused", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM users WHERE email = 'b@example.org'"), 0);
  ASSERT_TRUE(pool().exec(ctx(), "DROP TRIGGER refuse ON memberships").ok());
  auto retried = CreateAdmin(ctx(), pool(), "b@example.org", "geheim-123", "B");
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*retried, AdminOutcome::Created);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM memberships m JOIN users u ON u.id = m.user_id "
                           "WHERE u.email = 'b@example.org' AND m.role = 'owner'"),
            1);
}

TEST_F(SetupStore, StateMarksAndJSON) {
  auto fresh = LoadState(ctx(), pool());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  // One check for three marks: it fails as soon as any of them is set.
  EXPECT_FALSE(fresh->IsComplete() || fresh->HasAdmin() || fresh->HasStorage());
  EXPECT_EQ(StateJSON(*fresh), "{\"CompletedAt\":null,\"AdminCreatedAt\":null,\"StorageVerifiedAt\":null}");

  ASSERT_TRUE(markAdminCreated(ctx(), pool()).ok());
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE setup_state SET storage_verified_at = '2024-05-01 12:00:00.5+02'").ok());
  auto s = LoadState(ctx(), pool());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->HasAdmin());
  EXPECT_TRUE(s->HasStorage());
  EXPECT_FALSE(s->IsComplete());
  // 12:00:00.5 at offset +02 must come out as 10:00:00.5Z, which shows both the conversion to UTC
  // and the kept fraction. The administrator mark was set during the test, so only its shape can
  // be matched.
  EXPECT_TRUE(
      std::regex_match(StateJSON(*s), std::regex(R"(\{"CompletedAt":null,"AdminCreatedAt":"\d{4}-\d\d-\d\dT[0-9:.]+Z",)"
                                                 R"("StorageVerifiedAt":"2024-05-01T10:00:00.5Z"\})")))
      << StateJSON(*s);

  // Without its row the state cannot be read, and no mark claims success.
  ASSERT_TRUE(pool().exec(ctx(), "DELETE FROM setup_state").ok());
  auto gone = LoadState(ctx(), pool());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "load setup state: no rows in result set");
  // Marking must report an error when there is no row to mark; otherwise a caller such as RunCLI
  // would take the setup as recorded.
  EXPECT_FALSE(markCompleted(ctx(), pool()).ok());
}

TEST(NormalizeEmail, TrimsAndFoldsTheCase) {
  EXPECT_EQ(normalizeEmail(" \tAdmin@Example.ORG\n"), "admin@example.org");
  // Capitals of every script: the sign-in folds what is typed alike.
  EXPECT_EQ(normalizeEmail("Ärger@Beispiel.de"), "ärger@beispiel.de");
}

}  // namespace
}  // namespace pellomar::setup
