// SCIM bearer tokens end to end over a migrated database: the guard in front
// of a probe route, its error answers byte for byte, and the SCIM page.
#include "internal/api/identity/scim_tokens.hpp"

#include <gtest/gtest.h>

#include "internal/api/identity/api_tokens_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::find;
using testing::TokenRoutesTest;

// Builds the expected error body by hand, because the tests compare bytes and a JSON library could
// order the keys differently. The status is a string inside the JSON.
std::string scimBody(int status, const std::string& detail) {
  return R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":")" + std::to_string(status) +
         R"(","detail":")" + detail + R"("})";
}

// Adds a seeded administrator, whose tenant and account own most of the tokens below.
class SCIMTokens : public TokenRoutesTest {
 protected:
  void SetUp() override {
    TokenRoutesTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check seeding
    // would go on with a broken fixture.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
  }
  // The table has no plain token, so the row is found by the same SHA-256 that the create handler
  // stores.
  std::string idOf(const std::string& token) {
    return value<std::string>("SELECT id::text FROM scim_tokens WHERE token_hash = $1",
                              platform::crypto::sha256_hex(token));
  }
  authifadapter::testing::SeededUser admin;
};

TEST(SCIMError, ExactBytes) {
  testing::Recorder rec;
  scimError(rec, 401, "Invalid token");
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body,
            R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"401","detail":"Invalid token"})");
  EXPECT_EQ(rec.header("Content-Type"), "application/scim+json");
  // This answer carries no WWW-Authenticate header, although it is a 401.
  EXPECT_EQ(rec.header("WWW-Authenticate"), "");
}

// Walks the guard through every refusal it gives for the token itself, then one success, then the
// state of the creator. The creator's account is changed last because the earlier calls need it
// active.
TEST_F(SCIMTokens, GuardAnswers) {
  const std::string good = createSCIMToken(admin, "operator");
  const std::string revoked = createSCIMToken(admin, "admin");
  const std::string expired = createSCIMToken(admin, "admin");
  const std::string both = createSCIMToken(admin, "admin");
  ASSERT_FALSE(good.empty() || both.empty());
  exec("UPDATE scim_tokens SET revoked_at = now() WHERE id = $1", idOf(revoked));
  exec("UPDATE scim_tokens SET expires_at = now() - interval '1 second' WHERE id = $1", idOf(expired));
  // Both conditions hold for this token, so the answer shows which one the guard reports first.
  exec("UPDATE scim_tokens SET revoked_at = now(), expires_at = now() - interval '1 day' WHERE id = $1", idOf(both));

  struct Case {
    const char* what;
    std::string authorization;
    std::string detail;  // empty: let through
  };
  // The scheme is matched with its case, and a missing token gives the same answer as a missing
  // header. The row of zeros has the right shape but no stored hash. Blanks and tabs around a
  // token are dropped, so the last row passes.
  const Case cases[] = {
      {"no header", "", "Bearer token required"},
      {"scheme in lower case", "bearer " + good, "Bearer token required"},
      {"scheme alone", "Bearer", "Bearer token required"},
      {"scheme and blanks", "Bearer   \t ", "Bearer token required"},
      {"unknown token", "Bearer scim_" + std::string(48, '0'), "Invalid token"},
      {"an API token", "Bearer plm-api-" + std::string(64, '0'), "Invalid token"},
      {"revoked", "Bearer " + revoked, "Token revoked"},
      {"expired", "Bearer " + expired, "Token expired"},
      {"revoked before expired", "Bearer " + both, "Token revoked"},
      {"blanks and a tab around the token", "Bearer  \t" + good + " ", ""},
  };
  for (const Case& c : cases) {
    Answer a = call("GET", "/scim/v2/probe", c.authorization);
    if (c.detail.empty()) {
      EXPECT_EQ(a.status, 200) << c.what << ": " << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 401) << c.what;
    EXPECT_EQ(a.body, scimBody(401, c.detail)) << c.what;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/scim+json") << c.what;
  }
  // A refused request must not count as a use.
  EXPECT_FALSE(value<bool>("SELECT last_used_at IS NOT NULL FROM scim_tokens WHERE id = $1", idOf(revoked)));

  // The handler sees the token's tenant and role; the use is stamped.
  Answer ok = call("GET", "/scim/v2/probe", "Bearer " + good);
  EXPECT_EQ(ok.body, "tenant=" + admin.tenant.str() + " role=operator\n");
  EXPECT_TRUE(value<bool>("SELECT last_used_at IS NOT NULL FROM scim_tokens WHERE id = $1", idOf(good)));

  // The creator's account carries the token.
  const std::string inactive = scimBody(401, "Token creator inactive");
  exec("UPDATE users SET is_active = false WHERE id = $1", admin.id.str());
  EXPECT_EQ(call("GET", "/scim/v2/probe", "Bearer " + good).body, inactive);
  // The token row outlives its creator: the answer remains "Token creator inactive" and does not
  // turn into "Invalid token".
  exec("DELETE FROM users WHERE id = $1", admin.id.str());
  EXPECT_EQ(call("GET", "/scim/v2/probe", "Bearer " + good).body, inactive);
}

// What provisioning may grant follows the creator as an API token's power
// does: the lower of the token's role and the creator's current role in the
// token's tenant, read on every request; a creator without a role there
// lends nothing, and the request is refused.
TEST_F(SCIMTokens, GrantsFollowTheCreatorsCurrentRole) {
  auto creator = seed("idp-admin@example.com", "admin");
  // Both tokens are made once, while the creator is an administrator. Later differences therefore
  // come from the membership alone.
  const std::string adminTok = createSCIMToken(creator, "admin");
  const std::string viewerTok = createSCIMToken(creator, "viewer");
  ASSERT_FALSE(adminTok.empty() || viewerTok.empty());
  // A role in another tenant says nothing about this one.
  auto elsewhere = seed("elsewhere@example.com", "owner");
  // If the guard looked at memberships in any tenant, this owner role would let the row without a
  // membership through.
  setMembership(creator, elsewhere.tenant, "owner");
  const std::string refused = scimBody(403, "Token creator has no role in this tenant");
  struct Case {
    std::string creatorRole;                      // empty: no membership in the token's tenant
    std::string adminTokenRole, viewerTokenRole;  // empty: refused
  };
  // An operator lowers the admin token to operator and leaves the viewer token as it is, while an
  // owner does not lift the admin token above admin. The rows run in sequence on the same tokens,
  // so the last one shows that a refusal ends once the role is back.
  const Case cases[] = {
      {"admin", "admin", "viewer"},     {"owner", "admin", "viewer"},   {"operator", "operator", "viewer"},
      {"auditor", "auditor", "viewer"}, {"viewer", "viewer", "viewer"}, {"", "", ""},
      {"admin", "admin", "viewer"},  // promoted again
  };
  for (const Case& c : cases) {
    // An empty role removes the membership, which gives 403 where a bad token gives 401.
    setMembership(creator, creator.tenant, c.creatorRole);
    const std::string what = "creator " + (c.creatorRole.empty() ? std::string("without membership") : c.creatorRole);
    for (const auto& [token, role] : {std::pair{adminTok, c.adminTokenRole}, std::pair{viewerTok, c.viewerTokenRole}}) {
      Answer a = call("GET", "/scim/v2/probe", "Bearer " + token);
      if (role.empty()) {
        EXPECT_EQ(a.status, 403) << what;
        EXPECT_EQ(a.body, refused) << what;
        continue;
      }
      EXPECT_EQ(a.status, 200) << what << ": " << a.body;
      EXPECT_EQ(a.body, "tenant=" + creator.tenant.str() + " role=" + role + "\n") << what;
    }
  }
}

TEST_F(SCIMTokens, ExpiryEqualToNowStillPasses) {
  const std::string tok = createSCIMToken(admin, "viewer");
  // Whole seconds survive the trip through the database unchanged, so the equality below is exact.
  // Two hours ahead of real time, a guard that used the database's clock would still accept the
  // token after the advance and fail the test.
  const TimePoint at = std::chrono::floor<std::chrono::seconds>(real_clock().now()) + std::chrono::hours(2);
  FakeClock clock(at);
  core_->setClock(clock);
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE scim_tokens SET expires_at = $2 WHERE id = $1", idOf(tok), at).ok());
  EXPECT_EQ(call("GET", "/scim/v2/probe", "Bearer " + tok).status, 200);
  // One microsecond is the finest step of a PostgreSQL timestamp, hence the smallest possible
  // overrun.
  clock.advance(std::chrono::microseconds(1));
  EXPECT_EQ(call("GET", "/scim/v2/probe", "Bearer " + tok).body, scimBody(401, "Token expired"));
}

// Follows one token through the page from the empty list to creation, single display and
// revocation. The steps build on each other, since later counts and audit checks rely on exactly
// one token having been created through the form.
TEST_F(SCIMTokens, PageCreatesAndRevokes) {
  Browser b = as(admin);
  Answer page = b.get("/admin/scim");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Noch keine SCIM-Tokens vorhanden."), std::string::npos);
  EXPECT_NE(page.body.find(R"(<option value="viewer">viewer</option><option value="operator">operator</option>)"
                           R"(<option value="admin">admin</option></select>)"),
            std::string::npos);

  http::Values f;
  f.set("name", "  Entra  ");
  f.set("role", "operator");
  // The same box as the API token page, on the view after the redirect.
  Answer made = createThrough(b, "/admin/scim", "/admin/scim/create", f);
  ASSERT_EQ(made.status, 200);
  // The page holding the secret must not be kept by a cache, or it could be shown a second time.
  EXPECT_EQ(made.headers.get("Cache-Control"), "no-store");
  const std::string token = find(made.body, "<code id=\"new-scim-token\">(scim_[0-9a-f]{48})</code>");
  // Fatal, because everything below needs the token. 53 is "scim_" plus 48 digits.
  ASSERT_EQ(token.size(), 53u) << made.body;
  EXPECT_NE(made.body.find("data-copy-target=\"new-scim-token\""), std::string::npos);
  const std::string id = idOf(token);
  ASSERT_FALSE(id.empty());
  // Reads the row directly to show that the name was trimmed and the prefix is the token's first 8
  // characters.
  EXPECT_EQ(value<std::string>("SELECT name || '/' || role || '/' || prefix FROM scim_tokens WHERE id = $1", id),
            "Entra/operator/" + token.substr(0, 8));
  auto created = auditRows(admin.tenant, "scim_token_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].actor, admin.id.str());
  EXPECT_EQ(created[0].details,
            nlohmann::json({{"name", "Entra"}, {"role", "operator"}, {"prefix", token.substr(0, 8)}}));
  // Everything past the prefix, 45 digits, must be absent from the audit log.
  EXPECT_FALSE(auditMentions(token.substr(8)));

  // The second view finds no waiting secret, so only the prefix is left on the page.
  Answer list = b.get("/admin/scim");
  EXPECT_EQ(list.body.find(token), std::string::npos);
  EXPECT_NE(list.body.find(token.substr(0, 8)), std::string::npos);
  EXPECT_NE(list.body.find("aktiv</span>"), std::string::npos);

  // Refused forms store nothing.
  struct Case {
    const char* name;
    const char* role;
    const char* banner;
  };
  // The blank name is refused before anything is generated. The two bad roles get as far as the
  // store, where the table's check turns them down.
  const Case bad[] = {
      {" \t ", "viewer", "Token-Name fehlt."},
      {"x", "owner", "Token konnte nicht erstellt werden."},
      {"x", "", "Token konnte nicht erstellt werden."},
  };
  for (const Case& c : bad) {
    http::Values g;
    g.set("name", c.name);
    g.set("role", c.role);
    Answer a = b.submit("/admin/scim/create", g);
    EXPECT_EQ(a.status, 200) << c.banner;
    EXPECT_NE(a.body.find(c.banner), std::string::npos) << c.banner;
  }
  // The one row is the token created above.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM scim_tokens WHERE tenant_id = $1", admin.tenant.str()), 1);

  // Revocation: at once, once, and only by a valid id.
  http::Values r;
  r.set("token_id", id);
  Answer revoked = b.submit("/admin/scim/revoke", r);
  EXPECT_EQ(revoked.status, 303);
  EXPECT_EQ(revoked.location(), "/admin/scim");
  // The guard notices the revocation on the very next request.
  EXPECT_EQ(call("GET", "/scim/v2/probe", "Bearer " + token).body, scimBody(401, "Token revoked"));
  auto rows = auditRows(admin.tenant, "scim_token_revoked");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].details, nlohmann::json({{"token_id", id}}));
  // A second revocation fails and renders the list again with the token still marked as revoked.
  Answer stale = b.submit("/admin/scim/revoke", r);
  EXPECT_EQ(stale.status, 200);
  EXPECT_NE(stale.body.find("Token konnte nicht widerrufen werden."), std::string::npos);
  EXPECT_NE(stale.body.find("widerrufen</span>"), std::string::npos);
  r.set("token_id", "not-a-uuid");
  Answer badId = b.submit("/admin/scim/revoke", r);
  EXPECT_EQ(badId.status, 400);
  // The plain text answer ends in a newline that the handler's own string does not have.
  EXPECT_EQ(badId.body, "Ungültige Token-ID.\n");

  // Another tenant's administrator cannot revoke it.
  auto stranger = seed("stranger@example.com", "admin");
  const std::string theirs = createSCIMToken(stranger, "viewer");
  r.set("token_id", idOf(theirs));
  EXPECT_NE(b.submit("/admin/scim/revoke", r).body.find("Token konnte nicht widerrufen werden."), std::string::npos);
  // The refusal alone would not prove the token untouched, so it is used once more and must still
  // work.
  EXPECT_EQ(call("GET", "/scim/v2/probe", "Bearer " + theirs).body,
            "tenant=" + stranger.tenant.str() + " role=viewer\n");
}

// The users belong to the administrator's own tenant, so their role is the only reason for the
// refusal.
TEST_F(SCIMTokens, PageNeedsTheSCIMPermissions) {
  for (const char* role : {"operator", "auditor", "viewer"}) {
    auto u =
        authifadapter::testing::seedUser(pool(), ctx(), std::string(role) + "@example.com", "h", role, admin.tenant);
    ASSERT_TRUE(u.ok());
    Browser b = as(*u);
    EXPECT_EQ(b.get("/admin/scim").status, 403) << role;
    // The form is empty on purpose: a 403 shows that the permission is checked before the fields,
    // as a missing name would otherwise answer 200.
    EXPECT_EQ(b.post("/admin/scim/create", http::Values{}).status, 403) << role;
  }
  EXPECT_EQ(Browser(routes()).get("/admin/scim").status, 303);  // no session: to the sign-in
}

}  // namespace
}  // namespace pellomar::api
