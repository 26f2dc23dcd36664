// IdentityRoutes: the console's identity feature over the ServerCore —
// sign-in, logout, second factor and password change; the user
// administration with its per-database scopes; the API-token and SCIM-token
// pages. One per Server, built by NewServer; its route table is part of the
// console's.
//
// The hooks (page renderer, audit sink) are set before serving; the
// limiters guard their own contents. Everything else is the core's, so the
// object is safe to use from the HTTP server's threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/core/ratelimit.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/identity/identity.hpp"
#include "internal/api/identity/identity_pages.hpp"
#include "internal/api/identity/users.hpp"

namespace pellomar::api {

class IdentityRoutes {
 public:
  // Installs the audit chain as the sink of the sign-in events.
  explicit IdentityRoutes(ServerCore& core);

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // The sign-in, second-factor and password pages' renderer; null returns to
  // the page templates. Called before serving.
  void setPageRenderer(PageRenderer r);
  // Where the sign-in, second-factor and password events go. Called before
  // serving.
  void setAuditSink(AuditSink s) { auditSink_ = std::move(s); }
  // Whether the sign-in page offers the identity provider's button; none:
  // never. Called before serving.
  void setSSOAvailability(std::function<bool(const Context&)> f) { ssoAvailable_ = std::move(f); }

  struct issuedSession {
    platform::id::UUID id;
    bool pending = false;
  };
  Result<issuedSession> issueSession(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                                     bool skip_second_factor, const platform::id::UUID& user,
                                     const platform::id::UUID& tenant);

  // Sign-in, second factor, password (login.cpp, mfa.cpp, password.cpp).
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

  // User administration and per-database scopes (users.cpp, scopes.cpp).
  void handleUsersPage(http::ResponseWriter& w, http::Request& r);
  void handleUserCreate(http::ResponseWriter& w, http::Request& r);
  void handleUserRoleUpdate(http::ResponseWriter& w, http::Request& r);
  void handleUserToggle(http::ResponseWriter& w, http::Request& r);
  void handleUserDelete(http::ResponseWriter& w, http::Request& r);
  void handleScopesPage(http::ResponseWriter& w, http::Request& r);
  void handleScopesSave(http::ResponseWriter& w, http::Request& r);

  // API tokens and SCIM tokens (api_tokens.cpp, scim_tokens.cpp).
  void handleAPITokensPage(http::ResponseWriter& w, http::Request& r);
  void handleAPITokenCreate(http::ResponseWriter& w, http::Request& r);
  void handleAPITokenRevoke(http::ResponseWriter& w, http::Request& r);
  void handleAPITokenDelete(http::ResponseWriter& w, http::Request& r);
  void handleSCIMPage(http::ResponseWriter& w, http::Request& r);
  void handleSCIMTokenCreate(http::ResponseWriter& w, http::Request& r);
  void handleSCIMTokenRevoke(http::ResponseWriter& w, http::Request& r);

 private:
  void renderPage(http::ResponseWriter& w, http::Request& r, std::string_view name, const identityPage& page,
                  int status);
  void audit(const http::Request& r, auditEntry e) const;
  void renderLoginError(http::ResponseWriter& w, http::Request& r, const std::string& email, const std::string& next,
                        int status, std::string_view message);

  // A password sign-in as posted: the address as typed and case-folded,
  // and the local page to go to afterwards.
  struct loginForm {
    std::string Typed, Email, Password, Next;
  };
  // Where a password sign-in stands before any session exists.
  struct loginAttempt {
    enum class Outcome {
      Throttled,    // 429: too many guesses or sign-ins
      Refused,      // the one answer of every refusal
      CheckFailed,  // 500: the account could not be read
      Accepted,     // the password was right and the account is a member
    };
    Outcome Verdict = Outcome::Refused;
    platform::id::UUID UserID, TenantID;  // the account, once one was found
    std::string_view AuditReason;         // a refusal's; "" records nothing
    const char* LogFormat = nullptr;      // a refusal's log line, of the address
  };
  static loginForm decodeLoginForm(http::Request& r);
  // The limits, the account lookup and the password check; a refusal has
  // done the password work whether an account exists or not.
  loginAttempt authenticatePassword(const Context& ctx, http::Request& r, const loginForm& form);
  // The refusal goes to the client whole before it is logged and audited.
  void refuseLogin(http::ResponseWriter& w, http::Request& r, const loginForm& form, const loginAttempt& attempt);
  // The session of an accepted sign-in, the second factor asked where one
  // is due, and the redirect.
  void startLoginSession(http::ResponseWriter& w, http::Request& r, const loginForm& form, const loginAttempt& attempt);
  // The end of an enrolment whose new code checked out, first (the pending
  // session is completed) or replacement (the limiter key is reset): new
  // recovery codes, the secret sealed and stored with the matched step, the
  // audit entry, and the page that shows the codes once. Every failure is
  // logged and answered 500.
  void finishEnrolment(http::ResponseWriter& w, http::Request& r, const adminSession& s, const std::string& secret,
                       int64_t step, bool replacement, std::string_view method);

  // The SCIM page with its error banner (a failing list shows `listError`)
  // and, on the view after a creation, the new token.
  void renderSCIMPage(http::ResponseWriter& w, http::Request& r, const std::string& error,
                      const std::string& listError);
  // The users page: the list and the create form. After a refused create
  // the form keeps what was entered (`entered`, the password aside) and
  // `error` is its banner.
  void renderUsersPage(http::ResponseWriter& w, http::Request& r, const adminSession& s, std::string_view error,
                       const userDraft& entered);

  ServerCore& core_;
  // Sign-in and password guesses (per address, e-mail and user), and
  // second-factor guesses (per user): 10 in 15 minutes. A sign-in with the
  // right password gives its slots back and counts only against the far
  // higher bound of loginSuccessLimiter_ (per address and e-mail), so that
  // signing in often never locks an account.
  rateLimiter loginLimiter_;
  rateLimiter loginSuccessLimiter_;
  rateLimiter mfaLimiter_;
  PageRenderer templates_;  // the page templates
  PageRenderer renderer_;   // what renderPage calls
  AuditSink auditSink_;
  std::function<bool(const Context&)> ssoAvailable_;
};

}  // namespace pellomar::api
