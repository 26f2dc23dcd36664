#include "internal/platform/text/number.hpp"

#include <limits>
#include <string>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::text {

namespace {

Error num_error(std::string_view func, std::string_view num, const Sentinel& why) {
  std::string text = "strconv.";
  text.append(func).append(": parsing ").append(base::quote(num)).append(": ").append(why.text);
  return Error(std::move(text), why);
}

// Digits only. Stops at the first fault, so an overflow that comes before a
// stray character reports the overflow.
Result<uint64_t> digits(std::string_view s, std::string_view func, std::string_view orig) {
  if (s.empty()) return num_error(func, orig, ErrSyntax);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return num_error(func, orig, ErrSyntax);
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return num_error(func, orig, ErrRange);
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Result<uint64_t> parse_uint64(std::string_view s) { return digits(s, "ParseUint", s); }

Result<int64_t> parse_int64(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto u = digits(body, "ParseInt", s);
  if (!u.ok()) return std::move(u).error();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (*u > kLimit) return num_error("ParseInt", s, ErrRange);
    return static_cast<int64_t>(0 - *u);
  }
  if (*u >= kLimit) return num_error("ParseInt", s, ErrRange);
  return static_cast<int64_t>(*u);
}

}  // namespace pellomar::platform::text
