/*
 * Form values are trimmed on a narrowing view and copied once at the end; lowerTrimmed builds on
 * trimSpace, so both treat the edges alike.
 */
#include "internal/api/core/text.hpp"

#include <cctype>

#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lowerTrimmed(std::string_view s) { return platform::text::ascii_lower(trimSpace(s)); }

}  // namespace pellomar::api
