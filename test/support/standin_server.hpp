// A Handler served on a free loopback port in a background thread, for the
// stand-ins that play peers no real server exists for here. Stops (without
// grace) when destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/platform/http/server.hpp"

namespace pellomar::test {

class LoopbackServer {
 public:
  explicit LoopbackServer(platform::http::Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:port".
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::string address_;
  std::thread thread_;
};

}  // namespace pellomar::test
