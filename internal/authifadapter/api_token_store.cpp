/*
 * Keeps API tokens in the api_tokens table, found by hash for a lookup and by id and tenant for
 * revoking and deleting. The statements that return tokens share one column list, kTokenColumns,
 * and name the table t for it, the insert included. Changes that match no row are told from failed
 * queries by the affected-row count.
 */
#include "internal/authifadapter/api_token_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/authifadapter/token_rows.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

Result<APIToken> APITokenStore::CreateAPIToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                               std::string_view token_hash, std::string_view prefix,
                                               std::string_view role, const UUID& creator,
                                               std::optional<TimePoint> expires) const {
  static const std::string sql = strf(
      "INSERT INTO api_tokens AS t (tenant_id, name, token_hash, prefix, role, created_by, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING %s",
      kTokenColumns);
  auto rows = pool_.query(ctx, sql, tenant.str(), name, token_hash, prefix, role, nullableUUID(creator), expires);
  if (!rows.ok()) return uniqueViolationAs(rows.error(), ErrAPITokenExists);
  // RETURNING hands back the stored row in the same statement, so values set by the database need
  // no second query.
  return firstTokenRow<APIToken>(*rows, ErrAPITokenNotFound);
}

Result<std::vector<APIToken>> APITokenStore::ListAPITokens(const Context& ctx, const UUID& tenant) const {
  // The LEFT JOIN keeps tokens whose creator has no users row; their email reads as ''.
  static const std::string sql = strf(
      "SELECT %s, COALESCE(u.email, '') FROM api_tokens t LEFT JOIN users u ON u.id = t.created_by "
      "WHERE t.tenant_id = $1 ORDER BY t.created_at DESC",
      kTokenColumns);
  return readTokenList<APIToken>(pool_.query(ctx, sql, tenant.str()), "list api tokens", "scan api token");
}

Result<APIToken> APITokenStore::GetAPITokenByHash(const Context& ctx, std::string_view token_hash) const {
  // The hash is the sole condition: no tenant is needed, and revocation and expiry are not tested
  // here.
  static const std::string sql = strf("SELECT %s FROM api_tokens t WHERE t.token_hash = $1", kTokenColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, token_hash));
  return firstTokenRow<APIToken>(rows, ErrAPITokenNotFound);
}

Result<bool> APITokenStore::TouchAPITokenLastUsed(const Context& ctx, const UUID& id, TimePoint now) const {
  // One statement decides for every console node which use stands for the
  // window: the row changes for at most one of them.
  PLM_ASSIGN_OR_RETURN(auto n,
                       pool_.exec_params(ctx,
                                         "UPDATE api_tokens SET last_used_at = $2::timestamptz WHERE id = $1 "
                                         "AND (last_used_at IS NULL OR last_used_at < $2::timestamptz - $3::interval)",
                                         id.str(), now, kTokenUseWindowSQL));
  // After a use at time T is stored, another at T finds last_used_at = T, which is not before T
  // minus the window, and gets false. An unknown id gives false as well.
  return n > 0;
}

Status APITokenStore::RevokeAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
  // The revoked_at IS NULL condition keeps the time of the first revocation. A second call matches
  // nothing and returns ErrAPITokenNotFound.
  auto n = pool_.exec_params(ctx,
                             "UPDATE api_tokens SET revoked_at = now() "
                             "WHERE id = $1 AND tenant_id = $2 AND revoked_at IS NULL",
                             id.str(), tenant.str());
  if (!n.ok()) return errorf("revoke api token: %w", n.error());
  if (*n == 0) return ErrAPITokenNotFound;
  return Status();
}

Status APITokenStore::DeleteAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto n = pool_.exec_params(ctx, "DELETE FROM api_tokens WHERE id = $1 AND tenant_id = $2", id.str(), tenant.str());
  if (!n.ok()) return errorf("delete api token: %w", n.error());
  // An id that does not exist and one of another tenant get the same answer. A revoked token can
  // still be deleted.
  if (*n == 0) return ErrAPITokenNotFound;
  return Status();
}

}  // namespace pellomar::authifadapter
