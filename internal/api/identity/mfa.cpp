// Second factor: verification of a pending session, first enrolment and
// replacement of an enrolled factor.
//
// Secrets are stored sealed in the secret box; one that does not open
// locks the account (ServerCore::totpSecret): every page here refuses it,
// and none offers a new factor in its place. A code is accepted once: the
// time step it matched is recorded and a later code of the same or an
// earlier step is refused. The secret offered during enrolment travels in
// the page together with a signature of this server over (purpose, session,
// secret, issue time), so only a secret this server handed to this session
// within the last hour can be enrolled.
#include "internal/api/identity/identity_internal.hpp"
#include "internal/auth/qr.hpp"
#include "internal/auth/recovery.hpp"
#include "internal/auth/totp.hpp"
#include "internal/authifadapter/session_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

constexpr std::string_view kIssuer = "Pellomar Viredevuru";
constexpr int64_t kEnrolSigMaxAgeSeconds = 3600;

// Puts one field on each line: mfa-enrol, then for example setup, the session id, the secret and
// the issue time, and returns the keyed hash of that text. The purpose line keeps a signature made
// for setup from passing for reenroll. enrolSig and validEnrolSig both go through here, so a
// change of the layout voids the signatures on pages already handed out.
std::string enrolMac(const auth::Key32& key, std::string_view purpose, const platform::id::UUID& session,
                     std::string_view secret, std::string_view issue) {
  std::string msg = "mfa-enrol\n";
  msg += purpose;
  msg += "\n" + session.str() + "\n";
  msg += secret;
  msg += "\n";
  msg += issue;
  return hmacB64(key, msg);
}

// The issue time stands in clear before the dot because validEnrolSig must put the very same text
// into the message to arrive at the same hash. The time part itself must hold no dot, since the
// first one ends it.
std::string enrolSig(const auth::Key32& key, std::string_view purpose, const platform::id::UUID& session,
                     std::string_view secret, int64_t now) {
  const std::string issue = issueTimePart(now);
  return issue + "." + enrolMac(key, purpose, session, secret, issue);
}

bool validEnrolSig(const auth::Key32& key, std::string_view purpose, const platform::id::UUID& session,
                   std::string_view secret, std::string_view sig, int64_t now) {
  const auto dot = sig.find('.');
  if (dot == std::string_view::npos || secret.empty()) return false;
  const std::string_view issue = sig.substr(0, dot);
  const auto issued = parseIssueTimePart(issue);
  // The time is parsed first but believed only once the hash over it matches. The comparison takes
  // constant time, so its duration does not tell how much of a guessed hash was right.
  if (!issued ||
      !platform::crypto::constant_time_equal(enrolMac(key, purpose, session, secret, issue), sig.substr(dot + 1))) {
    return false;
  }
  // The first half allows an issue time slightly ahead of this clock, within kClockSkewSeconds;
  // the second ends the offer. Issued at 1000, a signature still holds at 4600, where the age is
  // exactly 3600, and fails at 4601.
  return *issued <= now + kClockSkewSeconds && now - *issued <= kEnrolSigMaxAgeSeconds;
}

// Attempts are counted by user and not by session, so signing in again does not give a fresh
// allowance. Verification and replacement use the same key and share one count.
std::string mfaKey(const adminSession& s) { return "mfa:" + s.UserID.str(); }

// Tells a sealed secret that does not open from any other read error. The handlers test this
// before they look at ok(), because the two cases part ways: the locked one ends the request, the
// others are treated as each handler needs.
bool locked(const Result<std::string>& secret) { return !secret.ok() && is(secret.error(), ErrSecondFactorLocked); }

}  // namespace

// --- Verification ---

void IdentityRoutes::handleMFAVerifyPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto secret = core_.totpSecret(r.context(), s.UserID);
  if (locked(secret)) return core_.refuseLockedSecondFactor(w, r);
  auto token = core_.csrfTokenForRequest(w, r);
  if (!token.ok()) return http::write_text(w, 500, token.error().message());
  mfaVerifyPageData d;
  d.CSRFToken = *token;
  d.HasRecovery = secret.ok() && !secret->empty();
  renderPage(w, r, "mfa_verify.html", d, 200);
}

void IdentityRoutes::handleMFAVerify(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  auto again = [&](int status, std::string_view message, bool has_recovery) {
    auto token = core_.csrfTokenForRequest(w, r);
    if (!token.ok()) return http::write_text(w, 500, token.error().message());
    mfaVerifyPageData d;
    d.CSRFToken = *token;
    d.Error = core_.tr(r, message);
    d.HasRecovery = has_recovery;
    renderPage(w, r, "mfa_verify.html", d, status);
  };
  if (!mfaLimiter_.allow(mfaKey(s))) return again(429, "Zu viele Versuche. Bitte später erneut versuchen.", true);

  const std::string totp = r.form_value("totp_code");
  const std::string recovery = r.form_value("recovery_code");
  auto secret = core_.totpSecret(ctx, s.UserID);
  if (locked(secret)) return core_.refuseLockedSecondFactor(w, r);
  // An error other than the locked one is only logged; plain then stays empty and a recovery code
  // can still be tried, because that check needs the user store and not the secret.
  if (!secret.ok()) log::printf("[mfa] user %s: %v", s.UserID.str(), secret.error());
  const std::string plain = secret.ok() ? *secret : std::string();
  const bool has_recovery = !plain.empty();

  std::string method;
  // A TOTP code takes precedence: when both fields are filled in, the recovery code is not passed
  // to the store and stays usable.
  if (!totp.empty()) {
    auto step = auth::VerifyTOTPStep(plain, totp, core_.clock().now(), 1, std::nullopt);
    // A matching code is not enough. ConsumeTOTPStep records the step and yields false for one
    // already used, so with step 100 recorded only 101 or later passes. Without a match the store
    // is not called, and a store error ends in the same answer as a wrong code.
    auto fresh = step ? core_.svc().users().ConsumeTOTPStep(ctx, s.UserID, *step) : Result<bool>(false);
    if (!fresh.ok() || !*fresh) return again(200, "Ungültiger Code. Bitte erneut versuchen.", has_recovery);
    method = "totp";
  } else if (recovery.empty()) {
    return again(200, "Bitte einen TOTP-Code oder Wiederherstellungscode eingeben.", has_recovery);
  } else {
    auto used = core_.svc().users().ConsumeRecoveryCode(ctx, s.UserID, auth::HashRecoveryCode(recovery));
    if (!used.ok() || !*used) {
      return again(200, "Ungültiger oder bereits verwendeter Wiederherstellungscode.", has_recovery);
    }
    method = "recovery_code";
  }
  // Only now does the pending session become a full one. The code was consumed before this, so no
  // session is completed on a code the store did not accept.
  if (!core_.svc().sessions().CompleteMFA(ctx, s.SessionID).ok()) {
    return http::write_text(w, 500, core_.tr(r, "Sitzung konnte nicht aktualisiert werden."));
  }
  mfaLimiter_.resetKey(mfaKey(s));
  audit(r, {s.TenantID, s.UserID, "mfa_verified", {{"method", method}}, ""});
  http::redirect(w, r, std::string(kLandingPage), 303);
}

// --- Enrolment ---

namespace {

struct offeredSecret {
  std::string secret, url, sig;
};

// Signs the given secret, or a new random one when it is empty. A redrawn form passes its secret
// back in, so that the entry the user has already made in the app stays valid; the signature is
// made anew with the current time either way.
Result<offeredSecret> offerSecret(const ServerCore& core, std::string_view purpose, const adminSession& s,
                                  std::string secret) {
  PLM_ASSIGN_OR_RETURN(auth::Key32 key, core.csrfKey());
  if (secret.empty()) {
    PLM_ASSIGN_OR_RETURN(secret, auth::GenerateTOTPSecret(core.random()));
  }
  offeredSecret o;
  o.url = auth::OTPAuthURL(secret, kIssuer, s.Email);
  // Has to come before the move in the next statement, which leaves secret without its value.
  o.sig = enrolSig(key, purpose, s.SessionID, secret, unixSeconds(core.clock().now()));
  o.secret = std::move(secret);
  return o;
}

}  // namespace

void IdentityRoutes::handleMFASetupPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto stored = core_.totpSecret(r.context(), s.UserID);
  if (locked(stored)) return core_.refuseLockedSecondFactor(w, r);
  if (stored.ok() && !stored->empty()) return http::redirect(w, r, "/mfa/verify", 303);
  auto offer = offerSecret(core_, "setup", s, "");
  if (!offer.ok()) return http::write_text(w, 500, core_.tr(r, "TOTP-Secret konnte nicht erzeugt werden."));
  auto token = core_.csrfTokenForRequest(w, r);
  if (!token.ok()) return http::write_text(w, 500, token.error().message());
  mfaSetupPageData d{*token, offer->secret, offer->url, "", offer->sig};
  renderPage(w, r, "mfa_setup.html", d, 200);
}

void IdentityRoutes::handleMFASetup(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  // A failed read is not "none": it must not let an enrolment replace a
  // factor that exists.
  auto stored = core_.totpSecret(ctx, s.UserID);
  if (locked(stored)) return core_.refuseLockedSecondFactor(w, r);
  if (!stored.ok() || !stored->empty()) return http::redirect(w, r, "/mfa/verify", 303);

  auto key = core_.csrfKey();
  if (!key.ok()) return http::write_text(w, 500, core_.tr(r, "TOTP-Secret konnte nicht erzeugt werden."));
  const std::string secret = r.form_value("secret");
  const std::string code = r.form_value("totp_code");
  const bool issued_here =
      validEnrolSig(*key, "setup", s.SessionID, secret, r.form_value("secret_sig"), unixSeconds(core_.clock().now()));
  auto again = [&](std::string_view message) {
    // A secret this server did not issue (or issued too long ago) is not
    // shown again; the page offers a fresh one.
    auto offer = offerSecret(core_, "setup", s, issued_here ? secret : "");
    if (!offer.ok()) return http::write_text(w, 500, core_.tr(r, "TOTP-Secret konnte nicht erzeugt werden."));
    auto token = core_.csrfTokenForRequest(w, r);
    if (!token.ok()) return http::write_text(w, 500, token.error().message());
    mfaSetupPageData d{*token, offer->secret, offer->url, core_.tr(r, message), offer->sig};
    renderPage(w, r, "mfa_setup.html", d, 200);
  };
  if (secret.empty() || code.empty()) return again("Bitte den Code aus der Authenticator-App eingeben.");
  if (!issued_here) return again("Die Einrichtung ist abgelaufen. Bitte den neuen Schlüssel verwenden.");
  // The step is not consumed here, as no factor is stored yet. It is handed to finishEnrolment,
  // which saves it with the secret, so the code typed now cannot be used again to sign in.
  auto step = auth::VerifyTOTPStep(secret, code, core_.clock().now(), 1, std::nullopt);
  if (!step) return again("Ungültiger Code. Bitte die Authenticator-App prüfen und erneut versuchen.");

  finishEnrolment(w, r, s, secret, *step, false, "totp");
}

// --- Replacement ---

void IdentityRoutes::handleMFAReEnrollPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto stored = core_.totpSecret(r.context(), s.UserID);
  if (locked(stored)) return core_.refuseLockedSecondFactor(w, r);
  if (!stored.ok() || stored->empty()) return http::redirect(w, r, "/mfa/setup", 303);
  auto offer = offerSecret(core_, "reenroll", s, "");
  if (!offer.ok()) return http::write_text(w, 500, core_.tr(r, "TOTP-Secret konnte nicht erzeugt werden."));
  auto token = core_.csrfTokenForRequest(w, r);
  if (!token.ok()) return http::write_text(w, 500, token.error().message());
  mfaReEnrollPageData d{*token, offer->secret, offer->url, "", true, offer->sig};
  renderPage(w, r, "mfa_reenroll.html", d, 200);
}

void IdentityRoutes::handleMFAReEnroll(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  auto current = core_.totpSecret(ctx, s.UserID);
  // Not even a recovery code replaces a locked factor: the key that opens
  // it is to be restored, not the factor given up.
  if (locked(current)) return core_.refuseLockedSecondFactor(w, r);
  if (current.ok() && current->empty()) return http::redirect(w, r, "/mfa/setup", 303);
  // Unlike the page, the form goes on after a read error, since a recovery code can still confirm
  // the user without the stored secret.
  if (!current.ok()) log::printf("[mfa] user %s: %v", s.UserID.str(), current.error());

  auto key = core_.csrfKey();
  if (!key.ok()) return http::write_text(w, 500, core_.tr(r, "TOTP-Secret konnte nicht erzeugt werden."));
  const std::string secret = r.form_value("secret");
  const std::string code = r.form_value("totp_code");
  const std::string current_code = r.form_value("current_totp_code");
  const std::string recovery = r.form_value("recovery_code");
  const bool issued_here = validEnrolSig(*key, "reenroll", s.SessionID, secret, r.form_value("secret_sig"),
                                         unixSeconds(core_.clock().now()));
  auto again = [&](int status, std::string_view message) {
    auto offer = offerSecret(core_, "reenroll", s, issued_here ? secret : "");
    if (!offer.ok()) return http::write_text(w, 500, core_.tr(r, "TOTP-Secret konnte nicht erzeugt werden."));
    auto token = core_.csrfTokenForRequest(w, r);
    if (!token.ok()) return http::write_text(w, 500, token.error().message());
    mfaReEnrollPageData d{*token, offer->secret, offer->url, core_.tr(r, message), true, offer->sig};
    renderPage(w, r, "mfa_reenroll.html", d, status);
  };
  // Confirming the current factor is a guess at a code like a sign-in's
  // second step, so it is limited the same way.
  if (!mfaLimiter_.allow(mfaKey(s))) return again(429, "Zu viele Versuche. Bitte später erneut versuchen.");

  std::string method;
  // The current factor is proved before the new secret and its code are looked at. A recovery code
  // or time step consumed here stays spent when one of the later checks fails, and the next try
  // needs another.
  if (!current_code.empty()) {
    const std::string plain = current.ok() ? *current : std::string();
    auto step = auth::VerifyTOTPStep(plain, current_code, core_.clock().now(), 1, std::nullopt);
    auto fresh = step ? core_.svc().users().ConsumeTOTPStep(ctx, s.UserID, *step) : Result<bool>(false);
    if (!fresh.ok() || !*fresh) return again(200, "Aktueller TOTP-Code ungültig.");
    method = "totp";
  } else if (recovery.empty()) {
    return again(200, "Bitte den aktuellen TOTP-Code oder einen Wiederherstellungscode eingeben.");
  } else {
    auto used = core_.svc().users().ConsumeRecoveryCode(ctx, s.UserID, auth::HashRecoveryCode(recovery));
    if (!used.ok() || !*used) return again(200, "Ungültiger oder bereits verwendeter Wiederherstellungscode.");
    method = "recovery_code";
  }
  if (secret.empty() || code.empty()) return again(200, "Neues Secret und neuer TOTP-Code sind erforderlich.");
  if (!issued_here) return again(200, "Die Einrichtung ist abgelaufen. Bitte den neuen Schlüssel verwenden.");
  auto step = auth::VerifyTOTPStep(secret, code, core_.clock().now(), 1, std::nullopt);
  if (!step) return again(200, "Der Code zur neuen Authenticator-App ist ungültig.");

  finishEnrolment(w, r, s, secret, *step, true, method);
}

// Shared end of enrolment and replacement. The recovery codes, their hashes and the sealed secret
// are all made before the single write to the user store, so an error up to there leaves the old
// state as it was. The caller must already have checked the secret's signature and the code made
// from it.
void IdentityRoutes::finishEnrolment(http::ResponseWriter& w, http::Request& r, const adminSession& s,
                                     const std::string& secret, int64_t step, bool replacement,
                                     std::string_view method) {
  const Context& ctx = r.context();
  const std::string_view storeFailed =
      replacement ? "MFA konnte nicht aktualisiert werden." : "MFA konnte nicht gespeichert werden.";
  auto codes = auth::GenerateRecoveryCodes(auth::kRecoveryCodeCount, core_.random());
  if (!codes.ok()) {
    log::printf("[mfa] recovery codes: %v", codes.error());
    return http::write_text(w, 500, core_.tr(r, "Wiederherstellungscodes konnten nicht erzeugt werden."));
  }
  std::vector<std::string> hashes;
  // The plain codes live only in this request and on the page at its end; the store gets hashes,
  // so they cannot be shown a second time.
  for (const auto& c : *codes) hashes.push_back(auth::HashRecoveryCode(c));
  auto box = core_.secretBox();
  // Sealing takes a context made from the user's id, and the value opens only with the same one,
  // so a sealed secret copied to another account does not work there.
  auto sealed = box.ok() ? (*box)->Seal(platform::text::trim_ascii_space(secret), mfaSecretContext(s.UserID))
                         : Result<std::string>(box.error());
  if (!sealed.ok()) {
    log::printf("[mfa] seal secret: %v", sealed.error());
    return http::write_text(w, 500, core_.tr(r, storeFailed));
  }
  // Secret, hashes and step go in together. The set of recovery codes is replaced as a whole, and
  // the step marks the confirming code as used for the new factor.
  if (Status st = core_.svc().users().SetUserMFA(ctx, s.UserID, *sealed, hashes, step); !st.ok()) {
    log::printf("[mfa] store secret (user %s): %v", s.UserID.str(), st.error());
    return http::write_text(w, 500, core_.tr(r, storeFailed));
  }
  // A first enrolment doubles as the second step of the sign-in, so it completes the session. A
  // replacement leaves the session alone and clears the attempt count that its confirmation added
  // to; the first enrolment does not touch the limiter.
  if (replacement) {
    mfaLimiter_.resetKey(mfaKey(s));
  } else if (Status st = core_.svc().sessions().CompleteMFA(ctx, s.SessionID); !st.ok()) {
    log::printf("[mfa] complete session: %v", st.error());
    return http::write_text(w, 500, core_.tr(r, "Sitzung konnte nicht aktualisiert werden."));
  }
  // Written once the factor is stored and the session updated. For a replacement, method names
  // what confirmed the old factor, not the new one.
  audit(r, {s.TenantID, s.UserID, replacement ? "mfa_reenroll" : "mfa_setup", {{"method", std::string(method)}}, ""});
  auto token = core_.csrfTokenForRequest(w, r);
  if (!token.ok()) {
    log::printf("[mfa] csrf token: %v", token.error());
    return http::write_text(w, 500, token.error().message());
  }
  renderPage(w, r, "mfa_setup_done.html", mfaSetupDonePageData{*token, *codes}, 200);
}

}  // namespace pellomar::api
