/*
 * Turns one set of backup options into a dump by checking them, choosing an engine and running it.
 * Backup() drives the sequence: validateBackupOptions(), newEngine(), then the engine's own
 * configuration check, connection and dump. canonicalDatabaseType() is used by both the check and
 * the choice, so they agree on the accepted spellings. Failures at each stage are wrapped in that
 * stage's error kind, and no state outlives a call.
 */
#include "pkg/nativeengine/native_engine.hpp"

#include <cctype>
#include <string_view>

#include "internal/logger/logger.hpp"
#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/mysql_engine.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"

namespace pellomar::pkg::nativeengine {

namespace {

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Zero or negative ports and parallelism become 5432 and 4 here. The socket is not carried over,
// so this engine sees only Host; an empty SSLMode is passed on as it is.
PostgreSQLNativeConfig postgresConfigFor(const BackupOptions& o) {
  PostgreSQLNativeConfig c;
  c.Host = o.Host;
  c.Port = o.Port > 0 ? o.Port : 5432;
  c.User = o.User;
  c.Password = o.Password;
  c.Database = o.Database;
  c.SSLMode = o.SSLMode;
  c.Format = "sql";
  c.Parallel = o.Parallel > 0 ? o.Parallel : 4;
  c.TempDir = o.TempDir;
  c.SchemaOnly = o.SchemaOnly;
  c.DataOnly = o.DataOnly;
  c.NoOwner = o.NoOwner;
  c.IncludeSchema = o.IncludeSchemas;
  c.ExcludeSchema = o.ExcludeSchemas;
  c.IncludeTable = o.IncludeTables;
  c.ExcludeTable = o.ExcludeTables;
  c.NoPrivileges = o.NoPrivileges;
  c.NoComments = o.NoComments;
  c.Blobs = true;
  return c;
}

// Only letter case is ignored. Blanks are not trimmed, so "mysql " gives the empty string that
// callers take as unsupported.
std::string canonicalDatabaseType(std::string_view type) {
  const std::string t = lower(type);
  if (t == "pg" || t == "postgres" || t == "postgresql") return std::string(DatabaseTypePostgreSQL);
  if (t == "maria" || t == "mariadb") return std::string(DatabaseTypeMariaDB);
  if (t == "mysql") return std::string(DatabaseTypeMySQL);
  return "";
}

// Checks stop at the first failure, and %w keeps the error kind matchable behind the detailed
// text. Zero passes for the port, parallelism and batch size because it selects the default; only
// negative values fail.
Status validateBackupOptions(const BackupOptions& opts) {
  if (opts.Writer == nullptr) return errorf("%w: writer is required", Error(ErrInvalidConfig));
  if (opts.DatabaseType.empty()) return errorf("%w: database type is required", Error(ErrInvalidConfig));
  if (canonicalDatabaseType(opts.DatabaseType).empty()) {
    return errorf("%w: %s", Error(ErrUnsupportedEngine), opts.DatabaseType);
  }
  if (opts.User.empty()) return errorf("%w: user is required", Error(ErrInvalidConfig));
  if (opts.Database.empty()) return errorf("%w: database is required", Error(ErrInvalidConfig));
  if (opts.Host.empty() && opts.Socket.empty())
    return errorf("%w: host or socket is required", Error(ErrInvalidConfig));
  if (opts.Port < 0) return errorf("%w: invalid port %d", Error(ErrInvalidConfig), opts.Port);
  if (opts.Parallel < 0) return errorf("%w: invalid parallel value %d", Error(ErrInvalidConfig), opts.Parallel);
  if (opts.MySQLBatchSize < 0) {
    return errorf("%w: invalid mysql batch size %d", Error(ErrInvalidConfig), opts.MySQLBatchSize);
  }
  return Status();
}

// Depends on the options only for the choice and the configuration; no connection is made yet. An
// unknown type is still answered with an error, so a call without prior validation does not end in
// a null engine.
Result<std::unique_ptr<engine::native::Engine>> newEngine(const BackupOptions& opts) {
  const std::string type = canonicalDatabaseType(opts.DatabaseType);
  if (type == DatabaseTypePostgreSQL) {
    return std::unique_ptr<engine::native::Engine>(
        std::make_unique<PostgreSQLNativeEngine>(postgresConfigFor(opts), std::make_shared<logger::NullLogger>()));
  }
  if (type == DatabaseTypeMySQL || type == DatabaseTypeMariaDB) {
    return std::unique_ptr<engine::native::Engine>(
        std::make_unique<MySQLNativeEngine>(mysqlConfigFor(opts), std::make_shared<logger::NullLogger>()));
  }
  return errorf("%w: %s", Error(ErrUnsupportedEngine), opts.DatabaseType);
}

Error uncoveredObjectError(std::string_view kind, std::string_view name) {
  return errorf(
      "native engine cannot dump %s %s; use the dump tools (PELLOMAR_AGENT_NATIVE_ENGINE=off) for this database",
      std::string(kind), std::string(name));
}

Result<BackupResult> Backup(const Context& ctx, const BackupOptions& opts) {
  PLM_TRY(validateBackupOptions(opts));
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<engine::native::Engine> eng, newEngine(opts));
  // Only the engine's text travels on: its own error values are of no use
  // to a caller that decides by the four kinds.
  if (Status st = eng->ValidateConfiguration(); !st.ok()) {
    return errorf("%w: %v", Error(ErrInvalidConfig), st.error().message());
  }
  if (Status st = eng->Connect(ctx); !st.ok()) {
    (void)eng->Close();
    return errorf("%w: %v", Error(ErrConnectionFailed), st.error().message());
  }
  // Dereferencing the writer relies on validateBackupOptions() having refused a null one.
  auto r = eng->Backup(ctx, *opts.Writer);
  if (!r.ok()) {
    (void)eng->Close();
    return errorf("%w: %v", Error(ErrBackupFailed), r.error().message());
  }
  // The result is filled while the engine is still open. The type is the canonical name, so a
  // request for "PG" reports "postgresql".
  BackupResult out;
  out.EngineUsed = eng->Name();
  out.DatabaseType = canonicalDatabaseType(opts.DatabaseType);
  out.DatabaseVersion = r->DatabaseVersion;
  out.Format = r->Format;
  out.BytesProcessed = r->BytesProcessed;
  out.ObjectsProcessed = r->ObjectsProcessed;
  out.Duration = r->Duration;
  out.Warnings = r->Warnings;
  (void)eng->Close();
  return out;
}

}  // namespace pellomar::pkg::nativeengine
