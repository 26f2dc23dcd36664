/*
 * Turns libpq failures into Error values that carry typed details. result_error separates what the
 * server reported from what libpq made up itself, by whether the result has an SQLSTATE; the first
 * gets a PgError, the second a ConnectionError if the connection is gone. Callers then query the
 * error with sqlstate and is_connection_error, which look for those details. The functions share
 * no state.
 */
#include "internal/platform/pg/error.hpp"

#include <charconv>
#include <memory>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/internal.hpp"

namespace pellomar::platform::pg {

std::string sqlstate(const Error& err) {
  const auto* pe = as<PgError>(err);
  return pe == nullptr ? std::string() : pe->sqlstate;
}

bool is_connection_error(const Error& err) { return as<ConnectionError>(err) != nullptr; }

std::pair<int, int> position_line_column(std::string_view sql, int position) {
  // Characters are counted from 1, continuation bytes not at all: in "é\nx" position 3 is the x
  // and gives {2, 1}, though it is the fourth byte. A position just past the last character
  // matches nothing and gives {0, 0}.
  if (position <= 0) return {0, 0};
  int line = 1, col = 1, chars = 1;
  for (size_t i = 0; i < sql.size(); ++i) {
    const auto c = static_cast<unsigned char>(sql[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of a UTF-8 character
    if (chars == position) return {line, col};
    ++chars;
    if (c == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {0, 0};
}

namespace detail {

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    // The blank is written only when another character follows, so leading and trailing breaks
    // vanish: "a\r\n\tb\n" becomes "a b".
    if (space && !out.empty() && out.back() != ' ') out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string conn_message(const PGconn* conn) {
  // libpq hands out a null PGconn only when it could not allocate one.
  if (conn == nullptr) return "out of memory";
  std::string msg = one_line(PQerrorMessage(conn));
  return msg.empty() ? "unknown libpq failure" : msg;
}

Error connection_error(std::string text) {
  return Error(std::move(text), ErrConnectionFailed).with_detail(std::make_shared<ConnectionError>());
}

Error mark_connection_error(const Error& err) {
  // Already marked errors come back unchanged, so marking twice adds no second layer.
  if (is_connection_error(err)) return err;
  // A cause that already has a code (the context's deadline) says better
  // why the connection is gone than "unavailable" would.
  Error marked = base::code(err) == Code::None ? Error::wrap(err.message(), err, ErrConnectionFailed)
                                               : Error::wrap(err.message(), err);
  return marked.with_detail(std::make_shared<ConnectionError>());
}

namespace {

std::string field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v == nullptr ? std::string() : std::string(v);
}

int int_field(const PGresult* res, int code) {
  const std::string v = field(res, code);
  // Stays 0 when the field is absent or is not a number that fits, which is the "none sent" value
  // of the positions.
  int n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

}  // namespace

Error result_error(const PGresult* res, const PGconn* conn) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (state == nullptr) {
    // Made up by libpq itself: a lost connection, a protocol failure.
    std::string text = one_line(PQresultErrorMessage(res));
    if (text.empty() && conn != nullptr) text = conn_message(conn);
    text = "pg: " + text;
    // With no connection to ask, the failure counts as a lost connection.
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) return connection_error(std::move(text));
    return Error(std::move(text));
  }
  auto pe = std::make_shared<PgError>();
  pe->severity = field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  // A server may leave out the non-localised severity; the localised one is then better than none.
  if (pe->severity.empty()) pe->severity = field(res, PG_DIAG_SEVERITY);
  pe->sqlstate = state;
  pe->message = field(res, PG_DIAG_MESSAGE_PRIMARY);
  pe->detail = field(res, PG_DIAG_MESSAGE_DETAIL);
  pe->hint = field(res, PG_DIAG_MESSAGE_HINT);
  pe->position = int_field(res, PG_DIAG_STATEMENT_POSITION);
  pe->internal_position = int_field(res, PG_DIAG_INTERNAL_POSITION);
  pe->internal_query = field(res, PG_DIAG_INTERNAL_QUERY);
  pe->where = field(res, PG_DIAG_CONTEXT);
  pe->schema_name = field(res, PG_DIAG_SCHEMA_NAME);
  pe->table_name = field(res, PG_DIAG_TABLE_NAME);
  pe->column_name = field(res, PG_DIAG_COLUMN_NAME);
  pe->datatype_name = field(res, PG_DIAG_DATATYPE_NAME);
  pe->constraint_name = field(res, PG_DIAG_CONSTRAINT_NAME);
  std::string text = base::strf("%s: %s (SQLSTATE %s)", pe->severity, pe->message, pe->sqlstate);
  // The text is built before pe is moved away. Only 23505 gets a sentinel as its cause; other
  // states are told apart through the PgError.
  if (pe->sqlstate == "23505") return Error(std::move(text), ErrUniqueViolation).with_detail(std::move(pe));
  return Error(std::move(text)).with_detail(std::move(pe));
}

}  // namespace detail
}  // namespace pellomar::platform::pg
