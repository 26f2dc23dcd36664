// Test support for the shell routes: the core fixture with the shell
// feature over it and its route table behind the middleware chain.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/shell/shell_routes.hpp"

namespace pellomar::api::testing {

class ShellTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    shell_ = std::make_unique<ShellRoutes>(*core_);
  }
  void TearDown() override {
    shell_.reset();
    CoreTest::TearDown();
  }
  // A fresh core and shell under another configuration.
  void rebuild(config::Config c) {
    shell_.reset();
    core_ = makeCore(std::move(c));
    shell_ = std::make_unique<ShellRoutes>(*core_);
  }
  http::Handler routes() { return routesOf({shell_->routes()}); }

  std::unique_ptr<ShellRoutes> shell_;
};

}  // namespace pellomar::api::testing
