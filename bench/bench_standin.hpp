// What the agent benchmarks with a console stand-in share: the stand-in's
// HTTP server on a loopback port, serving on a thread of its own for the
// object's life, and an agent client that speaks to it with a fixed key.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::bench {

// The stand-in's key, also the one the agent clients encrypt with.
inline constexpr const char* kStandInKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class servedStandIn {
 public:
  using handler = std::function<void(platform::http::ResponseWriter&, platform::http::Request&)>;
  explicit servedStandIn(handler serve) {
    platform::http::ServerOptions o;
    o.address = "127.0.0.1:0";
    // The console's upload and artifact routes lift the read and write
    // deadlines for a long transfer; a stand-in with the 30 s defaults cut
    // off every transfer that streams for longer.
    o.read_timeout = base::kHour;
    o.write_timeout = base::kHour;
    server_ = std::make_unique<platform::http::Server>(o, std::move(serve));
    if (!server_->listen().ok()) std::abort();
    base = "http://" + server_->local_address();
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~servedStandIn() {
    server_->shutdown(base::seconds(2));
    thread_.join();
  }
  servedStandIn(const servedStandIn&) = delete;
  servedStandIn& operator=(const servedStandIn&) = delete;

  std::string base;  // "http://127.0.0.1:<port>"

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
};

inline std::unique_ptr<agent::link::AgentClient> standInAgent(const std::string& url) {
  auto a = std::make_unique<agent::link::AgentClient>();
  a->cfg.ServerURL = url;
  a->cfg.APIKey = "bench";
  a->cfg.EncryptionKey = kStandInKeyHex;
  a->client = std::make_shared<platform::http::Client>();
  a->consoleConfig = std::make_shared<agent::link::consoleConfigStore>();
  a->jobTracker = std::make_shared<agent::link::activeJobTracker>();
  a->encryption =
      std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, kStandInKeyHex, crypto::StreamVersion::V3);
  a->tools = std::make_shared<const agent::dbclient::ToolEnvironment>(agent::dbclient::ToolEnvironment::fromProcess());
  return a;
}

// The stand-in's answer for a stored file: 200 with its bytes and length,
// or 404 when it cannot be opened.
inline void sendFile(platform::http::ResponseWriter& w, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    w.write_header(404);
    (void)w.write(R"({"error":"not found"})");
    return;
  }
  platform::io::FdReader in(fd, path, platform::io::FdMode::kOwn);
  w.set("Content-Type", "application/octet-stream");
  w.set("Content-Length", std::to_string(st.st_size));
  w.write_header(200);
  std::string buf(size_t{1} << 20, '\0');
  for (;;) {
    auto n = in.read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) return;
    if (!w.write(std::string_view(buf.data(), *n)).ok()) return;
  }
}

}  // namespace pellomar::bench
