/*
 * Checks Gcm against fixed ciphertexts and against inputs it must refuse. Each vector is sealed,
 * compared as hex, opened again, and then opened with one thing wrong at a time, all on the same
 * object, so the cached contexts are also shown to survive earlier successes and failures. A
 * second test covers key lengths other than 32.
 */
#include "internal/platform/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::crypto {
namespace {

// Dereferences the result without a check, so it is for well-formed literals only.
std::string unhex(std::string_view h) { return *text::hex_decode(h); }
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(Gcm, SealsKnownVectorsAndOpensThem) {
  std::string key01;
  // The key is the bytes 0 to 31 and the nonce the bytes 100 to 111, so a mix-up in byte order or
  // offset would change the result.
  for (int i = 0; i < 32; ++i) key01 += static_cast<char>(i);
  std::string nonce100;
  for (int i = 100; i < 112; ++i) nonce100 += static_cast<char>(i);
  struct Case {
    std::string key, nonce, plain, aad;
    const char* sealed_hex;
  } cases[] = {
      // The published AES-256 vectors with zero key and nonce.
      {std::string(32, '\0'), std::string(12, '\0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {key01, nonce100, "pellomar at rest", "aad-text",
       "387eb20a168437ec1e032bc8a80019894cb1d2f9ee51cc4a2656c8683f4a033f"},
  };
  for (const Case& c : cases) {
    auto g = Gcm::New(c.key);
    ASSERT_TRUE(g.ok());
    std::string out(c.plain.size() + kGcmTagSize, '\0');
    ASSERT_TRUE(
        g->seal(u(c.nonce), u(c.plain), c.plain.size(), reinterpret_cast<unsigned char*>(out.data()), c.aad).ok());
    // One comparison covers both the ciphertext and the 16-byte tag behind it.
    EXPECT_EQ(text::hex_encode(out), c.sealed_hex);

    // Opening the same bytes gives the plaintext; any other AAD, nonce or
    // a flipped bit fails authentication and leaves no plaintext behind.
    std::string sealed = unhex(c.sealed_hex);
    const size_t n = c.plain.size();
    std::string data = sealed.substr(0, n);
    ASSERT_TRUE(
        g->open(u(c.nonce), reinterpret_cast<unsigned char*>(data.data()), n, u(sealed) + n, kGcmTagSize, c.aad).ok());
    EXPECT_EQ(data, c.plain);

    std::string other_nonce = c.nonce;
    other_nonce[11] ^= 1;
    std::string flipped = sealed;
    // The last byte belongs to the tag, so this damages the vector with an empty plaintext too.
    flipped[flipped.size() - 1] ^= 0x40;
    struct Bad {
      std::string nonce, sealed, aad;
      size_t tag_len;
      bool decrypted;  // whether the open got as far as decrypting (and so wipes)
    } bad[] = {
        {c.nonce, sealed, c.aad + "x", kGcmTagSize, true},
        {other_nonce, sealed, c.aad, kGcmTagSize, true},
        {c.nonce, flipped, c.aad, kGcmTagSize, true},
        {c.nonce, sealed, c.aad, kGcmTagSize - 1, false},
    };
    for (const Bad& b : bad) {
      std::string d = b.sealed.substr(0, n);
      Status st = g->open(u(b.nonce), reinterpret_cast<unsigned char*>(d.data()), n, u(b.sealed) + n, b.tag_len, b.aad);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(is(st.error(), ErrAuthFailed));
      // A wrong tag that was checked leaves n zero bytes. A tag length of 15 is refused before
      // decryption, so the ciphertext must come back unchanged.
      EXPECT_EQ(d, b.decrypted ? std::string(n, '\0') : b.sealed.substr(0, n));
    }
  }
}

TEST(Gcm, RefusesKeysOfAnotherLength) {
  // 16 bytes would be a valid AES-128 key, yet only 32 is accepted; 31 and 33 are the nearest
  // misses.
  for (size_t n : {0u, 16u, 31u, 33u}) {
    auto g = Gcm::New(std::string(n, 'k'));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), "invalid key length: expected 32 bytes, got " + std::to_string(n));
  }
}

}  // namespace
}  // namespace pellomar::platform::crypto
