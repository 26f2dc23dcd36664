/*
 * Reads the address and keys of the test sshd from the environment and finds that server's
 * processes through /proc. session_pids walks down the process tree from the pid in the pid file;
 * session_pids_for keeps those of its results that hold the TCP connection with a given client
 * port, by matching socket inodes from the kernel's TCP tables with the links in each process's fd
 * directory. Each step reads the system as it is at that moment, so processes may come and go in
 * between.
 */
#include "test/support/sftp_fixture.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/platform/proc/stat.hpp"

namespace pellomar::test {

Result<SftpServer> test_sftp_server() {
  auto get = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v == nullptr ? std::string() : std::string(v);
  };
  SftpServer s;
  s.host = get("PELLOMAR_TEST_SFTP_HOST");
  s.port = std::atoi(get("PELLOMAR_TEST_SFTP_PORT").c_str());
  s.user = get("PELLOMAR_TEST_SFTP_USER");
  s.key_file = get("PELLOMAR_TEST_SFTP_KEY_FILE");
  s.host_key = get("PELLOMAR_TEST_SFTP_HOST_KEY");
  s.root = get("PELLOMAR_TEST_SFTP_ROOT");
  s.pid_file = get("PELLOMAR_TEST_SFTP_PID_FILE");
  // An unset port reads as 0 through atoi. User, root and pid file are not checked; with an empty
  // pid file path session_pids finds nothing.
  if (s.host.empty() || s.port == 0 || s.key_file.empty() || s.host_key.empty()) {
    return Error(
        "PELLOMAR_TEST_SFTP_HOST is not set: start the test services (scripts/test-services start DIR; . DIR/env)");
  }
  return s;
}

std::vector<pid_t> session_pids(const SftpServer& server) {
  std::vector<pid_t> out;
  std::ifstream pf(server.pid_file);
  pid_t listener = 0;
  if (!(pf >> listener) || listener <= 0) return out;
  std::multimap<pid_t, pid_t> children;  // parent -> child
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      // atoi gives 0 for names such as "self" or "net", so only the numbered process directories
      // pass.
      if (pid <= 0) continue;
      const int ppid = platform::proc::stat_of(pid).ppid;
      if (ppid < 0) continue;
      children.emplace(static_cast<pid_t>(ppid), pid);
    }
    closedir(d);
  }
  // With listener 100, its children 101 and 102, and 103 below 101, this collects 101 and 102,
  // then 103. The listener itself is never added.
  std::vector<pid_t> todo{listener};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

namespace {

// Socket inodes of TCP connections whose local port is `local` and remote
// port is `remote`, from /proc/net/tcp and tcp6.
std::vector<std::string> socket_inodes(int local, int remote) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto port = [](const std::string& a) {
        const size_t c = a.rfind(':');
        // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 8080.
        return c == std::string::npos ? -1 : static_cast<int>(std::stoul(a.substr(c + 1), nullptr, 16));
      };
      // Only the server's end matches; the client's own socket has the two ports the other way
      // round. The string has the form readlink gives for a socket descriptor.
      if (port(loc) == local && port(rem) == remote) out.push_back("socket:[" + inode + "]");
    }
  }
  return out;
}

}  // namespace

std::vector<pid_t> session_pids_for(const SftpServer& server, int client_port) {
  const std::vector<std::string> inodes = socket_inodes(server.port, client_port);
  std::vector<pid_t> out;
  for (pid_t pid : session_pids(server)) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    bool holds = false;
    while (dirent* e = readdir(d)) {
      char target[256] = {0};
      const std::string link = dir + "/" + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      // readlink fails on "." and "..", which are no links, and adds no terminator, so n is the
      // length used below.
      if (n <= 0) continue;
      for (const std::string& ino : inodes) {
        if (ino == std::string(target, static_cast<size_t>(n))) holds = true;
      }
    }
    closedir(d);
    if (holds) out.push_back(pid);
  }
  return out;
}

}  // namespace pellomar::test
