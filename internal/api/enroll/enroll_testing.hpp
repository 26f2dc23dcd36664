// Test support for the enrollment feature: a console core over a migrated
// database whose route table holds the feature's routes behind the real
// guards, an installation tenant with a known installation key and a
// signed-in administrator, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/enroll/enroll_routes.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api::testing {

class EnrollTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    clock_ = std::make_unique<FakeClock>(real_clock().now());
    core().setClock(*clock_);
    admin = seed("admin@example.com", "admin");
    tenant = admin.tenant;
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant, kInstall).ok());
    rebuild();
  }
  void TearDown() override {
    routes_ = nullptr;
    enroll_.reset();
    if (clock_) core().setClock(real_clock());
    CoreTest::TearDown();
  }
  // The route object anew (a fresh signer cache), e.g. after the
  // configuration changed.
  void rebuild() {
    routes_ = nullptr;
    enroll_ = std::make_unique<EnrollRoutes>(core());
    routes_ = routesOf({enroll_->routes()});
  }

  // A token made through the keys page's form by the administrator.
  std::string createToken() {
    Browser b = signedIn(routes_, admin);
    b.get("/admin/keys");
    const Answer made = b.submit("/admin/keys/create", {});
    EXPECT_EQ(made.status, 303) << made.body;
    const Answer shown = b.get("/admin/keys");
    return find(shown.body, "<code id=\"new-enrollment-token\">(plm-enroll-[0-9a-f]{48})</code>");
  }
  Answer agentCall(const std::string& method, const std::string& path, const std::string& body,
                   std::map<std::string, std::string> headers = {}) {
    headers.emplace("X-API-Key", kInstall);
    headers.emplace("Content-Type", "application/json");
    Browser agent(routes_);
    return agent.send(method, path, body, headers);
  }
  Answer download(const std::string& path, const std::string& token, std::map<std::string, std::string> headers = {}) {
    if (!token.empty()) headers["X-Enroll-Token"] = token;
    Browser b(routes_);
    return b.get(path, headers);
  }
  std::string text(const std::string& sql, const std::string& arg = "") {
    auto v =
        arg.empty() ? pool().query_value<std::string>(ctx(), sql) : pool().query_value<std::string>(ctx(), sql, arg);
    return v.ok() ? *v : "error: " + v.error().message();
  }
  static std::string plain(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

  static constexpr const char* kInstall = "plm-install-0123456789abcdef0123456789abcdef0123456789abcdef";
  std::unique_ptr<FakeClock> clock_;
  std::unique_ptr<EnrollRoutes> enroll_;
  http::Handler routes_;
  authifadapter::testing::SeededUser admin;
  UUID tenant;
};

}  // namespace pellomar::api::testing
