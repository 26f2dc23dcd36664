// Test helpers for the agent's code: an environment table in place of the
// process environment, and a scratch directory removed with its contents.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/platform/base/env.hpp"

namespace pellomar::agent::link::testing {

using EnvTable = std::map<std::string, std::string>;

inline platform::base::EnvLookup lookup(EnvTable env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "agent-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside; returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// Whether every thread of this process but the caller sleeps (state S in
// its /proc stat), read three times a millisecond apart.
inline bool otherThreadsAsleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      if (task.path().filename() == self) continue;
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const size_t close = stat.rfind(") ");
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // gone meanwhile
      if (stat[close + 2] != 'S') return false;
    }
    if (ec) return false;
    ::usleep(1000);
  }
  return true;
}

// Runs `f` in a child process that then ends at once, as a killed agent
// does: no destructor runs, so what it wrote stays and the locks it held
// go. `f` runs on the child's only thread: it must not wait for what the
// test's other threads hold. Fails the test when `f` returns false.
//
// The child inherits every lock as it was at the fork, the sanitizer's
// allocator lock included, and no thread is there to release one: the fork
// waits until the test's other threads (servers that have just started,
// say) are all asleep, and a child that still hangs fails the test after a
// minute instead of holding it to its time limit.
inline void inDeadInstance(const std::function<bool()>& f) {
  for (int tries = 0; tries < 2000 && !otherThreadsAsleep(); ++tries) ::usleep(1000);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(f() ? 0 : 1);
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; (done = ::waitpid(pid, &status, WNOHANG)) == 0 && waited < 60000; waited += 10) {
    ::usleep(10000);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    FAIL() << "the dead instance's process did not end within a minute";
  }
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace pellomar::agent::link::testing
