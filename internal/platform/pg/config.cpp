/*
 * Turns a connection string into a ConnConfig without contacting a server. libpq does the parsing,
 * and parse_url copies out the values it set, then checks the port, sslmode and numeric settings
 * itself. Parse errors from libpq have quoted values masked before they are returned.
 */
#include "internal/platform/pg/config.hpp"

#include <charconv>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/internal.hpp"

namespace pellomar::platform::pg {

// An unset keyword and one set to nothing both give an empty string, which is why the checks in
// parse_url skip empty values.
std::string ConnConfig::get(std::string_view keyword) const {
  for (const auto& [k, v] : params_) {
    if (k == keyword) return v;
  }
  return std::string();
}

namespace {

bool is_uint(std::string_view s) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so 10s fails, as do a minus sign and a number too large for
  // the type.
  return ec == std::errc() && p == s.data() + s.size();
}

// Ports are a comma-separated list (one per host); each empty or a number.
bool valid_ports(std::string_view s) {
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    const std::string_view one = s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
    if (!one.empty()) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(one.data(), one.data() + one.size(), v);
      // Each entry is checked alone: 5432,,5433 passes with its empty middle entry, while
      // 5432,70000 fails on the second.
      if (ec != std::errc() || p != one.data() + one.size() || v == 0 || v > 65535) return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// libpq quotes the part of the string it stumbled over, which may be a
// password or a whole URL with one in it. Quoted keywords stay (they say
// what is wrong); anything else quoted is left out.
std::string without_quoted_values(std::string_view msg) {
  std::string out;
  size_t i = 0;
  while (i < msg.size()) {
    const size_t open = msg.find('"', i);
    if (open == std::string_view::npos) break;
    const size_t close = msg.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inner = msg.substr(open + 1, close - open - 1);
    // Empty quotes do not count as a keyword. A single character outside letters, digits,
    // underscore and equals sign, such as the colon in a URL, is enough to have the quoted part
    // replaced.
    bool keyword = !inner.empty();
    for (char c : inner) {
      keyword = keyword &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=');
    }
    out.append(msg.substr(i, open - i));
    out.append(keyword ? msg.substr(open, close - open + 1) : std::string_view("\"...\""));
    i = close + 1;
  }
  out.append(msg.substr(i));
  return out;
}

}  // namespace

Result<ConnConfig> parse_url(std::string_view conninfo) {
  if (conninfo.empty()) return Error("pg: empty connection string");
  // libpq reads up to the first NUL, so anything after one would be ignored without notice.
  if (conninfo.find('\0') != std::string_view::npos) {
    return Error("pg: invalid connection string: it contains a NUL byte");
  }
  const std::string text(conninfo);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &errmsg);
  if (opts == nullptr) {
    // The message is copied before it is freed below; libpq leaves it null when it ran out of
    // memory.
    std::string why = errmsg != nullptr ? without_quoted_values(detail::one_line(errmsg)) : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Error("pg: invalid connection string: " + why);
  }
  ConnConfig cfg;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists every keyword it knows, with a null value for those the string does not set.
    if (o->val != nullptr) cfg.params_.emplace_back(o->keyword, o->val);
  }
  // The pairs hold their own copies, so the array can go before the checks that may return early.
  PQconninfoFree(opts);

  const std::string port = cfg.get("port");
  if (!port.empty() && !valid_ports(port)) {
    return Error("pg: invalid connection string: invalid port number");
  }
  const std::string sslmode = cfg.get("sslmode");
  if (!sslmode.empty() && sslmode != "disable" && sslmode != "allow" && sslmode != "prefer" && sslmode != "require" &&
      sslmode != "verify-ca" && sslmode != "verify-full") {
    return Error(base::strf("pg: invalid connection string: invalid sslmode %q", sslmode));
  }
  for (const char* key :
       {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count"}) {
    const std::string v = cfg.get(key);
    if (!v.empty() && !is_uint(v)) {
      return Error(base::strf("pg: invalid connection string: %s must be a whole number", key));
    }
  }
  return cfg;
}

}  // namespace pellomar::platform::pg
