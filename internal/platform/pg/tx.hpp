// Tx: a transaction on one connection.
//
//   PLM_ASSIGN_OR_RETURN(Tx tx, Tx::begin(conn, ctx));
//   PLM_TRY(tx.conn().exec_params(ctx, "UPDATE ...", id));
//   PLM_TRY(tx.commit(ctx));
//
// A Tx destroyed while still open rolls back (under a short deadline of its
// own, so that it also happens after the caller's context ended). commit()
// of a transaction the server had already failed reports ErrTxRolledBack
// instead of success. with_tx runs a function in a transaction and commits
// exactly when the function returns OK.
//
// A Tx belongs to the thread that uses its connection; the connection must
// outlive it.
#pragma once

#include <functional>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::platform::pg {

enum class IsolationLevel { Default, ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::Default;
  bool read_only = false;
};

class Tx {
 public:
  static Result<Tx> begin(Conn& conn, const Context& ctx, const TxOptions& options = {});

  Tx(Tx&& o) noexcept : conn_(o.conn_), open_(o.open_) { o.open_ = false; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Conn& conn() { return *conn_; }
  bool is_open() const { return open_; }

  Status commit(const Context& ctx);
  Status rollback(const Context& ctx);

 private:
  explicit Tx(Conn& conn) : conn_(&conn), open_(true) {}
  Conn* conn_;
  bool open_;
};

// Runs fn in a transaction on `conn` (or on a connection borrowed from
// `pool` for the duration): commits when fn returns OK, rolls back
// otherwise and returns fn's error.
Status with_tx(Conn& conn, const Context& ctx, const std::function<Status(Tx&)>& fn, const TxOptions& options = {});
Status with_tx(Pool& pool, const Context& ctx, const std::function<Status(Tx&)>& fn, const TxOptions& options = {});

}  // namespace pellomar::platform::pg
