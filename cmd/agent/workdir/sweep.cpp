/*
 * Removes abandoned scratch entries from a work directory and reports how many went and how large
 * they were. Each name is filtered by prefix, then by file type, then by age unless it carries the
 * caller's own tag. Age and size both come from the same recursive walk, which uses lstat so that
 * links are not followed.
 */
#include "cmd/agent/workdir/sweep.hpp"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::agent::workdir {

namespace {

constexpr Duration kStaleAfter = base::kHour * 24;

TimePoint modTime(const struct stat& st) {
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The names in `dir` other than "." and ".."; empty when it cannot be read.
bool listNames(const std::string& dir, std::vector<std::string>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names are collected first, so the directory is closed again before walkBelow descends or the
    // sweep deletes.
    out.emplace_back(name);
  }
  return true;
}

// Calls fn(path, lstat) for every entry below the directory `dir`, links
// not followed, entries that cannot be read left out.
template <class Fn>
void walkBelow(const std::string& dir, Fn&& fn) {
  std::vector<std::string> names;
  if (!listNames(dir, names)) return;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // An entry may vanish between the listing and this call; it is then passed over.
    if (::lstat(path.c_str(), &st) != 0) continue;
    fn(path, st);
    if (S_ISDIR(st.st_mode)) walkBelow(path, fn);
  }
}

bool isScratchName(std::string_view name) {
  return std::any_of(kScratchPrefixes.begin(), kScratchPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

bool isOwnScratchName(std::string_view name, std::string_view ownTag) {
  // With an empty tag scratchName returns the bare prefix, which would make every scratch entry
  // count as the caller's own and skip the age check.
  if (ownTag.empty()) return false;
  return std::any_of(kScratchPrefixes.begin(), kScratchPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(scratchName(p, ownTag)); });
}

}  // namespace

TimePoint newestModTime(const std::string& path, const struct stat& st) {
  TimePoint newest = modTime(st);
  if (S_ISDIR(st.st_mode)) {
    // A directory's own time changes when entries are added or removed, not when a file below it
    // is written to, so the whole tree has to be looked at.
    walkBelow(path, [&](const std::string&, const struct stat& s) { newest = std::max(newest, modTime(s)); });
  }
  return newest;
}

int64_t pathSize(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  int64_t total = 0;
  if (S_ISDIR(st.st_mode)) {
    walkBelow(path, [&](const std::string&, const struct stat& s) {
      if (S_ISREG(s.st_mode)) total += static_cast<int64_t>(s.st_size);
    });
  }
  return total;
}

std::string scratchName(std::string_view prefix, std::string_view instanceTag) {
  std::string name(prefix);
  if (!instanceTag.empty()) {
    name += instanceTag;
    // The closing "-" ends the tag, so tag "ab" does not match a name made with tag "abc".
    name += '-';
  }
  return name;
}

ScratchSweep sweepStaleScratchIn(const std::string& dir, TimePoint now, std::string_view ownTag) {
  ScratchSweep out;
  std::vector<std::string> names;
  if (!listNames(dir, names)) return out;
  const TimePoint cutoff = now - kStaleAfter;
  for (const auto& name : names) {
    if (!isScratchName(name)) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Comes before the tag check, so even a link that carries the caller's own tag stays.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    // An entry exactly 24 hours old goes; one of 23 hours stays unless it has the own tag.
    if (!isOwnScratchName(name, ownTag) && newestModTime(path, st) > cutoff) continue;
    // Measured before the removal, as nothing is left to measure afterwards.
    const int64_t size = pathSize(path, st);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // Part of a tree may already be gone here; the entry still counts for neither total, and the
    // sweep goes on with the next name.
    if (ec) {
      log::printf("warning: could not remove stale scratch %s: %s", path, ec.message());
      continue;
    }
    ++out.count;
    out.bytes += size;
  }
  return out;
}

ScratchSweep sweepStaleScratch(const TempDirSources& src, const Clock& clock, std::string_view ownTag) {
  return sweepStaleScratchIn(effectiveTempDir(src), clock.now(), ownTag);
}

}  // namespace pellomar::agent::workdir
