/*
 * Lends a bounded number of connections to threads and takes them back for reuse. Handles,
 * borrowed connections and the optional checker thread meet in one State, whose mutex guards the
 * idle list and the counters. A borrow takes an idle connection, reserves a slot for a new one, or
 * waits on the condition variable; give_back returns or frees the slot and wakes a waiter.
 * Connecting, pinging and closing may block on the network, so they are done without the mutex,
 * and slots are counted beforehand to keep the limit.
 */
#include "internal/platform/pg/pool.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::pg {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// At rest, open equals in_use plus the size of idle; while fill() connects, its reserved slot is
// in open alone. Each path that drops a connection must lower open, or the pool loses that slot
// for good.
struct PooledConn::State {
  ConnConfig config;
  PoolOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  struct Idle {
    Conn conn;
    Clock::time_point since;
    Clock::time_point born;
  };
  std::vector<Idle> idle;  // most recently returned last
  int open = 0;
  int in_use = 0;
  bool closed = false;
  uint64_t acquired = 0, waits = 0, discarded = 0, connect_failures = 0;
  Duration wait_time{0};

  // Gives a borrowed connection back (or closes it). Closing happens outside
  // the lock: it may wait on the network.
  bool too_old(Clock::time_point born, Clock::time_point now) const {
    return options.max_lifetime > Duration(0) &&
           now - born >= std::chrono::duration_cast<Clock::duration>(options.max_lifetime);
  }

  void give_back(Conn conn, bool discard, Clock::time_point born) {
    std::optional<Conn> doomed;
    {
      std::lock_guard<std::mutex> lock(mu);
      --in_use;
      const auto now = Clock::now();
      // Only a connection in a known clean session state goes back: no transaction, no cancel
      // request that could still hit the next borrower's statement.
      const bool reuse = !discard && !closed && conn.is_open() && conn.tx_status() == TxStatus::Idle &&
                         !conn.cancel_sent() && !too_old(born, now);
      if (reuse) {
        idle.push_back(Idle{std::move(conn), now, born});
      } else {
        --open;
        // Connections that come back after close() are closed too, but do not count as discarded.
        if (!closed) ++discarded;
        // Declared outside the locked block, so its destructor closes the connection after the
        // mutex is free.
        doomed.emplace(std::move(conn));
      }
    }
    cv.notify_one();
  }

  // Removes idle connections past max_idle_time (under the lock); the caller
  // closes them after unlocking.
  void take_expired(std::vector<Conn>& out) {
    const auto now = Clock::now();
    const auto max_age = std::chrono::duration_cast<Clock::duration>(options.max_idle_time);
    for (auto it = idle.begin(); it != idle.end();) {
      // Idle time restarts at each return, the lifetime does not: a busy connection never idles
      // out but still ages.
      if (now - it->since > max_age || too_old(it->born, now)) {
        out.push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }
};

PooledConn::PooledConn(PooledConn&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), born_(o.born_) {
  // A moved-from optional still holds a value; without the reset the source's destructor would
  // give back a second, hollow connection.
  o.conn_.reset();
}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back to its own pool before pool_ is overwritten.
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    born_ = o.born_;
    o.conn_.reset();
  }
  return *this;
}

void PooledConn::release() {
  if (!conn_) return;
  Conn c = std::move(*conn_);
  // Emptied before give_back, so a later release() or the destructor finds nothing to do.
  conn_.reset();
  if (pool_) pool_->give_back(std::move(c), false, born_);
  pool_.reset();
}

void PooledConn::discard() {
  if (!conn_) return;
  Conn c = std::move(*conn_);
  conn_.reset();
  // Closed before the slot is freed, so a woken waiter does not connect while this one still
  // exists.
  c.close();
  if (pool_) pool_->give_back(std::move(c), true, born_);
  pool_.reset();
}

// The periodic health check: a thread that lives as long as some Pool
// handle does, holding the pool's state only weakly between rounds.
struct Pool::Checker {
  // The jthread's destructor requests a stop and joins, so dropping the last handle can wait for a
  // round in progress.
  std::jthread thread;
};

Result<Pool> Pool::open(std::string_view conninfo, const PoolOptions& options) {
  PLM_ASSIGN_OR_RETURN(ConnConfig cfg, parse_url(conninfo));
  if (options.max_conns < 1) return Error("pg: pool: max_conns must be at least 1");
  if (options.min_conns < 0 || options.min_conns > options.max_conns) {
    return Error("pg: pool: min_conns must lie between 0 and max_conns");
  }
  Pool p;
  p.state_ = std::make_shared<PooledConn::State>();
  p.state_->config = std::move(cfg);
  p.state_->options = options;
  if (options.health_check_period > Duration(0)) {
    p.checker_ = std::make_shared<Checker>();
    std::weak_ptr<PooledConn::State> weak = p.state_;
    const auto period = std::chrono::duration_cast<Clock::duration>(options.health_check_period);
    p.checker_->thread = std::jthread([weak, period](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(m);
          // The predicate is always false, so a spurious wake-up does not start a round early;
          // only the period or a stop request ends the wait.
          cv.wait_for(lock, stop, period, [] { return false; });
          if (stop.stop_requested()) return;
        }
        auto st = weak.lock();
        if (!st) return;
        std::vector<Conn> expired;
        {
          std::lock_guard<std::mutex> lock(st->mu);
          if (st->closed) return;
          st->take_expired(expired);
        }
        expired.clear();
        // This handle has no checker_, so the thread never owns its own Checker and cannot end up
        // joining itself. A failed fill is ignored and tried again next round.
        Pool handle;
        handle.state_ = st;
        auto [ctx, cancel] = Context::background().with_timeout(period);
        (void)handle.fill(ctx);
      }
    });
  }
  return p;
}

Status Pool::fill(const Context& ctx) {
  if (!state_) return Error(ErrPoolClosed);
  auto& s = *state_;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.closed) return Error(ErrPoolClosed);
      if (s.open >= s.options.min_conns) return Status();
      // Reserves the slot before connecting unlocked, so concurrent borrowers and fills count it
      // already.
      ++s.open;
    }
    auto conn = Conn::connect(ctx, s.config, s.options.conn);
    std::lock_guard<std::mutex> lock(s.mu);
    if (!conn.ok()) {
      --s.open;
      ++s.connect_failures;
      return std::move(conn).error();
    }
    // The pool may have been closed during the connect. The new connection is destroyed after the
    // lock, which was declared later.
    if (s.closed) {
      --s.open;
      return Error(ErrPoolClosed);
    }
    const auto now = Clock::now();
    s.idle.push_back(PooledConn::State::Idle{std::move(*conn), now, now});
    s.cv.notify_one();
  }
}

Result<PooledConn> Pool::acquire(const Context& ctx) {
  if (!state_) return Error(ErrPoolClosed);
  auto& s = *state_;
  // Registered before taking the lock: a context already cancelled runs the
  // callback at once, and it takes the lock itself so that a waiter cannot
  // miss the wake-up between its check and its wait.
  std::weak_ptr<PooledConn::State> weak = state_;
  auto reg = ctx.on_cancel([weak] {
    if (auto st = weak.lock()) {
      { std::lock_guard<std::mutex> lock(st->mu); }
      st->cv.notify_all();
    }
  });
  bool waited = false;
  Clock::time_point wait_start{};
  for (;;) {
    std::vector<Conn> expired;
    std::optional<PooledConn::State::Idle> candidate;
    bool make_new = false;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      for (;;) {
        if (s.closed) return Error(ErrPoolClosed);
        // Expiry comes first because it can free slots: with max_conns 2, two open and one of them
        // expired, open drops to 1 and a new connection may be made.
        s.take_expired(expired);
        if (!s.idle.empty()) {
          // The newest is taken first, so surplus connections at the front stay unused and reach
          // max_idle_time.
          candidate.emplace(std::move(s.idle.back()));
          s.idle.pop_back();
          ++s.in_use;
          break;
        }
        if (s.open < s.options.max_conns) {
          ++s.open;
          ++s.in_use;
          make_new = true;
          break;
        }
        // Checked only after an idle connection or a free slot was looked for, so a waiter woken
        // at its deadline still takes what has just become free.
        if (Status st = ctx.err(); !st.ok()) {
          if (waited) s.wait_time += std::chrono::duration_cast<Duration>(Clock::now() - wait_start);
          return base::errorf("pg: waiting for a free connection: %w", st.error());
        }
        if (!waited) {
          waited = true;
          wait_start = Clock::now();
          ++s.waits;
        }
        if (ctx.has_deadline()) {
          s.cv.wait_until(lock, ctx.deadline());
        } else {
          s.cv.wait(lock);
        }
      }
      // Cleared so that a further wait, after a dead candidate, is counted and timed afresh.
      if (waited) {
        s.wait_time += std::chrono::duration_cast<Duration>(Clock::now() - wait_start);
        waited = false;
      }
    }
    expired.clear();  // closed outside the lock

    if (make_new) {
      auto conn = Conn::connect(ctx, s.config, s.options.conn);
      if (!conn.ok()) {
        {
          std::lock_guard<std::mutex> lock(s.mu);
          // Returns the slot reserved above; the waiter woken below can then try its own connect.
          --s.open;
          --s.in_use;
          ++s.connect_failures;
        }
        s.cv.notify_one();
        return std::move(conn).error();
      }
      {
        std::lock_guard<std::mutex> lock(s.mu);
        ++s.acquired;
      }
      return PooledConn(state_, std::move(*conn), Clock::now());
    }

    // A reused connection must still be alive; one that was idle for long
    // also has to answer a ping.
    Conn c = std::move(candidate->conn);
    bool good = c.check_alive() && !c.cancel_sent();
    if (good &&
        Clock::now() - candidate->since > std::chrono::duration_cast<Clock::duration>(s.options.ping_after_idle)) {
      good = c.ping(ctx).ok();
      // The ping failed because the caller's context ended, so trying another connection would be
      // pointless.
      if (!good && ctx.done()) {
        s.give_back(std::move(c), true, candidate->born);
        return base::errorf("pg: acquire: %w", ctx.err().error());
      }
    }
    if (good) {
      {
        std::lock_guard<std::mutex> lock(s.mu);
        ++s.acquired;
      }
      // Keeps the original birth time, so that reuse does not extend max_lifetime.
      return PooledConn(state_, std::move(c), candidate->born);
    }
    // Frees the slot and goes round again, to another idle connection or a new one.
    s.give_back(std::move(c), true, candidate->born);
  }
}

Result<int64_t> Pool::exec(const Context& ctx, std::string_view sql) {
  PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
  return c->exec(ctx, sql);
}

Status Pool::ping(const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(PooledConn c, acquire(ctx));
  return c->ping(ctx);
}

void Pool::close() {
  if (!state_) return;
  if (checker_) checker_->thread.request_stop();
  std::vector<PooledConn::State::Idle> doomed;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    doomed.swap(state_->idle);
    // Borrowed connections stay counted until they come back: with two open and one idle, open
    // becomes 1.
    state_->open -= static_cast<int>(doomed.size());
  }
  // Wakes all waiters, since each must see closed and fail.
  state_->cv.notify_all();
}

PoolStats Pool::stats() const {
  PoolStats out;
  if (!state_) return out;
  std::lock_guard<std::mutex> lock(state_->mu);
  out.max_conns = state_->options.max_conns;
  out.open = state_->open;
  out.in_use = state_->in_use;
  out.idle = static_cast<int>(state_->idle.size());
  out.acquired = state_->acquired;
  out.waits = state_->waits;
  out.wait_time = state_->wait_time;
  out.discarded = state_->discarded;
  out.connect_failures = state_->connect_failures;
  return out;
}

const ConnConfig& Pool::config() const {
  // Static, because the function returns a reference that must outlive the call.
  static const ConnConfig kEmpty;
  return state_ ? state_->config : kEmpty;
}

}  // namespace pellomar::platform::pg
