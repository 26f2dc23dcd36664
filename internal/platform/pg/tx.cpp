/*
 * Runs transactions as BEGIN, COMMIT and ROLLBACK statements on a borrowed connection. A Tx exists
 * only after BEGIN succeeded, and its open_ flag says whether the destructor still has to roll
 * back; commit and rollback settle that flag from the outcome of their statement and the
 * connection's status after it. with_tx wraps the whole cycle around a function.
 */
#include "internal/platform/pg/tx.hpp"

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::pg {

namespace {

// Rolling back must work after the caller's context ended (that is often
// why we roll back), but must not hang on a dead server.
constexpr Duration kRollbackTimeout = base::seconds(5);

// Default names no level, so the one configured on the server applies.
const char* begin_statement(const TxOptions& o) {
  using L = IsolationLevel;
  switch (o.isolation) {
    case L::ReadCommitted:
      return o.read_only ? "BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY" : "BEGIN ISOLATION LEVEL READ COMMITTED";
    case L::RepeatableRead:
      return o.read_only ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case L::Serializable:
      return o.read_only ? "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY" : "BEGIN ISOLATION LEVEL SERIALIZABLE";
    case L::Default:
      break;
  }
  return o.read_only ? "BEGIN READ ONLY" : "BEGIN";
}

}  // namespace

Result<Tx> Tx::begin(Conn& conn, const Context& ctx, const TxOptions& options) {
  // The server only warns about a BEGIN inside a transaction, so without this check an inner Tx
  // could commit the outer one's work.
  if (conn.tx_status() != TxStatus::Idle) {
    if (!conn.is_open()) return Error(ErrConnClosed);
    return Error("pg: begin: the connection is already in a transaction");
  }
  PLM_TRY(conn.exec(ctx, begin_statement(options)));
  return Tx(conn);
}

Tx::~Tx() {
  if (!open_) return;
  auto [ctx, cancel] = Context::background().with_timeout(kRollbackTimeout);
  (void)rollback(ctx);
}

Status Tx::commit(const Context& ctx) {
  if (!open_) return Error(ErrTxDone);
  auto rows = conn_->query(ctx, "COMMIT");
  const TxStatus after = conn_->tx_status();
  // A failed COMMIT leaves the Tx open only if the connection still reports a transaction, so that
  // the destructor rolls it back.
  if (after != TxStatus::InTransaction && after != TxStatus::Failed) open_ = false;
  if (!rows.ok()) return base::errorf("pg: commit: %w", rows.error());
  open_ = false;
  // COMMIT of a failed transaction succeeds with the tag ROLLBACK.
  if (rows->command_tag() == "ROLLBACK") return Error(ErrTxRolledBack);
  return Status();
}

Status Tx::rollback(const Context& ctx) {
  if (!open_) return Error(ErrTxDone);
  auto r = conn_->exec(ctx, "ROLLBACK");
  const TxStatus after = conn_->tx_status();
  if (r.ok() || (after != TxStatus::InTransaction && after != TxStatus::Failed)) open_ = false;
  if (!r.ok()) return base::errorf("pg: rollback: %w", r.error());
  return Status();
}

Status with_tx(Conn& conn, const Context& ctx, const std::function<Status(Tx&)>& fn, const TxOptions& options) {
  PLM_ASSIGN_OR_RETURN(Tx tx, Tx::begin(conn, ctx, options));
  Status st = fn(tx);
  if (!st.ok()) {
    if (tx.is_open()) {
      auto [rctx, cancel] = Context::background().with_timeout(kRollbackTimeout);
      (void)tx.rollback(rctx);
    }
    return st;
  }
  // If fn called commit itself and returned OK, its work may be committed although this returns an
  // error.
  if (!tx.is_open()) return Error("pg: with_tx: the function ended the transaction itself");
  return tx.commit(ctx);
}

Status with_tx(Pool& pool, const Context& ctx, const std::function<Status(Tx&)>& fn, const TxOptions& options) {
  // c outlives the inner call, so the Tx has ended before c is destroyed.
  PLM_ASSIGN_OR_RETURN(PooledConn c, pool.acquire(ctx));
  return with_tx(*c, ctx, fn, options);
}

}  // namespace pellomar::platform::pg
