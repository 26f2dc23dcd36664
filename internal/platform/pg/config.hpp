// Connection strings and the settings of a connection.
//
// A connection string is either a URL (postgres://user:pw@host:port/db?k=v,
// scheme "postgres" or "postgresql") or libpq's key/value form
// ("host=... dbname=..."). parse_url checks one without connecting: it
// rejects what libpq cannot parse and values that could never work (a
// non-numeric port, an unknown sslmode), so a start-up can refuse a broken
// setting at once while the server itself may still be down.
//
// ConnConfig is an immutable value, safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::pg {

class ConnConfig {
 public:
  // The keyword/value pairs that the string sets (libpq's defaults and the
  // PG* environment variables are applied when connecting, not here).
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  // The value of `keyword`, "" when the string does not set it.
  std::string get(std::string_view keyword) const;

 private:
  friend Result<ConnConfig> parse_url(std::string_view conninfo);
  std::vector<std::pair<std::string, std::string>> params_;
};

// Parses a connection string of either form. The error text never repeats
// the string (it may hold a password).
Result<ConnConfig> parse_url(std::string_view conninfo);

struct ConnOptions {
  // Bound on establishing a connection, on top of the caller's context. A
  // shorter connect_timeout in the connection string wins.
  Duration connect_timeout = base::seconds(10);

  // TCP keepalives on both ends: libpq probes the server, and the session's
  // tcp_keepalives_* settings make the server probe us, so a peer that
  // vanishes without closing (a dead host, a cut network) is noticed after
  // about idle + interval * count, and a session that held advisory locks
  // loses them then. Zero leaves the operating system's default.
  Duration keepalive_idle{0};
  Duration keepalive_interval{0};
  int keepalive_count = 0;

  // After a context ends a statement, the server is sent a cancel request
  // and given this long to stop; a connection whose server does not answer
  // within it is closed.
  Duration cancel_grace = base::seconds(5);
};

}  // namespace pellomar::platform::pg
