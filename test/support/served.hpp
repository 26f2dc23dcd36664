// Test support: a handler served by the platform's HTTP server on
// 127.0.0.1 and a free port, in a thread of its own, until destroyed; for
// tests that drive the console over real sockets with the HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/platform/http/router.hpp"
#include "internal/platform/http/server.hpp"

namespace pellomar::test {

class ServedHandler {
 public:
  explicit ServedHandler(platform::http::Handler h) {
    platform::http::ServerOptions o;
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<platform::http::Server>(o, std::move(h));
    EXPECT_TRUE(server_->listen().ok());
    base_ = "http://" + server_->local_address();
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~ServedHandler() {
    server_->shutdown(platform::base::seconds(2));
    thread_.join();
  }
  ServedHandler(const ServedHandler&) = delete;
  ServedHandler& operator=(const ServedHandler&) = delete;
  // "http://127.0.0.1:<port>".
  const std::string& base() const { return base_; }

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::string base_;
  std::thread thread_;
};

}  // namespace pellomar::test
