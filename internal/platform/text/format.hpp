// The message formatter and Go-style quoting, reachable from text for code
// that thinks of them as text formats. They live in base because errors and
// log lines need them below everything else; see base/format.hpp.
#pragma once

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::text {

using base::errorf;
using base::quote;
using base::strf;

}  // namespace pellomar::platform::text
