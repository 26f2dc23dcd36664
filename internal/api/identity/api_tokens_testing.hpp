// Test support for the token guards and pages: a console over a migrated
// database whose route table holds the identity routes, the token pages and
// two probe routes per guard, signed-in browsers for seeded users, and
// helpers that read what the pages stored and audited.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "internal/api/identity/identity_testing.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/scim/context.hpp"

namespace pellomar::api::testing {

using authifadapter::testing::SeededUser;

// One audit row as the tests compare it.
struct AuditRow {
  std::optional<std::string> actor;
  nlohmann::json details;
};

class TokenRoutesTest : public IdentityServerTest {
 protected:
  // The route table: sign-in, the token pages, and the probes
  //   GET  /api/v1/probe   withAPIToken("system.read")   (admin tokens only)
  //   POST /api/v1/probe   withAPIToken("jobs.trigger")  (operator and admin)
  //   GET  /scim/v2/probe  withSCIMTokenFunc
  // whose handlers echo what the guard attached.
  http::Handler routes() {
    auto api = [](http::ResponseWriter& w, http::Request& r) {
      const apiTokenIdentity& id = apiTokenFromRequest(r);
      http::write_text(w, 200,
                       "tenant=" + id.TenantID.str() + " role=" + id.Role + " token=" + id.TokenID.str() +
                           " prefix=" + id.Prefix + " by=" + (id.CreatedBy ? id.CreatedBy->str() : "-"));
    };
    auto scimProbe = [](http::ResponseWriter& w, http::Request& r) {
      http::write_text(w, 200, "tenant=" + scim::TenantFromContext(r).str() + " role=" + scim::RoleFromContext(r));
    };
    return routesOf({identity_->routes(),
                     {
                         {"GET /api/v1/probe", Guard::APIToken, "system.read", api},
                         {"POST /api/v1/probe", Guard::APIToken, "jobs.trigger", api},
                         {"GET /scim/v2/probe", Guard::SCIMToken, "", scimProbe},
                     }});
  }

  // A browser signed in as `u` (a live session row, second factor done).
  Browser as(const SeededUser& u) { return signedIn(routes(), u); }

  // A request of a script that sends `authorization` (no header when empty).
  Answer call(const std::string& method, const std::string& target, const std::string& authorization) {
    Browser script(routes());
    std::map<std::string, std::string> h;
    if (!authorization.empty()) h["Authorization"] = authorization;
    return script.send(method, target, "", h);
  }

  // Posts a token page's create form and follows the answer as a browser
  // does: the post answers 303 to `page` (no secret in the address); the
  // answer of the page's next view, which shows the new token once.
  Answer createThrough(Browser& b, const std::string& page, const std::string& create, const http::Values& form) {
    Answer made = b.submit(create, form);
    EXPECT_EQ(made.status, 303) << made.body;
    EXPECT_EQ(made.location(), page);
    return b.get(page);
  }

  // Creates an API token through the page as `by`; the token text.
  std::string createAPIToken(const SeededUser& by, const std::string& role, const std::string& name = "script",
                             const std::string& expiry = "") {
    Browser b = as(by);
    b.get("/admin/api-tokens");
    http::Values f;
    f.set("name", name);
    f.set("role", role);
    f.set("expiry_days", expiry);
    Answer a = createThrough(b, "/admin/api-tokens", "/admin/api-tokens/create", f);
    EXPECT_EQ(a.status, 200) << a.body;
    return find(a.body, "(plm-api-[0-9a-f]{64})");
  }

  // Creates a SCIM token through the page as `by`; the token text.
  std::string createSCIMToken(const SeededUser& by, const std::string& role, const std::string& name = "IdP") {
    Browser b = as(by);
    b.get("/admin/scim");
    http::Values f;
    f.set("name", name);
    f.set("role", role);
    Answer a = createThrough(b, "/admin/scim", "/admin/scim/create", f);
    EXPECT_EQ(a.status, 200) << a.body;
    return find(a.body, "(scim_[0-9a-f]{48})");
  }

  // The audit rows of `action` in `tenant`, oldest first.
  std::vector<AuditRow> auditRows(const platform::id::UUID& tenant, const std::string& action) {
    auto rows = pool().query(ctx(),
                             "SELECT actor::text, details::text FROM audit_log WHERE tenant_id = $1 AND action = $2 "
                             "ORDER BY id",
                             tenant.str(), action);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<AuditRow> out;
    if (!rows.ok()) return out;
    for (const platform::pg::Row r : *rows) {
      AuditRow a;
      a.actor = *r.get<std::optional<std::string>>(0);
      a.details = nlohmann::json::parse(*r.get<std::string>(1));
      out.push_back(std::move(a));
    }
    return out;
  }

  // Whether any audit row's details contain `text`.
  bool auditMentions(const std::string& text) {
    return *pool().query_value<bool>(
        ctx(), "SELECT EXISTS (SELECT 1 FROM audit_log WHERE strpos(details::text, $1) > 0)", text);
  }

  // Gives `u` the role `role` in `tenant` (its membership there), or with
  // an empty `role` takes the membership away.
  void setMembership(const SeededUser& u, const platform::id::UUID& tenant, const std::string& role) {
    const std::string user = u.id.str(), t = tenant.str();
    auto st = role.empty()
                  ? pool().exec_params(ctx(), "DELETE FROM memberships WHERE user_id = $1 AND tenant_id = $2", user, t)
                  : pool().exec_params(ctx(),
                                       "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3) "
                                       "ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = EXCLUDED.role",
                                       user, t, role);
    ASSERT_TRUE(st.ok()) << role << ": " << st.error().message();
  }

  void exec(const std::string& sql, const std::string& arg) {
    auto st = pool().exec_params(ctx(), sql, arg);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
  }

  template <class T>
  T value(const std::string& sql, const std::string& arg) {
    auto v = pool().query_value<T>(ctx(), sql, arg);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }
};

}  // namespace pellomar::api::testing
