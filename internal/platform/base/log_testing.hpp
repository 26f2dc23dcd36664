// Test support for code that logs: the lines logged while one LogCapture
// lives, without the time prefix. One capture at a time; lines may come
// from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/log.hpp"

namespace pellomar::platform::base::testing {

class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pellomar::platform::base::testing
