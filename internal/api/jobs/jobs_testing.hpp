// Test support for the jobs feature. JobsDBTest: a ServerCore over a
// migrated database with an administrator of a tenant of its own (a_) and
// its colleagues. JobsForms adds the feature's and the approval feature's
// routes with the real guards, and a database "app" served by an agent that
// was just seen.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/api/jobs/jobs_routes.hpp"

namespace pellomar::api::testing {

using authifadapter::testing::SeededUser;
using platform::id::UUID;

inline bool contains(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

inline http::Values jobsForm(std::initializer_list<std::pair<std::string, std::string>> f) {
  http::Values v;
  for (const auto& [k, val] : f) v.add(k, val);
  return v;
}

class JobsDBTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = seed("a@example.com", "admin");
  }
  // Another user of a_'s tenant.
  SeededUser member(const std::string& email, const std::string& role) {
    auto u = authifadapter::testing::seedUser(pool(), ctx(), email, testPasswordHash(), role, a_.tenant);
    EXPECT_TRUE(u.ok());
    return *u;
  }

  SeededUser a_;
};

class JobsForms : public JobsDBTest {
 protected:
  void SetUp() override {
    JobsDBTest::SetUp();
    if (HasFatalFailure()) return;
    approval_ = std::make_unique<ApprovalRoutes>(*core_);
    jobs_ = std::make_unique<JobsRoutes>(*core_, restoretodb::Store(pool(), core_->clock()),
                                         tablepitr::Store(pool(), core_->clock()));
    jobs_->registerApprovalActions(*approval_);
    app_ = seed_database({.tenant = a_.tenant, .name = "app"});
    exec("UPDATE databases SET agent_id = 'agent-1' WHERE id = $1", app_);
    exec("INSERT INTO agents (id, tenant_id, last_seen_at) VALUES ('agent-1', $1, now())", a_.tenant);
  }
  void TearDown() override {
    jobs_.reset();
    approval_.reset();
    JobsDBTest::TearDown();
  }
  Browser as(const SeededUser& u) {
    Browser b = signedIn(routesOf({jobs_->routes(), approval_->routes()}), u);
    b.get("/admin/approval");  // a page that carries the form token
    return b;
  }
  UUID drill(const std::string& status) {
    return value<UUID>(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status) VALUES (gen_random_uuid(), $1, 'app', "
        "$2) RETURNING drill_id",
        a_.tenant, status);
  }
  // The details of the tenant's newest audit entry with `action`; null
  // when there is none.
  nlohmann::json audited(const std::string& action) {
    auto d = pool().query_value<std::string>(
        ctx(), "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = $2 ORDER BY id DESC LIMIT 1",
        a_.tenant, action);
    return d.ok() ? nlohmann::json::parse(*d) : nlohmann::json();
  }
  int64_t count(const std::string& table) {
    return value<int64_t>("SELECT count(*) FROM " + table + " WHERE tenant_id = $1", a_.tenant);
  }

  std::unique_ptr<ApprovalRoutes> approval_;
  std::unique_ptr<JobsRoutes> jobs_;
  UUID app_;
};

}  // namespace pellomar::api::testing
