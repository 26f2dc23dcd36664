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

namespace pellomar::api::testing {

class MySQLPITRRoutesTest : public BackupRoadTest {
 protected:
  void SetUp() override {
    BackupRoadTest::SetUp();
    if (HasFatalFailure()) return;
    mysql_ = std::make_unique<MySQLPITRRoutes>(core());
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
    ASSERT_TRUE(core().svc().SetKMSConfig(ctx(), "local", "", "master.key").ok());
    ASSERT_TRUE(core().svc().SetStorageTargetKMS(ctx(), tenant, on).ok());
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

  std::unique_ptr<MySQLPITRRoutes> mysql_;
  storage::testing::TempDir keys;
  platform::id::UUID dbID;
};

}  // namespace pellomar::api::testing
