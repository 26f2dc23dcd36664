/*
 * Turns environment settings and one backup request into the native engine's options, runs the
 * engine and translates the outcome. Backup() goes through nativeDatabaseConnection(), which picks
 * the PostgreSQL or MySQL reader by the engine word; a setting that cannot be used ends the call
 * there, before the engine starts. An engine failure passes through mapNativeEngineError(), so
 * callers can decide by kind, while a success is labelled with a version text put together from
 * build values and the server's answer. The functions share no changing state.
 */
#include "cmd/agent/native/bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include "cmd/agent/link/config.hpp"
#include "cmd/agent/native/build_values.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::native {

namespace ne = pkg::nativeengine;

namespace {

// A value of nothing but white space comes out empty, so the callers treat it like an unset
// variable and go on to their fallbacks.
std::string trimmed(const dbclient::ToolEnvironment& env, std::string_view name) {
  return std::string(platform::text::trim_space(env.value(name)));
}

// A set port: a whole number of at least 1; unset (empty) is 0.
Result<int> portSetting(const dbclient::ToolEnvironment& env, std::string_view name) {
  const std::string text = trimmed(env, name);
  if (text.empty()) return 0;
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Three kinds of bad input meet here: text that is no number or overflows int (ec), a number
  // with something after it, as in 5432x (end stops at the x), and zero or less. The error names
  // the variable but not its value.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1) {
    return errorf("%w: invalid %s", Error(errNativeEngineUnavailable), name);
  }
  return port;
}

// The directory belongs to the agent alone as it stands (no link, owned by
// us, nothing for group or others); it is not changed to make it so.
bool isPrivateDir(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a private directory fails S_ISDIR. Mode 0700
  // passes; 0750 leaves 050 under the mask and is refused.
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Follows links and accepts any file type, which it must, as it is asked about a socket.
bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The match is exact, so "postgresql" is refused here, although that is the word
// nativePostgresConnection() hands to the engine.
bool isNativeBackupEngine(std::string_view engine) {
  return engine == "postgres" || engine == "mysql" || engine == "mariadb";
}

std::string nativePostgresSSLMode(const dbclient::ToolEnvironment& env) { return trimmed(env, "PGSSLMODE"); }

Result<ne::BackupOptions> nativePostgresConnection(const dbclient::ToolEnvironment& env, const std::string& database) {
  ne::BackupOptions o;
  o.DatabaseType = "postgresql";
  o.User = trimmed(env, "PGUSER");
  if (o.User.empty()) o.User = trimmed(env, "USER");
  if (o.User.empty()) {
    return errorf("%w: PGUSER is required for native postgres backup", Error(errNativeEngineUnavailable));
  }
  PLM_ASSIGN_OR_RETURN(o.Port, portSetting(env, "PGPORT"));
  o.Host = trimmed(env, "PGHOST");
  if (o.Host.empty()) o.Host = "localhost";
  // Taken as it stands, since white space can be part of a password.
  o.Password = env.value("PGPASSWORD");
  o.SSLMode = nativePostgresSSLMode(env);
  o.Database = database;
  return o;
}

Result<ne::BackupOptions> nativeMySQLConnection(const dbclient::ToolEnvironment& env, const std::string& engine,
                                                const std::string& database) {
  ne::BackupOptions o;
  o.DatabaseType = engine;
  o.User = trimmed(env, "MYSQL_USER");
  // Unlike the PostgreSQL side there is no fallback to USER.
  if (o.User.empty()) {
    return errorf("%w: MYSQL_USER is required for native mysql/mariadb backup", Error(errNativeEngineUnavailable));
  }
  PLM_ASSIGN_OR_RETURN(o.Port, portSetting(env, "MYSQL_PORT"));
  const std::string host = trimmed(env, "MYSQL_HOST");
  const bool hostIsSocket = host.starts_with("/");
  // With MYSQL_PORT=3307 and MYSQL_HOST=db1 this is true. With a host of /run/db.sock it is false,
  // though Port still holds 3307, because a socket has no port.
  o.PortExplicit = o.Port > 0 && !hostIsSocket;
  if (hostIsSocket) {
    // Host stays empty and MYSQL_SOCKET is not read: the path given as host wins.
    o.Socket = host;
  } else {
    o.Host = host;
    o.Socket = trimmed(env, "MYSQL_SOCKET");
  }
  // Reached only when nothing was set, so the default socket cannot displace a host or socket the
  // user chose.
  if (o.Host.empty() && o.Socket.empty()) {
    if (fileExists(env.defaultMySQLSocket)) {
      o.Socket = env.defaultMySQLSocket;
    } else {
      o.Host = "localhost";
    }
  }
  o.Password = env.value("MYSQL_PWD");
  o.SSLMode = trimmed(env, "MYSQL_SSL_MODE");
  o.SSLCA = trimmed(env, "MYSQL_SSL_CA");
  o.Database = database;
  return o;
}

Result<ne::BackupOptions> nativeDatabaseConnection(const dbclient::ToolEnvironment& env,
                                                   const nativeBackupOptions& opts) {
  if (opts.Engine == "postgres") return nativePostgresConnection(env, opts.DatabaseName);
  if (opts.Engine == "mysql" || opts.Engine == "mariadb") {
    return nativeMySQLConnection(env, opts.Engine, opts.DatabaseName);
  }
  // Backup() does not call Supports() first, so an unknown engine has to be refused here as well.
  return errorf("%w: %s", Error(errNativeEngineUnsupported), opts.Engine);
}

Error mapNativeEngineError(const Error& err) {
  if (is(err, ne::ErrUnsupportedEngine)) return errorf("%w: %v", Error(errNativeEngineUnsupported), err.message());
  if (is(err, ne::ErrInvalidConfig) || is(err, ne::ErrConnectionFailed)) {
    return errorf("%w: %v", Error(errNativeEngineUnavailable), err.message());
  }
  return err;
}

std::string nativeEngineLibraryVersion() {
  const std::string version = buildvalues::libraryVersion();
  return "pellomar@" + (version.empty() ? std::string("devel") : version);
}

std::vector<std::string> nativeEngineLibraryProvenance() {
  std::vector<std::string> words{"module=" + nativeEngineLibraryVersion()};
  const std::string replace = buildvalues::replacePath();
  if (!replace.empty()) {
    const std::string version = buildvalues::replaceVersion();
    words.push_back("replace=" + replace + "@" + (version.empty() ? std::string("local") : version));
  }
  if (const std::string rev = buildvalues::vcsRevision(); !rev.empty()) words.push_back("vcs.revision=" + rev);
  if (const std::string mod = buildvalues::vcsModified(); !mod.empty()) words.push_back("vcs.modified=" + mod);
  return words;
}

std::string nativeEngineVersion(const ne::BackupResult* result) {
  if (result == nullptr) return "pellomar-nativeengine unknown";
  std::string text = "pellomar-nativeengine";
  for (const std::string& w : nativeEngineLibraryProvenance()) text += " " + w;
  if (!result->EngineUsed.empty()) text += " " + result->EngineUsed;
  // Tested after trimming, so a blank server version adds no empty "db=" to the text.
  if (!platform::text::trim_space(result->DatabaseVersion).empty()) {
    text += " db=" + link::firstLine(result->DatabaseVersion);
  }
  // The console keeps at most this much and refuses a completion that
  // carries more; a server's full version() text and a build's revision
  // together come close to it.
  return std::string(platform::text::utf8_truncate_bytes(text, kEngineVersionMaxBytes));
}

// Judges by the engine word alone; a missing user or a bad port shows up only in Backup().
Status cliNativeBackupEngine::Supports(const Context& /*ctx*/, const nativeBackupOptions& opts) const {
  if (!isNativeBackupEngine(opts.Engine)) return errorf("%w: %s", Error(errNativeEngineUnsupported), opts.Engine);
  return Status();
}

Status cliNativeBackupEngine::Backup(const Context& ctx, const nativeBackupOptions& opts, Writer& out,
                                     nativeBackupResult& result) const {
  PLM_ASSIGN_OR_RETURN(ne::BackupOptions o, nativeDatabaseConnection(env_, opts));
  // The options borrow the caller's writer by address, so it has to live until the engine returns.
  o.Writer = &out;
  // The dump file lies in the agent's work directory; the engine's spool
  // files go beside it when that directory is the agent's alone, else into
  // the engine's own private directory (a shared work directory such as
  // /tmp would be refused).
  if (!opts.OutputPath.empty() && isPrivateDir(platform::fs::dir_of(opts.OutputPath))) {
    o.TempDir = platform::fs::dir_of(opts.OutputPath);
  }
  o.NoOwner = true;
  o.NoPrivileges = true;
  o.QuickDump = true;
  auto r = ne::Backup(ctx, o);
  if (!r.ok()) return mapNativeEngineError(r.error());
  result.EngineUsed = "native-library";
  result.EngineVersion = nativeEngineVersion(&*r);
  return Status();
}

}  // namespace pellomar::agent::native
