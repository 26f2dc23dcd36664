/*
 * Tests sealed values and the key file behind them. The sealing test uses boxes over fixed keys,
 * while the KeyDir tests each work on a key file in a fresh directory under /tmp. Together they
 * pin the round trip, the refusal of altered or misplaced values, and that an existing key file is
 * read and not overwritten, even when several threads ask for it at once.
 */
#include "internal/auth/secretbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "internal/platform/fs/fs.hpp"

namespace pellomar::auth {
namespace {

class KeyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a constant.
    char tmpl[] = "/tmp/plm-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unlink((dir_ + "/secretbox.key").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/secretbox.key"; }
  std::string dir_;
};

Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

TEST(SecretBox, SealOpenAndRefusals) {
  SecretBox box(key_of(1));
  auto sealed = box.Seal("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI", "users.mfa_secret:u1");
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(SecretBox::LooksSealed(*sealed));
  EXPECT_EQ(sealed->find("JBSWY3DP"), std::string::npos);
  EXPECT_LE(sealed->size(), 255u);  // fits the column it is stored in
  EXPECT_EQ(*box.Open(*sealed, "users.mfa_secret:u1"), "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  EXPECT_NE(*box.Seal("x", "c"), *box.Seal("x", "c"));  // fresh nonce

  std::string flipped = *sealed;
  // Index 10 is the seventh character after the prefix, within the 16 that encode the nonce. The
  // swap makes sure that the character really changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // The last entry drops two of 84 characters; the 58 bytes left would pass the minimum length, so
  // the length check alone does not catch it.
  const std::string refused[] = {
      "", "JBSWY3DPEHPK3PXP", "sb1:", "sb1:!!!", flipped, sealed->substr(0, sealed->size() - 2)};
  for (const auto& s : refused) {
    auto r = box.Open(s, "users.mfa_secret:u1");
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_TRUE(is(r.error(), ErrSealedValue));
  }
  EXPECT_FALSE(box.Open(*sealed, "users.mfa_secret:u2").ok());  // moved to another row
  EXPECT_FALSE(SecretBox(key_of(2)).Open(*sealed, "users.mfa_secret:u1").ok());
  // An empty text seals to nonce and tag alone and must still open.
  EXPECT_EQ(*box.Open(*box.Seal("", "c"), "c"), "");
}

TEST_F(KeyDir, KeyFileIsCreatedOnceAndShared) {
  auto a = LoadOrCreateKey(path());
  ASSERT_TRUE(a.ok()) << a.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = LoadOrCreateKey(path());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  // A value sealed by one process opens in another that reads the same file.
  auto box1 = SecretBox::FromKeyFile(path());
  auto box2 = SecretBox::FromKeyFile(path());
  EXPECT_EQ(*(*box2)->Open(*(*box1)->Seal("v", "c"), "c"), "v");
}

TEST_F(KeyDir, RacingCreatorsAgree) {
  std::vector<Key32> keys(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < keys.size(); ++i) {
    ts.emplace_back([&, i] {
      auto k = LoadOrCreateKey(path());
      ASSERT_TRUE(k.ok());
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // keys are compared after all joins.
      keys[i] = *k;
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

TEST_F(KeyDir, DamagedKeyFileIsNeverReplaced) {
  ASSERT_TRUE(platform::fs::write_file_atomic(path(), "not a key\n", 0600).ok());
  auto k = LoadOrCreateKey(path());
  ASSERT_FALSE(k.ok());
  EXPECT_NE(k.error().message().find("64 hex digits"), std::string::npos);
  EXPECT_EQ(*platform::fs::read_file(path(), 100), "not a key\n");
  // A missing parent directory is an error too.
  EXPECT_FALSE(LoadOrCreateKey(dir_ + "/missing-dir/key").ok());
}

}  // namespace
}  // namespace pellomar::auth
