#include "cmd/agent/backup/tool_dump.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cmd/agent/backup/dump_file.hpp"
#include "cmd/agent/backup/row_count_manifests.hpp"
#include "cmd/agent/backup/tool_args.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::backup {

namespace proc = platform::proc;
namespace io = platform::io;

namespace {

// Tool output quoted in an error: its end, where the reason usually is.
constexpr size_t kToolOutputTail = 400;
// Kept of a program's error output while it runs.
constexpr size_t kToolOutputKept = 64 * 1024;

std::string outputTail(std::string_view text) {
  return dbclient::cutToTail(platform::text::trim_space(text), kToolOutputTail);
}

void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

// The MySQL row-count scanner beside a running dump: it reads the dump's
// text from a bounded pipe on a task of its own, so the counts cost no
// second read of the finished file. Row counts never fail a dump: once the
// scanner has stopped reading (it gave up on the text), its side takes
// the bytes and drops them. Destroyed without finish(), it tells the
// scanner that the text broke off and waits for it.
class rowCountScan final : public io::Writer {
 public:
  rowCountScan() : task_([this] { scan(); }) {}
  ~rowCountScan() override {
    if (task_.joinable()) {
      pipe_.close_write(Error("dump ended early"));
      task_.join();
    }
  }
  rowCountScan(const rowCountScan&) = delete;
  rowCountScan& operator=(const rowCountScan&) = delete;

  Status write(std::string_view data) override {
    if (!stopped_ && !pipe_.write(data).ok()) stopped_ = true;
    return Status();
  }
  Status close() override { return Status(); }

  // Ends the text and waits for the scanner's result.
  Result<wire::backupRowCountManifest> finish() {
    pipe_.close_write();
    task_.join();
    return std::move(*result_);
  }

 private:
  void scan() {
    result_ = rowcount::scanMySQLDumpRowCounts(pipe_.reader());
    pipe_.close_read();
  }

  io::Pipe pipe_;
  bool stopped_ = false;                                        // used by the writing task only
  std::optional<Result<wire::backupRowCountManifest>> result_;  // the scanner's, read after join
  std::jthread task_;                                           // last: it starts once the rest is built
};

// A file another program is still writing, read from its start: at its
// current end the reader waits for more until it is told that the writer
// has ended (then that end is the file's) or failed (then reading fails).
class growingFile final : public io::Reader {
 public:
  explicit growingFile(int fd) : fd_(fd) {}
  ~growingFile() override { ::close(fd_); }
  growingFile(const growingFile&) = delete;
  growingFile& operator=(const growingFile&) = delete;

  void writerEnded(bool whole) {
    {
      std::lock_guard l(mu_);
      ended_ = true;
      whole_ = whole;
    }
    changed_.notify_all();
  }

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      bool ended = false;
      {
        std::lock_guard l(mu_);
        if (ended_ && !whole_) return Error("the archive was not finished");
        ended = ended_;
      }
      const ssize_t k = ::read(fd_, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Error(strf("read growing dump: %s", platform::base::errno_text(errno)));
      if (k > 0) return static_cast<size_t>(k);
      // Nothing more was there although the writer had already ended.
      if (ended) return size_t{0};
      std::unique_lock l(mu_);
      changed_.wait_for(l, std::chrono::milliseconds(20), [&] { return ended_; });
    }
  }

 private:
  const int fd_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool ended_ = false;  // guarded by mu_
  bool whole_ = false;  // guarded by mu_
};

// The row counts of a custom archive taken while pg_dump writes it: the
// archive is followed as it grows into pg_restore, so the counts cost no
// second pass once the dump is done. Destroyed without finish(), it tells
// the reader that the archive broke off and waits for the capture.
class followedRowCounts {
 public:
  followedRowCounts(const Context& ctx, std::string pgRestore, int fd, std::vector<std::string> env)
      : archive_(fd), task_([this, ctx, pgRestore = std::move(pgRestore), env = std::move(env)] {
          result_ = rowcount::capturePostgresCustomDumpRowCountManifestFrom(ctx, pgRestore, archive_, env);
        }) {}
  ~followedRowCounts() {
    if (task_.joinable()) {
      archive_.writerEnded(false);
      task_.join();
    }
  }
  followedRowCounts(const followedRowCounts&) = delete;
  followedRowCounts& operator=(const followedRowCounts&) = delete;

  // The archive is whole; waits for the capture's result.
  Result<wire::backupRowCountManifest> finish() {
    archive_.writerEnded(true);
    task_.join();
    return std::move(*result_);
  }

 private:
  growingFile archive_;
  std::optional<Result<wire::backupRowCountManifest>> result_;  // the task's, read after join
  std::jthread task_;                                           // last: it starts once the rest is built
};

}  // namespace

std::string backupToolVersion(const Context& ctx, const dbclient::ToolEnvironment& env, const std::string& program) {
  auto path = dbclient::lookPath(env, program);
  if (!path.ok()) return "";
  auto limited = ctx.with_timeout(base::seconds(2));
  proc::Command cmd;
  cmd.argv = {*path, "--version"};
  cmd.env = env.childEnvironment();
  cmd.stderr_mode = proc::Stdio::Stdout;
  io::TailWriter out(kToolOutputKept);
  if (!proc::run_streaming(limited.first, cmd, out).status.ok()) return "";
  return link::firstLine(out.str());
}

Result<int> postgresServerMajor(link::AgentClient& a, const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(std::string out,
                       dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), "",
                                                    "SELECT current_setting('server_version_num')", 0));
  return dbclient::postgresMajorFromServerVersionNum(platform::text::trim_space(out));
}

Status executePostgresDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                           const std::string& outputPath, const std::string& format, bool plainEnvironment,
                           dumpOutput& out) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto major = postgresServerMajor(a, ctx);
  if (!major.ok()) return errorf("postgres client precheck: %w", major.error());
  PLM_ASSIGN_OR_RETURN(std::string pgDump,
                       dbclient::resolvePostgresClientTool(ctx, env, "pg_dump", *major, &out.version));
  log::printf("backup via pg_dump client: path=%s version=%s target_major=%d", pgDump, out.version, *major);

  // pg_dump opens the file it is given without changing its mode; made
  // here first, the dump is 0600 from its first byte.
  auto fd = createDumpFile(outputPath);
  if (!fd.ok()) return errorf("create pg_dump output: %w", fd.error());
  ::close(*fd);

  // A custom archive's row counts are taken while it is written; the
  // program that takes them is found first.
  std::optional<Error> rowCountsUnavailable;
  std::optional<followedRowCounts> follower;
  if (format != "plain") {
    auto pgRestore = dbclient::resolvePostgresClientTool(ctx, env, "pg_restore", *major);
    const int archive = ::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (!pgRestore.ok()) {
      rowCountsUnavailable = pgRestore.error();
    } else if (archive < 0) {
      rowCountsUnavailable = Error(strf("open %s: %s", outputPath, platform::base::errno_text(errno)));
    } else {
      follower.emplace(ctx, *pgRestore, archive, env.childEnvironment());
    }
    if (!follower && archive >= 0) ::close(archive);
  }

  proc::Command cmd;
  cmd.argv = {pgDump};
  for (auto& arg : postgresDumpArgs(env, format, outputPath, databaseName)) cmd.argv.push_back(std::move(arg));
  cmd.env = env.childEnvironment(plainEnvironment ? std::vector<std::string>{"BACKUP_OUTPUT_FORMAT=plain"}
                                                  : std::vector<std::string>{});
  cmd.stderr_mode = proc::Stdio::Stdout;
  io::TailWriter output(kToolOutputKept);
  const proc::StreamedRun run = proc::run_streaming(ctx, cmd, output);
  if (!run.status.ok()) {
    removeFile(outputPath);
    return errorf("pg_dump %s: %w: %s", format, run.status.error(), outputTail(output.str()));
  }
  PLM_ASSIGN_OR_RETURN(out.size, requireNonEmptyFile(outputPath, "pg_dump output"));
  out.path = outputPath;

  if (format == "plain") {
    auto m = rowcount::capturePostgresPlainSQLDumpRowCountManifest(outputPath);
    if (!m.ok()) {
      log::printf("backup row-count manifest from plain dump unavailable for %s: %v", databaseName, m.error());
    } else {
      log::printf("backup row-count manifest captured from plain dump for %s: tables=%d", databaseName, m->TableCount);
      backupRowCountManifests().store(outputPath, std::move(*m));
    }
  } else {
    Result<wire::backupRowCountManifest> m =
        follower ? follower->finish() : Result<wire::backupRowCountManifest>(*rowCountsUnavailable);
    if (!m.ok()) {
      log::printf("backup row-count manifest from %s dump unavailable for %s: %v", format, databaseName, m.error());
    } else {
      log::printf("backup row-count manifest captured from %s dump for %s: tables=%d", format, databaseName,
                  m->TableCount);
      backupRowCountManifests().store(outputPath, std::move(*m));
    }
  }
  return Status();
}

Status executePostgresCustomDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                                 const std::string& outputPath, dumpOutput& out) {
  return executePostgresDump(a, ctx, databaseName, outputPath, "custom", false, out);
}

Status executePostgresPlainDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                                const std::string& outputPath, dumpOutput& out) {
  return executePostgresDump(a, ctx, databaseName, outputPath, "plain", true, out);
}

Status executeMySQLDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                        const std::string& outputPath, const std::string& program, dumpOutput& out,
                        io::Writer* artifact) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  const std::string tmp = outputPath + ".tmp";
  auto fd = createDumpFile(tmp);
  if (!fd.ok()) return errorf("create %s output: %w", program, fd.error());
  io::FdWriter file(*fd, tmp, io::FdMode::kOwn);
  auto compression = link::compressionFilter(a);
  if (!compression.ok()) {
    (void)file.close();
    removeFile(tmp);
    return errorf("create compression writer: %w", compression.error());
  }
  // Asked before the dump, so that a failed dump still names its version.
  out.version = backupToolVersion(ctx, env, program);

  // The pipeline leaves the file open, so that the end of the compressed
  // stream and the file's close report their failures apart.
  link::nopWriteCloser sink(file);
  io::Pipeline compressed(sink);
  rowCountScan rowCounts;
  compressed.add<io::TeeFilter>(rowCounts);
  if (*compression) compressed.add(std::move(*compression));
  // The upload gets each piece before the file does; the file is the
  // pipeline's end, so a piece the file refuses fails the run as well.
  if (artifact != nullptr) compressed.add<io::TeeFilter>(*artifact);
  proc::StreamedRun run;
  if (auto path = dbclient::lookPath(env, program); !path.ok()) {
    run.status = path.error();
  } else {
    proc::Command cmd;
    cmd.argv = {*path};
    for (auto& arg : mysqlDumpArgs(env, databaseName)) cmd.argv.push_back(std::move(arg));
    cmd.env = env.childEnvironment();
    cmd.stderr_mode = proc::Stdio::Pipe;
    run = proc::run_streaming(ctx, cmd, compressed, kToolOutputKept);
  }
  const Status finished = compressed.close();
  const Status closed = file.close();
  Status st;
  if (!run.status.ok()) {
    st = errorf("%s: %w: %s", program, run.status.error(), outputTail(run.err));
  } else if (!finished.ok()) {
    st = errorf("finish compression output: %w", finished.error());
  } else if (!closed.ok()) {
    st = errorf("close %s output: %w", program, closed.error());
  } else if (::rename(tmp.c_str(), outputPath.c_str()) != 0) {
    st = errorf("finalize %s output: %w", program,
                errorf("rename %s %s: %s", tmp, outputPath, platform::base::errno_text(errno)));
  }
  if (!st.ok()) {
    removeFile(tmp);
    return st;
  }
  PLM_ASSIGN_OR_RETURN(out.size, requireNonEmptyFile(outputPath, program + " output"));
  out.path = outputPath;

  auto m = rowCounts.finish();
  if (!m.ok()) {
    log::printf("backup row-count manifest from %s unavailable for %s: %v", program, databaseName, m.error());
  } else {
    log::printf("backup row-count manifest captured from %s for %s: tables=%d", program, databaseName, m->TableCount);
    backupRowCountManifests().store(outputPath, std::move(*m));
  }
  return Status();
}

int64_t timeNowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch()).count();
}

std::string newDumpFilePath(const link::AgentClient& a, std::string_view databaseName, std::string_view ext) {
  workdir::TempDirSources sources;
  sources.env = dbclient::toolEnvironment(a).lookup();
  return workdir::effectiveTempDir(sources) + "/" + dumpFileName(databaseName, timeNowUnix(), ext, a.scratchTag);
}

bool dumpStreams(const link::DatabaseInfo& db) {
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  return engine == "mysql" || engine == "mariadb";
}

Status executeToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                         const std::string& outputPath, backupExecutionResult& result, io::Writer* artifact) {
  const std::string path =
      outputPath.empty() ? newDumpFilePath(a, db.Name, link::effectiveBackupOutputExt(a, db)) : outputPath;
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  dumpOutput out;
  Status st;
  if (dumpStreams(db)) {
    result.EngineUsed = engine == "mysql" ? "mysqldump" : "mariadb-dump";
    st = executeMySQLDump(a, ctx, db.Name, path, result.EngineUsed, out, artifact);
    if (st.ok()) log::printf("backup via %s: %s (%s)", result.EngineUsed, out.path, link::formatBytes(out.size));
  } else {
    result.EngineUsed = "pg_dump";
    if (artifact != nullptr) {
      st = Error("pg_dump writes its archive into its own file and cannot stream it");
    } else if (a.cfg.Dedup) {
      st = executePostgresPlainDump(a, ctx, db.Name, path, out);
      if (st.ok()) log::printf("backup via pg_dump plain: %s (%s)", out.path, link::formatBytes(out.size));
    } else {
      st = executePostgresCustomDump(a, ctx, db.Name, path, out);
      if (st.ok()) log::printf("backup via pg_dump custom: %s (%s)", out.path, link::formatBytes(out.size));
    }
  }
  result.EngineVersion = versionOrUnknown(out.version);
  result.Size = st.ok() ? out.size : 0;
  result.Path = st.ok() ? out.path : "";
  return st;
}

}  // namespace pellomar::agent::backup
