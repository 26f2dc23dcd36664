// The sessions store over a migrated database.
#include "internal/authifadapter/session_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;
using testing::seedUser;
using testing::sessionFor;

// The fixture builds its store from the database's pool. SessionStore holds nothing but that pool
// handle, so a store made in one place sees the rows written through another.
class SessionRows : public IdentityDB {
 protected:
  SessionStore store() { return SessionStore(pool()); }
};

// The steps build on each other: the row is created, read, cleared of its pending MFA, revoked and
// then revoked again, so moving one changes what the later checks mean.
TEST_F(SessionRows, SessionLifecycle) {
  SessionStore s = store();
  auto u = seedUser(pool(), ctx(), "owner@example.com", "h", "owner");
  ASSERT_TRUE(u.ok()) << u.error().message();

  auto id = s.CreateSession(ctx(), sessionFor(*u, std::string(64, 'a'), "2001:db8::7"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto got = s.GetSession(ctx(), *id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, *id);
  EXPECT_EQ(got->UserID, u->id);
  EXPECT_EQ(got->TenantID, u->tenant);
  EXPECT_EQ(got->IP, "2001:db8::7");
  EXPECT_EQ(got->UserAgent, "curl/8");
  EXPECT_TRUE(got->MFAPending);
  EXPECT_FALSE(got->RevokedAt.has_value());
  // No TouchSessionIdle call comes before this read, so the idle limit is still the one the row
  // was inserted with.
  EXPECT_EQ(got->ExpiresAt, got->IdleExpiresAt);
  EXPECT_EQ(s.GetSessionByRefreshHash(ctx(), std::string(64, 'a'))->ID, *id);

  // An empty address is stored as NULL and read back empty.
  auto id2 = s.CreateSession(ctx(), sessionFor(*u, std::string(64, 'b')));
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(s.GetSession(ctx(), *id2)->IP, "");
  // The column is read directly because GetSession gives an empty string for NULL, so the check
  // above can't tell NULL from an empty value.
  EXPECT_EQ(*pool().query_value<bool>(ctx(), "SELECT ip IS NULL FROM sessions WHERE id = $1", id2->str()), true);

  ASSERT_TRUE(s.CompleteMFA(ctx(), *id).ok());
  EXPECT_FALSE(s.GetSession(ctx(), *id)->MFAPending);
  ASSERT_TRUE(s.RevokeSession(ctx(), *id).ok());
  auto revoked = s.GetSession(ctx(), *id);  // still read, with its revocation time
  ASSERT_TRUE(revoked.ok());
  ASSERT_TRUE(revoked->RevokedAt.has_value());
  const TimePoint first = *revoked->RevokedAt;
  // The second revocation must fail and also leave the row alone: the time read afterwards has to
  // equal the first one, so a repeat can't move the moment of revocation.
  auto again = s.RevokeSession(ctx(), *id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is(again.error(), ErrSessionNotFound));
  EXPECT_EQ(*s.GetSession(ctx(), *id)->RevokedAt, first);
  // The session is revoked by now, and CompleteMFA works on open sessions, so it reports the row
  // as not found although GetSession still reads it.
  EXPECT_TRUE(is(s.CompleteMFA(ctx(), *id).error(), ErrSessionNotFound));

  auto missing = s.GetSession(ctx(), *UUID::random());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), ErrSessionNotFound));
  EXPECT_TRUE(is(s.GetSessionByRefreshHash(ctx(), "nope").error(), ErrSessionNotFound));
  EXPECT_TRUE(is(s.RevokeSession(ctx(), *UUID::random()).error(), ErrSessionNotFound));
  // The token hash is unique: a second row with it is refused.
  EXPECT_FALSE(s.CreateSession(ctx(), sessionFor(*u, std::string(64, 'b'))).ok());
}

TEST_F(SessionRows, RevokeOtherSessionsKeepsTheNamedOne) {
  SessionStore s = store();
  auto u = seedUser(pool(), ctx(), "a@example.com", "h", "admin");
  // The second user is put into the first one's tenant on purpose. A query that filtered by tenant
  // instead of by user would revoke k3 as well and return 2.
  auto other = seedUser(pool(), ctx(), "b@example.com", "h", "admin", u->tenant);
  auto keep = s.CreateSession(ctx(), sessionFor(*u, "k1"));
  auto drop = s.CreateSession(ctx(), sessionFor(*u, "k2"));
  auto foreign = s.CreateSession(ctx(), sessionFor(*other, "k3"));
  // Of the three open sessions k1 is the one to keep and k3 belongs to the other user, which
  // leaves k2 and a count of 1.
  EXPECT_EQ(*s.RevokeOtherSessions(ctx(), u->id, *keep), 1);
  EXPECT_FALSE(s.GetSession(ctx(), *keep)->RevokedAt.has_value());
  EXPECT_TRUE(s.GetSession(ctx(), *drop)->RevokedAt.has_value());
  EXPECT_FALSE(s.GetSession(ctx(), *foreign)->RevokedAt.has_value());
}

}  // namespace
}  // namespace pellomar::authifadapter
