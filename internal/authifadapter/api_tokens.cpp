// Store operations on `api_tokens`: the bearer tokens of the public API.
#include "internal/authifadapter/scan.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

namespace {

// Shared by the insert and the lookup by hash. Only the first row is read, which is enough because
// the hash is unique and the insert adds one row. An empty result becomes ErrAPITokenNotFound.
Result<APIToken> oneAPIToken(const pg::Rows& rows) {
  if (rows.empty()) return ErrAPITokenNotFound;
  APIToken t;
  PLM_TRY(readTokenRow(rows[0], t));
  return t;
}

// A nil id is sent as SQL NULL and not as the text of a nil UUID, so the row has no creator
// instead of one that matches no user.
std::optional<std::string> nullableUUID(const UUID& u) {
  if (u.is_nil()) return std::nullopt;
  return u.str();
}

}  // namespace

// The inserted table is given the alias t, as in the SELECTs below, because all of them splice in
// the same kTokenColumns.
Result<APIToken> Service::CreateAPIToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                         std::string_view token_hash, std::string_view prefix, std::string_view role,
                                         const UUID& creator, std::optional<TimePoint> expires) const {
  static const std::string sql = strf(
      "INSERT INTO api_tokens AS t (tenant_id, name, token_hash, prefix, role, created_by, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING %s",
      kTokenColumns);
  PLM_ASSIGN_OR_RETURN(
      auto rows, pool_.query(ctx, sql, tenant.str(), name, token_hash, prefix, role, nullableUUID(creator), expires));
  return oneAPIToken(rows);
}

// The LEFT JOIN keeps tokens whose creator is NULL or gone; an inner join would drop them from the
// list. COALESCE then turns the missing address into an empty string.
Result<std::vector<APIToken>> Service::ListAPITokens(const Context& ctx, const UUID& tenant) const {
  static const std::string sql = strf(
      "SELECT %s, COALESCE(u.email, '') FROM api_tokens t LEFT JOIN users u ON u.id = t.created_by "
      "WHERE t.tenant_id = $1 ORDER BY t.created_at DESC",
      kTokenColumns);
  auto rows = pool_.query(ctx, sql, tenant.str());
  if (!rows.ok()) return errorf("list api tokens: %w", rows.error());
  std::vector<APIToken> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row r : *rows) {
    APIToken t;
    Status st = readTokenRow(r, t);
    // Column indexes start at 0, so the address, selected right after the shared columns, sits at
    // index kTokenColumnCount. That constant has to grow with kTokenColumns.
    if (st.ok()) st = r.read(kTokenColumnCount, t.CreatedByMail);
    if (!st.ok()) return errorf("scan api token: %w", st.error());
    out.push_back(std::move(t));
  }
  return out;
}

// Filters by hash alone: the tenant is an outcome of the lookup, and revoked or expired tokens are
// returned too, with their times for the caller to judge.
Result<APIToken> Service::GetAPITokenByHash(const Context& ctx, std::string_view token_hash) const {
  static const std::string sql = strf("SELECT %s FROM api_tokens t WHERE t.token_hash = $1", kTokenColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, token_hash));
  return oneAPIToken(rows);
}

// The number of changed rows is not examined, so an unknown id also gives an ok status.
Status Service::TouchAPITokenLastUsed(const Context& ctx, const UUID& id) const {
  PLM_TRY(pool_.exec_params(ctx, "UPDATE api_tokens SET last_used_at = now() WHERE id = $1", id.str()));
  return Status();
}

// `revoked_at IS NULL` keeps the first revocation time. An unknown id, another tenant's token and
// an already revoked one all change 0 rows and give the same error.
Status Service::RevokeAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE api_tokens SET revoked_at = now() "
                             "WHERE id = $1 AND tenant_id = $2 AND revoked_at IS NULL",
                             id.str(), tenant.str());
  if (!n.ok()) return errorf("revoke api token: %w", n.error());
  if (*n == 0) return ErrAPITokenNotFound;
  return Status();
}

// Puts no condition on revoked_at, so a live token can be deleted without being revoked first.
Status Service::DeleteAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const {
  auto n = pool_.exec_params(ctx, "DELETE FROM api_tokens WHERE id = $1 AND tenant_id = $2", id.str(), tenant.str());
  if (!n.ok()) return errorf("delete api token: %w", n.error());
  if (*n == 0) return ErrAPITokenNotFound;
  return Status();
}

}  // namespace pellomar::authifadapter
