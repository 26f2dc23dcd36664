/*
 * Turns backup options into a MySQL configuration, chooses between Unix socket and TCP, and runs
 * queries over a connection pool. Connect builds the connection settings, pings the server and
 * only then stores the pool; queries before that return an error. Close drops the pool together
 * with the remembered statements, both of which belong to one connection period.
 */
#include "pkg/nativeengine/mysql_engine.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "internal/platform/base/format.hpp"
#include "pkg/nativeengine/native_engine.hpp"

namespace pellomar::pkg::nativeengine {

namespace my = platform::mysql;

// The `No...` options are inverted here, so options left at false switch the matching feature on.
MySQLNativeConfig mysqlConfigFor(const BackupOptions& o) {
  MySQLNativeConfig c;
  c.Host = o.Host;
  c.Port = o.Port > 0 ? o.Port : 3306;
  // Records whether a port was asked for, since Port is 3306 either way. Options with port 0 and
  // PortExplicit false leave socket detection possible; asking for 3306 rules it out.
  c.PortExplicit = o.PortExplicit || o.Port > 0;
  c.User = o.User;
  c.Password = o.Password;
  c.Database = o.Database;
  c.Socket = o.Socket;
  c.SSLMode = o.SSLMode;
  c.SSLCA = o.SSLCA;
  c.Format = "sql";
  c.SingleTransaction = !o.NoSingleTransaction;
  c.LockTables = o.LockTables;
  c.Routines = !o.NoRoutines;
  c.Triggers = !o.NoTriggers;
  c.Events = !o.NoEvents;
  c.SchemaOnly = o.SchemaOnly;
  c.DataOnly = o.DataOnly;
  c.AddDropTable = !o.NoDropTable;
  c.CreateOptions = !o.NoCreateOptions;
  c.DisableKeys = o.DisableKeys;
  c.ExtendedInsert = !o.NoExtendedInsert;
  c.HexBlob = !o.NoHexBlob;
  c.QuickDump = o.QuickDump;
  // Zero or a negative size means 5000.
  c.BatchSize = o.MySQLBatchSize > 0 ? o.MySQLBatchSize : 5000;
  return c;
}

// Accepts both MySQL and PostgreSQL spellings in any letter case, so "verify-full" and
// "VERIFY_IDENTITY" give the same mode. An empty text means Preferred.
Result<my::TLSMode> mysqlTLSMode(std::string_view sslMode) {
  std::string m(sslMode);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m == "disable" || m == "disabled") return my::TLSMode::Disabled;
  if (m.empty() || m == "prefer" || m == "preferred") return my::TLSMode::Preferred;
  if (m == "require" || m == "required") return my::TLSMode::Required;
  if (m == "verify_ca" || m == "verify-ca") return my::TLSMode::VerifyCA;
  if (m == "verify_identity" || m == "verify-identity" || m == "verify-full") return my::TLSMode::VerifyIdentity;
  return errorf("unsupported ssl mode %q", std::string(sslMode));
}

// Root (uid 0) is always listed; the "mysql" account is added when the system has one.
std::vector<unsigned> mysqlSocketOwners() {
  std::vector<unsigned> owners{0};
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwnam_r also returns 0 when no such account exists, so `found` must be checked too.
  if (getpwnam_r("mysql", &pw, buf, sizeof buf, &found) == 0 && found != nullptr) owners.push_back(found->pw_uid);
  return owners;
}

// Returns the first candidate, in list order, that passes every test below, or "" when none does.
// `root` is put before each candidate path.
std::string probeMySQLSocket(std::string_view root, std::span<const unsigned> owners) {
  for (std::string_view candidate : kMySQLSocketProbeList) {
    const std::string path = std::string(root) + std::string(candidate);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is skipped even when it points to a socket.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    bool owned = false;
    for (unsigned uid : owners) owned = owned || st.st_uid == uid;
    if (!owned) continue;
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat dst {};
    // A directory writable by everyone is skipped whoever owns the socket: mode 1777 has the
    // S_IWOTH bit, 0755 does not. An empty `dir` means the socket lies directly under "/".
    if (::stat(dir.empty() ? "/" : dir.c_str(), &dst) != 0 || (dst.st_mode & S_IWOTH) != 0) continue;
    return path;
  }
  return "";
}

MySQLNativeEngine::MySQLNativeEngine(MySQLNativeConfig cfg, std::shared_ptr<logger::Logger> log)
    : cfg_(std::move(cfg)), log_(std::move(log)) {
  // Replaces a null logger so later code can call log_ without checking.
  if (!log_) log_ = std::make_shared<logger::NullLogger>();
}

MySQLNativeEngine::~MySQLNativeEngine() { (void)Close(); }

// Reports the first problem found. The port matters only when a host is set, so a configuration
// with just a socket may leave it at 0.
Status MySQLNativeEngine::ValidateConfiguration() const {
  if (cfg_.Host.empty() && cfg_.Socket.empty()) return Error("either host or socket is required");
  if (cfg_.User.empty()) return Error("user is required");
  if (!cfg_.Host.empty() && cfg_.Port <= 0) return errorf("invalid port: %d", cfg_.Port);
  if (auto m = mysqlTLSMode(cfg_.SSLMode); !m.ok()) return m.error();
  return Status();
}

bool MySQLNativeEngine::shouldAutoDetectSocket() const {
  return !cfg_.PortExplicit && (cfg_.Port == 0 || cfg_.Port == 3306) &&
         (cfg_.Host == "localhost" || cfg_.Host == "127.0.0.1");
}

my::ConnConfig MySQLNativeEngine::buildDSN() const {
  my::ConnConfig c;
  c.user = cfg_.User;
  c.password = cfg_.Password;
  c.database = cfg_.Database;
  c.charset = "utf8mb4";
  c.max_allowed_packet = 64UL << 20;
  c.connect_timeout = platform::base::seconds(30);
  c.read_timeout = platform::base::seconds(300);
  c.write_timeout = platform::base::seconds(300);
  c.tls = mysqlTLSMode(cfg_.SSLMode).value_or(my::TLSMode::Preferred);
  c.tls_ca = cfg_.SSLCA;
  c.init_statements = {std::string(kMySQLSessionSettings)};
  // A configured socket wins over a detected one, and either wins over host and port, which are
  // filled in only when no socket is used.
  if (!cfg_.Socket.empty()) {
    c.socket = cfg_.Socket;
    return c;
  }
  if (shouldAutoDetectSocket()) {
    const std::string sock = probeMySQLSocket(probeRoot_, mysqlSocketOwners());
    if (!sock.empty()) {
      log_->Debug("Auto-detected MySQL Unix socket for local connection", {"socket", sock, "original_host", cfg_.Host});
      c.socket = sock;
      return c;
    }
  }
  c.host = cfg_.Host;
  c.port = cfg_.Port;
  return c;
}

Status MySQLNativeEngine::Connect(const Context& ctx) {
  my::PoolOptions opt;
  opt.max_open = 10;
  opt.max_idle = 5;
  opt.max_lifetime = platform::base::kMinute * 30;
  my::Pool pool = my::Pool::open(buildDSN(), opt);
  // The pool stays local until the ping succeeds, so a failed Connect closes it and leaves db_ as
  // it was.
  if (Status st = pool.ping(ctx); !st.ok()) {
    (void)pool.close();
    return errorf("failed to ping MySQL server: %w", st.error());
  }
  db_ = std::move(pool);
  return Status();
}

// May be called repeatedly: once db_ is empty it returns success, which lets the destructor run
// after an explicit Close.
Status MySQLNativeEngine::Close() {
  std::lock_guard lk(stmtMu_);
  // The next pool has prepared nothing, so names remembered from this one must not count as known.
  preparedStmts_.clear();
  if (!db_) return Status();
  Status st = db_->close();
  db_.reset();
  return st;
}

// The map holds statement text by name, not handles; the query itself is run by its SQL in every
// path.
Result<my::Rows> MySQLNativeEngine::queryPreparedMySQL(const Context& ctx, std::string_view name, std::string_view sql,
                                                       std::span<const my::Value> params) {
  if (!db_) return Error("not connected");
  bool known = false;
  {
    // The lock covers only the lookup and is released before prepare, so other callers do not wait
    // for the server.
    std::lock_guard lk(stmtMu_);
    auto it = preparedStmts_.find(name);
    // The same name with different SQL counts as unknown, so the new text is prepared and replaces
    // the old entry.
    known = it != preparedStmts_.end() && it->second == sql;
  }
  if (!known) {
    if (Status st = db_->prepare(ctx, sql); !st.ok()) {
      log_->Debug("MySQL prepared statement creation failed, falling back",
                  {"name", std::string(name), "error", st.error().message()});
      // Nothing is remembered: the next call tries to prepare again. The
      // statement still runs with its parameters bound, never pasted in.
      return db_->query(ctx, sql, params);
    }
    std::lock_guard lk(stmtMu_);
    preparedStmts_[std::string(name)] = std::string(sql);
  }
  return db_->query(ctx, sql, params);
}

}  // namespace pellomar::pkg::nativeengine
