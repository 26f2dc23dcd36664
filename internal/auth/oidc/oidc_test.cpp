// The relying party against the stand-in provider of test/support, and its
// pure rules (role resolution, claim paths, random values, diagnoses).
#include "internal/auth/oidc/oidc.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/url.hpp"
#include "test/support/oidc_provider.hpp"

namespace pellomar::auth::oidc {
namespace {

namespace http = platform::http;
using Fault = test::TestOIDCProvider::Fault;

// Among several mapped groups the role with the highest precedence wins: {"a", "b"} offers viewer
// and admin and gives admin.
TEST(ResolveRole, GroupsMappingsAndDefault) {
  // The "odd" entry maps to a name that is no console role, and it must count as no mapping: alone
  // it gives nullopt although the default is viewer, and beside "ops" it leaves operator to win.
  const std::map<std::string, std::string, std::less<>> m = {
      {"a", "viewer"}, {"b", "admin"}, {"ops", "operator"}, {"odd", "superuser"}, {"Audit", "auditor"}};
  struct Case {
    std::vector<std::string> groups;
    std::string defaultRole;
    std::optional<std::string> want;
  } cases[] = {
      {{"a", "b"}, "viewer", "admin"},
      {{"b", "a"}, "viewer", "admin"},  // order does not matter
      {{"c"}, "viewer", std::nullopt},  // groups without a mapping are refused, default or not
      {{}, "operator", "operator"},
      {{}, "", std::nullopt},
      {{}, "Owner", std::nullopt},  // not a known role
      {{"odd"}, "viewer", std::nullopt},
      {{"odd", "ops"}, "viewer", "operator"},
      {{"audit"}, "viewer", std::nullopt},  // names are case-sensitive
      {{"Audit", "Audit"}, "viewer", "auditor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRole(c.groups, m, c.defaultRole), c.want)
        << ::testing::PrintToString(c.groups) << " default " << c.defaultRole;
  }
}

// An absent claim is a success with an empty list, while a claim of the wrong shape is an error,
// so malformed groups are not mistaken for a user without groups.
TEST(ExtractGroups, ClaimPaths) {
  struct Case {
    std::string payload;
    std::string path;
    std::vector<std::string> want;
    std::string err;  // expected error text; "" for success
  } cases[] = {
      {R"({"groups":["a","b","a"]})", "groups", {"a", "b", "a"}, ""},
      {R"({"realm_access":{"roles":["x","y"]}})", "realm_access.roles", {"x", "y"}, ""},
      {R"({"sub":"1"})", "realm_access.roles", {}, ""},
      {R"({"realm_access":"x"})", "realm_access.roles", {}, "claim path \"realm_access.roles\" traverses a non-object"},
      {R"({"groups":"admins"})", "groups", {}, "groups claim \"groups\" is not an array (got string)"},
      {R"({"groups":{"a":1}})", "groups", {}, "groups claim \"groups\" is not an array (got map[string]interface {})"},
      {R"({"groups":["a",1]})", "groups", {}, "groups claim \"groups\" is not an array of strings"},
      {R"({"":{"g":["e"]}})", ".g", {"e"}, ""},  // an empty segment is an empty key
      {"", "groups", {}, "oidc: claims not set"},
  };
  for (const auto& c : cases) {
    auto got = extractGroups(IDToken{c.payload}, c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.payload << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.payload;
    } else {
      ASSERT_FALSE(got.ok()) << c.payload;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(RandomValues, Base64URLOf32BytesAndTheRFC7636Challenge) {
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one more for
  // the last 4 bits, so 43, and the shape leaves no room for "=" padding.
  const std::regex shape("[A-Za-z0-9_-]{43}");
  for (auto gen : {&GenerateCodeVerifier, &GenerateNonce, &GenerateState}) {
    auto v = gen(platform::crypto::system_random());
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(std::regex_match(*v, shape)) << *v;
  }
  // RFC 7636, appendix B.
  EXPECT_EQ(codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // Every fill fails, which lets the three generators show that they pass the error on under their
  // own prefix instead of returning a value made from an unfilled buffer.
  struct failing final : platform::crypto::RandomSource {
    Status fill(void*, size_t) override { return errorf("no entropy"); }
  } broken;
  EXPECT_EQ(GenerateState(broken).error().message(), "generate state: no entropy");
  EXPECT_EQ(GenerateNonce(broken).error().message(), "generate nonce: no entropy");
  EXPECT_EQ(GenerateCodeVerifier(broken).error().message(), "generate pkce verifier: no entropy");
}

TEST(SecureIssuerURL, HTTPSOrLoopback) {
  for (const char* ok : {"https://idp.example", "http://localhost:8080/realms/a", "http://127.0.0.1:9/x",
                         "http://[::1]:80", "http://LOCALHOST"}) {
    EXPECT_TRUE(secureIssuerURL(ok)) << ok;
  }
  for (const char* bad : {"ftp://idp.example", "http://idp.example", "http://10.0.0.1", "http://localhost.evil.example",
                          "http://127.0.0.1.evil.example", "HTTPS://idp.example", "https://", ""}) {
    EXPECT_FALSE(secureIssuerURL(bad)) << bad;
  }
}

// A relying party over the stand-in provider.
class AgainstProvider : public ::testing::Test {
 protected:
  Context ctx() { return Context::background(); }
  // Scopes and the groups claim stay empty, so these tests also run on the defaults: the sign-in
  // test expects "openid profile email", and the groups are read from "groups".
  ProviderSettings settings() {
    return {idp.issuer(), idp.clientID(), idp.clientSecret(), "http://console.test/login/oidc/callback", {}, ""};
  }
  // The browser's trip to the authorisation endpoint: the query of the
  // redirect back.
  http::Values authorize(const std::string& url) {
    http::Client c;
    // The client has to hand back the 302 itself: the code and state are read from its Location
    // header, and following the redirect would lose them.
    auto resp = c.send(ctx(), {.url = url});
    EXPECT_TRUE(resp.ok());
    if (!resp.ok()) return {};
    EXPECT_EQ(resp->status, 302) << resp->body;
    const std::string loc(resp->headers.get("Location"));
    // Without a "?" find gives npos, and npos + 1 wraps to 0, so the whole string is parsed
    // instead of substr throwing.
    return http::parse_query(loc.substr(loc.find('?') + 1));
  }
  // A whole sign-in up to the exchange.
  Result<Token> signIn(const Provider& p) {
    // Exchange needs the nonce and the CodeVerifier of this very request: the provider holds the
    // code against the challenge sent here, and the ID token's nonce is compared with the expected
    // one.
    auto req = p.AuthCodeURL("state-1", "nonce-1");
    if (!req.ok()) return req.error();
    http::Values back = authorize(req->URL);
    EXPECT_EQ(back.get("state"), "state-1");
    return p.Exchange(ctx(), back.get("code"), req->CodeVerifier, "nonce-1");
  }

  // gtest builds a new fixture for each test, so faults set on the provider and the facility's
  // caches do not carry over from one test to the next.
  test::TestOIDCProvider idp{"console", "s3cret"};
  Facility facility{{}};
};

TEST_F(AgainstProvider, SignInYieldsTheClaims) {
  idp.setUser({.sub = "u-7",
               .email = "A@Example.com",
               .emailVerified = true,
               .name = "Ann",
               .preferredUsername = "ann",
               .groups = std::vector<std::string>{"ops", "dev"}});
  auto p = NewProvider(ctx(), settings(), facility);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // This request is only inspected and never sent to the provider; its verifier serves below as
  // the wrong one.
  auto req = p->AuthCodeURL("st", "nc");
  ASSERT_TRUE(req.ok());
  const http::Values q = http::parse_query(req->URL.substr(req->URL.find('?') + 1));
  EXPECT_EQ(q.get("scope"), "openid profile email");
  EXPECT_EQ(q.get("code_challenge"), codeChallengeS256(req->CodeVerifier));
  EXPECT_EQ(q.get("code_challenge_method"), "S256");
  EXPECT_EQ(q.get("redirect_uri"), "http://console.test/login/oidc/callback");

  auto t = signIn(*p);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->Claims.Subject, "u-7");
  EXPECT_EQ(t->Claims.Email, "A@Example.com");
  EXPECT_TRUE(t->Claims.EmailVerified);
  EXPECT_EQ(t->Claims.Name, "Ann");
  EXPECT_EQ(t->Claims.PreferredUsername, "ann");
  EXPECT_EQ(t->Claims.Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_FALSE(t->AccessToken.empty());

  // A code is good once, and only with its own verifier.
  auto again = p->AuthCodeURL("s2", "n2");
  ASSERT_TRUE(again.ok());
  const http::Values back = authorize(again->URL);
  // The code belongs to the challenge of `again`, while the verifier comes from the first request,
  // so the provider refuses the pair and its answer surfaces as ErrTokenEndpoint.
  auto wrong = p->Exchange(ctx(), back.get("code"), req->CodeVerifier, "n2");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(is(wrong.error(), ErrTokenEndpoint)) << wrong.error().message();
}

// Every refusal must come out as an error, not as a Token with the doubtful part left out: a
// groups claim of the wrong type stops the sign-in just as a bad signature does.
TEST_F(AgainstProvider, FaultyTokensAreRefused) {
  struct Case {
    Fault fault;
    std::string want;  // the start of the error
  } cases[] = {
      {Fault::OtherNonce, "oidc: nonce mismatch"},
      {Fault::AlgNone, "oidc: verify id_token: unsupported alg \"none\""},
      {Fault::HS256, "oidc: verify id_token: unsupported alg \"HS256\""},
      {Fault::Expired, "oidc: verify id_token: token is expired"},
      {Fault::OtherAudience, "oidc: verify id_token: expected audience \"console\""},
      {Fault::GroupsString, "oidc: groups claim: groups claim \"groups\" is not an array (got string)"},
      {Fault::EmailVerifiedString, "oidc: decode claims: email_verified is a string, not a boolean"},
      {Fault::UnpublishedKey, "oidc: verify id_token: invalid signature"},
      {Fault::NoIDToken, "oidc: id_token missing from token response"},
      {Fault::OtherParty, "oidc: verify id_token: authorized party \"reporting\" is not the client \"console\""},
  };
  auto p = NewProvider(ctx(), settings(), facility);
  ASSERT_TRUE(p.ok()) << p.error().message();
  for (const auto& c : cases) {
    idp.setFault(c.fault);
    auto t = signIn(*p);
    ASSERT_FALSE(t.ok()) << c.want;
    // Only the beginning is compared: substr cuts the message to the length of want, so details
    // after the fixed part may differ, while a message shorter than want still fails.
    EXPECT_EQ(t.error().message().substr(0, c.want.size()), c.want) << t.error().message();
  }
}

TEST_F(AgainstProvider, CachesDiscoveryAndRefetchesKeysForANewKid) {
  // The provider dates its tokens by the real clock; the cache ages by this one.
  platform::base::FakeClock clock(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  Facility f({.clock = &clock});
  auto p = NewProvider(ctx(), settings(), f);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(signIn(*p).ok());
  // The second NewProvider is answered from the cache, so two providers and one sign-in cost one
  // discovery request and one key set request.
  ASSERT_TRUE(NewProvider(ctx(), settings(), f).ok());
  EXPECT_EQ(idp.discoveryRequests(), 1);
  EXPECT_EQ(idp.keySetRequests(), 1);

  // A rotated key is fetched at once on its first token...
  clock.advance(std::chrono::minutes(2));
  idp.rotateKey();
  auto t = signIn(*p);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(idp.keySetRequests(), 2);
  // ...but a token under a key that is not published asks at most once a
  // minute.
  idp.setFault(Fault::UnpublishedKey);
  // The clock has stood still since the last fetch, so both tokens fall into the same minute and
  // are refused without another request.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(signIn(*p).ok());
  EXPECT_EQ(idp.keySetRequests(), 2);

  // The discovery document is now 2 + 6 = 8 minutes old, past its five, so it is fetched again.
  clock.advance(std::chrono::minutes(6));
  ASSERT_TRUE(NewProvider(ctx(), settings(), f).ok());
  EXPECT_EQ(idp.discoveryRequests(), 2);
}

TEST_F(AgainstProvider, BasicRefusedFallsBackToFormParameters) {
  idp.setRefuseBasic(true);
  auto p = NewProvider(ctx(), settings(), facility);
  ASSERT_TRUE(p.ok());
  auto t = signIn(*p);
  ASSERT_TRUE(t.ok()) << t.error().message();
}

TEST_F(AgainstProvider, DiscoveryRules) {
  ProviderSettings s = settings();
  s.Issuer += "/";  // the document names it without the slash
  auto p = NewProvider(ctx(), s, facility);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind(strf("oidc: discover %q: issuer did not match", s.Issuer), 0), 0u)
      << p.error().message();

  // Endpoints that the document names must be as safe as the issuer.
  idp.setAdvertisedTokenEndpoint("http://idp.example/token");
  Facility fresh({});  // nothing cached
  auto plain = NewProvider(ctx(), settings(), fresh);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            strf("oidc: discover %q: endpoint http://idp.example/token is not https", idp.issuer()));
  idp.setAdvertisedTokenEndpoint("");

  for (auto [field, want] : {std::pair<int, const char*>{0, "oidc: issuer is required"},
                             {1, "oidc: client_id is required"},
                             {2, "oidc: redirect_url is required"}}) {
    // Blanks one field at a time while the others stay valid. The issuer gets two spaces rather
    // than nothing, which shows that white space alone counts as missing.
    ProviderSettings bad = settings();
    (field == 0 ? bad.Issuer : field == 1 ? bad.ClientID : bad.RedirectURL) = field == 0 ? "  " : "";
    EXPECT_EQ(NewProvider(ctx(), bad, facility).error().message(), want);
  }
}

// OK tells that discovery worked, not that the credentials are good: a wrong secret still gives OK
// with CredentialsChecked true, and the verdict stands in the message. CredentialsChecked is false
// when there was no verdict, as when no secret is set or the provider denies this client the
// grant.
TEST_F(AgainstProvider, ConnectionTest) {
  struct Case {
    std::string issuer, clientID, secret;
    test::TestOIDCProvider::ClientCredentials cc;
    ConnectionTestResult want;
  };
  using CC = test::TestOIDCProvider::ClientCredentials;
  const std::string iss = idp.issuer();
  const std::string discoveryFailed =
      "Discovery fehlgeschlagen: Issuer-URL, Netzwerk und IdP-Konfiguration prüfen; die Ursache steht im Protokoll "
      "der Konsole.";
  const Case cases[] = {
      {iss,
       "console",
       "s3cret",
       CC::Allow,
       {true, "", "Verbindung erfolgreich: Discovery erreichbar, Client-ID/Client-Secret akzeptiert.", true}},
      {iss,
       "console",
       "wrong",
       CC::Allow,
       {true, "", "Discovery erfolgreich. Zugangsdaten abgelehnt (invalid_client): Client-ID/Client-Secret prüfen.",
        true}},
      {iss,
       "console",
       "s3cret",
       CC::UnauthorizedClient,
       {true, "",
        "Discovery erfolgreich. Zugangsdaten konnten nicht separat geprüft werden (IdP erlaubt für diesen Client "
        "keinen Client-Credentials-Grant).",
        false}},
      {iss,
       "console",
       "",
       CC::Allow,
       {true, "", "Discovery erfolgreich. Kein Client-Secret hinterlegt, Zugangsdaten wurden nicht separat geprüft.",
        false}},
      {" ", "console", "", CC::Allow, {false, "config", "Issuer-URL fehlt.", false}},
      {iss, " ", "", CC::Allow, {false, "config", "Client-ID fehlt.", false}},
      {"ftp://idp.example",
       "console",
       "",
       CC::Allow,
       {false, "config", "Issuer-URL muss mit https:// beginnen (http nur für localhost).", false}},
      {"http://idp.example",
       "console",
       "",
       CC::Allow,
       {false, "config", "Issuer-URL muss mit https:// beginnen (http nur für localhost).", false}},
      {"http://127.0.0.1:1", "console", "", CC::Allow, {false, "discovery", discoveryFailed, false}},
      {iss + "/nope", "console", "", CC::Allow, {false, "discovery", discoveryFailed, false}},
  };
  for (const auto& c : cases) {
    idp.setClientCredentials(c.cc);
    // The redirect URL is left empty: NewProvider refuses that, while the connection test has to
    // work without it.
    const auto got = TestConnection(ctx(), {c.issuer, c.clientID, c.secret, "", {}, ""}, facility);
    EXPECT_EQ(got.OK, c.want.OK) << c.want.Message;
    EXPECT_EQ(got.Stage, c.want.Stage) << c.want.Message;
    EXPECT_EQ(got.Message, c.want.Message);
    EXPECT_EQ(got.CredentialsChecked, c.want.CredentialsChecked) << c.want.Message;
  }
}

}  // namespace
}  // namespace pellomar::auth::oidc
