#include "internal/auth/recovery.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pellomar::auth {
namespace {

TEST(RecoveryCodes, FormAndAlphabet) {
  auto codes = GenerateRecoveryCodes(kRecoveryCodeCount);
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->size(), 8u);
  const std::regex form("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$");
  std::set<std::string> seen;
  for (const auto& c : *codes) {
    EXPECT_TRUE(std::regex_match(c, form)) << c;
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(GenerateRecoveryCodes(0)->empty());
}

TEST(RecoveryCodes, SymbolsAreEvenlyUsed) {
  // 80 random bits per code map onto 16 symbols of a 32-letter alphabet;
  // a mapping fault (a stuck bit, a wrong shift) shows as missing symbols.
  auto codes = GenerateRecoveryCodes(200);
  ASSERT_TRUE(codes.ok());
  std::set<char> used;
  for (const auto& c : *codes) used.insert(c.begin(), c.end());
  used.erase('-');
  EXPECT_EQ(used.size(), 32u);
}

TEST(RecoveryCodes, HashIsOfTheExactText) {
  EXPECT_EQ(HashRecoveryCode("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashRecoveryCode("ABCD-EFGH-JKLM-NPQR").size(), 64u);
  EXPECT_NE(HashRecoveryCode("ABCD-EFGH-JKLM-NPQR"), HashRecoveryCode("abcd-efgh-jklm-npqr"));
  EXPECT_NE(HashRecoveryCode("ABCD-EFGH-JKLM-NPQR"), HashRecoveryCode("ABCD-EFGH-JKLM-NPQR "));
}

}  // namespace
}  // namespace pellomar::auth
