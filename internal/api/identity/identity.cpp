// The identity feature's object: its hooks, its audit sink and its route
// table.
#include <nlohmann/json.hpp>

#include "internal/api/identity/identity_internal.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

// The first number of each limiter is its count and the second its window, 900 seconds being 15
// minutes. The hooks set up below capture this object and the core by reference, so the object
// must stay at the address where it was built and the core must outlive it.
IdentityRoutes::IdentityRoutes(ServerCore& core)
    : core_(core),
      loginLimiter_(10, base::seconds(900)),
      loginSuccessLimiter_(100, base::seconds(900)),
      mfaLimiter_(10, base::seconds(900)) {
  templates_ = [this](http::ResponseWriter& w, http::Request& r, std::string_view name, const identityPage& page,
                      int status) {
    // The sign-in and second-factor pages have no chrome; the nonce of
    // their inline scripts comes beside their own fields.
    const std::string nonce = core_.cspNonce(w, r);
    // The page's own fields are embedded at the top level of the record, so a template reads
    // CSPNonce next to fields such as CSRFToken and not one level apart from them.
    core_.renderStatus(r, w, name,
                       tmpl::Value::record({tmpl::Field::embed(identityPageValue(page)), {"CSPNonce", nonce}}), status);
  };
  // The template renderer is kept in templates_ as well, so that setPageRenderer can return to it
  // after another one was installed.
  renderer_ = templates_;
  // Sign-in, second-factor and password events go into the tenant's chain.
  auditSink_ = [&core](const http::Request&, const auditEntry& e) {
    if (e.tenant.is_nil()) return;  // nothing to attribute the event to
    // Starting from an explicit object makes an event without details record {} and not null.
    nlohmann::json details = nlohmann::json::object();
    for (const auto& field : e.details) {
      // The visit keeps the type of each detail: a bool is stored as JSON true or false, not as
      // text. If a name occurs twice, the later value replaces the earlier one.
      std::visit([&](const auto& x) { details[field.first] = x; }, field.second);
    }
    // A failed write is only logged. The sink returns nothing, so the sign-in or password flow
    // that raised the event carries on unaware of it.
    auto st = core.writeAuditLog(e.action, details, std::string_view(e.ip), e.tenant, e.actor);
    if (!st.ok()) log::printf("audit write failed (tenant=%s action=%s): %v", e.tenant.str(), e.action, st.error());
  };
}

// The member is replaced without a lock, which is why this may only run before requests are
// served.
void IdentityRoutes::setPageRenderer(PageRenderer r) { renderer_ = r ? std::move(r) : templates_; }

void IdentityRoutes::renderPage(http::ResponseWriter& w, http::Request& r, std::string_view name,
                                const identityPage& page, int status) {
  // A TOTP secret or recovery codes on a page must not outlive the answer
  // in a browser's or a proxy's cache.
  const bool showsSecret = std::holds_alternative<mfaSetupPageData>(page) ||
                           std::holds_alternative<mfaReEnrollPageData>(page) ||
                           std::holds_alternative<mfaSetupDonePageData>(page);
  // Set before the renderer is called, because headers have to be in place before the body goes
  // out. It also applies whichever renderer is installed.
  if (showsSecret) w.set("Cache-Control", "no-store");
  renderer_(w, r, name, page, status);
}

// The entry is taken by value, so the address can be filled in here without changing the caller's
// copy.
void IdentityRoutes::audit(const http::Request& r, auditEntry e) const {
  if (!auditSink_) return;
  // An address the caller already supplied is kept; only an empty one is taken from the request.
  if (e.ip.empty()) e.ip = core_.clientIP(r).ip;
  auditSink_(r, e);
}

RouteTable IdentityRoutes::routes() {
  using I = IdentityRoutes;
  // Binds a member function to this object, so the returned table may be used only as long as the
  // object lives.
  auto h = [this](void (I::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // The second column decides which sessions reach a handler. The verify and setup pages take a
  // pending session, since that is where the missing factor is supplied, while re-enrolment and
  // the password page need a completed one. For Guard::Permission rows the third column names the
  // permission: reading users asks for users.read and changing them for users.write, but the
  // scopes page asks for rbac_scopes.write even to be viewed.
  return {
      // Sign-in, logout, second factor, password.
      {"GET /login", Guard::Public, "", h(&I::handleLoginPage)},
      {"POST /login", Guard::Public, "", h(&I::handleLoginSubmit)},
      {"POST /logout", Guard::Public, "", h(&I::handleLogout)},
      {"GET /mfa/verify", Guard::PendingSession, "", h(&I::handleMFAVerifyPage)},
      {"POST /mfa/verify", Guard::PendingSession, "", h(&I::handleMFAVerify)},
      {"GET /mfa/setup", Guard::PendingSession, "", h(&I::handleMFASetupPage)},
      {"POST /mfa/setup", Guard::PendingSession, "", h(&I::handleMFASetup)},
      {"GET /mfa/reenroll", Guard::Session, "", h(&I::handleMFAReEnrollPage)},
      {"POST /mfa/reenroll", Guard::Session, "", h(&I::handleMFAReEnroll)},
      {"GET /admin/password", Guard::Session, "", h(&I::handlePasswordPage)},
      {"POST /admin/password", Guard::Session, "", h(&I::handlePasswordSubmit)},
      // User administration and per-database scopes.
      {"GET /admin/users", Guard::Permission, "users.read", h(&I::handleUsersPage)},
      {"POST /admin/users/create", Guard::Permission, "users.write", h(&I::handleUserCreate)},
      {"POST /admin/users/role", Guard::Permission, "users.write", h(&I::handleUserRoleUpdate)},
      {"POST /admin/users/toggle", Guard::Permission, "users.write", h(&I::handleUserToggle)},
      {"POST /admin/users/delete", Guard::Permission, "users.write", h(&I::handleUserDelete)},
      {"GET /admin/scopes", Guard::Permission, "rbac_scopes.write", h(&I::handleScopesPage)},
      {"POST /admin/scopes/save", Guard::Permission, "rbac_scopes.write", h(&I::handleScopesSave)},
      // API tokens and SCIM tokens.
      {"GET /admin/api-tokens", Guard::Permission, "api_tokens.read", h(&I::handleAPITokensPage)},
      {"POST /admin/api-tokens/create", Guard::Permission, "api_tokens.write", h(&I::handleAPITokenCreate)},
      {"POST /admin/api-tokens/revoke", Guard::Permission, "api_tokens.write", h(&I::handleAPITokenRevoke)},
      {"POST /admin/api-tokens/delete", Guard::Permission, "api_tokens.write", h(&I::handleAPITokenDelete)},
      {"GET /admin/scim", Guard::Permission, "scim.read", h(&I::handleSCIMPage)},
      {"POST /admin/scim/create", Guard::Permission, "scim.write", h(&I::handleSCIMTokenCreate)},
      {"POST /admin/scim/revoke", Guard::Permission, "scim.write", h(&I::handleSCIMTokenRevoke)},
  };
}

}  // namespace pellomar::api
