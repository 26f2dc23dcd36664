/*
 * Checks that a form or script post is accepted only with a CSRF token that belongs to the browser
 * sending it. A page view fills the browser's cookie jar and its csrf value; submit then sends
 * that value along, while post sends the form untouched, which is how the refused cases are built.
 * Before sign-in the token hangs on the pellomar_csrf cookie, afterwards on the session. Many
 * checks use a wrong password or an empty form: the answer 200 then means that the request got
 * past the token check and failed later.
 */
#include <gtest/gtest.h>

#include "internal/api/identity/identity_testing.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::IdentityServerTest;

constexpr const char* kRefused = "Ungültiges CSRF-Token. Bitte Seite neu laden und erneut senden.\n";

class CSRF : public IdentityServerTest {
 protected:
  // The password is wrong by default, so a post that passes the token check stays on the sign-in
  // page with 200 and creates no session.
  http::Values loginForm(const std::string& password = "wrong") {
    http::Values f;
    f.set("email", "op@example.com");
    f.set("password", password);
    return f;
  }
};

TEST_F(CSRF, SignInFormIsBoundToThePreSessionCookie) {
  seed("op@example.com", "operator");
  Browser b(handler());
  auto page = b.get("/login");
  ASSERT_EQ(page.status, 200);
  const std::string cookie = page.set_cookie("pellomar_csrf");
  EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Secure"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  // 86400 seconds are 24 hours.
  EXPECT_NE(cookie.find("Max-Age=86400"), std::string::npos);
  ASSERT_FALSE(b.csrf.empty());
  // A second page view keeps the cookie.
  EXPECT_EQ(b.get("/login").set_cookie("pellomar_csrf"), "");

  EXPECT_EQ(b.submit("/login", loginForm()).status, 200);  // a refused password, but past the check

  struct Case {
    const char* name;
    std::function<Answer(Browser&)> send;
  };
  // A copy, because later page views may replace the browser's own value.
  const std::string good = b.csrf;
  Browser other(handler());
  other.get("/login");
  // Each case is sent by `b`, whose cookie matches `good`, so what refuses it is the token's value
  // or its place and not a missing cookie.
  const Case cases[] = {
      {"no token", [&](Browser& x) { return x.post("/login", loginForm()); }},
      {"token only in the query",
       [&](Browser& x) { return x.post("/login?csrf=" + http::query_escape(good), loginForm()); }},
      {"another browser's token",
       [&](Browser& x) {
         auto f = loginForm();
         f.set("csrf", other.csrf);
         return x.post("/login", f);
       }},
      {"tampered token",
       [&](Browser& x) {
         auto f = loginForm();
         std::string t = good;
         // The last character becomes 'A', or 'B' if it was 'A' already, so the text is sure to
         // differ.
         t.back() = t.back() == 'A' ? 'B' : 'A';
         f.set("csrf", t);
         return x.post("/login", f);
       }},
      {"token with padding",
       [&](Browser& x) {
         auto f = loginForm();
         f.set("csrf", good + "=");
         return x.post("/login", f);
       }},
      {"token with blanks around it",
       [&](Browser& x) {
         auto f = loginForm();
         // The form's token is compared as sent; only the check for scripts, tested below, drops
         // blanks around it.
         f.set("csrf", " " + good + " ");
         return x.post("/login", f);
       }},
  };
  for (const Case& c : cases) {
    auto a = c.send(b);
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(a.body, kRefused) << c.name;
  }
  // Without its cookie the token is worth nothing.
  Browser thief(handler());
  auto f = loginForm();
  f.set("csrf", good);
  EXPECT_EQ(thief.post("/login", f).status, 403);
}

TEST_F(CSRF, TokensOfASessionAreBoundToIt) {
  seed("op@example.com", "operator");
  Browser b(handler());
  ASSERT_EQ(signIn(b, "op@example.com").status, 303);
  const std::string pre_session_token = b.csrf;  // from the login page
  auto page = b.get("/admin/password");
  ASSERT_EQ(page.status, 200);
  // If both were equal, the refusal that follows would say nothing about the session.
  ASSERT_NE(b.csrf, pre_session_token);

  // The sign-in page's token no longer serves once the session exists.
  http::Values f;
  f.set("csrf", pre_session_token);
  EXPECT_EQ(b.post("/admin/password", f).status, 403);
  // The session's token passes the check (and the form then complains).
  EXPECT_EQ(b.submit("/admin/password", http::Values()).status, 200);

  // Another browser signed in as the same user cannot use this one's token.
  Browser b2(handler());
  ASSERT_EQ(signIn(b2, "op@example.com").status, 303);
  f.set("csrf", b.csrf);
  EXPECT_EQ(b2.post("/admin/password", f).status, 403);
}

TEST_F(CSRF, KeyIsSharedByNodesOfOneConfigurationDirectory) {
  seed("op@example.com", "operator");
  // A second core and identity from the same config() stand for another node. It never served the
  // sign-in page, so it can accept the token only if it has the same key.
  auto secondCore = makeCore(config());
  auto second = makeIdentity(*secondCore);
  Browser on_first(handler());
  on_first.get("/login");
  // The same browser's next request reaches the other node.
  Browser on_second(handler(*secondCore, *second));
  // Cookie and token have to move together, since one is worthless without the other.
  on_second.jar = on_first.jar;
  on_second.csrf = on_first.csrf;
  EXPECT_EQ(on_second.submit("/login", loginForm()).status, 200);
}

TEST_F(CSRF, ScriptPostsUseTheHeaderFirst) {
  Browser b(handler());
  b.get("/login");
  // Calls the check directly with a hand-made request, so no route or handler is involved. The
  // cookie is always the right one; only the header and the value from the body vary.
  auto check = [&](const std::map<std::string, std::string>& headers, const std::string& body_value) {
    http::RequestParts p;
    p.method = "POST";
    p.target = p.path = p.raw_path = "/x";
    for (const auto& [k, v] : headers) p.headers.add(k, v);
    p.headers.add("Cookie", "pellomar_csrf=" + b.jar["pellomar_csrf"]);
    http::Request r(std::move(p), nullptr);
    api::testing::Recorder rec;
    const bool ok = core_->requireCSRFJSON(rec, r, body_value);
    if (!ok) {
      // A refusal has already written its answer, so a caller only needs to return.
      EXPECT_EQ(rec.code(), 403);
    }
    return ok;
  };
  EXPECT_TRUE(check({}, b.csrf));
  EXPECT_TRUE(check({}, "  " + b.csrf + "\n"));
  EXPECT_TRUE(check({{"X-CSRF-Token", b.csrf}}, ""));
  // The header decides even though the body's token is right; there is no second try with the
  // body.
  EXPECT_FALSE(check({{"X-CSRF-Token", "wrong"}}, b.csrf));  // a non-empty header is what counts
  EXPECT_FALSE(check({}, ""));
}

class InsecureCookies : public IdentityServerTest {
 protected:
  // The fixture builds its server from this configuration, so overriding it is enough to switch
  // Secure off for both the pre-session and the session cookie.
  config::Config config() override {
    config::Config c;
    c.InsecureCookies = true;
    return c;
  }
};

TEST_F(InsecureCookies, CookiesWithoutSecure) {
  seed("op@example.com", "operator");
  Browser b(handler());
  auto page = b.get("/login");
  EXPECT_EQ(page.set_cookie("pellomar_csrf").find("Secure"), std::string::npos);
  auto a = signIn(b, "op@example.com");
  ASSERT_EQ(a.status, 303);
  EXPECT_EQ(a.set_cookie("pellomar_session").find("Secure"), std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
