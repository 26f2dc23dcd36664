// The fixture of the PITR routes' tests: the agent gateway's and this
// feature's routes with the real guards over a migrated database and a
// directory target, a PostgreSQL database "pg" of agent "m1" (dbID), and a
// local master key in `keys` that the console's key provider reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/api/pitr/pitr_routes.hpp"

namespace pellomar::api::testing {

class PITRRoutesTest : public BackupRoadTest {
 protected:
  void SetUp() override {
    BackupRoadTest::SetUp();
    if (HasFatalFailure()) return;
    ingest_ = std::make_unique<archiveingest::ArchiveIngest>(archivePortsOf(core()));
    basebackupIngest_ = std::make_unique<archiveingest::BasebackupIngest>(basebackupIngestOf(core()));
    pitr_ = std::make_unique<PITRRoutes>(core(), pitrrequest::NewRestoreRequests(pool()), PITRArchiveStores(pool()),
                                         *ingest_, *basebackupIngest_);
    routes_ = routesOf({gw_->routes(), pitr_->routes()});
    dbID = database("pg", agent("m1"));
    storage::testing::writeFile(keys / "master.key", std::string(64, 'c') + "\n");
    core().svc().SetKMSSettings({}, keys.path());
  }
  void TearDown() override {
    core().svc().SetKMSSettings({}, core().configDir());
    routes_ = nullptr;
    pitr_.reset();
    BackupRoadTest::TearDown();
  }

  std::unique_ptr<archiveingest::ArchiveIngest> ingest_;
  std::unique_ptr<archiveingest::BasebackupIngest> basebackupIngest_;
  std::unique_ptr<PITRRoutes> pitr_;
  storage::testing::TempDir keys;
  platform::id::UUID dbID;
};

}  // namespace pellomar::api::testing
