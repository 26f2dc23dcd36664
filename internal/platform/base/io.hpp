// Forwarding header: Reader, Writer and their helpers live in
// internal/platform/io/io.hpp. Code that still includes this one keeps
// compiling under the old names until the last include is gone.
#pragma once

#include "internal/platform/io/io.hpp"

namespace pellomar::platform::base {
using io::copy;
using io::ErrTooLarge;
using io::read_all;
using io::read_full;
using io::Reader;
using io::StringReader;
using io::StringWriter;
using io::Writer;
}  // namespace pellomar::platform::base
