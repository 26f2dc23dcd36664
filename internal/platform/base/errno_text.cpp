#include "internal/platform/base/errno_text.hpp"

#include <cstring>

namespace pellomar::platform::base {

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r: it returns the text, which need not be in buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

}  // namespace pellomar::platform::base
