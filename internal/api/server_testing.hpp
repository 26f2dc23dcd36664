// Test support for the composed console: the whole Server over a migrated
// database with its own configuration directory, and its request handler
// (middleware chain and every feature's routes). Accounts and sessions are
// seeded through the fixture's own core over the same database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/server.hpp"

namespace pellomar::api::testing {

// The public address the console is configured with in handler tests.
inline constexpr std::string_view kPublicURL = "https://console.example";

// The method of a route pattern ("GET /x/{id}": "GET").
inline std::string methodOf(const std::string& pattern) { return pattern.substr(0, pattern.find(' ')); }
// The request path of a pattern, every parameter filled in.
inline std::string pathOf(const std::string& pattern) {
  return std::regex_replace(pattern.substr(pattern.find(' ') + 1), std::regex("\\{[^}]+\\}"), "x");
}

class ConsoleTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto s = Server::NewServer(pool(), config(), configDir_, build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
    routes_ = server_->Routes();
  }
  void TearDown() override {
    routes_ = nullptr;
    server_.reset();
    CoreTest::TearDown();
  }

  std::unique_ptr<Server> server_;
  http::Handler routes_;
};

}  // namespace pellomar::api::testing
