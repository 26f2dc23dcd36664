// The claim token: asked again after no answer or a failure of the
// console, renewed after any other answer, and never shared by two claims
// under way at once.
#include "cmd/agent/link/claim_token.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pellomar::agent::link {
namespace {

std::string tokenOf(ClaimToken& t, std::optional<int> status) {
  auto c = t.begin();
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return "";
  if (status) c->answered(*status);
  return c->token();
}

TEST(ClaimToken, TheTokenOfAClaimWithoutAnAnswerIsSentAgainUntilAnAnswerSettlesIt) {
  ClaimToken t;
  const std::string first = tokenOf(t, std::nullopt);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(tokenOf(t, 503), first) << "after no answer";
  EXPECT_EQ(tokenOf(t, 500), first) << "after a failure of the console";
  EXPECT_EQ(tokenOf(t, 204), first) << "after a failure of the console";
  const std::string next = tokenOf(t, 409);
  EXPECT_NE(next, first) << "settled by an answer";
  EXPECT_NE(tokenOf(t, 200), next) << "settled by a refusal";
}

// Two claims with the one token could both be handed the job whose answer
// was lost, and run it twice.
TEST(ClaimToken, AClaimBesideOneUnderWayGetsATokenOfItsOwn) {
  ClaimToken t;
  const std::string lost = tokenOf(t, std::nullopt);
  {
    auto underWay = t.begin();
    ASSERT_TRUE(underWay.ok());
    EXPECT_EQ(underWay->token(), lost);
    auto beside = t.begin();
    ASSERT_TRUE(beside.ok());
    EXPECT_NE(beside->token(), lost);
    EXPECT_EQ(beside->token().size(), 32u);
    beside->answered(204);
  }
  EXPECT_EQ(tokenOf(t, 204), lost) << "the claim beside it settled only its own token";
  EXPECT_NE(tokenOf(t, std::nullopt), lost);
}

}  // namespace
}  // namespace pellomar::agent::link
