/*
 * Sets up, starts, queries and stops a private database server that lives for one restore. The
 * directories must exist first, since the start opens its log in the scratch directory; the start
 * then checks the plan against the live connection settings, fills the data directory, launches
 * the daemon and probes it with real queries until one succeeds. One watcher thread per server
 * streams the daemon's output into the log and hands its exit over under a mutex, which is how the
 * probe loop learns of an early death. The stop asks for a shutdown first, then cancels the
 * process's context and joins that thread.
 */
#include "cmd/agent/pitr/mysql_restore_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
using platform::text::trim_space;

namespace {

// The limit is looked at only after a failed probe and a tick of waiting, so a start can outlast
// 90 s by one client call and one tick.
constexpr Duration kReadyLimit = base::seconds(90);
constexpr Duration kReadyTick = base::milliseconds(500);
constexpr Duration kShutdownLimit = base::seconds(30);

// Reads errno, so call it directly after the failed system call, before another call can overwrite
// it.
Error dirErrno(std::string_view op, const std::string& path) {
  return Error(strf("%s %s: %s", op, path, base::errno_text(errno)));
}

// A program that is not on the search path keeps its bare name, so the failure shows up at launch
// and names the program.
std::string toolPath(const dbclient::ToolEnvironment& env, const char* name) {
  auto p = dbclient::lookPath(env, name);
  return p.ok() ? *p : std::string(name);
}

// A log file written to by the watcher; the server appends its own error
// log to the same file.
class logWriter final : public Writer {
 public:
  // The descriptor is borrowed: throwawayMySQLProcess closes it, after the watcher that uses this
  // writer has ended.
  explicit logWriter(int fd) : fd_(fd) {}
  Status write(std::string_view data) override {
    // write may take only part of the data; the loop drops what was taken and goes on with the
    // rest.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // A signal interrupted the call before any byte was written, so the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return Error(strf("write server log: %s", base::errno_text(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }

 private:
  int fd_;
};

}  // namespace

// The server runs under a context of its own below the job's: the stop
// ends it, and so does the end of the job. The watcher hands the exit to
// the readiness wait.
class throwawayMySQLProcess {
 public:
  // Context and canceler are set before the thread starts, because the thread reads ctx_. The
  // lambda holds `this`, so the object must stay where it is; copying is deleted.
  throwawayMySQLProcess(const Context& parent, platform::proc::Command cmd, int logFD) : logFD_(logFD) {
    auto [c, cancel] = parent.with_cancel();
    ctx_ = c;
    cancel_ = cancel;
    watcher_ = std::thread([this, cmd = std::move(cmd)]() mutable {
      logWriter w(logFD_);
      platform::proc::StreamedRun run = platform::proc::run_streaming(ctx_, std::move(cmd), w);
      // The lock is taken only once the run has ended. Held during the run, it would block waitFor
      // for the server's whole life.
      std::lock_guard lock(mu_);
      result_ = std::move(run);
      cv_.notify_all();
    });
  }
  // Destroying a joinable std::thread terminates the program, so the destructor must join even
  // when nobody stopped the server.
  ~throwawayMySQLProcess() { kill(); }
  throwawayMySQLProcess(const throwawayMySQLProcess&) = delete;
  throwawayMySQLProcess& operator=(const throwawayMySQLProcess&) = delete;

  // Until the process ended or `d` passed; its exit result when it ended.
  std::optional<platform::proc::StreamedRun> waitFor(Duration d) {
    std::unique_lock lock(mu_);
    // The predicate makes a process that has already ended return at once, and a spurious wake-up
    // go on waiting. The result is copied, so later calls see the same exit.
    cv_.wait_for(lock, d, [&] { return result_.has_value(); });
    return result_;
  }

  // SIGKILL (the process group has no grace time) and the watcher's end.
  void kill() {
    // Cancelling must come before the join, which would otherwise wait until the server ends by
    // itself. The descriptor is closed last, since the watcher writes to it until it is joined. A
    // second call finds nothing to join or close.
    cancel_.cancel();
    if (watcher_.joinable()) watcher_.join();
    if (logFD_ >= 0) ::close(logFD_);
    logFD_ = -1;
  }

 private:
  Context ctx_ = Context::background();
  Canceler cancel_;
  int logFD_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::proc::StreamedRun> result_;
  std::thread watcher_;
};

// Trimming comes first, so that trailing line breaks do not use up the n bytes.
std::string throwawayOutputTail(std::string_view text, size_t n) { return dbclient::cutToTail(trim_space(text), n); }

std::string throwawayMySQL::readLog() const {
  if (logPath.empty()) return "";
  // A failed read gives "", so the error that wanted the log can still be reported without it.
  auto text = platform::fs::read_file(logPath, size_t{256} << 20);
  return text.ok() ? *text : std::string();
}

Result<std::optional<dropCredential>> mysqlDropCredential(const std::string& osUser) {
  // An agent that is not root starts the server as itself, so the account name is not even looked
  // up.
  if (::geteuid() != 0) return std::optional<dropCredential>();
  auto found = lookupOSAccount(osUser);
  if (!found.ok()) {
    return errorf(
        "pitr restore runs as root but the throwaway MySQL OS user %q is unresolvable (set "
        "--pitr-restore-mysql-user / PELLOMAR_PITR_RESTORE_MYSQL_USER to an existing account): %w",
        osUser, found.error());
  }
  // The test is on the uid, so an account with another name but uid 0 is refused too.
  if (found->uid == 0) {
    return errorf("pitr restore runs as root but the throwaway MySQL OS user %q is root — refusing", osUser);
  }
  return std::optional<dropCredential>(*found);
}

// The account is resolved and checked before its name goes into the argument; without a credential
// the list is empty.
Result<std::vector<std::string>> throwawayMySQLUserArgs(const std::string& osUser) {
  PLM_ASSIGN_OR_RETURN(std::optional<dropCredential> cred, mysqlDropCredential(osUser));
  if (!cred) return std::vector<std::string>();
  return std::vector<std::string>{"--user=" + osUser};
}

std::string throwawayMySQLFilesDir(const std::string& scratch) { return (fs::path(scratch) / "files").string(); }

std::string throwawayMySQLTmpDir(const std::string& scratch) { return (fs::path(scratch) / "tmp").string(); }

Status prepareThrowawayMySQLDirs(const std::string& datadir, const std::string& scratch, const std::string& sockDir,
                                 const std::optional<dropCredential>& cred) {
  // mkdir makes one level and fails on an existing entry of any kind, so checking and creating are
  // a single step. The parent directory must be there already.
  if (::mkdir(datadir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Error(strf("restore datadir %s already exists — refusing to overwrite", datadir));
    return errorf("create restore datadir: %w", dirErrno("mkdir", datadir));
  }
  if (::mkdir(scratch.c_str(), 0700) != 0) return errorf("create restore scratch dir: %w", dirErrno("mkdir", scratch));
  const std::string files = throwawayMySQLFilesDir(scratch);
  if (::mkdir(files.c_str(), 0700) != 0) return errorf("create restore files dir: %w", dirErrno("mkdir", files));
  const std::string tmp = throwawayMySQLTmpDir(scratch);
  if (::mkdir(tmp.c_str(), 0700) != 0) return errorf("create restore tmp dir: %w", dirErrno("mkdir", tmp));
  PLM_TRY(createPITRRestoreSocketDir(sockDir));
  // The mode given to mkdir is reduced by the umask; chmod sets exactly 0700 whatever the umask
  // is.
  for (const std::string* d : {&datadir, &scratch, &files, &tmp}) {
    if (::chmod(d->c_str(), 0700) != 0) return errorf("create restore dir: %w", dirErrno("chmod", *d));
  }
  // Ownership changes last, when "files" and "tmp" are in the scratch tree and go over with it.
  if (cred) PLM_TRY(chownTree(cred->uid, cred->gid, {datadir, scratch, sockDir}));
  return Status();
}

// For MySQL, mysqld initialises the directory itself and the MariaDB tools are the fallback; for
// MariaDB they are tried straight away. The first success returns, and failures are gathered into
// one message.
Status initializeThrowawayMySQL(link::AgentClient& a, const Context& ctx, const std::string& datadir,
                                const std::string& scratch, bool mariadb, const std::vector<std::string>& userArgs) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  const std::string initLog = (fs::path(scratch) / "mysqld-init.log").string();
  auto run = [&](std::vector<std::string> argv) {
    platform::proc::Command cmd;
    cmd.argv = std::move(argv);
    // Bootstraps that share the host's temporary directory collide on
    // their temporary table names and leave a data directory without its
    // root account.
    if (fs::is_directory(throwawayMySQLTmpDir(scratch)))
      cmd.argv.push_back("--tmpdir=" + throwawayMySQLTmpDir(scratch));
    for (const auto& u : userArgs) cmd.argv.push_back(u);
    cmd.env = env.childEnvironment({"LC_ALL=C"});
    cmd.dir = "/";
    dbclient::CapturedRun r = dbclient::runCaptured(ctx, std::move(cmd));
    // Error output is appended to standard output, so a failure text holds both.
    r.out += r.err;
    return r;
  };
  std::string failure;
  if (!mariadb) {
    // The insecure form creates root without a password, which the later client calls rely on:
    // they pass --user=root and no password.
    dbclient::CapturedRun r = run({toolPath(env, "mysqld"), "--no-defaults", "--initialize-insecure",
                                   "--datadir=" + datadir, "--log-error=" + initLog});
    if (r.status.ok()) return Status();
    failure = r.out;
  }
  // A tool that is not installed is skipped without a trace in the message. With neither tool and
  // no mysqld attempt, the failure text is empty.
  for (const char* tool : {"mariadb-install-db", "mysql_install_db"}) {
    auto path = dbclient::lookPath(env, tool);
    if (!path.ok()) continue;
    // The "normal" method lets root log in without a password instead of by the Unix account's
    // name, as the client calls need.
    dbclient::CapturedRun r =
        run({*path, "--no-defaults", "--datadir=" + datadir, "--auth-root-authentication-method=normal"});
    if (r.status.ok()) return Status();
    failure += strf(" | %s: %v: %s", tool, r.status.error(), throwawayOutputTail(r.out, 300));
  }
  // Only mysqld is told to write this log, so after a MariaDB attempt it is normally absent and
  // reads as "".
  auto logText = platform::fs::read_file(initLog, size_t{16} << 20);
  return Error(
      strf("initialise throwaway datadir failed (mysqld --initialize-insecure and MariaDB install-db): %s | "
           "init-log: %s",
           throwawayOutputTail(failure, 500), throwawayOutputTail(logText.ok() ? *logText : std::string(), 500)));
}

Status assertNotLiveMySQL(const dbclient::ToolEnvironment& env, const std::string& sock, int port) {
  const std::string host(trim_space(env.value("MYSQL_HOST")));
  // Only a value that begins with "/" is taken for a socket path. Both paths are normalised as
  // text: /run//mysqld/./x/../mysqld.sock becomes /run/mysqld/mysqld.sock.
  if (host.starts_with("/") &&
      fs::path(host).lexically_normal().string() == fs::path(sock).lexically_normal().string()) {
    return Error(strf("planned throwaway socket %s IS the live MYSQL_HOST socket — refusing", sock));
  }
  const std::string livePort(trim_space(env.value("MYSQL_PORT")));
  if (!livePort.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(livePort.data(), livePort.data() + livePort.size(), n);
    // The whole value must be a number: "33o6" parses as 33 but stops at the "o", short of the
    // end, so it matches no port.
    if (ec == std::errc() && p == livePort.data() + livePort.size() && n == port) {
      return Error(strf("planned throwaway port %d equals the live MYSQL_PORT — refusing", port));
    }
  }
  return Status();
}

std::vector<std::string> throwawayMySQLClientEnv(const std::vector<std::string>& env) {
  static constexpr std::string_view kDropped[] = {"MYSQL_HOST",      "MYSQL_TCP_PORT", "MYSQL_PORT",
                                                  "MYSQL_UNIX_PORT", "MYSQL_PWD",      "LANG"};
  std::vector<std::string> out;
  for (const auto& e : env) {
    // For an entry without "=", find gives npos and the whole entry counts as the name.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool drop = name.starts_with("LC_");
    for (auto d : kDropped) drop = drop || name == d;
    if (!drop) out.push_back(e);
  }
  // Every LC_ entry was dropped above, so this is the only one left and the client's messages come
  // untranslated.
  out.push_back("LC_ALL=C");
  return out;
}

Result<std::string> mysqlThrowawayQuery(link::AgentClient& a, const Context& ctx, const std::string& client,
                                        const std::string& sock, const std::string& database, const std::string& sql) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  platform::proc::Command cmd;
  // MySQL programs accept --no-defaults only as the first option. The last three options give bare
  // rows without headings, frames or escapes, which callers can parse.
  cmd.argv = {client, "--no-defaults", "--socket=" + sock, "--user=root", "--batch", "--raw", "--skip-column-names"};
  // A blank name leaves the session without a default database.
  if (!trim_space(database).empty()) cmd.argv.push_back(database);
  cmd.argv.push_back("-e");
  cmd.argv.push_back(sql);
  cmd.env = throwawayMySQLClientEnv(env.childEnvironment());
  dbclient::CapturedRun run = dbclient::runCaptured(ctx, std::move(cmd));
  if (!run.status.ok())
    return errorf("mysql (throwaway): %w: %s", run.status.error(), throwawayOutputTail(run.err, 300));
  return run.out;
}

// Any failure comes back as found=false instead of an error. `found` says that a version was
// parsed, not that the server is MariaDB.
mariadbVersion detectThrowawayMariaDBVersion(link::AgentClient& a, const Context& ctx, const std::string& client,
                                             const std::string& sock) {
  auto out = mysqlThrowawayQuery(a, ctx, client, sock, "", "SELECT VERSION()");
  if (!out.ok()) return {};
  std::string_view v = trim_space(*out);
  // MariaDB may put "5.5.5-" before its real version: "5.5.5-10.11.6-MariaDB" becomes
  // "10.11.6-MariaDB", giving 10 and 11 instead of 5 and 5.
  if (v.size() > 5 && v.starts_with("5.5.5-")) v.remove_prefix(6);
  auto mm = parseMySQLMajorMinor(v);
  if (!mm.ok()) return {};
  return mariadbVersion{mm->first, mm->second, true};
}

Status startThrowawayMySQL(link::AgentClient& a, const Context& ctx, const std::string& datadir,
                           const std::string& sock, int port, bool mariadb, const std::string& scratch,
                           const std::string& osUser, std::optional<throwawayMySQL>& out) {
  // Failures before the launch leave `out` empty, so the caller has nothing to stop.
  out.reset();
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  PLM_TRY(assertNotLiveMySQL(env, sock, port));
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> userArgs, throwawayMySQLUserArgs(osUser));
  PLM_ASSIGN_OR_RETURN(std::optional<dropCredential> cred, mysqlDropCredential(osUser));
  PLM_TRY(initializeThrowawayMySQL(a, ctx, datadir, scratch, mariadb, userArgs));

  const char* program = mariadb ? "mariadbd" : "mysqld";
  const std::string logPath = (fs::path(scratch) / "mysqld.log").string();
  platform::proc::Command cmd;
  cmd.argv = {toolPath(env, program),
              "--no-defaults",
              "--datadir=" + datadir,
              "--socket=" + sock,
              "--pid-file=" + (fs::path(scratch) / "mysqld.pid").string(),
              "--port=" + std::to_string(port),
              "--skip-networking",
              "--log-bin=" + (fs::path(datadir) / "binlog").string(),
              "--server-id=1"};
  // MySQL accepts GTID mode ON only together with enforced consistency; MariaDB knows neither
  // option.
  if (!mariadb) {
    cmd.argv.push_back("--gtid-mode=ON");
    cmd.argv.push_back("--enforce-gtid-consistency=ON");
  }
  cmd.argv.push_back("--log-error=" + logPath);
  cmd.argv.push_back("--secure-file-priv=" + throwawayMySQLFilesDir(scratch));
  if (fs::is_directory(throwawayMySQLTmpDir(scratch))) cmd.argv.push_back("--tmpdir=" + throwawayMySQLTmpDir(scratch));
  for (const auto& u : userArgs) cmd.argv.push_back(u);
  cmd.env = env.childEnvironment({"LC_ALL=C"});
  cmd.dir = "/";
  cmd.stdout_mode = platform::proc::Stdio::Pipe;
  cmd.stderr_mode = platform::proc::Stdio::Stdout;
  // The stop already asked the server to shut down; what is left is killed.
  cmd.kill_grace = Duration::zero();

  // The watcher and the server both write here, and O_APPEND puts each write at the current end so
  // that they do not overwrite each other. O_NOFOLLOW refuses a link in the log's place.
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errorf("create %s log: %w", program, dirErrno("open", logPath));
  // The server, once it dropped to the account, appends its own log here.
  if (cred && ::fchown(fd, cred->uid, cred->gid) != 0) {
    // The error text is built before close, which may change errno.
    const Error e = dirErrno("chown", logPath);
    ::close(fd);
    return errorf("create %s log: %w", program, e);
  }

  throwawayMySQL s;
  s.datadir = datadir;
  s.sock = sock;
  s.port = port;
  s.logPath = logPath;
  s.clientBinary = toolPath(env, mariadb ? "mariadb" : "mysql");
  s.adminBinary = toolPath(env, mariadb ? "mariadb-admin" : "mysqladmin");
  // The process object owns the descriptor from here on.
  s.cmd = std::make_shared<throwawayMySQLProcess>(ctx, std::move(cmd), fd);
  // The copy shares the process through its shared_ptr and is handed out before the wait, so the
  // caller can stop a server that never became ready.
  out = s;

  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    // A query that succeeds proves more than a socket file: the server accepts the connection,
    // logs root in and answers.
    if (mysqlThrowawayQuery(a, ctx, s.clientBinary, sock, "", "SELECT 1").ok()) return Status();
    std::optional<platform::proc::StreamedRun> ended = s.cmd->waitFor(kReadyTick);
    // Checked before the exit, because cancelling the job also kills the server, and that death
    // would otherwise be reported as an early exit.
    if (ctx.done()) {
      return errorf("context cancelled waiting for %s socket: %w | log: %s", program, ctx.err().error(),
                    throwawayOutputTail(s.readLog(), 400));
    }
    if (ended) {
      // No exit code and no signal: the program never ran.
      if (ended->exit.code < 0 && ended->exit.signal == 0 && !ended->status.ok()) {
        return errorf("launch %s: %w", program, ended->status.error());
      }
      return Error(strf("%s exited before accepting connections: %s | log: %s", program, ended->exit.text(),
                        throwawayOutputTail(s.readLog(), 800)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(
          strf("timed out waiting for %s socket %s | log: %s", program, sock, throwawayOutputTail(s.readLog(), 800)));
    }
  }
}

void stopThrowawayMySQL(link::AgentClient& a, throwawayMySQL* server) {
  if (server == nullptr) return;
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  platform::proc::Command cmd;
  cmd.argv = {server->adminBinary.empty() ? std::string("mysqladmin") : server->adminBinary, "--no-defaults",
              "--socket=" + server->sock, "--user=root", "shutdown"};
  cmd.env = throwawayMySQLClientEnv(env.childEnvironment());
  {
    // The timeout hangs on the background context, so an orderly shutdown is still tried after the
    // job's own context was cancelled.
    auto [c, cancel] = Context::background().with_timeout(kShutdownLimit);
    (void)dbclient::runCaptured(c, std::move(cmd));
    cancel.cancel();
  }
  // Runs whatever the shutdown call answered: it ends a server that is still there and joins the
  // watcher.
  if (server->cmd) server->cmd->kill();
}

}  // namespace pellomar::agent::pitr
