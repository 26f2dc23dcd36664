// The native dump engine: one call that writes a plain SQL dump of one
// PostgreSQL, MySQL or MariaDB database into a writer, in the agent's own
// process instead of through the engines' dump programs.
//
// Backup() checks its options first and fails with ErrInvalidConfig (or
// ErrUnsupportedEngine for a database type it does not serve) before it
// touches the network. When it returns no error, the dump is complete in
// `Writer`; every failure is one of the four error kinds below, matchable
// through any wrapping. The context ends the work.
//
// PostgreSQL is served by PostgreSQLNativeEngine (postgres_engine.hpp),
// MySQL and MariaDB by MySQLNativeEngine (mysql_engine.hpp).
//
// Backup() holds no state between calls and may run for several databases
// at once; each call writes only to its own writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/native/engine.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::pkg::nativeengine {

inline constexpr Sentinel ErrInvalidConfig{"nativeengine: invalid config", Code::InvalidArgument};
inline constexpr Sentinel ErrUnsupportedEngine{"nativeengine: unsupported engine", Code::InvalidArgument};
inline constexpr Sentinel ErrConnectionFailed{"nativeengine: connection failed", Code::Unavailable};
inline constexpr Sentinel ErrBackupFailed{"nativeengine: backup failed"};

// The canonical database types; every accepted spelling maps onto one.
inline constexpr std::string_view DatabaseTypePostgreSQL = "postgresql";
inline constexpr std::string_view DatabaseTypeMySQL = "mysql";
inline constexpr std::string_view DatabaseTypeMariaDB = "mariadb";

// The canonical type of `type` ("pg", "postgres" and "postgresql";
// "maria" and "mariadb"; "mysql"; in any letter case), "" for any other.
std::string canonicalDatabaseType(std::string_view type);

// Every field's zero value is the engine's default: ports 5432 and 3306,
// libpq's own SSL mode default (PGSSLMODE, else "prefer"), parallelism 4,
// MySQL batches of 5000 rows. The MySQL switches are stored so that their zero value means the
// usual dump (one transaction, routines, triggers, events, DROP TABLE,
// CREATE options, extended INSERTs, hex BLOBs; no LOCK TABLES, no
// DISABLE KEYS).
struct BackupOptions {
  // "postgresql" (also "pg", "postgres"), "mysql" or "mariadb" (also
  // "maria"), in any case.
  std::string DatabaseType;
  std::string Host;
  int Port = 0;
  bool PortExplicit = false;  // the port was asked for, not defaulted
  std::string User;
  std::string Password;
  std::string Database;
  std::string Socket;
  std::string SSLMode;
  // MySQL/MariaDB: the CA file of the verifying TLS modes (empty: the
  // system store).
  std::string SSLCA;
  platform::io::Writer* Writer = nullptr;  // not owned, not closed
  int Parallel = 0;
  std::string TempDir;

  bool SchemaOnly = false;
  bool DataOnly = false;
  std::vector<std::string> IncludeSchemas;
  std::vector<std::string> ExcludeSchemas;
  std::vector<std::string> IncludeTables;
  std::vector<std::string> ExcludeTables;
  bool NoOwner = false;
  bool NoPrivileges = false;
  bool NoComments = false;

  bool NoSingleTransaction = false;
  bool NoRoutines = false;
  bool NoTriggers = false;
  bool NoEvents = false;
  bool NoDropTable = false;
  bool NoCreateOptions = false;
  bool NoExtendedInsert = false;
  bool NoHexBlob = false;
  bool LockTables = false;
  bool DisableKeys = false;
  bool QuickDump = false;
  int MySQLBatchSize = 0;
};

struct BackupResult {
  std::string EngineUsed;       // the engine's own name
  std::string DatabaseType;     // canonical
  std::string DatabaseVersion;  // the server's version text
  std::string Format;
  int64_t BytesProcessed = 0;
  int64_t ObjectsProcessed = 0;
  platform::base::Duration Duration{};
  std::vector<std::string> Warnings;
};

// The first option that does not hold, in this order: writer, database
// type (missing, then unsupported), user, database, host or socket, port,
// parallelism, MySQL batch size.
Status validateBackupOptions(const BackupOptions& opts);

// The engine for the options' type with its configuration filled in and a
// logger that drops everything; the options have passed
// validateBackupOptions.
Result<std::unique_ptr<engine::native::Engine>> newEngine(const BackupOptions& opts);

Result<BackupResult> Backup(const Context& ctx, const BackupOptions& opts);

// The failure of a dump that meets an object of a kind it does not write,
// naming it and the way out: a dump without it would replay into a
// database that silently lacks it.
Error uncoveredObjectError(std::string_view kind, std::string_view name);

}  // namespace pellomar::pkg::nativeengine
