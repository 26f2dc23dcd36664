#include <gtest/gtest.h>

#include "internal/api/identity/identity_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::IdentityServerTest;
using testing::kPassword;

class Login : public IdentityServerTest {};

TEST_F(Login, OperatorSignsInAndLandsOnTheCockpit) {
  auto u = seed("op@example.com", "operator");
  Browser b(handler());
  auto a = signIn(b, "  OP@Example.COM ");
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location(), "/admin/dashboard");

  const std::string cookie = a.set_cookie("pellomar_session");
  for (const char* attr : {"Path=/", "HttpOnly", "Secure", "SameSite=Lax", "Max-Age=259200"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
  }
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);
  // The database holds only the token's hash: the cookie value appears in no
  // column of the row.
  const std::string token = b.jar["pellomar_session"];
  ASSERT_EQ(token.size(), 43u);
  auto rows =
      pool().query(ctx(),
                   "SELECT refresh_hash, id::text, abs(extract(epoch FROM expires_at - created_at) - 259200) < 60, "
                   "mfa_pending, host(ip) "
                   "FROM sessions WHERE user_id = $1",
                   u.id.str());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(*rows->get<std::string>(0, 0), platform::crypto::sha256_hex(token));
  EXPECT_NE(*rows->get<std::string>(0, 1), token);
  EXPECT_TRUE(*rows->get<bool>(0, 2));  // 72 hours
  EXPECT_FALSE(*rows->get<bool>(0, 3));
  EXPECT_EQ(*rows->get<std::string>(0, 4), "127.0.0.1");
  EXPECT_TRUE(
      *pool().query_value<bool>(ctx(), "SELECT last_login_at IS NOT NULL FROM users WHERE id = $1", u.id.str()));
  EXPECT_EQ(b.get("/admin/jobs").status, 200);
  EXPECT_EQ(auditActions(), std::vector<std::string>{"login_success"});
  ASSERT_EQ(audits[0].details.size(), 2u);
  EXPECT_EQ(std::get<std::string>(audits[0].details[0].second), emailHash("op@example.com"));
  EXPECT_EQ(std::get<bool>(audits[0].details[1].second), false);
}

TEST_F(Login, CookieSecretsAreDrawnFromTheCoresRandomSource) {
  seed("op@example.com", "operator");
  platform::crypto::DeterministicRandom seeded(7);
  core_->setRandom(seeded);
  Browser b(handler());
  // 32 bytes each in unpadded base64url: the sign-in form's pre-session
  // value first, then (after the form page's script nonce) the session
  // token.
  ASSERT_EQ(signIn(b, "op@example.com").status, 303);
  EXPECT_EQ(b.jar["pellomar_csrf"], "1w0yWeThy2McZjz01zxMBAIqsbqAQJjmyyk-Z3DrOpU");
  EXPECT_EQ(b.jar["pellomar_session"], "9tDCM6HEy3f-vgI9Udb8U2FnUJl6wF4iaVN5iHaiw2k");
}

TEST_F(Login, NextTargets) {
  seed("op@example.com", "operator");
  struct Case {
    std::string next, location;
  };
  const Case cases[] = {
      {"/admin/jobs?status=failed", "/admin/jobs?status=failed"},
      {"//evil.example", "/admin/dashboard"},
      {"/\\evil.example", "/admin/dashboard"},
      {"https://evil.example/", "/admin/dashboard"},
      {"admin/jobs", "/admin/dashboard"},
      {"/%2F%2Fevil.example", "/admin/dashboard"},
  };
  for (const Case& c : cases) {
    Browser b(handler());
    EXPECT_EQ(signIn(b, "op@example.com", kPassword, c.next).location(), c.location) << c.next;
  }
  // The page carries the kept target into its form, and only a local one.
  Browser b(handler());
  EXPECT_EQ(testing::hidden(b.get("/login?next=%2Fadmin%2Fjobs").body, "next"), "/admin/jobs");
  EXPECT_EQ(testing::hidden(b.get("/login?next=%2F%5Cevil.example").body, "next"), "");
}

TEST_F(Login, RefusalsLookTheSame) {
  seed("op@example.com", "operator");
  auto off = seed("off@example.com", "operator");
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = $1", off.id.str()).ok());
  seed("sso@example.com", "operator", "");
  const std::pair<std::string, std::string> attempts[] = {
      {"nobody@example.com", kPassword},
      {"off@example.com", kPassword},
      {"sso@example.com", kPassword},
      {"op@example.com", "wrong password"},
      {"op@example.com", std::string(kPassword) + " "},
      {"op@example.com", std::string(kPassword) + std::string(60, 'x')},  // beyond bcrypt's 72 bytes
  };
  for (const auto& [email, password] : attempts) {
    Browser b(handler());
    auto a = signIn(b, email, password, "/admin/jobs");
    EXPECT_EQ(a.status, 200) << email;
    EXPECT_NE(a.body.find("Anmeldung nicht möglich."), std::string::npos) << email;
    EXPECT_EQ(testing::hidden(a.body, "next"), "/admin/jobs");
    EXPECT_EQ(testing::find(a.body, "name=\"email\" value=\"([^\"]*)\""), email);
    EXPECT_EQ(b.jar.count("pellomar_session"), 0u) << email;
  }
  EXPECT_EQ(auditActions(),
            (std::vector<std::string>{"login_failed", "login_failed", "login_failed", "login_failed", "login_failed"}));
  EXPECT_EQ(std::get<std::string>(audits[0].details[0].second), "account_disabled");
  EXPECT_EQ(std::get<std::string>(audits[1].details[0].second), "no_local_password");
  EXPECT_EQ(std::get<std::string>(audits[2].details[0].second), "wrong_password");
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM sessions"), 0);
}

// What a failed sign-in records must not show in its answer time: every
// refusal, of an unknown address or of a known account, has answered in
// full before anything is recorded, so both cost the same until the client
// has its answer.
TEST_F(Login, RefusalsAnswerBeforeTheyAreRecorded) {
  seed("op@example.com", "operator");
  auto off = seed("off@example.com", "operator");
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = $1", off.id.str()).ok());
  seed("sso@example.com", "operator", "");
  const testing::Recorder* current = nullptr;
  std::vector<bool> answeredAtAudit;
  identity_->setAuditSink([&](const http::Request&, const auditEntry&) {
    answeredAtAudit.push_back(current != nullptr && current->sentInFull());
  });
  const http::Handler h = handler();
  struct Case {
    std::string email, password;
    bool recorded;
  };
  const Case cases[] = {
      {"nobody@example.com", kPassword, false},
      {"off@example.com", kPassword, true},
      {"sso@example.com", kPassword, true},
      {"op@example.com", "wrong password", true},
  };
  for (const Case& c : cases) {
    answeredAtAudit.clear();
    Browser b(h);
    b.get("/login");
    http::Values f;
    f.set("csrf", b.csrf);
    f.set("email", c.email);
    f.set("password", c.password);
    const std::string body = f.encode();
    http::RequestParts p;
    p.method = "POST";
    p.target = p.raw_path = p.path = "/login";
    p.remote_addr = "127.0.0.1:50000";
    p.remote_ip = "127.0.0.1";
    p.headers.add("Content-Type", "application/x-www-form-urlencoded");
    p.headers.add("Cookie", "pellomar_csrf=" + b.jar["pellomar_csrf"]);
    p.content_length = body.size();
    p.has_body = true;
    testing::BodyExchange ex(body);
    http::Request req(std::move(p), &ex);
    testing::Recorder conn;
    current = &conn;
    h(conn, req);
    current = nullptr;
    EXPECT_EQ(conn.code(), 200) << c.email;
    EXPECT_NE(conn.body.find("Anmeldung nicht möglich."), std::string::npos) << c.email;
    EXPECT_TRUE(conn.sentInFull()) << c.email;
    EXPECT_EQ(answeredAtAudit, c.recorded ? std::vector<bool>{true} : std::vector<bool>{}) << c.email;
  }
}

TEST_F(Login, EleventhAttemptFromOneAddressIs429) {
  seed("op@example.com", "operator");
  for (int i = 0; i < 10; ++i) {
    Browser b(handler());
    EXPECT_EQ(signIn(b, "other" + std::to_string(i) + "@example.com", "x").status, 200) << i;
  }
  Browser b(handler());
  auto a = signIn(b, "op@example.com");  // even with the right password
  EXPECT_EQ(a.status, 429);
  EXPECT_NE(a.body.find("Zu viele Anmeldeversuche. Bitte später erneut versuchen."), std::string::npos);
  // The refused address did not count against the e-mail: from another
  // address (through the trusted proxy) the account signs in.
  Browser c(handler());
  c.get("/login");
  http::Values f;
  f.set("email", "op@example.com");
  f.set("password", kPassword);
  EXPECT_EQ(c.submit("/login", f, {{"X-Forwarded-For", "203.0.113.9"}}).status, 303);
}

TEST_F(Login, EmailKeyLimitsAcrossAddresses) {
  seed("op@example.com", "operator");
  for (int i = 0; i < 10; ++i) {
    Browser b(handler());
    b.get("/login");
    http::Values f;
    f.set("email", "op@example.com");
    f.set("password", "wrong");
    EXPECT_EQ(b.submit("/login", f, {{"X-Forwarded-For", "203.0.113." + std::to_string(i + 1)}}).status, 200);
  }
  Browser b(handler());
  b.get("/login");
  http::Values f;
  f.set("email", "op@example.com");
  f.set("password", kPassword);
  EXPECT_EQ(b.submit("/login", f, {{"X-Forwarded-For", "198.51.100.50"}}).status, 429);
}

// The loopback proxy is trusted, but X-Real-IP is the client's own header
// wherever that proxy does not set it: a fresh value per attempt must not
// give each guess a fresh address key.
TEST_F(Login, RealIPHeaderDoesNotChooseTheAddressKey) {
  for (int i = 0; i < 11; ++i) {
    Browser b(handler());
    b.get("/login");
    http::Values f;
    f.set("email", "guess" + std::to_string(i) + "@example.com");
    f.set("password", "wrong");
    EXPECT_EQ(b.submit("/login", f, {{"X-Real-IP", "203.0.113." + std::to_string(i + 1)}}).status, i < 10 ? 200 : 429)
        << i;
  }
}

// The limit is for guesses: an account that signs in often is not locked,
// and its sign-ins open no room for more guesses.
TEST_F(Login, SuccessfulSignInsDoNotUseUpTheGuesses) {
  seed("op@example.com", "operator");
  auto attempt = [&](const std::string& password) {
    Browser b(handler());
    b.get("/login");
    http::Values f;
    f.set("email", "op@example.com");
    f.set("password", password);
    return b.submit("/login", f).status;
  };
  for (int i = 0; i < 15; ++i) EXPECT_EQ(attempt(kPassword), 303) << i;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(attempt("wrong"), 200) << i;
  EXPECT_EQ(attempt(kPassword), 303);
  EXPECT_EQ(attempt("wrong"), 200);  // the tenth guess
  EXPECT_EQ(attempt("wrong"), 429);
  EXPECT_EQ(attempt(kPassword), 429);
}

// Letter case does not matter in any script: the address is folded as a
// whole, and one stored when only ASCII letters were lowered is still found.
TEST_F(Login, AddressesMatchInEveryLetterCase) {
  seed("j\xc3\xb6rg@example.com", "operator");   // jörg
  seed("\xc3\x89mile@example.com", "operator");  // Émile, as stored before
  struct Case {
    std::string typed;
    int status;
  } cases[] = {
      {"J\xc3\x96RG@Example.COM", 303},   // JÖRG
      {"j\xc3\xb6rg@example.com", 303},   // jörg
      {"\xc3\x89MILE@EXAMPLE.COM", 303},  // ÉMILE: the stored form, lowered as then
  };
  for (const auto& c : cases) {
    Browser b(handler());
    EXPECT_EQ(signIn(b, c.typed).status, c.status) << c.typed;
  }
}

TEST_F(Login, AllowlistedAddressBehindTheProxyIsNotLimited) {
  seed("op@example.com", "operator");
  proxyConfig c = core_->proxies();
  c.loginAllowlist = parseIPOrCIDRList("203.0.113.0/24");
  core_->setProxyConfig(c);
  auto attempt = [&](const std::string& email, const std::string& password) {
    Browser b(handler());
    b.get("/login");
    http::Values f;
    f.set("email", email);
    f.set("password", password);
    return b.submit("/login", f, {{"X-Forwarded-For", "203.0.113.7"}}).status;
  };
  // The address itself is never limited ...
  for (int i = 0; i < 12; ++i) EXPECT_EQ(attempt("other" + std::to_string(i) + "@example.com", "wrong"), 200) << i;
  // ... but the account still is: the allowlist does not open it to
  // guessing, and the eleventh attempt fails even with the right password.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("op@example.com", "wrong"), 200) << i;
  EXPECT_EQ(attempt("op@example.com", kPassword), 429);
  // The same address connecting directly is limited (this one counts 11).
  for (int i = 0; i < 11; ++i) {
    Browser b(handler(), "203.0.113.7:4000");
    auto a = signIn(b, "x@example.com", "wrong");
    EXPECT_EQ(a.status, i < 10 ? 200 : 429) << i;
  }
}

TEST_F(Login, SecondFactorAtSignIn) {
  seed("owner@example.com", "owner");
  seed("admin@example.com", "admin");
  auto enrolled = seed("op2@example.com", "operator");
  storeTOTPSecret(enrolled, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  struct Case {
    std::string email, location;
    bool pending;
  };
  const Case cases[] = {
      {"owner@example.com", "/mfa/setup", true},
      {"admin@example.com", "/mfa/setup", true},
      // Whoever enrolled a factor is asked for it, also below admin.
      {"op2@example.com", "/mfa/verify", true},
  };
  for (const Case& c : cases) {
    Browser b(handler());
    auto a = signIn(b, c.email, kPassword, "/admin/jobs");
    EXPECT_EQ(a.status, 303) << c.email;
    EXPECT_EQ(a.location(), c.location) << c.email;  // the target is dropped
    EXPECT_EQ(b.get("/admin/jobs").location(), c.location) << c.email;
  }
}

TEST_F(Login, LogoutRevokesOnlyThisBrowser) {
  auto u = seed("op@example.com", "operator");
  Browser b(handler()), other(handler());
  ASSERT_EQ(signIn(b, "op@example.com").status, 303);
  ASSERT_EQ(signIn(other, "op@example.com").status, 303);
  b.get("/admin/password");
  auto a = b.submit("/logout", http::Values());
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location(), "/login?loggedout=1");
  const std::string cleared = a.set_cookie("pellomar_session");
  EXPECT_NE(cleared.find("pellomar_session=;"), std::string::npos) << cleared;
  EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos);
  EXPECT_NE(cleared.find("Expires=Thu, 01 Jan 1970 00:00:01 GMT"), std::string::npos) << cleared;
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM sessions WHERE revoked_at IS NOT NULL"), 1);
  EXPECT_EQ(other.get("/admin/jobs").status, 200);
  auto page = b.get("/login?loggedout=1");
  EXPECT_NE(page.body.find("Erfolgreich abgemeldet."), std::string::npos);

  // Without a session, with a forged one, twice: the same answer.
  for (const std::string& cookie : {std::string(), std::string("garbage"), std::string(43, 'A')}) {
    Browser x(handler());
    x.get("/login");
    if (!cookie.empty()) x.jar["pellomar_session"] = cookie;
    x.get("/login");
    EXPECT_EQ(x.submit("/logout", http::Values()).location(), "/login?loggedout=1") << cookie;
  }
  (void)u;
}

class ShortSessions : public IdentityServerTest {
 protected:
  config::Config config() override {
    config::Config c;
    c.SessionTTL = std::chrono::hours(24);
    return c;
  }
};

TEST_F(ShortSessions, LifetimeFollowsTheSetting) {
  seed("op@example.com", "operator");
  Browser b(handler());
  auto a = signIn(b, "op@example.com");
  EXPECT_NE(a.set_cookie("pellomar_session").find("Max-Age=86400"), std::string::npos);
  EXPECT_TRUE(*pool().query_value<bool>(
      ctx(), "SELECT abs(extract(epoch FROM expires_at - created_at) - 86400) < 60 FROM sessions"));
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT expires_at = idle_expires_at FROM sessions"));
}

// Input that no account can hold (a NUL byte, bytes that are no UTF-8) is
// a refused sign-in like any other, never a failure of the server.
TEST_F(Login, UnusableInputIsARefusedSignIn) {
  seed("op@example.com", "operator");
  const std::string nul("\0", 1);
  struct Case {
    std::string email, password;
    const char* audited;  // the reason recorded, or none
  };
  const Case cases[] = {
      {"op@example.com" + nul, kPassword, nullptr},
      {"op" + nul + "@example.com", kPassword, nullptr},
      {nul, kPassword, nullptr},
      {"op\xff@example.com", kPassword, nullptr},
      {"op@example.com\xc3", kPassword, nullptr},
      {"op@example.com", std::string(kPassword) + nul, "wrong_password"},
      {"op@example.com", nul + kPassword, "wrong_password"},
      {"op@example.com", "\xff\xfe", "wrong_password"},
  };
  for (const Case& c : cases) {
    const std::string what = http::query_escape(c.email) + " / " + http::query_escape(c.password);
    audits.clear();
    Browser b(handler());
    auto a = signIn(b, c.email, c.password);
    EXPECT_EQ(a.status, 200) << what;
    EXPECT_NE(a.body.find("Anmeldung nicht möglich."), std::string::npos) << what;
    EXPECT_EQ(b.jar.count("pellomar_session"), 0u) << what;
    if (c.audited == nullptr) {
      EXPECT_TRUE(audits.empty()) << what;
    } else {
      ASSERT_EQ(auditActions(), std::vector<std::string>{"login_failed"}) << what;
      EXPECT_EQ(std::get<std::string>(audits[0].details[0].second), c.audited) << what;
    }
  }
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM sessions"), 0);
}

TEST_F(Login, BadFormIs400) {
  Browser b(handler());
  b.get("/login");
  auto a = b.send("POST", "/login", "email=%zz", {});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Formular-Fehler.\n");
}

}  // namespace
}  // namespace pellomar::api
