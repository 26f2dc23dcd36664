/*
 * Moves an idempotency key between its states with single SQL statements whose conflict rule or
 * WHERE clause tests the row as it is at that moment, so callers on different nodes need no lock
 * of their own. Reserve or TakeOver opens a reservation and writes `now` to created_at. Commit or
 * Abort must then be given that same time as `reservedAt`, because created_at is what tells one
 * reservation of a key from the next.
 */
#include "internal/authifadapter/idempotency_store.hpp"

#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::authifadapter {

// An existing row makes the insert affect zero rows, whatever its state; a row that has run out is
// left for TakeOver.
Result<bool> IdempotencyStore::Reserve(const Context& ctx, std::string_view keyHash, TimePoint now,
                                       TimePoint until) const {
  PLM_ASSIGN_OR_RETURN(auto n, pool_.exec_params(ctx,
                                                 "INSERT INTO api_idempotency_keys (key_hash, state, reserved_until, "
                                                 "created_at) VALUES ($1, 'reserved', $2, $3) "
                                                 "ON CONFLICT (key_hash) DO NOTHING",
                                                 keyHash, until, now));
  return n > 0;
}

// `#>> '{}'` unwraps the JSON string that Commit wrote with to_jsonb, so the answer comes back
// without added quotes or escapes. No time is compared here: a row that has run out is returned
// like any other.
Result<std::optional<IdempotencyKeyRow>> IdempotencyStore::Get(const Context& ctx, std::string_view keyHash) const {
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx,
                                              "SELECT state, answer #>> '{}', reserved_until, expires_at "
                                              "FROM api_idempotency_keys WHERE key_hash = $1",
                                              keyHash));
  if (rows.empty()) return std::optional<IdempotencyKeyRow>();
  IdempotencyKeyRow r;
  PLM_TRY(rows.row(0).scan(r.State, r.Answer, r.ReservedUntil, r.ExpiresAt));
  return std::optional<IdempotencyKeyRow>(std::move(r));
}

// Moving created_at cuts off the previous holder: if it reserved at 10:00 and the key is taken
// over at 10:05, its late Commit or Abort with 10:00 matches no row.
Result<bool> IdempotencyStore::TakeOver(const Context& ctx, std::string_view keyHash, TimePoint now,
                                        TimePoint until) const {
  PLM_ASSIGN_OR_RETURN(
      auto n, pool_.exec_params(ctx,
                                "UPDATE api_idempotency_keys SET state = 'reserved', answer = NULL, "
                                "reserved_until = $3::timestamptz, expires_at = NULL, created_at = $2::timestamptz "
                                "WHERE key_hash = $1 AND ((state = 'reserved' AND reserved_until <= $2::timestamptz) "
                                "OR (state = 'done' AND expires_at <= $2::timestamptz))",
                                keyHash, now, until));
  return n > 0;
}

// The affected row count is dropped, so an ok status does not prove that the answer was stored.
Status IdempotencyStore::Commit(const Context& ctx, std::string_view keyHash, TimePoint reservedAt,
                                std::string_view answer, TimePoint expires) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "UPDATE api_idempotency_keys SET state = 'done', answer = to_jsonb($2::text), "
                            "reserved_until = NULL, expires_at = $3::timestamptz "
                            "WHERE key_hash = $1 AND state = 'reserved' AND created_at = $4::timestamptz",
                            keyHash, answer, expires, reservedAt));
  return Status();
}

Status IdempotencyStore::Abort(const Context& ctx, std::string_view keyHash, TimePoint reservedAt) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "DELETE FROM api_idempotency_keys WHERE key_hash = $1 AND state = 'reserved' "
                            "AND created_at = $2::timestamptz",
                            keyHash, reservedAt));
  return Status();
}

// PostgreSQL has no LIMIT on DELETE, hence the subquery, which picks the longest expired answers
// first. Reservations that ran out are not touched.
Status IdempotencyStore::DeleteExpired(const Context& ctx, TimePoint now, int limit) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "DELETE FROM api_idempotency_keys WHERE key_hash IN (SELECT key_hash FROM "
                            "api_idempotency_keys WHERE state = 'done' AND expires_at < $1::timestamptz "
                            "ORDER BY expires_at LIMIT $2::int)",
                            now, limit));
  return Status();
}

}  // namespace pellomar::authifadapter
