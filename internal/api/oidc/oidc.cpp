// Sign-in through the OpenID Connect provider and its settings page.
#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/oidc/oidc_routes.hpp"
#include "internal/api/oidc/sign_in.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/idp_store.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

namespace oidc = auth::oidc;
namespace text = platform::text;
using authifadapter::IDPConfig;
using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

// Shared by the flow's unknown-request answer and by returned(), so a browser sees the same text
// whether its cookie or its pending sign-in is at fault.
constexpr std::string_view kExpired = "OIDC-Anmeldung abgelaufen oder ungültig. Bitte erneut anmelden.";
// The admin's request waits for the connection test, so this bounds how long an unresponsive
// issuer can hold it.
constexpr auto kTestLimit = std::chrono::seconds(20);

// Turns the stored scope list into the text of the form field, e.g. {"openid", "email"} becomes
// "openid email"; an empty list gives an empty string. handleIDPSave takes the field apart again
// with splitScopes.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

using sign_in::contains;

// The context the sealed PKCE verifier of a pending sign-in is bound to.
std::string verifierContext(const UUID& config) { return "sso_pending.secret:" + config.str(); }

}  // namespace

// What one rendering of the settings page needs. idpPage fills it from storage, the handlers then
// overlay form values, messages or a test result, and renderIDP turns it into template values. It
// is built per request and never shared.
struct OIDCRoutes::idpPageData {
  pageChrome chrome;
  IDPConfig Config;
  // False both when the tenant has no configuration and when loading it failed; only the second
  // case also sets Error.
  bool HasConfig = false;
  // Tells the template that a secret is stored without handing it the secret.
  bool HasSecret = false;
  std::string ScopesText;
  std::vector<authifadapter::GroupRoleMapping> Mappings;
  // Filled by handleIDPTest alone; on the other paths it stays empty and the template gets an
  // empty value.
  std::optional<oidc::ConnectionTestResult> TestResult;
  std::string Error;
  std::string Success;
};

// Splits at the first ".", so the state must not contain one, while the nonce may: "abc.n.1" gives
// state "abc" and nonce "n.1". "abc." still parses, with an empty nonce, and it is returned() that
// refuses it.
std::optional<oidcCookieState> oidcStateFromCookie(const http::Request& r) {
  auto c = r.cookie(kOIDCStateCookie);
  if (!c || c->empty()) return std::nullopt;
  const auto dot = c->find('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return oidcCookieState{c->substr(0, dot), c->substr(dot + 1)};
}

// Covers the refusals of FindOrProvisionOIDCUser that the user can act on. Anything else gets the
// general sentence, and arrive() logs the details.
std::string oidcUserFacingError(const Error& err) {
  if (is(err, authifadapter::ErrAccountNotProvisioned)) return "Ihr Konto ist nicht für SSO freigeschaltet.";
  if (is(err, authifadapter::ErrNoRoleMapping)) return "Ihren Gruppen ist keine Rolle zugeordnet.";
  if (is(err, authifadapter::ErrEmailAlreadyBound))
    return "Die E-Mail-Adresse ist bereits einem anderen Konto zugeordnet.";
  return "Anmeldung über OIDC nicht möglich.";
}

// The audit counterpart of oidcUserFacingError: it tests the same three errors but yields fixed
// codes. A newly distinguished error needs a branch in both, or it is audited as
// "provision_failed".
std::string oidcFailureReason(const Error& err) {
  if (is(err, authifadapter::ErrAccountNotProvisioned)) return "not_provisioned";
  if (is(err, authifadapter::ErrNoRoleMapping)) return "role_denied";
  if (is(err, authifadapter::ErrEmailAlreadyBound)) return "email_conflict";
  return "provision_failed";
}

// Recognizes validation failures by fragments of their message, so the wording in the store is
// part of the contract: a reworded message silently falls through to the general text. Failures
// such as an unavailable secret box land there too, which keeps internals in the log.
std::string userFacingSaveError(const Error& err) {
  const std::string& m = err.message();
  if (contains(m, "issuer is required")) return "Issuer-URL fehlt.";
  if (contains(m, "issuer must use https")) return "Issuer-URL muss mit https:// beginnen (http nur für localhost).";
  if (contains(m, "client_id is required")) return "Client-ID fehlt.";
  if (contains(m, "default_role owner is not allowed")) return "Owner ist als Standardrolle nicht zulässig.";
  if (contains(m, "unknown default_role")) return "Unbekannte Standardrolle ausgewählt.";
  return "Interner Fehler beim Speichern. Bitte erneut versuchen.";
}

// The owner refusal is a distinct error value and is tested first; the two input errors are told
// apart by message text, as in userFacingSaveError.
std::string userFacingMappingError(const Error& err) {
  if (is(err, authifadapter::ErrOwnerMappingRefused)) {
    return "Nur ein Owner darf Gruppen der Owner-Rolle zuordnen.";
  }
  const std::string& m = err.message();
  if (contains(m, "group name is required")) return "Gruppenname fehlt.";
  if (contains(m, "unknown role")) return "Unbekannte Rolle ausgewählt.";
  return "Interner Fehler. Bitte erneut versuchen.";
}

// flow_ receives startLimiter_, which therefore has to be declared before it in the class. The
// texts given here are the protocol-specific part of the shared sign-in flow; the protocol steps
// themselves reach it as *this in start and complete.
OIDCRoutes::OIDCRoutes(ServerCore& core)
    : core_(core),
      startLimiter_(30, std::chrono::minutes(10)),
      flow_(core,
            {.kind = "oidc",
             .startLog = "start",
             .startFailed = "OIDC-Anmeldung konnte nicht gestartet werden.",
             .checkFailed = "OIDC-Anmeldung konnte nicht geprüft werden.",
             .unknownRequest = kExpired},
            startLimiter_) {
  oidc::Facility::Options o;
  // The guard is read per call: tests and serve may install another one
  // after the routes are built.
  o.guard = [this](const http::OutboundCall& call) -> Status {
    // Reading it through core_ needs this object alive, which holds because the facility is a
    // member and dies with it.
    auto g = egress::TransportOf(core_.egress());
    return g ? g(call) : Status();
  };
  // Clock and random source are borrowed by address from the core, so the core must outlive the
  // facility.
  o.clock = &core_.clock();
  o.random = &core_.random();
  facility_ = std::make_unique<oidc::Facility>(std::move(o));
}

OIDCRoutes::~OIDCRoutes() = default;

// The settings page, its saves, the test and the mappings all need "idp.write". The two sign-in
// routes are public because the browser has no session yet at that point.
RouteTable OIDCRoutes::routes() {
  using O = OIDCRoutes;
  auto h = [this](void (O::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/idp", Guard::SSOAdminPermission, "idp.write", h(&O::handleIDPPage)},
      {"POST /admin/idp", Guard::SSOAdminPermission, "idp.write", h(&O::handleIDPSave)},
      {"POST /admin/idp/test", Guard::SSOAdminPermission, "idp.write", h(&O::handleIDPTest)},
      {"POST /admin/idp/mappings", Guard::SSOAdminPermission, "idp.write", h(&O::handleMappingSave)},
      {"POST /admin/idp/mappings/delete", Guard::SSOAdminPermission, "idp.write", h(&O::handleMappingDelete)},
      {"GET /login/oidc", Guard::Public, "", h(&O::handleOIDCLogin)},
      {"GET /login/oidc/callback", Guard::Public, "", h(&O::handleOIDCCallback)},
  };
}

// Looks up the same first configuration as depart(), so the login page offers the provider a
// sign-in would really use. Air-gap mode answers before any storage read, and a failed lookup
// merely hides the offer.
bool OIDCRoutes::oidcLoginAvailable(const Context& ctx) const {
  if (core_.cfg().AirGap) return false;
  auto c = core_.svc().idp().GetFirstIDPConfig(ctx);
  return c.ok() && !c->Issuer.empty() && !c->ClientID.empty();
}

// A configured PublicURL wins, with all its trailing slashes removed so that a path can be
// appended. Otherwise the request's host is used, and the scheme is http only when the request
// came without TLS and InsecureCookies is set. With secure cookies the result is https even if a
// proxy ended the TLS connection.
std::string OIDCRoutes::publicURL(const http::Request& r) const {
  std::string_view base = core_.cfg().PublicURL;
  if (!base.empty()) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
  }
  const bool https = r.tls() || !core_.cfg().InsecureCookies;
  return std::string(https ? "https" : "http") + "://" + r.host();
}

// --- The settings page ---

OIDCRoutes::idpPageData OIDCRoutes::idpPage(http::ResponseWriter& w, http::Request& r, const adminSession& s) {
  // Collects the page from storage for the session's tenant. Failures do not abort: they are
  // logged, put into Error and leave whatever was loaded so far, so callers can render the result
  // in any case.
  idpPageData d;
  d.chrome =
      core_.chromeFor(w, r, "IdP-Verwaltung",
                      "Keycloak oder einen anderen OIDC-Provider für diese Organisation konfigurieren.", s, "idp");
  // Defaults for a tenant without a configuration; a loaded one replaces them as a whole.
  d.Config.DefaultRole = "viewer";
  d.Config.GroupsClaim = "groups";
  // The query carries only a key. An unknown key shows nothing, so a link cannot place its own
  // text on the page.
  const std::string_view success = r.query().get("success");
  if (success == "saved") d.Success = "IdP-Konfiguration wurde gespeichert.";
  if (success == "mapping_added") d.Success = "Gruppen-Rollen-Zuordnung wurde hinzugefügt.";
  if (success == "mapping_deleted") d.Success = "Gruppen-Rollen-Zuordnung wurde entfernt.";
  auto cfg = core_.svc().idp().GetIDPConfigByTenant(r.context(), s.TenantID);
  if (!cfg.ok()) {
    // No configuration yet is the normal first visit and shows the empty form without an error.
    if (!is(cfg.error(), authifadapter::ErrIDPConfigNotFound)) {
      log::printf("[idp] load config: %v", cfg.error());
      d.Error = "IdP-Konfiguration konnte nicht geladen werden.";
    }
    return d;
  }
  d.Config = std::move(*cfg);
  d.HasConfig = true;
  d.HasSecret = !d.Config.ClientSecret.empty();
  d.ScopesText = joined(d.Config.Scopes);
  auto mappings = core_.svc().idp().ListGroupRoleMappings(r.context(), d.Config.ID);
  if (!mappings.ok()) {
    log::printf("[idp] list mappings: %v", mappings.error());
    // The configuration is still shown, with an empty mapping list beside the error.
    d.Error = "IdP-Konfiguration konnte nicht geladen werden.";
  } else {
    d.Mappings = std::move(*mappings);
  }
  return d;
}

// The single way the settings page is written, used by the plain view as well as by refused posts
// and the test.
void OIDCRoutes::renderIDP(http::ResponseWriter& w, http::Request& r, const idpPageData& d) {
  std::vector<Value> roles, defaults, mappings;
  for (const auto& role : authifadapter::knownRoles()) {
    roles.emplace_back(role);
    // Owner may be the target of a group mapping but not the default role, which a save refuses,
    // so the second list leaves it out.
    if (role != "owner") defaults.emplace_back(role);
  }
  for (const auto& m : d.Mappings) {
    mappings.push_back(Value::record({{"ID", m.ID.str()}, {"GroupName", m.GroupName}, {"Role", m.Role}}));
  }
  Value test;
  if (d.TestResult) {
    // The result's Cause is left out here; handleIDPTest writes it to the log instead.
    test = Value::record({{"OK", d.TestResult->OK},
                          {"Stage", d.TestResult->Stage},
                          {"Message", d.TestResult->Message},
                          {"CredentialsChecked", d.TestResult->CredentialsChecked}});
  }
  // The stored secret never reaches the page; only whether there is one.
  const Value config = Value::record({{"Issuer", d.Config.Issuer},
                                      {"ClientID", d.Config.ClientID},
                                      {"GroupsClaim", d.Config.GroupsClaim},
                                      {"DefaultRole", d.Config.DefaultRole},
                                      {"AutoProvision", d.Config.AutoProvision}});
  // Must be set before render, as headers go out ahead of the body.
  w.set("Cache-Control", "no-store");
  core_.render(r, w, "idp.html",
               Value::record({Field::embed(d.chrome.value()),
                              {"Config", config},
                              {"HasConfig", d.HasConfig},
                              {"HasSecret", d.HasSecret},
                              {"ScopesText", d.ScopesText},
                              {"Mappings", Value::list(std::move(mappings))},
                              {"Roles", Value::list(std::move(roles))},
                              {"DefaultRoles", Value::list(std::move(defaults))},
                              {"TestResult", test},
                              {"Error", d.Error},
                              {"Success", d.Success}}));
}

void OIDCRoutes::handleIDPPage(http::ResponseWriter& w, http::Request& r) {
  renderIDP(w, r, idpPage(w, r, sessionFromRequest(r)));
}

// Stores the tenant's provider settings from the form. Success is audited and redirected; a
// failure renders the page again in the same response, with the reason in Error.
void OIDCRoutes::handleIDPSave(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  authifadapter::IDPConfigInput in;
  // The tenant comes from the session, never from the form, so an admin writes only their own
  // tenant's configuration.
  in.TenantID = s.TenantID;
  in.Issuer = std::string(text::trim_ascii_space(r.form_value("issuer")));
  in.ClientID = std::string(text::trim_ascii_space(r.form_value("client_id")));
  // Not trimmed like its neighbours, since a space can be a real part of a secret.
  in.ClientSecret = r.form_value("client_secret");
  in.Scopes = authifadapter::splitScopes(r.form_value("scopes"));
  in.GroupsClaim = std::string(text::trim_ascii_space(r.form_value("groups_claim")));
  in.DefaultRole = r.form_value("default_role");
  // Browsers submit "on" for a ticked checkbox without a value of its own and send nothing for an
  // unticked one, so a missing field means false.
  in.AutoProvision = r.form_value("auto_provision") == "on";

  // A secret box that cannot be had becomes an ordinary save error, so both failures share the
  // branch below.
  auto box = core_.secretBox();
  Result<IDPConfig> saved = box.ok() ? core_.svc().idp().UpsertIDPConfig(r.context(), in, **box)
                                     : Result<IDPConfig>(errorf("upsert idp config: %w", box.error()));
  if (!saved.ok()) {
    log::printf("[idp] save: %v", saved.error());
    // The page is rebuilt from storage, then issuer and client id are replaced by what was typed.
    // The other fields show the stored values again.
    idpPageData d = idpPage(w, r, s);
    d.Config.Issuer = in.Issuer;
    d.Config.ClientID = in.ClientID;
    d.Error = "Speichern fehlgeschlagen: " + userFacingSaveError(saved.error());
    // idpPage may have set a success text from the query; without this the page could report both
    // outcomes.
    d.Success.clear();
    return renderIDP(w, r, d);
  }
  // Records the settings that were submitted, without the client secret.
  core_.auditAdmin(r, "idp_config_saved",
                   {{"issuer", in.Issuer},
                    {"client_id", in.ClientID},
                    {"default_role", in.DefaultRole},
                    {"groups_claim", in.GroupsClaim},
                    {"auto_provision", in.AutoProvision}},
                   s);
  // 303 makes the browser follow with a GET, so reloading the page does not send the form again.
  // idpPage translates the key "saved" into the message.
  http::redirect(w, r, "/admin/idp?success=saved", 303);
}

// Tries the typed settings against the provider without storing them. The result lives only in
// this request, so the page is rendered directly instead of after a redirect.
void OIDCRoutes::handleIDPTest(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  idpPageData d = idpPage(w, r, s);
  oidc::ProviderSettings settings;
  settings.Issuer = std::string(text::trim_ascii_space(r.form_value("issuer")));
  settings.ClientID = std::string(text::trim_ascii_space(r.form_value("client_id")));
  settings.ClientSecret = r.form_value("client_secret");
  if (settings.ClientSecret.empty() && d.HasConfig) {
    auto box = core_.secretBox();
    auto secret =
        box.ok() ? authifadapter::IDPStore::OpenClientSecret(d.Config, **box) : Result<std::string>(box.error());
    if (secret.ok()) {
      settings.ClientSecret = std::move(*secret);
    } else {
      log::printf("[idp] open client secret: %v", secret.error());
    }
  }
  // Keeps the tested values in the form, so the admin can save exactly what was tried.
  d.Config.Issuer = settings.Issuer;
  d.Config.ClientID = settings.ClientID;
  // The tenant in the context is what the outbound guard attributes the calls to, and the time
  // limit covers the whole test rather than each call.
  auto [tctx, cancel] = r.context().with_value(egressTenantKey, s.TenantID).with_timeout(kTestLimit);
  d.TestResult = oidc::TestConnection(tctx, settings, *facility_);
  if (!d.TestResult->Cause.empty()) {
    log::printf("[idp] connection test of %q: %s", settings.Issuer, d.TestResult->Cause);
  }
  // Failed tests are audited as well, with the stage that was reached.
  core_.auditAdmin(r, "idp_connection_test",
                   {{"issuer", settings.Issuer},
                    {"client_id", settings.ClientID},
                    {"ok", d.TestResult->OK},
                    {"credentials_checked", d.TestResult->CredentialsChecked},
                    {"stage", d.TestResult->Stage},
                    {"message", d.TestResult->Message}},
                   s);
  renderIDP(w, r, d);
}

// Adds or changes the role of a provider group. Mappings belong to a configuration, so one must
// have been saved first.
void OIDCRoutes::handleMappingSave(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto cfg = core_.svc().idp().GetIDPConfigByTenant(r.context(), s.TenantID);
  // Shows the settings page again with the message. Storage is read anew, so the list reflects
  // what is really stored.
  auto refuse = [&](std::string message) {
    idpPageData d = idpPage(w, r, s);
    d.Error = std::move(message);
    d.Success.clear();
    renderIDP(w, r, d);
  };
  if (!cfg.ok()) {
    return refuse("Zuordnung konnte nicht gespeichert werden: zuerst die IdP-Konfiguration speichern.");
  }
  const std::string group(text::trim_ascii_space(r.form_value("group_name")));
  const std::string role = r.form_value("role");
  // The last argument tells the store whether the caller is an owner; for anyone else it can
  // refuse with ErrOwnerMappingRefused, which userFacingMappingError turns into its own sentence.
  auto saved = core_.svc().idp().UpsertGroupRoleMapping(r.context(), cfg->ID, group, role, s.Role == "owner");
  if (!saved.ok()) {
    return refuse("Zuordnung konnte nicht gespeichert werden: " + userFacingMappingError(saved.error()));
  }
  core_.auditAdmin(r, "idp_group_role_mapping_saved",
                   {{"idp_config_id", cfg->ID.str()}, {"group_name", group}, {"role", role}}, s);
  http::redirect(w, r, "/admin/idp?success=mapping_added", 303);
}

void OIDCRoutes::handleMappingDelete(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // A malformed id is answered before any storage access.
  auto id = UUID::parse(r.form_value("mapping_id"));
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Zuordnung.");
  auto cfg = core_.svc().idp().GetIDPConfigByTenant(r.context(), s.TenantID);
  // The configuration is found through the session's tenant and passed with the mapping id, so the
  // form alone does not decide where to delete. A lookup error takes the place of the deletion's
  // status.
  Status st = cfg.ok() ? core_.svc().idp().DeleteGroupRoleMapping(r.context(), cfg->ID, *id, s.Role == "owner")
                       : Status(cfg.error());
  // A mapping or configuration that is already gone counts as done: a second click on the same
  // button ends on the success page instead of an error.
  if (!st.ok() && !is(st.error(), authifadapter::ErrGroupRoleMappingNotFound) &&
      !is(st.error(), authifadapter::ErrIDPConfigNotFound)) {
    idpPageData d = idpPage(w, r, s);
    d.Error = is(st.error(), authifadapter::ErrOwnerMappingRefused)
                  ? "Zuordnung konnte nicht entfernt werden: Nur ein Owner darf Gruppen der Owner-Rolle zuordnen."
                  : "Zuordnung konnte nicht entfernt werden.";
    d.Success.clear();
    return renderIDP(w, r, d);
  }
  core_.auditAdmin(r, "idp_group_role_mapping_deleted", {{"mapping_id", id->str()}}, s);
  http::redirect(w, r, "/admin/idp?success=mapping_deleted", 303);
}

// --- Sign-in ---

Result<oidc::Provider> OIDCRoutes::providerFor(const Context& ctx, const http::Request& r, const IDPConfig& cfg) {
  PLM_ASSIGN_OR_RETURN(auto box, core_.secretBox());
  PLM_ASSIGN_OR_RETURN(std::string secret, authifadapter::IDPStore::OpenClientSecret(cfg, *box));
  // OAuth requires the redirect address of the code exchange to equal the one in the authorization
  // request. depart() and arrive() both build it here, so publicURL must give the same result for
  // the start and the return, which a fixed PublicURL ensures.
  oidc::ProviderSettings settings{cfg.Issuer, cfg.ClientID,   std::move(secret), publicURL(r) + "/login/oidc/callback",
                                  cfg.Scopes, cfg.GroupsClaim};
  return oidc::NewProvider(ctx, settings, *facility_);
}

void OIDCRoutes::clearStateCookie(http::ResponseWriter& w) {
  // Uses the same Secure setting that depart() gives the cookie.
  expireCookie(w, kOIDCStateCookie, !core_.cfg().InsecureCookies);
}

// The shared flow drives the sign-in and calls back into this object for the OIDC steps: depart()
// for the way out, returned() and arrive() for the way back.
void OIDCRoutes::handleOIDCLogin(http::ResponseWriter& w, http::Request& r) { flow_.start(w, r, *this); }

void OIDCRoutes::handleOIDCCallback(http::ResponseWriter& w, http::Request& r) { flow_.complete(w, r, *this); }

Result<std::optional<sign_in::Departure>> OIDCRoutes::depart(http::ResponseWriter& w, http::Request& r) {
  // An empty optional means the response is already written and the flow must not add to it.
  // Errors passed up by the macros below, in contrast, have written nothing yet.
  const auto answered = std::optional<sign_in::Departure>();
  auto cfg = core_.svc().idp().GetFirstIDPConfig(r.context());
  if (!cfg.ok()) {
    if (is(cfg.error(), authifadapter::ErrIDPConfigNotFound)) {
      http::write_text(w, 503, "OIDC-SSO ist nicht konfiguriert.");
      return answered;
    }
    log::printf("[oidc] load idp config: %v", cfg.error());
    http::write_text(w, 500, "OIDC-SSO konnte nicht geladen werden.");
    return answered;
  }
  // Building the provider may contact the issuer, so the tenant has to be in the context before
  // providerFor runs.
  const Context ctx = r.context().with_value(egressTenantKey, cfg->TenantID);
  auto provider = providerFor(ctx, r, *cfg);
  if (!provider.ok()) {
    log::printf("[oidc] discover issuer %q: %v", cfg->Issuer, provider.error());
    http::write_text(w, 502, "OIDC-Provider nicht erreichbar.");
    return answered;
  }
  // State and nonce have different jobs: the state ties the provider's return to this browser and
  // pending entry, the nonce ties the token to this sign-in.
  PLM_ASSIGN_OR_RETURN(std::string state, oidc::GenerateState(core_.random()));
  PLM_ASSIGN_OR_RETURN(std::string nonce, oidc::GenerateNonce(core_.random()));
  PLM_ASSIGN_OR_RETURN(oidc::AuthRequest req, provider->AuthCodeURL(state, nonce));
  PLM_ASSIGN_OR_RETURN(auto box, core_.secretBox());
  // The verifier must survive until the return, possibly on another node, so it is stored sealed.
  // The context holds the configuration's id, and arrive() can open it only with the same id.
  PLM_ASSIGN_OR_RETURN(std::string sealed, box->Seal(req.CodeVerifier, verifierContext(cfg->ID)));
  sign_in::Departure d;
  // The state appears in three places: as the key of the pending entry, in the cookie and in the
  // authorization URL. The return matches them up again.
  d.key = state;
  d.pending = {cfg->ID, std::move(sealed)};
  d.cookie.name = std::string(kOIDCStateCookie);
  d.cookie.value = state + "." + nonce;
  d.cookie.path = "/";
  d.cookie.http_only = true;
  d.cookie.secure = !core_.cfg().InsecureCookies;
  // The provider sends the browser back by a cross-site top-level navigation. Lax lets the cookie
  // travel with that GET; Strict would withhold it and each sign-in would end as expired.
  d.cookie.same_site = http::SameSite::Lax;
  d.url = std::move(req.URL);
  return std::optional<sign_in::Departure>(std::move(d));
}

// Checks the return against the browser's own cookie before any stored sign-in is used.
std::optional<sign_in::Return> OIDCRoutes::returned(http::ResponseWriter& w, http::Request& r) {
  // Done first so that the header goes out with every answer, including the refusals. It affects
  // only the response; the request's cookie can still be read below.
  clearStateCookie(w);
  const auto cookie = oidcStateFromCookie(r);
  const std::string_view queryState = r.query().get("state");
  // A state that differs from the cookie means this browser did not start the sign-in. The nonce
  // may not be empty, since the token is checked against it later.
  if (!cookie || queryState.empty() || queryState != cookie->state || cookie->nonce.empty()) {
    http::write_text(w, 400, kExpired);
    return std::nullopt;
  }
  return sign_in::Return{cookie->state, cookie->nonce};
}

// Turns the provider's return into an account. Each failure writes its own answer and returns
// none; refusals from the code exchange onwards are also audited.
std::optional<sign_in::Arrival> OIDCRoutes::arrive(http::ResponseWriter& w, http::Request& r,
                                                   const sign_in::Return& back, const sign_in::Pending& pending) {
  const std::string_view code = r.query().get("code");
  // Providers return an error parameter instead of a code when, for example, the user cancels.
  if (code.empty()) {
    http::write_text(w, 400, "Autorisierungscode fehlt. Bitte erneut anmelden.");
    return std::nullopt;
  }
  // Loaded by the id kept at the start, not as the first configuration, so the code goes to the
  // provider that issued it even if the order has changed since.
  auto cfg = core_.svc().idp().GetIDPConfigByID(r.context(), pending.configID);
  if (!cfg.ok()) {
    log::printf("[oidc] load idp config: %v", cfg.error());
    http::write_text(w, 500, "OIDC-Konfiguration nicht gefunden.");
    return std::nullopt;
  }
  const Context ctx = r.context().with_value(egressTenantKey, cfg->TenantID);
  auto provider = providerFor(ctx, r, *cfg);
  if (!provider.ok()) {
    log::printf("[oidc] discover issuer %q: %v", cfg->Issuer, provider.error());
    http::write_text(w, 502, "OIDC-Provider nicht erreichbar.");
    return std::nullopt;
  }
  // Needs the configuration's tenant, so it is available only from here on.
  auto failed = [&](std::string_view reason) {
    flow_.refused(r, cfg->TenantID, "oidc_login_failed", {{"reason", std::string(reason)}});
  };
  auto box = core_.secretBox();
  // The context is rebuilt from the configuration's id and must equal the one used by depart(). A
  // failure to open flows into the token error below, so the browser gets the same 403 and only
  // the log shows the difference.
  auto verifier = box.ok() ? (*box)->Open(pending.secret, verifierContext(cfg->ID)) : Result<std::string>(box.error());
  // The nonce came back in the state cookie beside the state.
  auto token =
      verifier.ok() ? provider->Exchange(ctx, code, *verifier, back.carried) : Result<oidc::Token>(verifier.error());
  if (!token.ok()) {
    log::printf("[oidc] exchange: %v", token.error());
    failed("token_exchange_failed");
    http::write_text(w, 403, "Anmeldung über OIDC nicht möglich.");
    return std::nullopt;
  }
  // Works on the claims of the exchanged token and may create the account, so it must come after
  // the exchange has succeeded.
  auto account = core_.svc().idp().FindOrProvisionOIDCUser(r.context(), *cfg, token->Claims);
  if (!account.ok()) {
    log::printf("[oidc] provision: %v", account.error());
    failed(oidcFailureReason(account.error()));
    http::write_text(w, 403, oidcUserFacingError(account.error()));
    return std::nullopt;
  }
  // The tenant is that of the configuration, and the role is the one settled for this sign-in.
  return sign_in::Arrival{account->user.ID, cfg->TenantID, account->user.Email, account->role};
}

// Adds the OIDC fields to the audit details of a successful sign-in. The address goes in only as a
// hash, and mfa_pending marks a session that still owes its second factor.
void OIDCRoutes::successDetails(nlohmann::json& details, const sign_in::Arrival& a, bool mfaPending) const {
  details["email_hash"] = emailHash(a.email);
  details["role"] = a.role;
  details["mfa_pending"] = mfaPending;
}

}  // namespace pellomar::api
