// The scim_tokens store over a migrated database.
#include "internal/authifadapter/scim_token_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;
using testing::seedUser;

// A new store per call is enough, as it holds nothing besides the pool handle.
class SCIMTokenRows : public IdentityDB {
 protected:
  SCIMTokenStore store() { return SCIMTokenStore(pool()); }
};

TEST_F(SCIMTokenRows, LifecycleInOneTenant) {
  // The two users must be in different tenants: the one-token list and the refused revocation
  // below depend on it.
  auto admin = seedUser(pool(), ctx(), "admin@example.com", "h", "admin");
  auto other = seedUser(pool(), ctx(), "other@example.com", "h", "admin");
  ASSERT_TRUE(admin.ok() && other.ok());

  // The hash is just a string of 64 equal letters, since the store takes it ready-made; a
  // different letter per token keeps the lookups apart.
  auto t = store().CreateSCIMToken(ctx(), admin->tenant, "IdP", "operator", std::string(64, 'a'), "scim_abc", admin->id,
                                   std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->TenantID, admin->tenant);
  EXPECT_EQ(t->Name, "IdP");
  EXPECT_EQ(t->Role, "operator");
  EXPECT_EQ(t->Prefix, "scim_abc");
  EXPECT_EQ(t->CreatedBy, admin->id);
  // Passes only if all three times are empty, so a missing expiry must come back as none, not as
  // some default time.
  EXPECT_FALSE(t->ExpiresAt || t->LastUsedAt || t->RevokedAt);
  EXPECT_TRUE(t->CreatorActive);
  ASSERT_TRUE(store()
                  .CreateSCIMToken(ctx(), other->tenant, "theirs", "viewer", std::string(64, 'b'), "scim_def",
                                   other->id, std::nullopt)
                  .ok());
  // The table's CHECK refuses any other role; nothing is stored.
  EXPECT_FALSE(store()
                   .CreateSCIMToken(ctx(), admin->tenant, "x", "owner", std::string(64, 'c'), "scim_123", admin->id,
                                    std::nullopt)
                   .ok());

  auto list = store().ListSCIMTokens(ctx(), admin->tenant);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // One token, because the second was stored for the other tenant and the refused one left no row.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].CreatedByMail, "admin@example.com");

  auto byHash = store().GetSCIMTokenByHash(ctx(), std::string(64, 'a'));
  ASSERT_TRUE(byHash.ok());
  EXPECT_EQ(byHash->ID, t->ID);
  EXPECT_TRUE(is(store().GetSCIMTokenByHash(ctx(), std::string(64, 'z')).error(), ErrSCIMTokenNotFound));

  ASSERT_TRUE(store().TouchSCIMTokenLastUsed(ctx(), t->ID).ok());
  // Touching succeeds even when no row matches, so only reading the token back proves the stamp.
  EXPECT_TRUE(store().GetSCIMTokenByHash(ctx(), std::string(64, 'a'))->LastUsedAt.has_value());

  // Revocation: only in the token's tenant, and only once.
  const UUID theirs = store().GetSCIMTokenByHash(ctx(), std::string(64, 'b'))->ID;
  // Another tenant's token gives the same error as an unknown id, so the answer doesn't reveal
  // that it exists.
  EXPECT_TRUE(is(store().RevokeSCIMToken(ctx(), admin->tenant, theirs).error(), ErrSCIMTokenNotFound));
  ASSERT_TRUE(store().RevokeSCIMToken(ctx(), admin->tenant, t->ID).ok());
  EXPECT_TRUE(is(store().RevokeSCIMToken(ctx(), admin->tenant, t->ID).error(), ErrSCIMTokenNotFound));
  // The lookup by hash still returns a revoked token, with the time set.
  EXPECT_TRUE(store().GetSCIMTokenByHash(ctx(), std::string(64, 'a'))->RevokedAt.has_value());
  // The refused attempt from the wrong tenant must have left this token untouched.
  EXPECT_FALSE(store().GetSCIMTokenByHash(ctx(), std::string(64, 'b'))->RevokedAt.has_value());

  // A deleted creator leaves the row without one.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM users WHERE id = $1", admin->id.str()).ok());
  auto orphan = store().ListSCIMTokens(ctx(), admin->tenant);
  ASSERT_TRUE(orphan.ok());
  // The token revoked above is still counted: listing doesn't filter on revocation, and deleting
  // the user doesn't delete the row.
  ASSERT_EQ(orphan->size(), 1u);
  EXPECT_FALSE((*orphan)[0].CreatedBy.has_value());
  EXPECT_EQ((*orphan)[0].CreatedByMail, "");
  EXPECT_FALSE((*orphan)[0].CreatorActive);
}

}  // namespace
}  // namespace pellomar::authifadapter
