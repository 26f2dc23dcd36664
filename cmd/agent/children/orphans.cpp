/*
 * Finds backup and restore clients that outlived the agent that started them, and ends them. One
 * walk over /proc becomes a list of entries, and the choice of what to end is made from that list
 * alone: by program name, by the marks in the environment, then by the recorded owner or, without
 * one, by the chain of parents. Only the last step looks at live processes again, to read their
 * groups and signal them. Where ownership can't be settled, the process is left running.
 */
#include "cmd/agent/children/orphans.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "cmd/agent/children/process_group.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/stat.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::children {

namespace text = platform::text;

namespace {

// A longer chain of parents ends as Undetermined, which leaves the process alone.
constexpr int kMaxAncestrySteps = 64;
// Linux appends this to the exe link once the running binary was unlinked, as an upgrade does.
// Without stripping it, such a process would match no tool name.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// An environment or command line is bounded by the kernel's argument
// limit; a larger one is no process of ours.
constexpr size_t kProcFileLimit = 16u << 20;

bool readWhole(const std::string& path, std::string& out) {
  auto data = platform::fs::read_file(path, kProcFileLimit);
  if (!data.ok()) return false;
  out = *std::move(data);
  return true;
}

// readlink neither terminates the text nor reports truncation, so a result that fills the buffer
// may be cut and is given up as empty, like a failure.
std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The whole text must be a number: "12a" gives false but may leave 12 in `out`, so read `out` only
// after true.
bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view baseName(std::string_view path) {
  if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The environment is a run of "NAME=value" entries, each ended by a NUL. The child marker has to
// equal a whole entry, and the first owner that isn't empty wins. An unreadable file gives no
// marks, the same as a process the agent never started.
agentMarks readAgentMarks(const std::string& environPath) {
  agentMarks out;
  std::string data;
  if (!readWhole(environPath, data)) return out;
  const std::string prefix = std::string(kAgentOwnerVar) + "=";
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    if (entry == kAgentChildMarker) out.child = true;
    if (entry.starts_with(prefix) && out.owner.empty()) out.owner = std::string(entry.substr(prefix.size()));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

Result<std::vector<procEntry>> scanProcEntries(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return errorf("open %s: %s", root, platform::base::errno_text(errno));
  struct stat self {};
  const bool selfKnown = ::stat((root + "/self/exe").c_str(), &self) == 0;
  std::vector<procEntry> out;
  while (dirent* d = ::readdir(dir)) {
    int pid = 0;
    // Entries of /proc that aren't processes, such as "meminfo", drop out here.
    if (!parseInt(d->d_name, pid)) continue;
    const std::string base = root + "/" + d->d_name;
    std::string cmdline;
    // A process can exit between the directory read and this one; it is then skipped, not an
    // error.
    if (!readWhole(base + "/cmdline", cmdline)) continue;
    procEntry e;
    e.PID = pid;
    e.Exe = readLink(base + "/exe");
    struct stat exe {};
    // stat follows the exe link, so device and inode identify the binary whatever its path. An
    // agent still running a replaced binary has another inode and is left to the name checks in
    // isAgentEntry.
    e.SameBinary = selfKnown && ::stat((base + "/exe").c_str(), &exe) == 0 && exe.st_dev == self.st_dev &&
                   exe.st_ino == self.st_ino;
    const platform::proc::StatFields stat = platform::proc::read_stat(base + "/stat");
    e.PPID = stat.ppid;
    e.StartTime = stat.startTime;
    // Arguments are separated by NULs; as spaces they can be searched and logged as one text. The
    // last NUL becomes a trailing space, which the trim removes.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    e.Cmdline = std::string(text::trim_space(cmdline));
    agentMarks marks = readAgentMarks(base + "/environ");
    e.AgentChild = marks.child;
    if (e.AgentChild) e.Owner = std::move(marks.owner);
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

namespace {

std::string_view programName(const procEntry& entry) {
  std::string_view name;
  if (!entry.Exe.empty()) {
    name = baseName(entry.Exe);
  } else {
    std::string_view cmd = entry.Cmdline;
    name = cmd.substr(0, cmd.find(' '));
  }
  return name;
}

template <size_t N>
bool namedIn(const procEntry& entry, const char* const (&names)[N]) {
  const std::string_view name = programName(entry);
  // A process with neither exe link nor command line can't be named, so it is no tool.
  if (name.empty()) return false;
  for (const char* t : names) {
    if (name == t) return true;
  }
  return false;
}

}  // namespace

bool isReapableTool(const procEntry& entry) { return namedIn(entry, reapableTools); }

bool isRestoreTool(const procEntry& entry) { return namedIn(entry, restoreTools); }

bool isAgentExePath(std::string_view exe) {
  if (exe.empty()) return false;
  const std::string_view name = baseName(exe);
  for (const char* n : agentProgramNames) {
    // A prefix is enough here, so a binary with a suffix after the agent's name counts too.
    if (name.starts_with(n)) return true;
  }
  return false;
}

bool isAgentCmdline(std::string_view cmdline) {
  for (const char* n : agentProgramNames) {
    if (cmdline.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// A match spares processes in two ways: the entry itself is never listed for ending, and its
// descendants classify as AgentOwned.
bool isAgentEntry(const procEntry& entry) {
  return entry.SameBinary || isAgentExePath(entry.Exe) || isAgentCmdline(entry.Cmdline);
}

// Walks up the parents until one settles the case. With self 700, entry 900 under a plain shell
// 850 under 1 goes 850, then 1, and is Orphaned; were 850 an agent, it would be AgentOwned. A
// parent absent from the snapshot, or a loop, gives Undetermined.
Ancestry classifyAncestry(const procEntry& entry, const std::unordered_map<int, const procEntry*>& byPID, int selfPID) {
  std::unordered_set<int> visited{entry.PID};
  const procEntry* current = &entry;
  for (int step = 0; step < kMaxAncestrySteps; ++step) {
    const int p = current->PPID;
    if (p < 1) return Ancestry::Undetermined;
    if (p == selfPID) return Ancestry::AgentOwned;
    auto it = byPID.find(p);
    // This must come before the test for 1: in a container the agent itself may be process 1, and
    // its children are no orphans.
    if (it != byPID.end() && isAgentEntry(*it->second)) return Ancestry::AgentOwned;
    if (p == 1) return Ancestry::Orphaned;
    if (it == byPID.end() || visited.contains(p)) return Ancestry::Undetermined;
    visited.insert(p);
    current = it->second;
  }
  return Ancestry::Undetermined;
}

namespace {

// Whether `owner` ("<pid>:<start time>") names a process of `byPID`; an
// owner text that cannot be read counts as alive, so nothing is ended on
// a guess.
bool ownerAlive(std::string_view owner, const std::unordered_map<int, const procEntry*>& byPID) {
  const size_t colon = owner.find(':');
  int pid = 0;
  long long start = 0;
  if (colon == std::string_view::npos || !parseInt(owner.substr(0, colon), pid)) return true;
  const std::string_view s = owner.substr(colon + 1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), start);
  if (ec != std::errc() || p != s.data() + s.size() || start < 0) return true;
  auto it = byPID.find(pid);
  // The start time guards against a reused pid: owner "812:5000" is gone if 812 now started at
  // 9000. A negative start time is unknown and counts as alive.
  return it != byPID.end() && (it->second->StartTime < 0 || it->second->StartTime == start);
}

}  // namespace

std::vector<int> orphanBasebackupPIDs(const std::vector<procEntry>& entries, int selfPID,
                                      const std::unordered_set<int>& excludedPIDs) {
  std::unordered_map<int, const procEntry*> byPID;
  // All entries go in, not just the tools, because owners and parents are looked up here. The
  // pointers refer into `entries`, which must stay unchanged meanwhile.
  for (const auto& e : entries) byPID[e.PID] = &e;
  std::vector<int> out;
  for (const auto& e : entries) {
    if (e.PID <= 1 || e.PID == selfPID) continue;
    // A restore client needs the agent's mark, since anyone may run one by hand. For the other
    // tools the marker in the command line will do as well.
    if (isRestoreTool(e)) {
      if (!e.AgentChild) continue;
    } else if (!isReapableTool(e) || (!e.AgentChild && e.Cmdline.find(kBasebackupDirMarker) == std::string::npos)) {
      continue;
    }
    if (isAgentEntry(e) || excludedPIDs.contains(e.PID)) continue;
    // A recorded owner decides alone, without the parents: a child whose parent exited may sit
    // under process 1 while its agent still runs.
    if (e.AgentChild && !e.Owner.empty()) {
      if (ownerAlive(e.Owner, byPID)) continue;
    } else if (classifyAncestry(e, byPID, selfPID) != Ancestry::Orphaned) {
      continue;
    }
    out.push_back(e.PID);
  }
  return out;
}

int reapOrphanBasebackups() {
  auto entries = scanProcEntries("/proc");
  if (!entries.ok()) {
    log::printf("warning: orphan basebackup scan failed: %v", entries.error());
    return 0;
  }
  const int self = static_cast<int>(::getpid());
  std::unordered_set<int> excluded;
  // Whatever shares this agent's own process group is excluded, because ending that group would
  // end the agent too.
  if (const pid_t ownGroup = ::getpgid(0); ownGroup >= 0) {
    for (const auto& e : *entries) {
      if (::getpgid(e.PID) == ownGroup) excluded.insert(e.PID);
    }
  }
  std::unordered_set<int> restoring;
  for (const auto& e : *entries) {
    if (isRestoreTool(e)) restoring.insert(e.PID);
  }
  int reaped = 0;
  for (int pid : orphanBasebackupPIDs(*entries, self, excluded)) {
    // Read again because the process may have exited since the scan; a negative result means there
    // is nothing left to end.
    const pid_t pgid = ::getpgid(pid);
    if (pgid < 0) continue;
    if (restoring.contains(pid)) {
      log::printf(
          "reaping orphaned restore client pid=%d pgid=%d (leftover from a previous agent instance; its restore "
          "was never reported)",
          pid, pgid);
    } else {
      log::printf(
          "reaping orphaned replication client pid=%d pgid=%d (leftover from a previous agent instance; blocks DROP "
          "DATABASE on PostgreSQL 18 / keeps a binlog dump thread alive on MySQL)",
          pid, pgid);
    }
    // Groups 0 and 1 can't be signalled as groups: kill takes a negated id, where 0 means the
    // caller's own group and -1 every process it may signal. Only the single process is killed
    // then, and ESRCH just means it was already gone.
    if (pgid < 2) {
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        log::printf("warning: SIGKILL to orphan pid %d failed: %s", pid, platform::base::errno_text(errno));
      }
    } else {
      terminateProcessGroup(pgid);
    }
    ++reaped;
  }
  return reaped;
}

}  // namespace pellomar::agent::children
