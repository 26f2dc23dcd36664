// Store operations on `scim_tokens`: the bearer tokens of the SCIM endpoint.
#include "internal/authifadapter/scan.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

// One token from the first row of `rows` (the kTokenColumns); no row is
// ErrSCIMTokenNotFound.
Result<SCIMToken> scanSCIMToken(const pg::Rows& rows) {
  if (rows.empty()) return ErrSCIMTokenNotFound;
  SCIMToken t;
  // A column that can't be read ends the call here, so a half-filled token is never returned.
  PLM_TRY(readTokenRow(rows[0], t));
  return t;
}

Result<SCIMToken> Service::CreateSCIMToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                           std::string_view role, std::string_view token_hash, std::string_view prefix,
                                           const UUID& creator, std::optional<TimePoint> expires) const {
  static const std::string sql = strf(
      "INSERT INTO scim_tokens AS t (tenant_id, name, role, token_hash, prefix, created_by, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING %s",
      kTokenColumns);
  // A nil creator means none and is stored as NULL; otherwise its text form would go into
  // created_by as if it were a user's id.
  const std::optional<std::string> by = creator.is_nil() ? std::nullopt : std::optional<std::string>(creator.str());
  // A database error leaves here as it came, a duplicate hash included; the mapping to
  // ErrSCIMTokenExists is done in SCIMTokenStore::CreateSCIMToken, not here.
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, tenant.str(), name, role, token_hash, prefix, by, expires));
  return scanSCIMToken(rows);
}

Result<std::vector<SCIMToken>> Service::ListSCIMTokens(const Context& ctx, const UUID& tenant) const {
  // The mail must stay directly after kTokenColumns, because the loop below reads it by position.
  static const std::string sql = strf(
      "SELECT %s, COALESCE(u.email, '') FROM scim_tokens t LEFT JOIN users u ON u.id = t.created_by "
      "WHERE t.tenant_id = $1 ORDER BY t.created_at DESC",
      kTokenColumns);
  auto rows = pool_.query(ctx, sql, tenant.str());
  if (!rows.ok()) return errorf("list scim tokens: %w", rows.error());
  std::vector<SCIMToken> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row r : *rows) {
    SCIMToken t;
    Status st = readTokenRow(r, t);
    // Columns count from 0, so kTokenColumnCount is the index of the first column after the shared
    // ones: with 3 shared columns at 0 to 2, the mail would be at 3.
    if (st.ok()) st = r.read(kTokenColumnCount, t.CreatedByMail);
    // One unreadable row fails the whole list, so a caller never takes a shortened list for a full
    // one.
    if (!st.ok()) return errorf("scan scim token: %w", st.error());
    out.push_back(std::move(t));
  }
  return out;
}

Result<SCIMToken> Service::GetSCIMTokenByHash(const Context& ctx, std::string_view token_hash) const {
  // Neither revocation nor expiry is tested here: such tokens are returned as well, and whoever
  // accepts a token must look at those times.
  static const std::string sql = strf("SELECT %s FROM scim_tokens t WHERE t.token_hash = $1", kTokenColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, token_hash));
  return scanSCIMToken(rows);
}

Status Service::TouchSCIMTokenLastUsed(const Context& ctx, const UUID& id) const {
  // The number of changed rows is not looked at, so an id without a row also gives success.
  PLM_TRY(pool_.exec_params(ctx, "UPDATE scim_tokens SET last_used_at = now() WHERE id = $1", id.str()));
  return Status();
}

Status Service::RevokeSCIMToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE scim_tokens SET revoked_at = now() "
                             "WHERE id = $1 AND tenant_id = $2 AND revoked_at IS NULL",
                             id.str(), tenant.str());
  if (!n.ok()) return errorf("revoke scim token: %w", n.error());
  // Zero rows covers three cases at once: unknown id, another tenant's token, and one revoked
  // before.
  if (*n == 0) return ErrSCIMTokenNotFound;
  return Status();
}

}  // namespace pellomar::authifadapter
