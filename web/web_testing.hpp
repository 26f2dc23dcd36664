// Helpers of the page and widget tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellomar::web::testing {

// How often `needle` occurs in `s`, overlapping occurrences included.
inline size_t count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace pellomar::web::testing
