// A Handler served on a free loopback port in a background thread, for the
// stand-ins that play peers no real server exists for here. Stops (without
// grace) when destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// What a stand-in was asked, and the canned answer its next request gets in
// place of the real one. Safe to use from the serving and the test thread.
template <class Seen>
class RequestRecord {
 public:
  void fail_next(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::make_pair(status, std::move(body));
  }
  // The canned answer (status, body), once.
  std::optional<std::pair<int, std::string>> take_failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(fail_, std::nullopt);
  }
  void add(Seen seen) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(seen));
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::optional<std::pair<int, std::string>> fail_;
};

}  // namespace pellomar::test
