#include <gtest/gtest.h>

#include "internal/api/identity/identity_testing.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::IdentityServerTest;
using testing::kPassword;

class Password : public IdentityServerTest {
 protected:
  // Loads the form page before each submit, so every attempt runs the same get-then-post path a
  // user takes.
  Answer change(Browser& b, const std::string& current, const std::string& next, const std::string& confirm) {
    b.get("/admin/password");
    http::Values f;
    f.set("current_password", current);
    f.set("new_password", next);
    f.set("confirm_password", confirm);
    return b.submit("/admin/password", f);
  }
};

TEST_F(Password, RulesInOrder) {
  seed("op@example.com", "operator");
  Browser b(handler());
  ASSERT_EQ(signIn(b, "op@example.com").status, 303);
  struct Case {
    std::string current, next, confirm, message;
  };
  // Each row passes the checks before the one it names. The first breaks two rules, a wrong
  // current password and 5 bytes for the new one, and must report the password. 73 is one byte
  // over the limit.
  const Case cases[] = {
      {"wrong", "short", "short", "Aktuelles Passwort ist falsch."},  // checked first
      {kPassword, "1234567", "1234567", "Das neue Passwort muss mindestens 8 Zeichen lang sein."},
      {kPassword, std::string(73, 'a'), std::string(73, 'a'), "Das neue Passwort darf höchstens 72 Bytes lang sein."},
      {kPassword, "12345678", "12345679", "Die Passwörter stimmen nicht überein."},
  };
  // These four refusals and the success below are five attempts, within the ten that the limiter
  // lets through.
  for (const Case& c : cases) {
    auto a = change(b, c.current, c.next, c.confirm);
    EXPECT_EQ(a.status, 200) << c.message;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << c.message << "\n" << a.body;
  }
  // Four two-byte characters are eight bytes: long enough.
  auto ok = change(b, kPassword, "äöüß", "äöüß");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.location(), "/admin/password?ok=1");
  EXPECT_NE(b.get("/admin/password?ok=1").body.find("Passwort wurde geändert."), std::string::npos);
  EXPECT_EQ(b.get("/admin/password?ok=yes").body.find("Passwort wurde geändert."), std::string::npos);
  EXPECT_EQ(auditActions().back(), "password_changed");

  // The old password no longer signs in, the new one does.
  Browser c(handler());
  // A failed sign-in answers 200, a successful one 303.
  EXPECT_EQ(signIn(c, "op@example.com").status, 200);
  EXPECT_EQ(signIn(c, "op@example.com", "äöüß").status, 303);
}

TEST_F(Password, ChangeEndsTheOtherSessions) {
  seed("op@example.com", "operator");
  Browser mine(handler()), theirs(handler());
  ASSERT_EQ(signIn(mine, "op@example.com").status, 303);
  ASSERT_EQ(signIn(theirs, "op@example.com").status, 303);
  ASSERT_EQ(change(mine, kPassword, "new password 1", "new password 1").status, 303);
  EXPECT_EQ(mine.get("/admin/jobs").status, 200);
  // The ended session is redirected, while the one that made the change still opens the page.
  EXPECT_EQ(theirs.get("/admin/jobs").status, 303);
}

TEST_F(Password, SSOAccountHasNoLocalPassword) {
  auto u = seed("sso@example.com", "operator");
  Browser b(handler());
  ASSERT_EQ(signIn(b, "sso@example.com").status, 303);
  // The hash is removed after the sign-in, which needs it. The session stays valid, and the
  // handler then meets an empty hash.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET password_hash = NULL WHERE id = $1", u.id.str()).ok());
  auto a = change(b, kPassword, "new password 1", "new password 1");
  EXPECT_NE(a.body.find("Für dieses Konto ist kein lokales Passwort hinterlegt (SSO-Konto)."), std::string::npos);
}

TEST_F(Password, GuessingTheCurrentPasswordIsLimited) {
  seed("op@example.com", "operator");
  Browser b(handler());
  ASSERT_EQ(signIn(b, "op@example.com").status, 303);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(change(b, "guess", "new password 1", "new password 1").status, 200);
  // The eleventh attempt has the right password and is still refused, because the limiter runs
  // before the password is looked at.
  auto a = change(b, kPassword, "new password 1", "new password 1");
  EXPECT_EQ(a.status, 429);
  EXPECT_NE(a.body.find("Zu viele Versuche."), std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
