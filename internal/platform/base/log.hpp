// The process-wide logger: plain lines on standard error, each prefixed with
// the local date and time ("2026/12/15 03:21:22 [server] listening on ...").
//
// The only global mutable state of the programs. Lines are written whole with
// one write, so concurrent loggers never interleave inside a line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::base::log {

void line(std::string_view message);
// Writes the line and ends the process with exit status 1 (no destructors
// run, as other threads may still be working).
[[noreturn]] void fatal_line(std::string_view message);

template <class... A>
void printf(std::string_view format, const A&... args) {
  line(strf(format, args...));
}

template <class... A>
[[noreturn]] void fatalf(std::string_view format, const A&... args) {
  fatal_line(strf(format, args...));
}

// Tests capture lines (without the time prefix) with a sink; an empty
// function restores standard error.
void set_sink(std::function<void(std::string_view)> sink);

}  // namespace pellomar::platform::base::log

namespace pellomar {
namespace log = platform::base::log;
}  // namespace pellomar
