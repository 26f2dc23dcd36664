// Conn: one connection to a PostgreSQL server.
//
// Every call takes a Context. Waiting (for the connection, for a result,
// for room to send) goes through poll(2) bounded by the context; when the
// context is cancelled or its deadline passes during a statement, the
// server is sent a cancel request and given ConnOptions::cancel_grace to
// stop, and the call returns an error whose cause is ErrCanceled or
// ErrDeadlineExceeded. A statement that completed before the cancel took
// effect returns its result. A connection whose server does not stop in
// time is closed.
//
//   exec(ctx, sql)              parameterless text, several statements
//                               allowed; they run as one implicit
//                               transaction (all or nothing) unless the text
//                               itself holds BEGIN/COMMIT
//   query(ctx, sql, args...)    one statement with bound parameters $1..$n
//   exec_params(...)            the same, giving the number of rows affected
//   query_value<T>(...)         column 0 of the first row, or ErrNoRows
//   query_prepared(...)         as query, the statement prepared on the
//                               session once and reused after
//   prepare(ctx, name, sql), query_named_params(ctx, name, params)
//                               the same under a name the caller chooses
//   query_each(ctx, sql, params, fn)
//                               one statement whose rows reach `fn` one at
//                               a time as they arrive, never all at once
//   copy_rows(ctx, sql, fn)     the same for the rows of a binary COPY TO,
//                               which the server sends with less work
//
// Two steps are not bounded by the context: resolving a host name (use an
// address, or a local resolver, where that matters) and the cancel request
// itself, a short second connection to the same server.
//
// Each connection's session runs with DateStyle ISO, TimeZone UTC,
// client_encoding UTF8 and bytea_output hex, which Rows relies on. Server
// notices are dropped.
//
// Thread safety: a Conn is used by one thread at a time. Only the context
// passed to a running call may be cancelled from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/config.hpp"
#include "internal/platform/pg/copy_row.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::platform::pg {

enum class TxStatus { Idle, Active, InTransaction, Failed, Unknown };

class Conn {
 public:
  static Result<Conn> connect(const Context& ctx, std::string_view conninfo, const ConnOptions& options = {});
  static Result<Conn> connect(const Context& ctx, const ConnConfig& config, const ConnOptions& options = {});

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Runs a batch of statements without parameters; the number of rows the
  // last one affected.
  Result<int64_t> exec(const Context& ctx, std::string_view sql);

  // Runs one statement with the given parameters.
  Result<Rows> query_params(const Context& ctx, std::string_view sql, std::span<const Param> params);

  template <class... A>
  Result<Rows> query(const Context& ctx, std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return query_params(ctx, sql, {});
    } else {
      const Param params[] = {to_param(args)...};
      return query_params(ctx, sql, params);
    }
  }

  // As query_params, but the server parses and plans the statement once
  // per session: the first call prepares it (under a name of this
  // connection, one per statement text and set of declared parameter
  // types), later calls only execute it. For the few statements of a hot
  // path, whose text is constant; at most kMaxPrepared per session, beyond
  // that they run as query_params does. A prepared statement the server no
  // longer knows (DEALLOCATE) or whose result shape a schema change altered
  // is prepared afresh, outside a transaction transparently.
  Result<Rows> query_prepared_params(const Context& ctx, std::string_view sql, std::span<const Param> params);
  static constexpr size_t kMaxPrepared = 64;

  template <class... A>
  Result<Rows> query_prepared(const Context& ctx, std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return query_prepared_params(ctx, sql, {});
    } else {
      const Param params[] = {to_param(args)...};
      return query_prepared_params(ctx, sql, params);
    }
  }

  // Statements under names of the caller's choosing, for a caller that
  // keeps its own record of what it prepared on this session (the native
  // dump's catalogue reads). The parameter types are the server's
  // inference from the text. A name prepared twice fails with the server's
  // error (SQLSTATE 42P05); the session keeps it until it ends.
  Status prepare(const Context& ctx, std::string_view name, std::string_view sql);
  Result<Rows> query_named_params(const Context& ctx, std::string_view name, std::span<const Param> params);

  template <class... A>
  Result<int64_t> exec_params(const Context& ctx, std::string_view sql, const A&... args) {
    PLM_ASSIGN_OR_RETURN(Rows rows, query(ctx, sql, args...));
    return rows.affected();
  }

  template <class T, class... A>
  Result<T> query_value(const Context& ctx, std::string_view sql, const A&... args) {
    PLM_ASSIGN_OR_RETURN(Rows rows, query(ctx, sql, args...));
    return scan_one<T>(rows);
  }

  // Runs one statement with the given parameters and hands its rows to `fn`
  // one by one as the server sends them, so that memory holds one row
  // however many there are, and the server produces the next rows while
  // `fn` works on the last. `fn` returns false to stop: the statement is
  // then still sending, so the connection is closed (the server rolls back
  // a surrounding transaction; a pool replaces the connection). Returns the
  // number of rows handed to `fn`.
  Result<int64_t> query_each(const Context& ctx, std::string_view sql, std::span<const Param> params,
                             const std::function<bool(const Row&)>& fn, ResultFormat format = ResultFormat::Text);

  // A round trip to the server.
  Status ping(const Context& ctx);

  // Commands sent on this session so far (statements, preparations and
  // executions of prepared ones; a COPY counts once), for measuring how
  // many round trips a piece of work costs.
  uint64_t commands_sent() const;

  // COPY ... FROM STDIN, fed from `in` until it ends; the rows copied. When
  // `in` fails or the context ends, the COPY is aborted on the server
  // (nothing of it remains) and that error is returned.
  Result<int64_t> copy_from(const Context& ctx, std::string_view sql, Reader& in);
  // COPY ... TO STDOUT, written to `out` as it arrives (out is not closed);
  // the rows copied.
  Result<int64_t> copy_to(const Context& ctx, std::string_view sql, Writer& out);

  // COPY ... TO STDOUT (FORMAT binary), each row handed to `fn` as it
  // arrives (see copy_row.hpp), so that memory holds one row however many
  // there are. `fn` returns false to stop; as with query_each the COPY is
  // then still sending, so the connection is closed. A COPY in another
  // format, or bytes that are no binary COPY row, end the COPY with an
  // error and close the connection too. Returns the rows handed to `fn`.
  // COPY takes no parameters: a value the statement needs is set in the
  // transaction first (set_config(name, $1, true)) and read back there
  // with current_setting(name).
  Result<int64_t> copy_rows(const Context& ctx, std::string_view sql, const std::function<bool(const CopyRow&)>& fn);

  // Closes the connection; later calls fail with ErrConnClosed.
  void close();

  // False once closed or once the connection broke.
  bool is_open() const;
  // Whether the connection is still usable: open, and no sign from the
  // socket that the server went away (reads what is pending, without a
  // round trip).
  bool check_alive();
  TxStatus tx_status() const;
  // True once a cancel request was sent on this connection. A pool does
  // not reuse such a connection: a late cancel could hit the next statement.
  bool cancel_sent() const;
  int backend_pid() const;
  // e.g. 150004 for 15.4.
  int server_version() const;

  struct Impl;  // defined in conn.cpp

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomar::platform::pg
