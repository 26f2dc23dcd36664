// The prune plan and run of one tenant over a migrated database: what is
// planned, what each failure on one artifact becomes, and the audit entry
// of every run; on a directory target and on an S3 target on the
// stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "internal/api/retention/retention_testing.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/s3_testing.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;
constexpr Duration kDay = 24h;

class Prune : public testing::RetentionTest {};

TEST_F(Prune, ThePlanTakesExpiredBlobsByDatabaseNameOldestFirst) {
  const UUID app = database("app", 7);
  const UUID held = database("held", 7, /*hold=*/true);
  const UUID forever = database("forever", 0);
  const UUID chunky = database("chunky", 7);
  const UUID again = database("again", 7);
  const UUID fixture = database("fixture", 7, false, /*fixture=*/true);
  const UUID appOld = backup(app, 30 * kDay), appOlder = backup(app, 40 * kDay);
  backup(app, 1 * kDay);
  const UUID againOld = backup(again, 20 * kDay);
  backup(again, 1 * kDay);
  for (const UUID& db : {held, forever, fixture}) {
    backup(db, 90 * kDay);
    backup(db, 60 * kDay);
  }
  backup(chunky, 30 * kDay, "chunked");
  backup(chunky, 1 * kDay);
  backup(again, 25 * kDay, "blob", /*pruned=*/true);
  // Another tenant's expired backups are never this tenant's.
  const UUID foreignTenant = seed_tenant();
  const UUID foreign = database("aaa", 7, false, false, &foreignTenant);
  backup(foreign, 30 * kDay, "blob", false, &foreignTenant);
  backup(foreign, 1 * kDay, "blob", false, &foreignTenant);

  auto plan = feature().buildRetentionPrunePlan(ctx(), tenant);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::vector<std::string> got;
  for (const auto& c : plan->Candidates) got.push_back(c.DatabaseName + " " + c.BackupID.str());
  EXPECT_EQ(got, (std::vector<std::string>{"again " + againOld.str(), "app " + appOlder.str(), "app " + appOld.str()}));
  EXPECT_EQ(plan->SkipChunked, 1);
  EXPECT_EQ(plan->SkipAlreadyPruned, 1);
}

// A member narrowed to some databases prunes only theirs: the artifacts of
// the others stay, and so do their rows.
TEST_F(Prune, AScopedRunTakesOnlyTheScopesDatabases) {
  const UUID mine = database("mine", 7), theirs = database("theirs", 7);
  const UUID own = backup(mine, 30 * kDay), other = backup(theirs, 30 * kDay);
  backup(mine, 1 * kDay);
  backup(theirs, 1 * kDay);
  const std::string a = artifactIn(targetDir, own), b = artifactIn(targetDir, other);
  const authifadapter::DatabaseScope scope{.Global = false, .IDs = {mine}, .Names = {"mine"}};

  auto res = feature().executeRetentionPrune(ctx(), admin.id, tenant, scope);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Pruned, 1);
  EXPECT_EQ(res->Skipped, 0);
  EXPECT_FALSE(present(a));
  EXPECT_TRUE(present(b));
  EXPECT_EQ(res->PrunedBackups, std::vector<std::string>{own.str()});
}

TEST_F(Prune, ARunRemovesFoundArtifactsMarksThemAndSaysWhatItSkipped) {
  const UUID app = database("app", 7);
  const UUID inTarget = backup(app, 40 * kDay), inConsoleDir = backup(app, 35 * kDay), nowhere = backup(app, 30 * kDay),
             linked = backup(app, 25 * kDay);
  backup(app, 20 * kDay, "chunked");
  backup(app, 22 * kDay, "blob", /*pruned=*/true);
  const UUID newest = backup(app, 1 * kDay);
  const std::string a = artifactIn(targetDir, inTarget), b = artifactIn(consoleDir, inConsoleDir);
  const std::string n = artifactIn(targetDir, newest);
  // An artifact encrypted at rest has its key beside it.
  test::writeFile(a + ".kms.json", "{}");
  test::writeFile(n + ".kms.json", "{}");
  // A link where an artifact should be is refused and left alone.
  test::writeFile(consoleDir / "precious", "keep");
  const std::string l = targetDir / storage::ObjectKey(tenant, linked);
  ASSERT_EQ(::symlink((consoleDir / "precious").c_str(), l.c_str()), 0);

  auto res = feature().executeRetentionPrune(ctx(), admin.id, tenant);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Pruned, 2);
  EXPECT_EQ(res->Skipped, 3);  // two with details, the chunked one without
  EXPECT_FALSE(present(a));
  EXPECT_FALSE(present(a + ".kms.json"));
  EXPECT_FALSE(present(b));
  EXPECT_TRUE(present(n));
  EXPECT_TRUE(present(n + ".kms.json"));
  EXPECT_TRUE(present(l));
  EXPECT_EQ(test::slurp(consoleDir / "precious"), "keep");
  EXPECT_TRUE(prunedRow(inTarget));
  EXPECT_TRUE(prunedRow(inConsoleDir));
  EXPECT_FALSE(prunedRow(nowhere));
  EXPECT_FALSE(prunedRow(linked));
  EXPECT_FALSE(prunedRow(newest));

  const auto entries = auditDetails("retention.prune");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0],
            nlohmann::json::parse(R"({"pruned":2,"pruned_ids":[")" + inTarget.str() + R"(",")" + inConsoleDir.str() +
                                  R"("],"skipped":3,"skipped_detail":[)"
                                  R"({"BackupID":")" +
                                  nowhere.str() +
                                  R"(","Database":"app","Reason":"artifact_not_in_active_target"},)"
                                  R"({"BackupID":")" +
                                  linked.str() + R"(","Database":"app","Reason":"remove_failed"}]})"));
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = 'retention.prune' "
                           "AND actor = $2",
                           tenant, admin.id),
            1);

  // The next run finds the pruned rows expired again: they were pruned,
  // not skipped, so only what it passes over itself counts.
  auto second = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Pruned, 0);
  EXPECT_EQ(second->Skipped, 3);
}

TEST_F(Prune, AFailedMarkLeavesTheRowStampedAndTheNextRunMarksIt) {
  const UUID app = database("app", 7);
  const UUID old = backup(app, 30 * kDay);
  backup(app, 1 * kDay);
  const std::string file = artifactIn(targetDir, old);
  feature().setMarkPruned([](const Context&, const UUID&, const std::vector<UUID>&, std::string_view) {
    return Status(Error("connection lost"));
  });
  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Pruned, 0);
  ASSERT_EQ(res->SkippedDetails.size(), 1u);
  EXPECT_EQ(res->SkippedDetails[0].Reason, "mark_failed");
  EXPECT_FALSE(present(file));
  EXPECT_FALSE(prunedRow(old));

  // The artifact went with the failed run: the row is not left reading as
  // a backup that is there.
  feature().setMarkPruned(nullptr);
  auto next = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->PrunedBackups, (std::vector<std::string>{old.str()}));
  EXPECT_TRUE(next->SkippedDetails.empty());
  EXPECT_TRUE(prunedRow(old));
}

// The console's database refuses the stamp that must come before any
// removal: nothing is removed, the run records what it did and fails, and
// the next run, with the database back, prunes as usual.
TEST_F(Prune, AStampTheDatabaseRefusesFailsTheRun) {
  const UUID app = database("app", 7);
  const UUID old = backup(app, 30 * kDay);
  backup(app, 1 * kDay);
  const std::string file = artifactIn(targetDir, old);
  exec(
      "CREATE FUNCTION refuse_prune_stamp() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'stamp refused'; END $$");
  exec(
      "CREATE TRIGGER refuse_prune_stamp BEFORE UPDATE OF prune_started_at ON backups FOR EACH ROW "
      "WHEN (NEW.prune_started_at IS NOT NULL) EXECUTE FUNCTION refuse_prune_stamp()");

  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("stamp refused"), std::string::npos) << res.error().message();
  EXPECT_TRUE(present(file));
  EXPECT_FALSE(prunedRow(old));
  const auto entries = auditDetails("retention.prune");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], nlohmann::json::parse(R"({"pruned":0,"pruned_ids":null,"skipped":1,"skipped_detail":[)"
                                              R"({"BackupID":")" +
                                              old.str() + R"(","Database":"app","Reason":"mark_failed"}]})"));

  exec("DROP TRIGGER refuse_prune_stamp ON backups");
  auto next = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->PrunedBackups, std::vector<std::string>{old.str()});
  EXPECT_FALSE(present(file));
}

// Rows an interrupted run stamped, with and without their artifact, in the
// plan and out of it (the database went on hold since), beside a row that
// was never stamped and whose artifact is merely not in the active target.
TEST_F(Prune, StampedRowsOfAnInterruptedRunAreMarkedWhenTheirArtifactIsGone) {
  const UUID app = database("app", 7), held = database("held", 7);
  const UUID gone = backup(app, 40 * kDay), there = backup(app, 35 * kDay), elsewhere = backup(app, 30 * kDay);
  const UUID appNewest = backup(app, 1 * kDay);
  const UUID heldGone = backup(held, 40 * kDay), heldThere = backup(held, 35 * kDay);
  backup(held, 1 * kDay);
  const std::string thereFile = artifactIn(targetDir, there), heldFile = artifactIn(targetDir, heldThere);
  artifactIn(targetDir, appNewest);
  for (const UUID& id : {gone, there, heldGone, heldThere}) {
    exec("UPDATE backups SET prune_started_at = now() - interval '1 hour' WHERE id = $1", id);
  }
  exec("UPDATE databases SET legal_hold = true WHERE id = $1", held);

  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->PrunedBackups, (std::vector<std::string>{gone.str(), there.str(), heldGone.str()}));
  ASSERT_EQ(res->SkippedDetails.size(), 1u);
  EXPECT_EQ(res->SkippedDetails[0].BackupID, elsewhere.str());
  EXPECT_EQ(res->SkippedDetails[0].Reason, "artifact_not_in_active_target");
  EXPECT_FALSE(present(thereFile));
  EXPECT_TRUE(present(heldFile));
  for (const UUID& id : {gone, there, heldGone}) EXPECT_TRUE(prunedRow(id)) << id.str();
  for (const UUID& id : {elsewhere, heldThere, appNewest}) EXPECT_FALSE(prunedRow(id)) << id.str();
  // No row is left stamped, so none is later taken for removed.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE tenant_id = $1 AND prune_started_at IS NOT NULL "
                           "AND pruned_at IS NULL",
                           tenant),
            0);
  const auto entries = auditDetails("retention.prune");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["pruned"], 3);
}

TEST_F(Prune, OneRowThatCannotBeMarkedFailsAloneAndKeepsItsPlaceAmongTheSkips) {
  const UUID app = database("app", 7);
  const UUID stuck = backup(app, 40 * kDay), nowhere = backup(app, 35 * kDay), fine = backup(app, 30 * kDay);
  backup(app, 1 * kDay);
  const std::string stuckFile = artifactIn(targetDir, stuck), fineFile = artifactIn(targetDir, fine);
  const auto& svc = core().svc();
  feature().setMarkPruned(
      [&](const Context& c, const UUID& t, const std::vector<UUID>& ids, std::string_view reason) -> Status {
        if (std::find(ids.begin(), ids.end(), stuck) != ids.end()) return Error("row locked");
        return svc.retention().MarkBackupsPruned(c, t, ids, reason);
      });
  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  feature().setMarkPruned(nullptr);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Pruned, 1);
  EXPECT_EQ(res->Skipped, 2);
  EXPECT_EQ(res->PrunedBackups, (std::vector<std::string>{fine.str()}));
  std::vector<std::string> skips;
  for (const auto& s : res->SkippedDetails) skips.push_back(s.BackupID + " " + s.Reason);
  EXPECT_EQ(skips,
            (std::vector<std::string>{stuck.str() + " mark_failed", nowhere.str() + " artifact_not_in_active_target"}));
  EXPECT_FALSE(present(stuckFile));
  EXPECT_FALSE(present(fineFile));
  EXPECT_FALSE(prunedRow(stuck));
  EXPECT_TRUE(prunedRow(fine));
  EXPECT_FALSE(prunedRow(nowhere));
}

TEST_F(Prune, ARunLargerThanOneMarkStatementMarksEveryRemovedRow) {
  const UUID app = database("app", 7);
  std::vector<std::string> expected;
  for (size_t i = 0; i < kPruneMarkBatch + 2; ++i) {
    const UUID id = backup(app, std::chrono::hours(24 * 400 - static_cast<int>(i)));
    artifactIn(targetDir, id);
    expected.push_back(id.str());
  }
  backup(app, 1 * kDay);
  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->PrunedBackups, expected);
  EXPECT_EQ(res->Skipped, 0);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE tenant_id = $1 AND pruned_at IS NOT NULL", tenant),
            static_cast<int64_t>(expected.size()));
}

TEST_F(Prune, WithoutAnyLocationTheArtifactCannotBeResolved) {
  exec("UPDATE storage_targets SET active = false WHERE tenant_id = $1", tenant);
  exec("DELETE FROM storage_locations WHERE tenant_id = $1", tenant);
  config::Config c = config();
  c.StorageBasePath = "";
  auto bare = makeCore(c);
  ASSERT_NE(bare, nullptr);
  RetentionRoutes routes(*bare, pitr::NewBasebackupStore(pool()));
  const UUID app = database("app", 7);
  backup(app, 30 * kDay);
  backup(app, 1 * kDay);
  auto res = routes.executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->SkippedDetails.size(), 1u);
  EXPECT_EQ(res->SkippedDetails[0].Reason, "resolve_failed");
}

TEST_F(Prune, ARunWithNothingToDoIsRecordedWithNullLists) {
  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(res.ok());
  const auto entries = auditDetails("retention.prune");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], nlohmann::json::parse(R"({"pruned":0,"pruned_ids":null,"skipped":0,"skipped_detail":null})"));
}

TEST_F(Prune, OnS3ALockedObjectStaysAndIsReportedAndAMissingOneIsNotRemoved) {
  test::S3StandIn s3;
  useS3(s3.endpoint(), s3.bucket());
  // The tenant never wrote to a directory.
  exec("DELETE FROM storage_locations WHERE tenant_id = $1", tenant);
  const UUID app = database("app", 7);
  const UUID locked = backup(app, 40 * kDay), plain = backup(app, 35 * kDay), gone = backup(app, 30 * kDay);
  backup(app, 1 * kDay);
  const auto cfg = storage::testing::standin_config(s3);
  storage::S3WriteOptions lock{"COMPLIANCE", core().clock().now() + 10 * kDay};
  for (const auto& [id, opts] :
       {std::pair{locked, &lock}, std::pair{plain, static_cast<storage::S3WriteOptions*>(nullptr)}}) {
    platform::io::StringReader in("artifact");
    ASSERT_TRUE(storage::S3Write(ctx(), cfg, storage::ObjectKey(tenant, id), in, -1, opts).ok());
  }
  // A copy in the console's directory goes with the object.
  const std::string copy = artifactIn(consoleDir, plain);

  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // An object the bucket never held was not removed by this run.
  EXPECT_EQ(res->PrunedBackups, (std::vector<std::string>{plain.str()}));
  ASSERT_EQ(res->SkippedDetails.size(), 2u);
  EXPECT_EQ(res->SkippedDetails[0].BackupID, locked.str());
  EXPECT_EQ(res->SkippedDetails[0].Reason, "object_locked");
  EXPECT_EQ(res->SkippedDetails[1].BackupID, gone.str());
  EXPECT_EQ(res->SkippedDetails[1].Reason, "artifact_not_in_active_target");
  EXPECT_TRUE(s3.object(storage::ObjectKey(tenant, locked)).has_value());
  EXPECT_FALSE(s3.object(storage::ObjectKey(tenant, plain)).has_value());
  EXPECT_FALSE(present(copy));
  EXPECT_FALSE(prunedRow(locked));
  EXPECT_FALSE(prunedRow(gone));
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE id = $1 AND prune_started_at IS NOT NULL", locked), 0);
  const auto worm = auditDetails("worm_lock_skipped");
  ASSERT_EQ(worm.size(), 1u);
  EXPECT_EQ(worm[0], (nlohmann::json{
                         {"database_id", app.str()}, {"backup_id", locked.str()}, {"reason", "prune_object_locked"}}));

  // Any other refusal is a failed removal, reported as such.
  exec("DELETE FROM backups WHERE id = $1", gone);
  s3.fail_next(5, 503, "SlowDown");
  auto failed = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(failed.ok());
  ASSERT_EQ(failed->SkippedDetails.size(), 1u);
  EXPECT_EQ(failed->SkippedDetails[0].Reason, "remove_failed");
  const auto after = auditDetails("worm_lock_skipped");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["reason"], "prune_remove_failed");
}

// Backups completed on the tenant's directory target, on a bucket of the
// S3 test server after the switch, and on a second directory after the
// next one: each prune removes them where they lie, every copy of them,
// and marks pruned only what it removed.
TEST_F(Prune, ArtifactsArePrunedWhereTheyLieAfterTheTargetMoved) {
  const UUID app = database("app", 7);
  backup(app, 1 * kDay);
  const auto& svc = core().svc();
  // What the completion check does once it found the artifact.
  const auto completed = [&](const UUID& id) {
    auto found = svc.storageTargets().ResolveBackupArtifact(ctx(), tenant, id, consoleDir.path());
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_TRUE(svc.storageTargets().RecordBackupLocation(ctx(), tenant, id, *found).ok());
  };
  const UUID firstOld = backup(app, 40 * kDay);
  const std::string firstFile = artifactIn(targetDir, firstOld);
  completed(firstOld);
  // From before the console recorded places.
  const UUID legacy = backup(app, 39 * kDay);
  const std::string legacyFile = artifactIn(targetDir, legacy);

  const storage::S3Config s3 = storage::testing::s3rver_config();
  ASSERT_TRUE(svc.storageTargets().SetS3StorageTarget(ctx(), tenant, s3).ok());
  const UUID bucketOld = backup(app, 30 * kDay);
  const auto write = [&](const UUID& id) {
    platform::io::StringReader in("artifact");
    ASSERT_TRUE(storage::S3Write(ctx(), s3, storage::ObjectKey(tenant, id), in, -1).ok());
  };
  write(bucketOld);
  completed(bucketOld);
  // Expired, but the bucket never held it and no place does.
  const UUID never = backup(app, 29 * kDay);
  const auto objectThere = [&](const UUID& id) {
    return storage::resolveS3Artifact(ctx(), storage::TargetSpec{"s3", "", s3, ""}, storage::ObjectKey(tenant, id))
        .ok();
  };

  auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->PrunedBackups, (std::vector<std::string>{firstOld.str(), legacy.str(), bucketOld.str()}));
  ASSERT_EQ(res->SkippedDetails.size(), 1u);
  EXPECT_EQ(res->SkippedDetails[0].BackupID, never.str());
  EXPECT_EQ(res->SkippedDetails[0].Reason, "artifact_not_in_active_target");
  EXPECT_FALSE(present(firstFile));
  EXPECT_FALSE(present(legacyFile));
  EXPECT_FALSE(objectThere(bucketOld));
  EXPECT_FALSE(prunedRow(never));

  // On to a second directory: what the bucket and the first directory
  // still hold goes from there, and a second copy in the console's
  // directory goes with it.
  const UUID bucketLater = backup(app, 28 * kDay);
  write(bucketLater);
  completed(bucketLater);
  test::TempDir second{"plm-retention-second"};
  auto saved = svc.storageTargets().SetStorageTarget(ctx(), tenant, "local", second.path());
  ASSERT_TRUE(saved.ok() && saved->Target) << (saved.ok() ? "preflight refused" : saved.error().message());
  const UUID secondOld = backup(app, 27 * kDay);
  const std::string secondFile = artifactIn(second, secondOld);
  completed(secondOld);
  const std::string copy = artifactIn(consoleDir, secondOld);
  const UUID kept = backup(app, 2 * kDay);
  const std::string keptFile = artifactIn(second, kept);
  completed(kept);

  auto next = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->PrunedBackups, (std::vector<std::string>{bucketLater.str(), secondOld.str()}));
  EXPECT_FALSE(objectThere(bucketLater));
  EXPECT_FALSE(present(secondFile));
  EXPECT_FALSE(present(copy));
  EXPECT_TRUE(present(keptFile));
  for (const UUID& id : {firstOld, legacy, bucketOld, bucketLater, secondOld}) EXPECT_TRUE(prunedRow(id)) << id.str();
  for (const UUID& id : {never, kept}) EXPECT_FALSE(prunedRow(id)) << id.str();
  const auto entries = auditDetails("retention.prune");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["pruned_ids"], (nlohmann::json{bucketLater.str(), secondOld.str()}));
}

// A directory target out of sight during a run (its root gone, or an empty
// mount point where the share should be): a row an earlier run stamped is
// not marked pruned, nothing is removed, and the run says why; once the
// target is back, the artifact goes and the row is marked.
TEST_F(Prune, AnUnmountedTargetMarksNothingPruned) {
  const struct {
    const char* name;
    bool rootGone;
  } cases[] = {{"root gone", true}, {"empty mount point", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM backups WHERE tenant_id = $1", tenant);
    const UUID app = database(std::string("app ") + c.name, 7);
    backup(app, 1 * kDay);
    const UUID stamped = backup(app, 40 * kDay), fresh = backup(app, 35 * kDay);
    const std::string stampedFile = artifactIn(targetDir, stamped), freshFile = artifactIn(targetDir, fresh);
    exec("UPDATE backups SET prune_started_at = now() - interval '1 hour' WHERE id = $1", stamped);
    const std::string root = targetDir.path(), aside = root + ".aside";
    const std::string tenantDir = root + "/" + tenant.str(), tenantAside = root + ".tenant";
    if (c.rootGone) {
      ASSERT_EQ(::rename(root.c_str(), aside.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(tenantDir.c_str(), tenantAside.c_str()), 0);
    }

    auto res = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->Pruned, 0);
    std::vector<std::string> skips;
    for (const auto& sk : res->SkippedDetails) skips.push_back(sk.BackupID + " " + sk.Reason);
    EXPECT_EQ(skips,
              (std::vector<std::string>{stamped.str() + " target_unreachable", fresh.str() + " target_unreachable"}));
    EXPECT_FALSE(prunedRow(stamped));
    EXPECT_FALSE(prunedRow(fresh));
    // The stamp stays for a run that can see the target.
    EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE id = $1 AND prune_started_at IS NOT NULL", stamped),
              1);

    if (c.rootGone) {
      ASSERT_EQ(::rename(aside.c_str(), root.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(tenantAside.c_str(), tenantDir.c_str()), 0);
    }
    EXPECT_TRUE(present(stampedFile));
    auto back = feature().executeRetentionPrune(ctx(), std::nullopt, tenant);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->PrunedBackups, (std::vector<std::string>{stamped.str(), fresh.str()}));
    EXPECT_FALSE(present(stampedFile));
    EXPECT_FALSE(present(freshFile));
  }
}

}  // namespace
}  // namespace pellomar::api
