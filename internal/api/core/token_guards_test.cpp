/*
 * A table of token and creator roles drives effectiveTokenRole: the weaker role wins whichever
 * side holds it, and an unknown role on either side gives the empty string.
 */
#include "internal/api/core/token_guards.hpp"

#include <gtest/gtest.h>

namespace pellomar::api {
namespace {

TEST(EffectiveTokenRole, TheCreatorCapsTheToken) {
  struct Case {
    const char* token;
    const char* creator;
    const char* effective;
  };
  // With admin against operator the creator's role is the later one in kRoleNames and replaces the
  // token's; matching is exact, so "Admin" counts as unknown.
  const Case cases[] = {
      {"admin", "owner", "admin"},
      {"admin", "admin", "admin"},
      {"admin", "operator", "operator"},
      {"admin", "auditor", "auditor"},
      {"admin", "viewer", "viewer"},
      {"operator", "owner", "operator"},
      {"operator", "admin", "operator"},
      {"operator", "auditor", "auditor"},
      {"viewer", "owner", "viewer"},
      {"viewer", "operator", "viewer"},
      // No membership, or a role nobody knows, lends nothing.
      {"admin", "", ""},
      {"viewer", "", ""},
      {"admin", "superuser", ""},
      {"admin", "Admin", ""},
      {"root", "admin", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveTokenRole(c.token, c.creator), c.effective) << c.token << " by " << c.creator;
  }
}

}  // namespace
}  // namespace pellomar::api
