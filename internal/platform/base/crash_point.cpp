#include "internal/platform/base/crash_point.hpp"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace pellomar::platform::base {

void crash_point(std::string_view name) {
  static const std::string armed = [] {
    const char* v = std::getenv(kCrashPointVariable);
    return std::string(v == nullptr ? "" : v);
  }();
  if (armed.empty() || armed != name) return;
  ::raise(SIGKILL);
}

}  // namespace pellomar::platform::base
