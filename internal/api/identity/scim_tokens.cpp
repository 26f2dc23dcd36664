// SCIM bearer tokens: the guard in front of every SCIM route, its error
// answer, and the SCIM page with its create and revoke forms. The page's
// texts are German in both languages; only title and subline are translated.
#include "internal/api/scim_tokens.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/api_tokens.hpp"
#include "internal/api/guards.hpp"
#include "internal/api/server.hpp"
#include "internal/api/shell.hpp"
#include "internal/auth/recovery.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/scim/context.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

std::string_view scimRoleTone(std::string_view role) {
  if (role == "admin") return "success";
  if (role == "operator") return "info";
  return "neutral";
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

}  // namespace

void scimError(http::ResponseWriter& w, int status, std::string_view detail) {
  std::string body = R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":")";
  body += std::to_string(status);
  body += R"(","detail":)";
  platform::json::append_string(body, detail);
  body += '}';
  w.set("Content-Type", "application/scim+json");
  w.write_header(status);
  (void)w.write(body);
}

http::Handler Server::withSCIMTokenFunc(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::optional<std::string_view> token = bearerToken(r.header("Authorization"));
    if (!token) return scimError(w, 401, "Bearer token required");
    // Unknown and unreadable tokens answer alike.
    auto t = svc_->GetSCIMTokenByHash(r.context(), auth::SHA256Hex(*token));
    if (!t.ok()) return scimError(w, 401, "Invalid token");
    if (t->RevokedAt) return scimError(w, 401, "Token revoked");
    if (t->ExpiresAt && *t->ExpiresAt < tokenClock_->now()) return scimError(w, 401, "Token expired");
    // Provisioning runs with its creator's authority; it ends with the
    // creator's account.
    if (!t->CreatorActive) return scimError(w, 401, "Token creator inactive");
    (void)svc_->TouchSCIMTokenLastUsed(r.context(), t->ID);
    scim::WithToken(r, t->TenantID, t->Role);
    next(w, r);
  };
}

void Server::handleSCIMPage(http::ResponseWriter& w, http::Request& r) {
  renderSCIMPage(w, r, "", "", "SCIM-Tokens konnten nicht geladen werden.");
}

void Server::renderSCIMPage(http::ResponseWriter& w, http::Request& r, const std::string& error,
                            const std::string& success, const std::string& listError) {
  const adminSession& s = sessionFromRequest(r);
  pageChrome c = chromeFor(w, r, "SCIM-Provisioning", "SCIM 2.0 Token verwalten.", s, "scim");
  std::string message = error;
  std::vector<Value> rows;
  auto tokens = svc_->ListSCIMTokens(r.context(), s.TenantID);
  if (!tokens.ok()) {
    log::printf("[scim-tokens] ListSCIMTokens: %v", tokens.error());
    if (message.empty()) message = listError;
  } else {
    const TimePoint now = tokenClock_->now();
    rows.reserve(tokens->size());
    for (const authifadapter::SCIMToken& t : *tokens) {
      std::string tone = "success", label = "aktiv";
      bool canRevoke = true;
      if (t.RevokedAt) {
        tone = "danger", label = "widerrufen", canRevoke = false;
      } else if (t.ExpiresAt && *t.ExpiresAt < now) {
        tone = "neutral", label = "abgelaufen", canRevoke = false;
      } else if (!t.CreatorActive) {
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
  render(r, w, "scim.html",
         Value::record({
             Field::embed(c.value()),
             {"Tokens", Value::list(std::move(rows))},
             {"Roles", Value::list({"viewer", "operator", "admin"})},
             {"Error", message},
             {"Success", success},
         }));
}

void Server::handleSCIMTokenCreate(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) return http::write_text(w, 400, "Formular-Fehler.");
  if (!requireCSRF(w, r)) return;
  const adminSession& s = sessionFromRequest(r);
  const std::string name = trimSpace(r.form_value("name"));
  // The table's CHECK decides the role; a refused one ends in the create
  // error below, with nothing stored.
  const std::string role = r.form_value("role");
  if (name.empty()) return renderSCIMPage(w, r, "Token-Name fehlt.", "", "");
  auto hex = randomHex(24);
  if (!hex.ok()) {
    log::printf("[scim-tokens] %v", hex.error());
    return http::write_text(w, 500, "Token-Generierung fehlgeschlagen.");
  }
  const std::string token = std::string(kSCIMTokenScheme) + *hex;
  const std::string prefix = token.substr(0, kSCIMTokenPrefixLength);
  auto created = svc_->CreateSCIMToken(r.context(), s.TenantID, name, role, auth::SHA256Hex(token), prefix, s.UserID,
                                       std::nullopt);
  if (!created.ok()) {
    log::printf("[scim-tokens] CreateSCIMToken: %v", created.error());
    return renderSCIMPage(w, r, "Token konnte nicht erstellt werden.", "", "");
  }
  auditAdmin(r, "scim_token_created", {{"name", name}, {"role", role}, {"prefix", prefix}}, s);
  // The one answer that carries the token: no cache may keep it.
  w.set("Cache-Control", "no-store");
  renderSCIMPage(w, r, "", strf("SCIM-Token erstellt: %s (nur einmal sichtbar)", token), "");
}

void Server::handleSCIMTokenRevoke(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) return http::write_text(w, 400, "Formular-Fehler.");
  if (!requireCSRF(w, r)) return;
  const adminSession& s = sessionFromRequest(r);
  auto id = authif::UUID::parse(r.form_value("token_id"));
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Token-ID.");
  if (Status st = svc_->RevokeSCIMToken(r.context(), s.TenantID, *id); !st.ok()) {
    if (!is(st.error(), authifadapter::ErrSCIMTokenNotFound)) {
      log::printf("[scim-tokens] RevokeSCIMToken: %v", st.error());
    }
    return renderSCIMPage(w, r, "Token konnte nicht widerrufen werden.", "", "");
  }
  auditAdmin(r, "scim_token_revoked", {{"token_id", id->str()}}, s);
  http::redirect(w, r, "/admin/scim", 303);
}

}  // namespace pellomar::api
