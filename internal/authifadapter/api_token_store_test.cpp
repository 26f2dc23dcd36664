// The api_tokens store over a migrated database.
#include "internal/authifadapter/api_token_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/authifadapter/store_testing.hpp"
#include "internal/platform/base/clock.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::SeededUser;
using testing::TwoTenants;

// Sixty-four copies of one letter stand in for a hash. Different letters give different hashes and
// the same letter gives the same one, which is how the duplicate case below is made.
std::string hashOf(char c) { return std::string(64, c); }

// Names each token by one letter, from which its name and hash follow, so a test can look a token
// up again by the letter alone. The two seeded users, `admin` and `other`, belong to different
// tenants.
class APITokenRows : public TwoTenants {
 protected:
  // The letter 'a' gives the name "token a" and a hash of 64 a's. gtest's ASSERT macros need a
  // function returning void, so a failed insert is recorded with EXPECT and the caller goes on
  // with a default APIToken.
  APIToken create(const SeededUser& by, char hash, std::string role = "viewer",
                  std::optional<TimePoint> expires = std::nullopt) {
    auto t = store().CreateAPIToken(ctx(), by.tenant, "token " + std::string(1, hash), hashOf(hash), "plm-api-0123abcd",
                                    role, by.id, expires);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : APIToken{};
  }
  // Counts the rows of both tenants together, so a row stored by a refused insert would show
  // whichever tenant it landed in.
  int64_t count() { return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM api_tokens"); }

  // A new store for each call: it holds nothing but the pool handle, so successive calls share
  // state only through the database.
  APITokenStore store() { return APITokenStore(pool()); }
};

// Checks the row that the insert returns, then reads the same row by its hash, then provokes the
// refusals. The row count around the refusals shows that they left nothing behind.
TEST_F(APITokenRows, CreateReadsTheRowBack) {
  // Whole seconds come back equal from a PostgreSQL timestamp, which keeps microseconds; a finer
  // time could come back rounded and fail the comparisons below.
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
  EXPECT_GT(t.CreatedAt, TimePoint());

  // A second statement reads the row, so equal id and times show that the insert returned what was
  // really stored.
  auto found = store().GetAPITokenByHash(ctx(), hashOf('a'));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->ID, t.ID);
  EXPECT_EQ(found->ExpiresAt, expiry);
  EXPECT_EQ(found->CreatedAt, t.CreatedAt);

  auto none = store().GetAPITokenByHash(ctx(), hashOf('z'));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), ErrAPITokenNotFound));

  // No expiry is NULL; a role outside the three and a second token with the
  // same hash are refused by the table, and nothing is stored for them.
  EXPECT_FALSE(create(admin, 'b').ExpiresAt.has_value());
  // Tokens 'a' and 'b' are the two rows; the two refused inserts below must leave this number as
  // it is.
  EXPECT_EQ(count(), 2);
  // The hash 'c' is new, so the role is what the table objects to here; in the next insert the
  // role is valid and the hash is taken.
  auto owner = store().CreateAPIToken(ctx(), admin.tenant, "x", hashOf('c'), "p", "owner", admin.id, std::nullopt);
  EXPECT_FALSE(owner.ok());
  auto dup = store().CreateAPIToken(ctx(), admin.tenant, "x", hashOf('a'), "p", "viewer", admin.id, std::nullopt);
  EXPECT_FALSE(dup.ok());
  EXPECT_EQ(count(), 2);
}

// The creator's role is looked up at each read and not frozen when the token is made: changing the
// membership changes what the next read reports, with no write to the token.
TEST_F(APITokenRows, CreatorRoleIsTheMembershipInTheTokensTenant) {
  create(admin, 'a', "admin");
  // A token of admin's tenant whose creator is a member of another tenant
  // only.
  ASSERT_TRUE(store().CreateAPIToken(ctx(), admin.tenant, "x", hashOf('b'), "p", "admin", other.id, std::nullopt).ok());
  // A failed lookup yields "?", which equals none of the expected roles. An empty string would
  // pass for a creator without a membership.
  auto roleOf = [&](char hash) {
    auto t = store().GetAPITokenByHash(ctx(), hashOf(hash));
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? t->CreatorRole : std::string("?");
  };
  EXPECT_EQ(roleOf('a'), "admin");
  // `other` does exist as a user but has no membership in admin's tenant, and only that membership
  // counts, so the role is empty.
  EXPECT_EQ(roleOf('b'), "");
  // Only the membership row changes; both tokens were created with the role "admin" and keep it as
  // their own.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(), "UPDATE memberships SET role = 'viewer' WHERE user_id = $1 AND tenant_id = $2",
                               admin.id.str(), admin.tenant.str())
                  .ok());
  EXPECT_EQ(roleOf('a'), "viewer");
  auto listed = store().ListAPITokens(ctx(), admin.tenant);
  ASSERT_TRUE(listed.ok());
  // The list must agree with the lookup by hash: "viewer" for token 'a', an empty role for token
  // 'b'.
  for (const auto& t : *listed) EXPECT_EQ(t.CreatorRole, t.CreatedBy == admin.id ? "viewer" : "") << t.Name;
}

// Follows one tenant's list through the life of its creator: active, then disabled, then deleted.
// The three tokens stay listed throughout, and only the creator's fields change.
TEST_F(APITokenRows, ListIsPerTenantNewestFirstWithCreator) {
  APIToken oldest = create(admin, 'a');
  APIToken middle = create(admin, 'b');
  APIToken newest = create(admin, 'c');
  // A token of the other tenant; the size of 3 below shows that the list leaves it out.
  create(other, 'd');
  // Distinct creation times regardless of how fast the inserts ran.
  for (auto [t, ago] : {std::pair{oldest, 3}, std::pair{middle, 2}, std::pair{newest, 1}}) {
    // The creation times become 3, 2 and 1 hours ago, so newest first means 'c', 'b', 'a'. The
    // structs returned by create still hold the old CreatedAt, so the checks go by ID.
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "UPDATE api_tokens SET created_at = now() - make_interval(hours => $2::int) "
                                 "WHERE id = $1",
                                 t.ID.str(), ago)
                    .ok());
  }
  ASSERT_TRUE(store().RevokeAPIToken(ctx(), admin.tenant, middle.ID).ok());

  auto list = store().ListAPITokens(ctx(), admin.tenant);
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
  auto disabled = store().ListAPITokens(ctx(), admin.tenant);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ((*disabled)[0].CreatedByMail, "admin@example.com");
  // The address is shown whatever the state of the user, while CreatorActive follows
  // users.is_active. The lookup by hash has to report the same flag.
  EXPECT_FALSE((*disabled)[0].CreatorActive);
  EXPECT_FALSE(store().GetAPITokenByHash(ctx(), hashOf('a'))->CreatorActive);

  // Deleting the user keeps the tokens: all three rows remain, with no creator id, an empty
  // address and an inactive creator.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM users WHERE id = $1", admin.id.str()).ok());
  auto orphaned = store().ListAPITokens(ctx(), admin.tenant);
  ASSERT_TRUE(orphaned.ok());
  ASSERT_EQ(orphaned->size(), 3u);
  EXPECT_FALSE((*orphaned)[0].CreatedBy.has_value());
  EXPECT_EQ((*orphaned)[0].CreatedByMail, "");
  EXPECT_FALSE((*orphaned)[0].CreatorActive);

  // A tenant that has no tokens, here one that does not exist, gives an empty list and not an
  // error.
  auto empty = store().ListAPITokens(ctx(), *platform::id::UUID::random());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Runs in order on one token: refusals across tenants, first and second revocation, a series of
// uses, and deletion. The other tenant's token is checked along the way and must stay as it was.
TEST_F(APITokenRows, RevokeDeleteAndTouchStayInTheTenant) {
  APIToken mine = create(admin, 'a');
  APIToken theirs = create(other, 'b');

  // The statuses are values: all four store calls run while the array is being filled, before the
  // loop checks the first of them.
  struct Case {
    const char* what;
    Status st;
  };
  // A foreign id and an unknown id must give the same error, so the answer does not tell whether a
  // token exists in another tenant.
  const Case refused[] = {
      {"revoke of another tenant's token", store().RevokeAPIToken(ctx(), admin.tenant, theirs.ID)},
      {"delete of another tenant's token", store().DeleteAPIToken(ctx(), admin.tenant, theirs.ID)},
      {"revoke of an unknown id", store().RevokeAPIToken(ctx(), admin.tenant, *platform::id::UUID::random())},
      {"delete of an unknown id", store().DeleteAPIToken(ctx(), admin.tenant, *platform::id::UUID::random())},
  };
  for (const Case& c : refused) {
    ASSERT_FALSE(c.st.ok()) << c.what;
    EXPECT_TRUE(is(c.st.error(), ErrAPITokenNotFound)) << c.what;
  }
  // The error alone would not show that the row was spared; this reads the other tenant's token to
  // see that it still exists and is not revoked.
  EXPECT_FALSE(store().GetAPITokenByHash(ctx(), hashOf('b'))->RevokedAt.has_value());

  ASSERT_TRUE(store().RevokeAPIToken(ctx(), admin.tenant, mine.ID).ok());
  const auto first = store().GetAPITokenByHash(ctx(), hashOf('a'))->RevokedAt;
  ASSERT_TRUE(first.has_value());
  // The token exists, yet a second revocation changes no row and so reports not found; the time
  // saved in `first` must survive it.
  Status again = store().RevokeAPIToken(ctx(), admin.tenant, mine.ID);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is(again.error(), ErrAPITokenNotFound));
  EXPECT_EQ(store().GetAPITokenByHash(ctx(), hashOf('a'))->RevokedAt, first);  // set once, never moved

  // One use stands for the ten minutes after it; which one is the row's
  // decision, so every console node agrees.
  const TimePoint t0 = std::chrono::floor<std::chrono::seconds>(real_clock().now());
  // `lastUsed` is what the row must hold after the step, so a step that does not move it repeats
  // the earlier time. Each step builds on the one before, so their order matters.
  struct Touch {
    const char* what;
    TimePoint at;
    bool moves;
    TimePoint lastUsed;
  };
  // With t0 at 12:00:00, the use at 12:01:00 is skipped, and so is the one at exactly 12:10:00,
  // since the edge still belongs to the window. 12:10:01 is recorded, and a later call carrying
  // 12:00:00 must not move the time back.
  const Touch touches[] = {
      {"first use", t0, true, t0},
      {"a minute later", t0 + std::chrono::minutes(1), false, t0},
      {"ten minutes later", t0 + std::chrono::minutes(10), false, t0},
      {"just after ten minutes", t0 + std::chrono::minutes(10) + std::chrono::seconds(1), true,
       t0 + std::chrono::minutes(10) + std::chrono::seconds(1)},
      {"a clock running behind", t0, false, t0 + std::chrono::minutes(10) + std::chrono::seconds(1)},
  };
  for (const Touch& t : touches) {
    auto moved = store().TouchAPITokenLastUsed(ctx(), mine.ID, t.at);
    ASSERT_TRUE(moved.ok()) << t.what;
    EXPECT_EQ(*moved, t.moves) << t.what;
    // Exact equality works because t0 was cut to whole seconds, which the database stores without
    // rounding.
    EXPECT_EQ(store().GetAPITokenByHash(ctx(), hashOf('a'))->LastUsedAt, t.lastUsed) << t.what;
  }
  // The other token is untouched.
  EXPECT_FALSE(store().GetAPITokenByHash(ctx(), hashOf('b'))->LastUsedAt.has_value());

  // Revoked tokens can be deleted; then they are gone.
  ASSERT_TRUE(store().DeleteAPIToken(ctx(), admin.tenant, mine.ID).ok());
  // Once deleted, the hash of 'a' is unknown again, while the other tenant's token is still found.
  EXPECT_TRUE(is(store().GetAPITokenByHash(ctx(), hashOf('a')).error(), ErrAPITokenNotFound));
  EXPECT_TRUE(store().GetAPITokenByHash(ctx(), hashOf('b')).ok());
}

}  // namespace
}  // namespace pellomar::authifadapter
