#include "internal/platform/base/crash_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace pellomar::platform::base {

namespace {

std::mutex armedMu;
pid_t armedIn = 0;  // the process that read the variable
std::string armed;

}  // namespace

void crash_point(std::string_view name) {
  bool hit = false;
  {
    std::lock_guard lock(armedMu);
    // A child forked after the parent's first point reads the variable
    // again: a test arms the child it forks, not itself.
    if (armedIn != ::getpid()) {
      armedIn = ::getpid();
      const char* v = std::getenv(kCrashPointVariable);
      armed = v == nullptr ? "" : v;
    }
    hit = !armed.empty() && armed == name;
  }
  if (hit) ::raise(SIGKILL);
}

}  // namespace pellomar::platform::base
