// PostgreSQL advisory locks with 64-bit keys.
//
// Session locks belong to the connection: they stay until unlocked or
// until the session ends (also when the connection breaks), however many
// transactions come and go, and a session may take the same key several
// times (it must unlock as often). Transaction locks are released by the
// end of the transaction that took them; take them inside a Tx.
//
// The blocking forms wait on the server; the context ends the wait (by a
// cancel request), with the context's error as the cause. Like every call
// on a Conn, one thread at a time.
#pragma once

#include <cstdint>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/conn.hpp"

namespace pellomar::platform::pg {

// True when the lock was taken, false when another session holds it.
Result<bool> try_advisory_lock(Conn& conn, const Context& ctx, int64_t key);
Status advisory_lock(Conn& conn, const Context& ctx, int64_t key);
// True when this session held the lock (and now holds it once less).
Result<bool> advisory_unlock(Conn& conn, const Context& ctx, int64_t key);

Status advisory_xact_lock(Conn& conn, const Context& ctx, int64_t key);
Result<bool> try_advisory_xact_lock(Conn& conn, const Context& ctx, int64_t key);

}  // namespace pellomar::platform::pg
