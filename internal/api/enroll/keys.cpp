// The keys page: every enrollment token of the installation with its state,
// and the forms that create, revoke and delete tokens. A new token is shown
// once, on the page view that follows its creation.
#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/enrollment_token.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/enroll/enroll_routes.hpp"
#include "internal/authifadapter/enrollment_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// Names the page under which handleKeyCreate stores a new token and renderKeysPage collects it;
// both calls must use the same value or the token would not be found.
constexpr std::string_view kKeysPage = "/admin/keys";

// The result contains a blank, as in "2025-01-31 14:05", which matters where the label of a new
// token is split.
std::string pageTime(TimePoint t) { return platform::text::format_local(t, "%Y-%m-%d %H:%M"); }

// The form's token_id (the route has checked the form and its CSRF token);
// none after answering.
std::optional<std::string> formTokenID(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.form_value("token_id");
  // Only an empty id is refused here. A malformed one goes on to the store and is answered by
  // whatever the store returns.
  if (id.empty()) {
    http::write_text(w, 400, "Token-ID fehlt.");
    return std::nullopt;
  }
  return id;
}

// Decides what the page offers, not what the server permits: the forms' routes have their own
// keys.write guard, so a change of roles has to keep the two in step.
bool canManageKeys(const adminSession& s) { return s.Role == "owner" || s.Role == "admin" || s.Role == "operator"; }

}  // namespace

void EnrollRoutes::handleKeysPage(http::ResponseWriter& w, http::Request& r) { renderKeysPage(w, r); }

void EnrollRoutes::renderKeysPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::optional<oneTimeSecret> created = core_.takeSecret(w, s, kKeysPage);
  pageChrome c = core_.chromeFor(w, r, "Schlüssel", "Enrollment-Tokens verwalten und überwachen.", s, "keys");
  const bool canManage = canManageKeys(s);
  std::string newFingerprint, newExpires;
  if (created) {
    // The label holds the fingerprint, a blank and the expiry text.
    const size_t sp = created->Label.find(' ');
    // From "a1b2c3d4 2025-01-31 14:05" this takes "a1b2c3d4", and the rest after the first blank
    // becomes the expiry. Cutting at a later blank would split the date from its time. A label
    // without a blank is taken whole and leaves the expiry empty.
    newFingerprint = created->Label.substr(0, sp);
    if (sp != std::string::npos) newExpires = created->Label.substr(sp + 1);
  }
  auto page = [&](std::vector<Value> rows, std::string success, std::string error) {
    core_.render(r, w, "keys.html",
                 Value::record({
                     Field::embed(c.value()),
                     {"Tokens", Value::list(std::move(rows))},
                     {"NewToken", created ? created->Secret : std::string()},
                     {"NewFingerprint", newFingerprint},
                     {"NewExpiresAt", newExpires},
                     {"CanManage", canManage},
                     {"Success", std::move(success)},
                     {"Error", std::move(error)},
                 }));
  };

  // The signed-in user's organisation, never the installation's first one.
  const platform::id::UUID& tenant = s.TenantID;
  // Read once, so the purge cutoff and the state of every row refer to the same instant.
  const TimePoint now = core_.clock().now();
  // Runs before the list is loaded, so purged tokens are already gone from this view. With now at
  // 15 March 12:00 the cutoff is 8 March 12:00. A failure is logged and the page is still shown,
  // since the clean-up is not what the user asked for.
  auto purged = purgeExpiredTokens(r.context(), now - kEnrollmentTokenPurgeAfter, tenant);
  if (!purged.ok()) {
    log::printf("[keys] purgeExpiredTokens: %v", purged.error());
  } else if (*purged > 0) {
    log::printf("[keys] auto-purge removed %d expired token(s)", *purged);
  }

  std::vector<Value> rows;
  for (const enrollmentTokenRow& t : loadAllTokens(r.context(), tenant)) {
    const std::string state = enrollmentTokenStatus(t.UsedAt, t.RevokedAt, t.ExpiresAt, now);
    // The defaults describe an active token; state holds a single value, so at most one of the
    // lines below replaces them.
    std::string tone = "info", label = "aktiv";
    if (state == "revoked") tone = "danger", label = "widerrufen";
    if (state == "used") tone = "success", label = "verwendet";
    if (state == "expired") tone = "neutral", label = "abgelaufen";
    rows.push_back(Value::record({
        {"ID", t.ID},
        {"Fingerprint", t.Fingerprint},
        {"CreatedAt", pageTime(t.CreatedAt)},
        {"ExpiresAt", pageTime(t.ExpiresAt)},
        {"UsedAt", t.UsedAt ? pageTime(*t.UsedAt) : std::string()},
        {"UsedByAgent", t.UsedByAgent.value_or("")},
        {"RevokedAt", t.RevokedAt ? pageTime(*t.RevokedAt) : std::string()},
        {"CreatedBy", t.CreatedBy.value_or("")},
        {"Status", state},
        {"StatusTone", tone},
        {"StatusLabel", label},
        {"CanRevoke", state == "active" && canManage},
    }));
  }
  // The query selects between fixed texts and is never copied into the page. When both flags are
  // set, the later line wins and the deletion is reported.
  std::string success;
  if (r.query().get("revoked") == "1") success = "Token wurde widerrufen.";
  if (r.query().get("deleted") == "1") success = "Token wurde gelöscht.";
  page(std::move(rows), std::move(success), "");
}

void EnrollRoutes::handleKeyCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // An empty result ends the request without an answer from this handler, so createEnrollmentToken
  // has to have written one. On success, fingerprint and expiry are joined by a single blank, the
  // form renderKeysPage splits again.
  const std::optional<newEnrollmentToken> t = createEnrollmentToken(core_, w, r, s, "[keys]");
  if (!t) return;
  // The next view of the page shows the token once; the URL never holds it.
  core_.showSecretOnce(w, r, s, kKeysPage, {t->Token, t->Fingerprint + " " + pageTime(t->ExpiresAt)});
}

void EnrollRoutes::handleKeyRevoke(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string> id = formTokenID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  // The tenant comes from the session and not from the form, so the id is looked up within the
  // user's own organisation.
  auto n = core_.svc().enrollment().RevokeEnrollmentToken(r.context(), s.TenantID, *id, enrollmentActorName(s));
  if (!n.ok()) {
    log::printf("[keys] revoke UPDATE: %v", n.error());
    return http::write_text(w, 500, "Token-Zurückziehung fehlgeschlagen.");
  }
  // The count of changed rows is the state check: revoking the same token twice gives 1, then 0.
  // Testing the state beforehand would leave a gap in which an agent could use the token.
  if (*n == 0) return http::write_text(w, 404, "Token nicht gefunden oder bereits verbraucht/widerrufen.");
  // Written after the row has changed, so refused and failed attempts leave no revocation entry.
  // The 303 then makes the browser fetch the page with GET, and a reload does not send the form
  // again.
  core_.auditAdmin(r, "enrollment_token.revoked", {{"token_id", *id}}, s);
  http::redirect(w, r, "/admin/keys?revoked=1", 303);
}

void EnrollRoutes::handleKeyDelete(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string> id = formTokenID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  // Unlike a revocation, which keeps the row on the page, this removes it whatever its state, so a
  // used or revoked token can be cleared and an active one stops working.
  auto n = core_.svc().enrollment().DeleteEnrollmentToken(r.context(), s.TenantID, *id);
  if (!n.ok()) {
    log::printf("[keys] delete: %v", n.error());
    return http::write_text(w, 500, "Token-Löschen fehlgeschlagen.");
  }
  if (*n == 0) return http::write_text(w, 404, "Token nicht gefunden.");
  core_.auditAdmin(r, "enrollment_token.deleted", {{"token_id", *id}}, s);
  http::redirect(w, r, "/admin/keys?deleted=1", 303);
}

}  // namespace pellomar::api
