/*
 * Downloads, loads and replays the data of a MySQL or MariaDB point-in-time restore on a throwaway
 * server, then checks the result. Archived binlogs are listed, sorted, narrowed and staged as
 * files; a decoder process turns them into SQL that passes a schema filter into a client process.
 * MySQL skips what the base dump already holds by GTID set, MariaDB by a start position, given as
 * a GTID or as a byte offset. The dump must be loaded before the replay, and on MySQL the base
 * GTIDs seeded before it, since the proofs compare the server's final GTID state with that base.
 */
#include "cmd/agent/pitr/mysql_restore_replay.hpp"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/pitr/binlog_schema_filter.hpp"
#include "cmd/agent/pitr/mysql_restore_gtid.hpp"
#include "cmd/agent/pitr/restore_fetch.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/archive_lists.hpp"
#include "internal/wire/download_contract.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using platform::text::trim_space;

namespace {

// Bounds the text findFirstPostBaseGTIDOffset keeps for one unfinished line, so decoder output
// without a newline cannot grow the buffer without end.
constexpr size_t kMaxDecoderLine = size_t{16} << 20;

// When neither lookup succeeds, the bare second name is returned instead of an error, so a missing
// program shows up only when the process is started. Callers with a single candidate pass it
// twice.
std::string programOrFallback(const dbclient::ToolEnvironment& env, const char* first, const char* second) {
  if (auto p = dbclient::lookPath(env, first); p.ok()) return *p;
  if (auto p = dbclient::lookPath(env, second); p.ok()) return *p;
  return second;
}

// The decoder reads --stop-datetime in its own time zone, while mysqlStopDatetime writes UTC.
// Without TZ=UTC, a host at UTC+2 would take 12:00:00 for 10:00:00 UTC and end the replay two
// hours early.
std::vector<std::string> decoderEnv(link::AgentClient& a) {
  return dbclient::toolEnvironment(a).childEnvironment({"TZ=UTC", "LC_ALL=C"});
}

// The client tools accept --no-defaults only as the first option, so it has to stay in front.
// Further arguments are appended by the caller: loadMySQLDump adds a default database, the replays
// add none.
proc::Command replayClient(link::AgentClient& a, const std::string& client, const std::string& sock) {
  proc::Command cmd;
  cmd.argv = {client, "--no-defaults", "--socket=" + sock, "--user=root"};
  cmd.env = throwawayMySQLClientEnv(dbclient::toolEnvironment(a).childEnvironment());
  return cmd;
}

// The decoder's standard output, narrowed to `schema`'s events, into the
// client's standard input; the decoder's standard error is read beside it
// so that it never stalls.
Status pipeDecoderIntoClient(const Context& ctx, proc::Command decoder, proc::Command client,
                             const std::string& schema) {
  const std::string name = fs::path(decoder.argv.front()).filename().string();
  decoder.stdout_mode = proc::Stdio::Pipe;
  decoder.stderr_mode = proc::Stdio::Pipe;
  auto started = proc::Process::start(decoder);
  if (!started.ok()) return errorf("start %s: %w", name, started.error());
  proc::Process dec = std::move(started).value();
  platform::io::TailWriter decErr(64 * 1024);
  // Declared after the process and the buffer it uses, so on any exit it is joined before they are
  // destroyed. It ends when the decoder's standard error closes, which is why the paths below stop
  // or wait for the decoder before joining, and join before reading decErr.
  std::jthread errReader([&] { (void)platform::io::copy(*dec.stderr_pipe(), decErr); });

  // The run reports two results: `input` for the side that reads and filters the decoder's text,
  // `run` for the client itself. The input is judged first because a broken input also ends the
  // client, and the client's error would then hide the cause.
  verify::childRun run = verify::runRestoreClient(ctx, std::move(client), "", dec.stdout_pipe(),
                                                  std::make_unique<binlogSchemaFilter>(schema));
  if (!run.input.ok()) {
    // The filter refused an event (or the decoder's output broke off): the
    // client was stopped before it could take a partial stream for whole.
    dec.stop();
    errReader.join();
    const std::string why = throwawayOutputTail(decErr.str(), 400);
    if (why.empty()) return errorf("%s output: %w", name, run.input.error());
    return errorf("%s output: %w (%s: %s)", name, run.input.error(), name, why);
  }
  if (!run.run.ok()) {
    // The client ended first: the decoder would block on a pipe nobody reads.
    dec.stop();
    errReader.join();
    return errorf("mysql replay: %w: %s", run.run.error(), throwawayOutputTail(run.output, 400));
  }
  // A decoder that dies halfway closes its output just as a finished one does, and the client then
  // exits cleanly on a truncated stream. Only the decoder's own exit status tells the two apart,
  // so a successful client is not enough.
  auto exited = dec.wait(ctx);
  errReader.join();
  Status decStatus = exited.ok() ? proc::exit_status(*exited) : Status(exited.error());
  if (!decStatus.ok()) return errorf("%s: %w: %s", name, decStatus.error(), throwawayOutputTail(decErr.str(), 400));
  return Status();
}

// Cap on the binlog list's response body, 64 MiB; the download contract, a single small object,
// gets 1 MiB.
constexpr size_t kBinlogListLimit = size_t{64} << 20;

}  // namespace

// Asks the URL from the claim for a download contract and returns the address inside it. A claim
// such as "/x/y" is joined to the configured server URL, anything else is used as given. Redirects
// and statuses above 399 are errors, and so is a contract whose address is blank. Request errors
// pass through redactURLError because their text can carry the URL.
Result<std::string> resolveMySQLBasebackupDownloadURL(link::AgentClient& a, const Context& ctx,
                                                      const std::string& claimURL) {
  const std::string trimmed(trim_space(claimURL));
  const std::string url = trimmed.starts_with("/") ? a.cfg.ServerURL + trimmed : trimmed;
  auto req = link::newRequestWithParent(a, ctx, link::apiRequestTimeout(a.cfg), "GET", url);
  if (!req.ok()) return errorf("resolve mysql basebackup download URL: %w", redactURLError(req.error()));
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancel(a, *req, size_t{1} << 20);
  if (!resp.ok()) return errorf("resolve mysql basebackup download URL: %w", redactURLError(resp.error()));
  if (resp->status >= 300 && resp->status < 400) {
    return errorf("resolve mysql basebackup download URL: HTTP %d: redirect refused", resp->status);
  }
  if (resp->status > 399) return errorf("resolve mysql basebackup download URL: HTTP %d", resp->status);
  auto contract = wire::parseDownloadContract(resp->body);
  if (!contract.ok()) return errorf("decode mysql basebackup download contract: %w", contract.error());
  std::string out = std::move(contract->download_url);
  if (trim_space(out).empty()) return Error("mysql basebackup download contract: empty download_url");
  return out;
}

// Returns the staged files in ascending file_seq, the order the replay functions hand to the
// decoder. Without `need` the whole list is fetched, with it only the range mysqlReplayRange
// picks. The first failed download ends the call with an error; files fetched before it stay in
// the staging directory. An empty list gives an empty result, which the replays refuse.
Result<std::vector<stagedBinlog>> stageMySQLBinlogs(link::AgentClient& a, const Context& ctx,
                                                    const std::string& databaseID, const std::string& stagingDir,
                                                    const std::optional<binlogReplayNeed>& need, const Clock& clock) {
  const std::string query = "?database_id=" + platform::http::query_escape(databaseID);
  auto req = link::newRequestWithParent(a, ctx, link::apiRequestTimeout(a.cfg), "GET",
                                        a.cfg.ServerURL + std::string(wire::kAgentMySQLBinlogsPath) + query);
  if (!req.ok()) return errorf("list mysql binlogs: %w", req.error());
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancel(a, *req, kBinlogListLimit);
  if (!resp.ok()) return errorf("list mysql binlogs: %w", resp.error());
  if (resp->status >= 300 && resp->status < 400) {
    return errorf("list mysql binlogs: HTTP %d: redirect refused", resp->status);
  }
  if (resp->status > 399) return errorf("list mysql binlogs: HTTP %d", resp->status);
  auto list = wire::parseBinlogFileList(resp->body);
  if (!list.ok()) return errorf("decode mysql binlog list: %w", list.error());
  struct listed {
    std::string name;
    int64_t seq;
    std::optional<TimePoint> last;
    std::string gtidFirst, gtidLast;
  };
  std::vector<listed> entries;
  for (const wire::binlogFileEntry& e : *list) {
    listed l{std::string(trim_space(e.binlog_file)), e.file_seq, e.last_event_at, std::string(trim_space(e.gtid_first)),
             std::string(trim_space(e.gtid_last))};
    // The name becomes the last component of a local path, so one with a separator, or "." or
    // "..", would point outside the staging directory. Such entries are left out of the list and
    // do not fail the call.
    if (l.name.empty() || l.name.find_first_of("/\\") != std::string::npos || l.name == "." || l.name == "..") {
      continue;
    }
    entries.push_back(std::move(l));
  }
  // mysqlReplayRange expects file_seq order and answers with indexes into this vector, so sorting
  // has to come first, and the order must not change afterwards. Entries with the same number keep
  // the order of the list.
  std::stable_sort(entries.begin(), entries.end(), [](const listed& x, const listed& y) { return x.seq < y.seq; });
  size_t first = 0, last = entries.empty() ? 0 : entries.size() - 1;
  if (need && !entries.empty()) {
    std::vector<mysqlBinlogEntry> listedFiles;
    listedFiles.reserve(entries.size());
    for (const auto& l : entries) listedFiles.push_back({l.name, l.seq, l.last, l.gtidFirst, l.gtidLast});
    const binlogReplayRange range = mysqlReplayRange(listedFiles, need->target, need->base);
    first = range.first;
    last = range.last;
  }
  std::vector<stagedBinlog> out;
  // `last` is inclusive: with five entries and a range of 1 to 3, three files are staged. For an
  // empty list both bounds are 0, and the size check alone keeps the loop from running.
  for (size_t i = first; i < entries.size() && i <= last; ++i) {
    const listed& l = entries[i];
    const std::string dest = (fs::path(stagingDir) / l.name).string();
    Status st = downloadAndDecrypt(
        a, ctx, wire::agentPath(wire::kAgentMySQLBinlogPattern, {platform::http::path_escape(l.name)}) + query, dest,
        clock);
    if (!st.ok()) return errorf("stage binlog %s: %w", l.name, st.error());
    out.push_back(stagedBinlog{dest, l.seq, l.last, l.gtidFirst, l.gtidLast});
  }
  return out;
}

// Doubles each backtick inside the name and puts one at either end, so a name like a`b becomes
// `a``b` and cannot end the identifier early.
std::string mysqlQuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Creates the database and streams the dump into a client that has it as default database. CREATE
// DATABASE has no IF NOT EXISTS, so a second load into the same server fails here rather than
// mixing two dumps.
Status loadMySQLDump(link::AgentClient& a, const Context& ctx, const throwawayMySQL& server,
                     const std::string& database, const std::string& dumpPath) {
  // sql_log_bin=0 holds for this session only and keeps the CREATE DATABASE out of the throwaway
  // server's binlog, so the statement adds no GTID of its own.
  auto created = mysqlThrowawayQuery(a, ctx, server.clientBinary, server.sock, "",
                                     "SET sql_log_bin=0; CREATE DATABASE " + mysqlQuoteIdent(database));
  if (!created.ok()) return errorf("create target database %q: %w", database, created.error());
  auto reader = rowcount::openMySQLDumpReader(dumpPath);
  if (!reader.ok()) return errorf("open dump: %w", reader.error());
  proc::Command cmd = replayClient(a, server.clientBinary, server.sock);
  cmd.argv.push_back(database);
  verify::childRun run = verify::runRestoreClient(ctx, std::move(cmd), "", reader->get(), nullptr);
  (void)(*reader)->close();
  // A failure to read the dump takes precedence over the client's exit, which may merely follow
  // from it.
  Status st = !run.input.ok() ? run.input : run.run;
  if (!st.ok()) {
    return errorf("%s load: %w: %s", fs::path(server.clientBinary).filename().string(), st.error(),
                  throwawayOutputTail(run.output, 400));
  }
  return Status();
}

// Counts the base tables, then probes them one by one until one has a row. The count is set before
// the probing, so it is complete even when the loop ends early: with three tables of which the
// second has rows, the third is not probed and tableCount is still 3. Views are not counted. A
// database without tables yields zero and false, not an error; judging that is left to the caller.
Result<restoredMySQLData> assertMySQLRestoredDataThrowaway(link::AgentClient& a, const Context& ctx,
                                                           const std::string& client, const std::string& sock,
                                                           const std::string& database) {
  PLM_ASSIGN_OR_RETURN(std::string out,
                       mysqlThrowawayQuery(a, ctx, client, sock, database,
                                           "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                           "DATABASE() AND table_type = 'BASE TABLE'"));
  std::vector<std::string> tables;
  // The bound is `<=` so that a last line without a newline is handled too: `nl` then becomes the
  // size, and `pos` moves one past it and ends the loop. Blank lines are dropped.
  for (size_t pos = 0; pos <= out.size();) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const std::string_view line = trim_space(std::string_view(out).substr(pos, nl - pos));
    if (!line.empty()) tables.emplace_back(line);
    pos = nl + 1;
  }
  restoredMySQLData d;
  d.tableCount = static_cast<int64_t>(tables.size());
  for (const std::string& t : tables) {
    // EXISTS stops at the first row, so the cost does not grow with the table as a COUNT would.
    auto probe = mysqlThrowawayQuery(
        a, ctx, client, sock, database,
        "SELECT EXISTS(SELECT 1 FROM " + mysqlQuoteIdent(database) + "." + mysqlQuoteIdent(t) + " LIMIT 1)");
    if (!probe.ok()) return probe.error();
    const std::string_view v = trim_space(*probe);
    if (v == "1" || v == "TRUE" || v == "true") {
      d.anyTableHasRows = true;
      return d;
    }
  }
  return d;
}

// Decodes one file and returns the "# at" offset standing before the first GTID of `domain` above
// `seq`. With domain 0 and seq 56, the lines "# at 900", "GTID 0-1-56", "# at 1200", "GTID 0-1-57"
// give 1200. An empty optional means the file was decoded to its end without such a GTID, so the
// caller may go on to the next file; any doubt about the stream is an error instead.
Result<std::optional<uint64_t>> findFirstPostBaseGTIDOffset(link::AgentClient& a, const Context& ctx,
                                                            const std::string& decoder, const std::string& file,
                                                            uint64_t domain, uint64_t seq) {
  const std::string name = fs::path(decoder).filename().string();
  proc::Command cmd;
  cmd.argv = {decoder, "--no-defaults", file};
  cmd.env = decoderEnv(a);
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Pipe;
  auto started = proc::Process::start(cmd);
  if (!started.ok()) return errorf("start %s: %w", name, started.error());
  proc::Process p = std::move(started).value();
  platform::io::TailWriter errOut(64 * 1024);
  std::jthread errReader([&] { (void)platform::io::copy(*p.stderr_pipe(), errOut); });
  // Stopping comes before joining: a decoder that is still running, or blocked on its unread
  // output, keeps standard error open, and the join would not return.
  auto finish = [&] {
    p.stop();
    errReader.join();
  };

  std::optional<uint64_t> lastOffset;
  std::string buf;
  std::vector<char> chunk(64 * 1024);
  Reader& out = *p.stdout_pipe();
  for (;;) {
    if (ctx.done()) {
      finish();
      return errorf("scan %s output: %w", name, ctx.err().error());
    }
    auto n = out.read(chunk.data(), chunk.size());
    if (!n.ok()) {
      finish();
      return errorf("scan %s output: %w", name, n.error());
    }
    const bool eof = *n == 0;
    buf.append(chunk.data(), *n);
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      // At end of output an unterminated last line still counts as a line. Before that, the
      // partial tail stays in the buffer until the next chunk completes it.
      if (nl == std::string::npos) {
        if (!eof || start >= buf.size()) break;
        nl = buf.size();
      }
      const std::string_view line = std::string_view(buf).substr(start, nl - start);
      start = nl + 1;
      // Each offset line replaces the one before, so at a GTID line `lastOffset` belongs to the
      // event that carries it.
      if (auto off = parseBinlogAtOffset(line)) {
        lastOffset = off;
        continue;
      }
      auto g = parseBinlogGTIDHeader(line);
      if (!g) continue;
      // Checked before the sequence, so a foreign domain is refused even ahead of the wanted
      // transaction. Sequences of different domains are not comparable, and one byte offset cannot
      // split two interleaved streams at their own points.
      if (g->domain != domain) {
        finish();
        return Error(strf("multi-domain stream: GTID event domain %d != base domain %d", g->domain, domain));
      }
      if (g->sequence <= seq) continue;
      finish();
      if (!lastOffset) {
        return Error(strf("post-base GTID %d-*-%d found without a preceding '# at' offset", g->domain, g->sequence));
      }
      return std::optional<uint64_t>(*lastOffset);
    }
    // After an unterminated last line `start` is one past the end of the buffer, and erase takes
    // the smaller value to stay in range.
    buf.erase(0, std::min(start, buf.size()));
    if (buf.size() > kMaxDecoderLine) {
      finish();
      return errorf("scan %s output: %w", name, Error("line longer than 16 MiB"));
    }
    if (eof) break;
  }
  // Reaching the end proves nothing by itself: a decoder that failed midway also closes its
  // output. Without this check a damaged file would pass for one that holds only base
  // transactions.
  auto exited = p.wait(ctx);
  errReader.join();
  Status st = exited.ok() ? proc::exit_status(*exited) : Status(exited.error());
  if (!st.ok()) return errorf("%s decode: %w: %s", name, st.error(), throwawayOutputTail(errOut.str(), 300));
  return std::optional<uint64_t>();
}

// Finds the file and offset where the replay has to begin. For base 0-1-56 and files A, B, C, if A
// ends at 56 and B has 57 at offset 1200, the result is B, 1200 and the files B and C. The base
// must name exactly one domain, and `staged` must be in file_seq order, or a later transaction
// could be taken for the first one.
Result<byteOffsetStart> resolveMariaDBByteOffsetStart(link::AgentClient& a, const Context& ctx,
                                                      const std::string& decoder,
                                                      const std::vector<std::string>& staged, const std::string& base) {
  auto pos = parseMariaDBGTIDPosition(base);
  if (!pos || pos->empty()) {
    const std::string_view b = trim_space(base);
    return Error(strf("unparseable MariaDB base gtid position %q", b.size() > 120 ? b.substr(b.size() - 120) : b));
  }
  if (pos->size() != 1) {
    return Error(
        strf("byte-offset start unsupported for multi-domain base gtid %q (%d domains) — interleaved domains "
             "cannot be safely byte-bounded",
             trim_space(base), pos->size()));
  }
  const auto [domain, seq] = *pos->begin();
  for (size_t i = 0; i < staged.size(); ++i) {
    auto found = findFirstPostBaseGTIDOffset(a, ctx, decoder, staged[i], domain, seq);
    if (!found.ok()) return errorf("scan segment %s: %w", fs::path(staged[i]).filename().string(), found.error());
    if (!*found) continue;
    return byteOffsetStart{staged[i], **found, std::vector<std::string>(staged.begin() + i, staged.end())};
  }
  // Finding nothing is an error, not an empty replay: no offset is known, and reading the files
  // from their start would apply transactions the dump already contains.
  return Error(
      strf("no post-base transaction (domain %d seq > %d) found in %d staged segment(s) — refusing to "
           "full-replay pre-base transactions",
           domain, seq, staged.size()));
}

// Makes the server count the base's transactions as already executed. The reset must come first,
// as MySQL restricts setting GTID_PURGED while executed GTIDs remain, and its statement depends on
// the version, hence the query before it. Running this after a replay would erase the state
// proveMySQLReplay reads.
Status seedThrowawayBaseGTID(link::AgentClient& a, const Context& ctx, const std::string& client,
                             const std::string& sock, const std::string& base) {
  auto version = mysqlThrowawayQuery(a, ctx, client, sock, "", "SELECT VERSION()");
  if (!version.ok()) return errorf("detect throwaway server version for gtid reset: %w", version.error());
  auto reset = mysqlResetGTIDStateSQL(*version);
  if (!reset.ok()) return errorf("choose gtid-reset statement: %w", reset.error());
  if (auto r = mysqlThrowawayQuery(a, ctx, client, sock, "", *reset); !r.ok()) {
    return errorf("reset throwaway binlog/gtid state via %q: %w", *reset, r.error());
  }
  if (auto r = mysqlThrowawayQuery(a, ctx, client, sock, "",
                                   "SET @@GLOBAL.GTID_PURGED='" + mysqlRestoreEscapeLiteral(base) + "'");
      !r.ok()) {
    return errorf("set GTID_PURGED to base %q: %w", throwawayOutputTail(base, 120), r.error());
  }
  return Status();
}

// Decodes the staged files in the given order up to the stop time. For a target of 12:00:00.4 the
// stop is 12:00:01, so events stamped 12:00:00 are replayed and those stamped 12:00:01 are not.
Status replayMySQLBinlogs(link::AgentClient& a, const Context& ctx, const std::string& sock,
                          const std::vector<std::string>& staged, TimePoint target, const std::string& base,
                          const std::string& database) {
  if (staged.empty()) return Error("no binlog segments staged for replay");
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  proc::Command dec;
  dec.argv = {programOrFallback(env, "mysqlbinlog", "mysqlbinlog"), "--no-defaults",
              "--stop-datetime=" + mysqlStopDatetime(target)};
  // The first file may begin before the dump was taken; excluding the base's GTIDs lets it be read
  // from its start without applying those transactions twice. A blank base gets no option, and
  // then everything up to the stop time is replayed.
  if (!trim_space(base).empty()) dec.argv.push_back("--exclude-gtids=" + std::string(trim_space(base)));
  for (const auto& f : staged) dec.argv.push_back(f);
  dec.env = decoderEnv(a);
  return pipeDecoderIntoClient(ctx, std::move(dec), replayClient(a, programOrFallback(env, "mysql", "mysql"), sock),
                               database);
}

// Differs from the MySQL replay in how the base is skipped: the decoder is given a start position,
// whose form depends on the server's version.
Status replayMariaDBBinlogs(link::AgentClient& a, const Context& ctx, const std::string& client,
                            const std::string& sock, const std::string& base, const std::vector<std::string>& staged,
                            TimePoint target, const std::string& database) {
  if (staged.empty()) return Error("no binlog segments staged for replay");
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  const std::string decoder = programOrFallback(env, "mariadb-binlog", "mysqlbinlog");
  proc::Command dec;
  dec.argv = {decoder, "--no-defaults", "--stop-datetime=" + mysqlStopDatetime(target)};
  std::vector<std::string> files = staged;
  const mariadbVersion v = detectThrowawayMariaDBVersion(a, ctx, client, sock);
  // 10.11 and 11.0 pass the GTID position itself, 10.6 takes the byte offset. An undetected
  // version takes the byte offset too, and its error text says that detection failed. A base with
  // several domains can be replayed only through the first branch, as the offset search refuses
  // it.
  if (v.found && (v.major > 10 || (v.major == 10 && v.minor >= 11))) {
    dec.argv.push_back("--start-position=" + std::string(trim_space(base)));
  } else {
    auto start = resolveMariaDBByteOffsetStart(a, ctx, decoder, staged, base);
    if (!start.ok()) {
      return errorf("mariadb-binlog byte-offset start resolution (detected version %d.%d, ok=%t): %w", v.major, v.minor,
                    v.found, start.error());
    }
    dec.argv.push_back("--start-position=" + std::to_string(start->offset));
    // The decoder applies a byte position to the first file it is given, so the files before the
    // anchor have to be dropped; otherwise the offset would be applied to the wrong file.
    files = start->files;
    platform::base::log::line(strf(
        "mysql-pitr-restore: MariaDB %d.%d lacks GTID --start-position; byte-offset anchor = %s@%d (%d of %d "
        "segment(s))",
        v.major, v.minor, fs::path(start->anchor).filename().string(), start->offset, files.size(), staged.size()));
  }
  for (const auto& f : files) dec.argv.push_back(f);
  dec.env = decoderEnv(a);
  return pipeDecoderIntoClient(ctx, std::move(dec), replayClient(a, programOrFallback(env, "mariadb", "mysql"), sock),
                               database);
}

// Returns the server's executed GTID set once it is shown to contain the base. The target time is
// not an input here; this proves only that the base is contained.
Result<std::string> proveMySQLReplay(link::AgentClient& a, const Context& ctx, const std::string& client,
                                     const std::string& sock, const std::string& base) {
  auto executed = mysqlThrowawayQuery(a, ctx, client, sock, "", "SELECT @@GLOBAL.gtid_executed");
  if (!executed.ok()) return errorf("read gtid_executed after replay: %w", executed.error());
  const std::string after = mysqlRestoreNormalizeGTID(*executed);
  // Without a base there is nothing to compare, so a non-empty set is the only evidence that
  // transactions were recorded, and an empty one is refused.
  if (trim_space(base).empty()) {
    if (after.empty()) {
      return Error(
          "target NOT reached: empty gtid_executed after replay and no base coordinate to compare — refusing to "
          "report success");
    }
    return after;
  }
  // The server does the set arithmetic: for one source, base 1-50 against 1-80 gives 1, against
  // 1-40 gives 0. Anything but 1 is taken as failure.
  auto subset = mysqlThrowawayQuery(
      a, ctx, client, sock, "",
      "SELECT GTID_SUBSET('" + mysqlRestoreEscapeLiteral(base) + "','" + mysqlRestoreEscapeLiteral(after) + "')");
  if (!subset.ok()) return errorf("GTID_SUBSET proof query: %w", subset.error());
  if (trim_space(*subset) != "1") {
    return Error(
        strf("target NOT reached: base gtid_executed is not a subset of post-replay gtid_executed "
             "(GTID_SUBSET=%q); base=%q after=%q — refusing to report success",
             trim_space(*subset), throwawayOutputTail(base, 120), throwawayOutputTail(after, 120)));
  }
  return after;
}

// MariaDB's counterpart compares positions rather than sets: base 0-1-56 is met by 0-1-90 but not
// by 0-1-40. The check on the base and the number of staged files runs first, and both must pass
// before the position is returned.
Result<std::string> proveMariaDBReplay(link::AgentClient& a, const Context& ctx, const std::string& client,
                                       const std::string& sock, const std::string& base, size_t stagedFiles) {
  auto current = mysqlThrowawayQuery(a, ctx, client, sock, "", "SELECT @@GLOBAL.gtid_current_pos");
  if (!current.ok()) return errorf("read gtid_current_pos after replay (MariaDB): %w", current.error());
  const std::string after = mysqlRestoreNormalizeGTID(*current);
  PLM_TRY(validateMariaDBPositionalReplayProof(base, stagedFiles));
  PLM_TRY(validateMariaDBPositionReached(base, after));
  return after;
}

}  // namespace pellomar::agent::pitr
