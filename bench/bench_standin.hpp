// A console stand-in for the agent benchmarks: an HTTP server on a loopback
// port of its own, served by a thread of its own from construction until
// destruction; `base` is its "http://host:port". `serve` is called on the
// server's connection threads and must be safe for that. The console's
// upload routes lift the read and write deadlines for a long transfer; the
// stand-in does the same for every route, since with the 30 s defaults it
// cut off every upload or download that streams for longer.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/base/time.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"

namespace pellomar::bench {

struct standInServer {
  using serveFn = std::function<void(platform::http::ResponseWriter&, platform::http::Request&)>;
  std::unique_ptr<platform::http::Server> server;
  std::thread thread;
  std::string base;
  explicit standInServer(serveFn serve) {
    platform::http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.read_timeout = platform::base::kHour;
    o.write_timeout = platform::base::kHour;
    server = std::make_unique<platform::http::Server>(o, std::move(serve));
    if (!server->listen().ok()) std::abort();
    base = "http://" + server->local_address();
    thread = std::thread([this] { (void)server->serve(); });
  }
  ~standInServer() {
    server->shutdown(platform::base::seconds(2));
    thread.join();
  }
  standInServer(const standInServer&) = delete;
  standInServer& operator=(const standInServer&) = delete;
};

}  // namespace pellomar::bench
