// A directory that belongs to the agent alone: created (with any missing
// parents) with mode 0700, not a symbolic link, no permission for group or
// others (tightened when it has any), and owned by the process's user.
// The instance locks and the agent's scratch files live in such directories.
//
// Safe to call from several threads; it keeps no state.
#pragma once

#include <string>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::fs {

// OK when `path` is such a directory now; the error says why it is not.
Status ensure_private_dir(const std::string& path);

}  // namespace pellomar::platform::fs
