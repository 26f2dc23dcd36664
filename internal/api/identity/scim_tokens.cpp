// The SCIM page with its create and revoke forms (the guard in front of the
// SCIM routes is core's, token_guards.cpp). The page's
// texts are German in both languages; only title and subline are translated.
#include "internal/api/identity/scim_tokens.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/identity/api_tokens.hpp"
#include "internal/api/identity/identity_internal.hpp"
#include "internal/authifadapter/scim_token_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

// Serves as redirect target and as the key under which a new token is stored for display and taken
// again. Both uses must name the same page or the token would not appear.
constexpr std::string_view kSCIMPage = "/admin/scim";

// Any role without a tone of its own, such as viewer, falls back to neutral.
std::string_view scimRoleTone(std::string_view role) {
  if (role == "admin") return "success";
  if (role == "operator") return "info";
  return "neutral";
}

}  // namespace

// The plain view has no form error to show, so a failed listing may use the banner.
void IdentityRoutes::handleSCIMPage(http::ResponseWriter& w, http::Request& r) {
  renderSCIMPage(w, r, "", "SCIM-Tokens konnten nicht geladen werden.");
}

// Shared by the plain view and by refused forms. A form error takes precedence over listError;
// form handlers pass an empty listError, and a failed listing then leaves the table empty and
// their own message in place.
void IdentityRoutes::renderSCIMPage(http::ResponseWriter& w, http::Request& r, const std::string& error,
                                    const std::string& listError) {
  const adminSession& s = sessionFromRequest(r);
  // The token of a creation just made, shown on this view only.
  const std::optional<oneTimeSecret> created = core_.takeSecret(w, s, kSCIMPage);
  pageChrome c = core_.chromeFor(w, r, "SCIM-Provisioning", "SCIM 2.0 Token verwalten.", s, "scim");
  std::string message = error;
  std::vector<Value> rows;
  auto tokens = core_.svc().scimTokens().ListSCIMTokens(r.context(), s.TenantID);
  if (!tokens.ok()) {
    log::printf("[scim-tokens] ListSCIMTokens: %v", tokens.error());
    if (message.empty()) message = listError;
  } else {
    // Read once, so all rows are judged against the same instant.
    const TimePoint now = core_.clock().now();
    rows.reserve(tokens->size());
    for (const authifadapter::SCIMToken& t : *tokens) {
      // The first matching state wins: a token both revoked and expired shows as "widerrufen".
      // Without a match it stays "aktiv" and revocable.
      std::string tone = "success", label = "aktiv";
      bool canRevoke = true;
      if (t.RevokedAt) {
        tone = "danger", label = "widerrufen", canRevoke = false;
      } else if (t.ExpiresAt && *t.ExpiresAt < now) {
        // The comparison is strict, so a token whose expiry equals now still counts as active, as
        // it does at the guard.
        tone = "neutral", label = "abgelaufen", canRevoke = false;
      } else if (!t.CreatorActive) {
        // canRevoke stays true here, so the token of an inactive creator can still be withdrawn.
        tone = "warning", label = "Ersteller inaktiv";
      }
      rows.push_back(Value::record({
          {"ID", t.ID.str()},
          {"Name", t.Name},
          {"Prefix", t.Prefix},
          {"Role", t.Role},
          {"RoleTone", scimRoleTone(t.Role)},
          {"CreatedBy", t.CreatedByMail},
          {"CreatedAt", tokenTimeText(t.CreatedAt)},
          {"ExpiresAt", t.ExpiresAt ? tokenTimeText(*t.ExpiresAt) : std::string("—")},
          {"LastUsedAt", t.LastUsedAt ? tokenTimeText(*t.LastUsedAt) : std::string("nie")},
          {"StatusTone", tone},
          {"StatusLabel", label},
          {"CanRevoke", canRevoke},
      }));
    }
  }
  // NewToken is empty unless a secret was waiting for this session. The roles appear in the select
  // in the order given here.
  core_.render(r, w, "scim.html",
               Value::record({
                   Field::embed(c.value()),
                   {"Tokens", Value::list(std::move(rows))},
                   {"Roles", Value::list({"viewer", "operator", "admin"})},
                   {"Error", message},
                   {"Success", ""},
                   {"NewToken", created ? created->Secret : std::string()},
               }));
}

// Creates a token in the order generate, store, audit, show. A failure at any step returns before
// the later ones, so no token is shown that was not stored.
void IdentityRoutes::handleSCIMTokenCreate(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // "  Entra  " is stored as "Entra", and a name of blanks alone becomes empty and is refused.
  const std::string name = std::string(platform::text::trim_ascii_space(r.form_value("name")));
  // The table's CHECK decides the role; a refused one ends in the create
  // error below, with nothing stored.
  const std::string role = r.form_value("role");
  if (name.empty()) return renderSCIMPage(w, r, "Token-Name fehlt.", "");
  // 24 random bytes give 48 hex digits, so with the 5 characters of the scheme the token is 53
  // long.
  auto hex = platform::crypto::random_hex(24, core_.random());
  if (!hex.ok()) {
    log::printf("[scim-tokens] %v", hex.error());
    return http::write_text(w, 500, "Token-Generierung fehlgeschlagen.");
  }
  const std::string token = std::string(kSCIMTokenScheme) + *hex;
  // 8 characters are "scim_" and the first three hex digits, enough to tell tokens apart in the
  // list without giving away the rest.
  const std::string prefix = token.substr(0, kSCIMTokenPrefixLength);
  // The store receives the hash and the prefix, not the token itself, so the full text cannot be
  // read back from the table later.
  auto created = core_.svc().scimTokens().CreateSCIMToken(
      r.context(), s.TenantID, name, role, platform::crypto::sha256_hex(token), prefix, s.UserID, std::nullopt);
  if (!created.ok()) {
    log::printf("[scim-tokens] CreateSCIMToken: %v", created.error());
    return renderSCIMPage(w, r, core_.tr(r, "Token konnte nicht erstellt werden."), "");
  }
  // The audit entry identifies the token by its prefix; the secret must not end up there.
  core_.auditAdmin(r, "scim_token_created", {{"name", name}, {"role", role}, {"prefix", prefix}}, s);
  // The page's next view shows the token once; a reload of it creates
  // nothing.
  core_.showSecretOnce(w, r, s, kSCIMPage, {token, prefix});
}

// Revokes by ID within the session's tenant and redirects to the list on success.
void IdentityRoutes::handleSCIMTokenRevoke(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto id = platform::id::UUID::parse(r.form_value("token_id"));
  // A malformed ID is answered in plain text before the store is asked.
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Token-ID.");
  // The tenant goes with the ID, so the ID of another tenant's token is refused like an unknown
  // one.
  if (Status st = core_.svc().scimTokens().RevokeSCIMToken(r.context(), s.TenantID, *id); !st.ok()) {
    // A token that is not found is an ordinary outcome, for instance from an outdated page, and is
    // not logged. The user sees the same message either way.
    if (!is(st.error(), authifadapter::ErrSCIMTokenNotFound)) {
      log::printf("[scim-tokens] RevokeSCIMToken: %v", st.error());
    }
    return renderSCIMPage(w, r, core_.tr(r, "Token konnte nicht widerrufen werden."), "");
  }
  core_.auditAdmin(r, "scim_token_revoked", {{"token_id", id->str()}}, s);
  // 303 makes the browser fetch the list with GET, so a reload does not send the revocation again.
  http::redirect(w, r, kSCIMPage, 303);
}

}  // namespace pellomar::api
