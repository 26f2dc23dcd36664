// Test support for the backup road's routes: two enrolled agents of one
// tenant (m1 and m2), a local storage target in a scratch directory, the
// core on a fake clock, and helpers that start, upload and complete
// backups through the real gateway routes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/agentgw/agentgw_testing.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::api::testing {

// The files below `dir` (temporary ones included), relative, sorted.
inline std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The body of an agent route's error answer.
inline std::string errorAnswer(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

class BackupRoadTest : public AgentGatewayTest {
 protected:
  void SetUp() override {
    AgentGatewayTest::SetUp();
    if (HasFatalFailure()) return;
    core().setClock(clock);
    key = enroll("m1");
    otherKey = enroll("m2");
    ASSERT_FALSE(key.empty() || otherKey.empty());
    ASSERT_FALSE(target.path().empty());
    auto saved = core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", target.path());
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    ASSERT_TRUE(saved->Target) << "the preflight refused the scratch directory";
  }
  void TearDown() override {
    core().setClock(platform::base::real_clock());
    AgentGatewayTest::TearDown();
  }

  // The bodies an archive clean-up route (`path`, for the database `id`)
  // refuses before it looks at the database, each answered 400 with its
  // refusal.
  void expectCleanupBodiesRefused(const std::string& path, const platform::id::UUID& id) {
    const std::string named = R"("database_id":")" + id.str() + "\"";
    const std::pair<std::string, std::string> refused[] = {
        {"{", "invalid request body"},
        {"[]", "invalid request body"},
        {R"({"database_id":7,"retention_days":30})", "invalid request body"},
        {"{" + named + R"(,"retention_days":"30"})", "invalid request body"},
        {"{" + named + R"(,"retention_days":30.5})", "invalid request body"},
        {R"({"retention_days":30})", "database_id is required"},
        {R"({"database_id":"db-1","retention_days":30})", "invalid database_id"},
        {"{" + named + "}", "retention_days must be greater than 0"},
        {"{" + named + R"(,"retention_days":-1})", "retention_days must be greater than 0"},
    };
    for (const auto& [sent, refusal] : refused) {
      const Answer r = agentCall("POST", path, sent, key);
      EXPECT_EQ(r.status, 400) << sent;
      EXPECT_EQ(r.body, errorAnswer(refusal)) << sent;
    }
  }

  std::string enroll(const std::string& machine) {
    const Answer a = heartbeat(R"({"hostname":"h","machine_id":")" + machine + R"(","version":"1.3.2"})");
    std::smatch m;
    static const std::regex re(R"re("agent_key":"(plm-agent-[0-9a-f]{48})")re");
    return std::regex_search(a.body, m, re) ? m[1].str() : std::string();
  }
  std::string agent(const std::string& machine) const { return tenant.str() + "-" + machine; }

  // A database of the tenant served by `agentID` ("" for none).
  UUID database(const std::string& name, const std::string& agentID, const std::string& lifecycle = "active",
                const std::string& engine = "postgresql") {
    const UUID id = seed_database({.tenant = tenant, .name = name, .engine = engine, .lifecycle = lifecycle});
    auto n = pool().exec_params(ctx(), "UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", id, agentID);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return id;
  }

  Answer start(const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/backup/start", body, agentKey);
  }
  // The id of a "proceed" for `name`, "" when the start did not proceed.
  std::string proceed(const std::string& name, const std::string& agentKey) {
    const Answer a = start(R"({"database_name":")" + name + R"("})", agentKey);
    EXPECT_EQ(a.status, 201) << a.body;
    return find(a.body, R"re("id":"([0-9a-f-]{36})")re");
  }
  Answer upload(const std::string& id, const std::string& body, const std::string& agentKey) {
    return agentCall("PUT", "/api/v1/agent/backup/" + id + "/upload", body, agentKey,
                     {{"Content-Type", "application/octet-stream"}});
  }
  Answer complete(const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/backup/complete", body, agentKey);
  }
  // A completion of `id` with `status`, `size` and further JSON members.
  static std::string report(const std::string& id, const std::string& status, int64_t size,
                            const std::string& more = "") {
    return R"({"backup_id":")" + id + R"(","status":")" + status + R"(","size_bytes":)" + std::to_string(size) +
           R"(,"duration_ms":12,"error":"")" + (more.empty() ? "" : "," + more) + "}";
  }
  // The tenant's target becomes an S3 target on the stand-in (its keys, no
  // TLS), its bucket's object lock as `lock` says (none: never tested).
  void useS3(const test::S3StandIn& s3, std::optional<bool> lock = std::nullopt) {
    auto n = pool().exec_params(ctx(),
                                "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, "
                                "s3_bucket = $3, s3_access_key = 'AK', s3_secret_key = 'SK', s3_use_ssl = false, "
                                "s3_object_lock_enabled = $4 WHERE tenant_id = $1",
                                tenant, s3.endpoint(), s3.bucket(), lock);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(*n, 1);
  }
  // The console's host name in capitals: agents on its host send it in
  // any case.
  static std::string consoleHostUpper() {
    char buf[256] = {};
    EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    return platform::text::ascii_upper(buf);
  }

  std::string objectKey(const std::string& id) { return storage::ObjectKey(tenant, *UUID::parse(id)); }
  std::string artifactPath(const std::string& id) { return target.path() + "/" + objectKey(id); }
  // status|size|error|storage_path of the backup.
  std::string backupRow(const std::string& id) {
    return value<std::string>(
        "SELECT concat_ws('|', status, size_bytes, error_message, storage_path) FROM backups WHERE id = $1::uuid", id);
  }

  platform::base::FakeClock clock{TimePoint{} + std::chrono::hours(24 * 20000 + 14)};
  storage::testing::TempDir target;
  std::string key, otherKey;
};

// With the database "app" of m1 and one pending backup of it, `id`.
class PendingBackupTest : public BackupRoadTest {
 protected:
  void SetUp() override {
    BackupRoadTest::SetUp();
    if (HasFatalFailure()) return;
    database("app", agent("m1"));
    id = proceed("app", key);
    ASSERT_FALSE(id.empty());
  }
  std::string id;
};

}  // namespace pellomar::api::testing
