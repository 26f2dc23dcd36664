// The bearer-token guards: API tokens in front of the public API, SCIM
// tokens in front of the SCIM routes.
#include "internal/api/core/token_guards.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/scim_token_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/scim/context.hpp"

namespace pellomar::api {

namespace {

const apiTokenIdentity kNoToken{};

// Refusals of the authentication, in the order they are checked.
constexpr std::string_view kBearerRequired = "Authorization: Bearer <token> erforderlich.";
constexpr std::string_view kInvalidToken = "Ungültiger API-Token.";
constexpr std::string_view kRevokedToken = "API-Token wurde widerrufen.";
constexpr std::string_view kExpiredToken = "API-Token ist abgelaufen.";
constexpr std::string_view kCreatorInactive = "Ersteller des API-Tokens ist deaktiviert oder gelöscht.";

}  // namespace

void setAPITokenOnRequest(http::Request& r, apiTokenIdentity id) {
  r.set_value<apiTokenIdentity>(std::make_shared<const apiTokenIdentity>(std::move(id)));
}

const apiTokenIdentity& apiTokenFromRequest(const http::Request& r) {
  const apiTokenIdentity* id = r.value<apiTokenIdentity>();
  return id ? *id : kNoToken;
}

std::string effectiveTokenRole(std::string_view tokenRole, std::string_view creatorRole) {
  const auto token = std::find(kRoleNames.begin(), kRoleNames.end(), tokenRole);
  const auto creator = std::find(kRoleNames.begin(), kRoleNames.end(), creatorRole);
  if (token == kRoleNames.end() || creator == kRoleNames.end()) return std::string();
  return std::string(std::max(token, creator) == token ? tokenRole : creatorRole);
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  const std::string_view rest = platform::text::trim_ascii_space(authorization.substr(kScheme.size()));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<apiTokenIdentity> ServerCore::identifyAPIToken(http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string_view> token = bearerToken(r.header("Authorization"));
  if (!token) {
    writeAPIErrorV1(w, 401, kBearerRequired);
    return std::nullopt;
  }
  // An unknown token and a failed lookup answer alike: the answer must not
  // tell a guesser anything.
  auto row = svc_->apiTokens().GetAPITokenByHash(r.context(), platform::crypto::sha256_hex(*token));
  if (!row.ok()) {
    writeAPIErrorV1(w, 401, kInvalidToken);
    return std::nullopt;
  }
  const TimePoint now = clock_.now();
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
  // The creator's role is read with the token on every request, so a
  // demotion takes effect with the next one.
  return apiTokenIdentity{
      row->TenantID, effectiveTokenRole(row->Role, row->CreatorRole), row->ID, row->Name, row->Prefix, row->CreatedBy};
}

std::optional<apiTokenIdentity> ServerCore::authenticateAPIToken(http::ResponseWriter& w, http::Request& r) {
  std::optional<apiTokenIdentity> id = identifyAPIToken(w, r);
  if (id) recordAPITokenUse(r, *id);
  return id;
}

void ServerCore::recordAPITokenUse(const http::Request& r, const apiTokenIdentity& id) {
  auto moved = svc_->apiTokens().TouchAPITokenLastUsed(r.context(), id.TokenID, clock_.now());
  if (!moved.ok()) {
    // Without the database's decision the use is recorded: a lost record
    // weighs more than a duplicate one.
    log::printf("[api-token] TouchAPITokenLastUsed(%s): %v", id.TokenID.str(), moved.error());
  } else if (!*moved) {
    tokenUses_->noteSuppressed(id.TokenID);
    return;
  }
  auditAPITokenUse(r, id, tokenUses_->takeSuppressed(id.TokenID));
}

void ServerCore::recordRefusedAPITokenUse(const http::Request& r, const apiTokenIdentity& id,
                                          std::string_view permission) {
  // Still a use of the token: last_used_at follows the same window.
  if (auto moved = svc_->apiTokens().TouchAPITokenLastUsed(r.context(), id.TokenID, clock_.now()); !moved.ok()) {
    log::printf("[api-token] TouchAPITokenLastUsed(%s): %v", id.TokenID.str(), moved.error());
  }
  if (!tokenUses_->mayRecordRefusal(id.TokenID, permission, clock_.now())) return;
  auditAPITokenUse(r, id, std::nullopt);
}

void ServerCore::auditAPITokenUse(const http::Request& r, const apiTokenIdentity& id,
                                  std::optional<int64_t> suppressed) {
  // nlohmann::json keeps object keys sorted, so the details read in lexical
  // order. The token text never appears here, only its display prefix.
  nlohmann::json details = {
      {"method", r.method()},         {"path", r.path()}, {"role", id.Role}, {"token", id.Prefix},
      {"token_id", id.TokenID.str()},
  };
  if (suppressed) details["suppressed"] = *suppressed;
  auto encoded = platform::json::encode(details);
  // The use has happened; a client that leaves must not erase its record.
  auto [ctx, cancel] = Context::background().with_timeout(auditchain::kAuditWriteTimeout);
  auto e = auditchain::Append(ctx, pool_, id.TenantID, id.CreatedBy, "api.token.used",
                              encoded.ok() ? *encoded : std::string("{}"), clientIP(r).ip, base::kZeroTime);
  if (!e.ok()) log::printf("[api-token] audit append (tenant=%s): %v", id.TenantID.str(), e.error());
}

http::Handler ServerCore::withAPIToken(std::string permission, http::Handler h) {
  return [this, permission = std::move(permission), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    std::optional<apiTokenIdentity> id = identifyAPIToken(w, r);
    if (!id) return;
    auto ok = svc_->permissions().HasPermission(r.context(), id->Role, permission);
    if (!ok.ok()) {
      recordRefusedAPITokenUse(r, *id, permission);
      log::printf("[api-token] HasPermission(%s, %s): %v", id->Role, permission, ok.error());
      return writeAPIErrorV1(w, 500, "Berechtigungsprüfung fehlgeschlagen.", ok.error());
    }
    if (!*ok) {
      // A refused request still counts as a use of the token.
      recordRefusedAPITokenUse(r, *id, permission);
      return writeAPIErrorV1(w, 403, "Keine Berechtigung für diese Aktion.");
    }
    recordAPITokenUse(r, *id);
    setAPITokenOnRequest(r, std::move(*id));
    h(w, r);
  };
}

http::Handler ServerCore::withAPITokenBulk(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    std::optional<apiTokenIdentity> id = authenticateAPIToken(w, r);
    if (!id) return;
    setAPITokenOnRequest(r, std::move(*id));
    h(w, r);
  };
}

void tokenUseLedger::noteSuppressed(const platform::id::UUID& token) {
  std::lock_guard<std::mutex> lock(mu_);
  ++suppressed_[token];
}

int64_t tokenUseLedger::takeSuppressed(const platform::id::UUID& token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = suppressed_.find(token);
  if (it == suppressed_.end()) return 0;
  const int64_t n = it->second;
  suppressed_.erase(it);
  return n;
}

bool tokenUseLedger::mayRecordRefusal(const platform::id::UUID& token, std::string_view permission, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = refusals_.try_emplace({token, std::string(permission)}, now);
  if (fresh) return true;
  if (now - it->second < kRefusalSpacing) return false;
  it->second = now;
  return true;
}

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

http::Handler ServerCore::withSCIMTokenFunc(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::optional<std::string_view> token = bearerToken(r.header("Authorization"));
    if (!token) return scimError(w, 401, "Bearer token required");
    // Unknown and unreadable tokens answer alike.
    auto t = svc_->scimTokens().GetSCIMTokenByHash(r.context(), platform::crypto::sha256_hex(*token));
    if (!t.ok()) return scimError(w, 401, "Invalid token");
    if (t->RevokedAt) return scimError(w, 401, "Token revoked");
    if (t->ExpiresAt && *t->ExpiresAt < clock_.now()) return scimError(w, 401, "Token expired");
    // Provisioning runs with its creator's authority; it ends with the
    // creator's account, and grants no role above what the creator holds in
    // the tenant now (read with the token on every request, so a demotion
    // counts from the next one).
    if (!t->CreatorActive) return scimError(w, 401, "Token creator inactive");
    const std::string role = effectiveTokenRole(t->Role, t->CreatorRole);
    if (role.empty()) return scimError(w, 403, "Token creator has no role in this tenant");
    (void)svc_->scimTokens().TouchSCIMTokenLastUsed(r.context(), t->ID);
    // The creator is the actor of the audit entries of what the token does.
    scim::WithToken(r, scim::TokenCaller{.TenantID = t->TenantID,
                                         .Role = role,
                                         .TokenID = t->ID,
                                         .Prefix = t->Prefix,
                                         .CreatedBy = t->CreatedBy.value_or(platform::id::UUID())});
    next(w, r);
  };
}

}  // namespace pellomar::api
