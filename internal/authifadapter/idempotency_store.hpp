// IdempotencyStore: `api_idempotency_keys`, the keys and stored answers of
// repeated public API requests, shared by every console node. A key is
// either reserved (a request runs it, until `reserved_until`) or done (its
// answer is replayed until `expires_at`). Keys are given as their hash;
// times come from the caller's clock. The contract every store keeps is in
// store.hpp; errors are the driver's. An answer is kept as a JSON string
// holding the answer's text, so a replay sends the very bytes of the first
// answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

struct IdempotencyKeyRow {
  std::string State;  // "reserved" or "done"
  std::optional<std::string> Answer;
  std::optional<TimePoint> ReservedUntil;
  std::optional<TimePoint> ExpiresAt;
};

class IdempotencyStore {
 public:
  explicit IdempotencyStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Reserves a key nobody holds; false when a row exists already.
  Result<bool> Reserve(const Context& ctx, std::string_view keyHash, TimePoint now, TimePoint until) const;
  // The key's row; none when there is none.
  Result<std::optional<IdempotencyKeyRow>> Get(const Context& ctx, std::string_view keyHash) const;
  // Takes a key over whose lease or answer has run out by `now`; false when
  // another caller was first or the row changed.
  Result<bool> TakeOver(const Context& ctx, std::string_view keyHash, TimePoint now, TimePoint until) const;
  // Stores the answer of the reservation made at
  // `reservedAt`; nothing when the key has another reservation by now.
  Status Commit(const Context& ctx, std::string_view keyHash, TimePoint reservedAt, std::string_view answer,
                TimePoint expires) const;
  // Deletes the reservation made at `reservedAt`; an answer, or a later
  // owner's reservation, stays.
  Status Abort(const Context& ctx, std::string_view keyHash, TimePoint reservedAt) const;
  // Deletes at most `limit` answers that expired before `now`.
  Status DeleteExpired(const Context& ctx, TimePoint now, int limit) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
