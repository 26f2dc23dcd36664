/*
 * Checks the shape, symbol spread and exact bit order of generated recovery codes, the error path
 * of the random source, and the hash. The system source serves the statistical checks and a seeded
 * one the fixed expectations.
 */
#include "internal/auth/recovery.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/platform/crypto/random.hpp"

namespace pellomar::auth {
namespace {

using platform::crypto::system_random;

TEST(RecoveryCodes, FormAndAlphabet) {
  auto codes = GenerateRecoveryCodes(kRecoveryCodeCount, system_random());
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->size(), 8u);
  const std::regex form("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$");
  std::set<std::string> seen;
  for (const auto& c : *codes) {
    EXPECT_TRUE(std::regex_match(c, form)) << c;
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 8u);
  // A count of zero is a success with an empty list, not an error.
  EXPECT_TRUE(GenerateRecoveryCodes(0, system_random())->empty());
}

TEST(RecoveryCodes, SymbolsAreEvenlyUsed) {
  // 80 random bits per code map onto 16 symbols of a 32-letter alphabet;
  // a mapping fault (a stuck bit, a wrong shift) shows as missing symbols.
  auto codes = GenerateRecoveryCodes(200, system_random());
  // 200 codes give 3200 symbols, about 100 per letter, so a letter missing by pure chance is
  // practically impossible.
  ASSERT_TRUE(codes.ok());
  std::set<char> used;
  for (const auto& c : *codes) used.insert(c.begin(), c.end());
  used.erase('-');
  EXPECT_EQ(used.size(), 32u);
}

TEST(RecoveryCodes, TenBytesOfTheGivenSourcePerCodeMostSignificantBitFirst) {
  platform::crypto::DeterministicRandom seeded(7);
  auto codes = GenerateRecoveryCodes(2, seeded);
  ASSERT_TRUE(codes.ok());
  // Pins the mapping from bytes to symbols: a change in bit order, alphabet or bytes drawn per
  // code alters these strings.
  EXPECT_EQ(*codes, (std::vector<std::string>{"46GV-EYRE-6HFY-GHDG", "AJXM-DQWA-JCNQ-PU3K"}));

  // A source that fails at once, to show that its message is wrapped and passed on.
  struct Dry final : platform::crypto::RandomSource {
    Status fill(void*, size_t) override { return Error("dry"); }
  } dry;
  auto failed = GenerateRecoveryCodes(2, dry);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "generate recovery code: dry");
}

TEST(RecoveryCodes, HashIsOfTheExactText) {
  // The well-known SHA-256 test vector for "abc".
  EXPECT_EQ(HashRecoveryCode("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashRecoveryCode("ABCD-EFGH-JKLM-NPQR").size(), 64u);
  EXPECT_NE(HashRecoveryCode("ABCD-EFGH-JKLM-NPQR"), HashRecoveryCode("abcd-efgh-jklm-npqr"));
  EXPECT_NE(HashRecoveryCode("ABCD-EFGH-JKLM-NPQR"), HashRecoveryCode("ABCD-EFGH-JKLM-NPQR "));
}

}  // namespace
}  // namespace pellomar::auth
