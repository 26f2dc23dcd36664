/*
 * Stores sign-in sessions and finds them by id or refresh hash. Revoking sets a timestamp and
 * keeps the row, and the updates here skip revoked rows, so a revoked session never comes back to
 * life. The lookups filter on neither revocation, expiry nor pending MFA: callers must check those
 * fields themselves.
 */
#include "internal/authifadapter/session_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

namespace {

// The order must match the scan in scanSession, which goes by position. host() drops any netmask,
// and a NULL address reads as an empty string.
constexpr std::string_view kSessionColumns =
    "id::text, user_id::text, tenant_id::text, refresh_hash, created_at, expires_at, idle_expires_at, "
    "revoked_at, COALESCE(host(ip), ''), user_agent, mfa_pending";

// Shared by both lookups: no row becomes ErrSessionNotFound, and a malformed UUID is an error.
Result<Session> scanSession(const pg::Rows& rows) {
  if (rows.empty()) return ErrSessionNotFound;
  const pg::Row r = rows[0];
  Session s;
  std::string id, user, tenant;
  PLM_TRY(r.scan(id, user, tenant, s.RefreshHash, s.CreatedAt, s.ExpiresAt, s.IdleExpiresAt, s.RevokedAt, s.IP,
                 s.UserAgent, s.MFAPending));
  PLM_ASSIGN_OR_RETURN(s.ID, UUID::parse(id));
  PLM_ASSIGN_OR_RETURN(s.UserID, UUID::parse(user));
  PLM_ASSIGN_OR_RETURN(s.TenantID, UUID::parse(tenant));
  return s;
}

}  // namespace

// ID, CreatedAt and RevokedAt of `s` are ignored; the returned id comes from the database.
Result<UUID> SessionStore::CreateSession(const Context& ctx, const Session& s) const {
  // An empty string is not valid inet input and would fail the insert, so it is stored as NULL.
  const std::optional<std::string> ip = s.IP.empty() ? std::nullopt : std::optional<std::string>(s.IP);
  PLM_ASSIGN_OR_RETURN(
      auto rows,
      pool_.query(ctx,
                  "INSERT INTO sessions (user_id, tenant_id, refresh_hash, expires_at, idle_expires_at, ip, "
                  "user_agent, mfa_pending) VALUES ($1, $2, $3, $4, $5, $6::inet, $7, $8) RETURNING id::text",
                  s.UserID.str(), s.TenantID.str(), s.RefreshHash, s.ExpiresAt, s.IdleExpiresAt, ip, s.UserAgent,
                  s.MFAPending));
  PLM_ASSIGN_OR_RETURN(std::string id, pg::scan_one<std::string>(rows));
  return UUID::parse(id);
}

Result<Session> SessionStore::GetSession(const Context& ctx, const UUID& id) const {
  static const std::string sql = strf("SELECT %s FROM sessions WHERE id = $1", kSessionColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, id.str()));
  return scanSession(rows);
}

Result<Session> SessionStore::GetSessionByRefreshHash(const Context& ctx, std::string_view hash) const {
  static const std::string sql = strf("SELECT %s FROM sessions WHERE refresh_hash = $1", kSessionColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, hash));
  return scanSession(rows);
}

// The first call changes one row; a second changes none and gets ErrSessionNotFound, like an
// unknown id, and the first timestamp stands.
Status SessionStore::RevokeSession(const Context& ctx, const UUID& id) const {
  PLM_ASSIGN_OR_RETURN(int64_t n, pool_.exec_params(ctx,
                                                    "UPDATE sessions SET revoked_at = now() "
                                                    "WHERE id = $1 AND revoked_at IS NULL",
                                                    id.str()));
  if (n == 0) return ErrSessionNotFound;
  return Status();
}

// Repeating this on an unrevoked session succeeds, since the filter does not look at mfa_pending.
Status SessionStore::CompleteMFA(const Context& ctx, const UUID& id) const {
  PLM_ASSIGN_OR_RETURN(int64_t n, pool_.exec_params(ctx,
                                                    "UPDATE sessions SET mfa_pending = false "
                                                    "WHERE id = $1 AND revoked_at IS NULL",
                                                    id.str()));
  if (n == 0) return ErrSessionNotFound;
  return Status();
}

// `t` is the new deadline itself, not a duration. The row count is dropped, so an unknown or
// revoked session still returns success.
Status SessionStore::TouchSessionIdle(const Context& ctx, const UUID& id, TimePoint t) const {
  PLM_TRY(pool_.exec_params(ctx, "UPDATE sessions SET idle_expires_at = $2 WHERE id = $1 AND revoked_at IS NULL",
                            id.str(), t));
  return Status();
}

// Returns how many sessions this call revoked: with three live ones and `keep` among them, 2. The
// user's sessions in every tenant are covered.
Result<int64_t> SessionStore::RevokeOtherSessions(const Context& ctx, const UUID& user, const UUID& keep) const {
  return pool_.exec_params(ctx,
                           "UPDATE sessions SET revoked_at = now() "
                           "WHERE user_id = $1 AND id <> $2 AND revoked_at IS NULL",
                           user.str(), keep.str());
}

}  // namespace pellomar::authifadapter
