// Uploads onto S3 targets (the stand-in) and the console's encryption at
// rest on S3 and directory targets, through the real gateway routes, with
// the completion's check of what was stored: the key reference, the
// metadata beside the artifact, and reads that take the artifact's own key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/storage/encrypted.hpp"
#include "test/support/local_zone.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::api {
namespace {

using storage::testing::statOf;
using storage::testing::writeFile;
using testing::Answer;
using testing::errorAnswer;

class AtRest : public testing::PendingBackupTest {
 protected:
  // A fatal assertion in the base set-up only returns from that function, hence the check before
  // going on. The empty settings name no provider, so a test gets one only by configuring it,
  // while key files are looked up in the directory just filled.
  void SetUp() override {
    PendingBackupTest::SetUp();
    if (HasFatalFailure()) return;
    writeFile(keys / "master.key", std::string(64, 'c') + "\n");
    writeFile(keys / "other.key", std::string(64, 'd') + "\n");
    core().svc().SetKMSSettings({}, keys.path());
  }
  // Undoes the set-up while core() can still be used: the key directory goes back to the
  // configuration directory before the base tears down.
  void TearDown() override {
    core().svc().SetKMSSettings({}, core().configDir());
    PendingBackupTest::TearDown();
  }
  // Encryption takes two switches, a provider with its key file and the tenant's target flag, and
  // this sets both. Calling it again with another file changes the key for later uploads. A failed
  // assertion here leaves only this helper, so the test itself would run on.
  void encryptWith(const std::string& keyFile) {
    ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", keyFile).ok());
    ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, true).ok());
  }
  // Empty for an artifact stored plain, otherwise "kms:v" and the key version, as in "kms:v1".
  std::string keyRef(const std::string& backup) {
    return *core().svc().kms().GetBackupKeyRef(ctx(), tenant, *platform::id::UUID::parse(backup));
  }
  // Reports what the agent knows: size and hash of the body before sealing, not of the stored
  // bytes. Passing a hash replaces only the hash, so the size still matches and a failure can be
  // put down to the hash alone.
  std::string shaReport(const std::string& backup, const std::string& body, const std::string& sha = "") {
    return report(backup, "success", static_cast<int64_t>(body.size()),
                  R"("artifact_sha256":")" + (sha.empty() ? platform::crypto::sha256_hex(body) : sha) + "\"");
  }
  // Status and error in one string: "success|" is a success with no error text. In SQL a NULL on
  // either side would make the whole value NULL.
  std::string status(const std::string& backup) {
    return value<std::string>("SELECT status || '|' || error_message FROM backups WHERE id = $1::uuid", backup);
  }

  storage::testing::TempDir keys;
  test::S3StandIn s3;
};

TEST_F(AtRest, S3UploadsArePlainOrEncryptedAsTheTargetSays) {
  useS3(s3);
  const std::string body = std::string(100000, 'p') + "end";
  const Answer plain = upload(id, body, key);
  ASSERT_EQ(plain.status, 200) << plain.body;
  // 100000 bytes of 'p' plus the three of "end" make 100003; a plain upload's answer has no
  // encryption field.
  EXPECT_EQ(plain.body, "{\"bytes_written\":100003,\"path\":\"" + objectKey(id) + "\"}\n");
  EXPECT_TRUE(s3.object(objectKey(id)) == body);
  EXPECT_TRUE(s3.metadata(objectKey(id)).empty());
  EXPECT_EQ(keyRef(id), "");
  ASSERT_EQ(complete(report(id, "success", 100003), key).status, 200);
  EXPECT_EQ(status(id), "success|");

  // Switched on only after the first backup is complete, so the same target has taken a plain
  // artifact and now takes a sealed one.
  encryptWith("master.key");
  const std::string sealed = proceed("app", key);
  const Answer enc = upload(sealed, body, key);
  ASSERT_EQ(enc.status, 200) << enc.body;
  auto object = s3.object(objectKey(sealed));
  ASSERT_TRUE(object);
  // Here bytes_written counts the stored, sealed object, so the expected number is taken from the
  // object rather than from the body.
  EXPECT_EQ(enc.body, "{\"bytes_written\":" + std::to_string(object->size()) + ",\"encryption\":\"kms\",\"path\":\"" +
                          objectKey(sealed) + "\"}\n");
  EXPECT_EQ(object->substr(0, 5), "PMCE1");
  const auto meta = s3.metadata(objectKey(sealed));
  // Fatal, because at() on the next line would throw if the entry were missing.
  ASSERT_EQ(meta.count("pellomar-kms-metadata"), 1u);
  EXPECT_EQ(kms::UnmarshalMetadata(meta.at("pellomar-kms-metadata"))->KeyID, "master.key");
  EXPECT_EQ(keyRef(sealed), "kms:v1");

  // The check decrypts: the agent's size and hash pass, another hash fails.
  ASSERT_EQ(complete(shaReport(sealed, body), key).status, 200);
  EXPECT_EQ(status(sealed), "success|");
  const std::string wrong = proceed("app", key);
  ASSERT_EQ(upload(wrong, body, key).status, 200);
  // Sixty-four times 'e' is well-formed hex, so the handler accepts the report and answers 200;
  // the mismatch shows only in the backup's row.
  ASSERT_EQ(complete(shaReport(wrong, body, std::string(64, 'e')), key).status, 200);
  EXPECT_EQ(status(wrong).rfind("failed|artifact sha256 mismatch: ", 0), 0u) << status(wrong);

  // An object the agent reports but that is not there fails, as does an
  // empty one that the agent reports with content.
  const std::string missing = proceed("app", key);
  // Nothing was uploaded for this backup. The answer is still 200, since recording a failed check
  // is a completed report.
  ASSERT_EQ(complete(report(missing, "success", 10), key).status, 200);
  EXPECT_EQ(status(missing).rfind("failed|backup artifact missing in readable storage: ", 0), 0u) << status(missing);
  // With encryption off the stored object is the empty body itself, which is why the check reads
  // on_disk=0 against the reported 10.
  ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, false).ok());
  const std::string empty = proceed("app", key);
  ASSERT_EQ(upload(empty, "", key).status, 200);
  ASSERT_EQ(complete(report(empty, "success", 10), key).status, 200);
  EXPECT_EQ(status(empty), "failed|artifact size mismatch: agent_reported=10 on_disk=0");
}

// Starts with a request already claimed by the agent, so that the upload has a request row on
// which to record the encryption mode.
TEST_F(AtRest, DirectoryUploadsKeepTheirMetadataBesideThem) {
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, claimed_at) "
                               "VALUES ($1, 'app', 'claimed', $2, now())",
                               tenant, agent("m1"))
                  .ok());
  encryptWith("master.key");
  // Version 2 shows up twice: as key_version in the upload's answer, which the S3 test at version
  // 1 doesn't have, and in the reference "kms:v2".
  ASSERT_TRUE(core().svc().kms().SetKMSVersion(ctx(), 2).ok());
  const std::string body = std::string(3 << 20, 'q');
  const Answer a = upload(id, body, key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"encryption\":\"kms\",\"key_version\":2,\"path\":\"" + objectKey(id) + "\"}\n");
  const std::string file = artifactPath(id);
  // The mask drops the file type and keeps the permission bits: owner may read and write, group
  // may read, others nothing.
  EXPECT_EQ(statOf(file).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(file + ".kms.json").st_mode & 07777, 0640u);
  EXPECT_GT(statOf(file).st_size, static_cast<off_t>(body.size()));
  EXPECT_EQ(keyRef(id), "kms:v2");
  EXPECT_EQ(value<std::string>("SELECT encryption_mode FROM backup_requests WHERE tenant_id = $1::uuid", tenant.str()),
            "kms");

  // A later change of key file strands nothing: the check reads the
  // artifact's own.
  encryptWith("other.key");
  ASSERT_EQ(complete(shaReport(id, body), key).status, 200);
  EXPECT_EQ(status(id), "success|");

  // The upload recorded the provider that sealed the artifact: the check
  // reads it with that one after the provider in effect is gone.
  const std::string kept = proceed("app", key);
  encryptWith("master.key");
  ASSERT_EQ(upload(kept, body, key).status, 200);
  EXPECT_EQ(value<std::string>("SELECT kms_provider FROM backups WHERE id = $1::uuid", kept), "local");
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "off", "", "").ok());
  ASSERT_EQ(complete(shaReport(kept, body), key).status, 200);
  EXPECT_EQ(status(kept), "success|");

  // Without a recorded sealer nor any provider the check cannot pass.
  const std::string stranded = proceed("app", key);
  encryptWith("master.key");
  ASSERT_EQ(upload(stranded, body, key).status, 200);
  // Builds the stranded state by hand: the key reference stays, but the row no longer says which
  // provider sealed the artifact.
  exec("UPDATE backups SET kms_provider = '' WHERE id = $1::uuid", stranded);
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "off", "", "").ok());
  ASSERT_EQ(complete(shaReport(stranded, body), key).status, 200);
  // The expected German text says that the backup is KMS-encrypted, with its key reference set,
  // but no KMS provider is configured.
  EXPECT_EQ(status(stranded),
            "failed|backup ist KMS-verschluesselt (key_ref gesetzt), aber kein KMS-Provider konfiguriert");
}

// No provider is stored through SetKMSConfig here, so the one from the settings has to serve both
// the upload and the later check.
TEST_F(AtRest, TheSettingsProviderWritesAndChecksAlike) {
  config::KMSConfig settings;
  settings.Provider = "local";
  settings.KeyID = "master.key";
  core().svc().SetKMSSettings(settings, keys.path());
  // Sets the target flag alone; encryptWith would also store a provider and hide where the key
  // came from.
  ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, true).ok());
  const Answer a = upload(id, "from the settings", key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(keyRef(id), "kms:v1");
  ASSERT_EQ(complete(shaReport(id, "from the settings"), key).status, 200);
  EXPECT_EQ(status(id), "success|");

  // A key file outside the key directory is no provider: nothing written.
  settings.KeyID = "/etc/passwd";
  core().svc().SetKMSSettings(settings, keys.path());
  const std::string refused = proceed("app", key);
  const Answer r = upload(refused, "x", key);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorAnswer("storage write policy failed"));
  EXPECT_FALSE(std::filesystem::exists(artifactPath(refused)));
}

// The retention date is compared as text, so the zone is fixed to have the same instant written
// the same way on any machine.
TEST_F(AtRest, UploadsToALockedBucketCarryTheDatabasesRetention) {
  test::InZone utc("UTC0");
  useS3(s3, true);
  const std::string body = std::string(1000, 'w');
  ASSERT_EQ(upload(id, body, key).status, 200);
  // Copies the PUT requests recorded so far, in order. The list is cumulative: one entry after the
  // first upload, two after the second.
  const auto puts = [&] {
    std::vector<test::S3StandIn::Recorded> out;
    for (const auto& q : s3.requests()) {
      if (q.method == "PUT") out.push_back(q);
    }
    return out;
  };
  const auto first = puts();
  ASSERT_EQ(first.size(), 1u);
  const auto& put = first[0];
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.headers.get("x-amz-object-lock-mode"), "GOVERNANCE");
  // The expected date is 30 days, 24 * 30 = 720 hours, after the test clock's time.
  EXPECT_EQ(put.headers.get("x-amz-object-lock-retain-until-date"),
            platform::text::format_rfc3339(clock.now() + std::chrono::hours(24 * 30)));
  // S3 wants a checksum on uploads that carry a lock; the header must equal the digest of the body
  // that arrived.
  EXPECT_EQ(put.headers.get("Content-MD5"), put.body_md5_base64);
  EXPECT_TRUE(s3.object(objectKey(id)) == body);

  // A database kept forever is written without lock, and the console says so.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET retention_days = 0 WHERE name = 'app'").ok());
  const std::string forever = proceed("app", key);
  ASSERT_EQ(upload(forever, body, key).status, 200);
  const auto both = puts();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].headers.get("x-amz-object-lock-mode"), "");
  // Exactly one entry: the locked upload left none with this reason, the unlocked one left its
  // own.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1::uuid AND action = 'worm_lock_skipped' "
                           "AND details->>'reason' = 'retention_days_zero'",
                           tenant.str()),
            1);
}

}  // namespace
}  // namespace pellomar::api
