/*
 * Splits a request-target in one pass of narrowing steps: bytes are checked first, then "*" is
 * handled, the fragment cut, the scheme and host taken off, and what remains is divided at the
 * first "?". The order matters, as each step assumes the earlier ones are done.
 */
#include "internal/platform/http/request_target.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::platform::http {

namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<RequestTarget> parse_request_target(std::string_view method, std::string_view target) {
  for (char c : target) {
    // Without the cast, a signed char such as 0xc3 would be negative and fail the <= 0x20 test.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return errorf("http: invalid byte in request target");
  }
  RequestTarget out;
  if (target == "*") {
    if (method != "OPTIONS") return errorf("http: request target \"*\" is only for OPTIONS");
    out.asterisk = true;
    out.raw_path = out.path = "/";
    return out;
  }
  // Cutting before the search for "?" makes "/p#f?q" the path "/p" with no query.
  target = target.substr(0, target.find('#'));
  if (target.empty()) return errorf("http: empty request target");
  if (target.front() != '/') {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || !valid_scheme(target.substr(0, scheme))) {
      return errorf("http: request target is neither a path nor an absolute URL");
    }
    std::string_view rest = target.substr(scheme + 3);
    const size_t end = rest.find_first_of("/?");
    if (end == 0 || rest.empty()) return errorf("http: absolute request target without a host");
    out.host = std::string(rest.substr(0, end));
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const size_t q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  if (out.raw_path.empty()) out.raw_path = "/";
  if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));
  PLM_ASSIGN_OR_RETURN(out.path, path_unescape(out.raw_path));
  return out;
}

}  // namespace pellomar::platform::http
