#include "cmd/agent/native/native_dump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cmd/agent/backup/dump_file.hpp"
#include "cmd/agent/backup/row_count_manifests.hpp"
#include "cmd/agent/native/single_db_scope.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::agent::native {

namespace {

void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

void captureRowCounts(const nativeBackupOptions& opts) {
  auto m = opts.Engine == "postgres" ? rowcount::capturePostgresPlainSQLDumpRowCountManifest(opts.OutputPath)
                                     : rowcount::captureMySQLDumpRowCountManifest(opts.OutputPath);
  if (!m.ok()) {
    log::printf("backup row-count manifest from native dump unavailable for %s: %v", opts.DatabaseName, m.error());
    return;
  }
  log::printf("backup row-count manifest captured from native dump for %s: tables=%d", opts.DatabaseName,
              m->TableCount);
  backup::backupRowCountManifests().store(opts.OutputPath, std::move(*m));
}

Status copyFileTo(const std::string& path, Writer& artifact) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", path, platform::base::errno_text(errno));
  platform::io::FdReader in(fd, path, platform::io::FdMode::kOwn);
  auto n = platform::io::copy(in, artifact, size_t{1} << 20);
  if (!n.ok()) return n.error();
  return Status();
}

}  // namespace

Status executeNativeLibraryBackup(const Context& ctx, const nativeBackupEngine& engine, const nativeBackupOptions& opts,
                                  backup::backupExecutionResult& result, Writer* artifact) {
  const std::string tmp = opts.OutputPath + ".native.tmp";
  auto fd = backup::createDumpFile(tmp);
  if (!fd.ok()) return errorf("create native backup output: %w", fd.error());

  nativeBackupResult dumped;
  Status st;
  Status closed;
  {
    platform::io::FdWriter file(*fd, tmp, platform::io::FdMode::kOwn);
    st = engine.Backup(ctx, opts, file, dumped);
    closed = file.close();
  }
  result.EngineUsed = "native-library";
  result.EngineVersion = backup::versionOrUnknown(dumped.EngineVersion);
  if (!st.ok()) {
    removeFile(tmp);
    return *redactNativeBackupError(errorf("native engine backup: %w", st.error()));
  }
  if (!closed.ok()) {
    removeFile(tmp);
    return errorf("close native backup output: %w", closed.error());
  }
  if (opts.Engine == "mysql" || opts.Engine == "mariadb") {
    if (Status rw = rewriteMySQLNativeSingleDatabaseDump(tmp, opts.DatabaseName); !rw.ok()) {
      removeFile(tmp);
      return errorf("rewrite native mysql dump: %w", rw.error());
    }
    if (Status check = assertMySQLNativeDumpSingleDatabase(tmp); !check.ok()) {
      removeFile(tmp);
      return errorf("verify native mysql dump: %w", check.error());
    }
  }
  if (::rename(tmp.c_str(), opts.OutputPath.c_str()) != 0) {
    const int e = errno;
    removeFile(tmp);
    return errorf("finalize native backup output: %w",
                  Error(strf("rename %s: %s", tmp, platform::base::errno_text(e))));
  }
  PLM_ASSIGN_OR_RETURN(const int64_t size, backup::requireNonEmptyFile(opts.OutputPath, "native backup output"));
  captureRowCounts(opts);
  result.Size = size;
  result.Path = opts.OutputPath;
  if (artifact != nullptr) PLM_TRY(copyFileTo(opts.OutputPath, *artifact));
  return Status();
}

}  // namespace pellomar::agent::native
