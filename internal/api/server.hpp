// Server: the console's request-handling object. One per process, built once
// by NewServer at start-up and shared by every request and worker until the
// process ends. Every console handler is a method of it.
//
// Fields do not change after construction, except: `ha` is installed once by
// serve before requests are served, and the caches and limiters guard their
// own contents. Everything here is therefore safe to use from the HTTP
// server's threads and the workers at once.
#pragma once

#include <array>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/api/api_tokens.hpp"
#include "internal/api/ha_state.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/shell.hpp"
#include "internal/api/sysinfo.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::auditchain {
class AnchorService;
}

namespace pellomar::api {

namespace pg = platform::pg;

// The build's version and commit, handed over by the console's entry.
void SetBuildInfo(std::string version, std::string commit);

class Server {
 public:
  static Result<std::unique_ptr<Server>> NewServer(pg::Pool pool, config::Config cfg, std::string configDir);
  ~Server();

  // Installs the leader election; called once before the workers start and
  // before any request is served.
  void SetHA(std::shared_ptr<const haState> state);
  // The request handler: the middleware chain around the route table.
  http::Handler Routes();

  // True without HA, or when the election says this node leads.
  bool isLeader() const;
  // The schema version for the page footer: "173", "173 (dirty)" or "?".
  std::string schemaVersion() const;

  const config::Config& cfg() const { return cfg_; }
  pg::Pool& pool() { return pool_; }
  const std::string& configDir() const { return configDir_; }

  // Handlers.
  void handleHealth(http::ResponseWriter& w, http::Request& r);
  void handleReady(http::ResponseWriter& w, http::Request& r);

  // Middleware.
  http::Handler standbyWriteGuard(http::Handler next);

  // --- Identity: store, guards, CSRF, sign-in, second factor, password ---
  // (guards.cpp, csrf.cpp, login.cpp, mfa.cpp, password.cpp)

  authifadapter::Service& svc() const { return *svc_; }

  // The pages' renderer (the web shell's templates) and the audit sink and
  // translator; each replaces the stand-in it starts with. Called before
  // serving.
  void setPageRenderer(PageRenderer r);
  void setAuditSink(AuditSink s);
  void setTranslator(Translator t);
  // The proxy and allowlist networks; NewServer reads them from the
  // environment, tests set their own. Called before serving.
  void setProxyConfig(proxyConfig c);
  const proxyConfig& proxies() const { return proxies_; }
  clientAddress clientIP(const http::Request& r) const { return api::clientIP(r, proxies_); }

  // Registers the sign-in, logout, second-factor and password routes.
  void registerIdentityRoutes(http::Router& router);

  struct sessionResolution {
    int status = 0;  // 200 on success
    std::string message;
    adminSession session;
  };
  sessionResolution resolveSession(http::Request& r);
  http::Handler withSession(http::Handler h);
  http::Handler withPendingSession(http::Handler h);
  http::Handler withPermission(std::string permission, http::Handler h);
  // For the identity-provider administration routes: in air-gap mode a bare
  // 503 handler, otherwise withPermission.
  http::Handler withSSOAdminPermission(std::string permission, http::Handler h);
  void redirectToLogin(http::ResponseWriter& w, const http::Request& r);
  void redirectToMFA(http::ResponseWriter& w, http::Request& r, const adminSession& s);

  // CSRF tokens bound to the session (or to a pre-session value); see csrf.cpp.
  Result<std::string> csrfTokenForRequest(http::ResponseWriter& w, http::Request& r);
  bool requireCSRF(http::ResponseWriter& w, http::Request& r);
  bool requireCSRFJSON(http::ResponseWriter& w, http::Request& r, std::string_view body_value);

  struct issuedSession {
    authif::UUID id;
    bool pending = false;
  };
  Result<issuedSession> issueSession(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                                     bool skip_second_factor, const authif::UUID& user, const authif::UUID& tenant);

  void handleLoginPage(http::ResponseWriter& w, http::Request& r);
  void handleLoginSubmit(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleMFAVerifyPage(http::ResponseWriter& w, http::Request& r);
  void handleMFAVerify(http::ResponseWriter& w, http::Request& r);
  void handleMFASetupPage(http::ResponseWriter& w, http::Request& r);
  void handleMFASetup(http::ResponseWriter& w, http::Request& r);
  void handleMFAReEnrollPage(http::ResponseWriter& w, http::Request& r);
  void handleMFAReEnroll(http::ResponseWriter& w, http::Request& r);
  void handlePasswordPage(http::ResponseWriter& w, http::Request& r);
  void handlePasswordSubmit(http::ResponseWriter& w, http::Request& r);

  struct identityState;  // keys, hooks (identity.cpp)

  // --- Web shell: page chrome and rendering (chrome.cpp, render.cpp) ---

  // The frame of a shell page for this request; see shell.hpp. Never fails:
  // what cannot be read is left empty (and logged where the rule says so).
  pageChrome chromeFor(http::ResponseWriter& w, http::Request& r, std::string_view title, std::string_view subline,
                       const adminSession& s, std::string_view activeNav);
  // Where the chrome reads the branding; until one is installed the chrome
  // shows the default look. Called before serving.
  void setBrandingReader(BrandingReader b);
  // Render template `name` with `data` in the request's language (renderL:
  // the given one) into memory, then send it as text/html with status 200
  // (renderStatus: `status`). An execution error sends nothing of the page
  // and answers 500 "Template-Fehler: " with the error.
  void render(http::Request& r, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data);
  void renderStatus(http::Request& r, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                    int status);
  void renderL(std::string_view locale, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data);

  struct shellState;  // the template sets (shell_internal.hpp)
  shellState& shell() const { return *shell_; }

  // --- Audit trail: recording, the audit page, the anchors (audit.cpp) ---

  // Fills missing chain hashes of every tenant; serve calls it once before
  // anything else runs.
  Status BackfillAuditHashChain(const Context& ctx);
  // Starts the anchor worker (HA leader only, per pass); returns at once.
  void StartAuditAnchorWorker(Context ctx);
  // Records a signed-in user's action in the session's tenant with the
  // client address; a failure is logged and never fails the action.
  void auditAdmin(const http::Request& r, std::string_view action, const nlohmann::json& details,
                  const adminSession& s);
  // Records an action for `actor` in `tenant` with the client address. The
  // record is written under its own deadline, not the request's.
  Status writeAuditLog(std::string_view action, const nlohmann::json& details, const http::Request& r,
                       const authif::UUID& tenant, const authif::UUID& actor);
  auditchain::AnchorService& anchors() const { return *anchors_; }

  // Registers the audit page and the anchor routes.
  void registerAuditRoutes(http::Router& router);
  void handleAuditPage(http::ResponseWriter& w, http::Request& r);
  void handleAuditAnchorCreate(http::ResponseWriter& w, http::Request& r);
  void handleAuditAnchorsJSON(http::ResponseWriter& w, http::Request& r);

  // --- Host information pages (system.cpp) ---

  void registerSystemRoutes(http::Router& router);
  void handleSystemPage(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1System(http::ResponseWriter& w, http::Request& r);
  void handleAboutPage(http::ResponseWriter& w, http::Request& r);

  // --- API tokens and SCIM tokens (api_tokens.cpp, scim_tokens.cpp) ---

  // Registers the API-token and SCIM-token pages.
  void registerTokenRoutes(http::Router& router);
  // The bearer API token of the request: looked up by hash, refused when
  // revoked, expired or its creator's account is disabled or deleted; then
  // last_used_at and the "api.token.used" entry. None when it has already
  // answered (401 in the public API's error envelope).
  std::optional<apiTokenIdentity> authenticateAPIToken(http::ResponseWriter& w, http::Request& r);
  // Appends "api.token.used" for this request; a failure is only logged.
  void auditAPITokenUse(const http::Request& r, const apiTokenIdentity& id);
  // authenticateAPIToken, then the token's role must hold `permission`
  // (403/500 in the error envelope); the handler runs with the identity.
  http::Handler withAPIToken(std::string permission, http::Handler h);
  // The identity a token guard attached to the request, or the empty record.
  static const apiTokenIdentity& apiTokenFromRequest(const http::Request& r);
  // The guard of the SCIM routes: a valid SCIM bearer token, whose tenant and
  // role it attaches (scim::WithToken); refusals are scimError 401 answers.
  http::Handler withSCIMTokenFunc(http::Handler next);
  // The clock of the token rules (expiry, page status, new expiries); the
  // real one unless a test sets another. Called before serving.
  void setTokenClock(const Clock& clock) { tokenClock_ = &clock; }

  void handleAPITokensPage(http::ResponseWriter& w, http::Request& r);
  void handleAPITokenCreate(http::ResponseWriter& w, http::Request& r);
  void handleAPITokenRevoke(http::ResponseWriter& w, http::Request& r);
  void handleAPITokenDelete(http::ResponseWriter& w, http::Request& r);
  void handleSCIMPage(http::ResponseWriter& w, http::Request& r);
  void handleSCIMTokenCreate(http::ResponseWriter& w, http::Request& r);
  void handleSCIMTokenRevoke(http::ResponseWriter& w, http::Request& r);

  // --- end of API tokens and SCIM tokens ---

  // --- User administration and per-database scopes (users.cpp, scopes.cpp) ---

  // Registers the users page with its four actions and the scope page
  // with its save route.
  void registerUserRoutes(http::Router& router);
  void handleUsersPage(http::ResponseWriter& w, http::Request& r);
  void handleUserCreate(http::ResponseWriter& w, http::Request& r);
  void handleUserRoleUpdate(http::ResponseWriter& w, http::Request& r);
  void handleUserToggle(http::ResponseWriter& w, http::Request& r);
  void handleUserDelete(http::ResponseWriter& w, http::Request& r);
  void handleScopesPage(http::ResponseWriter& w, http::Request& r);
  void handleScopesSave(http::ResponseWriter& w, http::Request& r);

  // --- Branding: the settings form, the logo, and the branding's readers
  // for the chrome and the sign-in page (branding_pages.cpp; the row and
  // the logo checks are in branding.hpp) ---

  // Registers the branding form, its submission and the logo route.
  void registerBrandingRoutes(http::Router& router);
  void handleBrandingPage(http::ResponseWriter& w, http::Request& r);
  void handleBrandingSave(http::ResponseWriter& w, http::Request& r);
  void handleBrandingLogo(http::ResponseWriter& w, http::Request& r);
  // The sign-in page's notice; empty when the branding cannot be read.
  std::string loginNotice(const http::Request& r);

 private:
  Server() = default;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  config::Config cfg_;
  std::string configDir_;
  std::string version_;
  std::string gitCommit_;
  std::unique_ptr<idempotencyCache> idemCache_;
  std::unique_ptr<sysinfoCollector> sysinfo_;
  std::shared_ptr<const haState> ha_;

  // Identity.
  std::unique_ptr<authifadapter::Service> svc_;
  std::unique_ptr<rateLimiter> loginLimiter_;
  std::unique_ptr<rateLimiter> mfaLimiter_;
  proxyConfig proxies_;
  std::shared_ptr<identityState> identity_;

  void initIdentity();  // NewServer's identity step

  // Web shell.
  std::shared_ptr<shellState> shell_;
  Status initShell();  // NewServer's template step: "de", then "en"
  void renderLocale(std::string_view locale, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                    int status);
  void renderPage(http::ResponseWriter& w, http::Request& r, std::string_view name, const identityPage& page,
                  int status);
  std::string tr(const http::Request& r, std::string_view german) const;
  void audit(const http::Request& r, auditEntry e) const;
  void renderLoginError(http::ResponseWriter& w, http::Request& r, const std::string& email, const std::string& next,
                        int status, std::string_view message);

  // API tokens and SCIM tokens.
  const Clock* tokenClock_ = &real_clock();
  // The API tokens page; after a creation with the new token shown once.
  void renderAPITokensPage(http::ResponseWriter& w, http::Request& r, const std::string& newToken,
                           const std::string& newPrefix);
  // The SCIM page with its banners; a failing list shows `listError`.
  void renderSCIMPage(http::ResponseWriter& w, http::Request& r, const std::string& error, const std::string& success,
                      const std::string& listError);

  // User administration: the users page with only its chrome, form token
  // and error banner (a failed list or a refused create).
  void renderUsersError(http::ResponseWriter& w, http::Request& r, const adminSession& s, std::string_view message);

  // NewServer's branding step: the chrome reads the branding row.
  void initBranding();

  // Audit anchors. Declared last so it is destroyed first: its worker asks
  // isLeader() until the destructor has joined it.
  std::unique_ptr<auditchain::AnchorService> anchors_;
};

// The console's start time, taken when the program starts.
TimePoint processStartTime();

}  // namespace pellomar::api
