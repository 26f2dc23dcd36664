// The alert evaluators' reads over a migrated database: every job source
// with rows just after, at and before its window's start and a row of
// another tenant; silent agents around their bound; what the overdue rule
// and the object-lock rule read.
#include "internal/authifadapter/alert_eval_store.hpp"

#include <gtest/gtest.h>

#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using namespace std::chrono_literals;

// Seeds two tenants that each own a database called "orders". With equal names, a row leaking from
// the other tenant shows up in the row counts and ids, not in the name.
class AlertEval : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so this check is what stops
    // the seeding from running on a database that was not set up.
    if (HasFatalFailure()) return;
    tenant_ = seed_tenant();
    other_ = seed_tenant({.email = "other@example.test"});
    db_ = seed_database({.tenant = tenant_, .name = "orders"});
    otherDB_ = seed_database({.tenant = other_, .name = "orders"});
  }
  AlertEvalStore store() { return AlertEvalStore(pool()); }
  // Runs one statement and fails the test with its SQL and the database's message. ASSERT_TRUE
  // needs a function returning void and leaves only this helper, so the calling test goes on after
  // a failed statement.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }

  // A fixed instant in place of the current time, so the expected rows do not depend on when the
  // test runs. The tests use it as window start or bound and place rows around it by offsets.
  const TimePoint since_ = *platform::text::parse_rfc3339("2026-03-01T12:00:00Z");
  UUID tenant_, other_, db_, otherDB_;
};

// For each source five jobs are inserted and exactly one may come back; the other four each break
// a single condition of the statement: the time twice, the tenant once and the status once.
TEST_F(AlertEval, EveryJobSourceReadsItsStatusStrictlyAfterTheWindowStart) {
  // Each statement inserts one job of tenant $1 (database $4) with status
  // $3 whose time column is $2 and whose name is "n-" and that time.
  struct Case {
    alertJobSource source;
    const char* status;
    const char* insert;
  };
  // The inserts are built so that reading a wrong column shows. A timed-out restore has 'source'
  // as database_name and the expected name as target_name; the failed one has them the other way
  // round. A backup starts one minute before it completes: the "inside" run starts at 11:59:01 and
  // completes at 12:00:01, so filtering by start time would lose it.
  const Case cases[] = {
      {alertJobSource::BackupRequestFailed, "failed",
       "INSERT INTO backup_requests (tenant_id, database_name, status, completed_at) VALUES ($1, $5, $3, $2)"},
      {alertJobSource::BackupRequestTimedOut, "timed_out",
       "INSERT INTO backup_requests (tenant_id, database_name, status, completed_at) VALUES ($1, $5, $3, $2)"},
      {alertJobSource::DrillFailed, "failed",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, completed_at) "
       "VALUES (gen_random_uuid(), $1, $5, $3, $2)"},
      {alertJobSource::DrillTimedOut, "timed_out",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, completed_at) "
       "VALUES (gen_random_uuid(), $1, $5, $3, $2)"},
      {alertJobSource::PITRFailed, "failed",
       "INSERT INTO pitr_jobs (tenant_id, database_name, target_time, status, updated_at) VALUES ($1, $5, $2, $3, $2)"},
      {alertJobSource::PITRTimedOut, "timed_out",
       "INSERT INTO pitr_jobs (tenant_id, database_name, target_time, status, updated_at) VALUES ($1, $5, $2, $3, $2)"},
      {alertJobSource::MySQLPITRFailed, "failed",
       "INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_name, target_time, status, updated_at) "
       "VALUES ($1, $5, $2, $3, $2)"},
      {alertJobSource::MySQLPITRTimedOut, "timed_out",
       "INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_name, target_time, status, updated_at) "
       "VALUES ($1, $5, $2, $3, $2)"},
      {alertJobSource::RestoreToDBFailed, "failed",
       "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, completed_at) "
       "VALUES ($1, $5, 'target', $3, $2)"},
      {alertJobSource::RestoreToDBTimedOut, "timed_out",
       "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, completed_at) "
       "VALUES ($1, 'source', $5, $3, $2)"},
      {alertJobSource::BackupRunFailed, "failed",
       "INSERT INTO backups (tenant_id, database_id, status, started_at, completed_at, storage_path) "
       "VALUES ($1, $4, $3, $2::timestamptz - interval '1 minute', $2, $5)"},
      {alertJobSource::BasebackupFailed, "failed",
       "INSERT INTO pitr_basebackups (tenant_id, database_id, status, completed_at, error_message) "
       "VALUES ($1, $4, $3, $2, $5)"},
      {alertJobSource::BasebackupTimedOut, "timed_out",
       "INSERT INTO pitr_basebackups (tenant_id, database_id, status, completed_at, error_message) "
       "VALUES ($1, $4, $3, $2, $5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    // With the window starting at 12:00:00 these are 12:00:01, 12:00:00 and 11:59:59. The middle
    // one separates a strict comparison from one that includes the bound.
    const std::pair<TimePoint, const char*> rows[] = {{since_ + 1s, "inside"}, {since_, "at"}, {since_ - 1s, "before"}};
    for (const auto& [at, name] : rows) exec(c.insert, tenant_, at, std::string(c.status), db_, std::string(name));
    // Its time and status both match, so only the tenant condition can keep it out.
    exec(c.insert, other_, since_ + 1s, std::string(c.status), otherDB_, std::string("other"));
    // A job of another state in the window is never listed.
    exec(c.insert, tenant_, since_ + 2s, std::string("cancelled"), db_, std::string("cancelled"));

    auto got = store().jobsSince(ctx(), c.source, tenant_, since_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].At, since_ + 1s);
    // The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ((*got)[0].ID.size(), 36u);
    // Backups and base backups are named by their database.
    const bool byDatabase = c.source == alertJobSource::BackupRunFailed ||
                            c.source == alertJobSource::BasebackupFailed ||
                            c.source == alertJobSource::BasebackupTimedOut;
    EXPECT_EQ((*got)[0].Name, byDatabase ? "orders" : "inside");
    // Clears the tables for both tenants so that the next source starts without rows of this one;
    // failed and timed-out sources share tables.
    for (const char* table : {"backup_requests", "drill_runs", "pitr_jobs", "mysql_pitr_restore_jobs",
                              "restore_to_db_jobs", "backups", "pitr_basebackups"}) {
      exec(std::string("DELETE FROM ") + table);
    }
  }
}

// Of the six agents of this tenant two qualify, and they must come longest silent first:
// "a-hostname", seen at 10:00:00, before "a-before", seen at 11:59:59.
TEST_F(AlertEval, SilentAgentsAreActiveOnesSeenBeforeTheBound) {
  const TimePoint bound = since_;
  // An empty `seen` is stored as a NULL last_seen_at, an agent that never reported. An empty
  // `display` is stored as NULL by the insert, so the name has to come from `host`.
  struct Row {
    const char* id;
    std::optional<TimePoint> seen;
    const char* lifecycle;
    const char* display;
    const char* host;
  };
  // Four rows fail on one condition each: "a-at" equals the bound, "a-after" lies past it,
  // "a-never" has no time, and "a-retired" was seen an hour before the bound but is not active.
  const Row rows[] = {
      {"a-before", bound - 1s, "active", "Eins", "host-1"},      {"a-at", bound, "active", "", "host-2"},
      {"a-after", bound + 1s, "active", "", "host-3"},           {"a-never", std::nullopt, "active", "", "host-4"},
      {"a-retired", bound - 1h, "decommissioned", "", "host-5"}, {"a-hostname", bound - 2h, "active", "", "host-6"},
  };
  for (const Row& r : rows) {
    exec(
        "INSERT INTO agents (id, tenant_id, hostname, display_name, last_seen_at, lifecycle_status) "
        "VALUES ($1::text, $2, $3::text, NULLIF($4::text, ''), $5, $6::text)",
        std::string(r.id), tenant_, std::string(r.host), std::string(r.display), r.seen, std::string(r.lifecycle));
  }
  // Seen at 11:00:00, well before the bound, but registered to the other tenant.
  exec("INSERT INTO agents (id, tenant_id, hostname, last_seen_at) VALUES ('o-1', $1, 'x', $2)", other_, bound - 1h);
  auto got = store().silentAgents(ctx(), tenant_, bound);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "a-hostname");
  EXPECT_EQ((*got)[0].Name, "host-6");
  EXPECT_EQ((*got)[1].ID, "a-before");
  EXPECT_EQ((*got)[1].Name, "Eins");
  EXPECT_EQ((*got)[1].LastSeenAt, bound - 1s);
}

// Compares a database that has every optional input with one that has none, and checks that a
// database which is not active is left out.
TEST_F(AlertEval, OverdueCandidatesCarryTargetIntervalHourAndNewestSuccess) {
  exec("INSERT INTO agents (id, tenant_id, hostname, backup_interval_seconds) VALUES ('ag', $1, 'h', 3600)", tenant_);
  exec("UPDATE databases SET agent_id = 'ag', backup_schedule_hour = 3 WHERE id = $1", db_);
  exec("INSERT INTO compliance_targets (tenant_id, database_id, rpo_hours, rto_minutes) VALUES ($1, $2, 4, 60)",
       tenant_, db_);
  // The newest success is at 10:00 and the older one at 07:00. The failed run at 11:00 is later
  // than both and must not count as the last success.
  for (const auto& [status, at] :
       {std::pair{"success", since_ - 2h}, std::pair{"success", since_ - 5h}, std::pair{"failed", since_ - 1h}}) {
    exec("INSERT INTO backups (tenant_id, database_id, status, completed_at) VALUES ($1, $2, $3::text, $4)", tenant_,
         db_, std::string(status), at);
  }
  // A fixture database is listed with its flag set, not filtered out; it has no agent, target,
  // hour or backup, so it also covers the empty optionals. By name it sorts before "orders".
  seed_database({.tenant = tenant_, .name = "fixture", .is_fixture = true});
  seed_database({.tenant = tenant_, .name = "paused", .lifecycle = "paused"});
  auto got = store().overdueCandidates(ctx(), tenant_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const overdueCandidateRow& f = (*got)[0];
  EXPECT_EQ(f.Name, "fixture");
  EXPECT_TRUE(f.IsFixture);
  // An optional counts as true when it holds a value, even 0, so this one check fails if any of
  // the four is set.
  EXPECT_FALSE(f.RPOHours || f.IntervalSeconds || f.ScheduleHour || f.LastSuccessAt);
  const overdueCandidateRow& o = (*got)[1];
  EXPECT_EQ(o.ID, db_.str());
  // An empty optional never equals a plain value, so these comparisons also prove that the fields
  // are set.
  EXPECT_EQ(o.RPOHours, 4);
  EXPECT_EQ(o.IntervalSeconds, 3600);
  EXPECT_EQ(o.ScheduleHour, 3);
  EXPECT_EQ(o.LastSuccessAt, since_ - 2h);
  EXPECT_FALSE(o.IsFixture);
}

// The order of the steps matters: the same call is made before and after the locked target is
// inserted, so the target alone explains the change from no row to one. The second half reads
// audit entries, which do not depend on that target.
TEST_F(AlertEval, ObjectLockConflictsNeedALockedActiveS3Target) {
  exec("UPDATE databases SET retention_days = 0 WHERE id = $1", db_);
  // With 30 retention days this database is no conflict, so it must stay out even once the target
  // is locked.
  const UUID kept = seed_database({.tenant = tenant_, .name = "kept"});
  exec("UPDATE databases SET retention_days = 30 WHERE id = $1", kept);
  auto none = store().wormLockDatabases(ctx(), tenant_);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty()) << "no S3 target with object lock";
  exec(
      "INSERT INTO storage_targets (tenant_id, kind, active, config, s3_object_lock_enabled) "
      "VALUES ($1, 's3', true, '{}', true)",
      tenant_);
  auto got = store().wormLockDatabases(ctx(), tenant_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, db_.str());

  struct Entry {
    std::string details;
    TimePoint at;
  };
  // Three of the five are expected, in time order: "b-inside" at 12:00:01, "b-removal" at 12:00:02
  // and the one without a backup id at 12:00:03. "b-at" lies exactly on the window start, and
  // "b-other-reason" is inside the window but its reason is not one of the two read.
  const Entry entries[] = {
      {R"({"database_id":"d1","backup_id":"b-inside","reason":"prune_object_locked"})", since_ + 1s},
      {R"({"database_id":"d1","backup_id":"b-removal","reason":"prune_remove_failed"})", since_ + 2s},
      {R"({"database_id":"d1","backup_id":"b-at","reason":"prune_object_locked"})", since_},
      {R"({"database_id":"d1","backup_id":"b-other-reason","reason":"retention_zero"})", since_ + 1s},
      {R"({"database_id":"d1","reason":"prune_object_locked"})", since_ + 3s},
  };
  for (const Entry& e : entries) {
    exec(
        "INSERT INTO audit_log (tenant_id, action, details, created_at) VALUES ($1, 'worm_lock_skipped', "
        "$2::jsonb, $3)",
        tenant_, e.details, e.at);
  }
  // Time, action and reason all match here, so only the tenant condition excludes this entry.
  exec(
      "INSERT INTO audit_log (tenant_id, action, details, created_at) VALUES ($1, 'worm_lock_skipped', "
      "'{\"backup_id\":\"x\",\"reason\":\"prune_object_locked\"}', $2)",
      other_, since_ + 1s);
  auto skips = store().wormPruneSkips(ctx(), tenant_, since_);
  ASSERT_TRUE(skips.ok()) << skips.error().message();
  ASSERT_EQ(skips->size(), 3u);
  EXPECT_EQ((*skips)[0].BackupID, "b-inside");
  EXPECT_EQ((*skips)[1].Reason, "prune_remove_failed");
  EXPECT_EQ((*skips)[2].BackupID, "") << "an entry without a backup id is read; the rule skips it";
  EXPECT_EQ((*skips)[2].DatabaseID, "d1");
}

}  // namespace
}  // namespace pellomar::authifadapter
