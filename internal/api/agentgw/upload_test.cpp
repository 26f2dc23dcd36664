// The artifact upload through the real gateway route onto a local target in
// a scratch directory: the stored file (mode, group, content, replacement),
// a body cut off midway, the refusals before any storage is touched, and
// the target settings that stop an upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::api {
namespace {

using storage::testing::statOf;
using testing::Answer;
using testing::errorAnswer;
using testing::filesBelow;

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty string
// just as an empty file does, so only a comparison with non-empty text also proves that the file
// exists.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds the broken-off request to the fixture; whole uploads go through the inherited upload().
class BackupUpload : public testing::PendingBackupTest {
 protected:
  // The upload of `id` whose body breaks off after `data`, streamed without
  // a declared length.
  Answer cutUpload(const std::string& data) {
    http::RequestParts p;
    p.method = "PUT";
    // All three forms of the path are the same because an id in plain UUID form needs no escaping
    // and there is no query.
    p.target = p.raw_path = p.path = "/api/v1/agent/backup/" + id + "/upload";
    p.remote_addr = "127.0.0.1:50000";
    p.remote_ip = "127.0.0.1";
    p.headers.add("X-API-Key", kInstall);
    p.headers.add("X-Agent-Key", key);
    p.headers.add("Content-Type", "application/octet-stream");
    p.has_body = true;
    // Hands out data first and then fails with this text, which the handler's log line must carry.
    // The request gets a pointer to it, so it is declared before the request and outlives it.
    testing::BodyExchange ex(data, "read body: connection reset by peer");
    http::Request req(std::move(p), &ex);
    testing::Recorder rec;
    routes_(rec, req);
    return Answer{rec.code(), rec.headers(), rec.body};
  }
};

TEST_F(BackupUpload, StoresTheStreamUnderTheKeyWithTheTargetsGroup) {
  storage::testing::TestGroup group;
  ASSERT_GE(group.gid(), 0) << "groupadd failed";
  // A uid of -1 leaves the owner as it is and changes the group alone. The file and the tenant
  // directory are expected to take over this group from the target's root.
  ASSERT_EQ(::chown(target.path().c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group.gid())), 0);

  // 3 << 20 is 3145728 bytes, so with the tail 3145732 are sent and must come back as
  // bytes_written. The distinct ending shows up a lost last piece.
  const std::string artifact = std::string(3 << 20, 'a') + "tail";
  const Answer a = upload(id, artifact, key);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string stored = objectKey(id);
  EXPECT_EQ(a.body, "{\"bytes_written\":" + std::to_string(artifact.size()) + ",\"path\":\"" + stored + "\"}\n");
  const std::string file = artifactPath(id);
  EXPECT_EQ(contentOf(file), artifact);
  // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(statOf(file).st_mode & 07777, 0640u);
  EXPECT_EQ(static_cast<long long>(statOf(file).st_gid), group.gid());
  const std::string tenantDir = target.path() + "/" + tenant.str();
  // The leading 2 is the setgid bit, which on Linux makes new entries in the directory inherit its
  // group.
  EXPECT_EQ(statOf(tenantDir).st_mode & 07777, 02770u);
  EXPECT_EQ(static_cast<long long>(statOf(tenantDir).st_gid), group.gid());

  // A second, shorter upload replaces the first whole.
  ASSERT_EQ(upload(id, "second", key).status, 200);
  EXPECT_EQ(contentOf(file), "second");
  // Exactly one entry also proves that neither upload left a temporary file behind.
  EXPECT_EQ(filesBelow(target.path()), std::vector<std::string>{stored});
  EXPECT_EQ(backupRow(id), "pending|0||") << "the upload records nothing";
}

TEST_F(BackupUpload, ABodyThatBreaksOffLeavesNoFile) {
  {
    // The inner block limits the capture to the first broken upload.
    platform::base::testing::LogCapture logs;
    const Answer a = cutUpload(std::string(2 << 20, 'x'));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, errorAnswer("upload failed"));
    // The copy failed; the file was never finished.
    EXPECT_THAT(logs.lines(),
                ::testing::Contains("[agent-backup-upload] write (tenant=" + tenant.str() + " backup=" + id +
                                    "): copy=write: read body: connection reset by peer close=<nil>"));
  }
  EXPECT_EQ(filesBelow(target.path()), std::vector<std::string>{});

  // Over an artifact already stored, the earlier one stays whole.
  ASSERT_EQ(upload(id, "first", key).status, 200);
  EXPECT_EQ(cutUpload(std::string(100, 'y')).status, 500);
  EXPECT_EQ(contentOf(artifactPath(id)), "first");
  EXPECT_EQ(filesBelow(target.path()).size(), 1u);
}

TEST_F(BackupUpload, RefusesBeforeTouchingStorage) {
  const std::string other = proceed("app", key);
  const std::string done = proceed("app", key);
  // A status other than pending or running is what writableBackup answers with 409.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE backups SET status = 'success' WHERE id = $1::uuid", done).ok());
  database("free", "");
  // With no agent bound to the database, only the comparison with the backup's own agent can
  // refuse the other caller.
  const std::string unbound = proceed("free", otherKey);  // started by m2 for a database without agent

  struct Case {
    const char* what;
    std::string id;
    std::string agentKey;
    int status;
    std::string error;
  } cases[] = {
      {"not a UUID", "backup-1", key, 400, "invalid backup id"},
      {"unknown", "00000000-0000-4000-8000-000000000042", key, 404, "backup not found"},
      {"another agent's", other, otherKey, 404, "backup not found"},
      {"started by another agent", unbound, key, 404, "backup not found"},
      {"already completed", done, key, 409, "backup is not accepting uploads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = upload(c.id, "data", c.agentKey);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, errorAnswer(c.error));
  }
  // Checked before the accepted uploads below, which do store files.
  EXPECT_TRUE(filesBelow(target.path()).empty());
  // The same upload by the agent that started it goes through, also in
  // braces.
  EXPECT_EQ(upload("{" + other + "}", "data", key).status, 200);
  EXPECT_EQ(upload(unbound, "data", otherKey).status, 200);
}

TEST_F(BackupUpload, TheTargetMustBeUsable) {
  struct Case {
    const char* what;
    const char* sql;  // run on the tenant's row ($1)
    int status;
    std::string error;
  } cases[] = {
      {"encryption at rest on", "UPDATE storage_targets SET kms = true WHERE tenant_id = $1", 500,
       "storage write policy failed"},
      {"a path of blanks", "UPDATE storage_targets SET path = '  ' WHERE tenant_id = $1", 503,
       "storage target has no path configured"},
      {"an S3 target without bucket", "UPDATE storage_targets SET kind = 's3', s3_bucket = ' ' WHERE tenant_id = $1",
       503, "storage target has no bucket configured"},
      {"none active", "UPDATE storage_targets SET active = false WHERE tenant_id = $1", 503,
       "no active storage target configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same backup serves every case, since a refused upload leaves it pending.
    ASSERT_TRUE(pool().exec_params(ctx(), c.sql, tenant).ok());
    const Answer a = upload(id, "data", key);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, errorAnswer(c.error));
    EXPECT_TRUE(filesBelow(target.path()).empty());
    // Puts the row back so that each case meets only its own fault. A new case that changes
    // another column must have it reset here too; s3_bucket stays blank, which a local target does
    // not use.
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "UPDATE storage_targets SET kms = false, path = $2, kind = 'local', active = true "
                                 "WHERE tenant_id = $1",
                                 tenant, target.path())
                    .ok());
  }
}

}  // namespace
}  // namespace pellomar::api
