// Which directories may be the root of a local or mounted storage target.
//
// The console writes "<root>/<tenant>/..." below a target root, shares what
// it writes there with the root's group, and its orphan sweep removes files
// below it. So a root must be a directory of its own: not "/" or a system
// directory; not one of the console's own directories (configuration, key
// files, logs, upgrade dumps) nor one that contains them (a root below one
// is allowed: its tenants' directories cannot reach the console's files);
// and not another tenant's root, in either direction. The console storage
// directory the setup tool made is always allowed.
//
// Paths are compared as the kernel reaches them: the part that exists has
// its symbolic links and ".." resolved, the rest is cleaned lexically, so
// "/srv/../etc" and a link to /etc are both /etc. The answer holds for the
// file system as it is at the call. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::storage {

// `path` (absolute) with its existing part resolved as above; a path that
// cannot be examined is cleaned lexically only.
std::string ResolvedDirectory(std::string_view path);

// Whether the resolved directories are the same or one lies below the
// other.
bool DirectoriesOverlap(std::string_view a, std::string_view b);

struct TargetRootRules {
  // The console's own directories.
  std::vector<std::string> ConsoleDirs;
  // The roots of the other tenants' directory targets.
  std::vector<std::string> OtherTargets;
  // The console storage directory: below it every tenant writes into a
  // directory of its own, so every tenant may choose it itself.
  std::string SharedRoot;
};

// Why `path` cannot be a target root, as the operator reads it ("path:
// ..."), or OK.
platform::base::Status CheckTargetRoot(std::string_view path, const TargetRootRules& rules);

}  // namespace pellomar::storage
