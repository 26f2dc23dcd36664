// The api_tokens store over a migrated database.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/authifadapter/service.hpp"
#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;
using testing::SeededUser;
using testing::seedUser;

std::string hashOf(char c) { return std::string(64, c); }

// Seeds two admins whose addresses differ and gives tests a shorthand for creating tokens. The
// tests treat `admin.tenant` and `other.tenant` as separate tenants throughout.
class APITokenStore : public IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // seeding would go on against a database that was not set up.
    if (HasFatalFailure()) return;
    auto a = seedUser(pool(), ctx(), "admin@example.com", "h", "admin");
    ASSERT_TRUE(a.ok()) << a.error().message();
    admin = *a;
    auto o = seedUser(pool(), ctx(), "other@example.com", "h", "admin");
    ASSERT_TRUE(o.ok()) << o.error().message();
    other = *o;
  }
  // Derives name and hash from the letter, for example "token b" and 64 b's. On failure it records
  // the error and returns a default APIToken, because ASSERT cannot be used in a function with a
  // return value.
  APIToken create(const SeededUser& by, char hash, std::string role = "viewer",
                  std::optional<TimePoint> expires = std::nullopt) {
    auto t = svc().CreateAPIToken(ctx(), by.tenant, "token " + std::string(1, hash), hashOf(hash), "plm-api-0123abcd",
                                  role, by.id, expires);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : APIToken{};
  }
  int64_t count() { return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM api_tokens"); }

  // Builds a Service over the pool for each call, so what one call sees of another has gone
  // through the database.
  Service svc() { return Service(pool()); }
  SeededUser admin, other;
};

// Compares the row returned by the insert with the arguments and with a separate read by hash,
// then checks that refused inserts add no row.
TEST_F(APITokenStore, CreateReadsTheRowBack) {
  // A time in whole seconds survives the round trip through a PostgreSQL timestamp unchanged,
  // which the equality checks on ExpiresAt need.
  const TimePoint expiry = TimePoint(std::chrono::seconds(4102444800));  // 2100-01-01
  APIToken t = create(admin, 'a', "operator", expiry);
  EXPECT_FALSE(t.ID.is_nil());
  EXPECT_EQ(t.TenantID, admin.tenant);
  EXPECT_EQ(t.Name, "token a");
  EXPECT_EQ(t.TokenHash, hashOf('a'));
  EXPECT_EQ(t.Prefix, "plm-api-0123abcd");
  EXPECT_EQ(t.Role, "operator");
  EXPECT_EQ(t.CreatedBy, admin.id);
  EXPECT_EQ(t.CreatedByMail, "");  // only the list fills it
  EXPECT_EQ(t.ExpiresAt, expiry);
  EXPECT_FALSE(t.LastUsedAt || t.RevokedAt);
  EXPECT_TRUE(t.CreatorActive);
  // The creation time is not an argument of the call; being later than the epoch shows that the
  // database filled it in.
  EXPECT_GT(t.CreatedAt, TimePoint());

  auto found = svc().GetAPITokenByHash(ctx(), hashOf('a'));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->ID, t.ID);
  EXPECT_EQ(found->ExpiresAt, expiry);
  EXPECT_EQ(found->CreatedAt, t.CreatedAt);

  // No token is made with the letter 'z', so this is the plain case of an unknown hash.
  auto none = svc().GetAPITokenByHash(ctx(), hashOf('z'));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), ErrAPITokenNotFound));

  // No expiry is NULL; a role outside the three and a second token with the
  // same hash are refused by the table, and nothing is stored for them.
  EXPECT_FALSE(create(admin, 'b').ExpiresAt.has_value());
  EXPECT_EQ(count(), 2);
  // Each refused insert has one cause: this one has a fresh hash with the role "owner", the next a
  // valid role with the hash of token 'a'.
  auto owner = svc().CreateAPIToken(ctx(), admin.tenant, "x", hashOf('c'), "p", "owner", admin.id, std::nullopt);
  EXPECT_FALSE(owner.ok());
  auto dup = svc().CreateAPIToken(ctx(), admin.tenant, "x", hashOf('a'), "p", "viewer", admin.id, std::nullopt);
  EXPECT_FALSE(dup.ok());
  // Still the rows 'a' and 'b' from before the two refusals.
  EXPECT_EQ(count(), 2);
}

// Checks order and tenant filter of the list first, then disables and finally deletes the creator
// to see which of the creator's fields follow the user row.
TEST_F(APITokenStore, ListIsPerTenantNewestFirstWithCreator) {
  APIToken oldest = create(admin, 'a');
  APIToken middle = create(admin, 'b');
  APIToken newest = create(admin, 'c');
  // Belongs to the other tenant and must not add a fourth entry to the list below.
  create(other, 'd');
  // Distinct creation times regardless of how fast the inserts ran.
  for (auto [t, ago] : {std::pair{oldest, 3}, std::pair{middle, 2}, std::pair{newest, 1}}) {
    // Sets the rows 3, 2 and 1 hours back, so sorting by falling creation time gives 'c', 'b',
    // 'a'. Inserts in quick succession would leave the order to the clock.
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "UPDATE api_tokens SET created_at = now() - make_interval(hours => $2::int) "
                                 "WHERE id = $1",
                                 t.ID.str(), ago)
                    .ok());
  }
  ASSERT_TRUE(svc().RevokeAPIToken(ctx(), admin.tenant, middle.ID).ok());

  auto list = svc().ListAPITokens(ctx(), admin.tenant);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, newest.ID);
  EXPECT_EQ((*list)[1].ID, middle.ID);
  EXPECT_TRUE((*list)[1].RevokedAt.has_value());  // revoked tokens stay listed
  EXPECT_EQ((*list)[2].ID, oldest.ID);
  for (const APIToken& t : *list) {
    EXPECT_EQ(t.CreatedByMail, "admin@example.com");
    EXPECT_TRUE(t.CreatorActive);
  }

  // A disabled creator still shows, but the token no longer counts as his;
  // a deleted one leaves no creator at all.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = $1", admin.id.str()).ok());
  auto disabled = svc().ListAPITokens(ctx(), admin.tenant);
  ASSERT_TRUE(disabled.ok());
  // Entry 0 is the newest token, 'c'. Disabling its creator leaves the joined address in place and
  // only clears CreatorActive.
  EXPECT_EQ((*disabled)[0].CreatedByMail, "admin@example.com");
  EXPECT_FALSE((*disabled)[0].CreatorActive);
  EXPECT_FALSE(svc().GetAPITokenByHash(ctx(), hashOf('a'))->CreatorActive);

  // The tokens outlive their creator: the list keeps its 3 entries, now without creator id or
  // address.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM users WHERE id = $1", admin.id.str()).ok());
  auto orphaned = svc().ListAPITokens(ctx(), admin.tenant);
  ASSERT_TRUE(orphaned.ok());
  ASSERT_EQ(orphaned->size(), 3u);
  EXPECT_FALSE((*orphaned)[0].CreatedBy.has_value());
  EXPECT_EQ((*orphaned)[0].CreatedByMail, "");
  EXPECT_FALSE((*orphaned)[0].CreatorActive);

  // A random tenant id matches no row, which is an ok result with no entries.
  auto empty = svc().ListAPITokens(ctx(), *authif::UUID::random());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Tries to reach a token through the wrong tenant, then takes admin's own token through
// revocation, use and deletion. The steps depend on each other, so their order matters.
TEST_F(APITokenStore, RevokeDeleteAndTouchStayInTheTenant) {
  APIToken mine = create(admin, 'a');
  APIToken theirs = create(other, 'b');

  // Holds a finished status, so the four calls below have all run before the loop looks at any of
  // them.
  struct Case {
    const char* what;
    Status st;
  };
  // Every call names admin's tenant, twice with the id of a token that exists elsewhere and twice
  // with a random id. The same error must come back for both kinds.
  const Case refused[] = {
      {"revoke of another tenant's token", svc().RevokeAPIToken(ctx(), admin.tenant, theirs.ID)},
      {"delete of another tenant's token", svc().DeleteAPIToken(ctx(), admin.tenant, theirs.ID)},
      {"revoke of an unknown id", svc().RevokeAPIToken(ctx(), admin.tenant, *authif::UUID::random())},
      {"delete of an unknown id", svc().DeleteAPIToken(ctx(), admin.tenant, *authif::UUID::random())},
  };
  for (const Case& c : refused) {
    ASSERT_FALSE(c.st.ok()) << c.what;
    EXPECT_TRUE(is(c.st.error(), ErrAPITokenNotFound)) << c.what;
  }
  // Shows that the refused calls also left the row alone: the token of `other` is still there and
  // not revoked.
  EXPECT_FALSE(svc().GetAPITokenByHash(ctx(), hashOf('b'))->RevokedAt.has_value());

  ASSERT_TRUE(svc().RevokeAPIToken(ctx(), admin.tenant, mine.ID).ok());
  const auto first = svc().GetAPITokenByHash(ctx(), hashOf('a'))->RevokedAt;
  ASSERT_TRUE(first.has_value());
  // Revoking again matches no row because the first call has set revoked_at, hence the not-found
  // error for a token that exists.
  Status again = svc().RevokeAPIToken(ctx(), admin.tenant, mine.ID);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is(again.error(), ErrAPITokenNotFound));
  EXPECT_EQ(svc().GetAPITokenByHash(ctx(), hashOf('a'))->RevokedAt, first);  // set once, never moved

  // The token is revoked by now and its use is still recorded: the update goes by id alone.
  ASSERT_TRUE(svc().TouchAPITokenLastUsed(ctx(), mine.ID).ok());
  EXPECT_TRUE(svc().GetAPITokenByHash(ctx(), hashOf('a'))->LastUsedAt.has_value());

  // Revoked tokens can be deleted; then they are gone.
  ASSERT_TRUE(svc().DeleteAPIToken(ctx(), admin.tenant, mine.ID).ok());
  EXPECT_TRUE(is(svc().GetAPITokenByHash(ctx(), hashOf('a')).error(), ErrAPITokenNotFound));
  // Deleting one token must leave the other tenant's token in place.
  EXPECT_TRUE(svc().GetAPITokenByHash(ctx(), hashOf('b')).ok());
}

}  // namespace
}  // namespace pellomar::authifadapter
