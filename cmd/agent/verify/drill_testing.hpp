// A console on loopback for drills and restores into a new database: it
// answers each path as the test set it and keeps the completion reports.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::verify::testing {

namespace http = platform::http;

// Answers by path (404 for others; 200 to every completion); records
// every path asked for and the completion reports.
class ScriptedConsole {
 public:
  ScriptedConsole() : server_([this](auto& w, auto& r) { serve(w, r); }) {}
  ~ScriptedConsole() { release(); }
  // Requests of `path` wait (unanswered) until release().
  void hold(const std::string& path) {
    std::lock_guard l(mu_);
    held_ = path;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  std::string url() const { return "http://" + server_.address(); }
  void on(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::vector<std::string> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<nlohmann::json> reports() {
    std::lock_guard l(mu_);
    return reports_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path(r.path());
    auto body = r.read_body(1 << 20);
    std::pair<int, std::string> a{404, R"({"error":"not found"})"};
    {
      std::unique_lock l(mu_);
      asked_.push_back(path);
      cv_.wait(l, [&] { return held_ != path; });
      if (path.ends_with("/complete")) {
        reports_.push_back(nlohmann::json::parse(body.ok() ? *body : "null", nullptr, false));
        a = {200, R"({"status":"recorded"})"};
      } else if (auto it = answers_.find(path); it != answers_.end()) {
        a = it->second;
      }
    }
    w.write_header(a.first);
    (void)w.write(a.second);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> asked_;
  std::vector<nlohmann::json> reports_;
  test::LoopbackServer server_;
};

}  // namespace pellomar::agent::verify::testing
