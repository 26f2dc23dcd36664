// Logical base dumps of one MySQL or MariaDB schema for point-in-time
// recovery: the agent claims a job the console queued, dumps the schema
// with the server's own dump tool in one consistent transaction, takes the
// GTID set and binlog coordinate from the dump's own header (so that the
// coordinate is that of the dump's snapshot, not of a moment before it),
// compresses and encrypts the dump, uploads it and reports the outcome
// through the durable report queue ("pitr_mysql_basebackup"), so that a
// lost answer is sent again instead of leaving the job "uploading".
//
// At most one job runs per process (the process-wide mark of
// discovery/basebackup_polls.hpp): a second poll returns at once, without
// contacting the console. The preflight runs before each claim, so a server
// that cannot serve point-in-time recovery never has a job claimed. A job
// runs on the caller's task under max(backup-timeout, 1 h), at most 6 h; a
// console cancel (job tracker), the limit or shutdown end it and it is
// reported "cancelled by server". An upload the console took is a success
// whatever happened after it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::pitr {

struct mysqlBasebackupClaim {
  std::string JobID;
  std::string DatabaseID;
  std::string SchemaName;
  std::string LogicalEngine;
  bool Cancel = false;
  bool Paused = false;
  std::string Priority;
};

// The coordinate a base dump anchors the binlog chain at.
struct mysqlBaseCoordinate {
  std::string gtidSet;  // without whitespace
  std::string binlogFile;
  int64_t binlogPos = 0;
};

struct mysqlBasebackupDump {
  std::string path;
  mysqlBaseCoordinate coordinate;
};

// --- rules ---------------------------------------------------------------

// The leading ASCII digits of the trimmed text ("no leading digits in %q").
Result<int64_t> leadingDigits(std::string_view text);
// Major and minor of a server version ("8.0.36-log" → 8, 0).
Result<std::pair<int64_t, int64_t>> parseMySQLMajorMinor(std::string_view version);

struct mysqlDumpTool {
  std::string tool;
  std::vector<std::string> options;
};
// The dump tool and the options that make it write its snapshot's
// coordinate, by the trimmed "SELECT VERSION()" text.
Result<mysqlDumpTool> mysqlBasebackupDumpCommand(std::string_view version);
// The tool's arguments after the program: --single-transaction, the tool's
// options, routines, triggers and events, the connection arguments of the
// agent's MySQL client, then the schema.
std::vector<std::string> mysqlBasebackupDumpArgs(const dbclient::ToolEnvironment& env,
                                                 const std::vector<std::string>& options, const std::string& schema);

// GTID set, file and position from the raw query outputs (a plausibility
// check beside the dump's own coordinate).
Result<mysqlBaseCoordinate> parseMySQLGTIDCoordinate(std::string_view rawGTID, std::string_view rawStatus);

// Passes the dump's SQL text through to `out` and reads the coordinate the
// dump tool wrote: the GTID set of "SET GLOBAL gtid_slave_pos='…'"
// (MariaDB, which may write it after the data) or "SET
// @@GLOBAL.GTID_PURGED=… '…'" (MySQL), file and position of the commented
// "CHANGE MASTER TO" / "CHANGE REPLICATION SOURCE TO" line. The head (the
// first 4 MiB) is read whole; past it only lines that begin like MariaDB's
// deferred GTID comment are looked at.
class mysqlDumpCoordinateFilter final : public platform::io::Writer {
 public:
  static constexpr size_t kHeadLimit = size_t{4} << 20;
  explicit mysqlDumpCoordinateFilter(platform::io::Writer& out) : out_(out) {}
  Status write(std::string_view data) override;
  // The coordinate found; "dump header carries no GTID coordinate —
  // refusing base" without a GTID set.
  Result<mysqlBaseCoordinate> coordinate();

 private:
  void line(std::string_view l);
  void finishPurged();
  platform::io::Writer& out_;
  size_t seen_ = 0;
  std::string buf_;
  bool longLine_ = false;
  // MySQL writes a long GTID set over several lines.
  bool pendingPurged_ = false;
  std::string purged_;
  mysqlBaseCoordinate c_;
};

// --- the job ---------------------------------------------------------------

// Runs the dump for a claimed job; replaceable in tests.
using mysqlBasebackupExecFn = std::function<Result<mysqlBasebackupDump>(const Context&, const std::string& schema)>;

// Asks the console for a base backup of `databaseID`; logs, never fails.
void requestColdStartMySQLBasebackup(link::AgentClient& a, const Context& ctx, const std::string& databaseID);
// One poll: preflight, claim, dump, upload, report. Logs; never fails.
void runPendingMySQLBasebackup(link::AgentClient& a, const Context& ctx, const mysqlBasebackupExecFn& exec = {});

std::string resolveMySQLSchema(const link::AgentClient& a, const mysqlBasebackupClaim& c);
Result<std::optional<mysqlBasebackupClaim>> claimMySQLBasebackup(link::AgentClient& a);
// The server's GTID state as the client prints it (gtid_current_pos on
// MariaDB, gtid_executed on MySQL).
Result<std::string> captureBaseGTID(link::AgentClient& a, const Context& ctx, bool mariadb);
Result<mysqlBasebackupDump> executeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                       const std::string& schema);
// Writes the dump to `outPath` + ".tmp" and renames it to `outPath` once
// the tool, the compressor and the file have finished; the coordinate
// the dump carries.
Result<mysqlBaseCoordinate> writeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                     const mysqlDumpTool& tool, const std::string& schema,
                                                     const std::string& outPath);
// Encrypted size and checksum.
struct mysqlUploadedBase {
  int64_t size = 0;
  std::string checksum;
};
Result<mysqlUploadedBase> uploadMySQLBasebackupArchive(link::AgentClient& a, const Context& ctx,
                                                       const std::string& jobID, const std::string& dumpPath);
Status completeMySQLBasebackup(link::AgentClient& a, const std::string& jobID, std::string_view status, int64_t size,
                               const std::string& checksum, const mysqlBaseCoordinate& coordinate,
                               const std::string& error);

}  // namespace pellomar::agent::pitr
