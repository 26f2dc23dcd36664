// Logical base dumps of one MySQL or MariaDB schema for point-in-time
// recovery: the agent claims a job the console queued, dumps the schema
// with the server's own dump tool in one consistent transaction, takes the
// GTID set and binlog coordinate from the dump's own header (so that the
// coordinate is that of the dump's snapshot, not of a moment before it),
// compresses, encrypts and uploads the dump in one pass with no copy on
// disk (the coordinate, known once the dump has ended, goes with the
// completion), and reports the outcome through the durable report queue
// ("pitr_mysql_basebackup"), so that a lost answer is sent again instead
// of leaving the job "uploading".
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

#include "cmd/agent/backup/artifact_pipeline.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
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

// Writes the dump's plain SQL text into the artifact's pipeline it is
// given (not closing it; its compression may join that pipeline) and gives
// the coordinate the dump carries; replaceable in tests.
using mysqlBasebackupExecFn = std::function<Result<mysqlBaseCoordinate>(const Context&, const std::string& schema,
                                                                        backup::artifactPipeline& plain)>;

// Asks the console for a base backup of `databaseID`; logs, never fails.
void requestColdStartMySQLBasebackup(link::AgentClient& a, const Context& ctx, const std::string& databaseID);
// One poll: preflight, claim, dump and upload in one pass, report. Logs;
// never fails.
void runPendingMySQLBasebackup(link::AgentClient& a, const Context& ctx, const mysqlBasebackupExecFn& exec = {});

std::string resolveMySQLSchema(const link::AgentClient& a, const mysqlBasebackupClaim& c);
// The claim of a MySQL base dump, with its kind's token: one that got no
// answer, or a failure of the console, is asked again with the same token
// by the next call, so that a job handed out on the way is handed out
// again.
Result<std::optional<mysqlBasebackupClaim>> claimMySQLBasebackup(link::AgentClient& a);
// The server's GTID state as the client prints it (gtid_current_pos on
// MariaDB, gtid_executed on MySQL).
Result<std::string> captureBaseGTID(link::AgentClient& a, const Context& ctx, bool mariadb);
// Picks the tool by the server's version and dumps `schema` into `plain`.
Result<mysqlBaseCoordinate> executeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                       const std::string& schema, backup::artifactPipeline& plain);
// Runs the tool with its standard output through the coordinate filter
// into `out`, whose compression the agent's setting makes, and ends the
// pipeline's stream (its owner still decides whether the artifact is
// kept). The tool's failure, the compressor's, a dump with no bytes
// ("mysqldump basebackup output empty") or without a coordinate fail it.
// With a plain writer, the compressed stream goes there (not closed).
Result<mysqlBaseCoordinate> writeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                     const mysqlDumpTool& tool, const std::string& schema,
                                                     backup::artifactPipeline& out);
Result<mysqlBaseCoordinate> writeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                     const mysqlDumpTool& tool, const std::string& schema,
                                                     platform::io::Writer& out);

// What one streamed base dump came to. The body is the dump encrypted on
// the way, sent with chunked transfer coding while `produce` writes it; a
// dump that fails breaks the body off, so the console never stores a
// partial dump as whole. `dump` is the producer's own failure (the dump,
// its coordinate); `upload` the request's, for a dump that was whole or
// was stopped because the request ended first. Size and checksum are those
// of the encrypted bytes sent, counted on the way.
struct mysqlUploadedBase {
  Status dump;
  Status upload;
  int64_t size = 0;
  std::string checksum;
};
// The request runs under `ctx` with `produceLimit` plus upload-timeout of
// its own, so a long dump leaves the upload its whole time.
mysqlUploadedBase uploadMySQLBasebackupArchive(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                               Duration produceLimit,
                                               const std::function<Status(backup::artifactPipeline& plain)>& produce);
Status completeMySQLBasebackup(link::AgentClient& a, const std::string& jobID, std::string_view status, int64_t size,
                               const std::string& checksum, const mysqlBaseCoordinate& coordinate,
                               const std::string& error);

}  // namespace pellomar::agent::pitr
