// Errors of the PostgreSQL layer.
//
// A server error (the server answered with an ErrorResponse) is an Error
// whose text reads "ERROR: <message> (SQLSTATE 23505)" and which carries a
// PgError detail with every field the server sent:
//
//     if (sqlstate(err) == "23505") ...          // unique_violation
//     if (const auto* pe = as<PgError>(err)) pe->constraint_name ...
//
// A failure to reach the server, or the loss of the connection while it was
// in use, carries a ConnectionError detail instead (or besides, when the
// server said goodbye with a FATAL error first), so a caller can tell
// "database unreachable" from "the database refused the statement" with
// is_connection_error(). When a context ends a statement, the error's cause
// is base's ErrCanceled or ErrDeadlineExceeded.
//
// Codes (base's code(err)) are given where the server's answer means one
// thing only: a unique violation (23505) is ErrUniqueViolation, "already
// exists"; a connection failure is ErrConnectionFailed, "unavailable"; a
// statement or connect ended by the context's deadline is "deadline
// exceeded" (its cancel "canceled"). Other SQLSTATEs carry no code: 57014
// alone, for one, may also be an operator's cancel or statement_timeout.
//
// Everything here is immutable and safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::pg {

inline constexpr Sentinel ErrNoRows{"no rows in result set"};
inline constexpr Sentinel ErrPoolClosed{"pg: pool closed"};
inline constexpr Sentinel ErrConnClosed{"pg: connection closed"};
inline constexpr Sentinel ErrTxDone{"pg: transaction already committed or rolled back"};
// COMMIT of a transaction that had already failed: the server rolled it back.
inline constexpr Sentinel ErrTxRolledBack{"pg: transaction rolled back by the server"};
// A server error with SQLSTATE 23505; its text is the server's.
inline constexpr Sentinel ErrUniqueViolation{"pg: unique violation", Code::AlreadyExists};
// The server could not be reached or the connection broke; the text says how.
inline constexpr Sentinel ErrConnectionFailed{"pg: connection failed", Code::Unavailable};

// The fields of a server's ErrorResponse. Positions are 1-based character
// offsets into the statement text as sent (for a batch: into the whole
// batch), 0 when the server sent none.
class PgError final : public ErrorDetail {
 public:
  std::string severity;  // "ERROR", "FATAL", "PANIC" (never localised)
  std::string sqlstate;  // five characters, "23505"
  std::string message;   // the primary message
  std::string detail;
  std::string hint;
  int position = 0;
  int internal_position = 0;
  std::string internal_query;
  std::string where;
  std::string schema_name;
  std::string table_name;
  std::string column_name;
  std::string datatype_name;
  std::string constraint_name;
};

class ConnectionError final : public ErrorDetail {};

// The SQLSTATE of a server error anywhere in err's chain, "" otherwise.
std::string sqlstate(const Error& err);
// True when err says the server could not be reached or the connection broke.
bool is_connection_error(const Error& err);

// 1-based line and column of the 1-based character `position` in `sql`
// (UTF-8), as the server counts characters; {0, 0} when position is 0 or
// past the end.
std::pair<int, int> position_line_column(std::string_view sql, int position);

}  // namespace pellomar::platform::pg
