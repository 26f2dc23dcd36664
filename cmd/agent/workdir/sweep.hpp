// The start-up sweep of scratch leftovers: a run that crashed mid-backup
// leaves dumps, encrypted copies, drill downloads and base backups in the
// work directory, and nothing else would ever remove them.
//
// Only entries directly in the work directory are looked at, and only
// those whose name begins with a scratch prefix (kScratchPrefixes). A
// regular file or directory is stale when nothing in it was modified
// during the 24 hours before `now` (for a directory: the directory itself
// and everything below it, links not followed); a stale entry is removed
// with everything below it. Symbolic links, sockets, pipes and devices are
// never touched, however old. A failed removal is logged ("warning: could
// not remove stale scratch %s: %v") and not counted; an unreadable work
// directory makes the sweep do nothing.
//
// Several agent instances of one user may share the work directory, so an
// instance marks the scratch names it makes with its own tag
// (scratchName). Given that tag, the sweep also removes the entries that
// carry it whatever their age: the caller passes it only while it holds
// every lock of the instance, so no other run of it can still be using
// them. Entries of other instances keep the 24-hour rule.
//
// Safe to call from several threads; it keeps no state.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::workdir {

// The starts of the names that the agent's scratch files get: dump files,
// MySQL and PostgreSQL base backups, drill downloads, encrypted upload
// copies (and their ".resume" files), the native dump's spool files.
inline constexpr std::array<std::string_view, 6> kScratchPrefixes = {
    "pellomar-backup-", "pellomar-mysql-basebackup-",    "pellomar-basebackup-",
    "pellomar-drill-",  "pellomar-multipart-encrypted-", "pellomar-tbl-",
};

struct ScratchSweep {
  int64_t count = 0;  // entries removed
  int64_t bytes = 0;  // their size: a file's, or the regular files' below a directory
};

// The newest modification time of `path` (whose lstat is `st`): its own for
// a file; for a directory the latest of its own and of every entry below
// it, entries that cannot be read left out.
TimePoint newestModTime(const std::string& path, const struct stat& st);
// A regular file's size; for a directory the sum over the regular files
// below it.
int64_t pathSize(const std::string& path, const struct stat& st);

// The start of a scratch name made by the instance tagged `instanceTag`:
// `prefix` (one of kScratchPrefixes), then the tag and "-" when the tag is
// not empty.
std::string scratchName(std::string_view prefix, std::string_view instanceTag);

// Sweeps `dir`; with `ownTag` not empty, the entries named by
// scratchName(<prefix>, ownTag) go whatever their age.
ScratchSweep sweepStaleScratchIn(const std::string& dir, TimePoint now, std::string_view ownTag = {});
// Sweeps the work directory that effectiveTempDir(src) chooses.
ScratchSweep sweepStaleScratch(const TempDirSources& src, const Clock& clock, std::string_view ownTag = {});

}  // namespace pellomar::agent::workdir
