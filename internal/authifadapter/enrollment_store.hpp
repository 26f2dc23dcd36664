// EnrollmentStore: `enrollment_tokens`, the short-lived single-use secrets
// that let a new agent host join, and the `metric_counters` rows that count
// what became of them. The contract every store keeps is in store.hpp.
//
// Only the lowercase hex SHA-256 of a token is stored. A token is usable
// while it is neither used nor revoked and its expiry lies after the
// database's now; consumption is one conditional update, so two
// registrations racing for one token cannot both win, and a revocation
// racing a consumption wins or loses by the same row conditions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// One token as the listings read it.
struct enrollmentTokenRow {
  std::string ID;
  std::string Fingerprint;
  TimePoint CreatedAt;
  TimePoint ExpiresAt;
  std::optional<TimePoint> UsedAt;
  std::optional<std::string> UsedByAgent;
  std::optional<TimePoint> RevokedAt;
  std::optional<std::string> CreatedBy;
};

// What a refused token's row says about it.
struct enrollmentTokenState {
  std::optional<TimePoint> UsedAt;
  std::optional<TimePoint> RevokedAt;
  TimePoint ExpiresAt;
};

class EnrollmentStore {
 public:
  explicit EnrollmentStore(pg::Pool pool) : pool_(std::move(pool)) {}

  Status CreateEnrollmentToken(const Context& ctx, const UUID& tenant, std::string_view tokenHash,
                               std::string_view fingerprint, TimePoint expiresAt, std::string_view createdBy) const;
  // Marks the usable token with that hash used by `agentID` and gives its
  // tenant; none when no usable token has the hash.
  Result<std::optional<UUID>> ConsumeEnrollmentToken(const Context& ctx, std::string_view tokenHash,
                                                     std::string_view agentID) const;
  // The tenant of the usable token with that hash, leaving it unchanged;
  // none when there is none.
  Result<std::optional<UUID>> UsableEnrollmentTokenTenant(const Context& ctx, std::string_view tokenHash) const;
  // The state of a row with that hash (any state); none when there is none.
  Result<std::optional<enrollmentTokenState>> EnrollmentTokenState(const Context& ctx,
                                                                   std::string_view tokenHash) const;
  // The tenant's usable tokens (database clock) / all its tokens with their
  // creator, newest first. "list enrollment tokens: %w".
  Result<std::vector<enrollmentTokenRow>> ListUsableEnrollmentTokens(const Context& ctx, const UUID& tenant) const;
  Result<std::vector<enrollmentTokenRow>> ListAllEnrollmentTokens(const Context& ctx, const UUID& tenant) const;
  // Deletes the tenant's never used, never revoked tokens that expired
  // before `cutoff`; the number deleted.
  Result<int64_t> PurgeExpiredEnrollmentTokens(const Context& ctx, TimePoint cutoff, const UUID& tenant) const;
  // Revokes the tenant's unused, unrevoked token `tokenID`; the number of
  // rows changed (0 or 1). A `tokenID` that is not a UUID is the driver's
  // error.
  Result<int64_t> RevokeEnrollmentToken(const Context& ctx, const UUID& tenant, std::string_view tokenID,
                                        std::string_view revokedBy) const;
  // Deletes the tenant's token whose id, as text, is `tokenID`, in any
  // state; the number deleted (0 for any text that names none).
  Result<int64_t> DeleteEnrollmentToken(const Context& ctx, const UUID& tenant, std::string_view tokenID) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
