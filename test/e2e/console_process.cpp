#include "test/e2e/console_process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/proc/proc.hpp"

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
                                                              std::map<std::string, std::string> env, int port) {
  std::unique_ptr<ConsoleProcess> c(new ConsoleProcess());
  if (port == 0) port = free_port();
  c->base_url_ = strf("http://127.0.0.1:%d", port);
  char tmpl[] = "/tmp/pellomar-e2e-console-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return Error("mkstemp failed");
  ::close(fd);
  c->log_path_ = tmpl;
  env["DATABASE_URL"] = database_url;
  env["LISTEN_ADDR"] = strf("127.0.0.1:%d", port);
  if (!env.count("CONFIG_PATH")) {
    c->own_config_dir_ = std::string(tmpl) + ".d";
    env["CONFIG_PATH"] = c->own_config_dir_ + "/console.env";
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(env["CONFIG_PATH"]).parent_path(), ec);
  if (ec) return errorf("console configuration directory: %s", ec.message());
  std::vector<std::string> e = proc::environ_copy();
  for (const auto& [k, v] : env) e = proc::env_with(std::move(e), k, v);
  auto p = LoggedProcess::start({PELLOMAR_CONSOLE_BINARY, "serve"}, std::move(e), c->log_path_);
  if (!p.ok()) return std::move(p).error();
  c->proc_ = std::move(*p);
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  while (std::chrono::steady_clock::now() < until && c->proc_->running()) {
    auto r = c->request("GET", "/health");
    if (r.ok() && r->status == 200) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return errorf("console did not answer /health; log:\n%s", c->log());
}

ConsoleProcess::~ConsoleProcess() {
  proc_.reset();
  ::unlink(log_path_.c_str());
  std::error_code ec;
  if (!own_config_dir_.empty()) std::filesystem::remove_all(own_config_dir_, ec);
}

Result<http::ClientResponse> ConsoleProcess::request(const std::string& method, const std::string& path) {
  http::ClientRequest req;
  req.method = method;
  req.url = path;
  return send(std::move(req));
}

Result<http::ClientResponse> ConsoleProcess::send(http::ClientRequest req) {
  if (!req.url.empty() && req.url[0] == '/') req.url = base_url_ + req.url;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(20));
  return client_.send(ctx, req);
}

void ConsoleProcess::kill_hard() {
  if (proc_) proc_->kill_hard();
  proc_.reset();
}

Result<int> ConsoleProcess::terminate() {
  if (!proc_) return Error("not running");
  auto e = proc_->terminate();
  proc_.reset();
  if (!e.ok()) return std::move(e).error();
  return e->code;
}

std::string ConsoleProcess::log() const { return read_text(log_path_); }

bool ConsoleProcess::wait_log(std::string_view text, Duration deadline) const {
  if (proc_) return proc_->wait_log(text, deadline);
  return log().find(text) != std::string::npos;
}

const char* console_binary() { return PELLOMAR_CONSOLE_BINARY; }

}  // namespace pellomar::e2e
