// ServerCore: what every feature of the console stands on. One per process,
// built by Server::NewServer and owned by the Server; each feature's route
// object keeps a reference to it.
//
// It holds the database pool, the configuration, the build information,
// the one clock every rule reads (sessions, sign-in, second factor, tokens,
// audit pages) and the one random source every secret it makes draws from
// (session and CSRF values, TOTP secrets, recovery codes, API and SCIM
// tokens), the stores (`Service`), the idempotency cache, the client
// address rules, the leader election and the page templates; and it offers
// what handlers share: rendering and the page chrome, the guards, CSRF
// tokens, the audit record of administrative actions, and the middleware
// chain.
//
// Fields do not change after construction, except: `ha` is installed once by
// serve before requests are served, as is (in tests) another egress guard; the clock, the proxy configuration and
// the branding readers are set before serving (tests set them between
// requests), as is the random source, and the served routes are noted while
// the route table is registered; the caches and the one-time secrets guard
// their own contents.
// The schema version for the footer is read once, by New. Everything here is
// therefore safe to use from the HTTP server's threads and the workers at
// once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/clientip.hpp"
#include "internal/api/core/egress.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/ha_state.hpp"
#include "internal/api/core/one_time_secrets.hpp"
#include "internal/api/core/render_gate.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::auth {
class SecretBox;
}

namespace pellomar::authifadapter {
class ArtifactStores;
struct DatabaseRow;
struct DatabaseScope;
}  // namespace pellomar::authifadapter

namespace pellomar::backupcompletion {
class BackupCompletion;
}

namespace pellomar::egress {
class Guard;
}

namespace pellomar::platform::tmpl {
class Set;
}

namespace pellomar::api {

namespace pg = platform::pg;

// The build's version and commit, handed over by the console's entry.
struct BuildInfo {
  std::string Version = "dev";
  std::string Commit = "unknown";
};

// The account's stored TOTP secret does not open (totpSecret): no sign-in
// and no enrolment until it does again.
inline constexpr Sentinel ErrSecondFactorLocked{"second factor cannot be opened", Code::FailedPrecondition};
inline constexpr std::string_view kSecondFactorLockedMessage =
    "Der zweite Faktor dieses Kontos lässt sich nicht prüfen: das gespeicherte TOTP-Secret kann mit dem Schlüssel "
    "dieser Konsole nicht geöffnet werden. Das Konto bleibt gesperrt, bis die Schlüsseldatei der Konsole "
    "wiederhergestellt ist.";

class ServerCore {
 public:
  // Parses the page templates ("de", then "en"); their errors are the only
  // failure. Reads the schema version (at most 5 s; "?" when it cannot).
  static Result<std::unique_ptr<ServerCore>> New(pg::Pool pool, config::Config cfg, std::string configDir,
                                                 BuildInfo build);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  pg::Pool& pool() const { return pool_; }
  const config::Config& cfg() const { return cfg_; }
  const std::string& configDir() const { return configDir_; }
  // The key file of the agent upgrades' signature: the configured one, else
  // upgrade-signing.key in the configuration directory.
  std::string upgradeSigningKeyPath() const;
  // The files of the console's own keys (secret box, form tokens, audit
  // anchor, upgrade signature), which nothing configured through a page may
  // name as a key of its own.
  std::vector<std::string> consoleKeyFiles() const;
  // Where a local master key named anew on the KMS page must lie: the
  // configured key directory, else a directory of its own below the
  // configuration directory, apart from the console's own keys.
  std::string newMasterKeyDir() const;
  const BuildInfo& build() const { return build_; }
  authifadapter::Service& svc() const { return *svc_; }
  idempotencyCache& idempotency() const { return *idemCache_; }
  // The artifact store of a storage target or a recorded place; every
  // feature gets its stores here, sending through the egress guard.
  const authifadapter::ArtifactStores& artifactStores() const { return *artifactStores_; }
  // The completion of the backups agents report, over the service's stores.
  const backupcompletion::BackupCompletion& backupCompletion() const { return *backupCompletion_; }

  // The clock of every time rule; the real one unless a test sets another,
  // which must outlive the core. Objects built with clock() follow a later
  // setClock.
  const Clock& clock() const { return clock_; }
  void setClock(const Clock& c) { clock_.set(c); }

  // The source of every secret the console makes; the system's unless a
  // test sets another (a DeterministicRandom), which must outlive the core.
  platform::crypto::RandomSource& random() const { return random_; }
  void setRandom(platform::crypto::RandomSource& r) { random_.set(r); }

  // --- Leader election ---

  // Installs the leader election; called once before the workers start and
  // before any request is served.
  void SetHA(std::shared_ptr<const haState> state) { ha_ = std::move(state); }
  // The election, or null without HA.
  const haState* ha() const { return ha_.get(); }
  // True without HA, or when the election says this node leads.
  bool isLeader() const;

  // --- Outbound connections (egress.cpp) ---

  // The guard every outbound connection passes. New builds it from the
  // configuration (air-gap mode and its allowlist; the link-local
  // exemptions of the mode), so a console always has one; tests may
  // install another before serving, which the Service gets too.
  const egress::Guard* egress() const { return egress_.get(); }
  const std::shared_ptr<const egress::Guard>& egressGuard() const { return egress_; }
  void SetEgress(std::shared_ptr<const egress::Guard> g);
  // The guard's refusal hook: logs "[egress] blocked <target>" and, when
  // the context names a tenant under egressTenantKey, records
  // "egress.blocked" for it (at most once per tenant and target in ten
  // minutes).
  void onEgressBlocked(const Context& ctx, std::string_view target);

  // --- Client addresses ---

  // Built from the configuration; tests set their own before serving.
  void setProxyConfig(proxyConfig c) { proxies_ = std::move(c); }
  const proxyConfig& proxies() const { return proxies_; }
  clientAddress clientIP(const http::Request& r) const { return api::clientIP(r, proxies_); }

  // --- Installation keys ---

  // Read (or made) on first use, so a console whose configuration directory
  // is not writable still serves /health.
  Result<auth::Key32> csrfKey() const;
  Result<std::shared_ptr<const auth::SecretBox>> secretBox() const;

  // --- Pages: templates, rendering, chrome ---

  // Render template `name` with `data` in the request's language (renderL:
  // the given one) into memory, then send it as text/html with status 200
  // (renderStatus: `status`). An execution error sends nothing of the page
  // and answers 500 "Template-Fehler: " with the error.
  void render(http::Request& r, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) const;
  void renderStatus(http::Request& r, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                    int status) const;
  void renderL(std::string_view locale, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) const;
  // The template set of "de" or "en" (anything else: "de"); tests add pages
  // to it before serving.
  platform::tmpl::Set& templates(std::string_view locale) const;
  // The German text in the request's language.
  std::string tr(const http::Request& r, std::string_view german) const;

  // --- Reports ---

  // The bound on PDF reports built at once.
  renderGate& reportRenders() const { return *reportRenders_; }
  // A slot to build a report in, waiting a few seconds for one; without
  // one it answers 503 with Retry-After and gives none.
  std::optional<renderGate::Slot> reportSlot(http::ResponseWriter& w, const http::Request& r) const;

  // The frame of a shell page for this request; see chrome.hpp. Never fails:
  // what cannot be read is left empty (and logged where the rule says so).
  pageChrome chromeFor(http::ResponseWriter& w, http::Request& r, std::string_view title, std::string_view subline,
                       const adminSession& s, std::string_view activeNav);
  // The script nonce of this request's page: made (16 random bytes, base64)
  // on the first call, which also sets the answer's Content-Security-Policy
  // to the page policy with it; later calls give the same. Empty when the
  // random source fails (the page then runs no inline script). Call before
  // anything of the answer is written.
  std::string cspNonce(http::ResponseWriter& w, http::Request& r);
  // The schema version for the page footer as read at start: "173",
  // "173 (dirty)" or "?". A migration applied later shows after a restart,
  // which an upgrade needs anyway.
  const std::string& schemaVersion() const { return schemaVersion_; }

  // Where the chrome reads the branding and the sign-in page its notice
  // (the shell serves both from memory); until one is installed the chrome
  // shows the default look and the page no notice. Called before serving.
  void setBrandingReader(BrandingReader b) { branding_ = std::move(b); }
  void setLoginNoticeReader(LoginNoticeReader n) { loginNotice_ = std::move(n); }
  // The sign-in page's notice; empty when there is none or it cannot be read.
  std::string loginNotice(const http::Request& r) const;

  // Whether the route table holds `pattern` ("GET /admin/status-strip"):
  // the chrome offers the browser only pollers whose route is served.
  // registerRoutes notes every pattern it registers.
  bool serves(std::string_view pattern) const;
  void noteServed(std::string pattern);

  // --- One-time secrets (one_time_secrets.hpp) ---

  // Keeps `secret` for this session's next view of `page` and answers 303
  // to `page`.
  void showSecretOnce(http::ResponseWriter& w, const http::Request& r, const adminSession& s, std::string_view page,
                      oneTimeSecret secret);
  // The secret kept for this session's view of `page`, removed by this
  // call. The answer gets Cache-Control: no-store whether or not one was
  // kept, so no cache holds a copy of a page that may show one.
  std::optional<oneTimeSecret> takeSecret(http::ResponseWriter& w, const adminSession& s, std::string_view page);

  // --- Guards (guards.cpp, token_guards.cpp) ---

  struct sessionResolution {
    int status = 0;  // 200 on success
    std::string message;
    adminSession session;
  };
  sessionResolution resolveSession(http::Request& r);
  http::Handler withSession(http::Handler h);
  http::Handler withPendingSession(http::Handler h);
  // `whenDown` (when set) answers instead of the 500 of a session or
  // permission check that failed while the database does not answer a ping.
  http::Handler withPermission(std::string permission, http::Handler h, http::Handler whenDown = {});
  // Whether the console's database answers a ping within a few seconds.
  bool databaseAnswers(const Context& ctx);
  // For the identity-provider administration routes: in air-gap mode a bare
  // 503 handler, otherwise withPermission.
  http::Handler withSSOAdminPermission(std::string permission, http::Handler h);
  void redirectToLogin(http::ResponseWriter& w, const http::Request& r);
  // To /mfa/verify when the user has a TOTP secret (totpSecret), else (also
  // when it cannot be read) to /mfa/setup; a locked factor is refused with
  // refuseLockedSecondFactor.
  void redirectToMFA(http::ResponseWriter& w, http::Request& r, const adminSession& s);
  // The user's TOTP secret in the clear; empty when none is enrolled. A
  // stored value that the secret box cannot open (another key file, a value
  // sealed for another row, damage) is ErrSecondFactorLocked, logged
  // without the value: the account has a factor that cannot be checked,
  // which must never pass for none, or a password alone would enrol a new
  // one. Failures to read the row or the key file are errors.
  Result<std::string> totpSecret(const Context& ctx, const platform::id::UUID& user) const;
  // 403 with kSecondFactorLockedMessage, for the sign-in's later steps.
  void refuseLockedSecondFactor(http::ResponseWriter& w, const http::Request& r) const;

  // The bearer API token of the request: looked up by hash, refused when
  // revoked, expired or its creator's account is disabled or deleted. Its
  // Role is the lower of the token's and its creator's current role in the
  // token's tenant. None when it has already answered (401 in the public
  // API's error envelope). Records nothing.
  std::optional<apiTokenIdentity> identifyAPIToken(http::ResponseWriter& w, http::Request& r);
  // identifyAPIToken, then the use is recorded (recordAPITokenUse), for
  // guards that check permissions themselves.
  std::optional<apiTokenIdentity> authenticateAPIToken(http::ResponseWriter& w, http::Request& r);
  // An allowed use: last_used_at moves and "api.token.used" is appended
  // (with `suppressed`, the uses this node left out since its last entry
  // for the token) only when the token was not used within the last ten
  // minutes by any node.
  void recordAPITokenUse(const http::Request& r, const apiTokenIdentity& id);
  // A refused use: last_used_at as for an allowed one, and "api.token.used"
  // at most once per token, permission and minute on this node.
  void recordRefusedAPITokenUse(const http::Request& r, const apiTokenIdentity& id, std::string_view permission);
  // Appends "api.token.used" for this request; a failure is only logged.
  void auditAPITokenUse(const http::Request& r, const apiTokenIdentity& id, std::optional<int64_t> suppressed);
  // identifyAPIToken, then the token's role must hold `permission`
  // (403/500 in the error envelope); the handler runs with the identity.
  http::Handler withAPIToken(std::string permission, http::Handler h);
  // authenticateAPIToken and the identity attached, nothing more: for a
  // route whose request says which permission it needs.
  http::Handler withAPITokenBulk(http::Handler h);
  // The guard of the SCIM routes: a valid SCIM bearer token, whose tenant and
  // role it attaches (scim::WithToken); refusals are scimError 401 answers.
  http::Handler withSCIMTokenFunc(http::Handler next);

  // --- Agent routes (agent_guards.cpp) ---

  // The guard of every agent route (agent_guards.hpp): the installation
  // key, and the agent's own key as `rule` demands; the caller is attached
  // for the handler. One lookup per request, nothing cached.
  http::Handler withAgentAPIKey(agentKeyRule rule, http::Handler h);
  // False after answering: 401 {"error":"agent not found"} for an identity
  // without a row in the tenant, 403 {"error":"agent not active"} for one
  // that is paused or decommissioned (JSON form).
  bool requireActiveAgent(http::ResponseWriter& w, const http::Request& r, std::string_view agentID,
                          const platform::id::UUID& tenant);
  // The guard's answer to an agent key that no agent of `tenant` holds:
  // the refusal that tells the agent to register again
  // (wire::encodeRegisterAgain) when the identity of the request's headers
  // may make first contact again, else 401 {"error":"invalid agent key"}.
  void refuseUnknownAgentKey(http::ResponseWriter& w, const http::Request& r, const platform::id::UUID& tenant);
  // The installation's tenant for pages whose session carries none: the
  // first row of `tenants`, read on `ctx`.
  Result<platform::id::UUID> resolveTenantID(const Context& ctx) const;

  // --- CSRF (csrf.cpp) ---

  // CSRF tokens bound to the session (or to a pre-session value).
  Result<std::string> csrfTokenForRequest(http::ResponseWriter& w, http::Request& r);
  bool requireCSRF(http::ResponseWriter& w, http::Request& r);
  // What registerRoutes checks before the handler of a state-changing form
  // route (CSRFCheck::Form): a body that parses (else 400
  // "Formular-Fehler.") and then requireCSRF. False after answering.
  bool requireFormAndCSRF(http::ResponseWriter& w, http::Request& r);
  bool requireCSRFJSON(http::ResponseWriter& w, http::Request& r, std::string_view body_value);

  // --- Audit trail (audit.cpp) ---

  // Records a signed-in user's action in the session's tenant with the
  // client address; a failure is logged and never fails the action.
  void auditAdmin(const http::Request& r, std::string_view action, const nlohmann::json& details,
                  const adminSession& s);
  // Records an action for `actor` (none: the console's own) in `tenant`
  // with the client address of `r`. The record is written under its own
  // deadline, not the request's.
  Status writeAuditLog(std::string_view action, const nlohmann::json& details, const http::Request& r,
                       const platform::id::UUID& tenant, const std::optional<platform::id::UUID>& actor) const;
  // The same with the client address given (empty: none), for work that
  // no request of a client carries.
  Status writeAuditLog(std::string_view action, const nlohmann::json& details, std::string_view ip,
                       const platform::id::UUID& tenant, const std::optional<platform::id::UUID>& actor) const;
  // Appends an entry whose details are already encoded, at `created`
  // (kZeroTime: the database's time), within ctx's deadline.
  Status appendAudit(const Context& ctx, const platform::id::UUID& tenant,
                     const std::optional<platform::id::UUID>& actor, std::string_view action,
                     std::string_view encodedDetails, std::string_view ip, TimePoint created) const;
  // Whether the console's database answers within ctx's deadline.
  Status pingDatabase(const Context& ctx) const;
  // Runs `fn` while holding the installation-wide advisory lock `key`
  // (waiting for it within ctx's deadline) on a connection of its own, so
  // that one node at a time does what `fn` does. A failure to take the
  // lock is the answer and `fn` does not run; a connection that may still
  // hold the lock afterwards is closed, which ends it.
  Status whileHoldingLock(const Context& ctx, int64_t key, const std::function<void()>& fn) const;

  // --- Per-database scopes (database_scope.cpp) ---

  // The databases the caller of this request may act on: the scope of the
  // signed-in user in the session's tenant, or of the API token's creator
  // in the token's tenant (a token acts on its creator's authority). A
  // request with neither caller, or a token without a known creator,
  // reaches no database, and so does one whose scope cannot be read (the
  // failure is logged with `tag`). Every route that names a database, or a
  // backup, job or artifact of one, refuses what this does not allow as it
  // refuses a missing object; every list leaves such databases out.
  authifadapter::DatabaseScope databaseScope(const http::Request& r, std::string_view tag) const;
  // databaseScope(r, tag).allows(database), for a route that names one.
  bool mayActOnDatabase(const http::Request& r, const platform::id::UUID& database, std::string_view tag) const;
  // The tenant's database `id` as the caller may see it: GetDatabaseForTenant,
  // except that one outside the caller's scope is ErrDatabaseNotFound, so
  // that a route answers for it exactly as for a missing one.
  Result<authifadapter::DatabaseRow> scopedDatabase(const http::Request& r, const platform::id::UUID& tenant,
                                                    const platform::id::UUID& id, std::string_view tag) const;

  // --- Middleware (middleware.cpp) ---

  // Writes answer 503 on a standby node, except the sign-in flows.
  http::Handler standbyWriteGuard(http::Handler next);
  // The chain every request passes before the route table: security
  // headers, locale, standby write guard.
  http::Handler chain(http::Handler routes);

 private:
  ServerCore() = default;

  // A clock that reads the one it was last pointed at.
  class settableClock final : public Clock {
   public:
    TimePoint now() const override { return c_.load()->now(); }
    bool sleep_until(const Context& ctx, TimePoint t) const override { return c_.load()->sleep_until(ctx, t); }
    void set(const Clock& c) { c_.store(&c); }

   private:
    std::atomic<const Clock*> c_{&real_clock()};
  };

  // A random source that draws from the one it was last pointed at.
  class settableRandom final : public platform::crypto::RandomSource {
   public:
    Status fill(void* out, size_t n) override { return r_.load()->fill(out, n); }
    void set(platform::crypto::RandomSource& r) { r_.store(&r); }

   private:
    std::atomic<platform::crypto::RandomSource*> r_{&platform::crypto::system_random()};
  };

  // The token `candidate` for this request's binding; answers 403 (500
  // without the key) and gives false when it is not valid.
  bool checkCSRF(http::ResponseWriter& w, const http::Request& r, std::string_view candidate);
  void renderLocale(std::string_view locale, http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                    int status) const;
  // The footer's text of the schema version; "?" for every failure.
  std::string readSchemaVersion() const;
  // The directories that hold the console's configuration, key files,
  // logs, upgrade dumps and agent packages: no storage target may touch
  // them.
  std::vector<std::string> ownDirectories() const;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  config::Config cfg_;
  std::string configDir_;
  BuildInfo build_;
  std::string schemaVersion_ = "?";
  settableClock clock_;
  mutable settableRandom random_;
  oneTimeSecrets secrets_{clock_};
  std::unique_ptr<authifadapter::Service> svc_;
  std::unique_ptr<idempotencyCache> idemCache_;
  std::unique_ptr<authifadapter::ArtifactStores> artifactStores_;
  std::unique_ptr<backupcompletion::BackupCompletion> backupCompletion_;
  std::unique_ptr<tokenUseLedger> tokenUses_ = std::make_unique<tokenUseLedger>();
  std::unique_ptr<renderGate> reportRenders_ = std::make_unique<renderGate>(kReportRenderSlots);
  std::shared_ptr<const haState> ha_;
  std::shared_ptr<const egress::Guard> egress_;
  std::unique_ptr<egressBlockRecorder> egressBlocks_;
  proxyConfig proxies_;

  // Fixed before serving; read by every request without locking.
  std::unique_ptr<platform::tmpl::Set> de_;
  std::unique_ptr<platform::tmpl::Set> en_;
  BrandingReader branding_;
  LoginNoticeReader loginNotice_;
  mutable std::mutex servedMu_;
  std::set<std::string, std::less<>> served_;

  mutable std::mutex keyMu_;
  mutable std::optional<auth::Key32> csrfKey_;
  mutable std::shared_ptr<const auth::SecretBox> box_;
};

}  // namespace pellomar::api
