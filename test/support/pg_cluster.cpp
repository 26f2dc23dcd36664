/*
 * Runs a private PostgreSQL server through initdb and pg_ctl, started as child processes. start()
 * makes the directory, initialises the data, fixes the port and then goes through start_again(),
 * the same path that later restarts take. Directory and port never change after that, so the URL
 * stays valid across stop(), kill() and start_again(). stop() lets pg_ctl end the server, while
 * kill() finds its processes itself and clears the lock files that a crash leaves behind.
 */
#include "test/support/pg_cluster.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/proc/stat.hpp"

namespace pellomar::test {

namespace proc = platform::proc;

namespace {

// The programs are named by full path because Debian keeps them out of the usual PATH.
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// A port nothing listens on now (the kernel's choice for a bound socket).
Result<int> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error("socket failed");
  // The zeroed address leaves sin_port at 0, which asks the kernel to choose; getsockname below
  // reads its choice back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) return Error("bind failed");
  return static_cast<int>(ntohs(a.sin_port));
}

// The working directory is "/" because the user postgres may be unable to enter the test's own.
// The 120 seconds lie above the 60 that start_argv gives pg_ctl, so pg_ctl's own timeout comes
// first.
Status run(const std::vector<std::string>& argv) {
  proc::Command c;
  c.argv = argv;
  c.dir = "/";
  c.stdout_mode = proc::Stdio::Null;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(120));
  return proc::run(ctx, c);
}

}  // namespace

Status PgCluster::kill() {
  std::ifstream lock(dir_ + "/data/postmaster.pid");
  long postmaster = 0;
  // The first line of postmaster.pid is the server's process id. Values up to 1 are refused
  // because kill() gives them a wider meaning: 0 is the caller's process group, -1 every process
  // it may signal, and 1 is init.
  if (!(lock >> postmaster) || postmaster <= 1) return Error("kill: no running server in " + dir_);
  const auto pid = static_cast<pid_t>(postmaster);
  // Stopped first, so that it starts no backend between the listing and
  // the kill.
  if (::kill(pid, SIGSTOP) != 0) return Error(strf("kill: server %d is not running", postmaster));
  std::vector<pid_t> children;
  std::error_code ec;
  // The numeric names in /proc are process ids. Backends and helper processes are direct children
  // of the postmaster, so one level of parent ids finds them.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto child = static_cast<pid_t>(std::atol(name.c_str()));
    if (proc::stat_of(child).ppid == pid) children.push_back(child);
  }
  // SIGKILL also ends a stopped process, so the postmaster needs no SIGCONT and never gets to
  // react to the death of its children.
  for (pid_t c : children) ::kill(c, SIGKILL);
  ::kill(pid, SIGKILL);
  children.push_back(pid);
  // One deadline of 30 seconds covers all the processes together, the postmaster included.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t c : children) {
    while (!proc::ended(c)) {
      if (std::chrono::steady_clock::now() > until) return Error(strf("kill: process %d of the server lives on", c));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A dead server's lock files name its process, which may still be a
  // zombie at the restart, or whose id the kernel may hand out again.
  std::filesystem::remove(dir_ + "/data/postmaster.pid", ec);
  std::filesystem::remove(strf("%s/.s.PGSQL.%d.lock", dir_, port_), ec);
  return Status();
}

// For example {"pg_ctl", "stop"} becomes {"runuser", "-u", "postgres", "--", "pg_ctl", "stop"};
// the "--" keeps runuser from reading the command's options as its own.
std::vector<std::string> PgCluster::as_owner(std::vector<std::string> argv) const {
  if (!as_postgres_) return argv;
  std::vector<std::string> out{"runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<std::unique_ptr<PgCluster>> PgCluster::start() {
  // Owned from the first line on, so that an early error return runs the destructor, which removes
  // whatever the directory holds by then.
  std::unique_ptr<PgCluster> c(new PgCluster());
  char tmpl[] = "/tmp/plm-pgcluster-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
  c->dir_ = tmpl;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return Error("no user postgres to run the server as");
    if (::chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Error("chown of the cluster directory failed");
    c->as_postgres_ = true;
  }
  ::chmod(c->dir_.c_str(), 0755);
  PLM_TRY(run(c->as_owner({std::string(kBin) + "/initdb", "-D", c->dir_ + "/data", "--auth=trust", "-U", "postgres",
                           "--encoding=UTF8", "--locale=C.UTF-8", "--no-instructions", "--no-sync"})));
  PLM_ASSIGN_OR_RETURN(c->port_, free_port());
  c->url_ = strf("postgres://postgres@127.0.0.1:%d/postgres", c->port_);
  PLM_TRY(c->start_again());
  return c;
}

// -w returns only once the server accepts connections. -k puts the Unix socket into the cluster's
// own directory, where kill() looks for its lock file. fsync=off still allows recovery after
// kill(), because the kernel keeps written pages when a process dies.
std::vector<std::string> PgCluster::start_argv() const {
  return as_owner({std::string(kBin) + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60", "-o",
                   strf("-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off", port_, dir_), "start"});
}

// Fast mode ends open sessions and rolls their transactions back instead of waiting for clients to
// leave.
std::vector<std::string> PgCluster::stop_argv() const {
  return as_owner({std::string(kBin) + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
}

Status PgCluster::start_again() { return run(start_argv()); }

Status PgCluster::stop() { return run(stop_argv()); }

PgCluster::~PgCluster() {
  if (dir_.empty()) return;
  // The pid file is gone after stop() or kill(), so a server that is already down is not stopped
  // again.
  if (std::filesystem::exists(dir_ + "/data/postmaster.pid")) (void)stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace pellomar::test
