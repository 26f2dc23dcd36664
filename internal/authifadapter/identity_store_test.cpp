/*
 * Runs the identity service against a database and checks sessions, users, memberships, second
 * factors and password changes. Tests seed users straight through the pool, act through a Service,
 * and read back either through the service or with plain SQL where the service would hide a
 * difference, such as NULL against an empty string. Much of the weight is on refusals: unknown
 * ids, repeated use of a one-time code, and rows of another user that must stay as they were.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/authifadapter/service.hpp"
#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;
using testing::seedUser;

// Fixture for the tests below; the pool and the context come from IdentityDB.
class Store : public IdentityDB {
 protected:
  Service svc() { return Service(pool()); }
  // Builds a session that is not saved yet. MFAPending starts true so that CompleteMFA has
  // something to clear, and the address defaults to empty to reach the NULL case.
  Session sessionFor(const testing::SeededUser& u, std::string hash, std::string ip = "") {
    Session s;
    s.UserID = u.id;
    s.TenantID = u.tenant;
    s.RefreshHash = std::move(hash);
    s.ExpiresAt = s.IdleExpiresAt = base::TimePoint(std::chrono::seconds(4102444800));  // 2100
    s.IP = std::move(ip);
    s.UserAgent = "curl/8";
    s.MFAPending = true;
    return s;
  }
};

// Follows one session from creation to revocation. The second session exists for the empty address
// and, at the end, for the duplicate hash.
TEST_F(Store, SessionLifecycle) {
  Service s = svc();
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
  // sessionFor gives both expiry times the same value, so they must still be equal after the round
  // trip.
  EXPECT_EQ(got->ExpiresAt, got->IdleExpiresAt);
  EXPECT_EQ(s.GetSessionByRefreshHash(ctx(), std::string(64, 'a'))->ID, *id);

  // An empty address is stored as NULL and read back empty.
  auto id2 = s.CreateSession(ctx(), sessionFor(*u, std::string(64, 'b')));
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(s.GetSession(ctx(), *id2)->IP, "");
  // Asked in SQL because GetSession gives an empty string here and so cannot show that the column
  // is NULL.
  EXPECT_EQ(*pool().query_value<bool>(ctx(), "SELECT ip IS NULL FROM sessions WHERE id = $1", id2->str()), true);

  ASSERT_TRUE(s.CompleteMFA(ctx(), *id).ok());
  EXPECT_FALSE(s.GetSession(ctx(), *id)->MFAPending);
  ASSERT_TRUE(s.RevokeSession(ctx(), *id).ok());
  auto revoked = s.GetSession(ctx(), *id);  // still read, with its revocation time
  ASSERT_TRUE(revoked.ok());
  ASSERT_TRUE(revoked->RevokedAt.has_value());
  const TimePoint first = *revoked->RevokedAt;
  // Revoking twice reports the session as not found and must leave the first revocation time
  // alone, so the record of when access ended does not move.
  auto again = s.RevokeSession(ctx(), *id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is(again.error(), ErrSessionNotFound));
  EXPECT_EQ(*s.GetSession(ctx(), *id)->RevokedAt, first);
  // A revoked session cannot complete its second factor; it is answered like an unknown one.
  EXPECT_TRUE(is(s.CompleteMFA(ctx(), *id).error(), ErrSessionNotFound));

  auto missing = s.GetSession(ctx(), *UUID::random());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), ErrSessionNotFound));
  EXPECT_TRUE(is(s.GetSessionByRefreshHash(ctx(), "nope").error(), ErrSessionNotFound));
  EXPECT_TRUE(is(s.RevokeSession(ctx(), *UUID::random()).error(), ErrSessionNotFound));
  // The token hash is unique: a second row with it is refused.
  EXPECT_FALSE(s.CreateSession(ctx(), sessionFor(*u, std::string(64, 'b'))).ok());
}

// Both users share a tenant, so the third session staying open shows that the revocation goes by
// user and not by tenant. Of the three sessions exactly one, `drop`, is counted.
TEST_F(Store, RevokeOtherSessionsKeepsTheNamedOne) {
  Service s = svc();
  auto u = seedUser(pool(), ctx(), "a@example.com", "h", "admin");
  auto other = seedUser(pool(), ctx(), "b@example.com", "h", "admin", u->tenant);
  auto keep = s.CreateSession(ctx(), sessionFor(*u, "k1"));
  auto drop = s.CreateSession(ctx(), sessionFor(*u, "k2"));
  auto foreign = s.CreateSession(ctx(), sessionFor(*other, "k3"));
  EXPECT_EQ(*s.RevokeOtherSessions(ctx(), u->id, *keep), 1);
  EXPECT_FALSE(s.GetSession(ctx(), *keep)->RevokedAt.has_value());
  EXPECT_TRUE(s.GetSession(ctx(), *drop)->RevokedAt.has_value());
  EXPECT_FALSE(s.GetSession(ctx(), *foreign)->RevokedAt.has_value());
}

// Uses one user with a password and a role, and one with neither, to cover both shapes of account.
TEST_F(Store, UsersAndMemberships) {
  Service s = svc();
  auto u = seedUser(pool(), ctx(), "Mixed@Example.com", "$2b$10$hash", "operator");
  auto sso = seedUser(pool(), ctx(), "sso@example.com", "", "");
  ASSERT_TRUE(u.ok() && sso.ok());

  EXPECT_EQ(*s.GetMembershipRole(ctx(), u->id, u->tenant), "operator");
  // The empty role given to seedUser leaves this user without a membership, which is an error and
  // not an empty role.
  EXPECT_TRUE(is(s.GetMembershipRole(ctx(), sso->id, sso->tenant).error(), ErrMembershipNotFound));

  auto lu = s.GetLoginUserByEmail(ctx(), "Mixed@Example.com");
  ASSERT_TRUE(lu.ok()) << lu.error().message();
  EXPECT_EQ(lu->ID, u->id);
  EXPECT_EQ(lu->PasswordHash, "$2b$10$hash");
  EXPECT_TRUE(lu->IsActive);
  EXPECT_EQ(lu->DisplayName, "Name of Mixed@Example.com");
  EXPECT_TRUE(is(s.GetLoginUserByEmail(ctx(), "mixed@example.com").error(), ErrUserNotFound));  // no folding
  // A user without a password is still found by address, with an empty hash; callers must handle
  // that value.
  EXPECT_EQ(s.GetLoginUserByEmail(ctx(), "sso@example.com")->PasswordHash, "");

  EXPECT_EQ(s.GetUserByID(ctx(), u->id)->Email, "Mixed@Example.com");
  EXPECT_TRUE(is(s.GetUserByID(ctx(), *UUID::random()).error(), ErrUserNotFound));

  ASSERT_TRUE(s.UpdateUserPassword(ctx(), u->id, "$2b$10$new").ok());
  EXPECT_EQ(s.GetLoginUserByEmail(ctx(), "Mixed@Example.com")->PasswordHash, "$2b$10$new");
  EXPECT_TRUE(is(s.UpdateUserPassword(ctx(), *UUID::random(), "x").error(), ErrUserNotFound));
  // Touching an unknown user succeeds, unlike UpdateUserPassword just above, which reports
  // ErrUserNotFound.
  EXPECT_TRUE(s.TouchLastLogin(ctx(), *UUID::random()).ok());
  ASSERT_TRUE(s.TouchLastLogin(ctx(), u->id).ok());
  EXPECT_TRUE(
      *pool().query_value<bool>(ctx(), "SELECT last_login_at IS NOT NULL FROM users WHERE id = $1", u->id.str()));
}

// Steps and recovery codes are kept per user, so a second user is enrolled with one of the same
// hashes to show that neither affects the other.
TEST_F(Store, SecondFactorAndRecoveryCodes) {
  Service s = svc();
  auto u = seedUser(pool(), ctx(), "o@example.com", "h", "owner");
  auto v = seedUser(pool(), ctx(), "v@example.com", "h", "viewer");
  // A user without a second factor reads as an empty string, while an unknown user is an error.
  EXPECT_EQ(*s.GetUserMFA(ctx(), u->id), "");
  EXPECT_FALSE(s.GetUserMFA(ctx(), *UUID::random()).ok());

  std::vector<std::string> hashes;
  // Each hash is 63 letters and one digit, 64 characters in all, and the digit keeps the eight
  // distinct.
  for (int i = 0; i < 8; ++i) hashes.push_back(std::string(63, 'a') + static_cast<char>('0' + i));
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:sealed", hashes, 100).ok());
  ASSERT_TRUE(s.SetUserMFA(ctx(), v->id, "sb1:other", {hashes[0]}, std::nullopt).ok());
  EXPECT_EQ(*s.GetUserMFA(ctx(), u->id), "sb1:sealed");
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(),
                                         "SELECT count(*) FROM user_recovery_codes WHERE user_id = $1 "
                                         "AND used_at IS NULL",
                                         u->id.str()),
            8);

  // The step stored at enrolment is used: that code cannot be replayed.
  EXPECT_FALSE(*s.ConsumeTOTPStep(ctx(), u->id, 100));
  // Steps must rise: with 100 stored, 99 is refused as well, 101 is accepted and becomes the new
  // mark, and so a second 101 fails.
  EXPECT_FALSE(*s.ConsumeTOTPStep(ctx(), u->id, 99));
  EXPECT_TRUE(*s.ConsumeTOTPStep(ctx(), u->id, 101));
  EXPECT_FALSE(*s.ConsumeTOTPStep(ctx(), u->id, 101));
  EXPECT_TRUE(*s.ConsumeTOTPStep(ctx(), v->id, 5));  // none stored yet

  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[3]));
  EXPECT_FALSE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[3]));
  EXPECT_FALSE(*s.ConsumeRecoveryCode(ctx(), u->id, "unknown"));
  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), v->id, hashes[0]));  // v's own copy of the same hash
  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[0]));

  // A new enrolment replaces every code, used or not.
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:new", {hashes[7]}, 200).ok());
  EXPECT_EQ(
      *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM user_recovery_codes WHERE user_id = $1", u->id.str()),
      1);
  // This code was already used before the new enrolment and its row is now gone; both lead to the
  // same false.
  EXPECT_FALSE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[3]));

  // A failure inside the transaction keeps the previous factor: an
  // over-long hash violates the column type after the delete ran.
  EXPECT_FALSE(s.SetUserMFA(ctx(), u->id, "sb1:broken", {std::string(65, 'x')}, 300).ok());
  EXPECT_EQ(*s.GetUserMFA(ctx(), u->id), "sb1:new");
  // The code of the last good enrolment still works, which shows that its deletion was rolled back
  // along with the factor.
  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[7]));
  EXPECT_TRUE(is(s.SetUserMFA(ctx(), *UUID::random(), "x", {}, 1).error(), ErrUserNotFound));
}

// Six threads offer the same unused code at once, and exactly one may be told that it was
// accepted. A check followed by a separate update could let several through.
TEST_F(Store, RecoveryCodeRaceIsWonOnce) {
  Service s = svc();
  auto u = seedUser(pool(), ctx(), "o@example.com", "h", "owner");
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:x", {std::string(64, 'c')}, std::nullopt).ok());
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      auto r = s.ConsumeRecoveryCode(ctx(), u->id, std::string(64, 'c'));
      // A failed call and a refused code both count as no win; the counter is atomic because the
      // threads share it.
      if (r.ok() && *r) ++wins;
    });
  }
  // The threads hold references to locals of this test, so they must be joined before the total is
  // read and before the locals go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
}

// The session named in the call survives the password change, and the user's other one is revoked
// with it.
TEST_F(Store, ChangePasswordRevokesOtherSessions) {
  Service s = svc();
  auto u = seedUser(pool(), ctx(), "o@example.com", "old", "owner");
  auto mine = s.CreateSession(ctx(), sessionFor(*u, "m"));
  auto theirs = s.CreateSession(ctx(), sessionFor(*u, "t"));
  ASSERT_TRUE(s.ChangeUserPassword(ctx(), u->id, "new", *mine).ok());
  EXPECT_EQ(s.GetLoginUserByEmail(ctx(), "o@example.com")->PasswordHash, "new");
  EXPECT_FALSE(s.GetSession(ctx(), *mine)->RevokedAt.has_value());
  EXPECT_TRUE(s.GetSession(ctx(), *theirs)->RevokedAt.has_value());
  EXPECT_TRUE(is(s.ChangeUserPassword(ctx(), *UUID::random(), "x", *mine).error(), ErrUserNotFound));
}

// Deletes the user with plain SQL, so removing the dependent rows is left to the database itself.
// The role given to seedUser supplies the membership row.
TEST_F(Store, DeletingAUserTakesItsRowsAlong) {
  Service s = svc();
  auto u = seedUser(pool(), ctx(), "o@example.com", "h", "owner");
  ASSERT_TRUE(s.CreateSession(ctx(), sessionFor(*u, "d")).ok());
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:x", {"h1"}, std::nullopt).ok());
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM users WHERE id = $1", u->id.str()).ok());
  for (const char* t : {"sessions", "memberships", "user_recovery_codes"}) {
    // A table name cannot be a query parameter, so it is joined into the text from the fixed list
    // above. The count covers the whole table, not just this user's rows.
    EXPECT_EQ(*pool().query_value<int64_t>(ctx(), std::string("SELECT count(*) FROM ") + t), 0) << t;
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
