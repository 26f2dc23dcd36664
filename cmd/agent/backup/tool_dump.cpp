/*
 * Runs pg_dump, mysqldump or mariadb-dump for one database and turns the output into one finished
 * file with its size, version and row counts. executeToolBackup picks the program by engine and
 * copies the outcome into the result. A streamed dump passes from the program's standard output
 * through a dumpStream, which feeds a row-count scanner and the compression before finish gives
 * the file its final name. With deduplication on, pg_dump writes a plain file itself, which is
 * counted afterwards. Failing to get row counts is logged and does not fail the dump.
 */
#include "cmd/agent/backup/tool_dump.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

#include "cmd/agent/backup/dump_file.hpp"
#include "cmd/agent/backup/dump_stream.hpp"
#include "cmd/agent/backup/tool_args.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/postgres_archive.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pass_through.hpp"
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

// Trimmed before it is cut, so that trailing newlines take no room from the 400 bytes that are
// quoted.
std::string outputTail(std::string_view text) {
  return dbclient::cutToTail(platform::text::trim_space(text), kToolOutputTail);
}

// Best effort: the caller is already returning the error that matters, and a failed unlink would
// only hide it.
void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

// pg_dump's plain text into its own file (the deduplicated road, whose
// chunks are cut from the plain dump), counted from the finished file.
Status executePostgresPlainFileDump(link::AgentClient& a, const Context& ctx, const std::string& pgDump,
                                    const std::string& databaseName, const std::string& outputPath,
                                    bool plainEnvironment, dumpOutput& out) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  // pg_dump opens the file it is given without changing its mode; made
  // here first, the dump is 0600 from its first byte.
  auto fd = createDumpFile(outputPath);
  if (!fd.ok()) return errorf("create pg_dump output: %w", fd.error());
  ::close(*fd);
  proc::Command cmd;
  cmd.argv = {pgDump};
  for (auto& arg : postgresDumpArgs(env, "plain", outputPath, databaseName)) cmd.argv.push_back(std::move(arg));
  cmd.env = env.childEnvironment(plainEnvironment ? std::vector<std::string>{"BACKUP_OUTPUT_FORMAT=plain"}
                                                  : std::vector<std::string>{});
  // The dump goes to the file named by --file, so standard output carries no data here and can
  // share one writer with the error text. The streamed dumps must keep the two apart.
  cmd.stderr_mode = proc::Stdio::Stdout;
  io::TailWriter output(kToolOutputKept);
  const proc::StreamedRun run = proc::run_streaming(ctx, cmd, output);
  if (!run.status.ok()) {
    // The file was created above, so it exists even when pg_dump could not be started. Left in
    // place, an empty or partial dump could be taken for a finished one.
    removeFile(outputPath);
    return errorf("pg_dump plain: %w: %s", run.status.error(), outputTail(output.str()));
  }
  // Exit status 0 does not prove that anything was written, so an empty file is an error too. The
  // path is set only after this check.
  PLM_ASSIGN_OR_RETURN(out.size, requireNonEmptyFile(outputPath, "pg_dump output"));
  out.path = outputPath;
  auto m = rowcount::capturePostgresPlainSQLDumpRowCountManifest(outputPath);
  // The dump is complete by now, so a failed count leaves out.rowCounts unset and the function
  // still returns success.
  if (!m.ok()) {
    log::printf("backup row-count manifest from plain dump unavailable for %s: %v", databaseName, m.error());
  } else {
    log::printf("backup row-count manifest captured from plain dump for %s: tables=%d", databaseName, m->TableCount);
    out.rowCounts = std::move(*m);
  }
  return Status();
}

}  // namespace

// The empty answer covers a program that is not found, one that fails and one that runs past the
// limit. executeToolBackup passes it through versionOrUnknown, which makes it "unknown" in the
// report.
std::string backupToolVersion(const Context& ctx, const dbclient::ToolEnvironment& env, const std::string& program) {
  auto path = dbclient::lookPath(env, program);
  if (!path.ok()) return "";
  // Bounds the wait for a program that hangs on --version, since executeMySQLDump asks for the
  // version before it starts the dump.
  auto limited = ctx.with_timeout(base::seconds(2));
  proc::Command cmd;
  cmd.argv = {*path, "--version"};
  cmd.env = env.childEnvironment();
  cmd.stderr_mode = proc::Stdio::Stdout;
  io::TailWriter out(kToolOutputKept);
  if (!proc::run_streaming(limited.first, cmd, out).status.ok()) return "";
  return link::firstLine(out.str());
}

// server_version_num is a plain integer, such as 160004 for PostgreSQL 16.4, so no version text
// has to be parsed. Trimming removes the newline that psql puts after the value.
Result<int> postgresServerMajor(link::AgentClient& a, const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(std::string out,
                       dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), "",
                                                    "SELECT current_setting('server_version_num')", 0));
  return dbclient::postgresMajorFromServerVersionNum(platform::text::trim_space(out));
}

Status executePostgresDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                           const std::string& outputPath, const std::string& format, bool plainEnvironment,
                           dumpOutput& out, dumpArtifact artifact) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  // The server's major comes first because the client is chosen by it: pg_dump refuses a server
  // newer than itself, and a client of another major is rejected here with an error.
  auto major = postgresServerMajor(a, ctx);
  if (!major.ok()) return errorf("postgres client precheck: %w", major.error());
  // Fills out.version along the way, so a dump that fails later still names its program's version.
  // When no client is accepted the version stays empty.
  PLM_ASSIGN_OR_RETURN(std::string pgDump,
                       dbclient::resolvePostgresClientTool(ctx, env, "pg_dump", *major, &out.version));
  log::printf("backup via pg_dump client: path=%s version=%s target_major=%d", pgDump, out.version, *major);
  if (format == "plain") {
    // Meant for direct callers. executeToolBackup gives the same error itself, before the server
    // is even asked for its version.
    if (artifact) return Error("pg_dump writes its plain dump into its own file and cannot stream it");
    return executePostgresPlainFileDump(a, ctx, pgDump, databaseName, outputPath, plainEnvironment, out);
  }

  // The archive comes on pg_dump's standard output through the agent's
  // pipeline; its row counts are read from the same bytes as they pass.
  // Only an archive of a version that reading does not know goes to
  // pg_restore, found then.
  auto stream = dumpStream::create(outputPath + ".tmp", artifact);
  if (!stream.ok()) return errorf("create pg_dump output: %w", stream.error());
  auto compression = link::compressionFilter(a);
  if (!compression.ok()) return errorf("create compression writer: %w", compression.error());
  // The scanner reads the archive while pg_dump is still producing it. pg_restore is looked up
  // only inside the inner callback, so a host without it still gets counts for archives that the
  // scanner can read by itself.
  textScan<wire::backupRowCountManifest> rowCounts([ctx, &env, major = *major](io::Reader& archive) {
    return rowcount::scanPostgresCustomArchiveRowCounts(
        archive, [&](io::Reader& whole) -> Result<wire::backupRowCountManifest> {
          PLM_ASSIGN_OR_RETURN(std::string pgRestore,
                               dbclient::resolvePostgresClientTool(ctx, env, "pg_restore", major));
          return rowcount::capturePostgresCustomDumpRowCountManifestFrom(ctx, pgRestore, whole, env.childEnvironment());
        });
  });
  (*stream)->text().add<io::TeeFilter>(rowCounts);
  (*stream)->store(std::move(*compression));

  // Both filters are in place before pg_dump starts, because its first byte already has to reach
  // the scanner and the compression. The tee sits on the text side, so the scanner sees the
  // archive uncompressed.
  proc::Command cmd;
  cmd.argv = {pgDump};
  // The empty path leaves out --file, which makes pg_dump write the archive to standard output.
  for (auto& arg : postgresDumpArgs(env, format, "", databaseName)) cmd.argv.push_back(std::move(arg));
  cmd.env = env.childEnvironment();
  // Standard output is the archive itself; one warning mixed into it would spoil the file.
  cmd.stderr_mode = proc::Stdio::Pipe;
  const proc::StreamedRun run = proc::run_streaming(ctx, cmd, **stream, kToolOutputKept);
  // Nothing is removed by hand here: the data is still under the ".tmp" name, and the stream
  // cleans that up when it ends without finish.
  if (!run.status.ok()) return errorf("pg_dump %s: %w: %s", format, run.status.error(), outputTail(run.err));
  PLM_TRY((*stream)->finish(outputPath, "pg_dump"));
  // Possible only after finish, which puts the file at outputPath. The size is that of the stored
  // file, so after compression when that is on.
  PLM_ASSIGN_OR_RETURN(out.size, requireNonEmptyFile(outputPath, "pg_dump output"));
  out.path = outputPath;

  // Collected only once the dump is known to be good; on an earlier error return no counts reach
  // `out`.
  auto m = rowCounts.finish();
  if (!m.ok()) {
    log::printf("backup row-count manifest from %s dump unavailable for %s: %v", format, databaseName, m.error());
  } else {
    log::printf("backup row-count manifest captured from %s dump for %s: tables=%d", format, databaseName,
                m->TableCount);
    out.rowCounts = std::move(*m);
  }
  return Status();
}

Status executePostgresCustomDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                                 const std::string& outputPath, dumpOutput& out, dumpArtifact artifact) {
  return executePostgresDump(a, ctx, databaseName, outputPath, "custom", false, out, artifact);
}

// Takes no artifact, because pg_dump writes the plain format into its own file and there is no
// stream to pass on.
Status executePostgresPlainDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                                const std::string& outputPath, dumpOutput& out) {
  return executePostgresDump(a, ctx, databaseName, outputPath, "plain", true, out);
}

// Follows the same steps as the custom archive, but asks no server for its version first: the
// program is looked up by name alone. The scanner reads SQL text and has no second program to fall
// back on.
Status executeMySQLDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                        const std::string& outputPath, const std::string& program, dumpOutput& out,
                        dumpArtifact artifact) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto stream = dumpStream::create(outputPath + ".tmp", artifact);
  if (!stream.ok()) return errorf("create %s output: %w", program, stream.error());
  auto compression = link::compressionFilter(a);
  if (!compression.ok()) return errorf("create compression writer: %w", compression.error());
  // Asked before the dump, so that a failed dump still names its version.
  out.version = backupToolVersion(ctx, env, program);

  textScan<wire::backupRowCountManifest> rowCounts(
      [](io::Reader& text) { return rowcount::scanMySQLDumpRowCounts(text); });
  (*stream)->text().add<io::TeeFilter>(rowCounts);
  (*stream)->store(std::move(*compression));
  proc::StreamedRun run;
  if (auto path = dbclient::lookPath(env, program); !path.ok()) {
    // A program that is not found becomes the status of a run that never happened, so it is
    // reported in the same form as a failed dump, with no program output to quote.
    run.status = path.error();
  } else {
    proc::Command cmd;
    cmd.argv = {*path};
    for (auto& arg : mysqlDumpArgs(env, databaseName)) cmd.argv.push_back(std::move(arg));
    cmd.env = env.childEnvironment();
    cmd.stderr_mode = proc::Stdio::Pipe;
    run = proc::run_streaming(ctx, cmd, **stream, kToolOutputKept);
  }
  if (!run.status.ok()) return errorf("%s: %w: %s", program, run.status.error(), outputTail(run.err));
  PLM_TRY((*stream)->finish(outputPath, program));
  PLM_ASSIGN_OR_RETURN(out.size, requireNonEmptyFile(outputPath, program + " output"));
  out.path = outputPath;

  auto m = rowCounts.finish();
  if (!m.ok()) {
    log::printf("backup row-count manifest from %s unavailable for %s: %v", program, databaseName, m.error());
  } else {
    log::printf("backup row-count manifest captured from %s for %s: tables=%d", program, databaseName, m->TableCount);
    out.rowCounts = std::move(*m);
  }
  return Status();
}

// The cast drops the fraction of a second: 12.9 s gives 12.
int64_t timeNowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch()).count();
}

// The directory is worked out from the tools' environment, not the process's own, so a TMPDIR set
// there moves the dumps.
std::string newDumpFilePath(const link::AgentClient& a, std::string_view databaseName, std::string_view ext) {
  workdir::TempDirSources sources;
  sources.env = dbclient::toolEnvironment(a).lookup();
  return workdir::effectiveTempDir(sources) + "/" + dumpFileName(databaseName, timeNowUnix(), ext, a.scratchTag);
}

// Decided by the engine alone. Deduplication is not looked at: with cfg.Dedup on,
// executeToolBackup refuses an artifact for PostgreSQL, so a caller has to take that setting into
// account as well.
bool dumpStreams(const link::DatabaseInfo& db) {
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  return engine == "mysql" || engine == "mariadb" || engine == "postgres";
}

Status executeToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                         const std::string& outputPath, backupExecutionResult& result, dumpArtifact artifact) {
  // A path from the caller is used unchanged. Only a newly made name gets an extension from the
  // agent's settings, such as ".dump.zst" for a compressed archive or ".sql" with deduplication.
  const std::string path =
      outputPath.empty() ? newDumpFilePath(a, db.Name, link::effectiveBackupOutputExt(a, db)) : outputPath;
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  dumpOutput out;
  Status st;
  // The other branch takes every remaining engine, with no error for an unknown one, so the engine
  // must be settled before this call.
  if (engine == "mysql" || engine == "mariadb") {
    // Set before the run, so that a failed dump still names its program. The same string is the
    // command to look up.
    result.EngineUsed = engine == "mysql" ? "mysqldump" : "mariadb-dump";
    st = executeMySQLDump(a, ctx, db.Name, path, result.EngineUsed, out, artifact);
    if (st.ok()) log::printf("backup via %s: %s (%s)", result.EngineUsed, out.path, link::formatBytes(out.size));
  } else {
    result.EngineUsed = "pg_dump";
    if (a.cfg.Dedup) {
      st = artifact ? Error("pg_dump writes its plain dump into its own file and cannot stream it")
                    : executePostgresPlainDump(a, ctx, db.Name, path, out);
      if (st.ok()) log::printf("backup via pg_dump plain: %s (%s)", out.path, link::formatBytes(out.size));
    } else {
      st = executePostgresCustomDump(a, ctx, db.Name, path, out, artifact);
      if (st.ok()) log::printf("backup via pg_dump custom: %s (%s)", out.path, link::formatBytes(out.size));
    }
  }
  // The version is reported either way. Size, path and row counts are taken over only on success,
  // whatever the dump function had already put into `out` before it failed.
  result.EngineVersion = versionOrUnknown(out.version);
  result.Size = st.ok() ? out.size : 0;
  result.Path = st.ok() ? out.path : "";
  if (st.ok()) result.RowCounts = std::move(out.rowCounts);
  return st;
}

}  // namespace pellomar::agent::backup
