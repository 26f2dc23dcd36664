// Test support for the agents pages: a console core over a migrated
// database whose console storage directory is a scratch directory, the
// feature's routes behind the real guards, a tenant with a signed-in
// owner, and helpers that seed agents, databases and backups and read back
// rows and audit entries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/agents/agents_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/storage/artifact.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::api::testing {

class AgentsTest : public CoreTest {
 protected:
  config::Config config() override {
    config::Config c = CoreTest::config();
    c.StorageBasePath = consoleDir.path();
    return c;
  }
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    owner = seed("owner@example.com", "owner");
    tenant = owner.tenant;
    agents_ = std::make_unique<AgentsRoutes>(core());
    routes_ = routesOf({agents_->routes()});
  }
  void TearDown() override {
    routes_ = nullptr;
    agents_.reset();
    core().setClock(real_clock());
    CoreTest::TearDown();
  }
  authifadapter::testing::SeededUser member(const std::string& email, const std::string& role) {
    return seed_user({.tenant = tenant, .email = email, .role = role});
  }
  // A browser of `u` that has seen `page` and so holds its form token.
  Browser browser(const authifadapter::testing::SeededUser& u, const std::string& page = "/admin/agents") {
    Browser b = signedIn(routes_, u);
    b.get(page);
    return b;
  }
  static http::Values form(const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Values v;
    for (const auto& f : fields) v.add(f.first, f.second);
    return v;
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

  // An agent of the tenant last seen `seenAgo` ago (an interval text).
  void agent(const std::string& id, const std::string& hostname, const std::string& seenAgo = "10 seconds") {
    ASSERT_TRUE(
        authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = id, .hostname = hostname}).ok());
    exec("UPDATE agents SET last_seen_at = now() - $2::interval WHERE id = $1", id, seenAgo);
  }
  UUID database(const std::string& name, const std::string& agentID, bool hold = false) {
    const UUID db = seed_database({.tenant = tenant, .name = name, .engine = "mariadb"});
    exec("UPDATE databases SET agent_id = $2, legal_hold = $3 WHERE id = $1", db, agentID, hold);
    return db;
  }
  // A backup of `db` with its artifact file in the console directory.
  UUID backupWithArtifact(const UUID& db, const std::string& status = "success") {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, completed_at) "
                                       "VALUES ($1, $2, $3, now()) RETURNING id",
                                       tenant, db, status);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id.ok()) return UUID();
    const std::string p = artifactPath(*id);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    test::writeFile(p, "artifact");
    return *id;
  }
  std::string artifactPath(const UUID& backup) { return consoleDir / storage::ObjectKey(tenant, backup); }

  // The details of the tenant's entries of `action`, oldest first.
  std::vector<nlohmann::json> auditDetails(const std::string& action) {
    auto rows = pool().query(
        ctx(), "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = $2 ORDER BY id", tenant, action);
    EXPECT_TRUE(rows.ok());
    std::vector<nlohmann::json> out;
    if (rows.ok()) {
      for (const auto row : *rows) out.push_back(nlohmann::json::parse(*row.get<std::string>(0)));
    }
    return out;
  }

  test::TempDir consoleDir{"plm-agents-storage"};
  std::unique_ptr<AgentsRoutes> agents_;
  http::Handler routes_;
  authifadapter::testing::SeededUser owner;
  UUID tenant;
};

}  // namespace pellomar::api::testing
