/*
 * Checks which paths may serve as a redirect target after sign-in, and what the route guards
 * answer for a request's session. The first test calls the target functions directly. The others
 * build on the IdentityServerTest fixture: they seed a user, mint a session token for it, alter
 * database rows where a case needs it, and send a GET through the server's handler. A refusal
 * shows in the status, the redirect location and the body; where redirects look alike,
 * resolveSession is called directly to see the message behind them.
 */
#include "internal/api/core/guards.hpp"

#include <gtest/gtest.h>

#include "internal/api/identity/identity_testing.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::IdentityServerTest;

// Each row is a target and whether it may be followed. Browsers read a backslash in a web address
// as a slash, so "/\evil.example" leaves the host just as "//evil.example" does. A raw or escaped
// CR LF could end the Location header and start another one, so both forms are refused.
TEST(RedirectTarget, OnlyPathsOnThisHost) {
  struct Case {
    const char* target;
    bool ok;
  };
  const Case cases[] = {
      {"/admin/jobs", true},
      {"/admin/jobs?status=failed&page=2", true},
      {"/", true},
      {"/admin/a%20b", true},
      {"", false},
      {"admin/jobs", false},
      {"//evil.example", false},
      {"//evil.example/admin", false},
      {"/\\evil.example", false},
      {"\\\\evil.example", false},
      {"https://evil.example/", false},
      {"javascript:alert(1)", false},
      {"/%2F%2Fevil.example", false},  // "//evil.example" once decoded
      {"/%2fevil.example", false},
      {"/%5Cevil.example", false},  // "/\evil.example" once decoded
      {"/admin\r\nSet-Cookie: x=1", false},
      {"/admin%0d%0aLocation:x", false},
      {"/admin\t/jobs", false},
      {"/admin%", false},  // malformed escape
      {"/admin%zz", false},
  };
  // Printing the target with the expectation names the failing row, and EXPECT lets the remaining
  // rows run.
  for (const Case& c : cases) EXPECT_EQ(isLocalRedirectTarget(c.target), c.ok) << c.target;
  // A refused target comes back as an empty string and an accepted one unchanged, query included,
  // so a caller can test for empty instead of checking twice.
  EXPECT_EQ(localRedirectTarget("//evil.example"), "");
  EXPECT_EQ(localRedirectTarget("/admin/jobs?x=1"), "/admin/jobs?x=1");
}

class Guards : public IdentityServerTest {
 protected:
  // Each call uses a fresh Browser, so no cookie from one request reaches the next. An empty token
  // puts no session cookie in the jar at all, which is a different case from a cookie with a bad
  // value.
  Answer getWith(const std::string& target, const std::string& token) {
    Browser b(handler());
    if (!token.empty()) b.jar["pellomar_session"] = token;
    return b.get(target);
  }
};

TEST_F(Guards, NoSessionGoesToLoginWithTheRequestedPath) {
  auto a = getWith("/admin/jobs?status=failed", "");
  EXPECT_EQ(a.status, 303);
  // The requested path is percent-encoded whole: "/" becomes %2F, "?" becomes %3F and "=" becomes
  // %3D. That keeps status=failed inside next instead of making it a parameter of the login page.
  EXPECT_EQ(a.location(), "/login?next=%2Fadmin%2Fjobs%3Fstatus%3Dfailed");
  // Security headers are on every answer, refusals included.
  EXPECT_EQ(std::string(a.headers.get("X-Frame-Options")), "DENY");
  auto b = getWith("/admin/dashboard", "");
  EXPECT_EQ(b.location(), "/login?next=%2Fadmin%2Fdashboard");
}

TEST_F(Guards, EveryUnusableSessionLooksTheSame) {
  auto u = seed("op@example.com", "operator");
  const std::string live = sessionToken(u);
  // The live token must pass first; otherwise the redirects below could come from a broken setup
  // and not from the defect given to each token.
  ASSERT_EQ(getWith("/admin/jobs", live).status, 200);

  auto revoked_user = seed("rev@example.com", "operator");
  const std::string revoked = sessionToken(revoked_user);
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "UPDATE sessions SET revoked_at = now() WHERE user_id = $1", revoked_user.id.str())
          .ok());
  auto exp_user = seed("exp@example.com", "operator");
  const std::string expired = sessionToken(exp_user);
  // The expiry is set from the database's own clock, one second in the past, so the test needs no
  // waiting.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE sessions SET expires_at = now() - interval '1 second' "
                               "WHERE user_id = $1",
                               exp_user.id.str())
                  .ok());
  auto off_user = seed("off@example.com", "operator");
  const std::string inactive = sessionToken(off_user);
  // Only the user row changes here. The session is neither revoked nor expired, so its refusal has
  // to come from the account's state.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = $1", off_user.id.str()).ok());

  for (const std::string& token : {std::string("not-a-token"), std::string(43, 'A'), revoked, expired, inactive}) {
    auto a = getWith("/admin/jobs", token);
    EXPECT_EQ(a.status, 303) << token;
    EXPECT_EQ(a.location(), "/login?next=%2Fadmin%2Fjobs") << token;
  }
  // Resolves a token without going through a route, because the redirect is identical for all of
  // these tokens and hides which check refused them.
  auto res = [&](const std::string& token) {
    Browser b(handler());
    http::RequestParts p;
    p.method = "GET";
    p.target = p.path = p.raw_path = "/";
    if (!token.empty()) p.headers.add("Cookie", "pellomar_session=" + token);
    http::Request r(std::move(p), nullptr);
    return core_->resolveSession(r);
  };
  EXPECT_EQ(res("").message, "Nicht angemeldet.");
  // The shape of a token matters: this UUID is turned away with its own message, while 43 letters
  // A get the same message as a session that has expired.
  EXPECT_EQ(res("1b4e28ba-2fa1-11d2-883f-0016d3cca427").message, "Ungültige Sitzung.");
  EXPECT_EQ(res(std::string(43, 'A')).message, "Sitzung abgelaufen oder ungültig.");
  EXPECT_EQ(res(expired).message, "Sitzung abgelaufen oder ungültig.");
  EXPECT_EQ(res(inactive).message, "Sitzung abgelaufen oder ungültig.");
  auto ok = res(live);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.session.Email, "op@example.com");
  EXPECT_EQ(ok.session.Role, "operator");
  EXPECT_EQ(ok.session.UserID, u.id);
  EXPECT_EQ(ok.session.DisplayName, "Name of op@example.com");
}

TEST_F(Guards, PermissionsAndRoles) {
  auto op = seed("op@example.com", "operator");
  auto viewer = seed("v@example.com", "viewer");
  auto odd = seed("odd@example.com", "Owner");  // not one of the five roles
  auto none = seed("none@example.com", "");     // no membership at all

  auto a = getWith("/admin/jobs", sessionToken(op));
  EXPECT_EQ(a.status, 200);
  // The body repeats the e-mail and role, which shows that the handler received the session the
  // guard resolved.
  EXPECT_EQ(a.body, "jobs op@example.com operator\n");

  // A membership with an unknown role is treated like a viewer: it gets past the membership check
  // and fails on the permission. "Owner" with a capital letter gains nothing from its likeness to
  // "owner".
  for (const std::string& token : {sessionToken(viewer), sessionToken(odd)}) {
    auto refused = getWith("/admin/jobs", token);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Keine Berechtigung für diese Aktion.\n");
    EXPECT_EQ(std::string(refused.headers.get("Content-Type")), "text/plain; charset=utf-8");
  }
  const std::string nm = sessionToken(none);
  // Without a membership the refusal is the shorter message on every one of these paths, even
  // /mfa/verify, which asks for no permission.
  for (const char* path : {"/admin/jobs", "/admin/dashboard", "/mfa/verify"}) {
    auto refused = getWith(path, nm);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "Keine Berechtigung.\n") << path;
  }
}

TEST_F(Guards, PendingSessionsAreSentToTheSecondFactor) {
  auto owner = seed("owner@example.com", "owner");
  // The second argument makes the session pending: the password step is done and the second factor
  // is still due.
  const std::string pending = sessionToken(owner, true);
  for (const char* path : {"/admin/jobs", "/admin/dashboard", "/admin/password"}) {
    auto a = getWith(path, pending);
    EXPECT_EQ(a.status, 303) << path;
    EXPECT_EQ(a.location(), "/mfa/setup") << path;
  }
  EXPECT_EQ(getWith("/mfa/setup", pending).status, 200);  // the pending guard admits it
  storeTOTPSecret(owner, "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  // The token is the same as before; only the stored secret is new. The destination therefore
  // follows the user's enrolment at the time of the request and is not fixed when the session is
  // issued.
  EXPECT_EQ(getWith("/admin/jobs", pending).location(), "/mfa/verify");
}

TEST_F(Guards, FailingPermissionCheckIsAnError) {
  auto op = seed("op@example.com", "operator");
  const std::string token = sessionToken(op);
  // With the table renamed, the permission query fails while the session can still be resolved.
  // The guard has to answer 500, neither letting the request in nor reporting a missing
  // permission.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE role_permissions RENAME TO role_permissions_gone").ok());
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto a = getWith("/admin/jobs", token);
  // The sink holds a reference to the local vector, so it is removed before any ASSERT can leave
  // the test; a later log line would otherwise write to a destroyed object.
  log::set_sink(nullptr);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Berechtigungsprüfung fehlgeschlagen.\n");
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 returns 0 only if the line starts with this text. The database's own
  // error message after the colon is left unchecked.
  EXPECT_EQ(lines[0].rfind("[rbac] HasPermission(operator, jobs.read): has permission: ", 0), 0u) << lines[0];
}

class AirGapGuards : public IdentityServerTest {
 protected:
  config::Config config() override {
    config::Config c;
    c.AirGap = true;
    return c;
  }
};

TEST_F(AirGapGuards, IdentityProviderPagesAnswer503WithoutLookingAtTheSession) {
  // The request carries no session. A 503 in place of the redirect to /login shows that the
  // air-gap check comes before the session check.
  Browser b(handler());
  auto a = b.get("/admin/idp");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "SSO/IdP ist im Air-Gap-Modus nicht verfügbar.\n");
}

// The counterpart to the air-gap case: with the default configuration the same request reaches the
// session guard and is sent to sign in.
TEST_F(Guards, IdentityProviderPagesAreGuardedOutsideAirGap) {
  Browser b(handler());
  EXPECT_EQ(b.get("/admin/idp").location(), "/login?next=%2Fadmin%2Fidp");
}

}  // namespace
}  // namespace pellomar::api
