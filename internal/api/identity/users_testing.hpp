// Test support for the user administration and scope routes: the identity
// fixture with its route table, browsers that hold a ready session of a
// seeded member (no second factor to pass), and readers of the audit
// entries those routes write.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/identity/identity_testing.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api::testing {

struct adminAudit {
  std::string action;
  nlohmann::json details;
  std::string actor;
};

class UserRoutesTest : public IdentityServerTest {
 protected:
  http::Handler routes() { return routesOf({identity_->routes()}); }
  Browser as(const authifadapter::testing::SeededUser& u) { return signedIn(routes(), u); }
  authifadapter::testing::SeededUser member(const std::string& email, const std::string& role,
                                            const platform::id::UUID& tenant) {
    auto u = authifadapter::testing::seedUser(pool(), ctx(), email, testPasswordHash(), role, tenant);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message());
    return *u;
  }
  // The tenant's entries of the user and scope administration, oldest first.
  std::vector<adminAudit> adminAudits(const platform::id::UUID& tenant) {
    auto rows = pool().query(ctx(),
                             "SELECT action, details::text, COALESCE(actor::text, '') FROM audit_log "
                             "WHERE tenant_id = $1 AND (action LIKE 'users.%' OR action LIKE 'scopes.%') ORDER BY id",
                             tenant.str());
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message());
    std::vector<adminAudit> out;
    if (!rows.ok()) return out;
    for (const auto r : *rows) {
      out.push_back({*r.get<std::string>(0), nlohmann::json::parse(*r.get<std::string>(1)), *r.get<std::string>(2)});
    }
    return out;
  }
  // Submits a form of the page with the page's form token.
  Answer act(Browser& b, const std::string& target, const http::Values& form, const std::string& page) {
    b.get(page);
    return b.submit(target, form);
  }
  int64_t count(const std::string& sql, const std::string& arg) {
    auto n = pool().query_value<int64_t>(ctx(), sql, arg);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message());
    return n.ok() ? *n : -1;
  }
};

// The text of a plain-text answer without the line end it is sent with.
inline std::string plain(const Answer& a) {
  std::string t = a.body;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// The markup of the users table row of `id` ("" when the page has none).
inline std::string userRow(const std::string& page, const std::string& id) {
  return find(page, "<tr data-user-id=\"" + id + "\">([\\s\\S]*?)</tr>");
}

}  // namespace pellomar::api::testing
