// Processes of the host as a whole-system test sees them: a child of the
// agent found by its command line, and held with SIGSTOP for a while, so
// that a step can act while the agent's work is at a known point.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace pellomar::e2e {

// The pid of a running `program` whose command line holds every one of
// `parts`, 0 when there is none.
inline pid_t processWith(const std::string& program, const std::vector<std::string>& parts) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may end while it is read ("No such process"); it is then
    // simply not the one looked for.
    const int fd = ::open((e.path().string() + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t end = cmdline.find('\0');
    if (fs::path(cmdline.substr(0, end)).filename() != program) continue;
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    bool all = true;
    for (const auto& p : parts) all = all && cmdline.find(p) != std::string::npos;
    if (all) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// A process held with SIGSTOP until the end of the scope or release(), so
// that a failed check never leaves it stopped.
class Held {
 public:
  explicit Held(pid_t pid) : pid_(pid) {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool held() const { return pid_ > 0; }
  void release() {
    if (pid_ > 0) (void)::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

}  // namespace pellomar::e2e
