// Test support for the agents' download and report routes: a console core
// over a migrated database whose route table holds these routes behind the
// real guards, one tenant with a known installation key, two agents with
// keys of their own (a1 and a2), a local storage target in a scratch
// directory, and helpers that seed databases, backups with their
// artifacts, and drills.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "internal/api/agentreports/agentreports_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/storage_testing.hpp"

namespace pellomar::api::testing {

class AgentReportTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    reports_ = std::make_unique<AgentReportRoutes>(core(), restoretodb::Store(pool(), core().clock()));
    routes_ = routesOf({reports_->routes()});
    tenant = seed_tenant();
    other = seed_tenant();
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant, kInstall).ok());
    for (const auto& [name, key] : {std::pair{"a1", kKey1}, std::pair{"a2", kKey2}}) {
      ASSERT_TRUE(
          authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = agent(name), .key = key}).ok());
    }
    ASSERT_FALSE(target.path().empty());
    auto saved = core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", target.path());
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    ASSERT_TRUE(saved->Target) << "the preflight refused the scratch directory";
  }
  void TearDown() override {
    routes_ = nullptr;
    reports_.reset();
    CoreTest::TearDown();
  }

  std::string agent(const std::string& name) const { return tenant.str() + "-" + name; }

  // A database of `in` served by `agentID` ("" for none).
  UUID database(const std::string& name, const std::string& agentID, const std::string& lifecycle = "active",
                const std::string& engine = "postgresql", std::optional<UUID> in = std::nullopt) {
    const UUID id =
        seed_database({.tenant = in.value_or(tenant), .name = name, .engine = engine, .lifecycle = lifecycle});
    exec("UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", id, agentID);
    return id;
  }
  // A backup of `db` made by `agentID` in `status`, completed at
  // kCompleted when it is final.
  UUID backup(const UUID& db, const std::string& agentID, const std::string& status = "success",
              std::optional<UUID> in = std::nullopt) {
    const UUID id = *UUID::random();
    exec(
        "INSERT INTO backups (id, database_id, tenant_id, status, started_at, created_at, completed_at, agent_id, "
        "size_bytes) VALUES ($1, $2, $3, $4::text, $5::timestamptz - interval '1 minute', $5::timestamptz - interval "
        "'1 minute', CASE WHEN $4::text IN ('success', 'failed', 'cancelled') THEN $5::timestamptz END, $6, 0)",
        id, db, in.value_or(tenant), status, kCompleted, agentID);
    return id;
  }
  std::string artifactPath(const UUID& backup) const {
    return target.path() + "/" + storage::ObjectKey(tenant, backup);
  }
  void storeArtifact(const UUID& backup, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(artifactPath(backup)).parent_path());
    std::ofstream(artifactPath(backup), std::ios::binary) << bytes;
  }

  // A request with the installation key and the agent's key (none when
  // empty).
  Answer agentCall(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& agentKey, std::map<std::string, std::string> headers = {}) {
    headers.emplace("X-API-Key", kInstall);
    headers.emplace("Content-Type", "application/json");
    if (!agentKey.empty()) headers["X-Agent-Key"] = agentKey;
    Browser b(routes_);
    return b.send(method, path, body, headers);
  }

  static constexpr const char* kInstall = "plm-install-0123456789abcdef0123456789abcdef0123456789abcdef";
  static constexpr const char* kKey1 = "plm-agent-111111111111111111111111111111111111111111111111";
  static constexpr const char* kKey2 = "plm-agent-222222222222222222222222222222222222222222222222";
  // When the seeded final backups completed (UTC).
  static constexpr const char* kCompleted = "2026-03-04 05:06:07+00";
  // The same instant as an HTTP date.
  static constexpr const char* kCompletedHTTP = "Wed, 04 Mar 2026 05:06:07 GMT";

  std::unique_ptr<AgentReportRoutes> reports_;
  http::Handler routes_;
  UUID tenant, other;
  storage::testing::TempDir target;
};

}  // namespace pellomar::api::testing
