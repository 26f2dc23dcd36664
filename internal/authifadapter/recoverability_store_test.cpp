// The recoverability evidence over a migrated database: PITR restores and
// base backups standing in, drills still running, fixtures, and the
// priority that ranks the page.
#include "internal/authifadapter/recoverability_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Checks that the rank follows the restore test and its age, whatever the drill says. The second
// value returned is the time of that test, or the zero TimePoint when there is none.
TEST(RecoverabilityPriority, RanksByTheRestoreTestAlone) {
  // A fixed instant 400 days after the epoch takes the place of the clock, so the 7 day limit can
  // be hit to the second and real test times can't be mistaken for the zero TimePoint.
  const TimePoint now = TimePoint{} + hours(24 * 400);
  const TimePoint week = now - hours(24 * 7);
  struct Case {
    const char* name;
    RecoverabilityRow row;
    int priority;
    TimePoint at;
  };
  // The limit is inclusive: a pass exactly 7 days old still ranks 3, and one second more drops it
  // to 2. A comparison that treats equality as too old would fail the fourth case.
  const Case cases[] = {
      {"no test, a passed drill", {.HasDrill = true, .DrillOK = true}, 0, TimePoint{}},
      {"failed", {.HasRestoreTest = true, .RestoreTestAt = now - hours(1)}, 1, now - hours(1)},
      {"passed 7 days and a second ago",
       {.HasRestoreTest = true, .RestoreTestAt = week - seconds(1), .RestoreSuccess = true},
       2,
       week - seconds(1)},
      {"passed exactly 7 days ago", {.HasRestoreTest = true, .RestoreTestAt = week, .RestoreSuccess = true}, 3, week},
      {"passed an hour ago",
       {.HasRestoreTest = true, .RestoreTestAt = now - hours(1), .RestoreSuccess = true},
       3,
       now - hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, at] = recoverabilityPriority(c.row, now);
    EXPECT_EQ(p, c.priority);
    EXPECT_EQ(at, c.at);
  }
}

class Recoverability : public testing::AgentDB {
 protected:
  RecoverabilityStore store() { return RecoverabilityStore(pool()); }
  UUID db(const std::string& name, bool fixture = false) {
    return seed_database({.tenant = tenant, .name = name, .is_fixture = fixture});
  }
  // Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, so the calling
  // test runs on with the failure recorded.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // The statement must return one UUID, hence the RETURNING clause in the callers. EXPECT is used
  // since ASSERT can't appear in a function with a result; a failed insert yields the zero UUID.
  template <class... A>
  UUID insert(std::string_view sql, const A&... args) {
    auto id = pool().query_value<UUID>(ctx(), sql, args...);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // A PITR restore job updated `ago` before now.
  UUID pitrJob(const UUID& database, const std::string& status, bool dryRun, const std::string& ago) {
    // The age is text such as "2 hours" that PostgreSQL casts to an interval, so it counts back
    // from the database's clock. $3 is the dry run flag and $4 the status, the reverse of the
    // helper's parameters.
    return insert(
        "INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, dry_run, status, updated_at) "
        "VALUES ($1, $2, 'x', now(), $3, $4, now() - $5::interval) RETURNING id",
        tenant, database, dryRun, status, ago);
  }
  // A failed read gives an empty list but also records a failure, so a test that expects no rows
  // can't pass by accident.
  std::vector<RecoverabilityRow> rows() {
    auto r = store().GetRecoverabilityRows(ctx(), tenant);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<RecoverabilityRow>{};
  }
  // The result points into the caller's vector, which has to outlive it unchanged; nullptr means
  // no row has that name.
  static const RecoverabilityRow* named(const std::vector<RecoverabilityRow>& rows, const std::string& name) {
    for (const RecoverabilityRow& r : rows) {
      if (r.DatabaseName == name) return &r;
    }
    return nullptr;
  }
};

TEST_F(Recoverability, PITRJobsAndBaseBackupsStandInForMissingEvidence) {
  const UUID pitr = db("pitr_only");
  const UUID job = pitrJob(pitr, "success", false, "2 hours");
  // The real restore is 5 hours old and the dry run 1 hour old. Neither a restore test nor a drill
  // is expected below, so the older success must not show through the newer dry run.
  const UUID dry = db("dry_run_newest");
  pitrJob(dry, "success", false, "5 hours");
  pitrJob(dry, "success", true, "1 hour");
  const UUID bb = db("basebackup_only");
  // The failed upload inserted next has 1 byte and no completion time, so the expected size of
  // 4096 tells which of the two was taken.
  const UUID base = insert(
      "INSERT INTO pitr_basebackups (tenant_id, database_id, status, bytes_uploaded, completed_at) "
      "VALUES ($1, $2, 'uploaded', 4096, now() - interval '3 hours') RETURNING id",
      tenant, bb);
  exec("INSERT INTO pitr_basebackups (tenant_id, database_id, status, bytes_uploaded) VALUES ($1, $2, 'failed', 1)",
       tenant, bb);
  db("fixture", true);

  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].DatabaseName, "basebackup_only");

  const RecoverabilityRow& p = *named(all, "pitr_only");
  // One successful PITR job serves as restore test and as drill, which is why both carry the same
  // time. No drill run exists, so the drill id stays zero and the job's id is reported instead;
  // duration and size stay empty.
  EXPECT_TRUE(p.HasRestoreTest && p.RestoreSuccess);
  EXPECT_TRUE(p.HasDrill && p.DrillOK);
  EXPECT_EQ(p.RestoreTestAt, p.DrillAt);
  EXPECT_EQ(p.DrillID, UUID());
  EXPECT_EQ(p.DrillPITRJobID, job);
  EXPECT_EQ(p.DrillRTO, "");
  EXPECT_EQ(p.DrillSize, "");
  EXPECT_FALSE(p.HasBackup);

  const RecoverabilityRow& d = *named(all, "dry_run_newest");
  EXPECT_FALSE(d.HasRestoreTest);
  EXPECT_FALSE(d.HasDrill);

  const RecoverabilityRow& b = *named(all, "basebackup_only");
  EXPECT_TRUE(b.HasBackup);
  EXPECT_EQ(b.BackupID, base);
  EXPECT_EQ(b.BackupSize, 4096);
  EXPECT_FALSE(b.AutoDrillEnabled);
  EXPECT_EQ(b.AutoDrillInterval, 7);
}

// Gives one database both kinds of evidence, with the PITR side always the newer: its base backup
// is from now and its job 10 minutes old. The older rows of its own must still win, even the
// restore test that failed.
TEST_F(Recoverability, NewestFinishedDrillAndOwnEvidenceWinOverPITR) {
  const UUID app = db("app");
  const UUID backup = insert(
      "INSERT INTO backups (database_id, tenant_id, status, size_bytes, completed_at) "
      "VALUES ($1, $2, 'success', 2048, now() - interval '1 hour') RETURNING id",
      app, tenant);
  exec(
      "INSERT INTO pitr_basebackups (tenant_id, database_id, status, bytes_uploaded, completed_at) "
      "VALUES ($1, $2, 'uploaded', 1, now())",
      tenant, app);
  exec(
      "INSERT INTO restore_tests (id, tenant_id, backup_id, success, error, tested_at) "
      "VALUES (gen_random_uuid(), $1, $2, false, 'checksum', now() - interval '3 hours')",
      tenant, backup);
  const UUID finished = insert(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, rto_ms, db_size_bytes, started_at) "
      "VALUES (gen_random_uuid(), $1, 'app', 'success', true, 12345, 1572864, now() - interval '2 hours') "
      "RETURNING drill_id",
      tenant);
  // This run started after the finished one but has no outcome yet, so it must not replace the
  // drill from 2 hours ago.
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at) "
      "VALUES (gen_random_uuid(), $1, 'app', 'running', now())",
      tenant);
  pitrJob(app, "success", false, "10 minutes");
  exec(
      "UPDATE databases SET auto_drill_enabled = true, auto_drill_interval_days = 3, "
      "last_auto_drill_at = now() - interval '1 day' WHERE id = $1",
      app);

  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const RecoverabilityRow& r = all[0];
  EXPECT_TRUE(r.HasRestoreTest);
  EXPECT_FALSE(r.RestoreSuccess);
  EXPECT_EQ(r.RestoreError, "checksum");
  EXPECT_EQ(r.DrillID, finished);
  EXPECT_FALSE(r.DrillPITRJobID);
  // 12345 ms is 12.345 s, shown with one decimal and a comma; 1572864 bytes divided by 1048576 is
  // 1.5 MiB.
  EXPECT_EQ(r.DrillRTO, "12,3 s");
  EXPECT_EQ(r.DrillSize, "1,5 MiB");
  EXPECT_EQ(r.BackupID, backup);
  EXPECT_EQ(r.BackupSize, 2048);
  EXPECT_TRUE(r.AutoDrillEnabled);
  EXPECT_EQ(r.AutoDrillInterval, 3);
  EXPECT_TRUE(r.LastAutoDrillAt);
}

TEST_F(Recoverability, ATenantWithOnlyFixturesHasNoRows) {
  db("fixture", true);
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace pellomar::authifadapter
