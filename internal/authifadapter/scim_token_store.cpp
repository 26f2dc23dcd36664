/*
 * Creates, lists, looks up, stamps and revokes bearer tokens, with one SQL statement per call, so
 * no method opens a transaction. The statements that return tokens share kTokenColumns, and
 * firstTokenRow and readTokenList turn those columns into tokens, so the column list and the row
 * readers must change together. Listing and revoking are bound to a tenant, while the lookup goes
 * by hash alone and learns the tenant from the row.
 */
#include "internal/authifadapter/scim_token_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/authifadapter/token_rows.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

Result<SCIMToken> SCIMTokenStore::CreateSCIMToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                                  std::string_view role, std::string_view token_hash,
                                                  std::string_view prefix, const UUID& creator,
                                                  std::optional<TimePoint> expires) const {
  // The insert target is aliased t, like the table in the SELECTs below, so that one kTokenColumns
  // list fits RETURNING too.
  static const std::string sql = strf(
      "INSERT INTO scim_tokens AS t (tenant_id, name, role, token_hash, prefix, created_by, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING %s",
      kTokenColumns);
  auto rows = pool_.query(ctx, sql, tenant.str(), name, role, token_hash, prefix, nullableUUID(creator), expires);
  if (!rows.ok()) return uniqueViolationAs(rows.error(), ErrSCIMTokenExists);
  return firstTokenRow<SCIMToken>(*rows, ErrSCIMTokenNotFound);
}

Result<std::vector<SCIMToken>> SCIMTokenStore::ListSCIMTokens(const Context& ctx, const UUID& tenant) const {
  // The LEFT JOIN keeps tokens that have no creator any more; COALESCE gives them an empty mail
  // instead of NULL.
  static const std::string sql = strf(
      "SELECT %s, COALESCE(u.email, '') FROM scim_tokens t LEFT JOIN users u ON u.id = t.created_by "
      "WHERE t.tenant_id = $1 ORDER BY t.created_at DESC",
      kTokenColumns);
  return readTokenList<SCIMToken>(pool_.query(ctx, sql, tenant.str()), "list scim tokens", "scan scim token");
}

Result<SCIMToken> SCIMTokenStore::GetSCIMTokenByHash(const Context& ctx, std::string_view token_hash) const {
  static const std::string sql = strf("SELECT %s FROM scim_tokens t WHERE t.token_hash = $1", kTokenColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, token_hash));
  return firstTokenRow<SCIMToken>(rows, ErrSCIMTokenNotFound);
}

Status SCIMTokenStore::TouchSCIMTokenLastUsed(const Context& ctx, const UUID& id) const {
  PLM_TRY(pool_.exec_params(ctx, "UPDATE scim_tokens SET last_used_at = now() WHERE id = $1", id.str()));
  return Status();
}

Status SCIMTokenStore::RevokeSCIMToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
  // Testing revoked_at keeps the time of the first revocation: a second call matches no row and
  // ends as not found.
  auto n = pool_.exec_params(ctx,
                             "UPDATE scim_tokens SET revoked_at = now() "
                             "WHERE id = $1 AND tenant_id = $2 AND revoked_at IS NULL",
                             id.str(), tenant.str());
  if (!n.ok()) return errorf("revoke scim token: %w", n.error());
  if (*n == 0) return ErrSCIMTokenNotFound;
  return Status();
}

}  // namespace pellomar::authifadapter
