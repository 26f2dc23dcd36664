// Test support for the retention feature: a console core over a migrated
// database whose console storage directory and directory target are
// scratch directories, the feature's routes behind the real guards, a
// tenant with a signed-in administrator, and helpers that seed databases
// and backups of a given age and read back rows and audit entries.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/retention/retention_routes.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/storage/artifact.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::api::testing {

class RetentionTest : public CoreTest {
 protected:
  config::Config config() override {
    config::Config c = CoreTest::config();
    c.StorageBasePath = consoleDir.path();
    return c;
  }
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
    tenant = admin.tenant;
    ASSERT_TRUE(core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", targetDir.path()).ok());
    rebuild();
  }
  void TearDown() override {
    routes_ = nullptr;
    retention_.reset();
    core().setClock(real_clock());
    CoreTest::TearDown();
  }
  void rebuild() {
    routes_ = nullptr;
    retention_ = std::make_unique<RetentionRoutes>(core(), pitr::NewBasebackupStore(pool()));
    routes_ = routesOf({retention_->routes()});
  }
  RetentionRoutes& feature() { return *retention_; }

  // A database of the tenant with its policy.
  UUID database(const std::string& name, int64_t days, bool hold = false, bool fixture = false,
                const UUID* inTenant = nullptr) {
    const UUID id = seed_database({.tenant = inTenant ? *inTenant : tenant, .name = name, .is_fixture = fixture});
    exec("UPDATE databases SET retention_days = $2, legal_hold = $3 WHERE id = $1", id, days, hold);
    return id;
  }
  // The tenant's target becomes an S3 target on `endpoint`/`bucket` (the
  // stand-in's keys, no TLS, object lock on).
  void useS3(const std::string& endpoint, const std::string& bucket) {
    exec(
        "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, s3_bucket = $3, s3_access_key = 'AK', "
        "s3_secret_key = 'SK', s3_use_ssl = false, s3_object_lock_enabled = true WHERE tenant_id = $1",
        tenant, endpoint, bucket);
  }
  // A successful backup of `db` completed `age` ago; "chunked" or "blob"
  // format, already pruned or not.
  UUID backup(const UUID& db, Duration age, const std::string& format = "blob", bool pruned = false,
              const UUID* inTenant = nullptr) {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, created_at, completed_at, "
                                       "format, pruned_at) VALUES ($1, $2, 'success', $3, $3, $4, "
                                       "CASE WHEN $5 THEN now() END) RETURNING id",
                                       inTenant ? *inTenant : tenant, db, core().clock().now() - age, format, pruned);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // The artifact file of `backup` below `root`, written.
  std::string artifactIn(const test::TempDir& root, const UUID& backup) {
    const std::string p = root / storage::ObjectKey(tenant, backup);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    test::writeFile(p, "artifact");
    return p;
  }
  // Sets the file's modification time to `t`.
  static void touchAt(const std::string& p, TimePoint t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }
  static bool present(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  bool prunedRow(const UUID& backup) {
    return value<bool>("SELECT pruned_at IS NOT NULL AND prune_reason = 'retention_expired' FROM backups WHERE id = $1",
                       backup);
  }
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

  test::TempDir consoleDir{"plm-console-storage"};
  test::TempDir targetDir{"plm-retention-target"};
  std::unique_ptr<RetentionRoutes> retention_;
  http::Handler routes_;
  authifadapter::testing::SeededUser admin;
  UUID tenant;
};

}  // namespace pellomar::api::testing
