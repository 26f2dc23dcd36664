// The native engine as the backup road sees it: the bridge from one
// database's backup to a call of the in-process engine, and the texts that
// tell the console which engine made a dump.
//
// nativeBackupEngine is the seam: Supports() says, without a connection,
// whether the engine can back the database up (errNativeEngineUnsupported
// or errNativeEngineUnavailable otherwise); Backup() writes the dump into
// a writer. cliNativeBackupEngine is the one implementation. It takes the
// connection settings from the environment the agent took at start (the
// PG* and MYSQL_* variables, as the engines' tools see them) and maps the
// engine's error kinds onto the two the road decides by.
//
// Stateless apart from the environment it reads; backups of several
// databases may use one engine at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/native/redact.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "pkg/nativeengine/native_engine.hpp"

namespace pellomar::agent::native {

// The canonical engines the bridge serves: "postgres", "mysql", "mariadb".
bool isNativeBackupEngine(std::string_view engine);

struct nativeBackupOptions {
  std::string DatabaseName;
  std::string Engine;  // canonical: "postgres", "mysql", "mariadb" or another word
  std::string OutputPath;
  bool Dedup = false;
};

struct nativeBackupResult {
  std::string EngineUsed;
  std::string EngineVersion;
};

class nativeBackupEngine {
 public:
  virtual ~nativeBackupEngine() = default;
  // The dump of `opts.DatabaseName` into `out` (not closed). `result` is
  // filled as far as the engine got, also on failure.
  virtual Status Backup(const Context& ctx, const nativeBackupOptions& opts, Writer& out,
                        nativeBackupResult& result) const = 0;
  virtual Status Supports(const Context& ctx, const nativeBackupOptions& opts) const = 0;
};

class cliNativeBackupEngine final : public nativeBackupEngine {
 public:
  // `env` must outlive the engine.
  explicit cliNativeBackupEngine(const dbclient::ToolEnvironment& env) : env_(env) {}

  Status Backup(const Context& ctx, const nativeBackupOptions& opts, Writer& out,
                nativeBackupResult& result) const override;
  Status Supports(const Context& ctx, const nativeBackupOptions& opts) const override;

 private:
  const dbclient::ToolEnvironment& env_;
};

// The engine's connection fields for `opts` (PostgreSQL or the MySQL
// family by its canonical engine; any other is errNativeEngineUnsupported).
// A missing user or a port that is not a whole number of at least 1 wraps
// errNativeEngineUnavailable. Every value but the passwords is trimmed.
Result<pkg::nativeengine::BackupOptions> nativeDatabaseConnection(const dbclient::ToolEnvironment& env,
                                                                  const nativeBackupOptions& opts);
// PGUSER (else USER), PGPORT, PGHOST (else "localhost"), PGPASSWORD and
// nativePostgresSSLMode.
Result<pkg::nativeengine::BackupOptions> nativePostgresConnection(const dbclient::ToolEnvironment& env,
                                                                  const std::string& database);
// MYSQL_USER, MYSQL_PORT, MYSQL_HOST (a value beginning with "/" is the
// socket), MYSQL_SOCKET, MYSQL_PWD, MYSQL_SSL_MODE, MYSQL_SSL_CA; with neither host nor
// socket, the environment's default socket when it exists, else
// "localhost".
Result<pkg::nativeengine::BackupOptions> nativeMySQLConnection(const dbclient::ToolEnvironment& env,
                                                               const std::string& engine, const std::string& database);
// PGSSLMODE as it stands: empty leaves libpq its own default.
std::string nativePostgresSSLMode(const dbclient::ToolEnvironment& env);

// The engine's "unsupported engine" error as errNativeEngineUnsupported,
// its "invalid config" and "connection failed" errors as
// errNativeEngineUnavailable (each "<kind>: <engine's text>", the engine's
// own kinds not kept); any other error unchanged.
Error mapNativeEngineError(const Error& err);

// "pellomar-nativeengine", the library's provenance, the engine's name and
// "db=" with the server's first version line, cut to
// kEngineVersionMaxBytes; "pellomar-nativeengine unknown" without a result.
inline constexpr size_t kEngineVersionMaxBytes = 255;
std::string nativeEngineVersion(const pkg::nativeengine::BackupResult* result);
// "module=pellomar@<version>", then "replace=<path>@<version or local>",
// "vcs.revision=..." and "vcs.modified=...", each only as the build
// recorded it.
std::vector<std::string> nativeEngineLibraryProvenance();
// "pellomar@" and the recorded version, or "pellomar@devel".
std::string nativeEngineLibraryVersion();

}  // namespace pellomar::agent::native
