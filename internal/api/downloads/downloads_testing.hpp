// Test support for the operators' download beside the agents' own: the
// agents' fixture (agentreports_testing.hpp) whose route table holds the
// operators' download too, and an operator allowed to download.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/api/agentreports/agentreports_testing.hpp"
#include "internal/api/downloads/downloads_routes.hpp"

namespace pellomar::api::testing {

class DownloadTest : public AgentReportTest {
 protected:
  void SetUp() override {
    AgentReportTest::SetUp();
    if (HasFatalFailure()) return;
    dl_ = std::make_unique<DownloadRoutes>(core());
    routes_ = routesOf({dl_->routes(), reports_->routes()});
    auto u = authifadapter::testing::seedUser(pool(), ctx(), "ops@example.com", testPasswordHash(), "admin", tenant);
    ASSERT_TRUE(u.ok()) << u.error().message();
    operatorUser = *u;
  }
  void TearDown() override {
    routes_ = nullptr;
    dl_.reset();
    AgentReportTest::TearDown();
  }

  Answer operatorGet(const std::string& path, const std::map<std::string, std::string>& headers = {}) {
    Browser b = signedIn(routes_, operatorUser);
    return b.get(path, headers);
  }

  std::unique_ptr<DownloadRoutes> dl_;
  authifadapter::testing::SeededUser operatorUser;
};

}  // namespace pellomar::api::testing
