// A backup cycle: a list of databases, each backed up by one run on a pool
// of workers, with the long-job companions (heartbeat, on-demand poll)
// beside it; and the choice of the databases whose fixed UTC hour has
// come.
//
// Workers take databases in list order from a hand-over that holds none
// itself, so a database is handed out only to a free worker; each run
// holds the shared side of backupExclusive, so an on-demand backup (the
// exclusive side) runs between two databases, never beside one. When the
// caller's context ends, no further database is handed out; the runs
// under way end in their own way, and databases never handed out count
// neither as failed nor as skipped. All tasks have ended when a cycle
// returns. Cycles do not overlap: the daemon starts one after the other.
#pragma once

#include <functional>
#include <vector>

#include "cmd/agent/backuprun/run_one.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::road {

using databaseList = std::vector<link::DatabaseInfo>;
using backupRun = std::function<backupOutcome(const Context&, const link::DatabaseInfo&)>;
using databaseRefresh = std::function<Result<databaseList>()>;
using databaseMerge = std::function<databaseList(const databaseList& base, const databaseList& console)>;

struct cycleCounts {
  int failures = 0;
  int skipped = 0;
};

// The worker count: the local value when given explicitly and above 0,
// else the console's parallel_jobs when above 0, else the local value when
// above 0, else 1.
int backupWorkers(const link::AgentClient& a);

// The cycle with `run` for each database; no task starts for an empty list.
cycleCounts runBackupsWith(link::AgentClient& a, const Context& ctx, const databaseList& databases,
                           const backupRun& run);

// The cycle with runOneBackup; logs the skipped count; returns the
// failures.
int runBackups(link::AgentClient& a, const Context& ctx, const databaseList& databases);

// The databases whose BackupScheduleHour is `hour`, from the console's
// list merged into `lastKnown`, or from `lastKnown` alone when the refresh
// fails (logged).
databaseList selectScheduledBackups(const databaseList& lastKnown, const databaseRefresh& refresh,
                                    const databaseMerge& merge, int hour);

}  // namespace pellomar::agent::road
