/*
 * Runs a private mariadbd for one test. A directory under /tmp and a free port are prepared first,
 * then a data directory is installed there or taken from the caller, and one shared launch routine
 * starts the server and pings it until it answers. Directory, port, account and binary log choice
 * stay in the object, so a launch after a kill or a shutdown uses them again. proc_ holds a value
 * while a server is taken to be running; launching needs it empty, stopping and killing need it
 * set.
 */
#include "test/faults/mariadb_process.hpp"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/io.hpp"
#include "test/e2e/console_process.hpp"
#include "test/faults/own_server.hpp"

namespace pellomar::faults {

namespace proc = platform::proc;
using platform::base::Error;

namespace {

// A disposable server: nothing is flushed, the files are small. A commit
// still writes its log (to the page cache), so that a transaction committed
// before the server is killed survives, as on a server that flushes: the
// harness kills the process, never the machine.
std::vector<std::string> mariadbSettings(const std::string& dir) {
  // The installer and each launch get this same list. The temporary directory must exist by then,
  // so makeOwnDir comes first.
  return {"--innodb-log-file-size=8M", "--innodb-buffer-pool-size=128M", "--innodb-flush-log-at-trx-commit=2",
          "--innodb-doublewrite=0", "--tmpdir=" + dir + "/tmp"};
}

// Gives the tool 120 seconds and puts both its output streams into the error, after the step's
// name in `what`.
Status runTool(const std::vector<std::string>& argv, const std::string& what) {
  proc::Command c;
  c.argv = argv;
  c.stderr_mode = proc::Stdio::Pipe;
  platform::io::StringWriter out;
  auto [ctx, cancel] = platform::base::Context::background().with_timeout(std::chrono::seconds(120));
  auto ran = proc::run_streaming(ctx, c, out);
  if (!ran.status.ok()) return errorf("%s: %w: %s %s", what, ran.status.error(), out.str(), ran.err);
  return Status();
}

}  // namespace

Status MariadbProcess::makeOwnDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/plm-mariadb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("mariadb: mkdtemp failed");
  // Set before the next steps can fail: the destructor removes whatever dir_ names.
  dir_ = tmpl;
  std::error_code ec;
  std::filesystem::create_directory(dir_ + "/tmp", ec);
  if (ec) return Error("mariadb: " + ec.message());
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ + "/tmp").c_str(), 0700);
  // Under root the server runs as another account, which has to own both directories to create its
  // files in them.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("mysql");
    if (pw == nullptr) return Error("mariadb: no user \"mysql\" to run the server as");
    for (const std::string& d : {dir_, dir_ + "/tmp"}) {
      if (::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Error("mariadb: chown " + d + " failed");
    }
    asRoot_ = true;
  }
  // Chosen once per object, so clients find a restarted server where the killed one was.
  port_ = e2e::free_port();
  return Status();
}

Result<std::unique_ptr<MariadbProcess>> MariadbProcess::start() {
  // std::make_unique cannot reach the private constructor. An early return below destroys m and
  // its directory with it.
  std::unique_ptr<MariadbProcess> m(new MariadbProcess());
  PLM_TRY(m->makeOwnDir());
  m->datadir_ = m->dir_ + "/data";
  // "--no-defaults" has to be the first option; it keeps the machine's option files out. The
  // "normal" method gives root an empty password, which the mariadb-admin calls over TCP rely on.
  std::vector<std::string> install = {"mariadb-install-db",       "--no-defaults",
                                      "--datadir=" + m->datadir_, "--auth-root-authentication-method=normal",
                                      "--skip-test-db",           "--skip-name-resolve"};
  if (m->asRoot_) install.push_back("--user=mysql");
  for (const std::string& s : mariadbSettings(m->dir_)) install.push_back(s);
  PLM_TRY(runTool(install, "mariadb-install-db"));
  PLM_TRY(m->start_again());
  return m;
}

Result<std::unique_ptr<MariadbProcess>> MariadbProcess::open(const std::string& datadir) {
  // Checked before anything is created, so a wrong path leaves no directory behind.
  struct stat st {};
  if (::stat(datadir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("mariadb: no data directory " + datadir);
  std::unique_ptr<MariadbProcess> m(new MariadbProcess());
  PLM_TRY(m->makeOwnDir());
  // Lies outside dir_, so the destructor leaves it alone. makeOwnDir does not chown it either:
  // under root its files must already be accessible to "mysql".
  m->datadir_ = datadir;
  PLM_TRY(m->start_again());
  return m;
}

Status MariadbProcess::stop() {
  if (!proc_) return Error("mariadb: not running");
  // The answer is kept, not returned at once: the process is waited for and proc_ emptied even
  // when the request failed. The request's error then goes before that of the wait.
  Status asked =
      runTool({"mariadb-admin", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port_), "-uroot", "shutdown"},
              "shutdown");
  auto [ctx, cancel] = platform::base::Context::background().with_timeout(std::chrono::seconds(60));
  // A server that did not take the shutdown is stopped when the wait ends.
  auto ended = proc_->wait(ctx);
  proc_.reset();
  if (!asked.ok()) return asked;
  if (!ended.ok()) return ended.error();
  return Status();
}

Status MariadbProcess::start_again() {
  if (proc_) return Error("mariadb: already running");
  const std::string log = dir_ + "/error.log";
  // A failed launch reports this file, which should hold the lines of this launch alone.
  std::filesystem::remove(log);
  proc::Command c;
  c.argv = {"/usr/sbin/mariadbd",     "--no-defaults",
            "--datadir=" + datadir_,  "--socket=" + dir_ + "/sock",
            strf("--port=%d", port_), "--bind-address=127.0.0.1",
            "--skip-name-resolve",    "--pid-file=" + dir_ + "/mariadbd.pid",
            "--log-error=" + log,     "--max-connections=300"};
  if (asRoot_) c.argv.push_back("--user=mysql");
  for (const std::string& s : mariadbSettings(dir_)) c.argv.push_back(s);
  // Read at each launch, so the setting outlives kills and shutdowns.
  if (binlogs_) {
    c.argv.insert(c.argv.end(), {"--log-bin=" + datadir_ + "/binlog", "--server-id=1", "--binlog-format=ROW",
                                 "--gtid-strict-mode=ON", "--default-storage-engine=InnoDB"});
  }
  c.dir = dir_;
  PLM_ASSIGN_OR_RETURN(proc::Process p, proc::Process::start(c));
  proc_ = std::move(p);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    // Pings over TCP, the way the tests connect. The short connect timeout keeps one try from
    // using up the 120 seconds.
    if (runTool({"mariadb-admin", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port_), "-uroot",
                 "--connect-timeout=2", "ping"},
                "ping")
            .ok()) {
      return Status();
    }
    // Signal 0 delivers nothing and just tests whether the pid exists; when it is gone, more
    // waiting is pointless.
    if (::kill(proc_->pid(), 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Leaves the object in its "not running" state, so that start_again may be called once more.
  proc_->stop();
  proc_.reset();
  // At most 1 MiB of the log goes into the message.
  auto said = platform::fs::read_file(log, size_t{1} << 20);
  return Error("mariadbd did not start: " + (said.ok() ? *said : said.error().message()));
}

Status MariadbProcess::kill() { return killServerProcess(proc_, "mariadb"); }

Status MariadbProcess::log_binlogs() {
  // A second call changes nothing; it does not start a server that was stopped meanwhile.
  if (binlogs_) return Status();
  // A crash, not a shutdown: the next launch recovers from the log.
  if (proc_) PLM_TRY(kill());
  // Has to be set before the launch, which reads it to build the arguments.
  binlogs_ = true;
  return start_again();
}

MariadbProcess::~MariadbProcess() { removeServer(proc_, dir_); }

}  // namespace pellomar::faults
