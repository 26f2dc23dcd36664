#include "internal/auth/password.hpp"

#include <gtest/gtest.h>

namespace pellomar::auth {
namespace {

TEST(Password, HashAndCheck) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(CheckPassword(*h, "correct horse"));
  EXPECT_FALSE(CheckPassword(*h, "correct horse "));  // a trailing blank is another password
  EXPECT_FALSE(CheckPassword(*h, "Correct horse"));
  EXPECT_FALSE(CheckPassword(*h, ""));
  EXPECT_FALSE(CheckPassword("", "correct horse"));
  EXPECT_FALSE(CheckPassword("plain text", "plain text"));
  EXPECT_NE(*HashPassword("correct horse"), *h);  // fresh salt each time
}

TEST(Password, ClassicPrefixesStillVerify) {
  // Hashes written by other bcrypt implementations carry $2a$ or $2y$; for
  // passwords like these the computation is the same.
  auto h = HashPassword("s3cret-pass");
  ASSERT_TRUE(h.ok());
  for (const char* prefix : {"$2a$", "$2y$"}) {
    std::string other = prefix + h->substr(4);
    EXPECT_TRUE(CheckPassword(other, "s3cret-pass")) << prefix;
    EXPECT_FALSE(CheckPassword(other, "s3cret-pas")) << prefix;
  }
}

TEST(Password, LengthLimitIsExplicit) {
  const std::string p72(72, 'a');
  auto h = HashPassword(p72);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(CheckPassword(*h, p72));
  // bcrypt would see only the first 72 bytes; a longer password must neither
  // be stored nor accepted on the strength of its prefix.
  auto too_long = HashPassword(p72 + "b");
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(is(too_long.error(), ErrPasswordTooLong));
  EXPECT_FALSE(CheckPassword(*h, p72 + "b"));
  auto nul = HashPassword(std::string("ab\0cd", 5));
  ASSERT_FALSE(nul.ok());
  EXPECT_TRUE(is(nul.error(), ErrPasswordInvalid));
  auto ab = HashPassword("ab");
  EXPECT_FALSE(CheckPassword(*ab, std::string("ab\0cd", 5)));
  BurnPasswordCheck(p72 + "b");  // must not crash on refused input
}

}  // namespace
}  // namespace pellomar::auth
