/*
 * Keeps header fields in a vector in order and finds them by a linear scan that ignores ASCII
 * case. The free functions carry the rules the Headers methods share: iequals() decides which
 * entries belong to a name, and canonical_header_key() decides how set() and add() spell a new
 * one. get() and values() hand out views into the stored strings, so a later change to the Headers
 * can leave them dangling.
 */
#include "internal/platform/http/headers.hpp"

#include <algorithm>

namespace pellomar::platform::http {

namespace {

// Plain range checks keep the locale out of it; bytes from 0x80 up pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string canonical_header_key(std::string_view name) {
  std::string out(name);
  if (!valid_header_name(name)) return out;
  // A letter is raised at the start and right after a hyphen, and lowered elsewhere:
  // "x-request-ID" becomes "X-Request-Id", "ETag" becomes "Etag".
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = (c == '-');
  }
  return out;
}

bool header_has_token(std::string_view s, std::string_view token) {
  while (!s.empty()) {
    const size_t comma = s.find(',');
    // Without a further comma find() gives npos, and substr() then takes the whole remainder as
    // the last item.
    std::string_view item = trim_ows(s.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return false;
}

// An absent field and one stored with an empty value look alike here; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

// The first match keeps its place and spelling and takes the new value; later matches are erased.
// With A=1, B=2, a=3, setting "a" to 9 leaves A=9, B=2.
void Headers::set(std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (iequals(it->first, name)) {
      if (!replaced) {
        it->second.assign(value);
        replaced = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) fields_.emplace_back(canonical_header_key(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonical_header_key(name), std::string(value));
}

void Headers::add_raw(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace pellomar::platform::http
