// A console process for whole-system tests: `pellomar-console serve` on a
// free loopback port against a given database, with its log captured.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::e2e {

class ConsoleProcess {
 public:
  // Starts the console and waits until /health answers.
  static Result<std::unique_ptr<ConsoleProcess>> start(const std::string& database_url,
                                                       std::map<std::string, std::string> env = {});
  ~ConsoleProcess();

  const std::string& base_url() const { return base_url_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // GET or POST a path; status and body.
  Result<platform::http::ClientResponse> request(const std::string& method, const std::string& path);
  void kill_hard();         // SIGKILL, as a crashed host would
  Result<int> terminate();  // SIGTERM; the exit code
  std::string log() const;

 private:
  ConsoleProcess() = default;
  std::unique_ptr<platform::proc::Process> proc_;
  std::string base_url_;
  std::string log_path_;
  platform::http::Client client_;
};

// A free TCP port on 127.0.0.1.
int free_port();
// The console program under test.
const char* console_binary();

}  // namespace pellomar::e2e
