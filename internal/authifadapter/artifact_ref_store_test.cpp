// The references of stored artifacts over a migrated database.
#include "internal/authifadapter/artifact_ref_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

// Seeds tenants, databases and backups in a test database and compares what the store reads back
// as sorted texts. The tests write their rows with plain SQL because the store itself has no
// writes.
class ArtifactRefs : public testing::IdentityDB {
 protected:
  ArtifactRefStore store() { return ArtifactRefStore(pool()); }
  UUID backup(const UUID& tenant, const UUID& database, const std::string& status, const char* path) {
    // "pruned" is a word of this helper, not a stored status: such a row is written as "success"
    // with pruned_at set. For the other statuses the CASE has no ELSE, so pruned_at is NULL.
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, created_at, storage_path, "
                                       "pruned_at) VALUES ($1, $2, $3, now(), $4, "
                                       "CASE WHEN $5 THEN now() END) RETURNING id",
                                       tenant, database, status == "pruned" ? "success" : status, std::string(path),
                                       status == "pruned");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  static std::vector<std::string> texts(const std::vector<BackupArtifactRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.TenantID.str() + " " + r.ID.str() + " " + r.StoragePath);
    // The store promises no order, so both sides of a comparison are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ArtifactRefs, ADatabaseListsAllItsBackupsAndTheSweepSeesEveryTenant) {
  // The tenants and databases are chosen so that each filter has a row to leave out: "other"
  // shares the tenant, and "far" shares the name "app" under the second tenant.
  const UUID t1 = seed_tenant(), t2 = seed_tenant();
  const UUID app = seed_database({.tenant = t1, .name = "app"});
  const UUID other = seed_database({.tenant = t1, .name = "other"});
  const UUID far = seed_database({.tenant = t2, .name = "app"});
  const UUID ok = backup(t1, app, "success", "x/a.backup");
  const UUID failed = backup(t1, app, "failed", "");
  const UUID pruned = backup(t1, app, "pruned", "");
  const UUID neighbour = backup(t1, other, "success", "");
  const UUID foreign = backup(t2, far, "pending", "");

  auto refs = store().ListBackupArtifactRefsForDatabase(ctx(), t1, app);
  ASSERT_TRUE(refs.ok()) << refs.error().message();
  EXPECT_EQ(texts(*refs), texts({{t1, ok, "x/a.backup"}, {t1, failed, ""}, {t1, pruned, ""}}));
  // The database exists but belongs to t1, so asking for it as t2 succeeds with an empty list.
  auto wrongTenant = store().ListBackupArtifactRefsForDatabase(ctx(), t2, app);
  ASSERT_TRUE(wrongTenant.ok());
  EXPECT_TRUE(wrongTenant->empty());

  auto all = store().ListAllBackupArtifactRefs(ctx());
  ASSERT_TRUE(all.ok()) << all.error().message();
  // The sweep returns all five rows, whatever their tenant, database or status.
  EXPECT_EQ(
      texts(*all),
      texts({{t1, ok, "x/a.backup"}, {t1, failed, ""}, {t1, pruned, ""}, {t1, neighbour, ""}, {t2, foreign, ""}}));
}

TEST_F(ArtifactRefs, BaseBackupsTargetPathsAndTenants) {
  const UUID t1 = seed_tenant(), t2 = seed_tenant(), t3 = seed_tenant();
  const UUID app = seed_database({.tenant = t1, .name = "app"});
  auto base = pool().query_value<UUID>(
      ctx(), "INSERT INTO pitr_basebackups (tenant_id, database_id, status) VALUES ($1, $2, 'uploaded') RETURNING id",
      t1, app);
  ASSERT_TRUE(base.ok()) << base.error().message();
  auto refs = store().ListPITRBasebackupRefs(ctx());
  ASSERT_TRUE(refs.ok()) << refs.error().message();
  // The empty path comes from the constant in the query, not from a column.
  EXPECT_EQ(texts(*refs), texts({{t1, *base, ""}}));

  // Active directory targets count with their tenants; an inactive one
  // and an S3 target do not count.
  const struct {
    UUID tenant;
    const char* kind;
    const char* path;
    // The first two targets share one path under different tenants, and both must be listed, since
    // the path alone does not identify a target. The third is left out by its active flag.
    bool active;
  } targets[] = {{t1, "local", "/srv/a", true}, {t2, "mounted", "/srv/a", true}, {t3, "local", "/srv/old", false}};
  for (const auto& t : targets) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "INSERT INTO storage_targets (tenant_id, kind, path, active, config) "
                                 "VALUES ($1, $2, $3, $4, '{}')",
                                 t.tenant, t.kind, t.path, t.active)
                    .ok());
  }
  auto listed = store().ListActiveFileTargets(ctx());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& t : *listed) got.emplace(t.TenantID.str(), t.Path);
  // Comparing whole sets also fails on a target too many, not just on a missing one.
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{t1.str(), "/srv/a"}, {t2.str(), "/srv/a"}}));

  auto tenants = store().ListTenantIDs(ctx());
  ASSERT_TRUE(tenants.ok());
  // Looks for the three ids instead of comparing the lists, so further tenants in the database
  // would do no harm.
  for (const UUID& t : {t1, t2, t3}) EXPECT_NE(std::find(tenants->begin(), tenants->end(), t), tenants->end());
}

}  // namespace
}  // namespace pellomar::authifadapter
