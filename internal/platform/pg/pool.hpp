// Pool: a bounded set of connections to one database, shared by threads.
//
// Pool::open only checks the connection string; connections are made when
// first needed, so a program can start while its database is down. At most
// PoolOptions::max_conns connections exist; a borrower beyond that waits
// until one is given back, or until its context ends. Given-back
// connections stay open for reuse (up to max_idle_time). A connection is
// never handed out broken: before reuse the pool looks for a goodbye from
// the server on the socket, and pings one that was idle for long; a broken
// one is closed and replaced.
//
// A borrowed connection comes as a PooledConn, which gives it back when it
// goes out of scope. One that comes back inside a transaction (open or
// failed), broken, or after a cancel request was sent on it is closed, not
// reused. Session state a borrower changes (SET, session advisory locks)
// travels with the connection: undo it, or use SET LOCAL and transaction
// locks.
//
// Pool is a handle: copies share one pool, which lives until the last copy
// and the last PooledConn are gone. All methods are safe to call from
// several threads at once; a PooledConn, like a Conn, is used by one thread
// at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/pg/config.hpp"
#include "internal/platform/pg/conn.hpp"

namespace pellomar::platform::pg {

struct PoolOptions {
  int max_conns = 16;
  // Connections fill() opens ahead of demand, and the health check keeps
  // open; at most max_conns.
  int min_conns = 0;
  // A connection older than this is closed instead of reused (0: no limit),
  // so that server-side session growth and a moved server are left behind.
  Duration max_lifetime{0};
  // How often a background check closes expired idle connections and
  // refills to min_conns (0: only when borrowing).
  Duration health_check_period{0};
  // Idle connections older than this are closed.
  Duration max_idle_time = base::kMinute * 5;
  // An idle connection older than this is pinged before it is handed out.
  Duration ping_after_idle = base::seconds(30);
  ConnOptions conn;
};

struct PoolStats {
  int max_conns = 0;
  int open = 0;            // connections that exist or are being made
  int in_use = 0;          // borrowed now
  int idle = 0;            // open and waiting for a borrower
  uint64_t acquired = 0;   // borrows that succeeded
  uint64_t waits = 0;      // borrows that had to wait for a free slot
  Duration wait_time{0};   // total time spent in those waits
  uint64_t discarded = 0;  // connections closed as broken or unreusable
  uint64_t connect_failures = 0;
};

class Pool;

class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& o) noexcept;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn() { release(); }

  Conn& operator*() { return *conn_; }
  Conn* operator->() { return &*conn_; }
  Conn& conn() { return *conn_; }
  explicit operator bool() const { return conn_.has_value(); }

  // Gives the connection back now (the guard is empty afterwards).
  void release();
  // Closes the connection instead of giving it back.
  void discard();

  struct State;

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<State> pool, Conn conn, std::chrono::steady_clock::time_point born)
      : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
  std::shared_ptr<State> pool_;
  std::optional<Conn> conn_;
  std::chrono::steady_clock::time_point born_{};
};

class Pool {
 public:
  // An empty handle: every borrow fails with ErrPoolClosed.
  Pool() = default;
  static Result<Pool> open(std::string_view conninfo, const PoolOptions& options = {});

  Result<PooledConn> acquire(const Context& ctx);
  // Opens connections until min_conns exist; the first failure is returned
  // (what was opened stays).
  Status fill(const Context& ctx);

  template <class... A>
  Result<Rows> query(const Context& ctx, std::string_view sql, const A&... args) {
    PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
    return c->query(ctx, sql, args...);
  }
  // Conn::query_prepared on a borrowed connection: each connection of the
  // pool prepares the statement once.
  template <class... A>
  Result<Rows> query_prepared(const Context& ctx, std::string_view sql, const A&... args) {
    PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
    return c->query_prepared(ctx, sql, args...);
  }
  template <class... A>
  Result<int64_t> exec_params(const Context& ctx, std::string_view sql, const A&... args) {
    PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
    return c->exec_params(ctx, sql, args...);
  }
  template <class T, class... A>
  Result<T> query_value(const Context& ctx, std::string_view sql, const A&... args) {
    PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
    return c->query_value<T>(ctx, sql, args...);
  }
  Result<int64_t> exec(const Context& ctx, std::string_view sql);
  Status ping(const Context& ctx);

  // Closes the idle connections and refuses new borrows; borrowed ones are
  // closed when they come back.
  void close();

  PoolStats stats() const;
  const ConnConfig& config() const;

 private:
  struct Checker;
  std::shared_ptr<PooledConn::State> state_;
  std::shared_ptr<Checker> checker_;  // the health check, while handles exist
};

}  // namespace pellomar::platform::pg
