// The operating system's text for an errno value ("No such file or
// directory"), for error messages that name the system call and its
// object: errorf("open %s: %s", path, errno_text(errno)).
//
// Unlike strerror() it is safe from several threads at once.
#pragma once

#include <string>

namespace pellomar::platform::base {

// The C library's message for `err`; "Unknown error N" for a value it does
// not know.
std::string errno_text(int err);

}  // namespace pellomar::platform::base
