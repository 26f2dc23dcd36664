// The orphan sweep over a migrated database and small file trees: which
// roots it walks and which files it removes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "internal/api/retention/retention_testing.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;

class OrphanSweep : public testing::RetentionTest {
 protected:
  // `rel` below `root`, last modified `age` ago.
  std::string fileAged(const std::string& root, const std::string& rel, Duration age) {
    const std::string p = root + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    test::writeFile(p, "x");
    touchAt(p, core().clock().now() - age);
    return p;
  }
  std::string key(const UUID& id) { return storage::ObjectKey(tenant, id); }
};

TEST_F(OrphanSweep, RootsAreTheConsoleDirectoryAndActiveDirectoryTargetsOnce) {
  const UUID t2 = seed_tenant(), t3 = seed_tenant(), t4 = seed_tenant();
  // The tenant's own target is targetDir; another tenant shares it with
  // blanks around, one has a second directory, one an inactive target.
  exec(
      "INSERT INTO storage_targets (tenant_id, kind, path, active, config) VALUES "
      "($1, 'mounted', $4, true, '{}'), ($2, 'local', '/srv/second', true, '{}'), "
      "($3, 'local', '/srv/inactive', false, '{}')",
      t2, t3, t4, " " + targetDir.path() + " ");
  std::map<std::string, std::set<std::string>> got;
  std::vector<std::string> order;
  for (const auto& r : feature().orphanSweepRoots(ctx())) {
    order.push_back(r.Root);
    for (const UUID& t : r.Tenants) got[r.Root].insert(t.str());
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), consoleDir.path());
  std::sort(order.begin(), order.end());
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "a root listed twice";
  // Below the console directory every tenant of the installation writes.
  for (const UUID& t : {tenant, t2, t3, t4}) EXPECT_TRUE(got[consoleDir.path()].count(t.str())) << t.str();
  EXPECT_EQ(got[targetDir.path()], (std::set<std::string>{tenant.str(), t2.str()}));
  EXPECT_EQ(got["/srv/second"], std::set<std::string>{t3.str()});
  EXPECT_FALSE(got.count("/srv/inactive"));
}

// A target root may hold another installation's artifacts, laid out as
// this console lays out its own: "<its tenant>/<uuid>.backup". No row here
// names them, but they are not this console's to remove; only the
// tenants' own directories below a root are swept.
TEST_F(OrphanSweep, FilesOutsideTheTenantsDirectoriesAreNotTheSweepsToRemove) {
  const std::string foreignTenant = UUID::random()->str();
  const std::string keep[] = {
      fileAged(targetDir.path(), foreignTenant + "/" + UUID::random()->str() + ".backup", 72h),
      fileAged(consoleDir.path(), foreignTenant + "/" + UUID::random()->str() + ".backup", 72h),
      fileAged(targetDir.path(), foreignTenant + "/" + UUID::random()->str() + ".backup.kms.json", 72h),
  };
  // A link where a tenant's directory belongs does not carry the walk away.
  test::TempDir elsewhere{"plm-sweep-elsewhere"};
  const UUID linked = seed_tenant();
  const std::string behindLink = fileAged(elsewhere.path(), UUID::random()->str() + ".backup", 72h);
  std::filesystem::create_directory_symlink(elsewhere.path(), consoleDir / linked.str());
  // The tenant's own orphans, below its target and the console directory,
  // still go.
  const std::string go[] = {
      fileAged(targetDir.path(), key(*UUID::random()), 72h),
      fileAged(consoleDir.path(), key(*UUID::random()), 72h),
  };
  EXPECT_EQ(feature().runOrphanSweep(ctx()), 2);
  for (const auto& p : keep) EXPECT_TRUE(present(p)) << p;
  EXPECT_TRUE(present(behindLink));
  for (const auto& p : go) EXPECT_FALSE(present(p)) << p;
}

TEST_F(OrphanSweep, OnlyOldUnreferencedArtifactsGo) {
  const UUID app = database("app", 7);
  const UUID live = backup(app, 48h), pruned = backup(app, 72h, "blob", /*pruned=*/true);
  auto base = value<UUID>(
      "INSERT INTO pitr_basebackups (tenant_id, database_id, status) VALUES ($1, $2, 'uploaded') RETURNING id", tenant,
      app);
  const std::string keep[] = {
      fileAged(targetDir.path(), key(live), 48h),
      fileAged(consoleDir.path(), key(pruned), 72h),
      fileAged(targetDir.path(), key(base), 72h),
      // Moved under another tenant's directory: still known by its name.
      fileAged(consoleDir.path(), UUID::random()->str() + "/" + live.str() + ".backup", 72h),
      fileAged(targetDir.path(), key(*UUID::random()), 23h),
      fileAged(targetDir.path(), key(*UUID::random()) + ".part", 72h),
      fileAged(targetDir.path(), "notes.backup", 72h),
      fileAged(targetDir.path(), "shared/" + UUID::random()->str() + ".backup", 72h),
  };
  const std::string go[] = {
      fileAged(targetDir.path(), key(*UUID::random()), 24h),
      fileAged(consoleDir.path(), key(*UUID::random()), 30 * 24h),
  };
  EXPECT_EQ(feature().runOrphanSweep(ctx()), 2);
  for (const auto& p : keep) EXPECT_TRUE(present(p)) << p;
  for (const auto& p : go) EXPECT_FALSE(present(p)) << p;

  // Once its row is gone, the base backup's file is an orphan too.
  exec("DELETE FROM pitr_basebackups WHERE id = $1", base);
  EXPECT_EQ(feature().runOrphanSweep(ctx()), 1);
  EXPECT_FALSE(present(keep[2]));
}

TEST_F(OrphanSweep, KeySideFilesGoWithTheirArtifactOrAloneOnceOrphaned) {
  const UUID app = database("app", 7);
  const UUID live = backup(app, 48h);
  const std::string liveSide = fileAged(targetDir.path(), key(live) + ".kms.json", 72h);
  const std::string orphanKey = key(*UUID::random());
  const std::string orphan = fileAged(targetDir.path(), orphanKey, 72h);
  const std::string pairSide = fileAged(targetDir.path(), orphanKey + ".kms.json", 72h);
  // The artifact of this one was removed before, its side file stayed.
  const std::string strandedSide = fileAged(targetDir.path(), key(*UUID::random()) + ".kms.json", 48h);

  // The pair counts once: the artifact's removal takes its side file.
  EXPECT_EQ(feature().runOrphanSweep(ctx()), 2);
  EXPECT_TRUE(present(liveSide));
  EXPECT_FALSE(present(orphan));
  EXPECT_FALSE(present(pairSide));
  EXPECT_FALSE(present(strandedSide));
}

// A console or agent that dies while it writes leaves its temporary file;
// a day later the sweep takes it alone, next to a live artifact too.
TEST_F(OrphanSweep, TemporaryFilesOfDeadWritersGoAlone) {
  const UUID app = database("app", 7);
  const UUID live = backup(app, 48h);
  const std::string artifact = fileAged(targetDir.path(), key(live), 72h);
  const std::string side = fileAged(targetDir.path(), key(live) + ".kms.json", 72h);
  const std::string dead[] = {
      fileAged(targetDir.path(), key(live) + ".upload-Rm9tOY", 25h),
      fileAged(consoleDir.path(), key(*UUID::random()) + ".tmp-0123456789abcdef", 72h),
  };
  const std::string writing = fileAged(targetDir.path(), key(*UUID::random()) + ".upload-x1Y2z3", 1h);

  EXPECT_EQ(feature().runOrphanSweep(ctx()), 2);
  for (const auto& p : dead) EXPECT_FALSE(present(p)) << p;
  EXPECT_TRUE(present(artifact));
  EXPECT_TRUE(present(side));
  EXPECT_TRUE(present(writing));
}

TEST_F(OrphanSweep, AnUnreadableReferenceListRemovesNothing) {
  const std::string orphan = fileAged(targetDir.path(), key(*UUID::random()), 72h);
  exec("ALTER TABLE pitr_basebackups RENAME TO pitr_elsewhere");
  EXPECT_EQ(feature().runOrphanSweep(ctx()), 0);
  exec("ALTER TABLE pitr_elsewhere RENAME TO pitr_basebackups");
  EXPECT_TRUE(present(orphan));
}

}  // namespace
}  // namespace pellomar::api
