/*
 * Decides whether a browser request may reach its handler, and where it goes if not. Each guard
 * wraps a handler and first calls resolveSession, which turns the session cookie into a status, a
 * message and a session record. A 401 leads to the login page, a pending second factor to the /mfa
 * pages (except under withPendingSession), and other failures are answered in place. On success
 * the record is attached to the request before the handler runs, and sessionFromRequest reads it
 * back there. The redirect rules are shared: redirectToLogin passes on only a target that
 * isLocalRedirectTarget accepts.
 */
#include <memory>

#include "internal/api/core/server_core.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/session_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::api {

void expireCookie(http::ResponseWriter& w, std::string_view name, bool secure) {
  http::Cookie c;
  c.name = std::string(name);
  c.path = "/";
  c.http_only = true;
  c.secure = secure;
  c.same_site = http::SameSite::Lax;
  // Both attributes mark the cookie as expired: a client that does not know Max-Age goes by
  // Expires, here one second after the epoch. Name and path must match those the cookie was set
  // with, or the browser keeps the old one.
  c.max_age = -1;
  c.expires = TimePoint(std::chrono::seconds(1));
  (void)http::set_cookie(w, c);
}

namespace {

const adminSession kNoSession{};
constexpr Duration kDatabasePingTimeout = base::seconds(3);

bool hasUnsafeByte(std::string_view s) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as a signed char they
  // would be negative and count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

// A lone "/" is accepted. A second slash is refused because a browser reads "//host" as another
// host, and a backslash because browsers treat it like a slash.
bool localForm(std::string_view t) {
  return !t.empty() && t[0] == '/' && !(t.size() > 1 && t[1] == '/') && !hasUnsafeByte(t);
}

}  // namespace

bool isLocalRedirectTarget(std::string_view target) {
  if (!localForm(target)) return false;
  // Decoded as a browser or a later redirect might decode it.
  auto decoded = http::path_unescape(target);
  // "/%2F%2Fevil" passes the first check, decodes to "///evil" and fails here on its second slash.
  // A target that cannot be decoded is refused as well.
  return decoded.ok() && localForm(*decoded);
}

std::string localRedirectTarget(std::string_view target) {
  return isLocalRedirectTarget(target) ? std::string(target) : std::string();
}

// The reference points into the record held by the request, or to the shared empty one, so it must
// not be kept beyond the request.
const adminSession& sessionFromRequest(const http::Request& r) {
  const adminSession* s = r.value<adminSession>();
  return s ? *s : kNoSession;
}

void setSessionOnRequest(http::Request& r, adminSession s) {
  r.set_value<adminSession>(std::make_shared<const adminSession>(std::move(s)));
}

// The session cookie holds a random token of 32 bytes in unpadded base64url;
// the row is found by the token's SHA-256.
static bool wellFormedSessionToken(std::string_view t) {
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
  // Anything else is turned away before it costs a hash and a database query.
  if (t.size() != 43) return false;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// Answers 200 with a filled session, or 401, 403 or 500 with a message and an empty one. 401 means
// that signing in again may help, 500 that a lookup failed. A pending second factor is still a
// 200: the flag is only copied into the session, and the caller must act on it.
ServerCore::sessionResolution ServerCore::resolveSession(http::Request& r) {
  const Context& ctx = r.context();
  sessionResolution out;
  auto cookie = r.cookie(kSessionCookie);
  if (!cookie || cookie->empty()) return {401, "Nicht angemeldet.", {}};
  if (!wellFormedSessionToken(*cookie)) return {401, "Ungültige Sitzung.", {}};
  auto sess = svc_->sessions().GetSessionByRefreshHash(ctx, platform::crypto::sha256_hex(*cookie));
  if (!sess.ok()) {
    if (is(sess.error(), authifadapter::ErrSessionNotFound)) return {401, "Sitzung abgelaufen oder ungültig.", {}};
    return {500, "Sitzung konnte nicht geprüft werden.", {}};
  }
  // A revoked row is refused whatever its expiry; a session whose expiry equals the current time
  // still counts as valid.
  if (sess->RevokedAt || sess->ExpiresAt < clock_.now()) {
    return {401, "Sitzung abgelaufen oder ungültig.", {}};
  }
  // The account must still be active: without that check a deactivated
  // user's open sessions would outlive the deactivation.
  auto user = svc_->users().GetUserByID(ctx, sess->UserID);
  if (!user.ok()) {
    if (is(user.error(), authifadapter::ErrUserNotFound)) return {401, "Sitzung abgelaufen oder ungültig.", {}};
    return {500, "Sitzung konnte nicht geprüft werden.", {}};
  }
  if (!user->IsActive) return {401, "Sitzung abgelaufen oder ungültig.", {}};
  auto role = svc_->users().GetMembershipRole(ctx, sess->UserID, sess->TenantID);
  if (!role.ok()) return {403, "Keine Berechtigung.", {}};
  out.status = 200;
  out.session.SessionID = sess->ID;
  out.session.UserID = sess->UserID;
  out.session.TenantID = sess->TenantID;
  out.session.Role = *role;
  out.session.Email = user->Email;
  out.session.DisplayName = user->DisplayName;
  out.session.MFAPending = sess->MFAPending;
  return out;
}

// The page asked for travels along in `next`: "/admin/jobs?page=2" becomes
// "/login?next=%2Fadmin%2Fjobs%3Fpage%3D2". The escaping keeps the target's own "?" and "&" from
// being read as part of the login URL. The 303 makes the browser follow with a GET, also after a
// POST.
void ServerCore::redirectToLogin(http::ResponseWriter& w, const http::Request& r) {
  std::string target = r.path();
  if (!r.raw_query().empty()) target += "?" + r.raw_query();
  if (!isLocalRedirectTarget(target)) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  http::redirect(w, r, "/login?next=" + http::query_escape(target), 303);
}

// Opening needs the very context used for sealing, so changing this format would make the stored
// TOTP secrets impossible to open.
std::string mfaSecretContext(const platform::id::UUID& user) { return "users.mfa_secret:" + user.str(); }

// An empty string means that the user has no secret stored. A stored one that the box refuses to
// open becomes ErrSecondFactorLocked, wrapped with %w so that callers can still recognise it with
// is(); other errors are passed on unchanged.
Result<std::string> ServerCore::totpSecret(const Context& ctx, const platform::id::UUID& user) const {
  PLM_ASSIGN_OR_RETURN(std::string stored, svc_->users().GetUserMFA(ctx, user));
  if (stored.empty()) return std::string();
  PLM_ASSIGN_OR_RETURN(auto box, secretBox());
  auto plain = box->Open(stored, mfaSecretContext(user));
  if (!plain.ok()) {
    if (!is(plain.error(), auth::ErrSealedValue)) return plain.error();
    log::printf("[mfa] user %s: stored TOTP secret cannot be opened, account locked: %v", user.str(), plain.error());
    return errorf("%w: user %s", Error(ErrSecondFactorLocked), user.str());
  }
  return plain;
}

void ServerCore::refuseLockedSecondFactor(http::ResponseWriter& w, const http::Request& r) const {
  http::write_text(w, 403, tr(r, kSecondFactorLockedMessage));
}

void ServerCore::redirectToMFA(http::ResponseWriter& w, http::Request& r, const adminSession& s) {
  auto secret = totpSecret(r.context(), s.UserID);
  // Must come before the redirect: a locked secret is an error too, and would otherwise send the
  // user to /mfa/setup as if none were stored.
  if (!secret.ok() && is(secret.error(), ErrSecondFactorLocked)) return refuseLockedSecondFactor(w, r);
  http::redirect(w, r, secret.ok() && !secret->empty() ? "/mfa/verify" : "/mfa/setup", 303);
}

http::Handler ServerCore::withSession(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    auto res = resolveSession(r);
    if (res.status == 401) return redirectToLogin(w, r);
    if (res.status != 200) return http::write_text(w, res.status, res.message);
    if (res.session.MFAPending) return redirectToMFA(w, r, res.session);
    setSessionOnRequest(r, std::move(res.session));
    h(w, r);
  };
}

// Leaves out the MFAPending check of withSession, because the pages that complete the second
// factor would otherwise redirect to themselves. The session its handler reads may therefore still
// be pending.
http::Handler ServerCore::withPendingSession(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    auto res = resolveSession(r);
    if (res.status == 401) return redirectToLogin(w, r);
    if (res.status != 200) return http::write_text(w, res.status, res.message);
    setSessionOnRequest(r, std::move(res.session));
    h(w, r);
  };
}

Status ServerCore::pingDatabase(const Context& ctx) const { return pool_.ping(ctx); }

bool ServerCore::databaseAnswers(const Context& ctx) {
  // The ping gets its own limit of 3 seconds, so a database that hangs does not hold the request
  // for longer.
  auto [pctx, cancel] = ctx.with_timeout(kDatabasePingTimeout);
  return pingDatabase(pctx).ok();
}

// `whenDown` may be empty; then no ping is made and the plain 500 is sent. Otherwise it runs in
// place of the 500 when a lookup failed and the ping fails too. If the ping succeeds, the failure
// is reported as usual.
http::Handler ServerCore::withPermission(std::string permission, http::Handler h, http::Handler whenDown) {
  return [this, permission = std::move(permission), h = std::move(h), whenDown = std::move(whenDown)](
             http::ResponseWriter& w, http::Request& r) {
    // Only a failed check asks the database once more, and only for a
    // route that has something to say without it.
    const auto down = [&] { return whenDown && !databaseAnswers(r.context()); };
    auto res = resolveSession(r);
    if (res.status == 401) return redirectToLogin(w, r);
    if (res.status == 500 && down()) return whenDown(w, r);
    if (res.status != 200) return http::write_text(w, res.status, res.message);
    if (res.session.MFAPending) return redirectToMFA(w, r, res.session);
    auto ok = svc_->permissions().HasPermission(r.context(), res.session.Role, permission);
    if (!ok.ok()) {
      log::printf("[rbac] HasPermission(%s, %s): %v", res.session.Role, permission, ok.error());
      if (down()) return whenDown(w, r);
      return http::write_text(w, 500, "Berechtigungsprüfung fehlgeschlagen.");
    }
    if (!*ok) return http::write_text(w, 403, "Keine Berechtigung für diese Aktion.");
    // The session is moved away only here, since the permission check and its log line still read
    // the role.
    setSessionOnRequest(r, std::move(res.session));
    h(w, r);
  };
}

http::Handler ServerCore::withSSOAdminPermission(std::string permission, http::Handler h) {
  // The choice is made once, when the route is wrapped. In air-gap mode the permission and handler
  // are dropped, and each request gets the 503 without a session lookup.
  if (cfg_.AirGap) {
    return [](http::ResponseWriter& w, http::Request&) {
      http::write_text(w, 503, "SSO/IdP ist im Air-Gap-Modus nicht verfügbar.");
    };
  }
  return withPermission(std::move(permission), std::move(h));
}

}  // namespace pellomar::api
