/*
 * Sends the engine's text through a chain of filters into a temporary file and fills the result as
 * the steps succeed. The chain is complete before the engine starts: database lines are removed
 * first and compression comes last, so both scans read the final text while it is still plain.
 * Afterwards the artifact's error is looked at first, then the engine's, then the finished file
 * and what the scans found.
 */
#include "cmd/agent/native/native_dump.hpp"

#include <unistd.h>

#include <optional>

#include "cmd/agent/backup/dump_file.hpp"
#include "cmd/agent/backup/dump_stream.hpp"
#include "cmd/agent/native/single_db_scope.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/pass_through.hpp"

namespace pellomar::agent::native {

namespace {

namespace io = platform::io;

void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

Status executeNativeLibraryBackup(const Context& ctx, const nativeBackupEngine& engine, const nativeBackupOptions& opts,
                                  backup::backupExecutionResult& result, backup::dumpArtifact artifact,
                                  std::unique_ptr<platform::io::Filter> compression) {
  result.EngineUsed = "native-library";
  // A placeholder for a failure in create; the version the engine reports replaces it after
  // Backup.
  result.EngineVersion = backup::versionOrUnknown("");
  auto stream = backup::dumpStream::create(opts.OutputPath + ".native.tmp", artifact);
  if (!stream.ok()) return errorf("create native backup output: %w", stream.error());
  const bool mysql = opts.Engine == "mysql" || opts.Engine == "mariadb";

  // A MySQL or MariaDB dump loses its database's own lines on the way, and
  // what is stored is checked for any other such statement.
  std::optional<backup::textScan<std::optional<scopeStatement>>> scope;
  if (mysql) {
    (*stream)->text().add<mysqlSingleDatabaseFilter>(opts.DatabaseName);
    scope.emplace([](Reader& text) { return findMySQLDumpDatabaseScopeStatement(text); });
    (*stream)->text().add<io::TeeFilter>(*scope);
  }
  backup::textScan<wire::backupRowCountManifest> rowCounts([mysql](Reader& text) {
    return mysql ? rowcount::scanMySQLDumpRowCounts(text) : rowcount::parsePostgresPlainSQLRowCountManifest(text);
  });
  (*stream)->text().add<io::TeeFilter>(rowCounts);
  (*stream)->store(std::move(compression));

  nativeBackupResult dumped;
  Status st = engine.Backup(ctx, opts, **stream, dumped);
  result.EngineVersion = backup::versionOrUnknown(dumped.EngineVersion);
  // Looked at before `st`, because a failed artifact write can also come back through the engine
  // and would then be returned wrapped and redacted.
  if (auto failed = (*stream)->artifactFailure()) return *failed;
  if (!st.ok()) return *redactNativeBackupError(errorf("native engine backup: %w", st.error()));
  const Status stored = (*stream)->finish(opts.OutputPath, "native backup");
  // The artifact may fail as late as in finish, when the dump can already have its final name and
  // has to be removed.
  if (auto failed = (*stream)->artifactFailure()) {
    if (stored.ok()) removeFile(opts.OutputPath);
    return *failed;
  }
  PLM_TRY(stored);
  if (scope) {
    // The file has its final name by now, so a failed scan must delete it just like a statement
    // that was found.
    auto found = scope->finish();
    Status check;
    if (!found.ok()) {
      check = found.error();
    } else if (*found) {
      check = errorf("%w: %s: %s", Error(errNativeMySQLDumpDatabaseScope), (*found)->kind, (*found)->text);
    }
    if (!check.ok()) {
      removeFile(opts.OutputPath);
      return errorf("verify native mysql dump: %w", check.error());
    }
  }
  PLM_ASSIGN_OR_RETURN(const int64_t size, backup::requireNonEmptyFile(opts.OutputPath, "native backup output"));
  auto m = rowCounts.finish();
  if (!m.ok()) {
    log::printf("backup row-count manifest from native dump unavailable for %s: %v", opts.DatabaseName, m.error());
  } else {
    log::printf("backup row-count manifest captured from native dump for %s: tables=%d", opts.DatabaseName,
                m->TableCount);
    result.RowCounts = std::move(*m);
  }
  // Set last, so Path stays empty after a failure.
  result.Size = size;
  result.Path = opts.OutputPath;
  return Status();
}

}  // namespace pellomar::agent::native
