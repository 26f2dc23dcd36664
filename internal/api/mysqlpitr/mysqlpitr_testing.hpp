// The fixture of the MySQL PITR routes' tests: the agent gateway's and this
// feature's routes with the real guards over a migrated database and a
// directory target, a MySQL database "shop" of agent "m1" (dbID), and a
// local master key in `keys` that the console's key provider reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"

namespace pellomar::api::testing {

class MySQLPITRRoutesTest : public BackupRoadTest {
 protected:
  void SetUp() override {
    BackupRoadTest::SetUp();
    if (HasFatalFailure()) return;
    ingest_ = std::make_unique<archiveingest::ArchiveIngest>(archivePortsOf(core()));
    basebackupIngest_ = std::make_unique<archiveingest::BasebackupIngest>(basebackupIngestOf(core()));
    mysql_ = std::make_unique<MySQLPITRRoutes>(core(), pitrrequest::NewRestoreRequests(pool()),
                                               MySQLArchiveStores(pool()), *ingest_, *basebackupIngest_);
    routes_ = routesOf({gw_->routes(), mysql_->routes()});
    dbID = database("shop", agent("m1"), "active", "mysql");
    storage::testing::writeFile(keys / "master.key", std::string(64, 'c') + "\n");
    core().svc().SetKMSSettings({}, keys.path());
  }
  void TearDown() override {
    core().svc().SetKMSSettings({}, core().configDir());
    routes_ = nullptr;
    mysql_.reset();
    BackupRoadTest::TearDown();
  }

  void encryptAtRest(bool on) {
    ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
    ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, on).ok());
  }
  Answer putBinlog(const std::string& name, const std::string& body, std::map<std::string, std::string> headers = {},
                   const std::string& agentKey = "") {
    headers.emplace("Content-Type", "application/octet-stream");
    headers.emplace("X-Database-ID", dbID.str());
    return agentCall("PUT", "/api/v1/agent/pitr/mysql/binlogs/" + name, body, agentKey.empty() ? key : agentKey,
                     std::move(headers));
  }
  // An uploaded base backup of "shop" claimed and completed by m1 with the
  // coordinate `binlog` and the GTID set `gtid`; its id.
  std::string uploadedBase(const std::string& binlog, const std::string& gtid, const std::string& dump = "dump") {
    const Answer c =
        agentCall("POST", "/api/v1/agent/pitr/mysql/basebackups", R"({"database_id":")" + dbID.str() + R"("})", key);
    EXPECT_EQ(c.status, 201) << c.body;
    const std::string id = find(c.body, R"re("id":"([0-9a-f-]{36})")re");
    EXPECT_EQ(agentCall("POST", "/api/v1/agent/pitr/mysql/basebackups/claim", "{}", key).status, 200);
    const Answer u = agentCall("PUT", "/api/v1/agent/pitr/mysql/basebackups/" + id + "/upload", dump, key,
                               {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(u.status, 201) << u.body;
    const Answer done =
        agentCall("POST", "/api/v1/agent/pitr/mysql/basebackups/complete",
                  R"({"job_id":")" + id + R"(","status":"success","size_bytes":)" + std::to_string(dump.size()) +
                      R"(,"checksum":")" + std::string(64, 'a') + R"(","gtid_executed":")" + gtid +
                      R"(","binlog_file":")" + binlog + R"(","binlog_pos":4})",
                  key);
    EXPECT_EQ(done.status, 200) << done.body;
    return id;
  }

  // The jobs of one claim route, queued oldest first: `lost`, `later` and
  // `forOlder` for m1, `forM2` for m2.
  struct QueuedJobs {
    std::string lost, forM2, later, forOlder;
  };
  // The claims of `path` after the answer to m1's first one, with token
  // "t1", was lost: asked again with that token, m1 gets `lost` back with
  // the same answer, and nothing new; m2 with the same token, m1 with
  // another token, and m1 as an older agent that sends no token each take
  // the next job as before.
  void expectTheLostJobHandedOutAgain(const std::string& path, const QueuedJobs& jobs) {
    const auto claimWith = [&](const std::string& token, const std::string& agentKey) {
      return agentCall("POST", path, R"({"claim_token":")" + token + R"("})", agentKey);
    };
    const auto jobOf = [](const Answer& a) { return find(a.body, R"re("job_id":"([0-9a-f-]{36})")re"); };
    const Answer first = claimWith("t1", key);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(jobOf(first), jobs.lost);
    const Answer other = claimWith("t1", otherKey);
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(jobOf(other), jobs.forM2) << "another agent's claim takes the next job";
    const Answer again = claimWith("t1", key);
    ASSERT_EQ(again.status, 200) << "the job whose answer was lost is handed out again";
    EXPECT_EQ(again.body, first.body);
    const Answer next = claimWith("t2", key);
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(jobOf(next), jobs.later) << "a new token takes the next job";
    const Answer none = agentCall("POST", path, "{}", key);
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(jobOf(none), jobs.forOlder) << "an older agent's claim takes the next job";
  }
  // With nothing left to claim and the lost job ended: its token hands out
  // nothing, nor do the bodies of older agents; bodies that are no claim
  // get 400.
  void expectNothingMoreToClaim(const std::string& path) {
    EXPECT_EQ(agentCall("POST", path, R"({"claim_token":"t1"})", key).status, 204);
    EXPECT_EQ(agentCall("POST", path, "{}", key).status, 204);
    EXPECT_EQ(agentCall("POST", path, "", key).status, 204);
    for (const std::string bad : {"{", R"({"claim_token":3})", "[]"}) {
      const Answer a = agentCall("POST", path, bad, key);
      EXPECT_EQ(a.status, 400) << bad;
      EXPECT_EQ(a.body, errorAnswer("invalid request body")) << bad;
    }
  }

  std::unique_ptr<archiveingest::ArchiveIngest> ingest_;
  std::unique_ptr<archiveingest::BasebackupIngest> basebackupIngest_;
  std::unique_ptr<MySQLPITRRoutes> mysql_;
  storage::testing::TempDir keys;
  platform::id::UUID dbID;
};

}  // namespace pellomar::api::testing
