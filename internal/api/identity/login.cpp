// Password sign-in, session issue and logout.
#include <cctype>

#include "internal/api/identity/identity_internal.hpp"
#include "internal/auth/password.hpp"
#include "internal/authifadapter/session_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

constexpr std::string_view kRefused = "Anmeldung nicht möglich.";

// A writer that holds the body of an answer until send(), which hands the
// whole answer with its length to the connection at once: the client then
// has all of it, whatever the handler does afterwards. Headers go to the
// connection's writer directly (nothing of it is sent before send()).
class heldAnswer final : public http::ResponseWriter {
 public:
  explicit heldAnswer(http::ResponseWriter& out) : out_(out) {}
  http::Headers& headers() override { return out_.headers(); }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return Status();
  }
  Status flush() override { return Status(); }  // send() sends
  void abort() override {
    body_.clear();
    out_.abort();
  }
  int status() const override { return status_; }
  bool written() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return body_.size(); }

  void send() {
    out_.set("Content-Length", std::to_string(body_.size()));
    out_.write_header(status_ == 0 ? 200 : status_);
    (void)out_.write(body_);
    (void)out_.flush();
  }

 private:
  http::ResponseWriter& out_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

void IdentityRoutes::renderLoginError(http::ResponseWriter& w, http::Request& r, const std::string& email,
                                      const std::string& next, int status, std::string_view message) {
  auto token = core_.csrfTokenForRequest(w, r);
  if (!token.ok()) return http::write_text(w, 500, token.error().message());
  loginPageData d;
  d.CSRFToken = *token;
  d.Next = localRedirectTarget(next);
  d.Email = email;
  d.Error = core_.tr(r, message);
  d.LoginNotice = core_.loginNotice(r);
  d.ShowOIDC = ssoAvailable_ && ssoAvailable_(r.context());
  renderPage(w, r, "login.html", d, status);
}

void IdentityRoutes::handleLoginPage(http::ResponseWriter& w, http::Request& r) {
  auto token = core_.csrfTokenForRequest(w, r);
  if (!token.ok()) return http::write_text(w, 500, token.error().message());
  loginPageData d;
  d.CSRFToken = *token;
  d.Next = localRedirectTarget(r.query().get("next"));
  if (r.query().get("loggedout") == "1") d.Toast = toastData{"success", core_.tr(r, "Erfolgreich abgemeldet.")};
  d.LoginNotice = core_.loginNotice(r);
  d.ShowOIDC = ssoAvailable_ && ssoAvailable_(r.context());
  renderPage(w, r, "login.html", d, 200);
}

IdentityRoutes::loginForm IdentityRoutes::decodeLoginForm(http::Request& r) {
  loginForm f;
  f.Typed = std::string(platform::text::trim_ascii_space(r.form_value("email")));
  f.Email = platform::text::fold_case(f.Typed);
  f.Password = r.form_value("password");
  f.Next = localRedirectTarget(r.form_value("next"));
  return f;
}

IdentityRoutes::loginAttempt IdentityRoutes::authenticatePassword(const Context& ctx, http::Request& r,
                                                                  const loginForm& form) {
  using Outcome = loginAttempt::Outcome;
  const std::string& email = form.Email;
  // The allowlist spares an address its own limit only: the account's
  // limit holds wherever the guesses come from. The e-mail key is counted
  // only when the address key allowed the attempt, so one flooding address
  // cannot lock a victim's account.
  const clientAddress client = core_.clientIP(r);
  const bool addressLimited = !isAllowlisted(client.ip, client.viaTrustedProxy, core_.proxies());
  std::vector<rateLimiter::attempt> reserved;
  const auto limited = [&](std::string key) {
    auto a = loginLimiter_.take(key);
    if (a) reserved.push_back(std::move(*a));
    return !a;
  };
  if ((addressLimited && limited("ip:" + client.ip)) || limited("email:" + email)) {
    return {.Verdict = Outcome::Throttled};
  }

  // An address that no account can hold (a NUL byte, bytes that are no
  // UTF-8) is not asked for: the database would refuse the text itself.
  const bool storable = email.find('\0') == std::string::npos && platform::text::valid_utf8(email);
  auto user = storable ? core_.svc().users().GetLoginUserByEmail(ctx, email)
                       : Result<authifadapter::LoginUser>(authifadapter::ErrUserNotFound);
  // Addresses stored while only ASCII letters were lowered keep other
  // capitals ("jÖrg@..."); such an account is still found as it was then.
  if (storable && !user.ok() && is(user.error(), authifadapter::ErrUserNotFound)) {
    if (const std::string legacy = platform::text::ascii_lower(form.Typed); legacy != email) {
      user = core_.svc().users().GetLoginUserByEmail(ctx, legacy);
    }
  }
  if (!user.ok()) {
    if (!is(user.error(), authifadapter::ErrUserNotFound)) return {.Verdict = Outcome::CheckFailed};
    auth::BurnPasswordCheck(form.Password);
    return {.Verdict = Outcome::Refused};  // no account: nothing to record
  }
  loginAttempt out{.UserID = user->ID, .TenantID = user->TenantID};
  const auto refused = [&out](std::string_view reason, const char* logFormat) {
    out.Verdict = Outcome::Refused;
    out.AuditReason = reason;
    out.LogFormat = logFormat;
    return out;
  };
  if (!user->IsActive) {
    auth::BurnPasswordCheck(form.Password);
    return refused("account_disabled", "[login] Anmeldung verweigert: Konto deaktiviert (email=%s)");
  }
  if (user->PasswordHash.empty()) {
    auth::BurnPasswordCheck(form.Password);
    return refused("no_local_password", "[login] Anmeldung verweigert: kein lokales Passwort (email=%s)");
  }
  if (!auth::CheckPassword(user->PasswordHash, form.Password)) return refused("wrong_password", nullptr);
  // The limit is for guesses: the right password gives its slots back and
  // counts against the far higher bound for sign-ins.
  for (const rateLimiter::attempt& a : reserved) loginLimiter_.refund(a);
  if ((addressLimited && !loginSuccessLimiter_.allow("ip:" + client.ip)) ||
      !loginSuccessLimiter_.allow("email:" + email)) {
    out.Verdict = Outcome::Throttled;
    return out;
  }
  out.Verdict = core_.svc().users().GetMembershipRole(ctx, user->ID, user->TenantID).ok() ? Outcome::Accepted
                                                                                          : Outcome::CheckFailed;
  return out;
}

// Every refusal takes one way out: the password work is done (a real
// comparison or one against a fixed hash), the whole answer goes to the
// client, and only then is what concerns the account logged and audited.
// An unknown address and a known account's refusal therefore cost the same
// before the answer, and the audit write shows in no answer's timing.
void IdentityRoutes::refuseLogin(http::ResponseWriter& w, http::Request& r, const loginForm& form,
                                 const loginAttempt& attempt) {
  heldAnswer held(w);
  renderLoginError(held, r, form.Email, form.Next, 200, kRefused);
  held.send();
  if (attempt.LogFormat != nullptr) log::printf(attempt.LogFormat, form.Email);
  if (!attempt.AuditReason.empty()) {
    audit(r, {attempt.TenantID,
              attempt.UserID,
              "login_failed",
              {{"reason", std::string(attempt.AuditReason)}, {"email_hash", emailHash(form.Email)}},
              ""});
  }
}

void IdentityRoutes::startLoginSession(http::ResponseWriter& w, http::Request& r, const loginForm& form,
                                       const loginAttempt& attempt) {
  const Context& ctx = r.context();
  auto issued = issueSession(ctx, w, r, false, attempt.UserID, attempt.TenantID);
  if (!issued.ok() && is(issued.error(), ErrSecondFactorLocked)) {
    // The password was right: saying why is no hint to a guesser, and the
    // account's owner must learn that only restoring the key helps.
    renderLoginError(w, r, form.Email, form.Next, 403, kSecondFactorLockedMessage);
    audit(r, {attempt.TenantID,
              attempt.UserID,
              "login_failed",
              {{"reason", std::string("second_factor_locked")}, {"email_hash", emailHash(form.Email)}},
              ""});
    return;
  }
  if (!issued.ok()) {
    log::printf("[login] issue session: %v", issued.error());
    return renderLoginError(w, r, form.Email, form.Next, 500, "Sitzung konnte nicht erstellt werden.");
  }
  (void)core_.svc().users().TouchLastLogin(ctx, attempt.UserID);
  audit(r, {attempt.TenantID,
            attempt.UserID,
            "login_success",
            {{"email_hash", emailHash(form.Email)}, {"mfa_pending", issued->pending}},
            ""});
  if (issued->pending) {
    adminSession s;
    s.UserID = attempt.UserID;
    return core_.redirectToMFA(w, r, s);
  }
  http::redirect(w, r, form.Next.empty() ? std::string(kLandingPage) : form.Next, 303);
}

void IdentityRoutes::handleLoginSubmit(http::ResponseWriter& w, http::Request& r) {
  const loginForm form = decodeLoginForm(r);
  const loginAttempt attempt = authenticatePassword(r.context(), r, form);
  switch (attempt.Verdict) {
    case loginAttempt::Outcome::Throttled:
      return renderLoginError(w, r, form.Email, form.Next, 429,
                              "Zu viele Anmeldeversuche. Bitte später erneut versuchen.");
    case loginAttempt::Outcome::CheckFailed:
      return renderLoginError(w, r, form.Email, form.Next, 500, "Anmeldung konnte nicht geprüft werden.");
    case loginAttempt::Outcome::Refused:
      return refuseLogin(w, r, form, attempt);
    case loginAttempt::Outcome::Accepted:
      return startLoginSession(w, r, form, attempt);
  }
}

Result<IdentityRoutes::issuedSession> IdentityRoutes::issueSession(const Context& ctx, http::ResponseWriter& w,
                                                                   http::Request& r, bool skip_second_factor,
                                                                   const platform::id::UUID& user,
                                                                   const platform::id::UUID& tenant) {
  issuedSession out;
  if (!skip_second_factor) {
    PLM_ASSIGN_OR_RETURN(std::string role, core_.svc().users().GetMembershipRole(ctx, user, tenant));
    // Read for every role: a factor that cannot be opened locks the account
    // (ErrSecondFactorLocked) before any session exists. Whoever has
    // enrolled a factor is asked for it, whatever the role: a factor that
    // is never asked for protects nothing.
    PLM_ASSIGN_OR_RETURN(std::string secret, core_.totpSecret(ctx, user));
    out.pending = role == "owner" || role == "admin" || !secret.empty();
  }
  Duration lifetime = core_.cfg().SessionTTL;
  if (lifetime <= Duration::zero()) lifetime = std::chrono::hours(72);

  // The cookie carries a random token; the row keeps only its hash.
  auto raw = platform::crypto::random_bytes(32, core_.random());
  if (!raw.ok()) return errorf("random: %w", raw.error());
  const std::string token = platform::text::base64_encode(*raw, platform::text::kRawUrlEncoding);

  authif::Session s;
  s.UserID = user;
  s.TenantID = tenant;
  s.RefreshHash = platform::crypto::sha256_hex(token);
  s.ExpiresAt = s.IdleExpiresAt = core_.clock().now() + lifetime;
  const clientAddress client = core_.clientIP(r);
  if (parseIP(client.ip)) s.IP = client.ip;  // a peer that is no IP address (a socket path) stores none
  s.UserAgent = std::string(r.header("User-Agent"));
  s.MFAPending = out.pending;
  PLM_ASSIGN_OR_RETURN(out.id, core_.svc().sessions().CreateSession(ctx, s));

  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = token;
  c.path = "/";
  c.http_only = true;
  c.secure = !core_.cfg().InsecureCookies;
  c.same_site = http::SameSite::Lax;
  c.max_age = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  PLM_TRY(http::set_cookie(w, c));
  return out;
}

void IdentityRoutes::handleLogout(http::ResponseWriter& w, http::Request& r) {
  auto cookie = r.cookie(kSessionCookie);
  if (cookie && !cookie->empty()) {
    auto sess = core_.svc().sessions().GetSessionByRefreshHash(r.context(), platform::crypto::sha256_hex(*cookie));
    if (sess.ok()) (void)core_.svc().sessions().RevokeSession(r.context(), sess->ID);
  }
  expireCookie(w, kSessionCookie, !core_.cfg().InsecureCookies);
  http::redirect(w, r, "/login?loggedout=1", 303);
}

}  // namespace pellomar::api
