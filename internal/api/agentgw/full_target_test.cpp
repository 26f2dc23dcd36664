// A directory target whose file system fills during an upload, through the
// real gateway routes onto a small tmpfs mounted over the target: the
// upload fails naming the full disk, nothing of it stays on the target,
// the backup cannot be recorded as a success, and once there is room again
// the next backup is stored and recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using storage::testing::writeFile;
using testing::Answer;
using testing::errorAnswer;
using testing::filesBelow;

class FullTarget : public testing::PendingBackupTest {
 protected:
  void SetUp() override {
    PendingBackupTest::SetUp();
    if (HasFatalFailure()) return;
    disk_.emplace(target.path(), "1m");
    if (!disk_->mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs over the target (" << disk_->error()
                   << "): a filling storage file system needs mount rights";
    }
    writeFile(keys / "master.key", std::string(64, 'c') + "\n");
    core().svc().SetKMSSettings({}, keys.path());
  }
  void TearDown() override {
    core().svc().SetKMSSettings({}, core().configDir());
    disk_.reset();
    PendingBackupTest::TearDown();
  }
  std::string status(const std::string& backup) {
    return value<std::string>("SELECT status || '|' || error_message FROM backups WHERE id = $1::uuid", backup);
  }

  storage::testing::TempDir keys;
  std::optional<storage::testing::TmpfsMount> disk_;
};

TEST_F(FullTarget, AnUploadThatFillsTheDiskFailsNamingItAndLeavesNothing) {
  for (const bool atRest : {false, true}) {
    SCOPED_TRACE(atRest ? "encrypted at rest" : "stored as sent");
    if (atRest) {
      ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
      ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, true).ok());
    }
    const std::string backup = proceed("app", key);
    const std::string artifact(3 << 20, 'a');
    {
      platform::base::testing::LogCapture logs;
      const Answer a = upload(backup, artifact, key);
      EXPECT_EQ(a.status, 507) << a.body;
      EXPECT_EQ(a.body, errorAnswer("upload failed: storage target is full (no space left on device)"));
      EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("No space left on device")));
    }
    EXPECT_EQ(filesBelow(target.path()), std::vector<std::string>{}) << "no artifact, no temporary file";
    EXPECT_EQ(status(backup), "pending|") << "the upload records nothing";

    // An agent that claims success anyway is not believed: nothing is stored.
    ASSERT_EQ(complete(report(backup, "success", static_cast<int64_t>(artifact.size())), key).status, 200);
    EXPECT_THAT(status(backup), ::testing::StartsWith("failed|backup artifact missing"));
  }
}

TEST_F(FullTarget, TheNextBackupSucceedsOnceThereIsRoomAgain) {
  const std::string artifact(3 << 20, 'b');
  ASSERT_EQ(upload(id, artifact, key).status, 507);
  ASSERT_EQ(complete(report(id, "failed", 0), key).status, 200);
  EXPECT_THAT(status(id), ::testing::StartsWith("failed|"));

  ASSERT_TRUE(disk_->resize("16m"));
  const std::string next = proceed("app", key);
  ASSERT_FALSE(next.empty());
  const Answer a = upload(next, artifact, key);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(complete(report(next, "success", static_cast<int64_t>(artifact.size()),
                            R"("artifact_sha256":")" + platform::crypto::sha256_hex(artifact) + "\""),
                     key)
                .status,
            200);
  EXPECT_EQ(status(next), "success|");
  EXPECT_EQ(filesBelow(target.path()), std::vector<std::string>{objectKey(next)});
}

}  // namespace
}  // namespace pellomar::api
