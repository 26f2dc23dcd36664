/*
 * Checks how a tenant and a role travel with a request, and which roles a token's role may grant.
 * The first test attaches them to fresh requests and reads them back, with a request carrying
 * neither as the baseline. The second runs each token role against one list of requested roles and
 * compares RoleAllows with a table.
 */
#include "internal/scim/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pellomar::scim {
namespace {

http::Request request() {
  http::RequestParts p;
  p.method = "GET";
  p.target = p.path = p.raw_path = "/scim/v2/Users";
  return http::Request(std::move(p), nullptr);
}

TEST(Context, CarriesTenantAndRole) {
  const UUID tenant = *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  http::Request bare = request();
  EXPECT_TRUE(TenantFromContext(bare).is_nil());
  EXPECT_EQ(RoleFromContext(bare), "");

  http::Request withToken = request();
  WithToken(withToken, tenant, "operator");
  EXPECT_EQ(TenantFromContext(withToken), tenant);
  EXPECT_EQ(RoleFromContext(withToken), "operator");

  // The tenant alone grants nothing.
  http::Request tenantOnly = request();
  WithTenant(tenantOnly, tenant);
  EXPECT_EQ(TenantFromContext(tenantOnly), tenant);
  EXPECT_FALSE(RoleAllows(RoleFromContext(tenantOnly), "viewer"));
}

TEST(Context, RoleAllowsNothingAboveTheToken) {
  const char* roles[] = {"owner", "admin", "operator", "auditor", "viewer", "Admin", "", "root"};
  struct Case {
    const char* token;
    std::vector<std::string> allowed;
  };
  // The roles form no plain ladder: operator covers viewer but not auditor, and an auditor token
  // grants nothing, not even auditor. No row lists "Admin" or "root", so both must be refused for
  // every token.
  const Case cases[] = {
      {"admin", {"admin", "operator", "auditor", "viewer"}},
      {"operator", {"operator", "viewer"}},
      {"viewer", {"viewer"}},
      {"owner", {}},  // tokens never carry owner
      {"auditor", {}},
      {"", {}},
      {"ADMIN", {}},
  };
  for (const Case& c : cases) {
    for (const char* requested : roles) {
      const bool want = std::find(c.allowed.begin(), c.allowed.end(), requested) != c.allowed.end();
      EXPECT_EQ(RoleAllows(c.token, requested), want) << c.token << " -> " << requested;
    }
  }
}

}  // namespace
}  // namespace pellomar::scim
