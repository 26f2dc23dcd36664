// The API tokens page with its create, revoke and delete forms. The guard
// that accepts the tokens is core's (token_guards.cpp).
#include "internal/api/identity/api_tokens.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/identity/identity_internal.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/response.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// Serves the page that lists a tenant's API tokens and handles the forms that create, revoke and
// delete them. Each form handler checks its input, calls the token store with the session's
// tenant, writes an audit entry and sends the browser back to the list. A new token travels to
// that list as a one-time secret, while revoke and delete pass a flag in the query that the page
// turns into a success message. Store failures are logged in detail and answered with a short
// general text.
constexpr std::string_view kAPITokensPage = "/admin/api-tokens";

// The comparison is exact, so "Admin" is refused. A role offered in the page's options must also
// be accepted here.
bool isTokenRole(std::string_view role) { return role == "admin" || role == "operator" || role == "viewer"; }

// Options of the page's forms: Value, Label, Selected.
Value option(std::string_view value, std::string_view label, bool selected) {
  return Value::record({{"Value", value}, {"Label", label}, {"Selected", selected}});
}

}  // namespace

// Year-month-day hours:minutes in the console's time zone.
std::string tokenTimeText(TimePoint t) { return web::FormatDateTime("en", t); }

// Takes the pending secret, loads the tokens, derives a status for each and renders. A failed load
// renders the same template with an error instead of the list.
void IdentityRoutes::handleAPITokensPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // The token of a creation just made, shown on this view only.
  const std::optional<oneTimeSecret> created = core_.takeSecret(w, s, kAPITokensPage);
  // Both stay empty when no creation came just before, and the template gets them either way.
  const std::string newToken = created ? created->Secret : std::string();
  const std::string newPrefix = created ? created->Label : std::string();
  pageChrome c = core_.chromeFor(w, r, "API-Tokens", "Zugriffstoken für die REST-API dieser Installation verwalten.", s,
                                 "api-tokens");
  auto tokens = core_.svc().apiTokens().ListAPITokens(r.context(), s.TenantID);
  if (!tokens.ok()) {
    log::printf("[api-tokens] ListAPITokens: %v", tokens.error());
    // The new token was already taken above and is meant for this view alone, so it is passed on
    // here too; otherwise a failed list would lose it for good.
    core_.render(r, w, "api_tokens.html",
                 Value::record({
                     Field::embed(c.value()),
                     {"Tokens", Value::list({})},
                     {"NewToken", newToken},
                     {"NewPrefix", newPrefix},
                     {"Success", ""},
                     {"Error", "Token-Liste konnte nicht geladen werden."},
                     {"RoleOptions", Value::list({})},
                     {"ExpiryOptions", Value::list({})},
                 }));
    return;
  }

  // Read once, so that every row is judged against the same instant.
  const TimePoint now = core_.clock().now();
  std::vector<Value> rows;
  rows.reserve(tokens->size());
  for (const authifadapter::APIToken& t : *tokens) {
    std::string status = "active", tone = "success", label = "aktiv";
    bool canRevoke = true;
    // The order sets which state wins: a token both revoked and expired shows as revoked, and the
    // creator's state counts only when neither applies. The comparison with now is strict, so a
    // token expiring exactly now still shows as active.
    if (t.RevokedAt) {
      status = "revoked", tone = "danger", label = "widerrufen", canRevoke = false;
    } else if (t.ExpiresAt && *t.ExpiresAt < now) {
      status = "expired", tone = "neutral", label = "abgelaufen", canRevoke = false;
    } else if (!t.CreatorActive) {
      // Refused at every use; revoking keeps it dead should the account
      // come back.
      status = "creator_inactive", tone = "warning", label = "Ersteller inaktiv";
    }
    // Missing times read differently: a dash for no expiry, "nie" for no use yet, and an empty
    // text for a token that is not revoked.
    rows.push_back(Value::record({
        {"ID", t.ID.str()},
        {"Name", t.Name},
        {"Prefix", t.Prefix},
        {"Role", t.Role},
        {"RoleTone", rolePillTone(t.Role)},
        {"RoleLabel", t.Role},
        {"CreatedBy", t.CreatedByMail},
        {"CreatedAt", tokenTimeText(t.CreatedAt)},
        {"ExpiresAt", t.ExpiresAt ? tokenTimeText(*t.ExpiresAt) : std::string("—")},
        {"LastUsedAt", t.LastUsedAt ? tokenTimeText(*t.LastUsedAt) : std::string("nie")},
        {"RevokedAt", t.RevokedAt ? tokenTimeText(*t.RevokedAt) : std::string()},
        {"Status", status},
        {"StatusTone", tone},
        {"StatusLabel", label},
        {"CanRevoke", canRevoke},
    }));
  }
  std::string success;
  // Set by the redirects of the revoke and delete handlers. Should both flags be present, the
  // deletion message replaces the other.
  if (r.query().get("revoked") == "1") success = core_.tr(r, "Token wurde widerrufen.");
  if (r.query().get("deleted") == "1") success = core_.tr(r, "Token wurde gelöscht.");
  // The option values must match what handleAPITokenCreate accepts, or a choice offered here ends
  // in a 400. The preselected role is the one that may only read.
  core_.render(r, w, "api_tokens.html",
               Value::record({
                   Field::embed(c.value()),
                   {"Tokens", Value::list(std::move(rows))},
                   {"NewToken", newToken},
                   {"NewPrefix", newPrefix},
                   {"Success", success},
                   {"Error", ""},
                   {"RoleOptions", Value::list({
                                       option("viewer", "viewer (nur lesen)", true),
                                       option("operator", "operator (lesen + Backup)", false),
                                       option("admin", "admin (voller Zugriff)", false),
                                   })},
                   {"ExpiryOptions", Value::list({
                                         option("", "Läuft nicht ab", true),
                                         option("30", "30 Tage", false),
                                         option("90", "90 Tage", false),
                                         option("365", "1 Jahr", false),
                                     })},
               }));
}

// Checks the form, generates the token, stores it and hands its clear text to the list page.
// Nothing is generated or stored until name, role and expiry have passed.
void IdentityRoutes::handleAPITokenCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string name = r.form_value("name");  // stored as sent
  const std::string role = r.form_value("role");
  const std::string days = r.form_value("expiry_days");
  if (name.empty()) return http::write_text(w, 400, "Name fehlt.");
  if (!isTokenRole(role)) return http::write_text(w, 400, "Ungültige Rolle.");
  std::optional<TimePoint> expires;
  if (!days.empty()) {
    int n = 0;
    // The text is compared with the offered choices rather than parsed, so "030" or "31" is
    // refused. An empty value skips this block and leaves the token without expiry.
    if (days == "30")
      n = 30;
    else if (days == "90")
      n = 90;
    else if (days == "365")
      n = 365;
    else
      return http::write_text(w, 400, "Ungültige Gültigkeitsdauer.");
    // Days are counted as 24 hours each: 30 gives 720 hours from now, so the local time of expiry
    // can shift by an hour when the clocks change.
    expires = core_.clock().now() + std::chrono::hours(24) * n;
  }
  auto hex = platform::crypto::random_hex(32, core_.random());
  if (!hex.ok()) {
    log::printf("[api-tokens] rand.Read: %v", hex.error());
    return http::write_text(w, 500, "Token-Generierung fehlgeschlagen.");
  }
  const std::string token = std::string(kAPITokenScheme) + *hex;
  // Cut from the whole token, so the prefix begins with the scheme. It is kept in clear text,
  // which lets the list and the audit log tell tokens apart.
  const std::string prefix = token.substr(0, kAPITokenPrefixLength);
  // The store is given the SHA-256 and the prefix, not the token, so the clear text can't be read
  // back later.
  auto created = core_.svc().apiTokens().CreateAPIToken(
      r.context(), s.TenantID, name, platform::crypto::sha256_hex(token), prefix, role, s.UserID, expires);
  if (!created.ok()) {
    log::printf("[api-tokens] CreateAPIToken: %v", created.error());
    return http::write_text(w, 500, "Token-Speicherung fehlgeschlagen.");
  }
  // Written once the token is stored, so a failed creation leaves no entry. It names the prefix
  // and never the token itself.
  core_.auditAdmin(r, "api_token.created", {{"prefix", prefix}, {"role", role}}, s);
  // The list's next view shows the token once; a reload of it creates
  // nothing.
  core_.showSecretOnce(w, r, s, kAPITokensPage, {token, prefix});
}

// Marks a token as revoked; the list then shows it as such and no longer offers to revoke it.
void IdentityRoutes::handleAPITokenRevoke(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto id = platform::id::UUID::parse(r.form_value("token_id"));
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Token-ID.");
  // The tenant comes from the session and just the id from the form, so the store is asked for
  // this token within the user's own tenant.
  if (Status st = core_.svc().apiTokens().RevokeAPIToken(r.context(), s.TenantID, *id); !st.ok()) {
    // An unknown or already revoked token is an expected outcome, for instance after a second
    // click, so it gets its own answer and no log line.
    if (is(st.error(), authifadapter::ErrAPITokenNotFound)) {
      return http::write_text(w, statusOf(st.error()), "Token nicht gefunden oder bereits widerrufen.");
    }
    log::printf("[api-tokens] RevokeAPIToken: %v", st.error());
    return http::write_text(w, 500, "Token-Widerruf fehlgeschlagen.");
  }
  core_.auditAdmin(r, "api_token.revoked", {{"token_id", id->str()}}, s);
  // With 303 the browser fetches the list by GET, so reloading it does not send the form again.
  http::redirect(w, r, std::string(kAPITokensPage) + "?revoked=1", 303);
}

// Follows the steps of the revocation but removes the token. It does not look at the token's state
// first, so revoking beforehand is not required here.
void IdentityRoutes::handleAPITokenDelete(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto id = platform::id::UUID::parse(r.form_value("token_id"));
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Token-ID.");
  if (Status st = core_.svc().apiTokens().DeleteAPIToken(r.context(), s.TenantID, *id); !st.ok()) {
    if (is(st.error(), authifadapter::ErrAPITokenNotFound)) {
      return http::write_text(w, statusOf(st.error()), "Token nicht gefunden.");
    }
    log::printf("[api-tokens] DeleteAPIToken: %v", st.error());
    return http::write_text(w, 500, "Token-Löschen fehlgeschlagen.");
  }
  // Uses the id from the form, so the entry needs nothing from the token that was just deleted.
  core_.auditAdmin(r, "api_token.deleted", {{"token_id", id->str()}}, s);
  http::redirect(w, r, std::string(kAPITokensPage) + "?deleted=1", 303);
}

}  // namespace pellomar::api
