// The PostgreSQL branch of the verification restore.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/dump_sessions.hpp"
#include "cmd/agent/verify/native_restore.hpp"
#include "cmd/agent/verify/psql_script_filter.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "cmd/agent/verify/verify_gate.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/pg/quote.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::verify {

namespace text = platform::text;

namespace {

// What a caller of restorePostgresDump gets in place of the empty string when this one harmless
// message was all that pg_restore complained of.
constexpr std::string_view kTimeoutWarning =
    "pg_restore compatibility warning ignored: unrecognized configuration parameter \"transaction_timeout\"";

// Cuts psql's unaligned output at each bar: "t|12" gives "t" and "12". Empty fields are kept, and
// an empty text gives one empty field, so callers check the count before they index. The views
// point into `s`, which must outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

// Takes steady-clock times, so a change of the system clock during a restore can't bend the logged
// durations; parts of a millisecond are cut off.
int64_t millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// psql prints a boolean column as "t", while a boolean cast to text reads "true"; both count, and
// anything else, an empty field too, is false.
bool pgTrue(std::string_view v) { return v == "t" || v == "true"; }

// `name` as a string literal (standard strings: only quotes doubled).
std::string pgLiteral(std::string_view name) {
  // For example, it's becomes 'it''s'. This is for values compared in a query; a name used as an
  // identifier goes through quote_identifier instead.
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A file of the agent's own beside the dump (the download's private
// directory): the unpacked copy of a compressed archive, a list of entries
// for pg_restore; removed with this object.
class scratchFile {
 public:
  scratchFile() = default;
  ~scratchFile() {
    // `path_` is set only once this object has created the file, so an empty one means there is
    // nothing of its own to remove.
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  // A copy would hold the same path, and whichever went first would remove the file under the
  // other.
  scratchFile(const scratchFile&) = delete;
  scratchFile& operator=(const scratchFile&) = delete;

  // The file, no longer removed with this object.
  std::string release() { return std::exchange(path_, std::string()); }

  // The zstd archive `src` unpacked into `path` on `workers` threads when
  // its frames allow it (true); false, with no file left, when they do not.
  Result<bool> fillSpread(const std::string& path, const std::string& src, int workers) {
    // Read and write: the decoders write through mappings of it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes the open fail when the name is already taken. `path_` is still unset at this
    // point, so the destructor leaves that other file alone.
    if (fd < 0) return Error(platform::base::errno_text(errno));
    path_ = path;
    auto spread = unpackSpreadZstd(src, fd, path, workers);
    // The descriptor is closed whatever the unpacking gave, and errno is saved at once because the
    // calls that follow may change it. The close error is reported only when the unpacking itself
    // succeeded.
    const int closed = ::close(fd);
    const int closeErr = errno;
    // `path_` stays set here, so a half-written file goes with the object.
    if (!spread.ok()) return spread;
    if (!*spread) {
      (void)::unlink(path_.c_str());
      // The caller now falls back to fill() with the same path, whose O_EXCL open would fail if
      // the file were still there. With `path_` empty the object is as new.
      path_.clear();
      return false;
    }
    if (closed != 0) return platform::base::errno_error(strf("close %s", path), closeErr);
    return true;
  }

  // Writes everything `content` gives into a new file at `path`. As in fillSpread, an existing
  // file is an error, and whatever was written before a failure is removed by the destructor.
  Status fill(const std::string& path, Reader& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error(platform::base::errno_text(errno));
    path_ = path;
    platform::io::FdWriter out(fd, path, platform::io::FdMode::kOwn);
    // An archive unpacked is about as dear to write as to decompress; on
    // one thread they would take turns.
    auto copied = platform::io::copy_overlapped(content, out, size_t{1} << 20);
    // Closed explicitly rather than by the writer's destructor, because a write error may show
    // only at the close. An error of the copy comes first, being the earlier one.
    const Status closed = out.close();
    if (!copied.ok()) return copied.error();
    return closed;
  }

 private:
  std::string path_;
};

// Counts occurrences that don't overlap. `what` must not be empty, since the search moves on by
// its length.
size_t countOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The digits at the start of `s`, when there are some and they fit.
std::optional<int64_t> leadingNumber(std::string_view s) {
  // Eighteen digits always fit in 64 bits, so no overflow can occur. A nineteenth digit makes the
  // result empty instead of cutting the number short: "215; 1259" gives 215, and twenty digits
  // give nothing.
  size_t n = 0;
  while (n < s.size() && n < 18 && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
  auto v = text::parse_int64(s.substr(0, n));
  if (!v.ok()) return std::nullopt;
  return *v;
}

constexpr std::string_view kClientPrefix = "pg_restore: ";

// Verbose pg_restore prints its progress as "pg_restore: <what it does>";
// the messages a quiet run prints carry a level word, and the failed
// entry's context lines come with its errors. Workers write a line in more
// than one piece, so pieces of two lines may run into one another: a line
// that names an error, a warning or an entry anywhere is kept, and a piece
// that starts with a progress text goes with or without its prefix.
bool progressLine(std::string_view line) {
  // Looked for anywhere in the line and before the progress texts, because a line that starts as
  // progress may have the piece of an error run into it. Dropping it would hide the error from the
  // checks on the output.
  for (std::string_view named : {"error: ", "warning: ", "fatal: ", "from TOC entry "}) {
    if (line.find(named) != std::string_view::npos) return false;
  }
  std::string_view rest = line;
  // Takes off as many prefixes as stand in a row: "pg_restore: pg_restore: creating TABLE" is
  // judged as "creating TABLE". The prefix is removed without its blank, which the next trim
  // takes.
  for (;;) {
    rest = text::trim_space(rest);
    if (!rest.starts_with("pg_restore:")) break;
    rest.remove_prefix(std::string_view("pg_restore:").size());
  }
  static constexpr std::string_view kProgress[] = {"creating ",
                                                   "processing item ",
                                                   "processing data for table ",
                                                   "processing missed item ",
                                                   "launching item ",
                                                   "finished item ",
                                                   "finished main parallel loop",
                                                   "entering main parallel loop",
                                                   "entering restore_toc_entries_",
                                                   "executing ",
                                                   "connecting to ",
                                                   "skipping item ",
                                                   "transferring dependency ",
                                                   "reducing dependencies for ",
                                                   "setting owner and privileges for ",
                                                   "disabling triggers for ",
                                                   "enabling triggers for ",
                                                   "implied data-only restore",
                                                   "restoring large object with OID ",
                                                   "restored ",
                                                   "dropping "};
  for (std::string_view progress : kProgress) {
    if (rest.starts_with(progress)) return true;
  }
  // No known progress text. Without the client's prefix it may be part of a failed command or of a
  // server message, so it is kept; so is a bare prefix with nothing behind it.
  if (!line.starts_with(kClientPrefix) || rest.empty()) return false;
  for (std::string_view kept : {"detail: ", "hint: ", "while "}) {
    if (rest.starts_with(kept)) return false;
  }
  // What is left carries the prefix but no level word and none of the context words, so it counts
  // as progress even in a wording the list above lacks.
  return true;
}

// Drops the progress lines from a stream that arrives in arbitrary pieces. `line_` holds the
// unfinished line between calls; `passing_` says that the start of the current line has already
// been written, so the rest must follow without being judged.
class progressFilter final : public platform::io::Filter {
 public:
  Status process(std::string_view in, Writer& out) override {
    while (!in.empty()) {
      const size_t lf = in.find('\n');
      if (lf == std::string_view::npos) {
        line_.append(in);
        // A line longer than any progress line (a long command in an
        // error) goes on whole.
        if (line_.size() > kLongLine) {
          PLM_TRY(out.write(line_));
          line_.clear();
          // Stays set until the line's newline. Otherwise the tail of a long command could look
          // like progress by itself and be dropped from the middle of the error.
          passing_ = true;
        }
        return Status();
      }
      line_.append(in.substr(0, lf + 1));
      in.remove_prefix(lf + 1);
      // Judged without its newline but written with it, so the kept lines come through byte for
      // byte.
      if (passing_ || !progressLine(std::string_view(line_).substr(0, line_.size() - 1))) PLM_TRY(out.write(line_));
      line_.clear();
      passing_ = false;
    }
    return Status();
  }
  Status finish(Writer& out) override {
    // The last line may lack a newline; it is judged like the others, and the tail of a long one
    // is written as it is.
    if (!line_.empty() && (passing_ || !progressLine(line_))) PLM_TRY(out.write(line_));
    line_.clear();
    return Status();
  }

 private:
  // Bounds the memory: `line_` never holds more than this and one incoming piece.
  static constexpr size_t kLongLine = 16 * 1024;
  std::string line_;
  bool passing_ = false;
};

}  // namespace

std::unique_ptr<platform::io::Filter> pgRestoreProgressFilter() { return std::make_unique<progressFilter>(); }

// Decides whether a failed parallel run failed only through the order of its sessions, and if so
// gives the TOC ids of the failed entries in rising order. The output is free text, so several
// independent counts have to agree; when one does not, the result is empty and the caller reports
// the failure as it stands.
std::optional<std::vector<int64_t>> parallelOrderFailures(std::string_view output) {
  // The search is case-sensitive, so the server's own "ERROR:" in the same line adds nothing and a
  // failed query counts once.
  const size_t errors = countOf(output, "error: ") + countOf(output, "fatal: ");
  // Another worker's piece may stand between an error's level word and
  // its text.
  const size_t deadlocks = countOf(output, "could not execute query: ERROR:  deadlock detected\n");
  const size_t keys = countOf(
      output,
      "could not execute query: ERROR:  there is no unique constraint matching given keys for referenced table ");
  const size_t failures = deadlocks + keys;
  // An error of another kind makes `errors` larger than `failures`, and then no entry may be
  // applied again, since the restore would stay incomplete.
  if (failures == 0 || errors != failures) return std::nullopt;

  constexpr std::string_view kIgnored = "warning: errors ignored on restore: ";
  const size_t at = output.find(kIgnored);
  // The closing summary must stand there exactly once; without it the run did not reach its end,
  // and entries may not have been tried at all.
  if (at == std::string_view::npos || output.find(kIgnored, at + 1) != std::string_view::npos) return std::nullopt;
  const auto ignored = leadingNumber(output.substr(at + kIgnored.size()));
  const auto d = static_cast<int64_t>(failures);
  // Bounds the client's own count by the failures found: one failure allows 1 to 2 ignored errors,
  // two allow 2 to 5, three allow 3 to 9. A number outside means that the output does not tell the
  // whole story.
  if (!ignored || *ignored < d || *ignored > d + d * (d + 1) / 2) return std::nullopt;

  constexpr std::string_view kEntry = "from TOC entry ";
  std::vector<int64_t> ids;
  size_t foreignKeys = 0;
  for (size_t e = output.find(kEntry); e != std::string_view::npos; e = output.find(kEntry, e + kEntry.size())) {
    const std::string_view rest = output.substr(e + kEntry.size());
    // Looks only as far as the end of this entry's line, so a foreign key named in a later line is
    // not counted here.
    if (rest.substr(0, rest.find('\n')).find(" FK CONSTRAINT ") != std::string_view::npos) ++foreignKeys;
    const auto id = leadingNumber(rest);
    // The id must be followed directly by a semicolon: "from TOC entry 3391; 2606" gives 3391.
    // Where another worker's piece ran into the number, the id can't be relied on and the whole
    // answer is given up.
    if (!id || rest.size() <= std::to_string(*id).size() || rest[std::to_string(*id).size()] != ';') {
      return std::nullopt;
    }
    // An entry named twice breaks the rule of one failure to one entry, on which the comparison of
    // the counts below rests.
    if (std::find(ids.begin(), ids.end(), *id) != ids.end()) return std::nullopt;
    ids.push_back(*id);
  }
  // Each failure needs an entry of its own, and each missing-key error must be matched by a
  // foreign key entry, as only those refer to another table's key.
  if (ids.size() != failures || foreignKeys < keys) return std::nullopt;
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Picks from pg_restore's own listing the lines to apply on one session: the entries of `ids` and
// every index attach. The lines are copied unchanged and in the listing's order, which --use-list
// follows, so dependencies among them hold. Empty `ids` leave just the attaches, and an archive
// without any gives an empty text.
Result<std::string> restoreListOfEntries(std::string_view list, const std::vector<int64_t>& ids) {
  std::string out;
  size_t found = 0;
  for (size_t start = 0; start < list.size();) {
    size_t lf = list.find('\n', start);
    if (lf == std::string_view::npos) lf = list.size();
    const std::string_view line = list.substr(start, lf - start);
    start = lf + 1;
    // Lines that start with a semicolon are the listing's comments.
    if (line.empty() || line.front() == ';') continue;
    const auto id = leadingNumber(line);
    if (!id || line.find(';') == std::string_view::npos) continue;
    // "<id>; <catalog> <oid> <kind> <schema> <name> <owner>"
    std::string_view kind = line.substr(line.find(';') + 1);
    // Skips the catalog number and the oid: "1259 16385 TABLE public t" becomes "16385 TABLE
    // public t" and then "TABLE public t". A line with too few fields ends as an empty kind, which
    // matches none of the tests below.
    for (int field = 0; field < 2; ++field) {
      kind = text::trim_space(kind);
      const size_t sp = kind.find(' ');
      kind = sp == std::string_view::npos ? std::string_view() : kind.substr(sp + 1);
    }
    kind = text::trim_space(kind);
    const bool wanted = std::find(ids.begin(), ids.end(), *id) != ids.end();
    // Two sessions attaching sibling partitions' indexes at once can each
    // see the other's attach not yet done, and leave the parent's index
    // invalid without an error; a foreign key on it then fails even on one
    // session. Attaching again is a no-op that validates the parent.
    if (!wanted && !kind.starts_with("INDEX ATTACH")) continue;
    if (kind.starts_with("TABLE DATA") || kind.starts_with("BLOB") || kind.starts_with("LARGE OBJECT")) {
      // Applying such an entry again could double rows, so one of them refuses the whole list
      // rather than being left out.
      return errorf("entry %d loads rows: %s", *id, line);
    }
    out.append(line);
    out += '\n';
    // Attaches that came along unasked are not counted, or they could make up for a wanted entry
    // that is missing.
    if (wanted) ++found;
  }
  // The ids from parallelOrderFailures hold no duplicates, so equal numbers mean that each was
  // found. A partial list would leave the restore short of an entry without a word.
  if (found != ids.size())
    return errorf("%d of %d entries are not in the archive's list", ids.size() - found, ids.size());
  return out;
}

// How many sessions a restore may use. A setting of 1 or less counts as no choice and gives way to
// the number of processors online; the purpose sets the upper limit.
int restoreJobs(const link::AgentClient& a, restorePurpose purpose) {
  const int64_t configured = a.consoleConfig
                                 ? a.consoleConfig->effectiveParallelJobs(a.localBackupWorkersSet, a.cfg.BackupWorkers)
                                 : a.cfg.BackupWorkers;
  const int64_t n = configured > 1 ? configured : static_cast<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  const int limit = purpose == restorePurpose::verification ? kVerificationJobsLimit : kRestoreJobsLimit;
  // The lower bound also covers sysconf's -1 on failure, so callers get at least one job.
  return static_cast<int>(std::clamp<int64_t>(n, 1, limit));
}

// Without a manifest the default baseline goes back. The other functions here tell the cases apart
// by `source`: "none" against "backup-manifest".
baseline sourceRowCountBaseline(const std::optional<wire::backupRowCountManifest>& manifest) {
  baseline b;
  if (manifest) {
    b.tableCount = manifest->TableCount;
    b.rows = manifest->RowCounts;
    b.source = "backup-manifest";
  }
  return b;
}

// Asks in one query whether the role may create databases and which version the server has. The
// major passed is 0 because it is only learned from the answer; every later query and tool lookup
// uses the one returned here.
Result<pgPrecheckResult> pgPrecheck(const link::AgentClient& a, const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(
      std::string out,
      dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), "",
                                   "SELECT rolcreatedb, current_setting('server_version'), "
                                   "current_setting('server_version_num') FROM pg_roles WHERE rolname = current_user",
                                   0));
  const auto fields = splitFields(text::trim_space(out));
  // Checked before indexing; the raw output goes into the message, since a notice or an odd
  // setting of the client would show there.
  if (fields.size() < 3) return errorf("unexpected precheck output: %q", out);
  pgPrecheckResult r;
  r.mayCreate = pgTrue(fields[0]);
  r.version = std::string(fields[1]);
  PLM_ASSIGN_OR_RETURN(r.major, dbclient::postgresMajorFromServerVersionNum(fields[2]));
  return r;
}

// Accepts a failed pg_restore run only when its output is exactly the complaint of a server that
// does not know transaction_timeout. The rejected command merely sets the timeout to 0, which
// turns it off, so nothing of the dump is lost. The output is read line by line, and a single line
// that does not belong makes the run a real failure.
std::optional<std::string> classifyPostgresRestoreCompatibilityWarning(std::string_view output) {
  int unknownSetting = 0, command = 0;
  size_t start = 0;
  // Takes in a last line without a newline: `lf` then becomes the size, and `start` ends one past
  // it, which stops the loop. An empty output passes once and is turned down by the counts at the
  // end.
  while (start <= output.size()) {
    size_t lf = output.find('\n', start);
    if (lf == std::string_view::npos) lf = output.size();
    const std::string_view line = text::trim_space(output.substr(start, lf - start));
    start = lf + 1;
    if (line.empty()) continue;
    if (line.find("ERROR:  unrecognized configuration parameter \"transaction_timeout\"") != std::string_view::npos) {
      if (++unknownSetting > 1) return std::nullopt;
    } else if (line.starts_with("Command was:")) {
      // The whole line must match, so another command, or a second one, is never excused by this
      // warning.
      if (line != "Command was: SET transaction_timeout = 0;" || ++command > 1) return std::nullopt;
    } else if (line.find("errors ignored on restore:") != std::string_view::npos) {
      // With more than one ignored error something else failed as well, even if its text were
      // missing here.
      if (line != "pg_restore: warning: errors ignored on restore: 1") return std::nullopt;
    } else if (line != "pg_restore: while PROCESSING TOC:" && !line.starts_with("pg_restore: from TOC entry ")) {
      return std::nullopt;
    }
  }
  // Both the server's message and the command it belongs to must have been seen; one alone does
  // not show what failed.
  if (unknownSetting != 1 || command != 1) return std::nullopt;
  return std::string(kTimeoutWarning);
}

// Builds the psql call for replaying a script from its standard input. -X keeps a psqlrc of the
// user from changing the session, and ON_ERROR_STOP makes psql stop at the first failed statement
// with a failing exit status; by default it would go on and end as if all were well.
Result<platform::proc::Command> psqlRestoreCommand(const link::AgentClient& a, const Context& ctx,
                                                   const std::string& target, int major) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  PLM_ASSIGN_OR_RETURN(std::string psql, dbclient::resolvePostgresClientTool(ctx, env, "psql", major));
  platform::proc::Command cmd;
  cmd.argv = {psql, "-X", "-v", "ON_ERROR_STOP=1"};
  for (auto& arg : dbclient::postgresClientArgs(env, target)) cmd.argv.push_back(std::move(arg));
  cmd.env = env.childEnvironment();
  return cmd;
}

Status psqlRestoreOutcome(const childRun& run) {
  // The input comes first: psql takes a script that breaks off early as simply finished and may
  // exit with success, so its own status can't show that part of the dump was missing.
  if (!run.input.ok()) {
    // Passed on without the "psql restore" prefix, as the script was refused by the filter and not
    // failed by psql.
    if (is(run.input.error(), ErrPsqlMetaCommand)) return run.input.error();
    return errorf("psql restore: read dump: %w", run.input.error());
  }
  if (!run.run.ok()) return errorf("psql restore: %w: %s", run.run.error(), restoreOutputTail(run.output));
  return Status();
}

// Restores a dump of any supported format into the existing database `target`. SQL text goes
// through psql, in parallel when the native restore takes it, and archives go through pg_restore.
// The empty string means full success, any other text is the one tolerated warning, and everything
// else is an error. When the caller has not given the format, it is read from the file.
Result<std::string> restorePostgresDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                        const std::string& dumpPath, int major, int jobs, restorePrivileges privileges,
                                        std::optional<rowcount::postgresDumpFormat> given,
                                        restoreLeftovers* leftovers) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  if (!given) {
    PLM_ASSIGN_OR_RETURN(given, rowcount::detectPostgresDumpFormat(dumpPath));
  }
  const rowcount::postgresDumpFormat format = *given;
  // Relies on the order of the enum: the values below postgresDumpCustom are handled as SQL text,
  // plain or compressed.
  if (format < rowcount::postgresDumpCustom) {
    if (jobs > 1) {
      PLM_ASSIGN_OR_RETURN(bool parallel, restoreNativePostgresDump(a, ctx, target, dumpPath, major, jobs, format,
                                                                    kSplitTableFrom, leftovers));
      // False means that nothing has been done to the database, so the serial replay below can
      // start from the same state.
      if (parallel) return std::string();
    }
    PLM_ASSIGN_OR_RETURN(auto sql, rowcount::openPostgresSQLDumpReader(dumpPath, format));
    PLM_ASSIGN_OR_RETURN(platform::proc::Command cmd, psqlRestoreCommand(a, ctx, target, major));
    childRun run = runRestoreClient(ctx, std::move(cmd), "", sql.get(), std::make_unique<psqlScriptFilter>());
    (void)sql->close();
    PLM_TRY(psqlRestoreOutcome(run));
    return std::string();
  }
  if (format != rowcount::postgresDumpCustom && format != rowcount::postgresDumpCustomZstd &&
      format != rowcount::postgresDumpCustomGzip) {
    return Error("unsupported postgres dump format");
  }
  PLM_ASSIGN_OR_RETURN(std::string pgRestore, dbclient::resolvePostgresClientTool(ctx, env, "pg_restore", major));
  // An archive the agent compressed reaches pg_restore unpacked: through
  // its standard input for one job, from a copy beside the dump (the
  // download's private directory) for several, which read it at their own
  // places.
  std::unique_ptr<rowcount::readCloser> archive;
  // `archive` and `archivePath` exclude one another as the source: while `archive` is set,
  // pg_restore reads its standard input, and once it is null, the file at this path.
  std::string archivePath = dumpPath;
  scratchFile unpacked;
  // Removing a large file takes a while; the caller may do it later.
  struct handOver {
    scratchFile& file;
    restoreLeftovers* to;
    ~handOver() {
      if (to != nullptr) {
        // This object is declared after `unpacked` and so destroyed before it. The path is taken
        // out first, and `unpacked` then finds nothing to remove; without `leftovers` it removes
        // the copy itself.
        if (std::string path = file.release(); !path.empty()) to->add(std::move(path));
      }
    }
  } handUnpacked{unpacked, leftovers};
  if (format != rowcount::postgresDumpCustom) {
    PLM_ASSIGN_OR_RETURN(archive, rowcount::openPostgresArchiveReader(dumpPath, format));
    if (jobs > 1) {
      archivePath = dumpPath + ".archive";
      const auto unpackStart = std::chrono::steady_clock::now();
      bool spread = false;
      if (format == rowcount::postgresDumpCustomZstd) {
        // The spread works on the dump file itself and not on `archive`, whose reader is therefore
        // still at the start when fill() has to take over below.
        auto filled = unpacked.fillSpread(archivePath, dumpPath, std::min(jobs, kUnpackWorkersLimit));
        if (!filled.ok()) return errorf("pg_restore: unpack dump: %w", filled.error());
        spread = *filled;
      }
      if (!spread) {
        if (Status filled = unpacked.fill(archivePath, *archive); !filled.ok()) {
          return errorf("pg_restore: unpack dump: %w", filled.error());
        }
      }
      log::printf("pg_restore: archive unpacked for %d jobs in %dms", jobs,
                  millisBetween(unpackStart, std::chrono::steady_clock::now()));
      (void)archive->close();
      // From here on command() names the unpacked file, and the run gets no standard input.
      archive.reset();
    }
  }
  // Builds a pg_restore call for this target. `archive` is looked at when the lambda is called, so
  // it must be settled before. The "--" keeps a path that begins with a dash from being read as an
  // option.
  const auto command = [&](std::vector<std::string> extra, std::vector<std::string> envExtra = {}) {
    platform::proc::Command cmd;
    cmd.argv = {pgRestore, "--no-owner"};
    if (privileges == restorePrivileges::leaveOut) cmd.argv.push_back("--no-acl");
    for (auto& arg : extra) cmd.argv.push_back(std::move(arg));
    for (auto& arg : dbclient::postgresClientArgs(env, target)) cmd.argv.push_back(std::move(arg));
    if (!archive) {
      cmd.argv.push_back("--");
      cmd.argv.push_back(archivePath);
    }
    cmd.env = env.childEnvironment(envExtra);
    return cmd;
  };
  // The archive's entries of `ids` as a list for --use-list.
  const auto selectEntries = [&](const std::vector<int64_t>& ids) -> Result<std::string> {
    // Only reads the archive, so no connection arguments are given. The ownership and privilege
    // options match those of the restore, so the list names entries which that run would have
    // applied. It needs the archive as a file, which holds for the parallel case that calls it.
    platform::proc::Command listing;
    listing.argv = {pgRestore, "--no-owner"};
    if (privileges == restorePrivileges::leaveOut) listing.argv.push_back("--no-acl");
    listing.argv.insert(listing.argv.end(), {"--list", "--", archivePath});
    listing.env = env.childEnvironment();
    dbclient::CapturedRun listed = dbclient::runCaptured(ctx, std::move(listing));
    if (!listed.status.ok()) {
      return errorf("list the archive: %w: %s", listed.status.error(), restoreOutputTail(listed.err));
    }
    return restoreListOfEntries(listed.out, ids);
  };
  // The entries of `listText` applied on one session, through a list file
  // beside the archive (`suffix`) that goes when the run ends.
  const auto applyOnOneSession = [&](const std::string& listText, std::string_view suffix) -> Result<childRun> {
    scratchFile list;
    platform::io::StringReader entries(listText);
    const std::string listPath = archivePath + std::string(suffix);
    PLM_TRY(list.fill(listPath, entries));
    // Without --jobs, pg_restore works through the list on a single connection. `list` lives until
    // the run has returned, so the file is there for as long as it is read.
    return runRestoreClient(ctx, command({"--use-list", listPath}), "", nullptr, nullptr);
  };
  platform::proc::Command cmd;
  std::unique_ptr<platform::io::Filter> progress;
  if (jobs > 1) {
    // Verbose, so that a failed entry names its TOC id; in the C locale, so
    // that its progress lines can be told from its messages and dropped.
    cmd = command({"--jobs", std::to_string(jobs), "--verbose"}, {"LC_ALL=C"});
    progress = pgRestoreProgressFilter();
  } else {
    cmd = command({});
  }
  // `archive` is null when pg_restore opens the file by itself, and `progress` is null for one
  // job, whose output carries no verbose lines.
  childRun run = runRestoreClient(ctx, std::move(cmd), "", archive.get(), nullptr, std::move(progress));
  if (archive) (void)archive->close();
  // A broken input explains the client's own complaint better than the client does. After a
  // cancellation, though, the cut input is just a result of it, and the run's error is reported.
  if (!run.input.ok() && !ctx.done()) return errorf("pg_restore: read dump: %w", run.input.error());
  if (run.run.ok()) {
    // A single session does its attaches one after the other, so none can have raced.
    if (jobs == 1) return std::string();
    // Attaches that raced may have left a partitioned index invalid
    // without any error (see restoreListOfEntries); applied again on one
    // session, each validates its parent. An archive without any has
    // nothing to apply.
    auto attaches = selectEntries({});
    // An error here fails a restore that had otherwise gone through, because it is then unknown
    // whether a partitioned index was left invalid.
    if (!attaches.ok()) return errorf("pg_restore: %w", attaches.error());
    if (attaches->empty()) return std::string();
    auto again = applyOnOneSession(*attaches, ".attach");
    if (!again.ok()) return errorf("pg_restore: write the list of index attaches: %w", again.error());
    if (!again->run.ok()) return errorf("pg_restore: %w: %s", again->run.error(), restoreOutputTail(again->output));
    return std::string();
  }
  // A cancelled run left an arbitrary part undone, so it is neither excused with a warning nor
  // completed by a second run.
  if (!ctx.done()) {
    // The filter has dropped the verbose lines by now, so this strict check can also match after a
    // parallel run.
    if (auto warning = classifyPostgresRestoreCompatibilityWarning(run.output)) return *warning;
    // Counting errors makes sense only on the whole output; in a shortened one, an error of
    // another kind might have been cut away.
    if (jobs > 1 && !run.outputCut) {
      if (auto failed = parallelOrderFailures(run.output)) {
        // Each entry's statements go to the server as one query, which the
        // failure rolled back whole, and none of them loads rows: applying
        // exactly those entries again, in the archive's order and where no
        // other session takes locks, completes the restore without doing
        // anything twice.
        auto again = selectEntries(*failed);
        if (!again.ok()) {
          // Not returned as an error of its own: control falls through to the end, which reports
          // the first run's failure. The same goes for a list file that can't be written.
          log::printf("pg_restore: entries that failed on the parallel order, not applied again: %v", again.error());
        } else {
          log::printf(
              "pg_restore: %d entries failed on deadlocks or on keys not yet complete; applying them again on one "
              "session",
              failed->size());
          auto retry = applyOnOneSession(*again, ".again");
          if (!retry.ok()) {
            log::printf("pg_restore: write the list of entries to apply again: %v", retry.error());
          } else {
            // The entries that had failed are now in place, so this counts as full success,
            // without a warning.
            if (retry->run.ok()) return std::string();
            // A failure that was no matter of order fails again, and reads
            // as it would have.
            return errorf("pg_restore: %w: %s", retry->run.error(), restoreOutputTail(retry->output));
          }
        }
      }
    }
  }
  return errorf("pg_restore: %w: %s", run.run.error(), restoreOutputTail(run.output));
}

// Finds out in one round trip whether any user table holds a row, and how many such tables there
// are. Views and the system's own schemas are left out.
Result<restoredData> assertRestoredDataWithMajor(const link::AgentClient& a, const Context& ctx,
                                                 const std::string& database, int major) {
  // One statement: an EXISTS probe per user base table, run from inside
  // with the names quoted as identifiers.
  static constexpr std::string_view kSQL =
      "SELECT coalesce(bool_or((xpath('/row/e/text()', query_to_xml(format("
      "'SELECT EXISTS (SELECT 1 FROM %I.%I) AS e', table_schema, table_name), false, true, '')))[1]::text = "
      "'true'), false), count(*) FROM information_schema.tables WHERE table_type = 'BASE TABLE' "
      "AND table_schema NOT IN ('pg_catalog', 'information_schema') "
      "AND table_schema NOT LIKE 'pg_toast%' AND table_schema NOT LIKE 'pg_temp_%'";
  // query_to_xml runs one EXISTS per table, which can stop at the table's first row, and xpath
  // takes its answer out of the XML as text. With no tables bool_or gives null, which coalesce
  // turns into false, so an empty database reads "f|0".
  PLM_ASSIGN_OR_RETURN(std::string out,
                       dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), database, kSQL, major));
  const std::string_view t = text::trim_space(out);
  const auto fields = splitFields(t);
  if (fields.size() < 2) return errorf("unexpected assertion output: %q", out);
  restoredData r;
  r.anyRow = pgTrue(fields[0]);
  auto n = text::parse_int64(fields[1]);
  if (!n.ok()) return errorf("parse table count %q: %w", fields[1], n.error());
  r.tables = *n;
  return r;
}

// Gathers the proof of a restore: the row count of every table and the assertion above. The
// tables' sizes serve as weights for sharing them out over the sessions, and the two callbacks do
// the actual queries.
restoredProof provePostgresRestore(const link::AgentClient& a, const Context& ctx, const std::string& database,
                                   int major, int sessions) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto tables = listPostgresBaseTableSizes(ctx, env, database, major);
  const auto assertion = [&] { return assertRestoredDataWithMajor(a, ctx, database, major); };
  // Without the list there is nothing to count, but the assertion is still made. The list's error
  // takes the place of the counts, so the caller fails on it instead of seeing no tables.
  if (!tables.ok()) return {assertion(), tables.error()};
  std::vector<int64_t> weights;
  // Position i here must stay the position in `tables`: the lists handed to the counting callback
  // hold these positions, and it turns them back into oids.
  for (const auto& t : *tables) weights.push_back(t.bytes);
  return proveOnSessions(
      ctx, weights, sessions,
      [&](const Context& countCtx, const std::vector<size_t>& list) {
        std::vector<int64_t> oids;
        for (size_t i : list) oids.push_back((*tables)[i].oid);
        // Uses the context it is given and not the outer one, so that proveOnSessions can stop the
        // counts by itself.
        return postgresRowCountsOf(countCtx, env, database, major, oids);
      },
      assertion);
}

// Gives the reason why a restore without data is acceptable, or nothing when the source is not
// known to be empty. The manifest speaks for the time of the backup and is preferred; the live
// source is asked only when there is none.
std::optional<std::string> emptySourceVerifyReason(const std::string& database, const baseline& b,
                                                   restoreVerifyDetails& details,
                                                   const std::function<Result<int64_t>()>& countSourceTables) {
  if (b.source == "none") {
    auto n = countSourceTables();
    if (!n.ok()) {
      log::printf("restore-verify: %s source table count for empty restore failed: %v", database, n.error());
      // A count that failed proves nothing about the source, so the empty restore is not excused.
      return std::nullopt;
    }
    if (*n != 0) return std::nullopt;
    // Set only in this case; with a manifest, the caller has already filled it in from there.
    details.SourceTableCount = 0;
    log::printf("restore-verify: %s %s (live source has 0 tables, no backup-time manifest)", database,
                "source_database_empty");
    return std::string(
        "source_database_empty: live source has 0 tables; no backup-time manifest, completeness not "
        "asserted");
  }
  if (b.source == "backup-manifest" && b.tableCount == 0) {
    log::printf("restore-verify: %s %s (backup-time manifest has 0 tables)", database, "source_database_empty");
    return std::string("source_database_empty: backup-time manifest has 0 tables");
  }
  return std::nullopt;
}

// Takes no context from the caller and makes one of its own with 120 seconds, so the database is
// also dropped after the restore was cancelled, and a hanging server can't hold the agent for
// good.
Status dropPostgresDatabase(const link::AgentClient& a, const std::string& name, int major) {
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(120));
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  // PostgreSQL refuses to drop a database that has sessions, and a failed restore may have left
  // some. The query's own session is spared.
  auto terminated = dbclient::psqlQueryWithMajor(
      ctx, env, "",
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + pgLiteral(name) +
          " AND pid <> pg_backend_pid()",
      major);
  // Only logged: there may have been no session in the way, and the drop below decides the
  // outcome.
  if (!terminated.ok()) log::printf("restore-verify: terminate sessions on %s: %v", name, terminated.error());
  PLM_ASSIGN_OR_RETURN(std::string quoted, platform::pg::quote_identifier(name));
  // IF EXISTS makes this succeed when the database was never created, as happens when the
  // verification ends before or at its CREATE DATABASE.
  auto dropped = dbclient::psqlQueryWithMajor(ctx, env, "", "DROP DATABASE IF EXISTS " + quoted, major);
  cancel.cancel();
  if (!dropped.ok()) return dropped.error();
  return Status();
}

void dropVerifyDBWithMajor(const link::AgentClient& a, const std::string& name, int major) {
  if (Status dropped = dropPostgresDatabase(a, name, major); !dropped.ok()) {
    log::printf("restore-verify: could not drop throwaway DB %s: %v", name, dropped.error());
    // The ledger entry stays, so the name of the database left behind is not lost; it is removed
    // only after a successful drop.
    noteFailedVerifyDrop(kLedgerPostgres, name);
    return;
  }
  ledgerRemove(a, kLedgerPostgres, {name});
}

// Restores the dump into a throwaway database, proves what arrived and judges it against the
// baseline. The order matters: the checks that need no cleanup come first, then the ledger entry,
// then the guard that drops the database, and only then is it created. Every return after the
// guard therefore cleans up, whatever failed.
verifyResult doPostgresRestoreVerifyWithOptions(link::AgentClient& a, const Context& ctx, const std::string& database,
                                                const std::string& dumpPath,
                                                const std::optional<wire::backupRowCountManifest>& manifest, int jobs,
                                                std::optional<rowcount::postgresDumpFormat> format,
                                                const provenHook& proven) {
  verifyResult res;
  // Gives back a copy of `res`, so details filled in before the failure, such as the source's
  // table count, still reach the caller.
  auto fail = [&](std::string message) {
    res.ok = false;
    res.message = std::move(message);
    return res;
  };
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);

  auto pre = pgPrecheck(a, ctx);
  if (!pre.ok()) return fail(strf("precheck: %v", pre.error()));
  if (!pre->mayCreate) return fail("PGUSER lacks CREATEDB privilege; cannot run verify-restore");
  const int major = pre->major;

  const baseline b = sourceRowCountBaseline(manifest);
  if (b.source != "none") res.details.SourceTableCount = b.tableCount;
  log::printf("restore-verify: %s target PostgreSQL %s", database, pre->version);
  log::printf("restore-verify: %s row-count baseline source=%s", database, b.source);
  dbclient::logPostgresClientTools(ctx, env, major);

  const std::string target = verifyTargetName(database, base::real_clock().now());
  // Written before the database exists: if the agent dies in between, the ledger names a database
  // to look for, and none can exist without an entry.
  if (auto st = ledgerAdd(a, kLedgerPostgres, target); !st.ok()) return fail(st.error().message());
  // Destroyed after the drop.
  restoreLeftovers leftovers;
  // On every way out, after the verdict was made.
  struct dropAtEnd {
    link::AgentClient& a;
    const std::string& target;
    int major;
    const provenHook& proven;
    ~dropAtEnd() {
      // Called before the drop, so its waiting is not part of what the hook marks as done. It runs
      // on failures from here on as well; an empty hook is skipped.
      if (proven) proven();
      dropVerifyDBWithMajor(a, target, major);
    }
  } drop{a, target, major, proven};

  auto quoted = platform::pg::quote_identifier(target);
  if (!quoted.ok()) return fail(strf("create verify database: %v", quoted.error()));
  if (auto created = dbclient::psqlQueryWithMajor(ctx, env, "", "CREATE DATABASE " + *quoted, major); !created.ok()) {
    return fail(strf("create verify database: %v", created.error()));
  }
  const auto restoreStart = std::chrono::steady_clock::now();
  // Privileges are left out because the roles they name may not exist on this server. `leftovers`
  // takes over an unpacked copy, so removing it doesn't add to the time measured here.
  auto restored =
      restorePostgresDump(a, ctx, target, dumpPath, major, jobs, restorePrivileges::leaveOut, format, &leftovers);
  if (!restored.ok()) return fail(strf("restore failed: %v", restored.error()));
  const std::string warning = *restored;
  if (!warning.empty()) log::printf("restore-verify PASS-with-warning candidate for %s: %s", database, warning);

  const auto proofStart = std::chrono::steady_clock::now();
  restoredProof proof = provePostgresRestore(a, ctx, target, major, jobs);
  log::printf("restore-verify: %s restored in %dms, proven in %dms on up to %d sessions", database,
              millisBetween(restoreStart, proofStart), millisBetween(proofStart, std::chrono::steady_clock::now()),
              jobs);
  const Result<restoredData>& data = proof.data;
  res.details.RestoredTableCount = data.ok() ? data->tables : 0;
  // The assertion is checked before the counts, so when both failed, its message is the one
  // reported.
  if (!data.ok()) return fail(strf("assertion query: %v", data.error()));
  const Result<rowCounts>& counts = proof.counts;
  if (!counts.ok()) return fail(strf("restored table row counts: %v", counts.error()));

  static constexpr verdictTexts kTexts{"PostgreSQL", "all %d user base table(s) empty, as in the backup-time manifest",
                                       "restored database has %d user base table(s) but all are empty (0 rows)",
                                       "restored database has no user base tables"};
  // The callback counts tables in `database`, the live source, and not in `target`. It is passed
  // as a function so that the source is queried only if the verdict turns on it.
  return judgeRestore(std::move(res), database, b, *data, *counts, kTexts, warning,
                      [&] { return countPostgresBaseTablesWithMajor(ctx, env, database, major); });
}

}  // namespace pellomar::agent::verify
