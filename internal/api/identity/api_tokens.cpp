// Bearer API tokens: the authentication and guard of the public API, the
// "api.token.used" audit entry, and the API tokens page with its create,
// revoke and delete forms. The token routes of the page are registered here
// together with the SCIM token page (registerTokenRoutes).
#include "internal/api/api_tokens.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/guards.hpp"
#include "internal/api/server.hpp"
#include "internal/api/shell.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/auth/recovery.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/json/value.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;

namespace {

const apiTokenIdentity kNoToken{};

// Refusals of the authentication, in the order they are checked.
constexpr std::string_view kBearerRequired = "Authorization: Bearer <token> erforderlich.";
constexpr std::string_view kInvalidToken = "Ungültiger API-Token.";
constexpr std::string_view kRevokedToken = "API-Token wurde widerrufen.";
constexpr std::string_view kExpiredToken = "API-Token ist abgelaufen.";
constexpr std::string_view kCreatorInactive = "Ersteller des API-Tokens ist deaktiviert oder gelöscht.";

bool isTokenRole(std::string_view role) { return role == "admin" || role == "operator" || role == "viewer"; }

// Options of the page's forms: Value, Label, Selected.
Value option(std::string_view value, std::string_view label, bool selected) {
  return Value::record({{"Value", value}, {"Label", label}, {"Selected", selected}});
}

}  // namespace

// Year-month-day hours:minutes in the console's time zone.
std::string tokenTimeText(TimePoint t) { return web::FormatDateTime("en", t); }

void setAPITokenOnRequest(http::Request& r, apiTokenIdentity id) {
  r.set_value<apiTokenIdentity>(std::make_shared<const apiTokenIdentity>(std::move(id)));
}

const apiTokenIdentity& Server::apiTokenFromRequest(const http::Request& r) {
  const apiTokenIdentity* id = r.value<apiTokenIdentity>();
  return id ? *id : kNoToken;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = authorization.substr(kScheme.size());
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = rest.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first, rest.find_last_not_of(kSpace) - first + 1);
  return rest;
}

void Server::registerTokenRoutes(http::Router& router) {
  auto call = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  router.must_handle("GET /admin/api-tokens", withPermission("api_tokens.read", call(&Server::handleAPITokensPage)));
  router.must_handle("POST /admin/api-tokens/create",
                     withPermission("api_tokens.write", call(&Server::handleAPITokenCreate)));
  router.must_handle("POST /admin/api-tokens/revoke",
                     withPermission("api_tokens.write", call(&Server::handleAPITokenRevoke)));
  router.must_handle("POST /admin/api-tokens/delete",
                     withPermission("api_tokens.write", call(&Server::handleAPITokenDelete)));
  router.must_handle("GET /admin/scim", withPermission("scim.read", call(&Server::handleSCIMPage)));
  router.must_handle("POST /admin/scim/create", withPermission("scim.write", call(&Server::handleSCIMTokenCreate)));
  router.must_handle("POST /admin/scim/revoke", withPermission("scim.write", call(&Server::handleSCIMTokenRevoke)));
}

std::optional<apiTokenIdentity> Server::authenticateAPIToken(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string_view> token = bearerToken(r.header("Authorization"));
  if (!token) {
    writeAPIErrorV1(w, 401, kBearerRequired);
    return std::nullopt;
  }
  // An unknown token and a failed lookup answer alike: the answer must not
  // tell a guesser anything.
  auto row = svc_->GetAPITokenByHash(r.context(), auth::SHA256Hex(*token));
  if (!row.ok()) {
    writeAPIErrorV1(w, 401, kInvalidToken);
    return std::nullopt;
  }
  const TimePoint now = tokenClock_->now();
  std::string_view refusal;
  if (row->RevokedAt) {
    refusal = kRevokedToken;
  } else if (row->ExpiresAt && *row->ExpiresAt < now) {
    refusal = kExpiredToken;
  } else if (!row->CreatorActive) {
    // A token acts with its creator's authority; a disabled or deleted
    // account must not keep working through the scripts it set up.
    refusal = kCreatorInactive;
  }
  if (!refusal.empty()) {
    writeAPIErrorV1(w, 401, refusal);
    return std::nullopt;
  }
  apiTokenIdentity id{row->TenantID, row->Role, row->ID, row->Name, row->Prefix, row->CreatedBy};
  if (Status st = svc_->TouchAPITokenLastUsed(r.context(), row->ID); !st.ok()) {
    log::printf("[api-token] TouchAPITokenLastUsed(%s): %v", row->ID.str(), st.error());
  }
  auditAPITokenUse(r, id);
  return id;
}

void Server::auditAPITokenUse(const http::Request& r, const apiTokenIdentity& id) {
  // nlohmann::json keeps object keys sorted, so the details read in lexical
  // order. The token text never appears here, only its display prefix.
  const nlohmann::json details = {
      {"method", r.method()},         {"path", r.path()}, {"role", id.Role}, {"token", id.Prefix},
      {"token_id", id.TokenID.str()},
  };
  auto encoded = platform::json::encode(details);
  // The use has happened; a client that leaves must not erase its record.
  auto [ctx, cancel] = Context::background().with_timeout(auditchain::kAuditWriteTimeout);
  auto e = auditchain::Append(ctx, pool_, id.TenantID, id.CreatedBy, "api.token.used",
                              encoded.ok() ? *encoded : std::string("{}"), clientIP(r).ip, base::kZeroTime);
  if (!e.ok()) log::printf("[api-token] audit append (tenant=%s): %v", id.TenantID.str(), e.error());
}

http::Handler Server::withAPIToken(std::string permission, http::Handler h) {
  return [this, permission = std::move(permission), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    // A refused request below still counts as a use of the token: the
    // authentication records it before the permission is looked at.
    std::optional<apiTokenIdentity> id = authenticateAPIToken(w, r);
    if (!id) return;
    auto ok = svc_->HasPermission(r.context(), id->Role, permission);
    if (!ok.ok()) {
      log::printf("[api-token] HasPermission(%s, %s): %v", id->Role, permission, ok.error());
      return writeAPIErrorV1(w, 500, "Berechtigungsprüfung fehlgeschlagen.");
    }
    if (!*ok) return writeAPIErrorV1(w, 403, "Keine Berechtigung für diese Aktion.");
    setAPITokenOnRequest(r, std::move(*id));
    h(w, r);
  };
}

void Server::handleAPITokensPage(http::ResponseWriter& w, http::Request& r) { renderAPITokensPage(w, r, "", ""); }

void Server::renderAPITokensPage(http::ResponseWriter& w, http::Request& r, const std::string& newToken,
                                 const std::string& newPrefix) {
  const adminSession& s = sessionFromRequest(r);
  pageChrome c =
      chromeFor(w, r, "API-Tokens", "Zugriffstoken für die REST-API dieser Installation verwalten.", s, "api-tokens");
  auto tokens = svc_->ListAPITokens(r.context(), s.TenantID);
  if (!tokens.ok()) {
    log::printf("[api-tokens] ListAPITokens: %v", tokens.error());
    render(r, w, "api_tokens.html",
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

  const TimePoint now = tokenClock_->now();
  std::vector<Value> rows;
  rows.reserve(tokens->size());
  for (const authifadapter::APIToken& t : *tokens) {
    std::string status = "active", tone = "success", label = "aktiv";
    bool canRevoke = true;
    if (t.RevokedAt) {
      status = "revoked", tone = "danger", label = "widerrufen", canRevoke = false;
    } else if (t.ExpiresAt && *t.ExpiresAt < now) {
      status = "expired", tone = "neutral", label = "abgelaufen", canRevoke = false;
    } else if (!t.CreatorActive) {
      // Refused at every use; revoking keeps it dead should the account
      // come back.
      status = "creator_inactive", tone = "warning", label = "Ersteller inaktiv";
    }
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
  if (r.query().get("revoked") == "1") success = "Token wurde widerrufen.";
  if (r.query().get("deleted") == "1") success = "Token wurde gelöscht.";
  render(r, w, "api_tokens.html",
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

void Server::handleAPITokenCreate(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) return http::write_text(w, 400, "Formular-Fehler.");
  if (!requireCSRF(w, r)) return;
  const adminSession& s = sessionFromRequest(r);
  const std::string name = r.form_value("name");  // stored as sent
  const std::string role = r.form_value("role");
  const std::string days = r.form_value("expiry_days");
  if (name.empty()) return http::write_text(w, 400, "Name fehlt.");
  if (!isTokenRole(role)) return http::write_text(w, 400, "Ungültige Rolle.");
  std::optional<TimePoint> expires;
  if (!days.empty()) {
    int n = 0;
    if (days == "30")
      n = 30;
    else if (days == "90")
      n = 90;
    else if (days == "365")
      n = 365;
    else
      return http::write_text(w, 400, "Ungültige Gültigkeitsdauer.");
    expires = tokenClock_->now() + std::chrono::hours(24) * n;
  }
  auto hex = randomHex(32);
  if (!hex.ok()) {
    log::printf("[api-tokens] rand.Read: %v", hex.error());
    return http::write_text(w, 500, "Token-Generierung fehlgeschlagen.");
  }
  const std::string token = std::string(kAPITokenScheme) + *hex;
  const std::string prefix = token.substr(0, kAPITokenPrefixLength);
  auto created =
      svc_->CreateAPIToken(r.context(), s.TenantID, name, auth::SHA256Hex(token), prefix, role, s.UserID, expires);
  if (!created.ok()) {
    log::printf("[api-tokens] CreateAPIToken: %v", created.error());
    return http::write_text(w, 500, "Token-Speicherung fehlgeschlagen.");
  }
  auditAdmin(r, "api_token.created", {{"prefix", prefix}, {"role", role}}, s);
  // The one answer that carries the token: no cache may keep it.
  w.set("Cache-Control", "no-store");
  renderAPITokensPage(w, r, token, prefix);
}

void Server::handleAPITokenRevoke(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) return http::write_text(w, 400, "Formular-Fehler.");
  if (!requireCSRF(w, r)) return;
  const adminSession& s = sessionFromRequest(r);
  auto id = authif::UUID::parse(r.form_value("token_id"));
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Token-ID.");
  if (Status st = svc_->RevokeAPIToken(r.context(), s.TenantID, *id); !st.ok()) {
    if (is(st.error(), authifadapter::ErrAPITokenNotFound)) {
      return http::write_text(w, 404, "Token nicht gefunden oder bereits widerrufen.");
    }
    log::printf("[api-tokens] RevokeAPIToken: %v", st.error());
    return http::write_text(w, 500, "Token-Widerruf fehlgeschlagen.");
  }
  auditAdmin(r, "api_token.revoked", {{"token_id", id->str()}}, s);
  http::redirect(w, r, "/admin/api-tokens?revoked=1", 303);
}

void Server::handleAPITokenDelete(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) return http::write_text(w, 400, "Formular-Fehler.");
  if (!requireCSRF(w, r)) return;
  const adminSession& s = sessionFromRequest(r);
  auto id = authif::UUID::parse(r.form_value("token_id"));
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Token-ID.");
  if (Status st = svc_->DeleteAPIToken(r.context(), s.TenantID, *id); !st.ok()) {
    if (is(st.error(), authifadapter::ErrAPITokenNotFound)) return http::write_text(w, 404, "Token nicht gefunden.");
    log::printf("[api-tokens] DeleteAPIToken: %v", st.error());
    return http::write_text(w, 500, "Token-Löschen fehlgeschlagen.");
  }
  auditAdmin(r, "api_token.deleted", {{"token_id", id->str()}}, s);
  http::redirect(w, r, "/admin/api-tokens?deleted=1", 303);
}

}  // namespace pellomar::api
