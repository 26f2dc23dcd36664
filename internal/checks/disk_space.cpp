/*
 * Turns the block counts of statfs(2) into byte counts and a used percentage; the one-argument
 * CheckDiskSpace hands the real reading to the two-argument one, which does all the arithmetic.
 */
#include "internal/checks/disk_space.hpp"

#include <sys/statfs.h>

#include <cerrno>
#include <filesystem>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::checks {

namespace {

Result<FsBlocks> statfsBlocks(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return errorf("statfs %s: %s", path, platform::base::errno_text(errno));
  FsBlocks b;
  b.blockSize = static_cast<uint64_t>(st.f_bsize);
  b.totalBlocks = static_cast<uint64_t>(st.f_blocks);
  b.availableBlocks = static_cast<uint64_t>(st.f_bavail);
  return b;
}

}  // namespace

DiskSpaceCheck CheckDiskSpace(const std::string& path) { return CheckDiskSpace(path, statfsBlocks); }

DiskSpaceCheck CheckDiskSpace(const std::string& path, const StatfsFunc& statfs) {
  DiskSpaceCheck out;
  std::error_code ec;
  // If this fails, the path as given is both reported and read.
  const auto abs = std::filesystem::absolute(path, ec);
  out.Path = ec ? path : abs.string();
  auto b = statfs(out.Path);
  // A total of zero blocks would make the percentage below a division by zero, so it counts as
  // unreadable and the sizes stay 0.
  if (!b.ok() || b->totalBlocks == 0) {
    out.Critical = true;
    return out;
  }
  out.TotalBytes = b->totalBlocks * b->blockSize;
  out.AvailableBytes = b->availableBlocks * b->blockSize;
  out.UsedBytes = out.TotalBytes - out.AvailableBytes;
  out.UsedPercent = static_cast<double>(out.UsedBytes) / static_cast<double>(out.TotalBytes) * 100.0;
  out.Critical = out.UsedPercent >= 95.0;
  return out;
}

}  // namespace pellomar::checks
