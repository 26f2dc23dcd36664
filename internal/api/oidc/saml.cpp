// Sign-in through a SAML 2.0 identity provider, the service-provider
// metadata and the provider's settings page.
#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/oidc/saml_routes.hpp"
#include "internal/api/oidc/sign_in.hpp"
#include "internal/authifadapter/idp_store.hpp"
#include "internal/authifadapter/saml_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/multipart.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

namespace saml = auth::saml;
namespace text = platform::text;
using authifadapter::SAMLConfig;
using tmpl::Field;
using tmpl::Value;

// Carries a SAML sign-in by plugging SAML steps into the shared sign_in::Flow: the login handler
// makes the flow call depart, and the response handler makes it call returned, arrive,
// successDetails and sessionStarted in that order. The request ID made in depart ties both halves
// together, as the key of the pending entry and as the cookie's value. The admin handlers load,
// save, import and test a tenant's configuration through the same store, and show a failure on the
// settings page. providerFor builds the service provider for both sign-in halves and for the test.
constexpr std::string_view kUnknownRequest = "SAML-Request abgelaufen oder unbekannt.";
// A real response is a few kilobytes; anything near this is parser load
// from an anonymous caller.
constexpr size_t kACSBodyLimit = 1 << 20;
// Bounds the metadata document at 1 MiB (1,048,576 bytes); the upload handler derives its limit
// for the whole multipart body from it, 4 MiB.
constexpr size_t kMetadataLimit = 1 << 20;

using sign_in::contains;

}  // namespace

// Maps a store error to page text by searching its message for fixed phrases, so a message ending
// in "sso_url is required" becomes "SSO-URL fehlt.". The phrases have to match the store's
// wording: a reworded message falls through to the general text, which keeps internal details off
// the page.
std::string userFacingSAMLError(const Error& err) {
  const std::string& m = err.message();
  if (contains(m, "entity_id is required")) return "IdP Entity-ID fehlt.";
  if (contains(m, "sso_url is required")) return "SSO-URL fehlt.";
  if (contains(m, "certificate is required")) return "Zertifikat fehlt.";
  if (contains(m, "default_role owner is not allowed")) return "Owner ist als Standardrolle nicht zulässig.";
  if (contains(m, "unknown default_role")) return "Unbekannte Standardrolle.";
  return "Interner Fehler. Bitte erneut versuchen.";
}

// What renderSAML needs for one page view. HasConfig stays false and MetadataURL empty both when
// the tenant has no configuration and when loading it failed; Error tells the two apart.
struct SAMLRoutes::samlPageData {
  pageChrome chrome;
  SAMLConfig Config;
  bool HasConfig = false;
  std::string MetadataURL;
  std::string Error;
  std::string Success;
};

// The texts handed to the flow are string views, so they must outlive it; literals and the
// constexpr kUnknownRequest do. The limiter is held by reference and belongs to the OIDC routes,
// which therefore have to outlive this object.
SAMLRoutes::SAMLRoutes(ServerCore& core, OIDCRoutes& sso)
    : core_(core),
      sso_(sso),
      flow_(core,
            {.kind = "saml",
             .startLog = "BuildAuthnRequest",
             .startFailed = "AuthnRequest konnte nicht erstellt werden.",
             .checkFailed = "SAML-Request konnte nicht geprüft werden.",
             .unknownRequest = kUnknownRequest},
            sso.startLimiter()) {}

// The upload checks its CSRF token itself, because the token sits inside the multipart body. The
// response endpoint has none to check, since another site's page posts to it. Its route limit of 4
// MiB lies above the handler's own 1 MiB, which leaves bodies in between to the handler's German
// 413 answer.
RouteTable SAMLRoutes::routes() {
  using S = SAMLRoutes;
  auto h = [this](void (S::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/saml", Guard::SSOAdminPermission, "saml.write", h(&S::handleSAMLPage)},
      {"POST /admin/saml", Guard::SSOAdminPermission, "saml.write", h(&S::handleSAMLSave)},
      {"POST /admin/saml/upload",
       Guard::SSOAdminPermission,
       "saml.write",
       h(&S::handleSAMLUploadMetadata),
       {},
       {},
       csrfInHandler("a multipart upload, read under the handler's own limits before its token can be seen")},
      {"POST /admin/saml/test", Guard::SSOAdminPermission, "saml.write", h(&S::handleSAMLTestConnection)},
      {"GET /auth/saml/login", Guard::Public, "", h(&S::handleSAMLLogin)},
      // The handler answers an oversized body itself, before reading it.
      {"POST /auth/saml/acs",
       Guard::Public,
       "",
       h(&S::handleSAMLACS),
       {.body_limit = 4 * kACSBodyLimit},
       {},
       csrfExempt("posted by the identity provider's page; bound to the browser's pending request ID")},
      {"GET /auth/saml/metadata", Guard::Public, "", h(&S::handleSAMLMetadata)},
  };
}

Result<saml::ServiceProvider> SAMLRoutes::providerFor(const http::Request& r, const SAMLConfig& cfg) {
  const std::string base = sso_.publicURL(r);
  return saml::NewServiceProvider(cfg.SPEntityID.empty() ? base : cfg.SPEntityID, base + "/auth/saml/acs", cfg.EntityID,
                                  cfg.SSOURL, cfg.Certificate, cfg.NameIDFormat, cfg.GroupsAttribute, core_.clock(),
                                  core_.random());
}

// --- The settings page ---

SAMLRoutes::samlPageData SAMLRoutes::samlPage(http::ResponseWriter& w, http::Request& r, const adminSession& s) {
  // A tenant without a configuration gets an empty form with "viewer" preselected.
  samlPageData d;
  d.chrome = core_.chromeFor(w, r, "SAML-SSO", "SAML 2.0 Single Sign-On konfigurieren.", s, "saml");
  d.Config.DefaultRole = "viewer";
  auto cfg = core_.svc().saml().GetSAMLConfigByTenant(r.context(), s.TenantID);
  if (!cfg.ok()) {
    // Finding no configuration is the normal state before the first save, so it is neither logged
    // nor shown as an error.
    if (!is(cfg.error(), authifadapter::ErrSAMLConfigNotFound)) {
      log::printf("[saml] load config: %v", cfg.error());
      d.Error = "SAML-Konfiguration konnte nicht geladen werden.";
    }
    return d;
  }
  d.Config = std::move(*cfg);
  d.HasConfig = true;
  d.MetadataURL = sso_.publicURL(r) + "/auth/saml/metadata";
  return d;
}

void SAMLRoutes::renderSAML(http::ResponseWriter& w, http::Request& r, const samlPageData& d) {
  std::vector<Value> roles;
  for (const auto& role : authifadapter::knownRoles()) {
    // Owner is left out of the choices because it is refused as a default role on save;
    // userFacingSAMLError has a text for a form that posts it anyway.
    if (role != "owner") roles.emplace_back(role);
  }
  const Value config = Value::record({{"EntityID", d.Config.EntityID},
                                      {"SSOURL", d.Config.SSOURL},
                                      {"Certificate", d.Config.Certificate},
                                      {"NameIDFormat", d.Config.NameIDFormat},
                                      {"SPEntityID", d.Config.SPEntityID},
                                      {"GroupsAttribute", d.Config.GroupsAttribute},
                                      {"DefaultRole", d.Config.DefaultRole},
                                      {"AutoProvision", d.Config.AutoProvision},
                                      {"LinkExisting", d.Config.LinkExisting}});
  // Keeps browsers from storing the page, so that going back after a save or an import does not
  // bring up old settings.
  w.set("Cache-Control", "no-store");
  core_.render(r, w, "saml.html",
               Value::record({Field::embed(d.chrome.value()),
                              {"Config", config},
                              {"HasConfig", d.HasConfig},
                              {"MetadataURL", d.MetadataURL},
                              {"Roles", Value::list(std::move(roles))},
                              {"Error", d.Error},
                              {"Success", d.Success}}));
}

void SAMLRoutes::handleSAMLPage(http::ResponseWriter& w, http::Request& r) {
  renderSAML(w, r, samlPage(w, r, sessionFromRequest(r)));
}

void SAMLRoutes::handleSAMLSave(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // Trims the blanks and line ends that pasting an ID, a URL or a certificate tends to bring
  // along. The role comes from a fixed list and is taken as posted.
  auto field = [&](std::string_view name) { return std::string(text::trim_ascii_space(r.form_value(name))); };
  authifadapter::SAMLConfigInput in;
  in.TenantID = s.TenantID;
  in.EntityID = field("entity_id");
  in.SSOURL = field("sso_url");
  in.Certificate = field("certificate");
  in.NameIDFormat = field("name_id_format");
  in.SPEntityID = field("sp_entity_id");
  in.GroupsAttribute = field("groups_attribute");
  in.DefaultRole = r.form_value("default_role");
  // Browsers leave an unticked checkbox out of the form, so a missing field reads as false here.
  in.AutoProvision = r.form_value("auto_provision") == "on";
  in.LinkExisting = r.form_value("link_existing") == "on";
  // Storing the public URL fixes the entity ID at save time: if the public URL changes later,
  // providerFor keeps using the stored value and the provider still recognises the console.
  if (in.SPEntityID.empty()) in.SPEntityID = sso_.publicURL(r);
  auto saved = core_.svc().saml().UpsertSAMLConfig(r.context(), in);
  if (!saved.ok()) {
    log::printf("[saml] save: %v", saved.error());
    // The page is built from the stored configuration, so after a refused save it shows the last
    // saved values and not the ones just posted.
    samlPageData d = samlPage(w, r, s);
    d.Error = "Speichern fehlgeschlagen: " + userFacingSAMLError(saved.error());
    return renderSAML(w, r, d);
  }
  // Recorded after the store has accepted the change, so a refused save leaves no such event. The
  // certificate itself stays out of the trail.
  core_.auditAdmin(r, "saml_config_saved",
                   {{"entity_id", in.EntityID},
                    {"sso_url", in.SSOURL},
                    {"default_role", in.DefaultRole},
                    {"auto_provision", in.AutoProvision},
                    {"link_existing", in.LinkExisting}},
                   s);
  // A 303 makes the browser fetch the page with GET, so reloading it does not post the form again.
  http::redirect(w, r, "/admin/saml", 303);
}

void SAMLRoutes::handleSAMLUploadMetadata(http::ResponseWriter& w, http::Request& r) {
  http::MultipartLimits limits;
  limits.max_memory = kMetadataLimit;
  // The body may be larger than the one file because it also holds the part headers and the CSRF
  // field; the part and spooled-file counts bound what a single upload can make the parser keep.
  limits.max_body = 4 * kMetadataLimit;
  limits.max_parts = 16;
  limits.max_spooled_files = 2;
  auto form = http::parse_multipart_form(r, limits);
  if (!form.ok()) return http::write_text(w, 400, "Upload-Fehler.");
  // Has to come after parsing, since the token is a form field, and before anything is read from
  // the file or stored. requireCSRF has answered the browser when it gives false.
  if (!core_.requireCSRF(w, r)) return;
  const adminSession& s = sessionFromRequest(r);
  // Ends the upload on the settings page with the reason; the stored configuration is loaded
  // afresh and left as it was.
  auto refuse = [&](std::string message) {
    samlPageData d = samlPage(w, r, s);
    d.Error = std::move(message);
    renderSAML(w, r, d);
  };
  const http::MultipartFile* file = (*form)->file("metadata_xml");
  if (file == nullptr) return refuse("Keine Datei hochgeladen.");
  // A longer file is cut here and then fails to parse.
  auto content = file->read_all(kMetadataLimit);
  std::string doc;
  if (content.ok()) {
    doc = std::move(*content);
  } else {
    // Reached when read_all gives an error. The buffer is shrunk to the number of bytes actually
    // read, so no zero bytes trail the text, and a file that cannot be opened or read leaves it
    // empty.
    auto reader = file->open();
    doc.resize(kMetadataLimit);
    auto n = reader ? reader->read(doc.data(), doc.size()) : Result<size_t>(size_t{0});
    doc.resize(n.ok() ? *n : 0);
  }
  auto md = saml::ParseIDPMetadata(doc);
  if (!md.ok()) return refuse("Metadaten konnten nicht gelesen werden: " + md.error().message());
  // Entity ID, SSO URL and certificate come from the metadata; the name ID format, groups
  // attribute and role are set to defaults. The existing configuration is not consulted, so values
  // chosen earlier on the page are not carried into the input, and the two checkbox settings keep
  // the input type's own defaults.
  authifadapter::SAMLConfigInput in;
  in.TenantID = s.TenantID;
  in.EntityID = md->EntityID;
  in.SSOURL = md->SSOURL;
  in.Certificate = md->Certificate;
  in.NameIDFormat = std::string(saml::kDefaultNameIDFormat);
  in.SPEntityID = sso_.publicURL(r);
  in.GroupsAttribute = std::string(saml::kDefaultGroupsAttribute);
  in.DefaultRole = "viewer";
  auto saved = core_.svc().saml().UpsertSAMLConfig(r.context(), in);
  if (!saved.ok()) return refuse("Import fehlgeschlagen: " + saved.error().message());
  core_.auditAdmin(r, "saml_metadata_imported", {{"entity_id", in.EntityID}, {"sso_url", in.SSOURL}}, s);
  http::redirect(w, r, "/admin/saml", 303);
}

// Tests the stored configuration, not the values in the form, by building the provider the way
// sign-in does. A configuration that fails here would also stop depart and arrive.
void SAMLRoutes::handleSAMLTestConnection(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  samlPageData d = samlPage(w, r, s);
  auto cfg = core_.svc().saml().GetSAMLConfigByTenant(r.context(), s.TenantID);
  if (!cfg.ok()) {
    d.Error = "Keine SAML-Konfiguration vorhanden.";
    return renderSAML(w, r, d);
  }
  auto sp = providerFor(r, *cfg);
  if (!sp.ok()) {
    d.Error = "Verbindungstest fehlgeschlagen: " + sp.error().message();
    return renderSAML(w, r, d);
  }
  core_.auditAdmin(r, "saml_connection_test", {{"entity_id", cfg->EntityID}, {"ok", true}}, s);
  d.Success = "SAML-Konfiguration ist gültig. Zertifikat und SSO-URL geprüft.";
  renderSAML(w, r, d);
}

// --- Sign-in ---

http::Cookie SAMLRoutes::requestCookie(const std::string& value) const {
  // The provider's page posts to the consumer from another site: only a
  // SameSite=None cookie comes along, and browsers take that only with
  // Secure. Plain-HTTP test setups fall back to Lax.
  const bool insecure = core_.cfg().InsecureCookies;
  // No lifetime is set here because the two users differ: Flow::start gives the cookie the pending
  // entry's 600 seconds, and sessionStarted turns it into a deletion.
  http::Cookie c;
  c.name = std::string(kSAMLRequestCookie);
  c.value = value;
  c.path = "/";
  // Scripts have no need of the request ID; the server alone reads it back, in returned.
  c.http_only = true;
  c.secure = !insecure;
  c.same_site = insecure ? http::SameSite::Lax : http::SameSite::None;
  return c;
}

void SAMLRoutes::handleSAMLLogin(http::ResponseWriter& w, http::Request& r) { flow_.start(w, r, *this); }

void SAMLRoutes::handleSAMLACS(http::ResponseWriter& w, http::Request& r) { flow_.complete(w, r, *this); }

// Has three results: an empty optional when the browser is already answered, an error that
// Flow::start logs and answers with 500, or a departure ready to be stored and sent.
Result<std::optional<sign_in::Departure>> SAMLRoutes::depart(http::ResponseWriter& w, http::Request& r) {
  const auto answered = std::optional<sign_in::Departure>();
  // Nobody is signed in yet, so there is no tenant to look up by; the first configuration stands
  // for the console. Its ID goes into the pending entry so that arrive loads the same one.
  auto cfg = core_.svc().saml().GetFirstSAMLConfig(r.context());
  if (!cfg.ok()) {
    if (!is(cfg.error(), authifadapter::ErrSAMLConfigNotFound)) log::printf("[saml] load config: %v", cfg.error());
    http::write_text(w, 503, "SAML-SSO ist nicht konfiguriert.");
    return answered;
  }
  auto sp = providerFor(r, *cfg);
  if (!sp.ok()) {
    log::printf("[saml] NewServiceProvider: %v", sp.error());
    http::write_text(w, 500, "SAML-Konfiguration fehlerhaft.");
    return answered;
  }
  // An error leaves the function here with nothing written to the response, which Flow::start
  // relies on when it writes its own answer.
  PLM_ASSIGN_OR_RETURN(auto req, sp->BuildAuthnRequest());
  // The request ID is used twice, as the store's key and as the cookie's value: the posted
  // response can be matched to this browser only if both agree.
  return std::optional<sign_in::Departure>(
      sign_in::Departure{req.ID, {cfg->ID, ""}, requestCookie(req.ID), std::move(req.RedirectURL)});
}

// Collects the cookie's key and the posted response without judging either. A refusal here happens
// before Flow::complete takes the pending entry, so that entry stays usable for a proper return.
std::optional<sign_in::Return> SAMLRoutes::returned(http::ResponseWriter& w, http::Request& r) {
  auto refuse = [&](int status, std::string_view message) {
    http::write_text(w, status, message);
    return std::nullopt;
  };
  // Turns away a body by its declared length before reading it: 1,048,577 bytes gets a 413,
  // 1,048,576 goes on. A request that declares no length passes this line and is stopped by the
  // limit given to form.
  if (auto cl = r.content_length(); cl && *cl > kACSBodyLimit) return refuse(413, "Anfrage zu groß.");
  auto form = r.form(kACSBodyLimit);
  if (!form.ok()) {
    if (is(form.error(), http::ErrBodyTooLarge)) return refuse(413, "Anfrage zu groß.");
    return refuse(400, "Formular-Fehler.");
  }
  std::string value(form->get("SAMLResponse"));
  if (value.empty()) return refuse(400, "SAMLResponse fehlt.");
  const auto cookie = r.cookie(kSAMLRequestCookie);
  // The cookie shows that this browser started the sign-in. Without it a response obtained
  // elsewhere could be posted into someone's browser and sign them in to a foreign account.
  if (!cookie || cookie->empty()) return refuse(400, "SAML-Session fehlt. Bitte erneut anmelden.");
  return sign_in::Return{std::string(*cookie), std::move(value)};
}

// Loads the configuration, validates the response, marks the assertion as used and then finds the
// account. The order matters: no account is looked up or created for a response that failed
// validation or was used before.
std::optional<sign_in::Arrival> SAMLRoutes::arrive(http::ResponseWriter& w, http::Request& r,
                                                   const sign_in::Return& back, const sign_in::Pending& pending) {
  // The configuration the sign-in started with: another may have become
  // the first since, and its provider must not answer for this one.
  auto cfg = core_.svc().saml().GetSAMLConfigByID(r.context(), pending.configID);
  // A configuration deleted while the user was at the provider ends up here too; that case is
  // answered but not logged.
  if (!cfg.ok()) {
    if (!is(cfg.error(), authifadapter::ErrSAMLConfigNotFound)) log::printf("[saml] load config: %v", cfg.error());
    http::write_text(w, 500, "SAML-Konfiguration nicht gefunden.");
    return std::nullopt;
  }
  auto sp = providerFor(r, *cfg);
  if (!sp.ok()) {
    log::printf("[saml] NewServiceProvider: %v", sp.error());
    http::write_text(w, 500, "SAML-Konfiguration fehlerhaft.");
    return std::nullopt;
  }
  // The response is checked against the request the browser's cookie names.
  auto claims = sp->ValidateResponse(back.carried, back.key);
  // The assertion counts as used over every node before anything else
  // happens with it.
  Status once = claims.ok() ? core_.svc().saml().UseSAMLAssertion(r.context(), claims->Issuer, claims->AssertionID,
                                                                  claims->ConfirmationNotOnOrAfter)
                            : Status(claims.error());
  // Covers both a response that failed validation and an assertion that was already used; in the
  // first case nothing was marked. The cause goes to the log and the audit trail, while the
  // browser gets the same text for either.
  if (!once.ok()) {
    log::printf("[saml] ValidateResponse: %v", once.error());
    flow_.refused(r, cfg->TenantID, "saml_login_failed", {{"error", once.error().message()}});
    http::write_text(w, 403, "SAML-Antwort konnte nicht verifiziert werden.");
    return std::nullopt;
  }
  const std::string email = text::fold_case(claims->Email);
  auto account = core_.svc().saml().FindOrProvisionSAMLUser(r.context(), *cfg, cfg->TenantID, claims->NameID, email,
                                                            claims->Name, claims->Groups);
  // By now the pending entry and the assertion are both used up, so posting the response again
  // cannot help; the user has to start a new sign-in.
  if (!account.ok()) {
    log::printf("[saml] FindOrProvisionSAMLUser: %v", account.error());
    flow_.refused(r, cfg->TenantID, "saml_provision_failed", {{"email", email}, {"error", account.error().message()}});
    http::write_text(w, 403, "Anmeldung über SAML nicht möglich.");
    return std::nullopt;
  }
  // The tenant is the configuration's, matching the one passed to the account lookup.
  return sign_in::Arrival{account->user.ID, cfg->TenantID, email, account->role};
}

// Called by Flow::startSession just before it writes the success event, so what is set here ends
// up in that event.
void SAMLRoutes::successDetails(nlohmann::json& details, const sign_in::Arrival& a, bool) const {
  details["email"] = a.email;
  details["role"] = a.role;
}

void SAMLRoutes::sessionStarted(http::ResponseWriter& w) {
  // A browser replaces a cookie when name, domain and path match, so the deletion is built by the
  // same function as the original. Both the negative age and the past expiry mark it as ended.
  http::Cookie c = requestCookie("");
  c.max_age = -1;
  c.expires = TimePoint(std::chrono::seconds(1));
  (void)http::set_cookie(w, c);
}

void SAMLRoutes::handleSAMLMetadata(http::ResponseWriter& w, http::Request& r) {
  // This handler does not run through the flow, so it needs its own air-gap check.
  if (core_.cfg().AirGap) return http::write_text(w, 503, sign_in::kAirGap);
  const std::string base = sso_.publicURL(r);
  // Without a configuration the document still comes out, with the public URL as entity ID. An
  // administrator can thus register the console at the provider first and enter the provider's
  // data afterwards.
  std::string entityID = base;
  auto cfg = core_.svc().saml().GetFirstSAMLConfig(r.context());
  // Follows the rule of providerFor; a different ID here would make the provider address its
  // assertions to a name that sign-in does not expect.
  if (cfg.ok() && !cfg->SPEntityID.empty()) entityID = cfg->SPEntityID;
  // The consumer advertised is the one sign-in expects responses at.
  auto doc = saml::BuildSPMetadata(entityID, base + "/auth/saml/acs");
  if (!doc.ok()) return http::write_text(w, 500, "Metadaten konnten nicht erstellt werden.");
  // The type has to be set before write_header sends the headers.
  w.set("Content-Type", "application/xml");
  w.write_header(200);
  (void)w.write(*doc);
}

}  // namespace pellomar::api
