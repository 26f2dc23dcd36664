// Processes of the host as a whole-system test sees them: a child of the
// agent found by its command line, and held with SIGSTOP for a while, so
// that a step can act while the agent's work is at a known point.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    std::ifstream in(e.path().string() + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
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
