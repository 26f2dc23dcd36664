// The MySQL/MariaDB point-in-time restore job: claim a restore the console
// queued, start a throwaway server (mysql_restore_server.hpp) in fresh
// directories below the private restore base, load the base dump into it,
// replay the archived binlogs of the schema up to the target
// (mysql_restore_replay.hpp), prove that the replay went through and
// reached the target, check the data, report through the durable report
// queue (kind "pitr_restore") and remove the server and its files again
// (the data directory of a restore that succeeded stays with
// pitr-restore-keep).
//
// Every job holds an exclusive lock on "<entry>.lock" for its data and
// socket directories for its whole run, so the sweep of leftovers at the
// start of every poll (also by another agent instance on the same base)
// leaves running restores alone; a server an ended agent left behind on an
// unlocked data directory is killed before its files go.
//
// A poll runs on the caller's task (the PITR restore runner starts it off
// the main loop, one PITR restore at a time for every engine). The job's
// limit is that of the PostgreSQL restore; a console cancel (job tracker),
// the limit and shutdown end it, and its report still goes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::pitr {

struct mysqlRestoreClaim {
  std::string JobID;
  std::string DatabaseID;
  std::string DatabaseName;
  std::string BasebackupID;
  std::string BasebackupDownloadURL;
  std::string BaseGTIDExecuted;
  std::string TargetTime;
  bool DryRun = false;
  bool Cancel = false;
  bool Paused = false;
  std::string Priority;
};

struct mysqlRestoreOutcome {
  std::string DataDir;
  bool TargetReached = false;
  std::string GTIDAfter;
  int64_t UserTableCount = 0;
  bool AnyTableHasRows = false;
};

// The claim answer's record; unknown keys are ignored, null reads as "".
Result<mysqlRestoreClaim> decodeMySQLRestoreClaim(std::string_view body);
// The name the decrypted base dump is stored under, by its first bytes:
// gzip and zstd streams keep their suffix, anything else is plain SQL.
std::string mysqlBasebackupFileName(std::string_view head);

// One poll: sweep, claim, run, report. Logs; never fails.
void runPendingMySQLRestore(link::AgentClient& a, const Context& ctx);
// The claim of a MySQL restore, with its kind's token: one that got no
// answer, or a failure of the console, is asked again with the same token
// by the next call, so that a restore handed out on the way is handed out
// again.
Result<std::optional<mysqlRestoreClaim>> claimMySQLRestore(link::AgentClient& a);
Result<mysqlRestoreOutcome> executeMySQLRestore(link::AgentClient& a, const Context& ctx, const mysqlRestoreClaim& c);
void sweepStaleMySQLRestores(link::AgentClient& a);

}  // namespace pellomar::agent::pitr
