// Removal of a deleted database's artifacts: the file pass on small trees,
// and the whole operation over a migrated database with a directory target
// or an S3 target on the stand-in.
#include "internal/api/core/artifact_cleanup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/artifact_ref_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/s3_testing.hpp"
#include "test/support/s3_standin.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::api {
namespace {

using authifadapter::BackupArtifactRef;
using platform::id::UUID;

// Uses lstat, so a symbolic link counts as present itself, even when its target is gone; the link
// test relies on this to see that the link was left.
bool entryPresent(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
// Creates missing parent directories first, so tests can name nested keys directly.
void putFile(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::writeFile(path, "artifact");
}

const UUID kTenant = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID kBackup = *UUID::parse("22222222-2222-4222-8222-222222222222");
// Globals in one source file are initialised from top to bottom, so the key must stay below the
// two ids it is built from.
const std::string kKey = storage::ObjectKey(kTenant, kBackup);

// Runs the file pass over a fresh scratch directory per case and checks the count, then the fate
// of each created file: those listed in `stay` must remain, the others must be gone.
TEST(ArtifactFiles, EachFoundFileIsRemovedOnceAndNothingOutsideTheRoots) {
  struct Case {
    const char* name;
    std::string storagePath;
    std::vector<std::string> files;  // relative to the scratch directory; "root/" is the root
    int roots;                       // 0, 1 or the same root twice (2)
    int64_t want;
    std::vector<std::string> stay;  // files that must still be there
  } cases[] = {
      {"key below the root", "", {"root/" + kKey}, 1, 1, {}},
      {"stored path equal to the key", kKey, {"root/" + kKey}, 1, 1, {}},
      {"stored path elsewhere as well", "old/x.backup", {"root/" + kKey, "root/old/x.backup"}, 1, 2, {}},
      {"absolute stored path lands below the root", "/srv/x/a.backup", {"root/srv/x/a.backup"}, 1, 1, {}},
      {"a climbing stored path stays below the root",
       "../../outside.backup",
       {"outside.backup"},
       1,
       0,
       {"outside.backup"}},
      {"the same root twice counts once", "", {"root/" + kKey}, 2, 1, {}},
      {"no roots", "", {"root/" + kKey}, 0, 0, {"root/" + kKey}},
      {"nothing stored", "", {}, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("plm-artifact-files");
    for (const auto& f : c.files) putFile(dir / f);
    // The parentheses pick the constructor that repeats one value: 2 gives the same root twice, 0
    // gives an empty list.
    std::vector<std::string> roots(c.roots, dir / "root");
    // For "old/x.backup" both the key and the stored path exist, giving 2; for
    // "../../outside.backup" the lookup lands on root/outside.backup, which is absent, giving 0.
    EXPECT_EQ(removeBackupArtifactFiles({{kTenant, kBackup, c.storagePath}}, roots, kTenant), c.want);
    for (const auto& f : c.files) {
      const bool mustStay = std::find(c.stay.begin(), c.stay.end(), f) != c.stay.end();
      EXPECT_EQ(entryPresent(dir / f), mustStay) << f;
    }
  }
}

// The pass sees the link with lstat and tries to remove it, but removeArtifact reports a failure,
// so the count stays 0; both the link and the file it points to must survive.
TEST(ArtifactFiles, ALinkWhereTheArtifactShouldBeIsRefused) {
  test::TempDir dir("plm-artifact-files");
  putFile(dir / "elsewhere/precious");
  std::filesystem::create_directories(std::filesystem::path(dir / ("root/" + kKey)).parent_path());
  ASSERT_EQ(::symlink((dir / "elsewhere/precious").c_str(), (dir / ("root/" + kKey)).c_str()), 0);
  EXPECT_EQ(removeBackupArtifactFiles({{kTenant, kBackup, ""}}, {dir / "root"}, kTenant), 0);
  EXPECT_TRUE(entryPresent(dir / ("root/" + kKey)));
  EXPECT_EQ(test::slurp(dir / "elsewhere/precious"), "artifact");
}

// One tenant with two databases and one successful backup row each: `mine` belongs to the database
// being cleaned, `theirs` shows what must stay. SetUp adds rows alone; each test puts the files or
// objects in place.
class DatabaseArtifacts : public testing::CoreTest {
 protected:
  config::Config config() override {
    config::Config c = CoreTest::config();
    c.StorageBasePath = consoleDir.path();
    return c;
  }
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that call, so without this check seeding
    // would go on over a fixture that is not ready.
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    db = seed_database({.tenant = tenant, .name = "app"});
    other = seed_database({.tenant = tenant, .name = "other"});
    mine = backupOf(db);
    theirs = backupOf(other);
  }
  UUID backupOf(const UUID& database) {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, created_at) "
                                       "VALUES ($1, $2, 'success', now()) RETURNING id",
                                       tenant, database);
    // A fatal assertion cannot be used in a function that returns a value, so a failed insert is
    // recorded and a default id is returned.
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  std::string at(const test::TempDir& root, const UUID& backup) { return root / storage::ObjectKey(tenant, backup); }

  test::TempDir consoleDir{"plm-console-storage"};
  test::TempDir targetDir{"plm-target"};
  UUID tenant, db, other, mine, theirs;
};

TEST_F(DatabaseArtifacts, FilesGoFromBothRootsAndOtherDatabasesKeepTheirs) {
  ASSERT_TRUE(core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", targetDir.path()).ok());
  putFile(at(consoleDir, mine));
  putFile(at(targetDir, mine));
  putFile(at(targetDir, mine) + ".kms.json");
  putFile(at(targetDir, theirs));
  putFile(at(targetDir, theirs) + ".kms.json");
  // Two of the database's three files are counted: a .kms.json side file goes with its artifact
  // but adds nothing to the number.
  EXPECT_EQ(removeDatabaseBackupArtifacts(core(), ctx(), tenant, db), 2);
  EXPECT_FALSE(entryPresent(at(consoleDir, mine)));
  EXPECT_FALSE(entryPresent(at(targetDir, mine)));
  EXPECT_FALSE(entryPresent(at(targetDir, mine) + ".kms.json"));
  EXPECT_TRUE(entryPresent(at(targetDir, theirs)));
  EXPECT_TRUE(entryPresent(at(targetDir, theirs) + ".kms.json"));
  // Another tenant's call for the same database finds no rows.
  EXPECT_EQ(removeDatabaseBackupArtifacts(core(), ctx(), seed_tenant(), other), 0);
  EXPECT_TRUE(entryPresent(at(targetDir, theirs)));
}

TEST_F(DatabaseArtifacts, AnS3TargetLosesTheObjectsAndTheFilesOfTheSameNameStay) {
  test::S3StandIn s3;
  ASSERT_TRUE(core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", targetDir.path()).ok());
  // The target row must exist before this update can turn it into an S3 target, so it is stored as
  // a local one first.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, s3_bucket = $3, "
                               "s3_access_key = 'AK', s3_secret_key = 'SK', s3_use_ssl = false WHERE tenant_id = $1",
                               tenant, s3.endpoint(), s3.bucket())
                  .ok());
  for (const UUID& b : {mine, theirs}) {
    platform::io::StringReader in("artifact");
    ASSERT_TRUE(
        storage::S3Write(ctx(), storage::testing::standin_config(s3), storage::ObjectKey(tenant, b), in, -1).ok());
  }
  putFile(at(consoleDir, mine));
  // The database's second backup never reached the bucket: gone counts
  // as removed.
  backupOf(db);
  EXPECT_EQ(removeDatabaseBackupArtifacts(core(), ctx(), tenant, db), 2);
  EXPECT_FALSE(s3.object(storage::ObjectKey(tenant, mine)).has_value());
  EXPECT_TRUE(s3.object(storage::ObjectKey(tenant, theirs)).has_value());
  // The object store route returns before the directory pass, so the console's own copy is
  // untouched.
  EXPECT_TRUE(entryPresent(at(consoleDir, mine)));
}

// Archive clean-ups on a directory target: an object goes with its side
// file; a key never reaches outside the target's root; a root out of sight
// (a share not mounted) removes nothing and keeps the records, since what
// lies there cannot be told gone.
TEST_F(DatabaseArtifacts, ArchiveObjectsGoOnlyFromBelowAReachableRoot) {
  authifadapter::StorageTarget target;
  target.Kind = "mounted";
  target.Path = targetDir / "root";
  std::filesystem::create_directories(target.Path);
  const std::string wal = "t/wal/000000010000000000000001";
  putFile(target.Path + "/" + wal);
  putFile(target.Path + "/" + wal + ".kms.json");
  putFile(targetDir / "outside");

  // Each key is reported gone: the first is removed with its side file, the other two name nothing
  // below the root. The file outside stays because "../outside" must not lead out of the root.
  archiveRemovals removed = removeArchiveObjects(core(), ctx(), target, {wal, "../outside", "t/never-there"}, "test");
  EXPECT_EQ(removed.Removed, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(removed.Errors, 0);
  EXPECT_FALSE(entryPresent(target.Path + "/" + wal));
  EXPECT_FALSE(entryPresent(target.Path + "/" + wal + ".kms.json"));
  EXPECT_TRUE(entryPresent(targetDir / "outside"));

  target.Path = targetDir / "not-mounted";
  // The same key now fails since the root is absent: one false entry and one error, so the caller
  // keeps the record. The last check sees that the attempt did not create the directory.
  removed = removeArchiveObjects(core(), ctx(), target, {wal}, "test");
  EXPECT_EQ(removed.Removed, std::vector<bool>{false});
  EXPECT_EQ(removed.Errors, 1);
  EXPECT_FALSE(entryPresent(target.Path));
}

}  // namespace
}  // namespace pellomar::api
