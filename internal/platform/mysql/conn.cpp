/*
 * Runs queries over the blocking MariaDB client library while honouring a Context's deadline and
 * cancellation. A Watch shuts the socket down when the context ends, the blocked call then
 * returns, and failure() turns the result into the context's error and marks the connection
 * broken. exec, ping and prepare arm the watch for one call. Queries return a Rows that streams
 * from the server, keeping the watch armed and the connection busy until finish() has drained it.
 * Text queries deliver strings, prepared queries typed values, and prepared statements are cached
 * per connection.
 */
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/platform/base/format.hpp"
#include "internal/platform/mysql/mysql.hpp"

namespace pellomar::platform::mysql {

// Column::type stores the library's own type numbers, so constants that drifted from them would
// misclassify columns; a mismatch stops the build instead.
static_assert(field_type::Long == MYSQL_TYPE_LONG && field_type::Bit == MYSQL_TYPE_BIT &&
              field_type::NewDecimal == MYSQL_TYPE_NEWDECIMAL && field_type::Blob == MYSQL_TYPE_BLOB &&
              field_type::VarString == MYSQL_TYPE_VAR_STRING && field_type::String == MYSQL_TYPE_STRING);

namespace {

// Library initialisation is not thread-safe, so simultaneous first connects must share a single
// run of it.
std::once_flag g_library_once;

// Fractions are cut off and the result is kept between one second and one day: 2.9 s gives 2,
// while 300 ms gives 1 rather than 0.
unsigned whole_seconds(base::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(std::clamp<int64_t>(s, 1, 86400));
}

bool is_connection_loss(unsigned number) {
  // CR_SERVER_GONE_ERROR, CR_SERVER_LOST, CR_CONN_HOST_ERROR, CR_CONNECTION_ERROR, CR_SERVER_LOST_EXTENDED
  return number == 2006 || number == 2013 || number == 2003 || number == 2002 || number == 2055;
}

}  // namespace

// Shuts the connection's socket down when the armed context ends, so that
// a read or write blocked inside the client library returns at once.
class Watch {
 public:
  // The thread works on this object's members, so it has to be joined before they go away. Setting
  // stop_ under the mutex keeps the thread from missing it between its check and its wait.
  ~Watch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void set_fd(int fd) { fd_.store(fd); }
  bool fired() const { return fired_.load(); }

  void arm(const Context& ctx) {
    // Cleared before the deadline and the cancel callback are in place; clearing it later could
    // erase a shutdown that had just happened.
    fired_.store(false);
    if (ctx.has_deadline()) {
      {
        std::lock_guard lk(mu_);
        armed_ = true;
        deadline_ = ctx.deadline();
        ++gen_;
      }
      // The thread is started by the first context with a deadline and kept for later ones, so
      // connections used without deadlines never pay for it. The deadline is already stored, so a
      // new thread finds it at once.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      cv_.notify_all();
    }
    reg_ = ctx.on_cancel([this] { fire(); });
  }

  // Since run() holds the mutex while it fires, this cannot return in the middle of a deadline
  // shutdown. The changed gen_ makes a waiting thread drop the old deadline, so it cannot hit the
  // next call.
  void disarm() {
    reg_ = Context::Registration();
    std::lock_guard lk(mu_);
    armed_ = false;
    ++gen_;
    cv_.notify_all();
  }

 private:
  // The flag is set before the shutdown, so the caller whose read fails because of it already sees
  // fired(). The socket is shut down but not closed, because the descriptor belongs to the client
  // library, which closes it in mysql_close.
  void fire() {
    fired_.store(true);
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (!armed_) {
        cv_.wait(lk);
        continue;
      }
      // Deadline and generation are copied because the wait releases the mutex and arm() may
      // change both. If gen_ moves on, say from 5 to 6, the predicate holds and the loop starts
      // over with the new state; only a timeout with the generation unchanged goes on to fire.
      const uint64_t gen = gen_;
      const auto deadline = deadline_;
      if (cv_.wait_until(lk, deadline, [&] { return stop_ || gen_ != gen; })) continue;
      armed_ = false;
      fire();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool stop_ = false;
  uint64_t gen_ = 0;
  base::MonoTime deadline_{};
  std::atomic<int> fd_{-1};
  std::atomic<bool> fired_{false};
  Context::Registration reg_;
  std::thread thread_;
};

struct Conn::Impl {
  MYSQL* m = nullptr;
  // Set once the protocol state can no longer be relied on. It is not cleared again, so such a
  // connection can only be closed.
  bool broken = false;
  bool busy = false;  // a result set is streaming
  Watch watch;
  // Keyed by the exact SQL text and owned here; the handles stay valid until shut().
  std::unordered_map<std::string, MYSQL_STMT*> stmts;
  std::string version;

  ~Impl() { shut(); }

  // Statements are closed first, while the connection they belong to still exists. Repeating the
  // call is harmless, which matters because close() and the destructor both end up here.
  void shut() {
    for (auto& [sql, st] : stmts) mysql_stmt_close(st);
    stmts.clear();
    if (m != nullptr) {
      mysql_close(m);
      m = nullptr;
    }
  }

  // The error of the last call on the connection, or of `st` when given.
  Error failure(const Context& ctx, std::string_view what, MYSQL_STMT* st = nullptr) {
    // The context is asked first because a socket shut down by the watch would otherwise be
    // reported as a lost server. The connection counts as broken even if the socket survived,
    // since a reply may be only half read.
    if (watch.fired() || ctx.done()) {
      broken = true;
      Status cause = ctx.err();
      // The watch can have fired while the context reports no error; cancellation is then given as
      // the cause.
      Error base = cause.ok() ? Error(base::ErrCanceled) : cause.error();
      return Error::wrap(std::string(what) + ": " + base.message(), base);
    }
    const unsigned number = st != nullptr ? mysql_stmt_errno(st) : mysql_errno(m);
    const std::string text = st != nullptr ? mysql_stmt_error(st) : mysql_error(m);
    const std::string state = st != nullptr ? mysql_stmt_sqlstate(st) : mysql_sqlstate(m);
    auto detail = std::make_shared<ServerError>();
    detail->number = number;
    detail->sqlstate = state;
    // A missing table reads "mysql: exec: Error 1146 (42S02): ..." and leaves the connection
    // usable. The number and state also travel in the detail, so callers need not parse the text.
    std::string msg = std::string(what) + ": Error " + std::to_string(number) + " (" + state + "): " + text;
    if (is_connection_loss(number) || number >= 2000) {
      broken = true;
      return Error(msg, ErrConnectionFailed).with_detail(detail);
    }
    return Error(msg).with_detail(detail);
  }

  Status usable() const {
    if (m == nullptr) return Error(ErrConnClosed);
    if (broken) return errorf("%w: connection broken", Error(ErrConnClosed));
    // The protocol carries one result at a time, so a new command must wait until the open Rows is
    // finished.
    if (busy) return Error("mysql: a result set is still open on this connection");
    return Status();
  }
};

namespace {

// Arms the watch for the length of one call.
struct Armed {
  // Disarms on every return path. It suits calls that finish before they return; Rows arms the
  // watch itself because its stream outlives the call that started it.
  Armed(Watch& w, const Context& ctx) : w_(w) { w_.arm(ctx); }
  ~Armed() { w_.disarm(); }
  Watch& w_;
};

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Impl. A moved-from Conn holds a null impl_, which close, is_open, reusable and server_version
// tolerate and the other methods do not.
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

// Options have to be set between mysql_init and mysql_real_connect to take effect. Any early
// return destroys impl, which closes the handle.
Result<Conn> Conn::connect(const Context& ctx, const ConnConfig& cfg) {
  PLM_TRY(ctx.err());
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->m = mysql_init(nullptr);
  if (impl->m == nullptr) return Error("mysql: out of memory");
  MYSQL* m = impl->m;
  base::Duration ct = cfg.connect_timeout;
  // The watch knows no socket yet, so the library's own timeout is what bounds the connect. With
  // 10 s configured and 2.5 s remaining, it gets 2 s.
  if (ctx.has_deadline()) ct = std::min(ct, ctx.remaining());
  const unsigned connect_s = whole_seconds(ct);
  const unsigned read_s = whole_seconds(cfg.read_timeout);
  const unsigned write_s = whole_seconds(cfg.write_timeout);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
  const unsigned long packet = cfg.max_allowed_packet;
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  // A dump reads; a server must never be able to ask for a local file.
  const unsigned no_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  // The protocol is named outright because the client library otherwise takes the host "localhost"
  // to mean the Unix socket.
  const unsigned protocol = cfg.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  my_bool yes = 1, no = 0;
  switch (cfg.tls) {
    case TLSMode::Disabled:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &no);
      break;
    case TLSMode::Preferred:
      // Asking for TLS without enforcing it: used when offered.
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case TLSMode::Required:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    // Both verifying modes set the same options. With no tls_ca the library's default for the CA
    // stays in place.
    case TLSMode::VerifyCA:
    case TLSMode::VerifyIdentity:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      if (!cfg.tls_ca.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, cfg.tls_ca.c_str());
      break;
  }
  const char* host = cfg.socket.empty() ? cfg.host.c_str() : nullptr;
  const char* socket = cfg.socket.empty() ? nullptr : cfg.socket.c_str();
  const char* db = cfg.database.empty() ? nullptr : cfg.database.c_str();
  if (mysql_real_connect(m, host, cfg.user.c_str(), cfg.password.c_str(), db,
                         cfg.socket.empty() ? static_cast<unsigned>(cfg.port) : 0, socket, 0) == nullptr) {
    const std::string text = mysql_error(m);
    // If the context ended meanwhile, its error is returned instead of the connect failure it may
    // have caused.
    PLM_TRY(ctx.err());
    return Error("mysql: connect: " + text, ErrConnectionFailed);
  }
  // The library may fall back to a plain connection when the server offers
  // no TLS, even with TLS enforced; a mode that requires it refuses here.
  if (cfg.tls != TLSMode::Disabled && cfg.tls != TLSMode::Preferred && mysql_get_ssl_cipher(m) == nullptr) {
    return Error("mysql: connect: TLS is required but the server did not use it", ErrConnectionFailed);
  }
  // From here on the watch can interrupt calls, so the initial statements below already obey the
  // context.
  impl->watch.set_fd(static_cast<int>(mysql_get_socket(m)));
  if (const char* v = mysql_get_server_info(m)) impl->version = v;
  Conn conn(std::move(impl));
  // A statement that fails ends the connect, and conn's destructor closes the session, so no
  // caller gets a half-prepared connection.
  for (const std::string& sql : cfg.init_statements) PLM_TRY(conn.exec(ctx, sql));
  return conn;
}

Status Conn::exec(const Context& ctx, std::string_view sql) {
  PLM_TRY(impl_->usable());
  // Checked before anything is sent, so a context that has already ended costs no round trip and
  // does not mark the connection broken.
  PLM_TRY(ctx.err());
  Armed a(impl_->watch, ctx);
  if (mysql_real_query(impl_->m, sql.data(), sql.size()) != 0) return impl_->failure(ctx, "mysql: exec");
  // Statements of this kind return no rows; any result is read away.
  do {
    // A null result is ambiguous: with a field count of zero the statement simply had no rows,
    // otherwise reading them failed. Every result has to be taken and freed before
    // mysql_next_result, or the next command would find the connection out of step.
    if (MYSQL_RES* res = mysql_store_result(impl_->m))
      mysql_free_result(res);
    else if (mysql_field_count(impl_->m) != 0)
      return impl_->failure(ctx, "mysql: exec");
  } while (mysql_next_result(impl_->m) == 0);
  // mysql_next_result gives a nonzero value both when no result is left and when a later statement
  // fails; the error number tells the two apart.
  if (mysql_errno(impl_->m) != 0) return impl_->failure(ctx, "mysql: exec");
  return Status();
}

Status Conn::ping(const Context& ctx) {
  PLM_TRY(impl_->usable());
  PLM_TRY(ctx.err());
  Armed a(impl_->watch, ctx);
  if (mysql_ping(impl_->m) != 0) return impl_->failure(ctx, "mysql: ping");
  return Status();
}

void Conn::close() {
  if (impl_) impl_->shut();
}
bool Conn::is_open() const { return impl_ && impl_->m != nullptr && !impl_->broken; }
// Says whether the connection can go to another user: nothing streaming and no open transaction.
// The transaction flag is what the server last reported, so asking costs no round trip.
bool Conn::reusable() const {
  if (!is_open() || impl_->busy) return false;
  unsigned status = 0;
  mariadb_get_infov(impl_->m, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_STATUS_IN_TRANS) == 0;
}
std::string Conn::server_version() const { return impl_ ? impl_->version : std::string(); }

// ---- results ----

// One result column's bound storage.
struct ColumnBuffer {
  // Only the member that `as` selects is bound and read.
  int64_t i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string bytes;
  // Receives the value's full length even when the bound buffer holds less, which is how next()
  // notices a value that was cut off.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  enum class As { Int, Float, Double, Time, Bytes } as = As::Bytes;
};

constexpr unsigned long kInitialBuffer = 256;
constexpr unsigned long kGrownBufferLimit = 64 << 10;

struct Rows::Impl {
  // Points at the heap object, so moving the Conn leaves it valid, but that object must outlive
  // this one.
  Conn::Impl* conn = nullptr;
  std::shared_ptr<void> hold;  // what keeps `conn` alive (a pooled borrow), if any
  Context ctx = Context::background();
  MYSQL_STMT* stmt = nullptr;
  MYSQL_RES* res = nullptr;
  std::vector<Column> cols;
  std::vector<MYSQL_BIND> binds;
  std::vector<ColumnBuffer> bufs;
  bool done = false;
  bool armed = false;

  // Runs while hold still exists, so a borrowed connection is drained before it is given back.
  ~Impl() { (void)finish(); }

  void arm() {
    conn->watch.arm(ctx);
    armed = true;
    conn->busy = true;
  }

  // Ends the stream exactly once; repeated calls do nothing and return success. Unread rows are
  // read and dropped, because the next command would otherwise receive them as its answer, so
  // abandoning a large result costs the time to transfer the rest. On a broken or interrupted
  // connection the reading is skipped.
  Status finish() {
    if (conn == nullptr || done) return Status();
    done = true;
    Status st;
    if (!conn->broken && !conn->watch.fired()) {
      if (stmt != nullptr) {
        int rc = 0;
        while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
        }
        if (rc == 1) st = conn->failure(ctx, "mysql: read rows", stmt);
        mysql_stmt_free_result(stmt);
      } else if (res != nullptr) {
        while (mysql_fetch_row(res) != nullptr) {
        }
        if (mysql_errno(conn->m) != 0) st = conn->failure(ctx, "mysql: read rows");
      }
    } else {
      conn->broken = true;
    }
    // Asked again because the context may have ended during the draining above, which the watch
    // still covers; it is disarmed only afterwards.
    if (conn->watch.fired()) conn->broken = true;
    if (res != nullptr) {
      mysql_free_result(res);
      res = nullptr;
    }
    if (armed) conn->watch.disarm();
    armed = false;
    conn->busy = false;
    return st;
  }

  void rebind() { mysql_stmt_bind_result(stmt, binds.data()); }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
// Assigning over an open result drains the old one through Impl's destructor.
Rows& Rows::operator=(Rows&&) noexcept = default;
// An error while draining is lost here; callers who need it call close() first.
Rows::~Rows() {
  if (impl_) (void)impl_->finish();
}
const std::vector<Column>& Rows::columns() const { return impl_->cols; }
void Rows::keep(std::shared_ptr<void> owner) { impl_->hold = std::move(owner); }
Status Rows::close() {
  if (!impl_) return Status();
  return impl_->finish();
}

namespace {

Column column_of(const MYSQL_FIELD& f) {
  Column c;
  // Copied because the field belongs to the result metadata, which query() frees as soon as the
  // columns are built.
  c.name.assign(f.name, f.name_length);
  c.type = static_cast<int>(f.type);
  c.flags = f.flags;
  c.charset = f.charsetnr;
  c.decimals = f.decimals;
  return c;
}

// The kind by the column's type: a zero value comes without its own.
DateTime datetime_of(const MYSQL_TIME& t, int column_type) {
  DateTime d;
  d.kind = column_type == MYSQL_TYPE_DATE   ? DateTime::Kind::Date
           : column_type == MYSQL_TYPE_TIME ? DateTime::Kind::Time
                                            : DateTime::Kind::DateTime;
  d.negative = t.neg != 0;
  d.year = t.year;
  d.month = t.month;
  d.day = t.day;
  d.hour = t.hour;
  d.minute = t.minute;
  d.second = t.second;
  d.microsecond = t.second_part;
  if (d.kind == DateTime::Kind::Time) {
    // The binary protocol carries days apart from hours.
    d.hour += t.day * 24;
    // A TIME of 34:00:00 arrives as day 1, hour 10, and leaves as hour 34, day 0.
    d.day = 0;
  }
  return d;
}

}  // namespace

// Serves both protocols: a text result has res set and gives each value as a string, whatever the
// column type, while a prepared one is read from the bound buffers. The end of the rows finishes
// the stream, so the connection is free again once this returns false.
Result<bool> Rows::next() {
  Impl& r = *impl_;
  if (r.done) return false;
  if (r.res != nullptr) {
    MYSQL_ROW row = mysql_fetch_row(r.res);
    if (row == nullptr) {
      // A null row means either the end or a failure. The watch is asked too, so an interrupted
      // stream is not taken for a complete one, and the error is built before finish() touches the
      // connection.
      Status st = mysql_errno(r.conn->m) != 0 || r.conn->watch.fired()
                      ? Status(r.conn->failure(r.ctx, "mysql: read rows"))
                      : Status();
      (void)r.finish();
      if (!st.ok()) return st.error();
      return false;
    }
    // The lengths are needed because values may contain NUL bytes.
    const unsigned long* lengths = mysql_fetch_lengths(r.res);
    values_.resize(r.cols.size());
    for (size_t i = 0; i < r.cols.size(); ++i) {
      if (row[i] == nullptr)
        values_[i] = Null{};
      else
        values_[i] = std::string(row[i], lengths[i]);
    }
    return true;
  }
  const int rc = mysql_stmt_fetch(r.stmt);
  if (rc == MYSQL_NO_DATA) {
    PLM_TRY(r.finish());
    return false;
  }
  // MYSQL_DATA_TRUNCATED is let through on purpose: the row is there, and columns that did not fit
  // are fetched again below.
  if (rc == 1) {
    Error err = r.conn->failure(r.ctx, "mysql: read rows", r.stmt);
    (void)r.finish();
    return err;
  }
  values_.resize(r.cols.size());
  bool grew = false;
  for (size_t i = 0; i < r.cols.size(); ++i) {
    ColumnBuffer& b = r.bufs[i];
    if (b.is_null) {
      values_[i] = Null{};
      continue;
    }
    switch (b.as) {
      case ColumnBuffer::As::Int:
        // Integers are bound as 64 bits whatever their width, so only an unsigned BIGINT can
        // exceed int64_t. An unsigned INT of 4294967295 still comes out as int64_t.
        if (r.cols[i].is_unsigned() && r.cols[i].type == MYSQL_TYPE_LONGLONG) {
          values_[i] = static_cast<uint64_t>(b.i);
        } else {
          values_[i] = b.i;
        }
        break;
      case ColumnBuffer::As::Float:
        values_[i] = b.f;
        break;
      case ColumnBuffer::As::Double:
        values_[i] = b.d;
        break;
      case ColumnBuffer::As::Time:
        values_[i] = datetime_of(b.t, r.cols[i].type);
        break;
      case ColumnBuffer::As::Bytes: {
        const unsigned long cap = r.binds[i].buffer_length;
        if (b.length <= cap) {
          // The string of the last row is reused: no allocation per value.
          if (auto* held = std::get_if<std::string>(&values_[i])) {
            held->assign(b.bytes.data(), b.length);
          } else {
            values_[i] = std::string(b.bytes.data(), b.length);
          }
          break;
        }
        // Longer than the bound buffer: fetched for this column alone.
        std::string whole(b.length, '\0');
        MYSQL_BIND one{};
        unsigned long got = 0;
        my_bool one_null = 0;
        one.buffer_type = r.binds[i].buffer_type;
        one.buffer = whole.data();
        one.buffer_length = b.length;
        one.length = &got;
        one.is_null = &one_null;
        if (mysql_stmt_fetch_column(r.stmt, &one, static_cast<unsigned>(i), 0) != 0) {
          Error err = r.conn->failure(r.ctx, "mysql: read column", r.stmt);
          (void)r.finish();
          return err;
        }
        whole.resize(std::min(got, b.length));
        values_[i] = std::move(whole);
        // The buffer grows so that similar values fit next time: a 300-byte value against 256
        // bytes gives max(300, 512) = 512, and a 100000-byte one stops at 65536. Beyond that limit
        // each long value keeps taking the separate fetch, which bounds the memory a column holds.
        if (cap < kGrownBufferLimit) {
          b.bytes.resize(std::min<unsigned long>(std::max(b.length, cap * 2), kGrownBufferLimit));
          r.binds[i].buffer = b.bytes.data();
          r.binds[i].buffer_length = b.bytes.size();
          grew = true;
        }
        break;
      }
    }
  }
  // Resizing may have moved the storage, so the statement must get the new addresses before the
  // next fetch writes to the old ones. One call covers all columns that grew.
  if (grew) r.rebind();
  return true;
}

namespace {

// A result set about to start on `c`, its watch armed for `ctx`.
Result<std::unique_ptr<Rows::Impl>> start_rows(Conn::Impl& c, const Context& ctx) {
  PLM_TRY(c.usable());
  PLM_TRY(ctx.err());
  auto r = std::make_unique<Rows::Impl>();
  r->conn = &c;
  r->ctx = ctx;
  // Sets busy and arms the watch before the query is sent. From here every exit must reach
  // finish(), which Impl's destructor guarantees.
  r->arm();
  return r;
}

}  // namespace

Result<Rows> Conn::text_query(const Context& ctx, std::string_view sql) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<Rows::Impl> r, start_rows(*impl_, ctx));
  if (mysql_real_query(impl_->m, sql.data(), sql.size()) != 0) {
    Error err = impl_->failure(ctx, "mysql: query");
    (void)r->finish();
    return err;
  }
  // Streams rows from the server as they are read instead of storing the whole result in memory,
  // which is why the connection stays busy until finish().
  r->res = mysql_use_result(impl_->m);
  if (r->res == nullptr) {
    // No result but a field count or an error number means failure; neither means the statement
    // returns no rows, and the caller gets an already finished Rows without columns.
    if (mysql_field_count(impl_->m) != 0 || mysql_errno(impl_->m) != 0) {
      Error err = impl_->failure(ctx, "mysql: query");
      (void)r->finish();
      return err;
    }
    (void)r->finish();
    return Rows(std::move(r));
  }
  const unsigned n = mysql_num_fields(r->res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(r->res);
  for (unsigned i = 0; i < n; ++i) r->cols.push_back(column_of(fields[i]));
  return Rows(std::move(r));
}

namespace {

// Returns a handle owned by the cache, so callers must not close it. It leaves usable() to the
// callers, because query() has already marked the connection busy by the time it comes here.
Result<MYSQL_STMT*> prepared(Conn::Impl& c, const Context& ctx, std::string_view sql) {
  auto it = c.stmts.find(std::string(sql));
  if (it != c.stmts.end()) return it->second;
  MYSQL_STMT* st = mysql_stmt_init(c.m);
  if (st == nullptr) return Error("mysql: out of memory");
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    // The error is read from the statement before closing it destroys the text.
    Error err = c.failure(ctx, "mysql: prepare", st);
    mysql_stmt_close(st);
    return err;
  }
  c.stmts.emplace(std::string(sql), st);
  return st;
}

}  // namespace

Status Conn::prepare(const Context& ctx, std::string_view sql) {
  PLM_TRY(impl_->usable());
  PLM_TRY(ctx.err());
  Armed a(impl_->watch, ctx);
  PLM_ASSIGN_OR_RETURN(MYSQL_STMT * st, prepared(*impl_, ctx, sql));
  (void)st;
  return Status();
}

Result<Rows> Conn::query(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<Rows::Impl> r, start_rows(*impl_, ctx));
  // Its argument is evaluated first, so the error is captured before finish() makes further
  // library calls.
  auto fail = [&](Error err) -> Result<Rows> {
    (void)r->finish();
    return err;
  };
  auto st_or = prepared(*impl_, ctx, sql);
  if (!st_or.ok()) return fail(st_or.error());
  MYSQL_STMT* st = *st_or;
  // The library reads as many binds as the statement has parameters, so a shorter list would be
  // read past its end.
  if (mysql_stmt_param_count(st) != params.size()) {
    return fail(errorf("mysql: statement takes %d parameters, %d given", static_cast<int>(mysql_stmt_param_count(st)),
                       static_cast<int>(params.size())));
  }
  // Each bind points into params and in_len, and the library reads them during execute. Both
  // vectors have their final size from the start, so the addresses taken below stay valid.
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> in_len(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = in[i];
    const Value& v = params[i];
    if (std::holds_alternative<Null>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* x = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      // The library only reads parameter buffers; the cast merely satisfies its non-const pointer.
      b.buffer = const_cast<int64_t*>(x);
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (const auto* f = std::get_if<float>(&v)) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = const_cast<float*>(f);
    } else if (const auto* d = std::get_if<double>(&v)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      in_len[i] = s->size();
      b.buffer_length = s->size();
      b.length = &in_len[i];
    } else {
      return fail(Error("mysql: a temporal parameter is not supported"));
    }
  }
  if (!in.empty() && mysql_stmt_bind_param(st, in.data()) != 0) return fail(impl_->failure(ctx, "mysql: bind", st));
  if (mysql_stmt_execute(st) != 0) return fail(impl_->failure(ctx, "mysql: execute", st));
  // Set only after execute has succeeded, so an earlier failure leaves finish() no statement to
  // drain.
  r->stmt = st;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (meta == nullptr) {
    (void)r->finish();
    return Rows(std::move(r));
  }
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) r->cols.push_back(column_of(fields[i]));
  mysql_free_result(meta);
  // Both vectors reach their full size before any address is taken, since the binds point into
  // bufs. They live in the heap-allocated Impl, so moving the Rows does not disturb them.
  r->binds.assign(n, MYSQL_BIND{});
  r->bufs.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = r->binds[i];
    ColumnBuffer& cb = r->bufs[i];
    b.is_null = &cb.is_null;
    b.length = &cb.length;
    b.error = &cb.error;
    switch (r->cols[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        cb.as = ColumnBuffer::As::Int;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &cb.i;
        b.is_unsigned = r->cols[i].is_unsigned() ? 1 : 0;
        break;
      case MYSQL_TYPE_FLOAT:
        cb.as = ColumnBuffer::As::Float;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &cb.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        cb.as = ColumnBuffer::As::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &cb.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        cb.as = ColumnBuffer::As::Time;
        b.buffer_type = static_cast<enum_field_types>(r->cols[i].type);
        b.buffer = &cb.t;
        break;
      // Everything else, DECIMAL, JSON and BIT included, is taken as bytes. 256 bytes suffice for
      // short values, and next() enlarges the buffer when they do not.
      default:
        cb.as = ColumnBuffer::As::Bytes;
        cb.bytes.resize(kInitialBuffer);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = cb.bytes.data();
        b.buffer_length = cb.bytes.size();
        break;
    }
  }
  if (mysql_stmt_bind_result(st, r->binds.data()) != 0) return fail(impl_->failure(ctx, "mysql: bind result", st));
  return Rows(std::move(r));
}

// ---- columns and values ----

std::string Column::type_name() const {
  // Text and binary columns share type codes, and only the character set separates BLOB from TEXT
  // or BINARY from CHAR.
  const bool binary = charset == kBinaryCharset;
  switch (type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_TINY:
      return "TINYINT";
    case MYSQL_TYPE_SHORT:
      return "SMALLINT";
    case MYSQL_TYPE_LONG:
      return "INT";
    case MYSQL_TYPE_INT24:
      return "MEDIUMINT";
    case MYSQL_TYPE_LONGLONG:
      return "BIGINT";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
      return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      // The server sends ENUM and SET columns as strings and marks them by flag, so the flags are
      // checked before the character set.
      if ((flags & ENUM_FLAG) != 0) return "ENUM";
      if ((flags & SET_FLAG) != 0) return "SET";
      return binary ? "BINARY" : "CHAR";
    default:
      return "UNKNOWN";
  }
}

bool Column::is_unsigned() const { return (flags & UNSIGNED_FLAG) != 0; }

// The character set alone does not decide, since numeric and temporal columns also report the
// binary one; they fall to the default. ENUM and SET stay text even with a binary collation.
bool Column::is_binary() const {
  switch (type) {
    case MYSQL_TYPE_GEOMETRY:
      return true;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return charset == kBinaryCharset;
    case MYSQL_TYPE_STRING:
      return charset == kBinaryCharset && (flags & (ENUM_FLAG | SET_FLAG)) == 0;
    default:
      return false;
  }
}

// Further rows are drained and ignored. The values are copied out before the close, and an error
// while draining replaces them, so a result means the whole stream was read.
Result<std::vector<Value>> scan_first(Rows& rows) {
  PLM_ASSIGN_OR_RETURN(bool more, rows.next());
  if (!more) return Error(ErrNoRows);
  std::vector<Value> out = rows.values();
  PLM_TRY(rows.close());
  return out;
}

// A Null gives the same empty text as an empty string, so callers who must tell them apart look at
// the variant. Floating-point values carry six decimals: 87.5 becomes "87.500000", unlike the
// shortest form in the JSON writer.
std::string value_text(const Value& v) {
  struct V {
    std::string operator()(const Null&) const { return {}; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(float x) const { return std::to_string(x); }
    std::string operator()(double x) const { return std::to_string(x); }
    std::string operator()(const DateTime&) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, v);
}

}  // namespace pellomar::platform::mysql
