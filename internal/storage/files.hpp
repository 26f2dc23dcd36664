// Files and directories the console creates below a local or mounted
// target. Everything there belongs to the group of the target's root
// directory (the base): directories get mode 2770 (set-group-id, so files
// inside inherit the group), files 0640. Group and mode changes are best
// effort: they never fail an operation; only creating directories and
// writing data can.
//
// WriteArtifactFile stores a stream durably: it goes to a temporary name
// beside the final one, is flushed to disk, renamed over the final name,
// and the directory is flushed, so a reader never sees half an artifact and
// a stored one survives a power loss. A failed or cut write removes its
// temporary file and leaves whatever was under the final name before.
//
// No state; safe from any thread (concurrent writers of one name: the last
// rename wins).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::storage {

using platform::base::Result;
using platform::base::Status;

// The temporary file of a write could not be made.
inline constexpr platform::base::Sentinel ErrCreateArtifactFile{"create temporary file"};
// Copying the body into the temporary file failed (reading the body or
// writing the file), as opposed to finishing it (sync, rename).
inline constexpr platform::base::Sentinel ErrArtifactCopy{"copy artifact body"};
// A file stands under the name a write-once link wanted.
inline constexpr platform::base::Sentinel ErrFileExists{"file exists", platform::base::Code::AlreadyExists};

// The topmost directory of `path`'s chain that does not exist yet: `path`
// itself when its parent exists.
std::string findTopNewAncestor(const std::string& path);
// The group of `base`, or -1 when its status cannot be read.
long long baseGID(const std::string& base);
// Creates `dir` with its parents (0770), then gives every directory from
// the first new one downwards (symbolic links not followed) the base's
// group and mode 2770. Errors of creating and of the walk are returned.
Status MkdirAllGroup(const std::string& dir, const std::string& base);
// The base's group and mode 0640 for the file at `path`; failures ignored.
void ChmodGroupFile(const std::string& path, const std::string& base);

// Copies `body` into `path` durably (see above) with mode 0640 and the
// base's group; the count of bytes stored. The directory must exist.
// Errors: "create temporary file: %w" (ErrCreateArtifactFile), "write: %w" (the body's own failure
// included; ErrArtifactCopy), "sync: %w", "rename: %w".
Result<int64_t> WriteArtifactFile(const std::string& path, const std::string& base, platform::io::Reader& body);

// A file written under a temporary name beside its final one (mode 0640,
// created exclusively, never through a link), removed on destruction
// unless it was renamed or linked into place.
class tempFile final : public platform::io::Writer {
 public:
  // "create temporary file: %w" (ErrCreateArtifactFile).
  static Result<std::unique_ptr<tempFile>> beside(const std::string& path);
  ~tempFile() override;
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  Status write(std::string_view data) override;
  // Flushes to disk and closes; "sync: %w".
  Status sync();
  // Gives the open file the base's group; "chgrp: %w" when the base's
  // group cannot be read or the change fails. Before sync.
  Status chgrpLike(const std::string& base);
  // "rename: %w".
  Status renameTo(const std::string& path);
  // Links the file under `path` without replacing anything there, then
  // drops the temporary name; "link: %w", wrapping ErrFileExists when
  // `path` exists. After sync.
  Status linkTo(const std::string& path);
  const std::string& name() const { return name_; }
  int64_t written() const { return written_; }

 private:
  tempFile() = default;
  static constexpr int64_t kWriteBackStep = int64_t{4} << 20;
  int fd_ = -1;
  std::string name_;
  int64_t written_ = 0;
  int64_t writtenBack_ = 0;  // bytes whose write-back was started
};

}  // namespace pellomar::storage
