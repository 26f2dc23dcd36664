// The signed-in user's own password change.
#include "internal/auth/password.hpp"

#include "internal/api/core/chrome.hpp"
#include "internal/api/identity/identity_internal.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace {

// The form's fields, their texts in the request's language.
template <class Translate>
std::vector<formField> passwordFields(const Translate& tr) {
  // The fields carry no value, so passwords typed into a refused form are not put back into the
  // page. Labels are translated when the list is built, which is why it is made per request.
  return {
      {.ID = "current_password",
       .Name = "current_password",
       .Label = tr("Aktuelles Passwort"),
       .Type = "password",
       .Required = true},
      {.ID = "new_password",
       .Name = "new_password",
       .Label = tr("Neues Passwort"),
       .Help = tr("Mindestens 8 Zeichen."),
       .Type = "password",
       .Required = true},
      {.ID = "confirm_password",
       .Name = "confirm_password",
       .Label = tr("Neues Passwort bestätigen"),
       .Type = "password",
       .Required = true},
  };
}

// German source texts, handed to chromeFor as they are, while the field labels go through tr here.
constexpr std::string_view kPasswordTitle = "Passwort ändern";
constexpr std::string_view kPasswordSubline = "Lokales Anmelde-Passwort dieses Kontos ersetzen.";

// The chrome becomes const once it is shared, so the action has to be set before make_shared.
// Taking it by value lets the caller's temporary be moved all the way through.
std::shared_ptr<const pageChrome> withBackToIdP(pageChrome c, std::string label) {
  c.PrimaryAction = pageAction{std::move(label), "/admin/idp", "secondary"};
  return std::make_shared<const pageChrome>(std::move(c));
}

}  // namespace

// Shows the empty form. After a successful change the submit handler redirects here, and the query
// alone carries that result.
void IdentityRoutes::handlePasswordPage(http::ResponseWriter& w, http::Request& r) {
  const auto tr = [&](std::string_view german) { return core_.tr(r, german); };
  passwordPageData d;
  d.Chrome = withBackToIdP(core_.chromeFor(w, r, kPasswordTitle, kPasswordSubline, sessionFromRequest(r), "password"),
                           tr("Zurück zur IdP"));
  d.Fields = passwordFields(tr);
  // Only the exact value "1" brings up the message; "ok=yes" shows the plain form.
  if (r.query().get("ok") == "1") d.Toast = toastData{"success", tr("Passwort wurde geändert.")};
  renderPage(w, r, "password.html", d, 200);
}

// Checks run from the limiter through the account and current password to the rules for the new
// one, and the first failure answers. Nothing is written until all have passed.
void IdentityRoutes::handlePasswordSubmit(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  const auto tr = [&](std::string_view german) { return core_.tr(r, german); };
  // Builds the whole page anew for a refusal. Messages are passed in German and translated here,
  // so callers must not translate them first.
  auto again = [&](int status, std::string_view message) {
    passwordPageData d;
    d.Chrome =
        withBackToIdP(core_.chromeFor(w, r, kPasswordTitle, kPasswordSubline, s, "password"), tr("Zurück zur IdP"));
    d.Error = tr(message);
    d.Fields = passwordFields(tr);
    renderPage(w, r, "password.html", d, status);
  };
  // The current password is checked here, so this form is a way to guess it
  // and is limited like the sign-in.
  if (!loginLimiter_.allow("password:" + s.UserID.str())) {
    return again(429, "Zu viele Versuche. Bitte später erneut versuchen.");
  }
  const std::string current = r.form_value("current_password");
  const std::string next = r.form_value("new_password");
  const std::string confirm = r.form_value("confirm_password");

  auto user = core_.svc().users().GetLoginUserByEmail(ctx, s.Email);
  // The lookup goes by the session's email, so the ID comparison makes sure the account found is
  // the one signed in.
  if (!user.ok() || user->ID != s.UserID) return again(200, "Passwort konnte nicht geändert werden.");
  // Must come before CheckPassword, so that an account without a hash gets its own message and not
  // "wrong password".
  if (user->PasswordHash.empty()) {
    return again(200, "Für dieses Konto ist kein lokales Passwort hinterlegt (SSO-Konto).");
  }
  if (!auth::CheckPassword(user->PasswordHash, current)) return again(200, "Aktuelles Passwort ist falsch.");
  // size() counts bytes, so "äöüß" has 8 and passes.
  if (next.size() < 8) return again(200, "Das neue Passwort muss mindestens 8 Zeichen lang sein.");
  if (next.size() > auth::kMaxPasswordBytes) {
    return again(200, "Das neue Passwort darf höchstens 72 Bytes lang sein.");
  }
  if (next != confirm) return again(200, "Die Passwörter stimmen nicht überein.");
  auto hash = auth::HashPassword(next);
  if (!hash.ok()) return again(200, "Passwort konnte nicht geändert werden.");
  // The current session is named so that it survives while the user's other sessions end.
  if (auto st = core_.svc().users().ChangeUserPassword(ctx, s.UserID, *hash, s.SessionID); !st.ok()) {
    log::printf("[password] %v", st.error());
    return again(200, "Passwort konnte nicht geändert werden.");
  }
  // Reached only after the store accepted the change, so refused attempts leave no such entry.
  audit(r, {s.TenantID, s.UserID, "password_changed", {}, ""});
  http::redirect(w, r, "/admin/password?ok=1", 303);
}

}  // namespace pellomar::api
