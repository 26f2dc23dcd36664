// Helpers shared by the .cpp files of this directory; not part of the API.
// Includes libpq, so no header outside this directory may include it.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::pg::detail {

// The error of a PGRES_FATAL_ERROR result: a server error with PgError, or
// libpq's own (then a connection error when the connection is gone).
Error result_error(const PGresult* res, const PGconn* conn);
// A connection error with `text`.
Error connection_error(std::string text);
// Marks err (keeping its text and details) as a connection error too.
Error mark_connection_error(const Error& err);
// libpq's message for the connection, on one line.
std::string conn_message(const PGconn* conn);
// A libpq message on one line, without the trailing newline.
std::string one_line(std::string_view text);

}  // namespace pellomar::platform::pg::detail
