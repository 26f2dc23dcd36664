/*
 * Checks and formats outgoing cookies and splits incoming ones. Both directions share the name and
 * value checks but treat a failure differently: cookie_header_value() stops with an error at the
 * first bad field, so set_cookie() adds no header, while parse_cookies() drops the bad pair and
 * goes on. Path and domain are checked only on the way out. http_date() serves the Expires
 * attribute and also the Date header of answers.
 */
#include "internal/platform/http/cookie.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::platform::http {

namespace {

// Blank and comma pass here because cookie_header_value() puts quotes around a value that holds
// them.
bool valid_value_byte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool valid_path(std::string_view p) {
  for (char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == ';') return false;
  }
  return true;
}

bool valid_domain(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 253) return false;
  // Starting as if a dot had just been read makes the first label obey the same rules as later
  // ones: it can't begin with a dot, '-' or '_'. In "a..b" the second dot finds last == '.' and
  // fails.
  char last = '.';
  size_t label_len = 0;
  bool has_letter = false;
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      has_letter = true;
      ++label_len;
    } else if (c >= '0' && c <= '9') {
      ++label_len;
    } else if (c == '-' || c == '_') {
      if (last == '.') return false;
      if (c == '_') has_letter = true;
      ++label_len;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label_len > 63) return false;
      label_len = 0;
    } else if (c == ':') {
      // An IPv6 literal is no cookie domain.
      return false;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot behind it to trigger the checks in the loop, so they are repeated
  // here.
  if (last == '-' || label_len > 63) return false;
  // Either a host name with a letter somewhere, or a dotted IPv4 address.
  return has_letter || std::count(d.begin(), d.end(), '.') == 3;
}

}  // namespace

bool valid_cookie_name(std::string_view name) { return valid_header_name(name); }

bool valid_cookie_value(std::string_view value) {
  for (char c : value) {
    if (!valid_value_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string http_date(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so half a second before the epoch becomes -1, not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<std::string> cookie_header_value(const Cookie& c) {
  if (!valid_cookie_name(c.name)) return errorf("http: invalid cookie name %q", c.name);
  if (!valid_cookie_value(c.value)) return errorf("http: invalid value for cookie %q", c.name);
  if (!valid_path(c.path)) return errorf("http: invalid path for cookie %q", c.name);
  if (!c.domain.empty() && !valid_domain(c.domain)) {
    return errorf("http: invalid domain %q for cookie %q", c.domain, c.name);
  }
  std::string out = c.name;
  out.push_back('=');
  const bool quote = c.value.find_first_of(" ,") != std::string::npos;
  if (quote) out.push_back('"');
  out += c.value;
  if (quote) out.push_back('"');
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) {
    out += "; Domain=";
    // The domain is sent without its leading dot, the same form valid_domain() judged:
    // ".example.org" goes out as "example.org".
    out += c.domain.front() == '.' ? c.domain.substr(1) : c.domain;
  }
  if (c.expires != base::kZeroTime) out += "; Expires=" + http_date(c.expires);
  if (c.max_age > 0) {
    out += strf("; Max-Age=%d", c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::Default:
      break;
    case SameSite::Lax:
      out += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      out += "; SameSite=Strict";
      break;
    case SameSite::None:
      out += "; SameSite=None";
      break;
  }
  return out;
}

Status set_cookie(ResponseWriter& w, const Cookie& c) {
  PLM_ASSIGN_OR_RETURN(std::string v, cookie_header_value(c));
  // Each cookie needs a header line of its own, since the comma inside an Expires date rules out
  // joining several into one.
  w.add("Set-Cookie", v);
  return Status();
}

std::vector<std::pair<std::string, std::string>> parse_cookies(const std::vector<std::string_view>& header_values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : header_values) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      const std::string_view part = trim_ows(line.substr(0, semi));
      // The rest of the line is taken before any check, so that every continue below still moves
      // forward and the loop ends.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      // Splitting at the first '=' keeps later ones in the value: "a=b=c" gives "a" and "b=c". A
      // part without '=' becomes a name with an empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!valid_cookie_name(name)) continue;
      // Quotes must come off before the value check, which refuses '"'. The size test keeps a lone
      // '"' from counting as both ends; it then fails that check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!valid_cookie_value(value)) continue;
      // The strings are copies, so the result outlives the header views. Repeated names are all
      // kept.
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

}  // namespace pellomar::platform::http
