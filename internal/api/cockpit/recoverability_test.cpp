// The recoverability page through the console's route table over a
// migrated database: order, PITR evidence, the locale's decimals, the
// automatic-drill schedule, the controls by permission, fixtures.
#include <gtest/gtest.h>

#include "internal/api/cockpit/cockpit_testing.hpp"

namespace pellomar::api {
namespace {

using authifadapter::testing::SeededUser;
using platform::id::UUID;
using testing::Browser;
using testing::has;

// Shared setup for the recoverability page tests. Databases go into the admin's tenant, while
// routes_, admin, seed and exec come from the base fixture.
class RecoverabilityPage : public testing::CockpitTest {
 protected:
  UUID database(const std::string& name, bool fixture = false) {
    return seed_database({.tenant = admin.tenant, .name = name, .is_fixture = fixture});
  }
  // Signs in a fresh browser on each call, so no cookie or locale carries over between loads. A
  // status other than 200 is reported but not fatal: the body still comes back, and the caller's
  // own checks run on it.
  std::string page(const SeededUser& u, const std::string& query = "") {
    Browser b = signedIn(routes_, u);
    auto a = b.get("/admin/recoverability" + query);
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
};

TEST_F(RecoverabilityPage, RanksWorstFirstAndShowsPITRAndDrillEvidence) {
  const UUID fresh = database("fresh");
  const UUID failed = database("failed");
  database("untested");
  const UUID pitr = database("pitr");
  database("fixture", true);
  // Both databases get a successful backup and differ only in the result of the restore test, so
  // their order can't come from the backup. The CTE hands the generated backup id to the restore
  // test in the same statement.
  for (const auto& [db, ok] : {std::pair{fresh, true}, std::pair{failed, false}}) {
    exec(
        "WITH b AS (INSERT INTO backups (database_id, tenant_id, status, completed_at) "
        "VALUES ($1, $2, 'success', now()) RETURNING id) "
        "INSERT INTO restore_tests (id, tenant_id, backup_id, success, tested_at) "
        "SELECT gen_random_uuid(), $2, id, $3, now() - interval '1 hour' FROM b",
        db, admin.tenant, ok);
  }
  // 12345 ms must appear as 12,3 s on the German page and as 12.3 s with lang=en.
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, rto_ms, started_at) "
      "VALUES (gen_random_uuid(), $1, 'fresh', 'success', true, 12345, now())",
      admin.tenant);
  // The fixed id lets the job link be matched in full further down.
  exec(
      "INSERT INTO pitr_jobs (id, tenant_id, database_id, database_name, target_time, dry_run, status) "
      "VALUES ('11111111-2222-4333-8444-555555555555', $1, $2, 'pitr', now(), false, 'success')",
      admin.tenant, pitr);
  // The schedule is switched on without a last run, which is the case where the page has to call
  // the drill due now.
  exec("UPDATE databases SET auto_drill_enabled = true, auto_drill_interval_days = 3 WHERE id = $1", pitr);

  const std::string body = page(admin);
  // The angle brackets tie each match to element text, so the same word in a link or attribute
  // doesn't count.
  const size_t u = body.find(">untested<"), f = body.find(">failed<"), p = body.find(">pitr<"),
               fr = body.find(">fresh<");
  // A missing name gives npos, the largest size_t, which must not be taken for a position. For
  // fresh only its presence is checked, not its rank.
  ASSERT_NE(u, std::string::npos);
  ASSERT_NE(fr, std::string::npos);
  EXPECT_LT(u, f);
  EXPECT_LT(f, p);  // PITR evidence counts as a fresh passed test
  EXPECT_FALSE(has(body, ">fixture<"));
  EXPECT_TRUE(has(body, "RTO 12,3 s"));
  EXPECT_TRUE(has(body, "/admin/jobs/11111111-2222-4333-8444-555555555555?type=PITR-Restore"));
  EXPECT_TRUE(has(body, "in wenigen Sekunden"));  // on, never run: due now
  // One proof button: the drill run's, not the PITR job's.
  size_t proofs = 0;
  // The search resumes one character after the last hit, otherwise it would find the same button
  // forever.
  for (size_t at = body.find("proof.pdf"); at != std::string::npos; at = body.find("proof.pdf", at + 1)) ++proofs;
  EXPECT_EQ(proofs, 1u);
  EXPECT_TRUE(has(body, "/admin/databases/auto-drill"));

  EXPECT_TRUE(has(page(admin, "?lang=en"), "RTO 12.3 s"));
}

// At first only a fixture database exists, so the empty text must still show. Then a real database
// with a backup is added, so that the missing drill and job controls follow from the auditor's
// role and not from an empty list.
TEST_F(RecoverabilityPage, ControlsFollowPermissionsAndFixturesLeaveTheEmptyState) {
  database("fixture", true);
  const SeededUser auditor = seed("auditor@example.com", "auditor");
  const std::string empty = page(auditor);
  EXPECT_TRUE(has(empty, "Keine Datenbanken registriert."));

  const UUID app = database("app");
  exec(
      "INSERT INTO backups (database_id, tenant_id, status, completed_at, storage_path) "
      "VALUES ($1, $2, 'success', now(), 'missing/app.dump')",
      app, admin.tenant);
  const std::string viewer = page(auditor);
  EXPECT_FALSE(has(viewer, "/admin/databases/auto-drill"));
  EXPECT_FALSE(has(viewer, "/admin/jobs/trigger"));
}

}  // namespace
}  // namespace pellomar::api
