#include "internal/platform/pg/conn.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/binary.hpp"
#include "internal/platform/pg/internal.hpp"

namespace pellomar::platform::pg {

namespace {

using Clock = std::chrono::steady_clock;
using detail::conn_message;
using detail::connection_error;

constexpr size_t kCopyChunk = 64 * 1024;

// Wakes a poll(2) when a context is cancelled. Callbacks registered on a
// context hold it by shared pointer: a cancel may run a callback after the
// operation that registered it has ended, and the descriptor must still be
// ours then.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }
  void wake() const {
    const uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  void drain() const {
    uint64_t v;
    if (fd_ >= 0) (void)!::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

int poll_timeout_ms(Clock::time_point until, bool have_waker) {
  // Slices of at most a second (a tenth without an eventfd), so that a
  // missed wake-up costs little.
  const auto slice = have_waker ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100);
  const auto now = Clock::now();
  if (until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(std::min(left, slice).count());
}

Clock::time_point deadline_of(const Context& ctx) {
  return ctx.has_deadline() ? ctx.deadline() : Clock::time_point::max();
}

}  // namespace

struct Conn::Impl {
  PGconn* pg = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  ConnOptions options;
  bool cancel_sent = false;
  // The server announced the end of the session (a FATAL message while we
  // were idle: pg_terminate_backend, shutdown); the socket may not show it
  // yet.
  bool goodbye = false;
  // Statements prepared by query_prepared: key (text and declared parameter
  // types) -> name on the session.
  std::unordered_map<std::string, std::string> prepared;
  uint64_t prepared_seq = 0;
  uint64_t commands_sent = 0;

  ~Impl() { finish(); }
  void finish() {
    if (pg != nullptr) PQfinish(pg);
    pg = nullptr;
  }
  bool usable() const { return pg != nullptr && !goodbye && PQstatus(pg) == CONNECTION_OK; }
};

namespace {

// One operation on a connection: waits on its socket under the caller's
// context, turns the end of the context into a cancel request, and bounds
// the wait for the server's answer to it.
class Op {
 public:
  Op(Conn::Impl& c, const Context& ctx, const char* what) : c_(c), ctx_(ctx), what_(what), waker_(c.waker) {
    reg_ = ctx.on_cancel([w = waker_] { w->wake(); });
  }

  bool cancelling() const { return cancelling_; }
  const char* what() const { return what_; }

  // Asks the server to stop the running statement (once).
  void cancel() {
    if (cancelling_) return;
    cancelling_ = true;
    grace_until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(c_.options.cancel_grace);
    c_.cancel_sent = true;
    if (PGcancel* pc = PQgetCancel(c_.pg)) {
      char errbuf[256];
      (void)PQcancel(pc, errbuf, sizeof errbuf);
      PQfreeCancel(pc);
    }
  }

  // Waits until the socket has one of `events`. The end of the context
  // starts a cancel and the wait goes on, for the server's answer, until
  // the grace period is over; then the connection is closed and the error
  // returned.
  Result<short> wait(short events) {
    for (;;) {
      if (!cancelling_ && ctx_.done()) cancel();
      if (c_.pg == nullptr) return Error(ErrConnClosed);
      const auto until = cancelling_ ? grace_until_ : deadline_of(ctx_);
      if (cancelling_ && Clock::now() >= grace_until_) {
        c_.finish();
        return detail::mark_connection_error(
            base::errorf("pg: %s: %w (the server did not stop in time; connection closed)", what_, ctx_error()));
      }
      pollfd fds[2] = {{PQsocket(c_.pg), events, 0}, {waker_->fd(), POLLIN, 0}};
      const int n = ::poll(fds, cancelling_ ? 1 : 2, poll_timeout_ms(until, waker_->fd() >= 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        c_.finish();
        return connection_error(base::strf("pg: %s: poll: %s", what_, base::errno_text(e)));
      }
      if (!cancelling_ && (fds[1].revents & POLLIN) != 0) waker_->drain();
      if (fds[0].revents != 0) return fds[0].revents;
    }
  }

  // The context's error (the cause of every error of a cancelled operation).
  Error ctx_error() const {
    Status st = ctx_.err();
    return st.ok() ? Error(base::ErrCanceled) : st.error();
  }
  Error canceled_error() const { return base::errorf("pg: %s: %w", what_, ctx_error()); }

  Error lost() const { return connection_error(base::strf("pg: %s: %s", what_, conn_message(c_.pg))); }

 private:
  Conn::Impl& c_;
  Context ctx_;
  const char* what_;
  std::shared_ptr<Waker> waker_;
  Context::Registration reg_;
  bool cancelling_ = false;
  Clock::time_point grace_until_{};
};

// Sends what libpq has buffered, reading meanwhile so that the server is
// never stuck writing to us.
Status flush(Conn::Impl& c, Op& op) {
  for (;;) {
    const int f = PQflush(c.pg);
    if (f == 0) return Status();
    if (f < 0) return op.lost();
    PLM_ASSIGN_OR_RETURN(short ev, op.wait(POLLIN | POLLOUT));
    if ((ev & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(c.pg) == 0) return op.lost();
  }
}

// The next result of the running command, nullptr once there is none.
// Sets `broken` when the connection failed while reading.
Result<PGresult*> next_result(Conn::Impl& c, Op& op, bool& broken) {
  for (;;) {
    if (broken || !PQisBusy(c.pg)) return PQgetResult(c.pg);
    PLM_ASSIGN_OR_RETURN(short ev, op.wait(POLLIN));
    (void)ev;
    if (PQconsumeInput(c.pg) == 0) broken = true;
  }
}

struct Collected {
  PGresult* last = nullptr;  // the last successful result
  std::optional<Error> error;
  // In single-row mode, takes each row's result (which is cleared after);
  // false stops the reading there, in the middle of the answer.
  std::function<bool(const PGresult*)> on_row;
  ~Collected() {
    if (last != nullptr) PQclear(last);
  }
};

// Reads every result of the running command. A COPY started by a text that
// was not meant for it ends the connection: its stream cannot be resynced.
Status collect(Conn::Impl& c, Op& op, Collected& out) {
  bool broken = false;
  for (;;) {
    PLM_ASSIGN_OR_RETURN(PGresult * r, next_result(c, op, broken));
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR) {
      if (!out.error) out.error = detail::result_error(r, c.pg);
      PQclear(r);
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      PQclear(r);
      c.finish();
      return Error(base::strf("pg: %s: COPY needs copy_from or copy_to; connection closed", op.what()));
    } else if (st == PGRES_SINGLE_TUPLE && out.on_row) {
      const bool go_on = out.on_row(r);
      PQclear(r);
      if (!go_on) return Status();
    } else {
      if (out.last != nullptr) PQclear(out.last);
      out.last = r;
    }
  }
  if (c.pg != nullptr && PQstatus(c.pg) == CONNECTION_BAD) {
    if (out.error) {
      out.error = detail::mark_connection_error(*out.error);
    } else {
      out.error = op.lost();
    }
  }
  return Status();
}

// The outcome of a finished command under a possibly cancelled operation:
// when our cancel (or a broken connection after it) ended the statement,
// the context's error; any other outcome stands as it is, since the
// statement did run (or fail) on its own.
Result<Rows> outcome(Op& op, Collected& got) {
  if (got.error) {
    if (op.cancelling() && (sqlstate(*got.error) == "57014" || is_connection_error(*got.error))) {
      return op.canceled_error();
    }
    return *got.error;
  }
  PGresult* r = got.last;
  got.last = nullptr;
  if (r == nullptr) return Rows();
  return Rows::adopt(r);
}

// The rest of a command whose send returned `sent` (libpq's 1 or 0): sends
// what is buffered, reads every result and gives the outcome.
Result<Rows> finish_command(Conn::Impl& c, Op& op, int sent) {
  if (sent == 0) return op.lost();
  ++c.commands_sent;
  PLM_TRY(flush(c, op));
  Collected got;
  PLM_TRY(collect(c, op, got));
  return outcome(op, got);
}

Status ready(const Conn::Impl* c, const Context& ctx, const char* what) {
  if (c == nullptr || c->pg == nullptr) return Error(ErrConnClosed);
  if (PQstatus(c->pg) != CONNECTION_OK) {
    return connection_error(base::strf("pg: %s: %s", what, conn_message(c->pg)));
  }
  if (c->goodbye) return connection_error(base::strf("pg: %s: the server ended the session", what));
  if (Status st = ctx.err(); !st.ok()) return base::errorf("pg: %s: %w", what, st.error());
  return Status();
}

Result<std::string> statement_text(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return Error("pg: the statement text contains a NUL byte");
  }
  return std::string(sql);
}

std::string merge_options(std::string user_options, const ConnOptions& o) {
  // Session settings that Rows relies on, and the server's side of the
  // keepalives. Given at start-up, they take precedence over settings of
  // the role or the database.
  std::string opts = std::move(user_options);
  auto add = [&](std::string_view setting) {
    if (!opts.empty()) opts += ' ';
    opts += "-c ";
    opts += setting;
  };
  add("DateStyle=ISO");
  add("TimeZone=UTC");
  add("bytea_output=hex");
  auto secs = [](Duration d) { return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()); };
  if (o.keepalive_idle > Duration(0)) add(base::strf("tcp_keepalives_idle=%d", secs(o.keepalive_idle)));
  if (o.keepalive_interval > Duration(0)) {
    add(base::strf("tcp_keepalives_interval=%d", secs(o.keepalive_interval)));
  }
  if (o.keepalive_count > 0) add(base::strf("tcp_keepalives_count=%d", o.keepalive_count));
  return opts;
}

}  // namespace

// ---------------------------------------------------------------- connect

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Conn> Conn::connect(const Context& ctx, std::string_view conninfo, const ConnOptions& options) {
  PLM_ASSIGN_OR_RETURN(ConnConfig cfg, parse_url(conninfo));
  return connect(ctx, cfg, options);
}

Result<Conn> Conn::connect(const Context& ctx, const ConnConfig& config, const ConnOptions& options) {
  if (Status st = ctx.err(); !st.ok()) {
    return detail::mark_connection_error(base::errorf("pg: connect: %w", st.error()));
  }
  auto secs = [](Duration d) {
    return std::to_string(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
  };
  std::vector<std::pair<std::string, std::string>> kv;
  std::string user_options;
  Duration timeout = options.connect_timeout;
  for (const auto& [k, v] : config.params()) {
    if (k == "options") {
      user_options = v;
    } else if (k == "client_encoding") {
      // Rows and parameters are UTF-8.
    } else {
      if (k == "connect_timeout") {
        int64_t s = 0;
        std::from_chars(v.data(), v.data() + v.size(), s);
        // libpq's own rule: values below 2 s count as 2 s, 0 as none.
        if (s > 0 && (timeout <= Duration(0) || base::seconds(std::max<int64_t>(s, 2)) < timeout)) {
          timeout = base::seconds(std::max<int64_t>(s, 2));
        }
      }
      kv.emplace_back(k, v);
    }
  }
  kv.emplace_back("client_encoding", "UTF8");
  kv.emplace_back("options", merge_options(user_options, options));
  if (options.keepalive_idle > Duration(0) || options.keepalive_interval > Duration(0) || options.keepalive_count > 0) {
    kv.emplace_back("keepalives", "1");
    if (options.keepalive_idle > Duration(0)) kv.emplace_back("keepalives_idle", secs(options.keepalive_idle));
    if (options.keepalive_interval > Duration(0)) {
      kv.emplace_back("keepalives_interval", secs(options.keepalive_interval));
    }
    if (options.keepalive_count > 0) kv.emplace_back("keepalives_count", std::to_string(options.keepalive_count));
  }
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (impl->pg == nullptr) return connection_error("pg: connect: out of memory");
  // Notices are not for the log of a server program; only a goodbye
  // matters.
  PQsetNoticeReceiver(
      impl->pg,
      [](void* arg, const PGresult* res) {
        const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
          static_cast<Impl*>(arg)->goodbye = true;
        }
      },
      impl.get());
  if (PQstatus(impl->pg) == CONNECTION_BAD) {
    return connection_error("pg: connect: " + conn_message(impl->pg));
  }

  const auto own_deadline = timeout > Duration(0) ? Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)
                                                  : Clock::time_point::max();
  const auto waker = impl->waker;
  auto reg = ctx.on_cancel([waker] { waker->wake(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return connection_error("pg: connect: " + conn_message(impl->pg));
    }
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    for (;;) {
      if (Status cs = ctx.err(); !cs.ok()) {
        return detail::mark_connection_error(base::errorf("pg: connect: %w", cs.error()));
      }
      if (Clock::now() >= own_deadline) {
        return connection_error(base::strf("pg: connect: timeout after %v", base::duration_string(timeout)));
      }
      const auto until = std::min(deadline_of(ctx), own_deadline);
      pollfd fds[2] = {{PQsocket(impl->pg), events, 0}, {waker->fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, poll_timeout_ms(until, waker->fd() >= 0));
      if (n < 0 && errno != EINTR) {
        return connection_error(base::strf("pg: connect: poll: %s", base::errno_text(errno)));
      }
      if ((fds[1].revents & POLLIN) != 0) waker->drain();
      if (n > 0 && fds[0].revents != 0) break;
    }
    st = PQconnectPoll(impl->pg);
  }
  if (PQsetnonblocking(impl->pg, 1) != 0) {
    return connection_error("pg: connect: " + conn_message(impl->pg));
  }
  return Conn(std::move(impl));
}

// ---------------------------------------------------------------- statements

Result<int64_t> Conn::exec(const Context& ctx, std::string_view sql) {
  PLM_TRY(ready(impl_.get(), ctx, "exec"));
  PLM_ASSIGN_OR_RETURN(std::string text, statement_text(sql));
  Op op(*impl_, ctx, "exec");
  PLM_ASSIGN_OR_RETURN(Rows rows, finish_command(*impl_, op, PQsendQuery(impl_->pg, text.c_str())));
  return rows.affected();
}

namespace {

// The arrays libpq takes for a statement's parameters; they point into the
// params (or into copies held here) and live as long as this object.
struct BoundParams {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<unsigned> types;
  std::deque<std::string> copies;  // NUL-terminated copies of views
};

Status bind_params(std::span<const Param> params, BoundParams& out) {
  if (params.size() > 65535) {
    return Error(base::strf("pg: %d parameters, at most 65535 are possible", params.size()));
  }
  const size_t n = params.size();
  out.values.assign(n, nullptr);
  out.lengths.assign(n, 0);
  out.formats.assign(n, 0);
  out.types.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    if (p.is_null()) continue;
    const std::string_view v = p.value();
    out.types[i] = p.type_oid();
    if (p.is_binary()) {
      out.values[i] = v.data() != nullptr ? v.data() : "";
      out.lengths[i] = static_cast<int>(v.size());
      out.formats[i] = 1;
      if (v.size() > static_cast<size_t>(INT32_MAX)) {
        return Error(base::strf("pg: parameter $%d is too large", i + 1));
      }
      continue;
    }
    if (v.find('\0') != std::string_view::npos) {
      return Error(base::strf("pg: parameter $%d contains a NUL byte, which text cannot hold", i + 1));
    }
    if (p.is_terminated() && v.data() != nullptr) {
      out.values[i] = v.data();
    } else {
      out.values[i] = out.copies.emplace_back(v).c_str();
    }
    out.lengths[i] = static_cast<int>(v.size());
  }
  return Status();
}

int send_params(PGconn* pg, const std::string& text, const BoundParams& b, ResultFormat format) {
  return PQsendQueryParams(pg, text.c_str(), static_cast<int>(b.values.size()), b.types.data(), b.values.data(),
                           b.lengths.data(), b.formats.data(), format == ResultFormat::Binary ? 1 : 0);
}

}  // namespace

Result<Rows> Conn::query_params(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  PLM_TRY(ready(impl_.get(), ctx, "query"));
  PLM_ASSIGN_OR_RETURN(std::string text, statement_text(sql));
  BoundParams bound;
  PLM_TRY(bind_params(params, bound));
  Op op(*impl_, ctx, "query");
  return finish_command(*impl_, op, send_params(impl_->pg, text, bound, ResultFormat::Text));
}

namespace {

// The cache key of a statement: its text and the parameter types it is
// prepared for (a NULL or a text leaves the type to the server, as the text
// alone decides).
std::string prepared_key(const std::string& text, const BoundParams& b) {
  std::string key = text;
  key.push_back('\0');
  for (unsigned t : b.types) {
    key += std::to_string(t);
    key.push_back(',');
  }
  return key;
}

// A prepared statement that is gone from the session (26000: DEALLOCATE,
// DISCARD) or whose cached plan would return another row shape after a
// schema change (0A000).
bool stale_prepared(const Error& err) {
  const std::string state = sqlstate(err);
  return state == "26000" || state == "0A000";
}

}  // namespace

Result<Rows> Conn::query_prepared_params(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  PLM_TRY(ready(impl_.get(), ctx, "query"));
  PLM_ASSIGN_OR_RETURN(std::string text, statement_text(sql));
  BoundParams bound;
  PLM_TRY(bind_params(params, bound));
  Impl& c = *impl_;
  const std::string key = prepared_key(text, bound);
  for (int attempt = 0;; ++attempt) {
    auto it = c.prepared.find(key);
    if (it == c.prepared.end()) {
      if (c.prepared.size() >= kMaxPrepared) return query_params(ctx, sql, params);
      const std::string name = "plm_p" + std::to_string(++c.prepared_seq);
      Op op(c, ctx, "prepare");
      PLM_TRY(finish_command(
          c, op,
          PQsendPrepare(c.pg, name.c_str(), text.c_str(), static_cast<int>(bound.types.size()), bound.types.data())));
      it = c.prepared.emplace(key, name).first;
    }
    Op op(c, ctx, "query");
    auto rows = finish_command(c, op,
                               PQsendQueryPrepared(c.pg, it->second.c_str(), static_cast<int>(bound.values.size()),
                                                   bound.values.data(), bound.lengths.data(), bound.formats.data(), 0));
    if (rows.ok() || !stale_prepared(rows.error())) return rows;
    // Forget the name (a stale plan stays on the session under it, unused,
    // until the session ends). A statement that failed this way did not
    // run, so it runs again, unless a transaction it aborted stands in the
    // way.
    c.prepared.erase(it);
    if (attempt > 0 || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return rows;
  }
}

Status Conn::prepare(const Context& ctx, std::string_view name, std::string_view sql) {
  PLM_TRY(ready(impl_.get(), ctx, "prepare"));
  PLM_ASSIGN_OR_RETURN(std::string text, statement_text(sql));
  PLM_ASSIGN_OR_RETURN(std::string stmt, statement_text(name));
  Impl& c = *impl_;
  Op op(c, ctx, "prepare");
  PLM_TRY(finish_command(c, op, PQsendPrepare(c.pg, stmt.c_str(), text.c_str(), 0, nullptr)));
  return Status();
}

Result<Rows> Conn::query_named_params(const Context& ctx, std::string_view name, std::span<const Param> params) {
  PLM_TRY(ready(impl_.get(), ctx, "query"));
  PLM_ASSIGN_OR_RETURN(std::string stmt, statement_text(name));
  BoundParams bound;
  PLM_TRY(bind_params(params, bound));
  Impl& c = *impl_;
  Op op(c, ctx, "query");
  return finish_command(c, op,
                        PQsendQueryPrepared(c.pg, stmt.c_str(), static_cast<int>(bound.values.size()),
                                            bound.values.data(), bound.lengths.data(), bound.formats.data(), 0));
}

Result<int64_t> Conn::query_each(const Context& ctx, std::string_view sql, std::span<const Param> params,
                                 const std::function<bool(const Row&)>& fn, ResultFormat format) {
  PLM_TRY(ready(impl_.get(), ctx, "query"));
  PLM_ASSIGN_OR_RETURN(std::string text, statement_text(sql));
  BoundParams bound;
  PLM_TRY(bind_params(params, bound));
  Impl& c = *impl_;
  Op op(c, ctx, "query");
  if (send_params(c.pg, text, bound, format) == 0) return op.lost();
  ++c.commands_sent;
  // Single-row mode makes libpq hand over each row as its own result
  // instead of collecting the whole answer first.
  if (PQsetSingleRowMode(c.pg) == 0) {
    // Only possible right after the send; the statement's answer could
    // not be read in step any more, so the connection is given up.
    c.finish();
    return Error(base::strf("pg: %s: single-row mode refused; connection closed", op.what()));
  }
  PLM_TRY(flush(c, op));

  int64_t handed = 0;
  bool stopped = false;
  Collected got;
  got.on_row = [&](const PGresult* r) {
    ++handed;
    stopped = !fn(Row(r, 0));
    return !stopped;
  };
  PLM_TRY(collect(c, op, got));
  if (stopped) {
    // The rest of the answer is still on its way. Reading it would cost
    // as long as the statement runs on, and a cancel request lands at a
    // moment of the server's choosing, possibly on the next statement;
    // closing the connection ends the statement at once and for sure.
    c.finish();
    return handed;
  }
  PLM_TRY(outcome(op, got));
  return handed;
}

Status Conn::ping(const Context& ctx) {
  PLM_TRY(ready(impl_.get(), ctx, "ping"));
  Op op(*impl_, ctx, "ping");
  if (PQsendQuery(impl_->pg, "") == 0) return op.lost();
  ++impl_->commands_sent;
  PLM_TRY(flush(*impl_, op));
  Collected got;
  PLM_TRY(collect(*impl_, op, got));
  PLM_TRY(outcome(op, got));
  return Status();
}

uint64_t Conn::commands_sent() const { return impl_ ? impl_->commands_sent : 0; }

// ---------------------------------------------------------------- COPY

namespace {

// Starts a COPY and waits for the server to switch into it. Any other
// answer (an error, or a statement that was no COPY) ends the command.
Status start_copy(Conn::Impl& c, Op& op, std::string_view sql, ExecStatusType want) {
  PLM_ASSIGN_OR_RETURN(std::string text, statement_text(sql));
  if (PQsendQuery(c.pg, text.c_str()) == 0) return op.lost();
  ++c.commands_sent;
  PLM_TRY(flush(c, op));
  bool broken = false;
  PLM_ASSIGN_OR_RETURN(PGresult * r, next_result(c, op, broken));
  if (r != nullptr && PQresultStatus(r) == want) {
    PQclear(r);
    return Status();
  }
  std::optional<Error> err;
  if (r != nullptr && PQresultStatus(r) == PGRES_FATAL_ERROR) err = detail::result_error(r, c.pg);
  const bool other_copy = r != nullptr && (PQresultStatus(r) == PGRES_COPY_IN || PQresultStatus(r) == PGRES_COPY_OUT ||
                                           PQresultStatus(r) == PGRES_COPY_BOTH);
  if (r != nullptr) PQclear(r);
  if (other_copy) {
    c.finish();
    return Error(
        base::strf("pg: %s: the statement starts a COPY in the other direction; connection closed", op.what()));
  }
  Collected rest;
  PLM_TRY(collect(c, op, rest));
  if (!err) err = rest.error;
  if (err) {
    if (op.cancelling() && (sqlstate(*err) == "57014" || is_connection_error(*err))) {
      return op.canceled_error();
    }
    return *err;
  }
  return Error(base::strf("pg: %s: the statement is not a COPY %s", op.what(),
                          want == PGRES_COPY_IN ? "FROM STDIN" : "TO STDOUT"));
}

}  // namespace

Result<int64_t> Conn::copy_from(const Context& ctx, std::string_view sql, Reader& in) {
  PLM_TRY(ready(impl_.get(), ctx, "copy_from"));
  Impl& c = *impl_;
  Op op(c, ctx, "copy_from");
  PLM_TRY(start_copy(c, op, sql, PGRES_COPY_IN));

  std::optional<Error> abort_reason;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    if (ctx.done()) {
      abort_reason = op.canceled_error();
      break;
    }
    auto got = in.read(buf.data(), buf.size());
    if (!got.ok()) {
      abort_reason = base::errorf("pg: copy_from: %w", got.error());
      break;
    }
    if (*got == 0) break;
    for (;;) {
      const int r = PQputCopyData(c.pg, buf.data(), static_cast<int>(*got));
      if (r == 1) break;
      if (r < 0) return op.lost();
      PLM_ASSIGN_OR_RETURN(short ev, op.wait(POLLIN | POLLOUT));
      if ((ev & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(c.pg) == 0) return op.lost();
      if (op.cancelling()) break;
    }
    if (op.cancelling()) {
      abort_reason = op.canceled_error();
      break;
    }
  }
  // Ending the COPY with an error message makes the server throw away
  // every row of it.
  std::string reason;
  if (abort_reason) reason = "aborted by the client: " + abort_reason->message();
  for (;;) {
    const int r = PQputCopyEnd(c.pg, abort_reason ? reason.c_str() : nullptr);
    if (r == 1) break;
    if (r < 0) return op.lost();
    PLM_ASSIGN_OR_RETURN(short ev, op.wait(POLLIN | POLLOUT));
    if ((ev & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(c.pg) == 0) return op.lost();
  }
  PLM_TRY(flush(c, op));
  Collected got;
  PLM_TRY(collect(c, op, got));
  if (abort_reason) return *abort_reason;
  PLM_ASSIGN_OR_RETURN(Rows rows, outcome(op, got));
  return rows.affected();
}

namespace {

// Hands the data messages of a running COPY TO to `take`, each valid during
// the call, until the COPY ends; its result is then still to be read.
// `take` returns false to give the connection up in the middle of the
// stream: it is closed and `gave_up` set.
Status read_copy_out(Conn::Impl& c, Op& op, const std::function<bool(std::string_view)>& take, bool& gave_up) {
  for (;;) {
    char* data = nullptr;
    const int n = PQgetCopyData(c.pg, &data, 1);
    if (n > 0) {
      const bool go_on = take(std::string_view(data, static_cast<size_t>(n)));
      PQfreemem(data);
      if (!go_on) {
        c.finish();
        gave_up = true;
        return Status();
      }
      continue;
    }
    if (n == -1) return Status();  // the COPY is over; its result follows
    if (n == -2) return op.lost();
    PLM_ASSIGN_OR_RETURN(short ev, op.wait(POLLIN));
    (void)ev;
    if (PQconsumeInput(c.pg) == 0) return op.lost();
  }
}

// The start of every binary COPY stream: "PGCOPY\n\377\r\n\0", a flags
// word and the length of a header extension that follows.
constexpr std::string_view kCopySignature{"PGCOPY\n\377\r\n\0", 11};

// Removes the stream header from the front of the first message.
Status strip_copy_header(std::string_view& m) {
  if (m.substr(0, kCopySignature.size()) != kCopySignature || m.size() < kCopySignature.size() + 8) {
    return Error("pg: copy_rows: the COPY does not send the binary format");
  }
  const uint32_t flags = detail::big_endian<uint32_t>(m.substr(11, 4));
  const uint32_t ext = detail::big_endian<uint32_t>(m.substr(15, 4));
  // Bit 16 announces an oid field in every row, which no current server
  // sends; the low bits are critical ones a reader must understand.
  if ((flags & 0x1ffff) != 0) return Error(base::strf("pg: copy_rows: unknown binary COPY flags %x", flags));
  if (m.size() - 19 < ext) return Error("pg: copy_rows: truncated binary COPY header");
  m.remove_prefix(19 + ext);
  return Status();
}

}  // namespace

Result<int64_t> Conn::copy_to(const Context& ctx, std::string_view sql, Writer& out) {
  PLM_TRY(ready(impl_.get(), ctx, "copy_to"));
  Impl& c = *impl_;
  Op op(c, ctx, "copy_to");
  PLM_TRY(start_copy(c, op, sql, PGRES_COPY_OUT));

  std::optional<Error> write_error;
  bool gave_up = false;
  PLM_TRY(read_copy_out(
      c, op,
      [&](std::string_view data) {
        if (!write_error && !op.cancelling()) {
          Status st = out.write(data);
          if (!st.ok()) {
            write_error = base::errorf("pg: copy_to: %w", st.error());
            op.cancel();  // the rest is not wanted; stop the server's work
          }
        }
        return true;
      },
      gave_up));
  Collected got;
  PLM_TRY(collect(c, op, got));
  if (write_error) return *write_error;
  PLM_ASSIGN_OR_RETURN(Rows rows, outcome(op, got));
  return rows.affected();
}

Result<int64_t> Conn::copy_rows(const Context& ctx, std::string_view sql,
                                const std::function<bool(const CopyRow&)>& fn) {
  PLM_TRY(ready(impl_.get(), ctx, "copy_rows"));
  Impl& c = *impl_;
  Op op(c, ctx, "copy_rows");
  PLM_TRY(start_copy(c, op, sql, PGRES_COPY_OUT));

  std::vector<std::pair<int32_t, int32_t>> fields;
  bool first = true;
  int64_t handed = 0;
  std::optional<Error> failed;
  bool gave_up = false;
  PLM_TRY(read_copy_out(
      c, op,
      [&](std::string_view m) {
        if (first) {
          first = false;
          if (Status st = strip_copy_header(m); !st.ok()) {
            failed = st.error();
            return false;
          }
        }
        // Rows that arrive while a cancel is under way are not wanted.
        if (op.cancelling()) return true;
        bool end = false;
        auto row = CopyRow::parse(m, fields, end);
        if (!row.ok()) {
          failed = row.error();
          return false;  // the rest of the stream cannot be read in step
        }
        if (end) return true;
        ++handed;
        // A stop closes the connection, as in query_each: that ends the
        // statement at once and for sure.
        return fn(*row);
      },
      gave_up));
  if (failed) return base::errorf("%w; connection closed", *failed);
  if (gave_up) return handed;
  Collected got;
  PLM_TRY(collect(c, op, got));
  PLM_TRY(outcome(op, got));
  return handed;
}

// ---------------------------------------------------------------- state

void Conn::close() {
  if (impl_) impl_->finish();
}

bool Conn::is_open() const { return impl_ && impl_->usable(); }

bool Conn::check_alive() {
  if (!is_open()) return false;
  if (PQtransactionStatus(impl_->pg) == PQTRANS_ACTIVE) return false;
  // A server that ended the session (shut down, pg_terminate_backend) has
  // sent its goodbye and closed the socket: both make it readable.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(impl_->pg), POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n <= 0 || p.revents == 0) break;
    if (PQconsumeInput(impl_->pg) == 0) return false;
    if (!impl_->usable()) return false;
  }
  return impl_->usable();
}

TxStatus Conn::tx_status() const {
  if (!impl_ || impl_->pg == nullptr) return TxStatus::Unknown;
  switch (PQtransactionStatus(impl_->pg)) {
    case PQTRANS_IDLE:
      return TxStatus::Idle;
    case PQTRANS_ACTIVE:
      return TxStatus::Active;
    case PQTRANS_INTRANS:
      return TxStatus::InTransaction;
    case PQTRANS_INERROR:
      return TxStatus::Failed;
    default:
      return TxStatus::Unknown;
  }
}

bool Conn::cancel_sent() const { return impl_ && impl_->cancel_sent; }
int Conn::backend_pid() const { return impl_ && impl_->pg ? PQbackendPID(impl_->pg) : 0; }
int Conn::server_version() const { return impl_ && impl_->pg ? PQserverVersion(impl_->pg) : 0; }

}  // namespace pellomar::platform::pg
