// The sign-in walk-through over real sockets: a console route table behind
// the HTTP server on a free port, driven with the HTTP client, codes from
// oathtool as an operator's authenticator would compute them.
#include <gtest/gtest.h>

#include "internal/api/identity/identity_testing.hpp"
#include "internal/auth/auth_test_util.hpp"
#include "internal/platform/http/client.hpp"
#include "test/support/served.hpp"
#include "test/support/web_session.hpp"

namespace pellomar::api {
namespace {

using testing::hidden;
using testing::IdentityServerTest;

// A client with a cookie jar, as a browser (or curl -b/-c) keeps one.
class Agent {
 public:
  explicit Agent(std::string base) : session_(std::move(base)) {}
  http::ClientResponse get(const std::string& path, const std::map<std::string, std::string>& h = {}) {
    return answer(session_.get(path, h));
  }
  http::ClientResponse post(const std::string& path, http::Values form, bool with_csrf = true,
                            const std::map<std::string, std::string>& h = {}) {
    return answer(session_.post(path, std::move(form), h, with_csrf));
  }

 private:
  static http::ClientResponse answer(Result<http::ClientResponse> res) {
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? std::move(*res) : http::ClientResponse{};
  }
  test::WebSession session_;
};

std::string oathtool(const std::string& secret) {
  auto code = auth::testing::run_output({"oathtool", "--totp", "-b", secret});
  EXPECT_TRUE(code.ok()) << (code.ok() ? "" : code.error().message());
  return code.ok() ? *code : "";
}

std::string location(const http::ClientResponse& r) { return std::string(r.headers.get("Location")); }

class IdentityFlow : public IdentityServerTest {
 protected:
  http::ClientResponse signIn(Agent& a, const std::string& email, const std::string& password,
                              const std::map<std::string, std::string>& h = {}) {
    a.get("/login", h);
    http::Values f;
    f.set("email", email);
    f.set("password", password);
    return a.post("/login", f, true, h);
  }
};

TEST_F(IdentityFlow, OwnerWalkThrough) {
  seed("owner@example.com", "owner");
  seed("viewer@example.com", "viewer");
  test::ServedHandler srv(handler());

  // A deep link without a session goes to the sign-in page, target kept.
  Agent a(srv.base());
  auto deep = a.get("/admin/jobs?status=failed");
  EXPECT_EQ(deep.status, 303);
  EXPECT_EQ(location(deep), "/login?next=%2Fadmin%2Fjobs%3Fstatus%3Dfailed");

  // The owner signs in and is sent to enrol a second factor.
  auto in = signIn(a, "owner@example.com", testing::kPassword);
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(location(in), "/mfa/setup");
  auto setup = a.get("/mfa/setup");
  ASSERT_EQ(setup.status, 200);
  const std::string secret = hidden(setup.body, "secret");
  const std::string code = oathtool(secret);
  http::Values f;
  f.set("secret", secret);
  f.set("secret_sig", hidden(setup.body, "secret_sig"));
  f.set("totp_code", code);
  auto done = a.post("/mfa/setup", f);
  ASSERT_EQ(done.status, 200);
  const std::string pre = testing::find(done.body, "<pre class=\"recovery-codes\">([^<]*)</pre>");
  std::vector<std::string> codes;
  for (size_t i = 0; i + 19 <= pre.size(); i += 20) codes.push_back(pre.substr(i, 19));
  ASSERT_EQ(codes.size(), 8u);
  EXPECT_EQ(a.get("/admin/jobs?status=failed").status, 200);

  // A second sign-in: the same code replayed is refused.
  Agent b(srv.base());
  EXPECT_EQ(location(signIn(b, "owner@example.com", testing::kPassword)), "/mfa/verify");
  b.get("/mfa/verify");
  http::Values v;
  v.set("totp_code", code);
  auto replay = b.post("/mfa/verify", v);
  EXPECT_EQ(replay.status, 200);
  EXPECT_NE(replay.body.find("Ungültiger Code."), std::string::npos);

  // A recovery code works once.
  http::Values rc;
  rc.set("recovery_code", codes[0]);
  auto used = b.post("/mfa/verify", rc);
  EXPECT_EQ(used.status, 303);
  EXPECT_EQ(location(used), "/admin/dashboard");
  Agent c(srv.base());
  signIn(c, "owner@example.com", testing::kPassword);
  c.get("/mfa/verify");
  auto again = c.post("/mfa/verify", rc);
  EXPECT_NE(again.body.find("Ungültiger oder bereits verwendeter Wiederherstellungscode."), std::string::npos);

  // A role without the permission is refused.
  Agent viewer(srv.base());
  EXPECT_EQ(location(signIn(viewer, "viewer@example.com", testing::kPassword)), "/admin/dashboard");
  auto refused = viewer.get("/admin/jobs");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Keine Berechtigung für diese Aktion.\n");

  // A post without a valid token is refused before anything happens.
  auto forged = a.post("/admin/password", http::Values(), false);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "Ungültiges CSRF-Token. Bitte Seite neu laden und erneut senden.\n");

  // A target off this host is not followed.
  Agent d(srv.base());
  d.get("/login?next=%2F%5Cevil.example");
  http::Values g;
  g.set("email", "viewer@example.com");
  g.set("password", testing::kPassword);
  g.set("next", "/\\evil.example");
  EXPECT_EQ(location(d.post("/login", g)), "/admin/dashboard");
}

TEST_F(IdentityFlow, EleventhWrongPasswordFromOneAddressIs429) {
  seed("owner@example.com", "owner");
  test::ServedHandler srv(handler());
  const std::map<std::string, std::string> from = {{"X-Forwarded-For", "203.0.113.7"}};
  for (int i = 0; i < 10; ++i) {
    Agent a(srv.base());
    EXPECT_EQ(signIn(a, "owner@example.com", "wrong", from).status, 200) << i;
  }
  Agent a(srv.base());
  auto r = signIn(a, "owner@example.com", testing::kPassword, from);
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("Zu viele Anmeldeversuche."), std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
