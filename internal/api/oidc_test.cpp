// Sign-in through an OpenID provider and the provider's settings page,
// through the console's real routes against the stand-in provider of
// test/support on a loopback port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/api/oidc/oidc_routes.hpp"
#include "internal/api/server_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "test/support/oidc_provider.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using Fault = test::TestOIDCProvider::Fault;

using testing::kPublicURL;
// Drives the OIDC routes the way a browser would, against a local provider whose answers the tests
// control. The fixture seeds an admin; configure stores the provider through the settings page,
// and toProviderAndBack plays the round trip up to the callback, which each test then sends
// itself. Besides status and text, the tests check the audit rows, the stored columns and the
// cookie jar, since a refusal must also leave no session behind.
constexpr std::string_view kExpired = "OIDC-Anmeldung abgelaufen oder ungültig. Bitte erneut anmelden.";

// The settings in config() depend on airGap_, so a derived fixture has to set that flag before
// calling this SetUp, as OIDCAirGap does.
class OIDCSignIn : public testing::ConsoleTest {
 protected:
  config::Config config() override {
    config::Config c = ConsoleTest::config();
    // A fixed public URL gives the callback address a known prefix, which toProviderAndBack checks
    // and cuts off.
    c.PublicURL = std::string(kPublicURL);
    c.AirGap = airGap_;
    return c;
  }
  void SetUp() override {
    ConsoleTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // seeding would go on with a half-built console.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
  }

  // The settings form as the page posts it.
  http::Values form(const std::string& issuer, const std::string& secret, const std::string& role = "viewer") {
    http::Values f;
    f.set("issuer", issuer);
    f.set("client_id", idp.clientID());
    f.set("client_secret", secret);
    f.set("scopes", "");
    f.set("groups_claim", "");
    f.set("default_role", role);
    // Lets people the console has not seen before get an account on their first sign-in, which the
    // sign-in tests rely on.
    f.set("auto_provision", "on");
    return f;
  }
  Browser adminBrowser() {
    Browser b = signedIn(routes_, admin);
    // Loads the settings page before any post, as a browser would; the tests repeat this before
    // further submits.
    b.get("/admin/idp");
    return b;
  }
  // Stores the stand-in as the tenant's provider, with `mappings`.
  void configure(const std::map<std::string, std::string>& mappings = {}) {
    Browser b = adminBrowser();
    // A fatal assertion here ends configure but not the calling test, which then carries on
    // without a provider.
    ASSERT_EQ(b.submit("/admin/idp", form(idp.issuer(), idp.clientSecret())).status, 303);
    for (const auto& [g, role] : mappings) {
      b.get("/admin/idp");
      http::Values f;
      f.set("group_name", g);
      f.set("role", role);
      ASSERT_EQ(b.submit("/admin/idp/mappings", f).status, 303);
    }
  }

  // The browser's trip through the provider: the callback target it is
  // sent back with, "" when the start did not redirect there.
  std::string toProviderAndBack(Browser& b) {
    const Answer start = b.get("/login/oidc");
    EXPECT_EQ(start.status, 302) << start.body;
    if (start.status != 302) return "";
    http::Client client;
    // Plays the browser's visit to the provider. The redirect must not be followed, because its
    // Location is what the test needs and the public URL is not really served.
    auto resp = client.send(Context::background(), {.url = start.location()});
    EXPECT_TRUE(resp.ok());
    if (!resp.ok()) return "";
    EXPECT_EQ(resp->status, 302) << resp->body;
    const std::string back(resp->headers.get("Location"));
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(back.rfind(std::string(kPublicURL) + "/login/oidc/callback?", 0), 0u) << back;
    // Leaves path and query, such as "/login/oidc/callback?...", because the test browser calls
    // the routes directly and needs no host.
    return back.substr(kPublicURL.size());
  }

  // Reads the events of the admin's tenant, oldest first, so back() is the latest one. A failed
  // query is reported and gives an empty list.
  std::vector<nlohmann::json> audit(const std::string& action) {
    auto rows =
        pool().query(ctx(), "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = $2 ORDER BY id",
                     admin.tenant, action);
    EXPECT_TRUE(rows.ok());
    std::vector<nlohmann::json> out;
    for (int i = 0; rows.ok() && i < rows->size(); ++i)
      out.push_back(nlohmann::json::parse(*rows->get<std::string>(i, 0)));
    return out;
  }

  bool airGap_ = false;
  // A member, so the provider exists before SetUp runs and its issuer address can be used in forms
  // right away.
  test::TestOIDCProvider idp{"console", "s3cret"};
  authifadapter::testing::SeededUser admin;
};

TEST_F(OIDCSignIn, SettingsPageSavesTestsAndNeverShowsTheSecret) {
  Browser b = adminBrowser();
  // The last three fields of a form have defaults that would pass, so each case is refused for the
  // one value it changes. "owner" and "Owner" get different texts: the first is a known role that
  // is not permitted here, the second is no role at all, as names are compared with their case.
  struct Case {
    http::Values form;
    std::string error;
  } refused[] = {
      {form("ftp://idp.example", "x"), "Issuer-URL muss mit https:// beginnen (http nur für localhost)."},
      {form("http://idp.example", "x"), "Issuer-URL muss mit https:// beginnen (http nur für localhost)."},
      {form(idp.issuer(), "x", "owner"), "Owner ist als Standardrolle nicht zulässig."},
      {form(idp.issuer(), "x", "Owner"), "Unbekannte Standardrolle ausgewählt."},
      {form(" ", "x"), "Issuer-URL fehlt."},
  };
  for (const auto& c : refused) {
    b.get("/admin/idp");
    const Answer a = b.submit("/admin/idp", c.form);
    EXPECT_EQ(a.status, 200) << c.error;
    EXPECT_NE(a.body.find("Speichern fehlgeschlagen: " + c.error), std::string::npos) << c.error;
  }
  // None of the refused forms may have left a row behind.
  EXPECT_FALSE(pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM idp_configs").value() > 0);

  b.get("/admin/idp");
  ASSERT_EQ(b.submit("/admin/idp", form(idp.issuer(), idp.clientSecret())).location(), "/admin/idp?success=saved");
  const std::string stored = *pool().query_value<std::string>(ctx(), "SELECT client_secret FROM idp_configs");
  // The column must not contain the secret in readable form.
  EXPECT_EQ(stored.find(idp.clientSecret()), std::string::npos) << stored;
  const Answer page = b.get("/admin/idp?success=saved");
  EXPECT_NE(page.body.find("IdP-Konfiguration wurde gespeichert."), std::string::npos);
  EXPECT_NE(page.body.find("Ein Secret ist bereits hinterlegt."), std::string::npos);
  EXPECT_EQ(page.body.find(idp.clientSecret()), std::string::npos);
  // The stored form of the secret must stay off the page as well, not just the readable one.
  EXPECT_EQ(page.body.find(stored), std::string::npos);
  EXPECT_EQ(audit("idp_config_saved").size(), 1u);

  // The test button, with the stored secret and with a wrong one.
  const Answer ok = b.submit("/admin/idp/test", form(idp.issuer(), ""));
  EXPECT_NE(ok.body.find("banner--ok\" role=\"status\">Verbindung erfolgreich: Discovery erreichbar, "
                         "Client-ID/Client-Secret akzeptiert."),
            std::string::npos)
      << ok.body;
  const Answer wrong = b.submit("/admin/idp/test", form(idp.issuer(), "wrong"));
  EXPECT_NE(wrong.body.find("Discovery erfolgreich. Zugangsdaten abgelehnt (invalid_client): "
                            "Client-ID/Client-Secret prüfen."),
            std::string::npos);
  const auto tests = audit("idp_connection_test");
  ASSERT_EQ(tests.size(), 2u);
  // The provider did judge the credentials, so they count as checked even though it rejected them.
  EXPECT_EQ(tests[1]["credentials_checked"], true);
  // Searches the whole event, not one field, so the tested secret cannot slip in under another
  // name. For this to work the event's own texts must not contain the word "wrong".
  EXPECT_EQ(tests[1].dump().find("wrong"), std::string::npos) << "the tested secret reached the trail";
}

// A connection test that fails must not say how: a refused connection, a
// peer that speaks another protocol and an HTTP server answering with an
// error or with an empty 200 would tell the tenant which ports of the
// console's host are open, whether it names them as the issuer or the
// issuer's document names them as its token endpoint. The console's log
// keeps the cause.
TEST_F(OIDCSignIn, AFailedConnectionTestReadsTheSameWhateverTheTargetAnswered) {
  Browser b = adminBrowser();
  // Two HTTP servers that answer but are no identity provider, one with an error and one with an
  // empty success.
  test::HTTPReceiver failing, answering;
  failing.answer(500);  // answering: 200 with no body to every request
  // The test database's port stands for a peer that is open but does not speak HTTP. The variable
  // must be set, or the test stops here.
  const char* pgPort = std::getenv("PELLOMAR_TEST_PG_PORT");
  ASSERT_NE(pgPort, nullptr);
  const auto port = [](const test::HTTPReceiver& rx) { return rx.url().substr(rx.url().rfind(':') + 1); };
  // One port per kind of target: port 1, where nothing is expected to listen, then the database,
  // the failing server and the empty one.
  const std::string ports[] = {"1", pgPort, port(failing), port(answering)};
  const auto banner = [](const Answer& a) {
    EXPECT_EQ(a.status, 200);
    return testing::find(a.body, R"((<div class="banner banner--[a-z]+" role="[a-z]+">[^<]*</div>))");
  };
  platform::base::testing::LogCapture log;
  // Sets collapse equal banners, so one element after the loop means every target read the same,
  // and any difference shows up as a second element.
  std::set<std::string> discovery, credentials;
  for (const std::string& p : ports) {
    SCOPED_TRACE(p);
    const std::string target = "http://127.0.0.1:" + p;
    discovery.insert(banner(b.submit("/admin/idp/test", form(target, "s3cret"))));
    // Here discovery succeeds at the real test provider and the credential check is sent to the
    // target, which is the second way a tenant could point the console at a port.
    idp.setAdvertisedTokenEndpoint(target + "/token");
    credentials.insert(banner(b.submit("/admin/idp/test", form(idp.issuer(), "s3cret"))));
  }
  idp.setAdvertisedTokenEndpoint("");
  EXPECT_EQ(discovery, std::set<std::string>{
                           R"(<div class="banner banner--danger" role="alert">Verbindungstest fehlgeschlagen: )"
                           "Discovery fehlgeschlagen: Issuer-URL, Netzwerk und IdP-Konfiguration prüfen; die Ursache "
                           "steht im Protokoll der Konsole.</div>"});
  EXPECT_EQ(credentials, std::set<std::string>{
                             R"(<div class="banner banner--warn" role="status">Discovery erfolgreich. Zugangsdaten )"
                             "konnten nicht separat geprüft werden (Testabruf fehlgeschlagen; die Ursache steht im "
                             "Protokoll der Konsole).</div>"});
  // The audit trail, which the tenant reads, keeps what the page showed.
  std::set<std::string> audited;
  for (const nlohmann::json& e : audit("idp_connection_test")) audited.insert(e["message"].get<std::string>());
  // Eight tests ran, two per port, and they may leave just two different messages: one for failed
  // discovery and one for the failed credential check.
  EXPECT_EQ(audited.size(), 2u);
  size_t logged = 0;
  for (const std::string& line : log.lines()) logged += line.find("[idp] connection test of") != std::string::npos;
  // The log does record each test: four ports times two kinds gives eight lines.
  EXPECT_EQ(logged, 2 * std::size(ports));
}

TEST_F(OIDCSignIn, MappingsFollowTheOwnerRule) {
  Browser b = adminBrowser();
  // Without a stored provider configuration there is nothing to attach a mapping to, so this first
  // post is refused; configure then stores both.
  http::Values f;
  f.set("group_name", "ops");
  f.set("role", "operator");
  EXPECT_NE(b.submit("/admin/idp/mappings", f)
                .body.find("Zuordnung konnte nicht gespeichert werden: zuerst die IdP-Konfiguration speichern."),
            std::string::npos);
  configure({{"ops", "operator"}});
  b.get("/admin/idp");
  f.set("group_name", "root");
  // The admin and the owner post the same form below, so the different outcome comes from the role
  // of the person posting.
  f.set("role", "owner");
  EXPECT_NE(
      b.submit("/admin/idp/mappings", f)
          .body.find("Zuordnung konnte nicht gespeichert werden: Nur ein Owner darf Gruppen der Owner-Rolle zuordnen."),
      std::string::npos);
  // Seeded into the admin's tenant, so both people work on the same configuration and mappings.
  auto owner = *authifadapter::testing::seedUser(pool(), ctx(), "owner@example.com", testing::testPasswordHash(),
                                                 "owner", admin.tenant);
  Browser o = signedIn(routes_, owner);
  o.get("/admin/idp");
  EXPECT_EQ(o.submit("/admin/idp/mappings", f).status, 303);

  auto id =
      pool().query_value<std::string>(ctx(), "SELECT id::text FROM group_role_mappings WHERE group_name = 'root'");
  ASSERT_TRUE(id.ok());
  http::Values del;
  del.set("mapping_id", *id);
  // Removing an owner mapping is restricted like adding one: an admin is refused even with a valid
  // ID.
  EXPECT_NE(b.submit("/admin/idp/mappings/delete", del).body.find("Nur ein Owner darf"), std::string::npos);
  b.get("/admin/idp");
  del.set("mapping_id", "not-a-uuid");
  const Answer bad = b.submit("/admin/idp/mappings/delete", del);
  // An ID that is not a UUID is answered with a plain 400 instead of the settings page.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.text(), "Ungültige Zuordnung.");
  o.get("/admin/idp");
  del.set("mapping_id", *id);
  EXPECT_EQ(o.submit("/admin/idp/mappings/delete", del).location(), "/admin/idp?success=mapping_deleted");
}

// Checks that a return works once and that it does not depend on the node which started the
// sign-in.
TEST_F(OIDCSignIn, ViewerSignsInOnceAndAnotherNodeTakesTheReturn) {
  configure();
  Browser login(routes_);
  EXPECT_NE(login.get("/login").body.find("Mit OIDC anmelden"), std::string::npos);

  Browser b(routes_);
  const std::string back = toProviderAndBack(b);
  // The jar has to be copied before the callback, because a successful return deletes the state
  // cookie from the first browser.
  Browser replay(routes_);
  replay.jar = b.jar;  // the state cookie as it was before the return
  const Answer done = b.get(back);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location(), "/admin/dashboard");
  EXPECT_TRUE(b.jar.count("pellomar_session"));
  EXPECT_FALSE(b.jar.count(std::string(kOIDCStateCookie)));
  const auto success = audit("oidc_login_success");
  ASSERT_EQ(success.size(), 1u);
  // The event carries a hash of the address, so the trail can be matched to a person without
  // showing the address itself.
  EXPECT_EQ(success[0]["email_hash"], emailHash("person@example.com"));
  EXPECT_EQ(success[0]["role"], "viewer");
  EXPECT_EQ(success[0]["mfa_pending"], false);
  EXPECT_NE(done.set_cookie(kOIDCStateCookie).find("Max-Age=0"), std::string::npos);

  // The same return again: the pending sign-in is used up.
  const Answer replayed = replay.get(back);
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(replayed.text(), kExpired);
  EXPECT_FALSE(replay.jar.count("pellomar_session"));

  // A second node on the same database finishes a sign-in the first began.
  auto second = Server::NewServer(pool(), config(), configDir_, build());
  ASSERT_TRUE(second.ok());
  Browser onFirst(routes_);
  const std::string back3 = toProviderAndBack(onFirst);
  Browser onSecond((*second)->Routes());
  // The state cookie must travel with the callback, as it would if a load balancer moved the
  // browser to another node.
  onSecond.jar = onFirst.jar;
  const Answer other = onSecond.get(back3);
  EXPECT_EQ(other.status, 303) << other.body;
  EXPECT_TRUE(onSecond.jar.count("pellomar_session"));
}

TEST_F(OIDCSignIn, AnAdminOfTheProviderOwesASecondFactor) {
  configure({{"boss", "admin"}});
  // The mixed-case address is deliberate: the last check expects it stored in lower case.
  idp.setUser({.sub = "adm-1", .email = "Boss@Example.com", .groups = std::vector<std::string>{"boss"}});
  Browser b(routes_);
  const Answer done = b.get(toProviderAndBack(b));
  ASSERT_EQ(done.status, 303) << done.body;
  // The session is made, but the browser goes to the second-factor setup instead of the dashboard,
  // because this new admin has none yet.
  EXPECT_EQ(done.location(), "/mfa/setup");
  const auto success = audit("oidc_login_success");
  ASSERT_EQ(success.size(), 1u);
  // The role comes from the "boss" mapping and not from the form's default, "viewer".
  EXPECT_EQ(success[0]["role"], "admin");
  EXPECT_EQ(success[0]["mfa_pending"], true);
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT email FROM users WHERE idp_subject = 'adm-1'"),
            "boss@example.com");
}

// A stored second factor that does not open locks the account here too:
// the provider's word is no second factor, and no session is made.
TEST_F(OIDCSignIn, AFactorThatDoesNotOpenRefusesTheSignIn) {
  configure();
  Browser first(routes_);
  // This first sign-in creates the account, so there is a row for the update below to change.
  ASSERT_EQ(first.get(toProviderAndBack(first)).location(), "/admin/dashboard");
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE users SET mfa_secret = 'sb1:x' WHERE email = 'person@example.com'").ok());
  Browser b(routes_);
  const Answer done = b.get(toProviderAndBack(b));
  EXPECT_EQ(done.status, 403);
  EXPECT_EQ(done.text(), kSecondFactorLockedMessage);
  EXPECT_FALSE(b.jar.count("pellomar_session"));
  // The one event is from the first sign-in; the refused one adds none.
  EXPECT_EQ(audit("oidc_login_success").size(), 1u);
}

TEST_F(OIDCSignIn, RefusedSignIns) {
  configure({{"ops", "operator"}});
  // The cases share one provider and run in order, so settings carry over: the third resets the
  // fault set by the second, and the fourth depends on that reset.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string body;
    std::string reason;  // the audit's reason; "" for none
  } cases[] = {
      {"provider refuses", [&] { idp.setDenyNext(true); }, 400, "Autorisierungscode fehlt. Bitte erneut anmelden.", ""},
      {"faulty token", [&] { idp.setFault(Fault::OtherNonce); }, 403, "Anmeldung über OIDC nicht möglich.",
       "token_exchange_failed"},
      {"groups without role",
       [&] {
         idp.setFault(Fault::None);
         idp.setUser({.sub = "dev-1", .email = "dev@example.com", .groups = std::vector<std::string>{"devs"}});
       },
       403, "Ihren Gruppen ist keine Rolle zugeordnet.", "role_denied"},
      {"e-mail of another account",
       [&] { idp.setUser({.sub = "imposter", .email = "ADMIN@example.com", .emailVerified = false}); }, 403,
       "Die E-Mail-Adresse ist bereits einem anderen Konto zugeordnet.", "email_conflict"},
  };
  for (const auto& c : cases) {
    c.arrange();
    Browser b(routes_);
    const std::string back = toProviderAndBack(b);
    Browser replay(routes_);
    // Copied before the callback, so that the second return below still holds the state cookie.
    replay.jar = b.jar;
    const Answer a = b.get(back);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.text(), c.body) << c.name;
    EXPECT_FALSE(b.jar.count("pellomar_session")) << c.name;
    // Whatever the outcome, the state cannot be used a second time.
    EXPECT_EQ(replay.get(back).text(), kExpired) << c.name;
    if (!c.reason.empty()) {
      const auto failed = audit("oidc_login_failed");
      ASSERT_FALSE(failed.empty()) << c.name;
      // Events add up over the cases, so the latest one belongs to the case just run.
      EXPECT_EQ(failed.back()["reason"], c.reason) << c.name;
    }
  }
  // A cookie that names no state, or a state of another sign-in.
  Browser b(routes_);
  // The values are one without a separator, one with an empty state, and one that is well formed
  // and even matches the state in the query but was not issued by any start.
  for (const char* value : {"nodot", ".nonce", "other.nonce"}) {
    b.jar[std::string(kOIDCStateCookie)] = value;
    EXPECT_EQ(b.get("/login/oidc/callback?state=other&code=x").text(), kExpired) << value;
  }
}

TEST_F(OIDCSignIn, StartsAreLimitedPerAddress) {
  Browser none(routes_);
  // Checks the unconfigured answer from the default address, so this start does not count against
  // the address used below.
  const Answer unconfigured = none.get("/login/oidc");
  EXPECT_EQ(unconfigured.status, 503);
  EXPECT_EQ(unconfigured.text(), "OIDC-SSO ist nicht konfiguriert.");
  configure();
  Browser b(routes_, "198.51.100.7:4000");
  int limited = 0;
  // Adds one for each 429. Thirty starts must pass and the thirty-first is refused, which pins the
  // limit at exactly 30.
  for (int i = 0; i < 30; ++i) limited += b.get("/login/oidc").status == 429;
  EXPECT_EQ(limited, 0);
  const Answer over = b.get("/login/oidc");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.text(), "Zu viele Anmeldeversuche. Bitte später erneut versuchen.");
  // Another address still gets its redirect at that moment, so the count is kept per client and
  // not for the console as a whole.
  EXPECT_EQ(Browser(routes_, "198.51.100.8:4000").get("/login/oidc").status, 302);
}

// The flag is set before the inherited SetUp, because that is when the console's configuration is
// put together.
class OIDCAirGap : public OIDCSignIn {
 protected:
  void SetUp() override {
    airGap_ = true;
    OIDCSignIn::SetUp();
  }
};

TEST_F(OIDCAirGap, NothingOfSSORuns) {
  // The row is inserted directly, since the settings page is closed in this mode. With a provider
  // present, the refusals below cannot come from a missing configuration.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO idp_configs (tenant_id, issuer, client_id, client_secret) "
                               "VALUES ($1, $2, 'console', '')",
                               admin.tenant, idp.issuer())
                  .ok());
  EXPECT_EQ(Browser(routes_).get("/login").body.find("Mit OIDC anmelden"), std::string::npos);
  for (const char* path : {"/admin/idp", "/login/oidc", "/login/oidc/callback?state=a&code=b"}) {
    // Uses a signed-in admin, so the 503 on the settings page is the air gap speaking and not a
    // missing session.
    const Answer a = signedIn(routes_, admin).get(path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.text(), "SSO/IdP ist im Air-Gap-Modus nicht verfügbar.") << path;
  }
  // The provider was listening the whole time, so a count of zero shows that the console made no
  // discovery call.
  EXPECT_EQ(idp.discoveryRequests(), 0);
}

}  // namespace
}  // namespace pellomar::api
