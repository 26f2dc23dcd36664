// Compiled as C++23 where the library offers resize_and_overwrite (see
// CMakeLists.txt); otherwise the new bytes are zeroed first, as resize does.
#include "internal/crypto/string_tail.hpp"

#include <algorithm>

namespace pellomar::crypto::detail {

char* grow_for_overwrite(std::string& s, size_t n) {
  const size_t at = s.size();
  if (s.capacity() - at < n) s.reserve(std::max(at + n, 2 * s.capacity()));
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(at + n, [](char*, size_t len) { return len; });
#else
  s.resize(at + n);
#endif
  return s.data() + at;
}

}  // namespace pellomar::crypto::detail
