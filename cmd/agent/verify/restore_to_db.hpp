// Restores into a new database: the console hands out a job naming a
// stored backup and the name of a database to create beside its source;
// the agent checks the name, downloads the backup (the drill's download),
// creates the database, restores the dump into it, checks that it holds
// what the backup held and reports the tables and rows. The new database
// stays on success and is dropped again on any failure after its creation;
// an existing database of the target name is never touched. A target left
// unfinished by an agent that died is dropped by a later run
// (sweepUnfinishedRestoreTargets), and the job's claim record tells the
// console so.
//
// A job runs under a 6-hour limit, registered in the job tracker (label
// "restore-to-db") and with the heartbeat companion ("restore-to-db"); its
// report goes through the durable report queue. It may run on a task of
// its own beside the main loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/wire/proofs.hpp"

namespace pellomar::agent::verify {

using wire::restoreToDBClaim;

struct restoreToDBResult {
  bool success = false;
  std::string error;
  int64_t tableCount = 0;
  int64_t totalRows = 0;
};

void runPendingRestoreToDB(link::AgentClient& a, const Context& ctx);

// "claim restore-to-db: %w", "claim restore-to-db: HTTP %d", "decode
// restore-to-db claim: %w"; none for 204. A claim that got no answer, or a
// failure of the console, is asked again with the same token by the next
// call, so that a job handed out on the way is handed out again.
Result<std::optional<restoreToDBClaim>> claimRestoreToDB(const link::AgentClient& a);
// Through the report queue; why it was not delivered.
Status completeRestoreToDB(const link::AgentClient& a, const std::string& jobID, const restoreToDBResult& r);

// What job `jobID` reports once its run gave `r`: a run that ended
// without success after `jobCtx` ended (the console's cancel, the time
// limit, the agent's stop) is reported cancelled. A success stands, cancel
// or not: its target stays, and the job's claim record holds it already.
restoreToDBResult restoreToDBOutcome(const link::AgentClient& a, const Context& jobCtx, const std::string& jobID,
                                     restoreToDBResult r);

// `record`, when given, is the job's claim record: once the target exists
// it says that an end here leaves the target to be dropped.
restoreToDBResult executeRestoreToDB(link::AgentClient& a, const Context& ctx, const restoreToDBClaim& claim,
                                     claimRecord* record = nullptr);
restoreToDBResult executeRestoreToDBPostgres(link::AgentClient& a, const Context& ctx, const restoreToDBClaim& claim,
                                             claimRecord* record = nullptr);
restoreToDBResult executeRestoreToDBMySQL(link::AgentClient& a, const Context& ctx, const restoreToDBClaim& claim,
                                          claimRecord* record = nullptr);
Result<std::string> downloadRestoreToDBBackup(const link::AgentClient& a, const Context& ctx,
                                              const restoreToDBClaim& claim);

Result<bool> postgresDatabaseExists(const link::AgentClient& a, const Context& ctx, const std::string& name, int major);
Result<bool> mysqlDatabaseExists(const link::AgentClient& a, const Context& ctx, const std::string& name);
// Under its own 120 s limit; a failure is logged and returned.
Status dropMySQLDatabase(const link::AgentClient& a, const std::string& name);

// Drops the target databases an earlier run created and did not finish
// (it died during the restore, or its drop failed), by the durable records
// each job keeps from the creation of its target to its end; a PostgreSQL
// target only while it is still the very database that was created. A
// record whose drop fails stays for the next call. Logs, never fails.
void sweepUnfinishedRestoreTargets(const link::AgentClient& a, const Context& ctx);
// Lets go of the target record of job `jobID` without dropping its
// database: the job's recorded report says it was restored.
void keepRestoreTargetOf(const link::AgentClient& a, const std::string& jobID);

// The target-name rule, in order: "target_name is empty", "target_name %q
// is not a valid SQL identifier (must match [a-zA-Z_][a-zA-Z0-9_$]{0,62})",
// "target_name %q must not start with verify_ (reserved for throwaway
// databases)", "target_name %q must differ from source database %q".
Status validateRestoreToDBTarget(std::string_view target, std::string_view source);

}  // namespace pellomar::agent::verify
