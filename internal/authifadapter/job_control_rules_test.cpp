// Cancel, pause, resume and retry over a migrated database: which job types
// and statuses each accepts, and what it writes.
#include <gtest/gtest.h>

#include <map>

#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_store_testing.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {
namespace {

struct JobTable {
  const char* table;
  const char* id;
};
// Keyed by the job type names the store takes. The id column is not the same everywhere: a
// Backup-Now is found by request_id and a Drill by drill_id. Lookups use at(), which throws on a
// type not listed here.
const std::map<std::string, JobTable> kTables = {
    {"Backup", {"backups", "id"}},
    {"Backup-Now", {"backup_requests", "request_id"}},
    {"Drill", {"drill_runs", "drill_id"}},
    {"Basebackup", {"pitr_basebackups", "id"}},
    {"PITR-Restore", {"pitr_jobs", "id"}},
    {"MySQL-PITR", {"mysql_pitr_restore_jobs", "id"}},
    {"Restore-to-DB", {"restore_to_db_jobs", "id"}},
};

class JobControlRules : public testing::JobsDB {
 protected:
  JobControlStore store() { return JobControlStore(pool()); }

  // A job of `type` in `status`, of a database of its own named `db`.
  UUID job(const std::string& type, const std::string& status, const std::string& db) {
    // A database row is seeded whatever the type, also where the job is given only the name, so
    // that a retry can find it. Tests that need a job without a database call drill() or
    // backupRequest() directly.
    const UUID dbID = database(db);
    if (type == "Backup") {
      // completed_at is not set, so even a seeded "success" reads "success|false" in jobState.
      return returning<UUID>("INSERT INTO backups (database_id, tenant_id, status) VALUES ($1, $2, $3) RETURNING id",
                             dbID, tenant, status);
    }
    if (type == "Backup-Now") return backupRequest(db, status);
    if (type == "Drill") return drill(db, status);
    if (type == "Basebackup") {
      return returning<UUID>(
          "INSERT INTO pitr_basebackups (tenant_id, database_id, status) VALUES ($1, $2, $3) RETURNING id", tenant,
          dbID, status);
    }
    // jobState judges both PITR tables by updated_at, so it is set a day back: a time within the
    // last hour then proves that the operation wrote the row. With the present time here, an
    // untouched job would read as ended.
    if (type == "PITR-Restore" || type == "MySQL-PITR") {
      return returning<UUID>(
          strf("INSERT INTO %s (tenant_id, database_id, database_name, target_time, status, updated_at) "
               "VALUES ($1, $2, $3, now(), $4, now() - interval '1 day') RETURNING id",
               kTables.at(type).table),
          tenant, dbID, db, status);
    }
    return returning<UUID>(
        "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, updated_at) "
        "VALUES ($1, $2, 'copy_' || gen_random_uuid(), $3, now() - interval '1 day') RETURNING id",
        tenant, db, status);
  }
  // "status|ended" of the job: ended tells whether completed_at (or, where
  // the table has none, updated_at) was stamped within the last hour.
  std::string jobState(const std::string& type, const UUID& id) {
    const JobTable& t = kTables.at(type);
    const bool updatedOnly = type == "PITR-Restore" || type == "MySQL-PITR";
    // A NULL time makes the comparison NULL, which COALESCE turns into 'false'; without it the
    // whole text would be NULL.
    return column(strf("SELECT status || '|' || COALESCE((%s > now() - interval '1 hour')::text, 'false') "
                       "FROM %s WHERE %s = $1",
                       updatedOnly ? "updated_at" : "completed_at", t.table, t.id),
                  id);
  }
  // "cancel|paused|priority" of the job's control row, "" without one.
  std::string controlOf(const std::string& type, const UUID& id) {
    auto c = store().GetJobControl(ctx(), tenant, type, id);
    EXPECT_TRUE(c.ok()) << c.error().message();
    // A failed query is reported, while a missing control row is a normal answer. "" is not the
    // same as "false|false|normal", which is a row that exists with both flags off, as a resume
    // leaves it.
    if (!c.ok() || !*c) return "";
    return strf("%t|%t|%s", (*c)->Cancel, (*c)->Paused, (*c)->Priority);
  }
};

// Each case seeds one job, runs one operation and checks the error, the job row and the control
// row. Cancel ends a job that has not started (a queued Drill becomes cancelled), but for a
// running, claimed or uploading one it only sets the flag in the control row. Of the types tried,
// Pause accepts Backup-Now alone, while Resume also takes a Drill. A refusal must write nothing.
TEST_F(JobControlRules, EachOperationByTypeAndStatus) {
  enum Op { Cancel, Pause, Resume, Retry };
  struct Case {
    Op op;
    std::string type, status;
    const Sentinel* want;    // null: accepted
    // Not every cancelled job gets an end time: a queued Drill and a pending Basebackup end as
    // "cancelled|false", a pending Backup as "cancelled|true".
    std::string after;       // the job's "status|ended" afterwards
    // Empty after a refusal, since not even a control row may be left behind. An accepted
    // operation creates the row, with priority normal.
    std::string control;     // its control row afterwards
    // Tells the two reasons for a refused retry apart: "type=Basebackup" for a type that can't be
    // retried, "status=expired" for a retryable type in the wrong status.
    std::string named = "";  // what a refusal names
  } cases[] = {
      {Cancel, "Drill", "queued", nullptr, "cancelled|false", "true|false|normal"},
      {Cancel, "Drill", "running", nullptr, "running|false", "true|false|normal"},
      {Cancel, "Backup", "pending", nullptr, "cancelled|true", "true|false|normal"},
      {Cancel, "Backup-Now", "pending", nullptr, "cancelled|true", "true|false|normal"},
      {Cancel, "Backup-Now", "claimed", nullptr, "claimed|false", "true|false|normal"},
      {Cancel, "Basebackup", "uploading", nullptr, "uploading|false", "true|false|normal"},
      {Cancel, "Basebackup", "pending", nullptr, "cancelled|false", "true|false|normal"},
      {Cancel, "PITR-Restore", "pending", nullptr, "cancelled|true", "true|false|normal"},
      {Cancel, "MySQL-PITR", "running", nullptr, "running|false", "true|false|normal"},
      {Cancel, "Restore-to-DB", "pending", nullptr, "cancelled|true", "true|false|normal"},
      {Cancel, "Restore-to-DB", "running", nullptr, "running|false", "true|false|normal"},
      {Cancel, "Backup", "success", &ErrJobNotCancellable, "success|false", "", "status=success"},
      {Cancel, "Drill", "failed", &ErrJobNotCancellable, "failed|true", "", "status=failed"},
      {Cancel, "Backup-Now", "completed", &ErrJobNotCancellable, "completed|false", "", "status=completed"},
      {Cancel, "Backup-Now", "expired", &ErrJobNotCancellable, "expired|false", "", "status=expired"},
      {Pause, "Backup-Now", "pending", nullptr, "pending|false", "false|true|normal"},
      {Pause, "Backup-Now", "claimed", nullptr, "claimed|false", "false|true|normal"},
      {Pause, "Backup-Now", "completed", &ErrJobAlreadyFinished, "completed|false", "", "status=completed"},
      {Pause, "Drill", "queued", &ErrJobNotPausable, "queued|false", "", "Drill"},
      {Pause, "Restore-to-DB", "running", &ErrJobNotPausable, "running|false", "", "Restore-to-DB"},
      {Resume, "Backup-Now", "claimed", nullptr, "claimed|false", "false|false|normal"},
      {Resume, "Drill", "running", nullptr, "running|false", "false|false|normal"},
      {Resume, "Backup-Now", "failed", &ErrJobAlreadyFinished, "failed|false", "", "status=failed"},
      {Retry, "Basebackup", "failed", &ErrJobNotRetryable, "failed|false", "", "type=Basebackup"},
      {Retry, "PITR-Restore", "timed_out", &ErrJobNotRetryable, "timed_out|false", "", "type=PITR-Restore"},
      {Retry, "Restore-to-DB", "failed", &ErrJobNotRetryable, "failed|false", "", "type=Restore-to-DB"},
      {Retry, "Backup-Now", "expired", &ErrJobNotRetryable, "expired|false", "", "status=expired"},
      {Retry, "Backup-Now", "superseded", &ErrJobNotRetryable, "superseded|false", "", "status=superseded"},
      {Retry, "Drill", "running", &ErrJobNotRetryable, "running|false", "", "status=running"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string db = strf("db%d", n++);
    SCOPED_TRACE(db + " " + c.type + " " + c.status);
    const UUID id = job(c.type, c.status, db);
    Status st;
    switch (c.op) {
      case Cancel:
        st = store().CancelJob(ctx(), tenant, c.type, id);
        break;
      case Pause:
        st = store().PauseJob(ctx(), tenant, c.type, id);
        break;
      case Resume:
        st = store().ResumeJob(ctx(), tenant, c.type, id);
        break;
      case Retry: {
        auto r = store().RetryJob(ctx(), tenant, c.type, id, "u");
        if (!r.ok()) st = r.error();
        break;
      }
    }
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(is(st.error(), *c.want)) << st.error().message();
      EXPECT_NE(st.error().message().find(c.named), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(jobState(c.type, id), c.after);
    EXPECT_EQ(controlOf(c.type, id), c.control);
  }
}

// The id is that of a real job, so the errors in the loop come from the type. Types match exactly:
// "backup" in lower case is refused although "Backup" exists. Another tenant's job is reported as
// missing and keeps its status.
TEST_F(JobControlRules, UnknownTypesMissingJobsAndOtherTenants) {
  const UUID id = job("Backup-Now", "pending", "app");
  for (const char* type : {"Restore-Test", "backup", ""}) {
    SCOPED_TRACE(type);
    Status st = store().CancelJob(ctx(), tenant, type, id);
    EXPECT_TRUE(!st.ok() && is(st.error(), ErrUnknownJobType)) << st.error().message();
    EXPECT_NE(st.error().message().find(std::string(": ") + type), std::string::npos);
    st = store().ResumeJob(ctx(), tenant, type, id);
    EXPECT_TRUE(!st.ok() && is(st.error(), ErrUnknownJobType));
    auto r = store().RetryJob(ctx(), tenant, type, id, "u");
    EXPECT_TRUE(!r.ok() && is(r.error(), ErrUnknownJobType));
    // The pause refuses by type before it looks for the job.
    st = store().PauseJob(ctx(), tenant, type, id);
    EXPECT_TRUE(!st.ok() && is(st.error(), ErrJobNotPausable));
  }
  Status st = store().CancelJob(ctx(), other, "Backup-Now", id);
  EXPECT_TRUE(!st.ok() && is(st.error(), ErrJobNotFound));
  EXPECT_EQ(jobState("Backup-Now", id), "pending|false");
  st = store().PauseJob(ctx(), tenant, "Backup-Now", *UUID::random());
  EXPECT_TRUE(!st.ok() && is(st.error(), ErrJobNotFound));
  auto r = store().RetryJob(ctx(), tenant, "Drill", *UUID::random(), "u");
  EXPECT_TRUE(!r.ok() && is(r.error(), ErrJobNotFound));
}

// Follows one control row through six writes. Pause sets its flag, clears the cancel flag and
// keeps the priority; Cancel sets its own, clears the pause flag and resets the priority to
// normal. A direct upsert can set both flags at once.
TEST_F(JobControlRules, PauseAndCancelOverwriteEachOther) {
  const UUID id = job("Backup-Now", "claimed", "app");
  ASSERT_TRUE(store().UpsertJobControl(ctx(), tenant, "Backup-Now", id, true, false, "high").ok());
  ASSERT_TRUE(store().PauseJob(ctx(), tenant, "Backup-Now", id).ok());
  EXPECT_EQ(controlOf("Backup-Now", id), "false|true|high");
  ASSERT_TRUE(store().CancelJob(ctx(), tenant, "Backup-Now", id).ok());
  EXPECT_EQ(controlOf("Backup-Now", id), "true|false|normal");
  ASSERT_TRUE(store().UpsertJobControl(ctx(), tenant, "Backup-Now", id, true, true, "").ok());
  EXPECT_EQ(controlOf("Backup-Now", id), "true|true|normal");
  ASSERT_TRUE(store().UpsertJobControl(ctx(), tenant, "Backup-Now", id, true, true, "low").ok());
  // Starts from both flags set and priority low, which shows that a resume clears the pause flag
  // and nothing else: a requested cancel survives it.
  ASSERT_TRUE(store().ResumeJob(ctx(), tenant, "Backup-Now", id).ok());
  EXPECT_EQ(controlOf("Backup-Now", id), "true|false|low");

  auto cancelled = store().IsJobCancelled(ctx(), tenant, "Backup-Now", id);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(*cancelled);
  // Two questions with different answers for a claimed job: the call above sees the cancel flag in
  // the control row, this one asks whether the job itself has reached the status cancelled.
  auto byStatus = store().IsJobCancelledByStatus(ctx(), tenant, "Backup-Now", id);
  ASSERT_TRUE(byStatus.ok());
  EXPECT_FALSE(*byStatus) << "a claimed job keeps running until its agent stops it";
  const UUID queued = job("Drill", "queued", "shop");
  ASSERT_TRUE(store().CancelJob(ctx(), tenant, "Drill", queued).ok());
  EXPECT_TRUE(*store().IsJobCancelledByStatus(ctx(), tenant, "Drill", queued));
  EXPECT_FALSE(*store().IsJobCancelled(ctx(), tenant, "Drill", *UUID::random()));
  EXPECT_FALSE(*store().IsJobCancelledByStatus(ctx(), tenant, "Drill", *UUID::random()));

  auto all = store().AllJobControls(ctx(), tenant);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(store().AllJobControls(ctx(), other)->empty());
}

// A retry makes a new request and leaves the old job as it ended. A Backup goes through the checks
// of a new trigger; a Backup-Now skips them but still stops at a pending request for the same
// database.
TEST_F(JobControlRules, RetriedBackupsBecomeOnDemandRequests) {
  agentSeen("a1", 5);
  const UUID failedBackup = job("Backup", "failed", "app");
  exec("UPDATE databases SET agent_id = 'a1' WHERE name = 'app'");
  auto r = store().RetryJob(ctx(), tenant, "Backup", failedBackup, "user-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->JobType, "Backup-Now");
  EXPECT_EQ(r->Status, "pending");
  EXPECT_EQ(r->DatabaseName, "app");
  EXPECT_EQ(jobState("Backup", failedBackup), "failed|false");
  // The trigger's checks hold: a paused database is refused.
  const UUID paused = job("Backup", "cancelled", "paused");
  // Has the same agent as `app` above, so it is the lifecycle that makes the trigger refuse; the
  // error reports a paused database as not found.
  exec("UPDATE databases SET agent_id = 'a1', lifecycle_status = 'paused' WHERE name = 'paused'");
  auto refused = store().RetryJob(ctx(), tenant, "Backup", paused, "user-1");
  EXPECT_TRUE(!refused.ok() && is(refused.error(), ErrTriggerDatabaseNotFound));

  // A request is retried without the trigger's checks, once per pending
  // request.
  const UUID cancelled = job("Backup-Now", "cancelled", "shop");
  // Paused as well, and yet the last retry of this request succeeds, which shows that the
  // lifecycle is not checked on this path.
  exec("UPDATE databases SET lifecycle_status = 'paused' WHERE name = 'shop'");
  const UUID pending = backupRequest("shop");
  auto blocked = store().RetryJob(ctx(), tenant, "Backup-Now", cancelled, "user-2");
  EXPECT_TRUE(!blocked.ok() && is(blocked.error(), ErrTriggerBackupRequestPending));
  exec("UPDATE backup_requests SET status = 'completed' WHERE request_id = $1", pending);
  auto retried = store().RetryJob(ctx(), tenant, "Backup-Now", cancelled, "user-2");
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  // The new id can't be known beforehand, so it is copied from the result and that field proves
  // nothing here. The statement after this does, as it finds the row by that id.
  EXPECT_EQ(*retried, (TriggerResult{retried->JobID, "Backup-Now", "shop",
                                     returning<UUID>("SELECT id FROM databases WHERE name = 'shop'"), "pending"}));
  EXPECT_EQ(column("SELECT status || '|' || requested_by FROM backup_requests WHERE request_id = $1", retried->JobID),
            "pending|user-2");
  // A request of a database that is gone still retries, with no database id.
  const UUID orphan = backupRequest("gone", "failed");
  auto orphaned = store().RetryJob(ctx(), tenant, "Backup-Now", orphan, "user-2");
  ASSERT_TRUE(orphaned.ok()) << orphaned.error().message();
  // The zero UUID says that no database was found; for a drill the same situation is an error.
  EXPECT_EQ(orphaned->DatabaseID, UUID());
}

// Retrying a drill starts nothing: it files an approval request, and the JobID returned is that
// request's id, not a drill's. The last argument must identify a user, so an admin is seeded, and
// "not-a-user" fails.
TEST_F(JobControlRules, ARetriedDrillWaitsForApproval) {
  const test::SeededUser admin = seed_user({.tenant = tenant, .email = "ops@example.test", .role = "admin"});
  const UUID old = job("Drill", "timed_out", "app");
  const UUID app = returning<UUID>("SELECT id FROM databases WHERE name = 'app'");
  auto r = store().RetryJob(ctx(), tenant, "Drill", old, admin.id.str());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (TriggerResult{r->JobID, "Drill", "app", app, "approval_required"}));
  // concat_ws skips a NULL argument together with its separator. The empty place between "drill"
  // and the old id therefore shows that agent_id is stored as an empty text; a NULL would leave
  // one bar there instead of two.
  EXPECT_EQ(column("SELECT concat_ws('|', requester_id, action, resource_type, resource_id, status, "
                   "details->>'kind', details->>'agent_id', details->>'retry_of') FROM approval_requests "
                   "WHERE id = $1",
                   r->JobID),
            strf("%s|drill|database|%s|pending|drill||%s", admin.id.str(), app.str(), old.str()));
  // Counts the old drill only: the retry has added no run.
  EXPECT_EQ(returning<int64_t>("SELECT count(*) FROM drill_runs WHERE tenant_id = $1", tenant), 1);

  // Without its database there is nothing to drill.
  const UUID orphan = drill("gone", "failed");
  auto gone = store().RetryJob(ctx(), tenant, "Drill", orphan, admin.id.str());
  EXPECT_TRUE(!gone.ok() && is(gone.error(), ErrJobNotFound));
  auto nobody = store().RetryJob(ctx(), tenant, "Drill", old, "not-a-user");
  EXPECT_FALSE(nobody.ok());
  // Still the first request: both failed retries left nothing behind.
  EXPECT_EQ(returning<int64_t>("SELECT count(*) FROM approval_requests WHERE tenant_id = $1", tenant), 1);
}

// The lookup turns a job into the id of its database, whether the job was seeded with that id
// (Basebackup) or with a name (Backup-Now, Drill). When no database has the name it still
// succeeds, with an empty optional, so callers must check for that before they compare scopes.
TEST_F(JobControlRules, TheJobsDatabaseForScopeChecks) {
  const UUID req = job("Backup-Now", "pending", "app");
  const UUID app = returning<UUID>("SELECT id FROM databases WHERE name = 'app'");
  const UUID bb = job("Basebackup", "failed", "shop");
  const UUID shop = returning<UUID>("SELECT id FROM databases WHERE name = 'shop'");
  const UUID orphan = drill("gone", "queued");
  const std::tuple<const char*, UUID, std::optional<UUID>> cases[] = {
      {"Backup-Now", req, app}, {"Basebackup", bb, shop}, {"Drill", orphan, std::nullopt}};
  for (const auto& [type, id, want] : cases) {
    auto ref = store().lookupJobStatus(ctx(), tenant, type, id);
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    EXPECT_EQ(ref->DatabaseID, want) << type;
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
