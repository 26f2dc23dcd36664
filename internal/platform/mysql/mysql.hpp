// A thin layer over MariaDB Connector/C for MySQL and MariaDB servers:
// connections, statements with bound parameters, unbuffered results read
// row by row, read-only transactions and a small pool.
//
// Every blocking call takes a Context. While a call (or a result set that
// is still streaming) runs, a watch is armed on the connection: when the
// context is cancelled, or its deadline passes, the connection's socket is
// shut down, the blocked read or write returns, the call fails with the
// context's error as cause and the connection is marked broken (a pool
// closes it instead of reusing it). The connect step itself is bounded by
// the smaller of the connect timeout and the context's remaining time.
//
// Values of a prepared statement's result arrive typed (Value): integers,
// FLOAT as a 32-bit and DOUBLE as a 64-bit float, temporal values as
// fields, everything else as the column's bytes with its type and
// character set in Column. A long value is fetched per column, whatever
// its length, so memory holds one row. Text-protocol results (exec_query)
// give every value as bytes.
//
// Thread safety: a Conn, Rows and Tx are used by one thread at a time; only
// the context of a running call may be cancelled from another thread. The
// Pool is safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::mysql {

inline constexpr Sentinel ErrNoRows{"sql: no rows in result set"};
inline constexpr Sentinel ErrConnClosed{"mysql: connection closed"};
inline constexpr Sentinel ErrPoolClosed{"mysql: pool closed"};
inline constexpr Sentinel ErrConnectionFailed{"mysql: connection failed", Code::Unavailable};

// The server's error number and SQLSTATE, carried by every server error.
class ServerError final : public ErrorDetail {
 public:
  unsigned number = 0;
  std::string sqlstate;
};

enum class TLSMode {
  Disabled,        // never TLS
  Preferred,       // TLS when the server offers it, certificate unchecked
  Required,        // TLS or no connection, certificate unchecked
  VerifyCA,        // TLS with the certificate chain checked
  VerifyIdentity,  // the chain and the host name checked
};

struct ConnConfig {
  std::string host;  // TCP unless `socket` is set
  int port = 3306;
  std::string socket;  // Unix socket path; when set, host and port are unused
  std::string user;
  std::string password;
  std::string database;  // none when empty
  std::string charset = "utf8mb4";
  TLSMode tls = TLSMode::Disabled;
  std::string tls_ca;  // CA file for the verifying modes; the system store when empty
  base::Duration connect_timeout = base::seconds(30);
  base::Duration read_timeout = base::seconds(300);
  base::Duration write_timeout = base::seconds(300);
  unsigned long max_allowed_packet = 64UL << 20;
  // Run (text protocol) on every new connection, in order.
  std::vector<std::string> init_statements;
};

// A temporal value as the server sends it.
struct DateTime {
  enum class Kind { Date, DateTime, Time };
  Kind kind = Kind::DateTime;
  bool negative = false;  // TIME only
  unsigned year = 0, month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0;  // hour up to 838 for TIME
  unsigned long microsecond = 0;
  bool operator==(const DateTime&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

// One value of a result row, or one parameter. std::string holds bytes.
using Value = std::variant<Null, int64_t, uint64_t, float, double, DateTime, std::string>;

inline constexpr unsigned kBinaryCharset = 63;
inline constexpr unsigned kUtf8mb4Charset = 45;

// The protocol's column types that callers name (enum_field_types).
namespace field_type {
inline constexpr int Long = 3;
inline constexpr int Bit = 16;
inline constexpr int NewDecimal = 246;
inline constexpr int Blob = 252;
inline constexpr int VarString = 253;
inline constexpr int String = 254;
}  // namespace field_type

struct Column {
  std::string name;
  int type = 0;  // enum_field_types
  unsigned flags = 0;
  unsigned charset = 0;  // collation number; kBinaryCharset for binary data
  unsigned decimals = 0;
  // The server's type name, upper-case ("INT", "DECIMAL", "VARCHAR", ...).
  std::string type_name() const;
  bool is_unsigned() const;
  // BINARY, VARBINARY, the BLOB types and spatial types.
  bool is_binary() const;
};

class Conn;

// The rows of one statement, read as they arrive. Closing (or destroying)
// a result that was not read to its end reads the rest away; when the
// context ended the connection is broken instead.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // The next row; false at the end. An error ends the result.
  Result<bool> next();
  const std::vector<Value>& values() const { return values_; }
  const std::vector<Column>& columns() const;
  Status close();

  struct Impl;

 private:
  friend class Conn;
  friend class Pool;
  explicit Rows(std::unique_ptr<Impl> impl);
  // Keeps `owner` (the borrow of the connection) until the rows end.
  void keep(std::shared_ptr<void> owner);
  std::unique_ptr<Impl> impl_;
  std::vector<Value> values_;
};

class Conn {
 public:
  static Result<Conn> connect(const Context& ctx, const ConnConfig& config);

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Statements without parameters or results (SET, START TRANSACTION ...).
  Status exec(const Context& ctx, std::string_view sql);
  // A statement through the text protocol; every value arrives as bytes.
  Result<Rows> text_query(const Context& ctx, std::string_view sql);
  // A server-side prepared statement with bound parameters. The statement
  // is prepared once per connection and text (kept until the connection
  // closes) and its rows stream unbuffered. The Rows must end before the
  // next statement on this connection.
  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> params = {});
  // Prepares `sql` without running it (a parse error shows here).
  Status prepare(const Context& ctx, std::string_view sql);
  Status ping(const Context& ctx);

  void close();
  bool is_open() const;
  // Open, not broken and not inside a transaction.
  bool reusable() const;
  std::string server_version() const;

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PoolOptions {
  int max_open = 10;
  int max_idle = 5;
  base::Duration max_lifetime = base::kMinute * 30;
};

class Pool;

// A borrowed connection, given back when it goes out of scope.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn() { release(); }
  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void release();

  struct State;

 private:
  friend class Pool;
  std::shared_ptr<State> pool_;
  std::unique_ptr<Conn> conn_;
  std::chrono::steady_clock::time_point born_{};
};

enum class Isolation { RepeatableRead, ReadCommitted, Serializable };

struct TxOptions {
  Isolation isolation = Isolation::RepeatableRead;
  bool read_only = false;
  // START TRANSACTION WITH CONSISTENT SNAPSHOT: the snapshot is taken at
  // once, not at the first read.
  bool consistent_snapshot = false;
};

// A transaction on one borrowed connection. Destroying it without commit
// rolls it back (or discards the connection when that fails).
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx();
  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> params = {});
  Status exec(const Context& ctx, std::string_view sql);
  Status commit(const Context& ctx);
  Status rollback(const Context& ctx);

 private:
  friend class Pool;
  explicit Tx(PooledConn c) : conn_(std::move(c)) {}
  Status end(const Context& ctx, std::string_view sql);
  PooledConn conn_;
  bool done_ = false;
};

// A handle: copies share one pool. Connections are made when first needed.
class Pool {
 public:
  Pool() = default;
  static Pool open(const ConnConfig& config, const PoolOptions& options = {});

  Result<PooledConn> acquire(const Context& ctx);
  // A statement on a borrowed connection; the Rows hold the connection
  // until they are closed.
  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> params = {});
  Result<Rows> text_query(const Context& ctx, std::string_view sql);
  Status prepare(const Context& ctx, std::string_view sql);
  Status ping(const Context& ctx);
  Result<Tx> begin(const Context& ctx, const TxOptions& options);
  // Closes the idle connections and refuses new borrows.
  Status close();

  struct Stats {
    int open = 0;
    int idle = 0;
  };
  Stats stats() const;

 private:
  std::shared_ptr<PooledConn::State> state_;
};

// The first row's values, or ErrNoRows.
Result<std::vector<Value>> scan_first(Rows& rows);
// A value as text: bytes as they are, numbers in decimal, NULL as empty.
std::string value_text(const Value& v);

}  // namespace pellomar::platform::mysql
