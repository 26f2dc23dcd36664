// How full the file system under a path is, for scratch space that must
// not fill a disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/base/error.hpp"

namespace pellomar::checks {

struct DiskSpaceCheck {
  std::string Path;  // absolute where it could be made so
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;  // to unprivileged users
  uint64_t UsedBytes = 0;       // the superuser's reserve counts as used
  double UsedPercent = 0;
  bool Critical = false;  // 95 % or more used, or the file system unreadable
};

// What statfs(2) tells of the file system under a path.
struct FsBlocks {
  uint64_t blockSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t availableBlocks = 0;
};
using StatfsFunc = std::function<Result<FsBlocks>(const std::string& path)>;

// Never fails: a file system that cannot be read is reported Critical.
DiskSpaceCheck CheckDiskSpace(const std::string& path);
// The same over a replaceable reading, for tests.
DiskSpaceCheck CheckDiskSpace(const std::string& path, const StatfsFunc& statfs);

}  // namespace pellomar::checks
