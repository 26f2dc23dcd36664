/*
 * Lends MySQL connections from a bounded pool and runs transactions on them. Pool, and each
 * PooledConn it lends, share one State, whose mutex guards the idle list, the open count and the
 * closed flag. acquire takes an idle connection, opens a new one or waits; releasing the loan
 * passes the connection to give_back, which keeps or closes it and wakes a waiter. A Tx holds its
 * loan until commit or rollback. Connecting and closing happen outside the lock, since both can
 * block on the network.
 */
#include <condition_variable>
#include <mutex>

#include "internal/platform/base/format.hpp"
#include "internal/platform/mysql/mysql.hpp"

namespace pellomar::platform::mysql {

struct PooledConn::State {
  ConnConfig config;
  PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  struct Idle {
    std::unique_ptr<Conn> conn;
    // The time of connecting, carried along through each loan, so that the lifetime counts from
    // there and not from the last use.
    std::chrono::steady_clock::time_point born;
  };
  std::vector<Idle> idle;
  // Counts idle and lent connections and those still being established; whoever drops one must
  // lower it, or its slot is lost to acquire.
  int open = 0;
  bool closed = false;

  // A max_lifetime of zero or less turns the age limit off.
  bool expired(std::chrono::steady_clock::time_point born) const {
    return options.max_lifetime.count() > 0 && std::chrono::steady_clock::now() - born >= options.max_lifetime;
  }

  void give_back(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born) {
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard lk(mu);
      if (closed || !conn->reusable() || expired(born) || static_cast<int>(idle.size()) >= options.max_idle) {
        drop = std::move(conn);
        --open;
      } else {
        idle.push_back({std::move(conn), born});
      }
    }
    cv.notify_one();
    // Closed outside the lock: COM_QUIT is a write to the socket.
    drop.reset();
  }
};

// Moving empties the source's pointers, so its own release then does nothing and the connection is
// returned once.
PooledConn::PooledConn(PooledConn&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), born_(o.born_) {}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back first; merely overwriting it would leave its slot
    // counted as open.
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    born_ = o.born_;
  }
  return *this;
}

void PooledConn::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), born_);
  conn_.reset();
  pool_.reset();
}

Pool Pool::open(const ConnConfig& config, const PoolOptions& options) {
  Pool p;
  // Shared ownership lets a lent connection outlive the Pool object and still find the state it
  // reports back to.
  p.state_ = std::make_shared<PooledConn::State>();
  p.state_->config = config;
  p.state_->options = options;
  return p;
}

Result<PooledConn> Pool::acquire(const Context& ctx) {
  if (!state_) return Error(ErrPoolClosed);
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.closed) return Error(ErrPoolClosed);
    PLM_TRY(ctx.err());
    while (!s.idle.empty()) {
      // The most recently returned connection is taken first.
      PooledConn::State::Idle one = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.expired(one.born) || !one.conn->reusable()) {
        --s.open;
        lk.unlock();
        one.conn.reset();
        lk.lock();
        continue;
      }
      PooledConn pc;
      pc.pool_ = state_;
      pc.conn_ = std::move(one.conn);
      pc.born_ = one.born;
      return pc;
    }
    if (s.open < s.options.max_open) {
      // The slot is claimed before the lock is released. With max_open 3 and open 2, a second
      // caller arriving during this connect sees 3 and waits.
      ++s.open;
      lk.unlock();
      auto c = Conn::connect(ctx, s.config);
      if (!c.ok()) {
        {
          std::lock_guard relock(s.mu);
          // A failed connect gives its slot back, and the notify below lets a waiter try.
          --s.open;
        }
        s.cv.notify_one();
        return c.error();
      }
      PooledConn pc;
      pc.pool_ = state_;
      pc.conn_ = std::make_unique<Conn>(std::move(*c));
      pc.born_ = std::chrono::steady_clock::now();
      return pc;
    }
    // Every connection is lent out: wait for one to come back, in slices
    // so that the context's end is noticed.
    s.cv.wait_for(lk, std::chrono::milliseconds(50));
  }
}

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
  PLM_ASSIGN_OR_RETURN(Rows rows, c->query(ctx, sql, params));
  // The rows are still to be read from this connection, so the loan moves into them; otherwise it
  // would end when this function returns.
  rows.keep(std::make_shared<PooledConn>(std::move(c)));
  return rows;
}

Result<Rows> Pool::text_query(const Context& ctx, std::string_view sql) {
  PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
  PLM_ASSIGN_OR_RETURN(Rows rows, c->text_query(ctx, sql));
  rows.keep(std::make_shared<PooledConn>(std::move(c)));
  return rows;
}

Status Pool::prepare(const Context& ctx, std::string_view sql) {
  PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
  return c->prepare(ctx, sql);
}

Status Pool::ping(const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
  return c->ping(ctx);
}

Result<Tx> Pool::begin(const Context& ctx, const TxOptions& options) {
  PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
  const char* level = options.isolation == Isolation::ReadCommitted  ? "READ COMMITTED"
                      : options.isolation == Isolation::Serializable ? "SERIALIZABLE"
                                                                     : "REPEATABLE READ";
  // Set on each begin, because a session level left by an earlier borrower would otherwise carry
  // over.
  PLM_TRY(c->exec(ctx, std::string("SET SESSION TRANSACTION ISOLATION LEVEL ") + level));
  std::string start = "START TRANSACTION";
  if (options.consistent_snapshot) start += " WITH CONSISTENT SNAPSHOT";
  // Characteristics are separated by a comma: both options give START TRANSACTION WITH CONSISTENT
  // SNAPSHOT, READ ONLY.
  if (options.read_only) start += options.consistent_snapshot ? ", READ ONLY" : " READ ONLY";
  PLM_TRY(c->exec(ctx, start));
  return Tx(std::move(c));
}

Status Pool::close() {
  if (!state_) return Status();
  std::vector<PooledConn::State::Idle> drop;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    // The idle connections move to a local that is destroyed after the lock is released. Lent ones
    // stay counted, and give_back closes them once closed is set: with 5 open and 2 idle, open
    // becomes 3.
    drop.swap(state_->idle);
    state_->open -= static_cast<int>(drop.size());
  }
  state_->cv.notify_all();
  return Status();
}

Pool::Stats Pool::stats() const {
  Stats st;
  if (!state_) return st;
  std::lock_guard lk(state_->mu);
  st.open = state_->open;
  st.idle = static_cast<int>(state_->idle.size());
  return st;
}

Tx::~Tx() {
  if (done_ || !conn_) return;
  // A fresh context, since the caller's may already have ended, with a limit so that the
  // destructor cannot wait on the server without bound.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(30));
  if (!rollback(ctx).ok() && conn_) conn_->close();
}

Result<Rows> Tx::query(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  if (done_ || !conn_) return Error("mysql: transaction already ended");
  return conn_->query(ctx, sql, params);
}

Status Tx::exec(const Context& ctx, std::string_view sql) {
  if (done_ || !conn_) return Error("mysql: transaction already ended");
  return conn_->exec(ctx, sql);
}

Status Tx::commit(const Context& ctx) { return end(ctx, "COMMIT"); }
Status Tx::rollback(const Context& ctx) { return end(ctx, "ROLLBACK"); }

Status Tx::end(const Context& ctx, std::string_view sql) {
  if (done_ || !conn_) return Error("mysql: transaction already ended");
  // Set before the statement runs, so a failed COMMIT also ends the transaction and a second
  // attempt gets an error.
  done_ = true;
  Status st = conn_->exec(ctx, sql);
  // A connection whose transaction did not end cleanly is not lent again.
  if (!st.ok()) conn_->close();
  conn_.release();
  return st;
}

}  // namespace pellomar::platform::mysql
