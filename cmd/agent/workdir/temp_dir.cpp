#include "cmd/agent/workdir/temp_dir.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/private_dir.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::workdir {

namespace {

// A candidate this full or more is kept only as a fallback.
constexpr double kFullPercent = 90.0;

std::string systemTempDir(const EnvLookup& env) {
  std::string dir = env("TMPDIR").value_or("");
  return dir.empty() ? "/tmp" : dir;
}

std::string joinPath(std::string dir, const std::string& name) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir + name;
}

}  // namespace

Result<FsStat> systemStatfs(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return errorf("statfs %s: %s", path, platform::base::errno_text(errno));
  FsStat out;
  out.type = static_cast<int64_t>(s.f_type);
  out.blocks = s.f_blocks;
  out.available = s.f_bavail;
  out.blockSize = static_cast<uint64_t>(s.f_bsize);
  int fsid[2] = {0, 0};
  static_assert(sizeof fsid == sizeof s.f_fsid);
  std::memcpy(fsid, &s.f_fsid, sizeof fsid);
  out.fsid = static_cast<uint64_t>(static_cast<uint32_t>(fsid[0])) |
             (static_cast<uint64_t>(static_cast<uint32_t>(fsid[1])) << 32);
  return out;
}

std::string userTempDir(const EnvLookup& env) {
  return joinPath(systemTempDir(env), "pellomar-agent-" + std::to_string(::geteuid()));
}

std::vector<tempDirCandidate> defaultTempDirCandidates(const EnvLookup& env) {
  std::vector<tempDirCandidate> out;
  out.push_back({userTempDir(env), true});
  out.push_back({"/var/tmp/pellomar", true});
  if (const std::string home = env("HOME").value_or(""); !home.empty()) {
    out.push_back({joinPath(joinPath(home, ".pellomar"), "tmp"), true});
  }
  return out;
}

Result<TempDirUsage> statfsTempDirUsage(const TempDirSources& src, const std::string& path) {
  PLM_ASSIGN_OR_RETURN(FsStat s, src.statfs(path));
  TempDirUsage u;
  u.freeBytes = static_cast<int64_t>(s.available * s.blockSize);
  u.fsid = s.fsid;
  if (s.blocks > 0) {
    const uint64_t used = s.blocks > s.available ? s.blocks - s.available : 0;
    u.usedPercent = 100.0 * static_cast<double>(used) / static_cast<double>(s.blocks);
  }
  return u;
}

bool isTmpfsPath(const TempDirSources& src, const std::string& path) {
  auto s = src.statfs(path);
  return s.ok() && s->type == kTmpfsMagic;
}

bool isTmpfsPath(const std::string& path) { return isTmpfsPath(TempDirSources{}, path); }

void logTempDirChoice(const std::string& path, const std::string& reason, const std::vector<std::string>& notes) {
  std::string line = strf("tempdir: using %s (%s)", path, reason);
  if (!notes.empty()) {
    line += "; skipped ";
    for (size_t i = 0; i < notes.size(); ++i) line += (i == 0 ? "" : ", ") + notes[i];
  }
  // The one process-wide memory of this concern: the choice is made at every
  // call, and a line repeated for each would drown the log.
  static std::mutex mu;
  static std::string last;
  {
    std::lock_guard lock(mu);
    if (line == last) return;
    last = line;
  }
  log::line(line);
}

std::string chooseTempDir(const TempDirSources& src, const std::vector<tempDirCandidate>& candidates) {
  std::vector<std::string> notes;
  std::string best;
  int64_t bestFree = 0;
  // Candidates on one file system share its free space: each reading of
  // it differs only by what was written in between, so the first of them
  // stands for it. Otherwise two choices moments apart (a job's scratch
  // file and its later clean-up or resume) could name two directories.
  std::set<uint64_t> pools;
  for (const auto& c : candidates) {
    if (c.isPrivate && !platform::fs::ensure_private_dir(c.path).ok()) {
      notes.push_back(c.path + " (no usable private dir)");
      continue;
    }
    if (isTmpfsPath(src, c.path)) {
      notes.push_back(c.path + " (tmpfs)");
      continue;
    }
    auto usage = statfsTempDirUsage(src, c.path);
    if (!usage.ok()) {
      notes.push_back(strf("%s (statfs: %v)", c.path, usage.error()));
      continue;
    }
    if (usage->usedPercent < kFullPercent) {
      logTempDirChoice(c.path, strf("%.1f%% full", usage->usedPercent), notes);
      return c.path;
    }
    notes.push_back(strf("%s (%.1f%% full)", c.path, usage->usedPercent));
    const bool poolSeen = usage->fsid != 0 && !pools.insert(usage->fsid).second;
    if (!poolSeen && usage->freeBytes > bestFree) {
      best = c.path;
      bestFree = usage->freeBytes;
    }
  }
  if (!best.empty()) {
    logTempDirChoice(best, "all candidates near full, most free space wins", notes);
    return best;
  }
  // Still the user's own directory, never the shared one above it: a dump
  // there would be open to every user of the host.
  const std::string fallback = candidates.empty() ? userTempDir(src.env) : candidates.front().path;
  logTempDirChoice(fallback, "no candidate usable, falling back", notes);
  return fallback;
}

std::string effectiveTempDir(const TempDirSources& src) {
  for (const char* name : {"PELLOMAR_AGENT_WORK_DIR", "WORK_DIR"}) {
    const std::string value = src.env(name).value_or("");
    if (auto dir = platform::text::trim_space(value); !dir.empty()) {
      logTempDirChoice(std::string(dir), std::string("operator override ") + name, {});
      return std::string(dir);
    }
  }
  return chooseTempDir(src, defaultTempDirCandidates(src.env));
}

std::string effectiveTempDir() { return effectiveTempDir(TempDirSources{}); }

}  // namespace pellomar::agent::workdir
