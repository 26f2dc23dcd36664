// Sign-in through a SAML identity provider, the service-provider metadata
// and the provider's settings page, through the console's real routes
// against the stand-in provider of test/support on a loopback port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/oidc/saml_routes.hpp"
#include "internal/api/server_testing.hpp"
#include "internal/api/shell/branding_testing.hpp"
#include "internal/authifadapter/saml_store.hpp"
#include "test/support/saml_idp.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using SAMLFault = test::TestSAMLIdP::Fault;

using testing::kPublicURL;
// These texts are compared with the whole answer. They stay general on purpose of the page: the
// exact reason for a refusal is looked up in the audit log instead.
constexpr std::string_view kUnknownRequest = "SAML-Request abgelaufen oder unbekannt.";
constexpr std::string_view kNotVerified = "SAML-Antwort konnte nicht verifiziert werden.";
constexpr std::string_view kRefused = "Anmeldung über SAML nicht möglich.";

// The comparison is byte for byte, so a change of whitespace or attribute order in the served
// metadata fails the test. Only the entity ID varies; the consumer address stays on the public URL
// even when another entity ID is configured.
std::string metadataDocument(std::string_view entityID) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<EntityDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"" +
         std::string(entityID) +
         "\">\n"
         "  <SPSSODescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
         "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\" AuthnRequestsSigned=\"false\" "
         "WantAssertionsSigned=\"true\">\n"
         "    <NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</NameIDFormat>\n"
         "    <NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:persistent</NameIDFormat>\n"
         "    <AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
         "Location=\"https://console.example/auth/saml/acs\" index=\"0\" "
         "isDefault=\"true\"></AssertionConsumerService>\n"
         "  </SPSSODescriptor>\n"
         "</EntityDescriptor>";
}

// Each test gets a fresh fixture, and with it its own provider and seeded administrator. A test
// saves a configuration with configure(), fetches a signed form with toProvider() and hands it
// back with post(), using the same Browser for both because the request cookie lives in its jar.
class SAMLSignIn : public testing::ConsoleTest {
 protected:
  // airGap_ and insecure_ are read here, so a derived fixture has to set them before it calls
  // SetUp() of this class.
  config::Config config() override {
    config::Config c = ConsoleTest::config();
    c.PublicURL = std::string(kPublicURL);
    c.AirGap = airGap_;
    c.InsecureCookies = insecure_;
    return c;
  }
  void SetUp() override {
    ConsoleTest::SetUp();
    // A failed ASSERT in the base only leaves the base's own SetUp(). Without this check, seeding
    // would go on against a console that was not fully set up.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
  }

  // The settings page is opened before the browser is handed out because a submit in these tests
  // follows a GET of that page, which is where the form's csrf value comes from.
  Browser adminBrowser() {
    Browser b = signedIn(routes_, admin);
    b.get("/admin/saml");
    return b;
  }
  // A complete, valid form that tests change one field at a time. The two checkboxes are left out
  // when off, as a real browser does, so the handler has to read a missing field as false.
  http::Values form(std::string role = "viewer", bool autoProvision = true, bool link = false) {
    http::Values f;
    f.set("entity_id", idp.entityID());
    f.set("sso_url", idp.ssoURL());
    f.set("certificate", idp.certificatePEM());
    f.set("name_id_format", "");
    f.set("sp_entity_id", "");
    f.set("groups_attribute", "");
    f.set("default_role", std::move(role));
    if (autoProvision) f.set("auto_provision", "on");
    if (link) f.set("link_existing", "on");
    return f;
  }
  // The ASSERT ends only this helper, not the test that called it; after a failed save the test
  // runs on without a configuration.
  void configure(bool autoProvision = true, bool link = false) {
    Browser b = adminBrowser();
    ASSERT_EQ(b.submit("/admin/saml", form("viewer", autoProvision, link)).status, 303);
  }

  // The browser's trip to the provider: the value of the form the
  // provider's page posts back; "" when the start did not get there.
  std::string toProvider(Browser& b) {
    const Answer start = b.get("/auth/saml/login");
    // EXPECT with an early return is used because ASSERT needs a function returning void. A caller
    // then posts an empty value and fails there too.
    EXPECT_EQ(start.status, 302) << start.body;
    if (start.status != 302) return "";
    http::Client client;
    // The provider is visited with a separate client, so b's jar keeps only what the console set,
    // above all the request cookie that post() needs.
    auto resp = client.send(Context::background(), {.url = start.location()});
    EXPECT_TRUE(resp.ok());
    if (!resp.ok()) return "";
    EXPECT_EQ(resp->status, 200) << resp->body;
    EXPECT_EQ(test::TestSAMLIdP::formAction(resp->body), std::string(kPublicURL) + "/auth/saml/acs");
    return test::TestSAMLIdP::formValue(resp->body);
  }
  // The form carries nothing but the response. What ties it to a started sign-in is the cookie in
  // b's jar, so posting from another Browser is answered as a missing session.
  Answer post(Browser& b, const std::string& value) {
    http::Values f;
    f.set("SAMLResponse", value);
    return b.post("/auth/saml/acs", f);
  }

  // Entries come oldest first, so back() is the latest one. A failed query is reported and gives
  // an empty list, which is why callers check the size or emptiness before indexing where it
  // matters.
  std::vector<nlohmann::json> audit(const std::string& action) {
    auto rows = pool().query(ctx(), "SELECT details::text FROM audit_log WHERE action = $1 ORDER BY id", action);
    EXPECT_TRUE(rows.ok());
    std::vector<nlohmann::json> out;
    for (int i = 0; rows.ok() && i < rows->size(); ++i) {
      out.push_back(nlohmann::json::parse(*rows->get<std::string>(i, 0)));
    }
    return out;
  }

  bool airGap_ = false;
  bool insecure_ = false;
  test::TestSAMLIdP idp;
  authifadapter::testing::SeededUser admin;
};

TEST_F(SAMLSignIn, MetadataAdvertisesTheConsumerSignInExpects) {
  // Metadata is served without a session and before a configuration exists; the public URL then
  // stands in as the entity ID.
  Browser anonymous(routes_);
  const Answer before = anonymous.get("/auth/saml/metadata");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.headers.get("Content-Type"), "application/xml");
  EXPECT_EQ(before.body, metadataDocument(kPublicURL));

  Browser b = adminBrowser();
  http::Values f = form();
  f.set("sp_entity_id", "urn:example:sp");
  ASSERT_EQ(b.submit("/admin/saml", f).status, 303);
  EXPECT_EQ(anonymous.get("/auth/saml/metadata").body, metadataDocument("urn:example:sp"));
}

TEST_F(SAMLSignIn, SettingsPageSavesImportsAndTests) {
  Browser b = adminBrowser();
  const Answer empty = b.get("/admin/saml");
  EXPECT_NE(empty.body.find("<option value=\"viewer\" selected>"), std::string::npos);
  EXPECT_EQ(empty.body.find("<option value=\"owner\""), std::string::npos);
  // Testing without a saved configuration only shows a message. It leaves no saml_connection_test
  // entry, as the count of one further down confirms.
  EXPECT_NE(b.submit("/admin/saml/test", {}).body.find("Keine SAML-Konfiguration vorhanden."), std::string::npos);

  // The blank and newline values show that whitespace alone counts as missing. The two role cases
  // get different errors: owner is a known role that may not be a default, root is no role at all.
  struct Case {
    std::string field, value, error;
  } refused[] = {
      {"entity_id", " ", "IdP Entity-ID fehlt."},
      {"sso_url", "", "SSO-URL fehlt."},
      {"certificate", "\n", "Zertifikat fehlt."},
      {"default_role", "owner", "Owner ist als Standardrolle nicht zulässig."},
      {"default_role", "root", "Unbekannte Standardrolle."},
  };
  for (const auto& c : refused) {
    http::Values f = form();
    f.set(c.field, c.value);
    b.get("/admin/saml");
    const Answer a = b.submit("/admin/saml", f);
    // A refused save shows the page again with status 200, whereas a successful one redirects with
    // 303.
    EXPECT_EQ(a.status, 200) << c.error;
    EXPECT_NE(a.body.find("Speichern fehlgeschlagen: " + c.error), std::string::npos) << c.error;
  }
  // None of the five refused saves may have left a row behind.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM saml_configs"), 0);

  b.get("/admin/saml");
  // Role admin and both switches on differ from what an import sets, so the reset checked at the
  // end of this test is visible.
  http::Values f = form("admin", true, true);
  ASSERT_EQ(b.submit("/admin/saml", f).location(), "/admin/saml");
  const Answer page = b.get("/admin/saml");
  EXPECT_NE(page.body.find("SAML-SSO ist konfiguriert (IdP: <code>" + idp.entityID() +
                           "</code>). Service-Provider-Metadaten: <code>https://console.example/auth/saml/metadata"
                           "</code>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<option value=\"admin\" selected>"), std::string::npos);
  // The form left sp_entity_id empty, and the public URL was stored in its place.
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT sp_entity_id FROM saml_configs"), kPublicURL);
  const auto saved = audit("saml_config_saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["auto_provision"], true);

  const Answer tested = b.submit("/admin/saml/test", {});
  EXPECT_NE(tested.body.find("SAML-Konfiguration ist gültig. Zertifikat und SSO-URL geprüft."), std::string::npos);
  EXPECT_EQ(audit("saml_connection_test").size(), 1u);

  // An import takes entity, endpoint and certificate and resets the rest.
  auto upload = [&](const std::string& content) {
    // The page is loaded first and b.csrf is then put into the multipart body by hand, since
    // send() is given the finished body here.
    b.get("/admin/saml");
    return b.send("POST", "/admin/saml/upload",
                  testing::multipartBody({{"csrf", b.csrf}}, {{"metadata_xml", "idp.xml", "text/xml", content}}),
                  {{"Content-Type", testing::multipartContentType()}});
  };
  const Answer bad = upload("<!DOCTYPE x []><x/>");
  EXPECT_NE(bad.body.find("Metadaten konnten nicht gelesen werden: saml: DOCTYPE not allowed"), std::string::npos);
  b.get("/admin/saml");
  // This body has the csrf part but no file part, so it gets past the token and reaches the check
  // for a missing file.
  const Answer none = b.send("POST", "/admin/saml/upload", testing::multipartBody({{"csrf", b.csrf}}),
                             {{"Content-Type", testing::multipartContentType()}});
  EXPECT_NE(none.body.find("Keine Datei hochgeladen."), std::string::npos);
  ASSERT_EQ(upload(idp.metadata()).location(), "/admin/saml");
  auto row = pool().query(ctx(),
                          "SELECT entity_id, sso_url, certificate, default_role, auto_provision::text, "
                          "link_existing::text FROM saml_configs");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row->get<std::string>(0, 0), idp.entityID());
  EXPECT_EQ(*row->get<std::string>(0, 1), idp.ssoURL());
  // The import stores the certificate as certificateBody() gives it, not the PEM text that the
  // form was filled with.
  EXPECT_EQ(*row->get<std::string>(0, 2), idp.certificateBody());
  // These were admin, true and true after the save above. The import puts them back to viewer,
  // false and false, so an administrator has to switch provisioning and linking on again.
  EXPECT_EQ(*row->get<std::string>(0, 3), "viewer");
  EXPECT_EQ(*row->get<std::string>(0, 4), "false");
  EXPECT_EQ(*row->get<std::string>(0, 5), "false");
  // Three uploads were sent, and only the one that succeeded is recorded under this action.
  EXPECT_EQ(audit("saml_metadata_imported").size(), 1u);
}

TEST_F(SAMLSignIn, AViewerSignsInOnceWithACrossSiteCookie) {
  configure();
  Browser b(routes_);
  const std::string value = toProvider(b);
  // count() is asked first because operator[] on the jar would add an empty entry for a missing
  // cookie.
  const std::string cookie = b.jar.count(std::string(kSAMLRequestCookie)) ? b.jar[std::string(kSAMLRequestCookie)] : "";
  ASSERT_FALSE(cookie.empty());
  Browser replay(routes_);
  // The jar is copied before the first post, which clears the cookie in b. Without the copy the
  // second post would be turned away for its missing cookie and would never reach the check for a
  // used request.
  replay.jar = b.jar;

  const Answer done = post(b, value);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location(), kLandingPage);
  EXPECT_TRUE(b.jar.count("pellomar_session"));
  EXPECT_FALSE(b.jar.count(std::string(kSAMLRequestCookie)));
  EXPECT_NE(done.set_cookie(kSAMLRequestCookie).find("SameSite=None"), std::string::npos);
  auto tenant = pool().query_value<std::string>(
      ctx(), "SELECT s.tenant_id::text FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.email = $1",
      std::string("person@example.com"));
  ASSERT_TRUE(tenant.ok());
  // The new account's session belongs to the administrator's tenant, which is the one that holds
  // the configuration.
  EXPECT_EQ(*tenant, admin.tenant.str());
  const auto success = audit("saml_login_success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0]["role"], "viewer");

  // The same form again: the request is used up.
  const Answer again = post(replay, value);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.text(), kUnknownRequest);

  // Another sign-in whose provider answers with the same assertion: that
  // assertion signed someone in already.
  idp.setAssertionID("_fixed-assertion");
  // Both browsers start their own sign-in, so their requests are fresh and only the assertion ID
  // repeats. That gives 403 and the verification text, unlike the 400 for a used request.
  Browser first(routes_);
  ASSERT_EQ(post(first, toProvider(first)).status, 303);
  Browser second(routes_);
  const Answer used = post(second, toProvider(second));
  EXPECT_EQ(used.status, 403);
  EXPECT_EQ(used.text(), kNotVerified);
  const auto failed = audit("saml_login_failed");
  ASSERT_FALSE(failed.empty());
  // The person sees the general text only; the assertion ID that was refused is found in the audit
  // entry.
  EXPECT_EQ(failed.back()["error"], "saml: assertion _fixed-assertion already used");
}

// The request cookie as the start sets it, checked against what must and
// must not be in it.
void expectRequestCookie(const Answer& start, const std::vector<std::string>& want,
                         const std::vector<std::string>& notWant) {
  const std::string header = start.set_cookie(kSAMLRequestCookie);
  for (const auto& w : want) EXPECT_NE(header.find(w), std::string::npos) << w << " in " << header;
  for (const auto& w : notWant) EXPECT_EQ(header.find(w), std::string::npos) << w << " in " << header;
}

TEST_F(SAMLSignIn, TheRequestCookieIsSentCrossSite) {
  configure();
  // The provider's page posts back from another site, and browsers leave a Lax cookie out of such
  // a POST. SameSite=None lets it through, and browsers accept that only together with Secure.
  // Max-Age=600 gives the person ten minutes at the provider.
  expectRequestCookie(Browser(routes_).get("/auth/saml/login"),
                      {"SameSite=None", "Secure", "HttpOnly", "Max-Age=600", "Path=/"}, {"SameSite=Lax"});
}

class SAMLInsecureCookies : public SAMLSignIn {
 protected:
  // The flag has to be set before the base SetUp(), which builds the console from config().
  void SetUp() override {
    insecure_ = true;
    SAMLSignIn::SetUp();
  }
};

TEST_F(SAMLInsecureCookies, PlainHTTPFallsBackToLax) {
  configure();
  // Without Secure a browser would drop a SameSite=None cookie, so over plain HTTP the console
  // sends Lax instead.
  expectRequestCookie(Browser(routes_).get("/auth/saml/login"), {"SameSite=Lax", "HttpOnly", "Max-Age=600"},
                      {"Secure", "SameSite=None"});
}

TEST_F(SAMLSignIn, AnAdministratorOwesTheSecondFactor) {
  configure();
  // The configured default role is viewer, so what sets this person apart from the viewer test is
  // the group Admins. The mixed-case address is there to show that it is stored in lower case.
  idp.setUser({.nameID = "boss-1", .email = "Boss@Example.com", .name = "Boss", .groups = {"Admins"}});
  Browser b(routes_);
  const Answer done = post(b, toProvider(b));
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location(), "/mfa/setup");
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT email FROM users WHERE idp_subject = 'boss-1'"),
            "boss@example.com");
  // A session does exist after the SAML sign-in, but it is marked as pending until the second
  // factor is done.
  EXPECT_EQ(*pool().query_value<std::string>(ctx(),
                                             "SELECT mfa_pending::text FROM sessions s JOIN users u ON "
                                             "u.id = s.user_id WHERE u.idp_subject = 'boss-1'"),
            "true");
}

TEST_F(SAMLSignIn, RefusedSignIns) {
  configure(/*autoProvision=*/false);
  // The first two cases differ inside but give the same page text and the same audit error, so the
  // answer does not tell whether an account with that address exists.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string body;
    std::string auditAction, auditError;
  } cases[] = {
      {"unknown account, provisioning off", [] {}, std::string(kRefused), "saml_provision_failed",
       "account not provisioned for SSO"},
      {"existing account, linking off", [&] { idp.setUser({.nameID = "adm", .email = "admin@example.com"}); },
       std::string(kRefused), "saml_provision_failed", "account not provisioned for SSO"},
      {"signed by another key", [&] { idp.setFault(SAMLFault::OtherKey); }, std::string(kNotVerified),
       "saml_login_failed", "saml: no valid signature found — neither response nor assertion signature validated"},
      {"wrapped", [&] { idp.setFault(SAMLFault::Wrapped); }, std::string(kNotVerified), "saml_login_failed",
       "saml: multiple Assertion elements found (2) — possible XSW attack"},
  };
  for (const auto& c : cases) {
    // The provider is shared by the cases, so fault and user go back to their defaults before
    // arrange() changes one of them. Otherwise the user from the linking case would carry over
    // into the signature cases.
    idp.setFault(SAMLFault::None);
    idp.setUser({});
    c.arrange();
    Browser b(routes_);
    const Answer a = post(b, toProvider(b));
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(a.text(), c.body) << c.name;
    EXPECT_FALSE(b.jar.count("pellomar_session")) << c.name;
    const auto entries = audit(c.auditAction);
    ASSERT_FALSE(entries.empty()) << c.name;
    // Two cases share each audit action, so only the last entry belongs to the current one.
    EXPECT_EQ(entries.back()["error"], c.auditError) << c.name;
  }

  // Bad posts, each answered before any check of the response.
  Browser b(routes_);
  // The value "x" is no SAML response, yet no case reports a verification failure, which shows
  // that these checks come first. The case without a response has no cookie either and is told
  // about the response, so that field is checked before the cookie.
  http::Values f;
  f.set("SAMLResponse", "x");
  struct Post {
    std::string name;
    std::function<Answer()> send;
    int status;
    std::string body;
  } posts[] = {
      {"no cookie", [&] { return Browser(routes_).post("/auth/saml/acs", f); }, 400,
       "SAML-Session fehlt. Bitte erneut anmelden."},
      {"no response", [&] { return Browser(routes_).post("/auth/saml/acs", {}); }, 400, "SAMLResponse fehlt."},
      {"unknown request",
       [&] {
         Browser x(routes_);
         x.jar[std::string(kSAMLRequestCookie)] = "_unknown";
         return x.post("/auth/saml/acs", f);
       },
       400, std::string(kUnknownRequest)},
      {"over 1 MiB",
       [&] {
         http::Values big;
         // 1 << 20 is 1,048,576, so the value alone is one byte over 1 MiB before the field name
         // is added. No cookie is set, and the size is still what gets reported.
         big.set("SAMLResponse", std::string((1 << 20) + 1, 'A'));
         return Browser(routes_).post("/auth/saml/acs", big);
       },
       413, "Anfrage zu groß."},
  };
  for (const auto& p : posts) {
    const Answer a = p.send();
    EXPECT_EQ(a.status, p.status) << p.name;
    EXPECT_EQ(a.text(), p.body) << p.name;
  }
}

TEST_F(SAMLSignIn, LinkingAnExistingAccountKeepsItsRole) {
  configure(/*autoProvision=*/false, /*link=*/true);
  idp.setUser({.nameID = "adm-7", .email = "ADMIN@example.com", .groups = {"Viewers"}});
  Browser b(routes_);
  const Answer done = post(b, toProvider(b));
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location(), "/mfa/setup");
  // The row is looked up by the administrator's own id, which proves that the existing account was
  // linked. The issuer is the provider's entity ID with "saml:" in front, the subject its name ID.
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT idp_issuer || ' ' || idp_subject FROM users WHERE id = $1",
                                             admin.id.str()),
            "saml:" + idp.entityID() + " adm-7");
  // The provider sent the group Viewers, but linking leaves the role at admin, and so the second
  // factor is still asked for.
  EXPECT_EQ(audit("saml_login_success").back()["role"], "admin");
}

// The return is checked against the configuration its sign-in started
// with, even when another organisation's configuration, trusting the same
// provider, has become the first meanwhile: the account signs in where the
// sign-in began, and a configuration gone since signs nobody in.
TEST_F(SAMLSignIn, TheReturnKeepsToTheConfigurationItsSignInStartedWith) {
  configure();
  Browser b(routes_);
  // Both sign-ins start while only the administrator's configuration exists, so both requests
  // belong to it. The second value is kept for the check after the deletion.
  const std::string value = toProvider(b);
  Browser orphan(routes_);
  const std::string orphanValue = toProvider(orphan);
  const platform::id::UUID other = seed_tenant();
  authifadapter::SAMLConfigInput in{.TenantID = other,
                                    .EntityID = idp.entityID(),
                                    .SSOURL = idp.ssoURL(),
                                    .Certificate = idp.certificatePEM(),
                                    .DefaultRole = "viewer",
                                    .AutoProvision = true};
  // The configuration is written through the service because the settings page, used as this
  // administrator, is not the way to save one for another tenant.
  ASSERT_TRUE(core().svc().saml().UpsertSAMLConfig(ctx(), in).ok());
  // Moving created_at back a day makes the other tenant's row the oldest, so a return that simply
  // took the first configuration would pick the wrong tenant.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE saml_configs SET created_at = created_at - interval '1 day' "
                               "WHERE tenant_id = $1",
                               other)
                  .ok());

  const Answer done = post(b, value);
  ASSERT_EQ(done.status, 303) << done.body;
  auto tenants = pool().query(
      ctx(), "SELECT s.tenant_id::text FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.email = $1",
      std::string("person@example.com"));
  ASSERT_TRUE(tenants.ok()) << tenants.error().message();
  // Exactly one session may exist for this address; a second would mean that the other tenant had
  // signed the person in as well.
  ASSERT_EQ(tenants->size(), 1);
  EXPECT_EQ(*tenants->get<std::string>(0, 0), admin.tenant.str());

  // Only the administrator's configuration is deleted. The other one trusts the same provider and
  // could verify the response, so the 500 shows that the return does not fall back to it.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM saml_configs WHERE tenant_id = $1", admin.tenant).ok());
  const Answer gone = post(orphan, orphanValue);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.text(), "SAML-Konfiguration nicht gefunden.");
}

TEST_F(SAMLSignIn, StartNeedsAConfiguration) {
  const Answer a = Browser(routes_).get("/auth/saml/login");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.text(), "SAML-SSO ist nicht konfiguriert.");
}

class SAMLAirGap : public SAMLSignIn {
 protected:
  // As with the cookie flag, airGap_ must be set before the console is built.
  void SetUp() override {
    airGap_ = true;
    SAMLSignIn::SetUp();
  }
};

TEST_F(SAMLAirGap, NothingOfSAMLRuns) {
  // The row is inserted directly because the settings page itself answers 503 in this mode. With a
  // configuration present, the refusals below come from the mode and not from a missing setup.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO saml_configs (tenant_id, entity_id, sso_url, certificate) "
                               "VALUES ($1, $2, $3, $4)",
                               admin.tenant, idp.entityID(), idp.ssoURL(), idp.certificatePEM())
                  .ok());
  for (const char* path : {"/admin/saml", "/auth/saml/login", "/auth/saml/metadata"}) {
    // Even a signed-in administrator is refused, so the answer does not depend on a missing
    // session.
    const Answer a = signedIn(routes_, admin).get(path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.text(), "SSO/IdP ist im Air-Gap-Modus nicht verfügbar.") << path;
  }
  // An empty post normally gets 400 for the missing response; here the mode is checked before
  // that.
  const Answer acs = Browser(routes_).post("/auth/saml/acs", {});
  EXPECT_EQ(acs.status, 503);
  // The provider counts its sign-in requests, and zero confirms that the console did not contact
  // it there.
  EXPECT_EQ(idp.ssoRequests(), 0);
}

}  // namespace
}  // namespace pellomar::api
