// Finding and ending the long-running database clients that a previous,
// dead agent instance left behind, by scanning the process table.
//
// A client is ended only when everything speaks for it being such a
// leftover: it runs one of the reapable programs and carries the child
// marker (or a base-backup working directory in its arguments), or runs a
// restoring client and carries the marker; it is no agent itself, and its chain of parents reaches PID 1 without
// passing an agent. A chain that breaks, loops or leaves the table leaves the process alone.
//
// Start-up calls reapOrphanBasebackups once on its one task, before it
// starts any client; the rest are pure functions over a scanned table.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::agent::children {

inline constexpr const char* reapableTools[] = {"pg_basebackup", "pg_receivewal", "mysqlbinlog", "mariadb-binlog"};
// The restoring clients: ended only when they carry the child marker,
// since an operator runs the same programs by hand.
inline constexpr const char* restoreTools[] = {"pg_restore", "psql", "mysql", "mariadb"};
inline constexpr const char* agentProgramNames[] = {"pellomar-cloud-agent", "pellomar-agent"};
inline constexpr std::string_view kBasebackupDirMarker = "pellomar-basebackup-";

struct procEntry {
  int PID = 0;
  int PPID = -1;             // -1: unknown
  std::string Cmdline;       // arguments joined by blanks, trimmed
  std::string Exe;           // target of the exe link; empty when unreadable
  bool SameBinary = false;   // runs the very file this agent runs
  bool AgentChild = false;   // its environment holds the child marker
  std::string Owner;         // its environment's kAgentOwnerVar, "" without
  long long StartTime = -1;  // field 22 of its stat line; -1 unknown
};

enum class Ancestry { AgentOwned, Orphaned, Undetermined };

// The processes under `root` ("/proc" in production) in listing order;
// processes whose cmdline cannot be read are left out. Listing failure is
// an error.
Result<std::vector<procEntry>> scanProcEntries(const std::string& root);
// What a NUL-separated environment file says of the agent that started
// the process: whether it holds the child marker exactly, and the value of
// kAgentOwnerVar ("" when it is not there). Nothing when unreadable.
struct agentMarks {
  bool child = false;
  std::string owner;
};
agentMarks readAgentMarks(const std::string& environPath);

bool isReapableTool(const procEntry& entry);
bool isRestoreTool(const procEntry& entry);
bool isAgentExePath(std::string_view exe);
bool isAgentCmdline(std::string_view cmdline);
bool isAgentEntry(const procEntry& entry);

Ancestry classifyAncestry(const procEntry& entry, const std::unordered_map<int, const procEntry*>& byPID, int selfPID);
std::vector<int> orphanBasebackupPIDs(const std::vector<procEntry>& entries, int selfPID,
                                      const std::unordered_set<int>& excludedPIDs);

// A marked client that names its owner is a leftover exactly when no
// process of that pid and start time is in `entries`; one that names none
// (started by an older agent) is judged by its ancestry as before.
// Scans /proc and ends every leftover client (a restore that outlived its
// agent would finish a database the console never hears of) (its group terminated, or the
// process alone killed when its group reads as 0 or 1); the number ended.
// Failures are logged.
int reapOrphanBasebackups();

}  // namespace pellomar::agent::children
