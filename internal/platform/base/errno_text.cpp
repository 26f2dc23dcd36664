#include "internal/platform/base/errno_text.hpp"

#include <cerrno>
#include <cstring>

namespace pellomar::platform::base {

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r: it returns the text, which need not be in buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

Error errno_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += errno_text(err);
  if (err == ENOSPC || err == EDQUOT) return Error(std::move(text), ErrNoSpace);
  return Error(std::move(text));
}

}  // namespace pellomar::platform::base
