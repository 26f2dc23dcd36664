/*
 * Runs the life of an enrollment token as single SQL statements on enrollment_tokens: created,
 * then consumed, revoked or left to expire, and finally purged or deleted. No state is held in
 * memory, so the conditions in each WHERE clause are what enforce the rules between concurrent
 * callers. Usability is judged by the database's now(), while purging uses a cutoff from the
 * caller. Lookups by hash find the tenant; the listing and managing methods require it.
 */
#include "internal/authifadapter/enrollment_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

namespace {

// The order must match the scan in readTokens. The id is cast to text because it is read into a
// string.
constexpr std::string_view kTokenColumns =
    "id::text, fingerprint, created_at, expires_at, used_at, used_by_agent, revoked_at, created_by_user";

// Takes the query's Result directly, so both listings share one error prefix. A single row that
// cannot be read fails the whole listing instead of being skipped.
Result<std::vector<enrollmentTokenRow>> readTokens(Result<pg::Rows> rows) {
  if (!rows.ok()) return errorf("list enrollment tokens: %w", rows.error());
  std::vector<enrollmentTokenRow> out;
  for (const pg::Row& r : *rows) {
    enrollmentTokenRow t;
    if (Status st =
            r.scan(t.ID, t.Fingerprint, t.CreatedAt, t.ExpiresAt, t.UsedAt, t.UsedByAgent, t.RevokedAt, t.CreatedBy);
        !st.ok()) {
      return errorf("scan enrollment token: %w", st.error());
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Zero rows is an answer, not an error: the token was not usable. Query errors pass through
// unchanged.
Result<std::optional<UUID>> optionalTenant(Result<pg::Rows> rows) {
  PLM_TRY(rows);
  if (rows->empty()) return std::optional<UUID>();
  PLM_ASSIGN_OR_RETURN(UUID id, scanUUID(rows->row(0), 0));
  return std::optional<UUID>(id);
}

}  // namespace

// The expiry is stored as given, so a time already past is accepted and yields a token that is
// never usable.
Status EnrollmentStore::CreateEnrollmentToken(const Context& ctx, const UUID& tenant, std::string_view tokenHash,
                                              std::string_view fingerprint, TimePoint expiresAt,
                                              std::string_view createdBy) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO enrollment_tokens (tenant_id, token_hash, fingerprint, expires_at, "
                            "created_by_user) VALUES ($1, $2, $3, $4, $5)",
                            tenant.str(), tokenHash, fingerprint, expiresAt, createdBy));
  return Status();
}

Result<std::optional<UUID>> EnrollmentStore::ConsumeEnrollmentToken(const Context& ctx, std::string_view tokenHash,
                                                                    std::string_view agentID) const {
  // Check and mark must stay one statement. Under PostgreSQL's default isolation, a second update
  // of the same row waits for the first, tests the conditions again, finds used_at set and returns
  // no row.
  return optionalTenant(pool_.query(ctx,
                                    "UPDATE enrollment_tokens SET used_at = now(), used_by_agent = $2 "
                                    "WHERE token_hash = $1 AND used_at IS NULL AND revoked_at IS NULL "
                                    "AND expires_at > now() "
                                    "RETURNING tenant_id::text",
                                    tokenHash, agentID));
}

Result<std::optional<UUID>> EnrollmentStore::UsableEnrollmentTokenTenant(const Context& ctx,
                                                                         std::string_view tokenHash) const {
  // The answer holds only for the moment of the read. Another caller may use or revoke the token
  // right after it, so only ConsumeEnrollmentToken settles who gets it.
  return optionalTenant(pool_.query(ctx,
                                    "SELECT tenant_id::text FROM enrollment_tokens WHERE token_hash = $1 "
                                    "AND used_at IS NULL AND revoked_at IS NULL AND expires_at > now() LIMIT 1",
                                    tokenHash));
}

Result<std::optional<enrollmentTokenState>> EnrollmentStore::EnrollmentTokenState(const Context& ctx,
                                                                                  std::string_view tokenHash) const {
  // A used row explains a refusal best, then a revoked one, then the newest.
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx,
                                              "SELECT used_at, revoked_at, expires_at FROM enrollment_tokens "
                                              "WHERE token_hash = $1 ORDER BY used_at IS NULL, created_at DESC "
                                              "LIMIT 1",
                                              tokenHash));
  if (rows.empty()) return std::optional<enrollmentTokenState>();
  enrollmentTokenState s;
  // The times are handed over unjudged. A usable token also yields a state, with UsedAt and
  // RevokedAt both empty.
  PLM_TRY(rows.row(0).scan(s.UsedAt, s.RevokedAt, s.ExpiresAt));
  return std::optional<enrollmentTokenState>(s);
}

Result<std::vector<enrollmentTokenRow>> EnrollmentStore::ListUsableEnrollmentTokens(const Context& ctx,
                                                                                    const UUID& tenant) const {
  // Built once, on the first call. Only the constant column list is formatted in; the tenant is
  // bound as $1.
  static const std::string sql = strf(
      "SELECT %s FROM enrollment_tokens WHERE tenant_id = $1 AND used_at IS NULL AND revoked_at IS NULL "
      "AND expires_at > now() ORDER BY created_at DESC",
      kTokenColumns);
  return readTokens(pool_.query(ctx, sql, tenant.str()));
}

Result<std::vector<enrollmentTokenRow>> EnrollmentStore::ListAllEnrollmentTokens(const Context& ctx,
                                                                                 const UUID& tenant) const {
  static const std::string sql =
      strf("SELECT %s FROM enrollment_tokens WHERE tenant_id = $1 ORDER BY created_at DESC", kTokenColumns);
  return readTokens(pool_.query(ctx, sql, tenant.str()));
}

Result<int64_t> EnrollmentStore::PurgeExpiredEnrollmentTokens(const Context& ctx, TimePoint cutoff,
                                                              const UUID& tenant) const {
  // Used and revoked rows stay however old they are. The comparison is strict, so a token that
  // expired exactly at the cutoff stays too.
  return pool_.exec_params(ctx,
                           "DELETE FROM enrollment_tokens WHERE tenant_id = $1 AND expires_at < $2 "
                           "AND used_at IS NULL AND revoked_at IS NULL",
                           tenant.str(), cutoff);
}

Result<int64_t> EnrollmentStore::RevokeEnrollmentToken(const Context& ctx, const UUID& tenant, std::string_view tokenID,
                                                       std::string_view revokedBy) const {
  // Requiring revoked_at IS NULL keeps the first revocation's time and user: a second call changes
  // 0 rows.
  return pool_.exec_params(ctx,
                           "UPDATE enrollment_tokens SET revoked_at = now(), revoked_by_user = $3 "
                           "WHERE id = $1::uuid AND tenant_id = $2 AND used_at IS NULL AND revoked_at IS NULL",
                           tokenID, tenant.str(), revokedBy);
}

Result<int64_t> EnrollmentStore::DeleteEnrollmentToken(const Context& ctx, const UUID& tenant,
                                                       std::string_view tokenID) const {
  // Comparing as text makes a malformed id match nothing, where the ::uuid cast in
  // RevokeEnrollmentToken fails. PostgreSQL prints UUIDs in lowercase, so an uppercase id deletes
  // nothing here.
  return pool_.exec_params(ctx, "DELETE FROM enrollment_tokens WHERE id::text = $1 AND tenant_id = $2", tokenID,
                           tenant.str());
}

}  // namespace pellomar::authifadapter
