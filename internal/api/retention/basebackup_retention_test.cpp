// The base-backup step of the retention cycle on a directory target: what
// goes (files, side files, encrypted parts and manifests, then the row),
// and what the keep rules, legal holds and restores in flight leave.
#include <gtest/gtest.h>

#include "internal/api/retention/retention_testing.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/s3ops.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;

// Rows and artifacts are set up apart: a row says nothing about what lies on disk, so each test
// chooses which backups have files, parts, a link or nothing at all.
class BasebackupRetention : public testing::RetentionTest {
 protected:
  // An uploaded base backup of `db` completed `age` ago.
  UUID basebackup(const UUID& db, Duration age) {
    const TimePoint done = core().clock().now() - age;
    // $3 fills both created_at and completed_at, so the row is as old as its completion. Nothing
    // is written to the target here.
    return value<UUID>(
        "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, created_at, "
        "completed_at) VALUES ($1, $2, 'uploaded', 40, 312, $3, $3) RETURNING id",
        tenant, db, done);
  }
  bool row(const UUID& id) { return value<int64_t>("SELECT count(*) FROM pitr_basebackups WHERE id = $1", id) == 1; }
  // Only builds the path. An empty suffix gives the artifact itself, ".kms.json" its side file.
  std::string keyPath(const UUID& id, std::string_view suffix = "") {
    return targetDir / (storage::ObjectKey(tenant, id) + std::string(suffix));
  }
};

// Of the ages 10, 8, 5 and 3 days and 1 hour, the last stays as the newest. The 3-day backup is
// past the 24-hour minimum and not the newest, so the keep facts alone spare it.
TEST_F(BasebackupRetention, RemovesWholeArtifactsBeforeRows) {
  const UUID db = database("orders", 1);
  const UUID parts = basebackup(db, 10 * 24h), sealed = basebackup(db, 8 * 24h), missing = basebackup(db, 5 * 24h);
  const UUID anchor = basebackup(db, 3 * 24h), newest = basebackup(db, 1h);
  const std::string uploadID(32, 'a');
  // `sealed` gets an artifact with a side file, `parts` only parts and a manifest, and `missing`
  // nothing, so its row must go without anything to remove.
  artifactIn(targetDir, sealed);
  test::writeFile(keyPath(sealed, ".kms.json"), "{}");
  test::writeFile(keyPath(parts, ".kms-manifest.json"), storage::encodeKMSManifest(uploadID, {1, 2}));
  // The last name carries no upload ID and its number is not in the manifest's {1, 2}, yet it has
  // to go with the others.
  const std::vector<std::string> partFiles = {keyPath(parts, ".part." + uploadID + ".1"),
                                              keyPath(parts, ".part." + uploadID + ".1.kms.json"),
                                              keyPath(parts, ".part." + uploadID + ".2"), keyPath(parts, ".part.3")};
  for (const auto& p : partFiles) test::writeFile(p, "x");
  artifactIn(targetDir, anchor);

  // The count is of rows deleted, not files: three backups, though seven files go with them.
  EXPECT_EQ(feature().runBasebackupRetention(ctx()), 3);
  for (const UUID& gone : {parts, sealed, missing}) EXPECT_FALSE(row(gone)) << gone.str();
  for (const UUID& kept : {anchor, newest}) EXPECT_TRUE(row(kept)) << kept.str();
  for (const auto& p : partFiles) EXPECT_FALSE(present(p)) << p;
  EXPECT_FALSE(present(keyPath(parts, ".kms-manifest.json")));
  EXPECT_FALSE(present(keyPath(sealed)));
  EXPECT_FALSE(present(keyPath(sealed, ".kms.json")));
  EXPECT_TRUE(present(keyPath(anchor)));
}

TEST_F(BasebackupRetention, HoldsRestoresAndLinksKeepTheirBaseBackups) {
  const UUID held = database("held", 1, /*hold=*/true);
  const UUID restoring = database("restoring", 1);
  const UUID linked = database("linked", 1);
  std::vector<UUID> kept;
  // These are the same ages as in `linked`, whose 10-day backup does go at the end, so it is the
  // hold and the running job that spare these.
  for (const UUID& db : {held, restoring}) {
    kept.push_back(basebackup(db, 10 * 24h));
    kept.push_back(basebackup(db, 5 * 24h));
    kept.push_back(basebackup(db, 1h));
  }
  exec("INSERT INTO pitr_jobs (tenant_id, database_id, target_time, status) VALUES ($1, $2, now(), 'running')", tenant,
       restoring);
  const UUID link = basebackup(linked, 10 * 24h);
  basebackup(linked, 5 * 24h);
  basebackup(linked, 1h);
  // basebackup() inserts only a row, so the tenant's directory may not exist yet and the link
  // could not be created without it.
  std::filesystem::create_directories(std::filesystem::path(keyPath(link)).parent_path());
  // A link at the key is not removed as an artifact. The removal gives an error, and the row stays
  // with it.
  std::filesystem::create_symlink("/etc/hostname", keyPath(link));

  EXPECT_EQ(feature().runBasebackupRetention(ctx()), 0);
  for (const UUID& id : kept) EXPECT_TRUE(row(id)) << id.str();
  EXPECT_TRUE(row(link));
  // R = 0: never pruned.
  exec("UPDATE databases SET retention_days = 0 WHERE id = $1", linked);
  // With the link gone nothing on disk stands in the way, so the 0 below comes from the retention
  // setting alone. Set back to 1, the run drops the 10-day row; the 5-day one stays as the base
  // for restores.
  std::filesystem::remove(keyPath(link));
  EXPECT_EQ(feature().runBasebackupRetention(ctx()), 0);
  exec("UPDATE databases SET retention_days = 1 WHERE id = $1", linked);
  EXPECT_EQ(feature().runBasebackupRetention(ctx()), 1);
  EXPECT_FALSE(row(link));
}

// The 10-, 8- and 6-day backups are all due. The lock holds back the first, and the run must carry
// on to the other two, which makes 2.
TEST_F(BasebackupRetention, OnS3ALockedObjectKeepsItsRow) {
  test::S3StandIn s3;
  useS3(s3.endpoint(), s3.bucket());
  const UUID db = database("orders", 1);
  const UUID locked = basebackup(db, 10 * 24h), plain = basebackup(db, 8 * 24h), parts = basebackup(db, 6 * 24h);
  basebackup(db, 3 * 24h);
  basebackup(db, 1h);
  const auto cfg = storage::testing::standin_config(s3);
  // The lock ends ten days after the current clock time, so it is in force during the run.
  storage::S3WriteOptions lock{"COMPLIANCE", core().clock().now() + 10 * 24h};
  const std::string uploadID(32, 'c');
  // ASSERT_TRUE returns from the lambda only, which must therefore return void; a failed write is
  // reported but does not stop the test.
  auto write = [&](const std::string& key, const storage::S3WriteOptions* opts) {
    platform::io::StringReader in("artifact");
    ASSERT_TRUE(storage::S3Write(ctx(), cfg, key, in, -1, opts).ok()) << key;
  };
  write(storage::ObjectKey(tenant, locked), &lock);
  write(storage::ObjectKey(tenant, plain), nullptr);
  const std::string k = storage::ObjectKey(tenant, parts);
  // No object is written at `k` itself, so removing the plain key after the parts must succeed
  // with nothing there.
  write(k + ".kms-manifest.json", nullptr);
  write(storage::kmsPartKey(k, uploadID, 1), nullptr);
  write(storage::kmsPartKey(k, uploadID, 2), nullptr);

  // The capture has to exist before the run whose lines it is to collect.
  platform::base::testing::LogCapture log;
  EXPECT_EQ(feature().runBasebackupRetention(ctx()), 2);
  EXPECT_TRUE(row(locked));
  EXPECT_FALSE(row(plain));
  EXPECT_FALSE(row(parts));
  EXPECT_TRUE(s3.object(storage::ObjectKey(tenant, locked)).has_value());
  EXPECT_FALSE(s3.object(storage::ObjectKey(tenant, plain)).has_value());
  EXPECT_FALSE(s3.object(k + ".kms-manifest.json").has_value());
  EXPECT_FALSE(s3.object(storage::kmsPartKey(k, uploadID, 1)).has_value());
  // Other failed removals are logged as "remove", so this text shows that the refusal was
  // recognised as an object lock.
  bool logged = false;
  for (const auto& l : log.lines())
    logged = logged || l.find("[basebackup-retention] object locked") != std::string::npos;
  EXPECT_TRUE(logged);
}

// After the tenant moved from its directory to a bucket of the S3 test
// server, an expired base backup goes from the directory it was uploaded
// to before its row; while the active target cannot be read, nothing goes.
TEST_F(BasebackupRetention, GoesFromThePlaceItWasUploadedTo) {
  const UUID db = database("orders", 1);
  const UUID old = basebackup(db, 10 * 24h), older = basebackup(db, 9 * 24h);
  basebackup(db, 3 * 24h);
  basebackup(db, 1h);
  const std::string oldFile = artifactIn(targetDir, old);
  test::writeFile(keyPath(old, ".kms.json"), "{}");
  const std::string olderFile = artifactIn(targetDir, older);

  // The active directory out of sight: nothing goes.
  const std::string aside = targetDir.path() + ".aside";
  // The new name is a sibling, which keeps the move on one file system, as rename needs.
  ASSERT_EQ(::rename(targetDir.path().c_str(), aside.c_str()), 0);
  // The directory is still the active target, the first place tried, and an unreachable first
  // place is not passed over: the row stays.
  EXPECT_EQ(feature().runBasebackupRetention(ctx()), 0);
  EXPECT_TRUE(row(old));
  // This must come before the switch to S3. As an earlier target, a directory still out of sight
  // would be logged and passed over, and the rows would go while their files remained.
  ASSERT_EQ(::rename(aside.c_str(), targetDir.path().c_str()), 0);

  ASSERT_TRUE(core().svc().storageTargets().SetS3StorageTarget(ctx(), tenant, storage::testing::s3rver_config()).ok());
  // The bucket comes first now and holds neither artifact. That must not count as a failure, or
  // the loop would stop before it reached the old directory.
  EXPECT_EQ(feature().runBasebackupRetention(ctx()), 2);
  EXPECT_FALSE(row(old));
  EXPECT_FALSE(row(older));
  EXPECT_FALSE(present(oldFile));
  EXPECT_FALSE(present(keyPath(old, ".kms.json")));
  EXPECT_FALSE(present(olderFile));
}

}  // namespace
}  // namespace pellomar::api
