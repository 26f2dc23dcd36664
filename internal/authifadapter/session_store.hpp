// SessionStore: the `sessions` rows behind the console's sign-in cookies.
// The contract every store keeps is in store.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/authif/session.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

using authif::Session;

inline constexpr Sentinel ErrSessionNotFound{"session not found", Code::NotFound};

class SessionStore {
 public:
  explicit SessionStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Inserts the session (its ID and CreatedAt are not used; an empty IP is
  // stored as NULL) and returns the id the database gave it.
  Result<UUID> CreateSession(const Context& ctx, const Session& s) const;
  // The row, whatever its state; the caller applies the validity rule.
  Result<Session> GetSession(const Context& ctx, const UUID& id) const;
  // The row whose refresh_hash is `hash` (the SHA-256 of a cookie token).
  Result<Session> GetSessionByRefreshHash(const Context& ctx, std::string_view hash) const;
  // Sets revoked_at where it is not yet set; ErrSessionNotFound otherwise.
  Status RevokeSession(const Context& ctx, const UUID& id) const;
  // Clears mfa_pending of a session that is not revoked.
  Status CompleteMFA(const Context& ctx, const UUID& id) const;
  Status TouchSessionIdle(const Context& ctx, const UUID& id, TimePoint t) const;
  // Revokes every open session of the user except `keep`; the count.
  Result<int64_t> RevokeOtherSessions(const Context& ctx, const UUID& user, const UUID& keep) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
