/*
 * Runs PostgreSQL's advisory lock functions as plain queries on the caller's connection, which
 * therefore decides the session or transaction that owns the lock. The try and unlock forms return
 * the server's boolean, while the blocking forms return void in SQL, so only success or failure is
 * passed on.
 */
#include "internal/platform/pg/lock.hpp"

namespace pellomar::platform::pg {

Result<bool> try_advisory_lock(Conn& conn, const Context& ctx, int64_t key) {
  return conn.query_value<bool>(ctx, "SELECT pg_try_advisory_lock($1::bigint)", key);
}

Status advisory_lock(Conn& conn, const Context& ctx, int64_t key) {
  PLM_TRY(conn.query(ctx, "SELECT pg_advisory_lock($1::bigint)", key));
  return Status();
}

Result<bool> advisory_unlock(Conn& conn, const Context& ctx, int64_t key) {
  return conn.query_value<bool>(ctx, "SELECT pg_advisory_unlock($1::bigint)", key);
}

Status advisory_xact_lock(Conn& conn, const Context& ctx, int64_t key) {
  PLM_TRY(conn.query(ctx, "SELECT pg_advisory_xact_lock($1::bigint)", key));
  return Status();
}

Result<bool> try_advisory_xact_lock(Conn& conn, const Context& ctx, int64_t key) {
  return conn.query_value<bool>(ctx, "SELECT pg_try_advisory_xact_lock($1::bigint)", key);
}

}  // namespace pellomar::platform::pg
