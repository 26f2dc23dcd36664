// A console process for whole-system tests: `pellomar-console serve` on a
// loopback port against a given database, with its log captured.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"
#include "test/e2e/logged_process.hpp"

namespace pellomar::e2e {

class ConsoleProcess {
 public:
  // Starts the console and waits until /health answers. `port` 0 picks a
  // free one; a test that must know the address before the console runs
  // (an agent started first) reserves one with free_port().
  static Result<std::unique_ptr<ConsoleProcess>> start(const std::string& database_url,
                                                       std::map<std::string, std::string> env = {}, int port = 0);
  ~ConsoleProcess();

  const std::string& base_url() const { return base_url_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // GET or POST a path; status and body.
  Result<platform::http::ClientResponse> request(const std::string& method, const std::string& path);
  // Any request; a `req.url` that starts with "/" is taken relative to the
  // console.
  Result<platform::http::ClientResponse> send(platform::http::ClientRequest req);
  void kill_hard();         // SIGKILL, as a crashed host would
  Result<int> terminate();  // SIGTERM; the exit code
  std::string log() const;
  // Polls the log for `text` (see LoggedProcess::wait_log).
  bool wait_log(std::string_view text, Duration deadline = kGenerousWait) const;

 private:
  ConsoleProcess() = default;
  std::unique_ptr<LoggedProcess> proc_;
  std::string base_url_;
  std::string log_path_;
  std::string own_config_dir_;  // made here when the caller named none
  platform::http::Client client_;
};

// A free TCP port on 127.0.0.1.
int free_port();
// The console program under test.
const char* console_binary();

}  // namespace pellomar::e2e
