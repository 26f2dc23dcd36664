// The work directory: where the agent writes its large scratch files
// (dumps, encrypted copies before upload, downloads for drills and
// restores, base backups). They must not land on a RAM-backed file system,
// on a nearly full disk, or where other users of the host can read them.
//
// effectiveTempDir() chooses anew at every call, so two calls may answer
// differently when a disk fills or frees up:
//   1. PELLOMAR_AGENT_WORK_DIR, then WORK_DIR (trimmed): the first non-empty
//      one is the operator's choice and is returned unchecked;
//   2. otherwise the first candidate that is a usable private directory, not
//      on tmpfs and less than 90 % full: the user's own directory below the
//      system temporary directory (TMPDIR or "/tmp", then
//      "pellomar-agent-<uid>"), "/var/tmp/pellomar", then ".pellomar/tmp"
//      below HOME;
//   3. when every usable candidate is 90 % full or more, the one with the
//      most free bytes; when none is usable at all, the first candidate's
//      path, unchecked.
// Every candidate is private (mode 0700, owned by the agent's user, not a
// symbolic link; see private_dir.hpp): an unencrypted dump must never be
// readable by another user of the host.
//
// Each choice is logged as "tempdir: using <dir> (<reason>)[; skipped
// <notes>]"; a line equal to the last one logged by the process is dropped.
//
// The file-system reading (statfs) and the environment come in through
// TempDirSources, so tests stage tmpfs, full disks and odd environments.
// Every function here is safe to call from several threads; the only state
// kept is the last logged line, under a mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::workdir {

using platform::base::EnvLookup;

// statfs(2)'s type number of tmpfs.
inline constexpr int64_t kTmpfsMagic = 0x01021994;

// What statfs(2) says of the file system holding a path, as far as the
// choice needs it.
struct FsStat {
  int64_t type = 0;
  uint64_t blocks = 0;     // total
  uint64_t available = 0;  // free for unprivileged users
  uint64_t blockSize = 0;
  uint64_t fsid = 0;  // the file system's id; 0 unknown
};
using StatfsFn = std::function<Result<FsStat>(const std::string& path)>;

// statfs(2) of `path` ("statfs <path>: <errno text>" on failure).
Result<FsStat> systemStatfs(const std::string& path);

struct TempDirSources {
  EnvLookup env = platform::base::system_environment();
  StatfsFn statfs = systemStatfs;
};

struct tempDirCandidate {
  std::string path;
  bool isPrivate = false;  // created and tightened by the agent
};

// TMPDIR (unchanged; "/tmp" when empty) joined with "pellomar-agent-<uid>":
// the user's own directory below the system temporary directory. The
// instance locks live there too.
std::string userTempDir(const EnvLookup& env);

// The candidates in order (see above); the home one only with a non-empty
// HOME.
std::vector<tempDirCandidate> defaultTempDirCandidates(const EnvLookup& env);

// Used share of the file system in percent (blocks reserved for the
// superuser count as used; 0 blocks counts as 0 %) and its free bytes.
struct TempDirUsage {
  int64_t freeBytes = 0;
  double usedPercent = 0;
  uint64_t fsid = 0;  // as FsStat's
};
Result<TempDirUsage> statfsTempDirUsage(const TempDirSources& src, const std::string& path);

// statfs of the path succeeds and names tmpfs; false for a missing path.
bool isTmpfsPath(const TempDirSources& src, const std::string& path);
bool isTmpfsPath(const std::string& path);

std::string chooseTempDir(const TempDirSources& src, const std::vector<tempDirCandidate>& candidates);
std::string effectiveTempDir(const TempDirSources& src);
std::string effectiveTempDir();

// Logs "tempdir: using %s (%s)" plus "; skipped " and the notes joined by
// ", " when there are any, unless it equals the last line logged here.
void logTempDirChoice(const std::string& path, const std::string& reason, const std::vector<std::string>& notes);

}  // namespace pellomar::agent::workdir
