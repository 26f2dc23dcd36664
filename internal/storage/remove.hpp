// The one guarded removal of a file below a storage root, used by every
// clean-up of the console (a deleted database's artifacts, the retention
// prune, the orphan sweep).
//
// It never follows or removes a symbolic link at the given path and never
// removes anything below it, so a link planted where an artifact should be
// cannot steer a removal elsewhere. A path that is already gone is
// success: several clean-ups may meet the same file (a prune run and the
// sweep, two prune runs on two nodes) without failing because another got
// there first. Stateless; safe from any thread.
#pragma once

#include <string>

#include "internal/platform/base/error.hpp"

namespace pellomar::storage {

// Removes the file or empty directory at `path`. Success when nothing is
// there; "refusing to remove symlink: %s" for a link (left in place); the
// examination's or removal's failure otherwise ("remove %s: %s" for a
// directory with contents).
platform::base::Status safeRemove(const std::string& path);

// Removes an artifact file with safeRemove and then its key side file
// ("<path>.kms.json"), which would otherwise outlive the artifact with
// its wrapped key. The result is the artifact's: once it is gone the
// backup is gone, and a side file that could not be removed is the orphan
// sweep's to take later. The side file goes last because an artifact
// left without it would read as plain bytes.
platform::base::Status removeArtifact(const std::string& path);

}  // namespace pellomar::storage
