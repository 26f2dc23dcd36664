/*
 * Checks the random helpers with three sources: the seeded one for exact repeatable bytes, the
 * system one for sizes and hex form, and a source that always fails for error passing. Most checks
 * go through random_bytes and random_hex, so source and helpers are tested together.
 */
#include "internal/platform/crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace pellomar::platform::crypto {
namespace {

inline constexpr Sentinel ErrDry{"source ran dry"};

class DrySource final : public RandomSource {
 public:
  Status fill(void*, size_t) override { return ErrDry; }
};

// An empty string passes, as the zero-length draw needs.
bool all_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(DeterministicRandom, SameSeedSameBytesOnEveryRun) {
  struct Case {
    uint64_t seed;
    size_t n;
    const char* want;
  } cases[] = {
      {0, 8, "afcd1d7b39a820e2"},
      {0, 3, "afcd1d"},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    DeterministicRandom r(c.seed);
    auto hex = random_hex(c.n, r);
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(*hex, c.want) << c.seed << "/" << c.n;
  }
  DeterministicRandom a(42), b(42), other(43);
  EXPECT_EQ(*random_bytes(100, a), *random_bytes(100, b));
  EXPECT_EQ(*random_bytes(100, a), *random_bytes(100, b));  // and the next draws too
  // `a` and `b` have already advanced, so a new generator with seed 42 is needed to compare first
  // draws with seed 43.
  DeterministicRandom fresh(42);
  EXPECT_NE(*random_bytes(100, fresh), *random_bytes(100, other));
}

TEST(SystemRandom, GivesFreshBytesOfTheAskedSize) {
  std::set<std::string> seen;
  for (size_t n : {0, 1, 16, 32, 1000}) {
    auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), n);
    auto hex = random_hex(n);
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_TRUE(all_hex(*hex)) << *hex;
    // At n = 0 both results are empty, so the second insert would report a duplicate; a single
    // byte is too short to expect no repeats.
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(*bytes).second);
      EXPECT_TRUE(seen.insert(*hex).second);
    }
  }
}

TEST(RandomBytes, ASourceFailureIsTheError) {
  DrySource dry;
  for (size_t n : {1, 32}) {
    auto bytes = random_bytes(n, dry);
    ASSERT_FALSE(bytes.ok());
    EXPECT_TRUE(is(bytes.error(), ErrDry));
    auto hex = random_hex(n, dry);
    ASSERT_FALSE(hex.ok());
    EXPECT_TRUE(is(hex.error(), ErrDry));
  }
  // Nothing to draw: the source is not asked.
  EXPECT_TRUE(random_bytes(0, dry).ok());
}

}  // namespace
}  // namespace pellomar::platform::crypto
