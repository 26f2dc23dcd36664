#include "test/e2e/console_process.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/base/format.hpp"

#ifndef PELLOMAR_CONSOLE_BINARY
#error "PELLOMAR_CONSOLE_BINARY must name the console program"
#endif

namespace pellomar::e2e {

namespace proc = platform::proc;
namespace http = platform::http;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

Result<std::unique_ptr<ConsoleProcess>> ConsoleProcess::start(const std::string& database_url,
                                                              std::map<std::string, std::string> env) {
  std::unique_ptr<ConsoleProcess> c(new ConsoleProcess());
  const int port = free_port();
  c->base_url_ = strf("http://127.0.0.1:%d", port);
  char tmpl[] = "/tmp/pellomar-e2e-console-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return Error("mkstemp failed");
  ::close(fd);
  c->log_path_ = tmpl;
  env["DATABASE_URL"] = database_url;
  env["LISTEN_ADDR"] = strf("127.0.0.1:%d", port);
  if (!env.count("CONFIG_PATH")) env["CONFIG_PATH"] = std::string(tmpl) + ".d/console.env";
  std::vector<std::string> e = proc::environ_copy();
  for (const auto& [k, v] : env) e = proc::env_with(std::move(e), k, v);
  proc::Command cmd;
  // The console's standard error goes to the log file through a shell-free
  // redirection: the process writes to the file we hand it as stderr.
  cmd.argv = {"sh", "-c", "mkdir -p \"$(dirname \"$CONFIG_PATH\")\" && exec \"$0\" serve 2>>\"$1\"",
              PELLOMAR_CONSOLE_BINARY, c->log_path_};
  cmd.env = std::move(e);
  cmd.kill_grace = base::seconds(12);
  auto p = proc::Process::start(cmd);
  if (!p.ok()) return std::move(p).error();
  c->proc_ = std::make_unique<proc::Process>(std::move(*p));
  for (int i = 0; i < 300; ++i) {
    auto r = c->request("GET", "/health");
    if (r.ok() && r->status == 200) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return errorf("console did not answer /health; log:\n%s", c->log());
}

ConsoleProcess::~ConsoleProcess() {
  if (proc_) proc_->stop();
  ::unlink(log_path_.c_str());
}

Result<http::ClientResponse> ConsoleProcess::request(const std::string& method, const std::string& path) {
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(10));
  http::ClientRequest req;
  req.method = method;
  req.url = base_url_ + path;
  return client_.send(ctx, req);
}

void ConsoleProcess::kill_hard() {
  if (proc_) ::kill(proc_->pid(), SIGKILL);
  if (proc_) (void)proc_->wait(Context::background());
  proc_.reset();
}

Result<int> ConsoleProcess::terminate() {
  if (!proc_) return Error("not running");
  ::kill(proc_->pid(), SIGTERM);
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(15));
  auto e = proc_->wait(ctx);
  proc_.reset();
  if (!e.ok()) return std::move(e).error();
  return e->code;
}

std::string ConsoleProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* console_binary() { return PELLOMAR_CONSOLE_BINARY; }

}  // namespace pellomar::e2e
