/*
 * Escapes and unescapes URL text, holds query parameters as lists of values per name, and
 * normalises paths. The public escape functions are thin wrappers that pick a Mode for escape() or
 * the plus rule for unescape(). Values::encode() and parse_query() go through the query pair, so
 * names and values survive a round trip.
 */
#include "internal/platform/http/url.hpp"

#include <algorithm>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::http {

namespace {

// Query escapes all reserved characters, Segment those that would divide a path segment or end the
// path, and Path keeps '/' because its input is a whole path.
enum class Mode { Query, Segment, Path };

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// For example, "a/b" becomes "a%2Fb" as a segment but stays as it is as a path, while '?' is
// escaped in all modes.
bool should_escape(unsigned char c, Mode mode) {
  if (unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::Segment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::Query:
          return true;
      }
      return true;
    default:
      // This includes '%', so text that is already escaped is escaped again: "%20" becomes
      // "%2520".
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    // A plain char may be negative, which would give a negative index into kHex; as unsigned, byte
    // 0xE9 gives digits 14 and 9, "%E9".
    const auto c = static_cast<unsigned char>(ch);
    // A literal '+' becomes "%2B" in this mode, so it stays distinct from a space.
    if (c == ' ' && mode == Mode::Query) {
      out.push_back('+');
    } else if (should_escape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  // With nothing to decode the input is copied as it is.
  if (s.find('%') == std::string_view::npos && (!plus_is_space || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two digits must follow the '%': "%4" fails since 0 + 2 >= 2, while "%41" passes and yields
      // 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) {
        return errorf("%w %q", Error(ErrInvalidEscape), std::string(s.substr(i)));
      }
      const int h = text::hex_digit_value(s[i + 1]);
      const int l = text::hex_digit_value(s[i + 2]);
      if (h < 0 || l < 0) return errorf("%w %q", Error(ErrInvalidEscape), std::string(s.substr(i, 3)));
      out.push_back(static_cast<char>(h * 16 + l));
      // The loop's own increment skips the third character. Decoded output is not scanned again,
      // so "%2541" ends as "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string query_escape(std::string_view s) { return escape(s, Mode::Query); }
Result<std::string> query_unescape(std::string_view s) { return unescape(s, true); }
std::string path_escape(std::string_view segment) { return escape(segment, Mode::Segment); }
Result<std::string> path_unescape(std::string_view s) { return unescape(s, false); }
std::string escape_path(std::string_view path) { return escape(path, Mode::Path); }

// A missing name and an empty first value look the same here; has() tells them apart. The view
// points into the stored string, so it must not outlive that value.
std::string_view Values::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Values::all(std::string_view name) const {
  // A static empty list lets a missing name return a reference that stays valid.
  static const std::vector<std::string> kNone;
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

bool Values::has(std::string_view name) const { return values_.find(name) != values_.end(); }

void Values::set(std::string_view name, std::string_view value) {
  auto& v = values_[std::string(name)];
  v.assign(1, std::string(value));
}

void Values::add(std::string_view name, std::string_view value) {
  auto it = values_.find(name);
  if (it == values_.end()) it = values_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::del(std::string_view name) {
  auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::encode() const {
  std::string out;
  for (const auto& [k, vs] : values_) {
    const std::string key = query_escape(k);
    for (const auto& v : vs) {
      // After the first pair out holds at least '=', so this test works even when name and value
      // are empty.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += query_escape(v);
    }
  }
  return out;
}

// A malformed pair is dropped and parsing goes on; only the first error is kept, and one already
// present in first_error is not replaced.
Values parse_query(std::string_view raw, std::optional<Error>* first_error) {
  Values out;
  auto fail = [&](Error e) {
    if (first_error != nullptr && !first_error->has_value()) *first_error = std::move(e);
  };
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // The check runs before decoding, so "%3B" is accepted as data while a bare ';' rejects its
    // pair.
    if (pair.find(';') != std::string_view::npos) {
      fail(errorf("invalid semicolon separator in query"));
      continue;
    }
    const size_t eq = pair.find('=');
    // The first '=' splits, so "a=b=c" gives "a" and "b=c"; with no '=' the whole pair is the name
    // and the value is empty.
    auto key = query_unescape(pair.substr(0, eq));
    if (!key.ok()) {
      fail(key.error());
      continue;
    }
    auto value =
        eq == std::string_view::npos ? Result<std::string>(std::string()) : query_unescape(pair.substr(eq + 1));
    if (!value.ok()) {
      fail(value.error());
      continue;
    }
    out.add(*key, *value);
  }
  return out;
}

// The result starts with '/' even for relative input: "a/./b//../c/" keeps a and c and becomes
// "/a/c/".
std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  const bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    const size_t j = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg == ".") continue;
    if (seg == "..") {
      // At the root ".." has nothing to remove and is ignored, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // All segments may have cancelled out, as in "a/..", which must still give a rooted path.
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

}  // namespace pellomar::platform::http
