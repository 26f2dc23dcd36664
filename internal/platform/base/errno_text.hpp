// The operating system's text for an errno value ("No such file or
// directory"), for error messages that name the system call and its
// object: errorf("open %s: %s", path, errno_text(errno)).
//
// Unlike strerror() it is safe from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::base {

// A write that found its file system full or its quota used up (ENOSPC,
// EDQUOT). Callers name it to the operator: retrying the same write does
// not help until someone makes room.
inline constexpr Sentinel ErrNoSpace{"no space left on device"};

// "<what>: <errno text>", marked ErrNoSpace when `err` says the disk is
// full.
Error errno_error(std::string_view what, int err);

// The C library's message for `err`; "Unknown error N" for a value it does
// not know.
std::string errno_text(int err);

}  // namespace pellomar::platform::base
