// The continuous binlog archive of the local MySQL or MariaDB server: the
// server's own binlog tool streams the binary logs in raw mode into a
// spool directory, every finished file is decoded once for its event times
// and GTID range, encrypted and uploaded to the console in sequence order,
// and the server is made to close its current file about once a minute
// while it writes, so that the archive never lags far behind.
//
// One run (runMySQLBinlogArchive) belongs to one database id and ends only
// with its context (stop, retarget, shutdown: no error) or with a fatal
// condition that breaks the chain: a sequence number missing between the
// archive's live end and the spool, a binlog the streaming tool finds
// purged, or a file name the console already holds with other content (the
// server was reset or rebuilt). The supervisor of the console link starts
// the next run on a later heartbeat. Binlogs the server purged before they
// were captured do not end it: the run starts a new chain at the server's
// earliest file (mysql_binlog_chain.hpp), asks for the one base dump that
// anchors it, reports the gap through the supervisor's last error and goes
// on archiving.
//
// The spool survives runs and restarts; nothing is deleted from it that the
// console does not list with the same start. The functions keep no shared
// state; one run is driven by one task with its streamer and uploader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::pitr {

// The conditions that end a run; the supervisor shows their text.
inline constexpr Sentinel ErrMySQLBinlogFatal{"mysql-binlog-archive fatal condition"};

// How often the tasks of a run act. Tests shorten them; the agent uses the
// defaults.
struct mysqlBinlogTiming {
  Duration uploadEvery = base::seconds(10);
  Duration rotateAfter = base::seconds(60);
  Duration streamFirstDelay = base::seconds(2);
  Duration streamMaxDelay = base::seconds(30);
  const Clock* clock = &real_clock();
};

// --- rules ---------------------------------------------------------------

// The replication server id of the archiver for `databaseID`: FNV-1a of
// its bytes, AND 0x3fffffff, OR 0x40000000 (1073741824 … 2147483647).
uint32_t mysqlBinlogServerID(std::string_view databaseID);
// A binlog file name: "^[a-zA-Z0-9_-]+\.\d{6,}$".
bool isMySQLBinlogName(std::string_view name);
// The number after the last "."; none without one or when it does not
// parse.
std::optional<int64_t> mysqlBinlogSeqOf(std::string_view name);

struct mysqlBinlogTool {
  std::string tool;         // "mariadb-binlog" or "mysqlbinlog"
  std::string serverIDArg;  // the option that carries the server id
};
// By the trimmed "SELECT VERSION()" text.
Result<mysqlBinlogTool> mysqlBinlogStreamCommand(std::string_view version, uint32_t serverID);

// What the error of binlogs purged before they were captured carries: the
// server's earliest file, where a new chain can start, and the last
// sequence the archive and the spool hold.
struct mysqlBinlogPurged final : ErrorDetail {
  mysqlBinlogPurged(std::string e, int64_t es, int64_t l) : earliest(std::move(e)), earliestSeq(es), lastSeq(l) {}
  std::string earliest;
  int64_t earliestSeq;
  int64_t lastSeq;
};

// The file the streaming tool starts at: `showBinaryLogs` is the client's
// output of "SHOW BINARY LOGS"; binlogs purged before they were captured
// give an ErrMySQLBinlogFatal error with a mysqlBinlogPurged detail, every
// other error is retried. With `chainStart`, files before it belong to an
// earlier chain and do not count, and the chain's own start stands in for
// files of it that are not archived yet.
Result<std::string> selectMySQLBinlogStartFile(std::string_view showBinaryLogs, const std::set<std::string>& archived,
                                               const std::vector<std::string>& spooled, int64_t floor,
                                               std::optional<int64_t> chainStart = std::nullopt);

// The first sequence number missing on the way from the highest archived
// number below the lowest spooled one through the spooled files; none when
// the chain is whole, the spool is empty or only one number is known. Holes
// among older archived files do not count: the console's proofs refuse
// restores across them. With `chainStart`, only the files of the chain
// that starts there are walked.
std::optional<int64_t> firstMissingMySQLBinlogSeq(const std::set<std::string>& archived,
                                                  const std::vector<std::string>& spooled,
                                                  std::optional<int64_t> chainStart = std::nullopt);

// When to close the server's current binlog: at least `after` since the
// last rotation (or the start) and the newest file larger than it was when
// it became the newest. A file first seen is never due at once, and a file
// that has not grown since it became the newest is never due, so an idle
// server is not rotated again and again, while a burst that stays the last
// one is still closed.
class mysqlBinlogRotationRule {
 public:
  mysqlBinlogRotationRule(TimePoint start, Duration after) : mark_(start), after_(after) {}
  // Whether to rotate at `now` with `newest` of `size` bytes (negative:
  // unreadable, the size seen before stands in).
  bool due(TimePoint now, const std::string& newest, int64_t size);
  // A successful rotation at `now`.
  void rotated(TimePoint now) { mark_ = now; }

 private:
  TimePoint mark_;
  Duration after_;
  std::string newest_;
  int64_t baseline_ = -1;
  int64_t last_ = -1;
};

// What the decoding tool shows of one binlog file.
struct mysqlBinlogHeader {
  std::optional<TimePoint> firstEventAt, lastEventAt;
  std::string gtidFirst, gtidLast;
  // The last event closes the file (a rotation to the next one, or the
  // server's stop): nothing of it is missing.
  bool closed = false;
};

// Reads the decoding tool's text line by line: event lines
// "#YYMMDD HH:MM:SS server id" (UTC) give the event times, "GTID_NEXT='…'"
// (MySQL) and the "GTID d-s-n" event lines (MariaDB) the GTIDs. Lines are
// kept up to 4 MiB; past a longer one nothing more is read into the
// result, but the writer keeps taking bytes so that the tool can end.
class mysqlBinlogHeaderScanner final : public platform::io::Writer {
 public:
  static constexpr size_t kLineLimit = size_t{4} << 20;
  Status write(std::string_view data) override;
  Status close() override;
  const mysqlBinlogHeader& header() const { return header_; }

 private:
  void line(std::string_view l);
  std::string buf_;
  bool stopped_ = false;
  mysqlBinlogHeader header_;
};

// The standard error of the streaming tool, kept as its first and last
// 64 KiB, with the fatal phrases searched in it as they arrive (also when
// they were cut from what is kept).
class mysqlBinlogStderr final : public platform::io::Writer {
 public:
  mysqlBinlogStderr();
  Status write(std::string_view data) override;
  std::string text() const;
  // The first fatal phrase seen, in the phrases' order; none.
  std::optional<std::string_view> fatalPhrase() const;
  bool anonymousTransaction() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The streaming tool's arguments after the program.
std::vector<std::string> mysqlBinlogStreamArgs(const dbclient::ToolEnvironment& env, const mysqlBinlogTool& tool,
                                               const std::string& spool, const std::string& startFile);

// <work dir>/pellomar-mysql-binlog/<database id>.
std::string mysqlBinlogSpoolDir(const std::string& databaseID);

// Whether a MySQL or MariaDB server is configured for the agent:
// MYSQL_HOST or MYSQL_SOCKET set, or the default socket present.
bool mysqlServerConfigured(const dbclient::ToolEnvironment& env);

// --- the console -------------------------------------------------------------

// One archived file as the console lists it.
struct archivedMySQLBinlog {
  std::string gtidFirst;
  std::optional<TimePoint> firstEventAt;
};
using archivedMySQLBinlogs = std::map<std::string, archivedMySQLBinlog>;

// The files the console holds for the database from sequence `fromSeq`
// on (none: all).
Result<archivedMySQLBinlogs> listArchivedMySQLBinlogs(link::AgentClient& a, const Context& ctx,
                                                      const std::string& databaseID,
                                                      std::optional<int64_t> fromSeq = std::nullopt);
// A 409 (the name is indexed already) is ErrMySQLBinlogAlreadyArchived.
inline constexpr Sentinel ErrMySQLBinlogAlreadyArchived{"binlog file already archived"};
Status uploadMySQLBinlogSegment(link::AgentClient& a, const Context& ctx, const std::string& spool,
                                const std::string& name, const std::string& databaseID,
                                const mysqlBinlogHeader& header);

// --- the run ---------------------------------------------------------------

// The decoding tool's view of the file at `path`; nothing when it cannot
// run.
mysqlBinlogHeader inspectMySQLBinlogHeader(const Context& ctx, const dbclient::ToolEnvironment& env,
                                           const std::string& tool, const std::string& path);
// "FLUSH BINARY LOGS".
Status rotateMySQLBinlogs(link::AgentClient& a, const Context& ctx);

// An ErrMySQLBinlogFatal error when the spooled file carries another start
// than the console's file of the same name.
Status checkMySQLBinlogNameReuse(const std::string& name, const archivedMySQLBinlog& listed,
                                 const mysqlBinlogHeader& spooled);

// One pass of the uploader over the spool: the gap walk, then every
// finished file (all but the newest) in order, each deleted once the
// console holds it. A fatal condition is an ErrMySQLBinlogFatal error;
// other failures are logged and end only this pass. The newest file's
// name, when there is one, goes to `newest`.
Status uploadSpooledMySQLBinlogs(link::AgentClient& a, const Context& ctx, const std::string& spool,
                                 const std::string& databaseID, const std::string& tool, std::string* newest = nullptr);

// One archiver run for `databaseID` until `ctx` ends (no error) or a fatal
// condition stops it (the error).
Status runMySQLBinlogArchive(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                             const mysqlBinlogTiming& timing = {});

}  // namespace pellomar::agent::pitr
