// Cookies: the Set-Cookie header an answer carries and the Cookie header a
// request brings.
//
// cookie_header_value() refuses what a browser would misread instead of
// silently dropping bytes: a name outside the token alphabet, a value with
// control bytes, '"', ';' or '\\', a path with ';' or control bytes, a domain
// that is no host name. Values holding a blank or a comma are sent quoted.
// max_age > 0 sends "Max-Age=N", max_age < 0 sends "Max-Age=0" (delete now),
// 0 sends none (a session cookie unless expires is set).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::http {

class ResponseWriter;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int max_age = 0;
  TimePoint expires = base::kZeroTime;  // kZeroTime: not sent
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::Default;
};

bool valid_cookie_name(std::string_view name);
bool valid_cookie_value(std::string_view value);

// The text of a Set-Cookie header for `c`.
Result<std::string> cookie_header_value(const Cookie& c);
// Adds a Set-Cookie header to `w`; fails (adding nothing) on an invalid
// cookie.
Status set_cookie(ResponseWriter& w, const Cookie& c);

// The name=value pairs of Cookie headers, in order; malformed pairs are
// skipped, quoted values unquoted.
std::vector<std::pair<std::string, std::string>> parse_cookies(const std::vector<std::string_view>& header_values);

// "Mon, 02 Jan 2006 15:04:05 GMT" (the HTTP date form).
std::string http_date(TimePoint t);

}  // namespace pellomar::platform::http
