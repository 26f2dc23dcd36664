/*
 * Runs one base backup job for a MySQL or MariaDB server: it claims the job, dumps the schema,
 * uploads the result and reports how it ended. The dump tool's output passes through a filter that
 * copies every byte onward and picks the replication coordinate out of the text, then through
 * compression and encryption into the body of a single HTTP PUT. The coordinate and the data
 * therefore come from the same dump, and a dump without a GTID set is refused. The order in
 * runPendingMySQLBasebackup matters: readiness is checked before claiming, the claim is registered
 * before cancel or pause is answered, and success is reported only after the upload was accepted.
 */
#include "cmd/agent/pitr/mysql_basebackup.hpp"

#include <algorithm>
#include <charconv>

#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/discovery/basebackup_polls.hpp"
#include "cmd/agent/doctor/mysql_pitr.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "cmd/agent/pitr/mysql_binlog.hpp"
#include "cmd/agent/pitr/mysql_binlog_chain.hpp"
#include "cmd/agent/pitr/output_window.hpp"
#include "cmd/agent/verify/claim_head.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/pitr_claims.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace io = platform::io;
using platform::text::trim_space;

namespace {

// Sent both when the claim arrives already cancelled and when a running job's context ends for a
// reason other than its own time limit.
constexpr std::string_view kMySQLBaseCancelled = "cancelled by server";
constexpr std::string_view kMySQLBaseClaimPath = wire::kAgentMySQLBasebackupClaimPath;
constexpr std::string_view kMySQLBaseCompletePath = wire::kAgentMySQLBasebackupCompletePath;
constexpr std::string_view kMySQLBaseCreatePath = wire::kAgentMySQLBasebackupsPath;
constexpr const char* kMySQLBaseFailReport = "warning: mysql basebackup fail-report failed for job %s: %v";

// The cast is needed because std::isspace has undefined behaviour for negative char values, which
// bytes above 127 become where char is signed.
bool isASCIISpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// GTID sets may be wrapped over several lines; "uuid:1-5,\nuuid:1-3" becomes "uuid:1-5,uuid:1-3",
// so equal sets compare and store alike.
std::string withoutWhitespace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!isASCIISpace(c)) out += c;
  }
  return out;
}

// Looks for the name in any letter case and at any place, so "10.11.6-MariaDB-log" matches.
bool versionIsMariaDB(std::string_view version) { return lowerASCII(version).find("mariadb") != std::string::npos; }

// A timeout of zero or less means four hours. The result is then held between one and six hours,
// so a setting of 30 minutes gives 1 hour and one of 10 hours gives 6.
Duration mysqlBaseJobLimit(const link::Config& cfg) {
  Duration d = cfg.BackupTimeout > Duration::zero() ? cfg.BackupTimeout : base::kHour * 4;
  return std::clamp(d, base::kHour, base::kHour * 6);
}

// Reports an end that has no dump to describe: size 0, no checksum, an empty coordinate. A report
// that can't be delivered is only logged, so callers can return right after it.
void reportMySQLBase(link::AgentClient& a, const std::string& jobID, std::string_view status,
                     const std::string& error) {
  if (Status st = completeMySQLBasebackup(a, jobID, status, 0, "", {}, error); !st.ok()) {
    log::printf(kMySQLBaseFailReport, jobID, st.error());
  }
}

// The value of `key`='…' in `l`.
std::optional<std::string> quotedValueAfter(std::string_view l, std::string_view key) {
  const size_t at = l.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // The search starts behind the key and skips whatever stands before the quote, so "_LOG_FILE"
  // finds the value in both MASTER_LOG_FILE='x' and SOURCE_LOG_FILE='x'. An empty key yields the
  // first quoted text. Escaped quotes are not recognised: the next quote ends the value.
  const size_t open = l.find('\'', at + key.size());
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = l.find('\'', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(l.substr(open + 1, close - open - 1));
}

// Reads the integer behind the key and ignores what follows it: "_LOG_POS=157;" gives 157. A
// missing key, a missing number and a number too large for int64_t all give no value.
std::optional<int64_t> numberValueAfter(std::string_view l, std::string_view key) {
  const size_t at = l.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t p = at + key.size();
  while (p < l.size() && isASCIISpace(l[p])) ++p;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(l.data() + p, l.data() + l.size(), v);
  if (ec != std::errc() || end == l.data() + p) return std::nullopt;
  return v;
}

}  // namespace

// Accepts a suffix behind the number, so "36-log" gives 36. Text that doesn't start with a digit,
// including empty text, is an error rather than 0, and so is a value beyond int64_t.
Result<int64_t> leadingDigits(std::string_view text) {
  const std::string_view t = trim_space(text);
  size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  if (n == 0) return errorf("no leading digits in %q", t);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + n, v);
  if (ec != std::errc()) return errorf("strconv.Atoi: parsing %q: value out of range", t.substr(0, n));
  return v;
}

// Takes what stands before the first dot and what stands between it and the second, or the end:
// "8.0.36-log" gives 8 and 0, "8.4" gives 8 and 4. A version without a dot is an error.
Result<std::pair<int64_t, int64_t>> parseMySQLMajorMinor(std::string_view version) {
  const std::string_view v = trim_space(version);
  const size_t d1 = v.find('.');
  if (d1 == std::string_view::npos) return errorf("no major.minor in %q", version);
  std::string_view rest = v.substr(d1 + 1);
  const size_t d2 = rest.find('.');
  const std::string_view minorText = d2 == std::string_view::npos ? rest : rest.substr(0, d2);
  auto major = leadingDigits(v.substr(0, d1));
  if (!major.ok()) return errorf("major: %w", major.error());
  auto minor = leadingDigits(minorText);
  if (!minor.ok()) return errorf("minor: %w", minor.error());
  return std::make_pair(*major, *minor);
}

Result<mysqlDumpTool> mysqlBasebackupDumpCommand(std::string_view version) {
  const std::string_view v = trim_space(version);
  if (v.empty()) return Error("empty server version string: cannot choose basebackup dump command");
  // Must come before the number checks: a MariaDB version such as 10.11 would otherwise pass for a
  // MySQL newer than 8.0 and get options meant for mysqldump.
  if (versionIsMariaDB(v)) return mysqlDumpTool{"mariadb-dump", {"--master-data=2", "--gtid"}};
  // The dump writes the coordinate of its own snapshot; 8.0.26 renamed the
  // option, and the old name is gone from 8.4 on.
  bool sourceData = true;
  if (auto mm = parseMySQLMajorMinor(v); mm.ok()) {
    const auto [major, minor] = *mm;
    // Only here does the patch level decide: 8.0.25 gets --master-data and 8.0.26 gets
    // --source-data, while 5.7.44 gets the old name whatever its patch. An 8.0 version without a
    // readable patch counts as patch 0 and so gets the old name too.
    if (major < 8 || (major == 8 && minor == 0)) {
      int64_t patch = 0;
      if (major == 8) {
        const std::string_view rest = v.substr(v.find('.') + 1);
        const size_t d2 = rest.find('.');
        auto p = d2 == std::string_view::npos ? Result<int64_t>(Error("none")) : leadingDigits(rest.substr(d2 + 1));
        patch = p.ok() ? *p : 0;
      }
      sourceData = major == 8 && patch >= 26;
    }
  }
  // The value 2 makes the tool write the binlog coordinate as an SQL comment, which is why the
  // filter strips a leading "--". With --set-gtid-purged=ON the dump carries the GTID_PURGED
  // statement that the filter needs.
  return mysqlDumpTool{"mysqldump", {sourceData ? "--source-data=2" : "--master-data=2", "--set-gtid-purged=ON"}};
}

std::vector<std::string> mysqlBasebackupDumpArgs(const dbclient::ToolEnvironment& env,
                                                 const std::vector<std::string>& options, const std::string& schema) {
  // Reads transactional tables from one consistent snapshot without locking them for the length of
  // the dump; the coordinate options that follow refer to that snapshot.
  std::vector<std::string> args{"--single-transaction"};
  args.insert(args.end(), options.begin(), options.end());
  for (const char* o : {"--routines", "--triggers", "--events"}) args.emplace_back(o);
  for (auto& c : dbclient::mysqlClientArgs(env, "", false)) args.push_back(std::move(c));
  // The schema comes from the console: after "--" it stays a name even
  // when it begins with "-".
  args.emplace_back("--");
  args.push_back(schema);
  return args;
}

// Builds a coordinate from query output instead of dump text. The GTID set is required, the status
// row optional: "binlog.000007\t157\t..." adds file binlog.000007 and position 157.
Result<mysqlBaseCoordinate> parseMySQLGTIDCoordinate(std::string_view rawGTID, std::string_view rawStatus) {
  mysqlBaseCoordinate c;
  c.gtidSet = withoutWhitespace(rawGTID);
  if (c.gtidSet.empty()) return Error("empty @@GLOBAL.gtid_executed: no GTID replay coordinate — refusing base");
  const std::string_view status = trim_space(rawStatus);
  if (status.empty()) return c;
  std::string_view first = status.substr(0, std::min(status.find('\n'), status.size()));
  const size_t tab = first.find('\t');
  // Without a tab, substr(0, npos) takes the whole line as the file name.
  c.binlogFile = std::string(trim_space(first.substr(0, tab)));
  if (tab != std::string_view::npos) {
    std::string_view rest = first.substr(tab + 1);
    rest = trim_space(rest.substr(0, std::min(rest.find('\t'), rest.size())));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The whole field must be a number; for text such as "157x" the position keeps its default
    // while the file name stays.
    if (ec == std::errc() && end == rest.data() + rest.size()) c.binlogPos = v;
  }
  return c;
}

Status mysqlDumpCoordinateFilter::write(std::string_view data) {
  // The data goes on unchanged before it is inspected, so the search for the coordinate can't
  // alter the dump. A failed write returns at once and leaves the line state untouched.
  PLM_TRY(out_.write(data));
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    const std::string_view piece = data.substr(pos, nl == std::string_view::npos ? data.size() - pos : nl - pos);
    // Past the head only a line's start is needed.
    const size_t keep = seen_ >= kHeadLimit ? 64 : kHeadLimit;
    // Once a line has filled its allowance, the rest of it is dropped until the newline. An INSERT
    // line of a megabyte past the head thus costs 64 bytes of buffer.
    if (!longLine_) {
      const size_t room = buf_.size() < keep ? keep - buf_.size() : 0;
      buf_.append(piece.substr(0, room));
      if (piece.size() > room) longLine_ = true;
    }
    // An unfinished line stays in buf_ and the next write continues it, so a statement split
    // between two writes is still seen whole.
    if (nl == std::string_view::npos) break;
    // Runs before seen_ grows, so the line that crosses the head limit is still judged as part of
    // the head.
    line(buf_);
    buf_.clear();
    longLine_ = false;
    seen_ += nl + 1 - pos;
    pos = nl + 1;
  }
  return Status();
}

// Recognises the coordinate statements whether or not they are commented out. For each value the
// first match wins, so a later look-alike can't replace it.
void mysqlDumpCoordinateFilter::line(std::string_view l) {
  std::string_view t = trim_space(l);
  if (t.starts_with("--")) t = trim_space(t.substr(2));
  // Tested before the head limit, so this MariaDB statement is also accepted further down the
  // dump. "-- SET GLOBAL gtid_slave_pos='0-1-42';" gives 0-1-42.
  if (t.starts_with("SET GLOBAL gtid_slave_pos")) {
    if (auto v = quotedValueAfter(t, "gtid_slave_pos"); v && c_.gtidSet.empty()) c_.gtidSet = withoutWhitespace(*v);
    return;
  }
  // From here on only the head counts: later text, such as a routine body, that resembles one of
  // the statements below is not taken for a coordinate.
  if (seen_ >= kHeadLimit) return;
  // A long GTID set spans several lines, so whole lines are gathered until the closing "';"
  // appears. The size check bounds the memory if it never does.
  if (pendingPurged_) {
    purged_ += l;
    if (purged_.find("';") != std::string::npos || purged_.size() > kHeadLimit) finishPurged();
    return;
  }
  if (t.starts_with("SET @@GLOBAL.GTID_PURGED")) {
    purged_ = std::string(t);
    pendingPurged_ = true;
    if (purged_.find("';") != std::string::npos) finishPurged();
    return;
  }
  // "CHANGE MASTER TO MASTER_LOG_FILE='binlog.000007', MASTER_LOG_POS=157;" gives binlog.000007
  // and 157. A position without a file is ignored, and a file without a readable position gets 0.
  if (t.starts_with("CHANGE MASTER TO") || t.starts_with("CHANGE REPLICATION SOURCE TO")) {
    auto file = quotedValueAfter(t, "_LOG_FILE");
    auto pos = numberValueAfter(t, "_LOG_POS=");
    if (file && c_.binlogFile.empty()) {
      c_.binlogFile = *file;
      c_.binlogPos = pos.value_or(0);
    }
  }
}

void mysqlDumpCoordinateFilter::finishPurged() {
  pendingPurged_ = false;
  // SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ 'uuid:1-5,
  // uuid:1-3';
  std::string_view v = purged_;
  const size_t eq = v.find('=');
  if (eq != std::string_view::npos) v = v.substr(eq + 1);
  if (const size_t comment = v.find("*/"); comment != std::string_view::npos) v = v.substr(comment + 2);
  if (auto q = quotedValueAfter(v, ""); q && c_.gtidSet.empty()) {
    std::string set = withoutWhitespace(*q);
    // The plus sign may also stand inside the quotes; it marks an addition to the server's set and
    // is no part of the set itself.
    if (set.starts_with("+")) set.erase(0, 1);
    c_.gtidSet = std::move(set);
  }
  purged_.clear();
}

// Call it once the whole dump has been written, since it also consumes what is still buffered.
// Only the GTID set is required; the binlog file and position may be absent from the result.
Result<mysqlBaseCoordinate> mysqlDumpCoordinateFilter::coordinate() {
  if (!buf_.empty()) {
    line(buf_);
    buf_.clear();
  }
  // A statement that never got its closing quote yields no set here, so a truncated GTID list ends
  // in the refusal below instead of a partial coordinate.
  if (pendingPurged_) finishPurged();
  if (c_.gtidSet.empty()) return Error("dump header carries no GTID coordinate — refusing base");
  return c_;
}

// The claim's schema name wins over MYSQL_DATABASE, and blanks count as missing. The result may be
// empty, which the caller has to check.
std::string resolveMySQLSchema(const link::AgentClient& a, const mysqlBasebackupClaim& c) {
  std::string s(trim_space(c.SchemaName));
  if (s.empty()) s = std::string(trim_space(dbclient::toolEnvironment(a).value("MYSQL_DATABASE")));
  return s;
}

namespace {

// Shared by the claim request and startClaimedJob, so both work on the same claim.
link::ClaimToken mysqlBasebackupClaimToken("pitr-mysql-basebackup");

Result<mysqlBasebackupClaim> decodeMySQLBasebackupClaim(const std::string& body) {
  auto w = wire::parseMySQLBasebackupClaim(body);
  if (!w.ok()) return errorf("decode mysql basebackup claim: %w", w.error());
  mysqlBasebackupClaim c;
  c.JobID = std::move(w->job_id);
  c.DatabaseID = std::move(w->database_id);
  c.SchemaName = std::move(w->schema_name);
  c.LogicalEngine = std::move(w->logical_engine);
  // An absent cancel or paused flag counts as false, so a claim that carries neither simply runs.
  c.Cancel = w->head.cancel.value_or(false);
  c.Paused = w->head.paused.value_or(false);
  c.Priority = std::move(w->head.priority);
  // Reports and the upload path are keyed by the job id, so a claim without one could be neither
  // run nor failed.
  if (c.JobID.empty()) return Error("invalid mysql basebackup claim: empty job_id");
  return c;
}

}  // namespace

// Success with an empty optional means that there is no job to run, which is distinct from a
// failed claim.
Result<std::optional<mysqlBasebackupClaim>> claimMySQLBasebackup(link::AgentClient& a) {
  return verify::claimOne<mysqlBasebackupClaim>(
      a, mysqlBasebackupClaimToken, basebackupClaimRoute(kMySQLBaseClaimPath), decodeMySQLBasebackupClaim,
      [](const mysqlBasebackupClaim& c) -> const std::string& { return c.JobID; });
}

namespace {

// The body of the completion report of job `jobID`.
Result<std::string> mysqlBaseReportBody(const std::string& jobID, std::string_view status, int64_t size,
                                        const std::string& checksum, const mysqlBaseCoordinate& coordinate,
                                        const std::string& error) {
  return wire::encodeBody(wire::mysqlBasebackupReport{.job_id = jobID,
                                                      .status = std::string(status),
                                                      .size_bytes = size,
                                                      .checksum = checksum,
                                                      .gtid_executed = coordinate.gtidSet,
                                                      .binlog_file = coordinate.binlogFile,
                                                      .binlog_pos = coordinate.binlogPos,
                                                      .error = error});
}

}  // namespace

// Returns OK only when the report was delivered. An error doesn't mean the report is lost: one
// that was kept for a later try also returns an error, with text that says so.
Status completeMySQLBasebackup(link::AgentClient& a, const std::string& jobID, std::string_view status, int64_t size,
                               const std::string& checksum, const mysqlBaseCoordinate& coordinate,
                               const std::string& error) {
  PLM_ASSIGN_OR_RETURN(std::string body, mysqlBaseReportBody(jobID, status, size, checksum, coordinate, error));
  Status err;
  const auto outcome =
      verify::deliverReport(a, {"pitr_mysql_basebackup", jobID, std::string(kMySQLBaseCompletePath), body}, &err);
  if (outcome == verify::reportOutcome::delivered) return Status();
  if (outcome == verify::reportOutcome::kept) return errorf("queued for a later try: %w", err.error());
  // A dropped report may come without an error of its own; it gets one here so that it can't pass
  // for a delivered one.
  return err.ok() ? Error("report dropped") : err;
}

Result<mysqlBaseCoordinate> writeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                     const mysqlDumpTool& tool, const std::string& schema,
                                                     backup::artifactPipeline& out) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto compression = link::compressionFilter(a);
  if (!compression.ok()) return errorf("create compression writer: %w", compression.error());
  out.store(std::move(*compression));
  // Sits in front of the pipeline, so it reads the tool's plain text before compression.
  mysqlDumpCoordinateFilter header(out);

  Status ran;
  std::string errText;
  // A tool that can't be found takes the same exit as a failed run, so both end in the same form
  // of message.
  if (auto program = dbclient::lookPath(env, tool.tool); !program.ok()) {
    ran = program.error();
  } else {
    platform::proc::Command cmd;
    cmd.argv = {*program};
    for (auto& arg : mysqlBasebackupDumpArgs(env, tool.options, schema)) cmd.argv.push_back(std::move(arg));
    // The C locale keeps the tool's messages untranslated; they end up in the error text.
    cmd.env = env.childEnvironment({"LC_ALL=C"});
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    auto run = platform::proc::run_streaming(ctx, std::move(cmd), header, size_t{64} << 10);
    ran = run.status;
    errText = run.err;
  }
  // The tool's status comes first: output of a failed run is never finished as if it were a dump.
  // Only the tail of stderr is kept, where a tool usually names the fatal error.
  if (!ran.ok()) return errorf("mysqldump: %w: %s", ran.error(), dbclient::cutToTail(trim_space(errText), 400));
  // Closing flushes what compression still holds, so its failure means an incomplete artifact even
  // though the tool succeeded.
  if (Status st = out.close(); !st.ok()) return errorf("finish compression output: %w", st.error());
  // A tool that exits cleanly without writing anything is a failure too.
  if (out.sums().plainBytes == 0) return Error("mysqldump basebackup output empty");
  return header.coordinate();
}

Result<mysqlBaseCoordinate> writeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                     const mysqlDumpTool& tool, const std::string& schema,
                                                     io::Writer& out) {
  // Wraps the bare writer in a pipeline and delegates, so both overloads share the same checks and
  // coordinate handling.
  const auto pipeline = backup::artifactPipeline::unsealed(&out);
  return writeMySQLBasebackupDump(a, ctx, tool, schema, *pipeline);
}

// The two vendors keep their GTID position in different variables, and asking for the wrong one is
// a query error. The text is returned raw; parseMySQLGTIDCoordinate removes its whitespace.
Result<std::string> captureBaseGTID(link::AgentClient& a, const Context& ctx, bool mariadb) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  if (mariadb) {
    auto g = dbclient::mysqlQuery(ctx, env, "", "SELECT @@GLOBAL.gtid_current_pos");
    if (!g.ok()) return errorf("read @@GLOBAL.gtid_current_pos (MariaDB base coordinate): %w", g.error());
    return g;
  }
  auto g = dbclient::mysqlQuery(ctx, env, "", "SELECT @@GLOBAL.gtid_executed");
  if (!g.ok()) return errorf("read @@GLOBAL.gtid_executed: %w", g.error());
  return g;
}

Result<mysqlBaseCoordinate> executeMySQLBasebackupDump(link::AgentClient& a, const Context& ctx,
                                                       const std::string& schema, backup::artifactPipeline& plain) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  // Asked first because the answer chooses both the GTID variable and the dump tool.
  auto version = dbclient::mysqlQuery(ctx, env, "", "SELECT VERSION()");
  if (!version.ok()) return errorf("detect server vendor for base coordinate/dump: %w", version.error());
  const bool mariadb = versionIsMariaDB(*version);
  // What the server says before the dump: a plausibility record beside the
  // dump's own coordinate.
  std::string preGTID = "(unreadable)";
  // Failure here doesn't stop the backup; the log then shows "(unreadable)". Transactions may
  // commit between this query and the dump's snapshot, so the two sets can differ on a healthy
  // server.
  if (auto g = captureBaseGTID(a, ctx, mariadb); g.ok()) {
    if (auto pre = parseMySQLGTIDCoordinate(*g, ""); pre.ok()) preGTID = pre->gtidSet;
  }
  PLM_ASSIGN_OR_RETURN(mysqlDumpTool tool, mysqlBasebackupDumpCommand(*version));
  auto c = writeMySQLBasebackupDump(a, ctx, tool, schema, plain);
  if (!c.ok()) return c.error();
  log::printf("pitr-mysql-basebackup: pre-dump gtid %s, dump gtid %s", preGTID, c->gtidSet);
  return c;
}

// At most one of the dump and upload errors is set, which tells the caller which side failed. The
// size and checksum are filled in only when the producer didn't fail on its own account.
mysqlUploadedBase uploadMySQLBasebackupArchive(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                               Duration produceLimit,
                                               const std::function<Status(backup::artifactPipeline& plain)>& produce) {
  mysqlUploadedBase out;
  if (!a.encryption) {
    out.upload = Error("upload mysql basebackup: agent has no encryption configured");
    return out;
  }
  road::artifactFeed fed(a.encryption.get(), produce);
  // The dump is produced while the request is sent, so the request's limit has to cover both: with
  // a produceLimit of 4 hours it is 4 hours plus the upload timeout.
  auto req = link::newRequestWithParent(a, ctx, produceLimit + road::uploadTimeout(a.cfg), "PUT",
                                        a.cfg.ServerURL + wire::agentPath(wire::kAgentMySQLBasebackupUploadPattern,
                                                                          {platform::http::path_escape(jobID)}));
  if (!req.ok()) {
    (void)fed.finish();
    out.upload = req.error();
    return out;
  }
  req->http.headers.set("Content-Type", "application/octet-stream");
  req->http.body_reader = &fed.body();
  // The length isn't known until the dump has ended, so it can't be announced up front.
  req->http.body_chunked = true;
  link::setAgentHeaders(a, req->http);
  auto resp = doBoundedAnswer(a, *req);
  // A producer stopped because the request ended first failed for the
  // upload's sake, not its own; an answer that came before the whole body
  // went out, even a 2xx, stored no whole dump.
  const std::optional<Error> fedErr = fed.finish();
  // A closed pipe falls through to the upload checks; any other producer error is the dump's own
  // and takes precedence over the server's answer.
  if (fedErr && !is(*fedErr, io::ErrPipeClosed)) {
    out.dump = *fedErr;
    return out;
  }
  // The order picks the most telling cause: if the server answers 413 and stops reading, the HTTP
  // status is reported and not the closed pipe that followed from it.
  if (!resp.ok()) {
    out.upload = errorf("upload mysql basebackup: %w", resp.error());
  } else if (resp->status >= 400) {
    out.upload = errorf("upload mysql basebackup: HTTP %d: %s", resp->status, resp->body);
  } else if (fedErr) {
    out.upload = errorf("upload mysql basebackup: %w", *fedErr);
  }
  // Read after finish(), when the producer adds nothing more to the count or the digest.
  out.size = fed.bytes();
  out.checksum = fed.digest();
  return out;
}

void requestColdStartMySQLBasebackup(link::AgentClient& a, const Context& ctx, const std::string& databaseID) {
  enqueueColdStartBasebackup(a, ctx, kMySQLBaseCreatePath, databaseID, "mysql-binlog-archive", "binlog-gap");
}

// Handles at most one job per call. Problems before the claim are only logged; after it, each
// early failure below sends a report so that the job doesn't stay open.
void runPendingMySQLBasebackup(link::AgentClient& a, const Context& ctx, const mysqlBasebackupExecFn& exec) {
  // Held until the function returns, so a call made while another backup is running ends here
  // without claiming.
  const discovery::basebackupMark mark(discovery::mysqlBasebackupInProgress());
  if (!mark.held()) return;
  {
    auto [pctx, pcancel] = ctx.with_timeout(link::apiRequestTimeout(a.cfg));
    // Runs under its own short limit and before the claim: a server that isn't ready leaves the
    // job unclaimed instead of failing it.
    Status ready = doctor::checkMySQLPITRRuntimeReady(pctx, dbclient::toolEnvironment(a));
    pcancel.cancel();
    if (!ready.ok()) {
      log::printf("pitr-mysql-basebackup: preflight refused, not claiming: %v", ready.error());
      return;
    }
  }
  auto claimed = claimMySQLBasebackup(a);
  if (!claimed.ok()) {
    log::printf("warning: mysql basebackup claim failed: %v", claimed.error());
    return;
  }
  if (!*claimed) return;
  // Refers into claimed, which must live as long as the callbacks below that capture this
  // reference.
  const mysqlBasebackupClaim& c = **claimed;
  // Until the job's end is delivered or kept: an agent that dies holding
  // the claim would otherwise leave the job uploading until the watchdog.
  // Taken before a cancel or pause is answered: until then the claim's
  // token is what brings the job back to a restarted agent.
  const std::optional<verify::claimStart> begun = verify::startClaimedJob(
      a, {.jobID = c.JobID,
          .cancel = c.Cancel,
          .paused = c.Paused,
          .priority = c.Priority,
          .failure =
              verify::reportTo("pitr_mysql_basebackup", c.JobID, kMySQLBaseCompletePath,
                               mysqlBaseReportBody(c.JobID, "failed", 0, "", {}, std::string(verify::kAgentRestarted))),
          .tokens = &mysqlBasebackupClaimToken,
          .onCancel =
              [&] {
                log::printf("pitr-mysql-basebackup: job %s cancelled by server before start — reporting failed",
                            c.JobID);
                reportMySQLBase(a, c.JobID, "failed", std::string(kMySQLBaseCancelled));
              },
          // The claim moved the job to "uploading": left alone it would stay
          // there until the watchdog; failed before any work, it is queued
          // again.
          .onPaused =
              [&] {
                log::printf(
                    "pitr-mysql-basebackup: job %s paused by server — skipping this tick (mysql basebackup not "
                    "pausable mid-run)",
                    c.JobID);
                reportMySQLBase(a, c.JobID, "failed", "paused by server before start — job not run");
              }});
  // Without a start value the job is not run; for a cancelled or paused claim the callbacks above
  // send the report.
  if (!begun) return;
  const std::string& priority = begun->priority;
  log::printf("pitr-mysql-basebackup: claimed job %s (database %s, engine %s, priority=%s)", c.JobID, c.DatabaseID,
              c.LogicalEngine, priority);

  const Duration limit = mysqlBaseJobLimit(a.cfg);
  // Derived from ctx, so the job ends on its own limit, on the cancel handed to the tracker, or
  // with the caller's context.
  auto [jobCtx, cancel] = ctx.with_timeout(limit);
  const link::trackedJob tracked(a.jobTracker.get(), c.JobID, "mysql-basebackup", cancel);
  auto companions = link::startLongJobCompanions(a, jobCtx, "pitr-mysql-basebackup");
  // How a job whose context ended is reported: its own limit by name,
  // everything else as the console's cancel.
  auto ended = [&, jobCtx = jobCtx]() -> std::string {
    // The parent must still be live: if its own deadline had passed, the job context could show
    // the same error without the job's limit being the cause. Call this only once jobCtx is done.
    if (!ctx.done() && is(jobCtx.err().error(), platform::base::ErrDeadlineExceeded)) {
      return strf("base backup exceeded its time limit of %s", limit);
    }
    return std::string(kMySQLBaseCancelled);
  };

  const std::string schema = resolveMySQLSchema(a, c);
  // Checked before the upload starts, so a job without a schema sends no request body.
  if (schema.empty()) {
    const std::string msg = strf(
        "schema name unavailable: claim returned empty schema_name and MYSQL_DATABASE not set for job %s", c.JobID);
    log::printf("pitr-mysql-basebackup: %s", msg);
    reportMySQLBase(a, c.JobID, "failed", msg);
    return;
  }
  // Filled by the producer below. It is read only after the upload function has returned, and by
  // then the feed has been finished.
  mysqlBaseCoordinate k;
  const mysqlUploadedBase up = uploadMySQLBasebackupArchive(
      a, jobCtx, c.JobID, limit, [&, jobCtx = jobCtx](backup::artifactPipeline& plain) -> Status {
        // An exec passed by the caller replaces the real dump; it has to write to the same
        // pipeline and return the coordinate of what it wrote.
        auto got = exec ? exec(jobCtx, schema, plain) : executeMySQLBasebackupDump(a, jobCtx, schema, plain);
        if (!got.ok()) return got.error();
        k = *std::move(got);
        return Status();
      });
  if (!up.dump.ok()) {
    log::printf("pitr-mysql-basebackup: execution failed for job %s: %v", c.JobID, up.dump.error());
    // The context decides the status, not the error text, since a stopped dump fails with all
    // sorts of errors. A job that ran past its limit is therefore "cancelled" as well, with the
    // limit named in the message.
    if (jobCtx.done()) {
      reportMySQLBase(a, c.JobID, "cancelled", ended());
    } else {
      reportMySQLBase(a, c.JobID, "failed", up.dump.error().message());
    }
    return;
  }
  if (!up.upload.ok()) {
    log::printf("pitr-mysql-basebackup: upload failed for job %s: %v", c.JobID, up.upload.error());
    if (jobCtx.done()) {
      reportMySQLBase(a, c.JobID, "cancelled", ended());
    } else {
      // The prefix separates a transfer failure from a dump failure, as both are reported as
      // "failed".
      reportMySQLBase(a, c.JobID, "failed", "upload: " + up.upload.error().message());
    }
    return;
  }
  // The console holds the whole dump: a cancel that came after that answer
  // changes nothing about the base.
  if (jobCtx.done()) log::printf("pitr-mysql-basebackup: job %s uploaded after cancel — reporting success", c.JobID);
  if (Status st = completeMySQLBasebackup(a, c.JobID, "success", up.size, up.checksum, k, ""); !st.ok()) {
    log::printf("warning: mysql basebackup completion failed for job %s: %v", c.JobID, st.error());
    return;
  }
  log::printf("pitr-mysql-basebackup: job %s uploaded (%s) gtid_executed=%q binlog=%s:%d", c.JobID,
              link::formatBytes(up.size), k.gtidSet, k.binlogFile, k.binlogPos);
  // The console's id names the archive's spool directory only as a UUID.
  if (platform::id::UUID::parse(c.DatabaseID).ok()) {
    // Success has already been reported at this point, so a failed anchor is only a warning and
    // doesn't change the job's result.
    if (auto anchored = anchorMySQLBinlogChain(mysqlBinlogSpoolDir(c.DatabaseID), k.binlogFile); !anchored.ok()) {
      log::printf("warning: pitr-mysql-basebackup: job %s: %v", c.JobID, anchored.error());
    }
  }
}

}  // namespace pellomar::agent::pitr
