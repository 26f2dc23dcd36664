/*
 * Checks the hashing, MAC, comparison and wiping functions against fixed answers and against each
 * other. SHA-256 is run in one call, in two parts and in pieces, and the version built on
 * processor instructions is compared with OpenSSL's over many lengths and offsets. That comparison
 * skips itself where the instructions do not exist. The last tests cover unequal lengths, embedded
 * zero bytes and empty input.
 */
#include "internal/platform/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/platform/crypto/sha256_ni.hpp"

namespace pellomar::platform::crypto {
namespace {

const std::string kMillionA(1000000, 'a');

// The 56-byte text needs a second block for its padding: 56 bytes, the 0x80 marker and the 8-byte
// length make 65, one more than a block holds.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.data), c.want) << c.data.size();
    EXPECT_EQ(digest_hex(sha256(c.data)), c.want) << c.data.size();
    // Any split into two parts, and any split into pieces, is the same hash.
    const size_t half = c.data.size() / 2;
    EXPECT_EQ(digest_hex(sha256(std::string_view(c.data).substr(0, half), std::string_view(c.data).substr(half))),
              c.want);
    Sha256 h;
    // 999 is not a multiple of 64, so pieces end inside blocks and the context must carry the
    // remainder over. For the empty text the loop does not run, which tests finish() without an
    // update.
    for (size_t i = 0; i < c.data.size(); i += 999) h.update(std::string_view(c.data).substr(i, 999));
    EXPECT_EQ(digest_hex(h.finish()), c.want) << c.data.size();
    // finish() starts over.
    EXPECT_EQ(digest_hex(h.update(c.data).finish()), c.want) << c.data.size();
  }
}

// The chunker's own SHA-256 names every chunk: it must agree with
// OpenSSL's for every length (each way the padding falls) and alignment.
TEST(Sha256, ProcessorInstructionsAgreeWithOpenssl) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "no SHA instructions on this architecture";
#else
  if (!sha_ni::available()) GTEST_SKIP() << "no SHA instructions on this processor";
  // Fixed answers come first, so the comparisons below rest on more than two implementations
  // agreeing.
  EXPECT_EQ(digest_hex(sha_ni::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex(sha_ni::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_hex(sha_ni::sha256(kMillionA)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The fixed seed gives the same data on each run, so a failing length can be reproduced.
  std::mt19937_64 rng(17);
  std::string data(70000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  // Lengths up to 300 pass through each tail length from 0 to 63 several times. A tail of 55 still
  // fits its padding into one block (55 + 9 = 64); 56 does not.
  for (size_t len = 0; len <= 300; ++len) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{7}}) {
      const std::string_view d = std::string_view(data).substr(at, len);
      EXPECT_EQ(sha_ni::sha256(d), sha256(d)) << len << " at " << at;
    }
  }
  // From offset 1, the length 69999 ends exactly at the end of the 70000-byte buffer. 65536 + 55
  // has the longest tail that still needs no extra block.
  for (size_t len : {size_t{4095}, size_t{4096}, size_t{65536} + 55, size_t{69999}}) {
    const std::string_view d = std::string_view(data).substr(1, len);
    EXPECT_EQ(sha_ni::sha256(d), sha256(d)) << len;
  }
  // Two messages hashed side by side, as the chunker finishes one chunk and
  // starts the next.
  for (size_t a : {size_t{0}, size_t{10}, size_t{64}, size_t{200}, size_t{4096} + 3}) {
    // The pairs make either side the longer one. With 200 beside 130, two blocks run together, the
    // first message does its third block alone, and tails of 8 and 2 bytes remain.
    for (size_t b : {size_t{0}, size_t{64}, size_t{130}, size_t{5000}}) {
      const std::string_view x = std::string_view(data).substr(3, a);
      // The longest first message ends at 3 + 4099 = 4102, so the two never overlap, and their
      // different offsets give them different alignments.
      const std::string_view y = std::string_view(data).substr(9000, b);
      const auto [dx, dy] = sha_ni::sha256_two(x, y);
      EXPECT_EQ(dx, sha256(x)) << a << " beside " << b;
      EXPECT_EQ(dy, sha256(y)) << b << " beside " << a;
    }
  }
#endif
}

// The 131-byte key exceeds the 64-byte block, so HMAC hashes it down before use; the last case has
// both key and data empty.
TEST(HmacSha256, KnownMacs) {
  struct Case {
    std::string key, data;
    const char* want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    const std::string mac = hmac_sha256(c.key, c.data);
    ASSERT_EQ(mac.size(), 32u);
    Digest d{};
    std::copy(mac.begin(), mac.end(), d.begin());
    EXPECT_EQ(digest_hex(d), c.want) << c.data;
  }
  // A default view has a null data pointer while "" does not; both mean an empty key and must give
  // the same MAC.
  EXPECT_EQ(hmac_sha256(std::string_view(), std::string_view()), hmac_sha256("", ""));
}

// The pairs differ at the first byte, at the last byte, or only in length. Those with an embedded
// zero byte would compare equal too early if the text were treated as a C string.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "Token", false},
      {"token", "tokeN", false},
      {"token", "toke", false},
      {"toke", "token", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Wipe, OverwritesAndEmpties) {
  std::string secret = "correct horse battery staple";
  // Pointer and length are saved first, because wipe leaves the string empty.
  const char* data = secret.data();
  const size_t n = secret.size();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  // clear() keeps the buffer, so the old bytes are still addressable.
  EXPECT_EQ(std::string(data, n), std::string(n, '\0'));

  unsigned char key[16];
  for (auto& b : key) b = 0xa5;
  wipe(key, sizeof key);
  for (auto b : key) EXPECT_EQ(b, 0);
  // Null with length zero must be accepted and do nothing.
  wipe(nullptr, 0);
}

}  // namespace
}  // namespace pellomar::platform::crypto
