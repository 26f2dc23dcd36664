// One backup of one database from the console's start decision to the
// report: ask whether to back up now and under which id, dump (engine
// choice), upload the encrypted artifact, report the result, and remove
// the local dump file. A MySQL or MariaDB dump is uploaded while it is
// made (its file is still written beside the upload); pg_dump's archive
// is uploaded once pg_dump has finished its file.
//
// A run never fails to its caller: every failure is logged with a fixed
// text, reported as "failed" where a backup id exists, and folded into the
// outcome; an exception thrown inside a run is caught and makes the
// outcome a failure. The run's own deadline (backup-timeout, 4 h when not
// positive) bounds the dump; the upload and each console request keep
// their own limits.
//
// With uploads off the dump is kept (its path is logged and reported) and
// the backup is reported "failed": a dump that reaches no storage target
// is no backup the console may count. With dedup on the run fails at the
// upload, since this build has no deduplicated upload.
//
// Several runs may proceed at once, each for a different database; what
// they share (the HTTP client, the report queue) is safe for that.
#pragma once

#include <string>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::road {

// ok: an artifact was produced and stored. skipped: none, and no failure
// (the console said skip, or another agent has the database). Neither:
// failure.
struct backupOutcome {
  bool ok = false;
  bool skipped = false;
};

struct startDecision {
  std::string decision;
  std::string backupID;
  std::string reason;
  std::string state;  // the database's lifecycle state, when the console sent it
};

// One start request for the database (naming the on-demand request the
// backup is for, when there is one), no retry, under the API limit.
// "proceed" (or no decision but an id) comes with an id; "skip-clean",
// "skip-permanent" and "register-if-allowed" whatever the status;
// anything else is an error ("... empty backup_id" below 400, "... HTTP
// %d" from 400 on).
Result<startDecision> startBackupDecision(link::AgentClient& a, const std::string& databaseName,
                                          const std::string& requestID = "");

// Removes the file at the trimmed `path` (nothing when empty); a missing
// file is no error, any other failure is logged.
void cleanupUploadedBackupFile(const std::string& path);

// With `requestID`, the backup is made for that on-demand request: its
// start names it, and the backup is recorded as a claim
// (verify::claimRecord) until its report is delivered or queued.
backupOutcome runOneBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                           const std::string& requestID = "");

}  // namespace pellomar::agent::road
