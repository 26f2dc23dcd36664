#include "test/support/sftp_fixture.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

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
      if (pid <= 0) continue;
      std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(st, line)) continue;
      // "pid (comm) state ppid ...": comm may hold blanks, so start after ")".
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(d);
  }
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

}  // namespace pellomar::test
