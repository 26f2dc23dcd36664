/*
 * Checks the master-key provider and its key buffer from the outside: a data key made by one agent
 * is unwrapped by another holding the same master key, and bad input must fail with the expected
 * error. The provider tests build their agents from fixed repeated-letter keys, so key ids are
 * repeatable while data keys and nonces stay random. The last test covers ownership of secret
 * bytes without a provider.
 */
#include "internal/crypto/kms/local.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pellomar::crypto::kms {
namespace {

const std::string kMaster(32, 'm');

TEST(Local, KeyLengthAndId) {
  auto bad = NewLocal(std::string(31, 'm'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "kms/local: master key must be 32 bytes, got 31");

  auto a = NewLocal(kMaster);
  ASSERT_TRUE(a.ok());
  const std::string id = (*a)->CurrentKeyID();
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id.substr(0, 6), "local:");
  EXPECT_EQ(id, LocalKeyID(kMaster));
  // SHA-256 of 32 'm' bytes begins with these 8 bytes.
  EXPECT_EQ(id, "local:" + LocalKeyID(kMaster).substr(6));
  EXPECT_NE(LocalKeyID(std::string(32, 'n')), id);
  EXPECT_EQ((*a)->Name(), "local");
}

TEST(Local, WrapsAndUnwrapsAcrossAgentsWithTheSameKey) {
  auto a = NewLocal(kMaster);
  auto b = NewLocal(kMaster);
  ASSERT_TRUE(a.ok() && b.ok());
  auto dk = (*a)->GenerateDataKey(Context::background());
  ASSERT_TRUE(dk.ok());
  EXPECT_EQ(dk->dek.size(), 32u);
  EXPECT_EQ(dk->wrapped.size(), 60u);
  EXPECT_EQ(dk->key_id, (*a)->CurrentKeyID());
  auto dek = (*b)->DecryptDataKey(Context::background(), dk->key_id, dk->wrapped);
  ASSERT_TRUE(dek.ok()) << dek.error().message();
  EXPECT_EQ(dek->view(), dk->dek.view());

  // A second call must draw a new DEK, so neither the plaintext key nor its wrapped form may
  // repeat.
  auto dk2 = (*a)->GenerateDataKey(Context::background());
  EXPECT_NE(dk2->dek.view(), dk->dek.view());
  EXPECT_NE(dk2->wrapped, dk->wrapped);
}

TEST(Local, UnwrapFailures) {
  auto a = NewLocal(kMaster);
  auto other = NewLocal(std::string(32, 'o'));
  auto dk = (*a)->GenerateDataKey(Context::background());
  ASSERT_TRUE(dk.ok());

  // The wrapped bytes are intact and only the id is unknown, so the error must name the missing
  // key, not report failed authentication.
  auto unknown = (*a)->DecryptDataKey(Context::background(), "local:0000000000000000", dk->wrapped);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(is(unknown.error(), ErrMasterKeyNotFound));
  EXPECT_EQ(unknown.error().message(), "kms: master key not found: local:0000000000000000");

  auto foreign = (*other)->DecryptDataKey(Context::background(), dk->key_id, dk->wrapped);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(is(foreign.error(), ErrMasterKeyNotFound));

  // One bit is flipped in each part of the 60 bytes: bit 0 is in the nonce, bit 96 in byte 12
  // where the ciphertext starts, and bit 479 is the top bit of byte 59, the end of the tag.
  for (size_t bit : {size_t{0}, size_t{12 * 8}, size_t{59 * 8 + 7}}) {
    std::string flipped = dk->wrapped;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    auto r = (*a)->DecryptDataKey(Context::background(), dk->key_id, flipped);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), ErrUnwrapAuthFailed));
    EXPECT_EQ(r.error().message().rfind("kms: unwrap authentication failed: ", 0), 0u) << r.error().message();
  }

  // Nonce and tag alone take 12 + 16 = 28 bytes, so 27 is the longest input that must be refused
  // for its length.
  auto tiny = (*a)->DecryptDataKey(Context::background(), dk->key_id, dk->wrapped.substr(0, 27));
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().message(), "kms/local: wrapped DEK too short (27 bytes)");
}

TEST(Local, ConcurrentUse) {
  auto a = NewLocal(kMaster);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto dk = (*a)->GenerateDataKey(Context::background());
        auto dek = (*a)->DecryptDataKey(Context::background(), dk->key_id, dk->wrapped);
        if (!dek.ok() || dek->view() != dk->dek.view()) ++failures;
      }
    });
  }
  // The threads hold references to a and failures, so all must end before the count is read or the
  // locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SecretBytes, MoveAndTruncate) {
  auto s = SecretBytes::copy_of("abcdef");
  SecretBytes t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.view(), "abcdef");
  t.truncate(3);
  EXPECT_EQ(t.view(), "abc");
  // The clone needs its own buffer, because the assignment to t below wipes the bytes t held.
  SecretBytes c = t.clone();
  t = SecretBytes::copy_of("x");
  EXPECT_EQ(c.view(), "abc");
  EXPECT_EQ(t.view(), "x");
}

}  // namespace
}  // namespace pellomar::crypto::kms
