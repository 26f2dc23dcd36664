// Test support for the agent gateway: a console core over a migrated
// database whose route table holds the gateway's routes behind the real
// guards, one tenant with a known installation key, and helpers that send
// heartbeats and read the rows they wrote.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::api::testing {

class AgentGatewayTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    gw_ = std::make_unique<AgentGatewayRoutes>(core());
    routes_ = routesOf({gw_->routes()});
    tenant = seed_tenant();
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant, kInstall).ok());
  }
  void TearDown() override {
    routes_ = nullptr;
    gw_.reset();
    CoreTest::TearDown();
  }

  // A heartbeat with the installation key, the agent's key when given and
  // any further headers.
  Answer heartbeat(const std::string& body, const std::string& agentKey = "",
                   std::map<std::string, std::string> headers = {}) {
    headers.emplace("X-API-Key", kInstall);
    headers.emplace("Content-Type", "application/json");
    if (!agentKey.empty()) headers["X-Agent-Key"] = agentKey;
    Browser agent(routes_);
    return agent.send("POST", "/api/v1/agent/heartbeat", body, headers);
  }

  // Any agent request: the installation key unless `headers` names one,
  // and the agent's key when given.
  Answer agentCall(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& agentKey, std::map<std::string, std::string> headers = {},
                   const Context& context = Context::background()) {
    headers.emplace("X-API-Key", kInstall);
    headers.emplace("Content-Type", "application/json");
    if (!agentKey.empty()) headers["X-Agent-Key"] = agentKey;
    Browser agent(routes_);
    agent.context = context;
    return agent.send(method, path, body, headers);
  }

  template <class T>
  T value(const std::string& sql, const std::string& arg) {
    auto v = pool().query_value<T>(ctx(), sql, arg);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }
  void exec(const std::string& sql, const std::string& arg) {
    auto n = pool().exec_params(ctx(), sql, arg);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  int64_t agentRows() { return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM agents"); }

  static constexpr const char* kInstall = "plm-install-0123456789abcdef0123456789abcdef0123456789abcdef";
  std::unique_ptr<AgentGatewayRoutes> gw_;
  http::Handler routes_;
  UUID tenant;
};

}  // namespace pellomar::api::testing
