// The users store over a migrated database: sign-in reads, memberships,
// the second factor and passwords.
#include "internal/authifadapter/user_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/authifadapter/session_store.hpp"
#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;
using testing::seedUser;
using testing::sessionFor;

// Both stores are built on the fixture's own pool, so a test can change rows through one store and
// check them through the other or with plain SQL.
class UserRows : public IdentityDB {
 protected:
  UserStore store() { return UserStore(pool()); }
  SessionStore sessions() { return SessionStore(pool()); }
};

TEST_F(UserRows, UsersAndMemberships) {
  UserStore s = store();
  auto u = seedUser(pool(), ctx(), "Mixed@Example.com", "$2b$10$hash", "operator");
  // The empty hash and role seed an account with neither a password nor a membership, which the
  // role lookup and the empty PasswordHash below rely on.
  auto sso = seedUser(pool(), ctx(), "sso@example.com", "", "");
  ASSERT_TRUE(u.ok() && sso.ok());

  EXPECT_EQ(*s.GetMembershipRole(ctx(), u->id, u->tenant), "operator");
  EXPECT_TRUE(is(s.GetMembershipRole(ctx(), sso->id, sso->tenant).error(), ErrMembershipNotFound));

  auto lu = s.GetLoginUserByEmail(ctx(), "Mixed@Example.com");
  ASSERT_TRUE(lu.ok()) << lu.error().message();
  EXPECT_EQ(lu->ID, u->id);
  EXPECT_EQ(lu->PasswordHash, "$2b$10$hash");
  EXPECT_TRUE(lu->IsActive);
  EXPECT_EQ(lu->DisplayName, "Name of Mixed@Example.com");
  EXPECT_TRUE(is(s.GetLoginUserByEmail(ctx(), "mixed@example.com").error(), ErrUserNotFound));  // no folding
  EXPECT_EQ(s.GetLoginUserByEmail(ctx(), "sso@example.com")->PasswordHash, "");

  EXPECT_EQ(s.GetUserByID(ctx(), u->id)->Email, "Mixed@Example.com");
  EXPECT_TRUE(is(s.GetUserByID(ctx(), *UUID::random()).error(), ErrUserNotFound));

  ASSERT_TRUE(s.UpdateUserPassword(ctx(), u->id, "$2b$10$new").ok());
  EXPECT_EQ(s.GetLoginUserByEmail(ctx(), "Mixed@Example.com")->PasswordHash, "$2b$10$new");
  EXPECT_TRUE(is(s.UpdateUserPassword(ctx(), *UUID::random(), "x").error(), ErrUserNotFound));
  // An unknown id updates no row, and TouchLastLogin does not treat that as an error, unlike the
  // password update above.
  EXPECT_TRUE(s.TouchLastLogin(ctx(), *UUID::random()).ok());
  ASSERT_TRUE(s.TouchLastLogin(ctx(), u->id).ok());
  // Read with plain SQL because neither User nor LoginUser carries last_login_at.
  EXPECT_TRUE(
      *pool().query_value<bool>(ctx(), "SELECT last_login_at IS NOT NULL FROM users WHERE id = $1", u->id.str()));
}

TEST_F(UserRows, SecondFactorAndRecoveryCodes) {
  UserStore s = store();
  auto u = seedUser(pool(), ctx(), "o@example.com", "h", "owner");
  auto v = seedUser(pool(), ctx(), "v@example.com", "h", "viewer");
  EXPECT_EQ(*s.GetUserMFA(ctx(), u->id), "");
  EXPECT_FALSE(s.GetUserMFA(ctx(), *UUID::random()).ok());

  std::vector<std::string> hashes;
  // Each hash is 63 letters and one digit, 64 characters in all, and the digits 0 to 7 keep the
  // eight distinct.
  for (int i = 0; i < 8; ++i) hashes.push_back(std::string(63, 'a') + static_cast<char>('0' + i));
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:sealed", hashes, 100).ok());
  // The second user gets a hash the first one also has, so the checks below can show that a code
  // is looked up per user. Passing no step leaves mfa_last_step NULL.
  ASSERT_TRUE(s.SetUserMFA(ctx(), v->id, "sb1:other", {hashes[0]}, std::nullopt).ok());
  EXPECT_EQ(*s.GetUserMFA(ctx(), u->id), "sb1:sealed");
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(),
                                         "SELECT count(*) FROM user_recovery_codes WHERE user_id = $1 "
                                         "AND used_at IS NULL",
                                         u->id.str()),
            8);

  // The step stored at enrolment is used: that code cannot be replayed.
  EXPECT_FALSE(*s.ConsumeTOTPStep(ctx(), u->id, 100));
  EXPECT_FALSE(*s.ConsumeTOTPStep(ctx(), u->id, 99));
  // 101 lies after the stored 100, so it is accepted and becomes the new stored step; that is why
  // the same call fails on the next line.
  EXPECT_TRUE(*s.ConsumeTOTPStep(ctx(), u->id, 101));
  EXPECT_FALSE(*s.ConsumeTOTPStep(ctx(), u->id, 101));
  EXPECT_TRUE(*s.ConsumeTOTPStep(ctx(), v->id, 5));  // none stored yet

  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[3]));
  EXPECT_FALSE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[3]));
  EXPECT_FALSE(*s.ConsumeRecoveryCode(ctx(), u->id, "unknown"));
  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), v->id, hashes[0]));  // v's own copy of the same hash
  // Still unused for this user, although the other user has just spent the same hash.
  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[0]));

  // A new enrolment replaces every code, used or not.
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:new", {hashes[7]}, 200).ok());
  // Counts without a filter on used_at, so the two codes spent above must be gone too: eight rows
  // become one.
  EXPECT_EQ(
      *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM user_recovery_codes WHERE user_id = $1", u->id.str()),
      1);
  EXPECT_FALSE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[3]));

  // A failure inside the transaction keeps the previous factor: an
  // over-long hash violates the column type after the delete ran.
  EXPECT_FALSE(s.SetUserMFA(ctx(), u->id, "sb1:broken", {std::string(65, 'x')}, 300).ok());
  // The UPDATE had already written the new secret when the insert failed, so the old value here
  // shows that the rollback reached the users row as well.
  EXPECT_EQ(*s.GetUserMFA(ctx(), u->id), "sb1:new");
  // The code can be spent only if its deleted row came back with the rollback.
  EXPECT_TRUE(*s.ConsumeRecoveryCode(ctx(), u->id, hashes[7]));
  // The UPDATE matches no row, so the method returns before it reaches the recovery codes.
  EXPECT_TRUE(is(s.SetUserMFA(ctx(), *UUID::random(), "x", {}, 1).error(), ErrUserNotFound));
}

// Six threads spend the same code at once. The total must be exactly one: more would mean that a
// code worked twice, none that the competing calls shut each other out.
TEST_F(UserRows, RecoveryCodeRaceIsWonOnce) {
  UserStore s = store();
  auto u = seedUser(pool(), ctx(), "o@example.com", "h", "owner");
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:x", {std::string(64, 'c')}, std::nullopt).ok());
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      auto r = s.ConsumeRecoveryCode(ctx(), u->id, std::string(64, 'c'));
      // A call that returns an error counts as no win, so errors alone do not fail the test.
      if (r.ok() && *r) ++wins;
    });
  }
  // The threads use `s`, `u` and `wins` by reference, so they must end before the count is read
  // and those locals go out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(UserRows, ChangePasswordRevokesOtherSessions) {
  UserStore s = store();
  auto u = seedUser(pool(), ctx(), "o@example.com", "old", "owner");
  // sessionFor sets an expiry far in the future, so both sessions are open and differ in their
  // refresh hash; only the first is passed as the one to keep.
  auto mine = sessions().CreateSession(ctx(), sessionFor(*u, "m"));
  auto theirs = sessions().CreateSession(ctx(), sessionFor(*u, "t"));
  ASSERT_TRUE(s.ChangeUserPassword(ctx(), u->id, "new", *mine).ok());
  EXPECT_EQ(s.GetLoginUserByEmail(ctx(), "o@example.com")->PasswordHash, "new");
  EXPECT_FALSE(sessions().GetSession(ctx(), *mine)->RevokedAt.has_value());
  EXPECT_TRUE(sessions().GetSession(ctx(), *theirs)->RevokedAt.has_value());
  // With no matching user the transaction stops before its session update.
  EXPECT_TRUE(is(s.ChangeUserPassword(ctx(), *UUID::random(), "x", *mine).error(), ErrUserNotFound));
}

TEST_F(UserRows, DeletingAUserTakesItsRowsAlong) {
  UserStore s = store();
  auto u = seedUser(pool(), ctx(), "o@example.com", "h", "owner");
  ASSERT_TRUE(sessions().CreateSession(ctx(), sessionFor(*u, "d")).ok());
  // Together with the session above and the membership from the seeded role, this puts a row into
  // each of the three tables; otherwise a count of 0 would prove nothing.
  ASSERT_TRUE(s.SetUserMFA(ctx(), u->id, "sb1:x", {"h1"}, std::nullopt).ok());
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM users WHERE id = $1", u->id.str()).ok());
  for (const char* t : {"sessions", "memberships", "user_recovery_codes"}) {
    // No filter by user is needed, since the database belongs to this test and holds one seeded
    // user. The table name is joined into the text because SQL parameters cannot stand for
    // identifiers.
    EXPECT_EQ(*pool().query_value<int64_t>(ctx(), std::string("SELECT count(*) FROM ") + t), 0) << t;
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
