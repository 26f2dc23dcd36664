// InZone: the process's local time zone set to `tz` (a POSIX zone string
// such as "CET-1CEST,M3.5.0,M10.5.0/3" needs no zone files) for the life of
// the object, and the earlier one restored after. The zone is process-wide:
// tests that use it must not run threads that read local time meanwhile.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pellomar::test {

class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~InZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace pellomar::test
