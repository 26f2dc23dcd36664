// A console core over a migrated database with the cockpit's routes and a
// signed-up admin, for the feature's route tests.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/core/core_testing.hpp"

namespace pellomar::api::testing {

inline bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Query or form values in the given order.
inline http::Values valuesOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  http::Values v;
  for (const auto& [k, val] : kv) v.add(k, val);
  return v;
}

class CockpitTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    cockpit_ = std::make_unique<CockpitRoutes>(*core_);
    routes_ = routesOf({cockpit_->routes()});
    admin = seed("admin@example.com", "admin");
  }
  void TearDown() override {
    cockpit_.reset();
    CoreTest::TearDown();
  }
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  std::unique_ptr<CockpitRoutes> cockpit_;
  http::Handler routes_;
  authifadapter::testing::SeededUser admin;
};

}  // namespace pellomar::api::testing
