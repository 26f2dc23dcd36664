// The restore request over the real console database, one table of cases
// run for each engine. Both archives tell the same story: a base backup
// completed at T0 and three log files whose last transactions lie 10, 20
// and 30 seconds later (window T0 to T0 + 30 s). A second database
// ("holed") has the middle file missing and a second base backup at T0 +
// 22 s inside the last file: its window still runs from T0 to T0 + 30 s,
// with a hole in it. A third ("bare") has the files and no base backup.
#include "internal/pitrrequest/restore_requests.hpp"

#include <gtest/gtest.h>

#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::pitrrequest {
namespace {

using std::chrono::seconds;

// 2024-10-04T10:00:00Z.
constexpr TimePoint kT0 = TimePoint{} + std::chrono::hours(24 * 20000 + 10);

std::string at(Duration d) { return platform::text::format_rfc3339(kT0 + d); }

const char* nameOf(Engine e) { return e == Engine::PostgreSQL ? "postgresql" : "mysql"; }

class RestoreRequestsTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
  }

  // The three databases of the file's head for `engine`.
  struct archive {
    UUID whole, holed, bare;
    UUID base;  // whole's base backup
  };
  archive seed(Engine engine) {
    archive a;
    const std::string e = nameOf(engine);
    a.whole = seed_database({.tenant = tenant, .name = "whole", .engine = e});
    a.holed = seed_database({.tenant = tenant, .name = "holed", .engine = e});
    a.bare = seed_database({.tenant = tenant, .name = "bare", .engine = e});
    for (const UUID& db : {a.whole, a.holed, a.bare}) {
      for (int n = 1; n <= 3; ++n) {
        if (db == a.holed && n == 2) continue;
        logFile(engine, db, n);
      }
    }
    a.base = base(engine, a.whole, 1, kT0);
    base(engine, a.holed, 1, kT0);
    base(engine, a.holed, 3, kT0 + seconds(22));
    return a;
  }
  // Log file `n` (1 to 3) of `db`, its last transaction at T0 + 10 n s.
  void logFile(Engine engine, const UUID& db, int n) {
    const TimePoint last = kT0 + seconds(10 * n);
    if (engine == Engine::PostgreSQL) {
      char name[25];
      std::snprintf(name, sizeof name, "0000000100000000%08X", n);
      auto info = pitr::ParseWALName(name);
      ASSERT_TRUE(info.ok());
      auto r = pitr::WALSegmentStore(pool()).IngestSegment(ctx(), tenant, db, name, info->LSNStart, info->LSNEnd, 1, 16,
                                                           "k", "");
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_TRUE(
          pool().exec_params(ctx(), "UPDATE wal_segments SET archived_at = $2 WHERE id = $1", r->ID, last).ok());
      return;
    }
    const int seq = 9 + n;
    auto s = mysqlpitr::MySQLBinlogStore(pool()).IngestSegment(
        ctx(), tenant, db, "mysql-bin.0000" + std::to_string(seq), seq, "u:" + std::to_string(51 + 50 * n),
        "u:" + std::to_string(100 + 50 * n), 10, std::nullopt, last, "k");
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // An uploaded base backup of `db` that starts replay in log file `n`,
  // completed at `completed`.
  UUID base(Engine engine, const UUID& db, int n, TimePoint completed) {
    Result<UUID> id = Error("unset");
    if (engine == Engine::PostgreSQL) {
      const int64_t start = int64_t{n} << 24;
      id = pool().query_value<UUID>(ctx(),
                                    "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, "
                                    "completed_at) VALUES ($1, $2, 'uploaded', $3, $4, $5) RETURNING id",
                                    tenant, db, start + 0x28, start + 0x138, completed);
    } else {
      id = pool().query_value<UUID>(
          ctx(),
          "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, gtid_executed, "
          "binlog_file, completed_at) VALUES ($1, $2, 'uploaded', $3, $4, $5) RETURNING id",
          tenant, db, "u:1-" + std::to_string(50 + 50 * n), "mysql-bin.0000" + std::to_string(9 + n), completed);
    }
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  Request dryRun(Engine engine, const UUID& db, std::string target) {
    return {.Tenant = tenant,
            .Database = db,
            .DatabaseName = "whole",
            .engine = engine,
            .TargetTime = std::move(target),
            .DryRun = true};
  }
  int64_t activeJobs(Engine engine, const UUID& db) {
    const std::string sql = std::string("SELECT count(*) FROM ") +
                            (engine == Engine::PostgreSQL ? "pitr_jobs" : "mysql_pitr_restore_jobs") +
                            " WHERE database_id = $1 AND status IN ('pending', 'running')";
    return *pool().query_value<int64_t>(ctx(), sql, db);
  }

  RestoreRequests requests() { return NewRestoreRequests(pool()); }
  UUID tenant;
};

TEST_F(RestoreRequestsTest, TargetsAgainstTheArchiveOfEitherEngine) {
  enum which { Whole, Holed, Bare };
  struct Case {
    std::string name;
    which db;
    std::string target;
    const Sentinel* refusal;  // none: admitted
    int64_t after = 0;        // the files after the target, when admitted
  } cases[] = {
      {"empty target", Whole, "", &ErrTargetMissing},
      {"no zone", Whole, "2024-10-04T10:00:15", &ErrTargetInvalid},
      {"a second before the window", Whole, at(-seconds(1)), &ErrOutsideWindow},
      {"a second after the window", Whole, at(seconds(31)), &ErrOutsideWindow},
      {"the window's start", Whole, at(seconds(0)), nullptr, 2},
      {"inside the first file", Whole, at(seconds(5)), nullptr, 2},
      {"inside the second file", Whole, at(seconds(15)), nullptr, 1},
      {"the window's end", Whole, at(seconds(30)), nullptr, 0},
      // Inside the window, but the base backup before it does not reach it.
      {"in the hole", Holed, at(seconds(15)), &ErrLogGap},
      {"after the hole", Holed, at(seconds(25)), nullptr, 0},
      {"no base backup", Bare, at(seconds(15)), &ErrNoWindow},
  };
  for (Engine engine : {Engine::PostgreSQL, Engine::MySQL}) {
    const archive a = seed(engine);
    if (HasFatalFailure()) return;
    const RestoreRequests uc = requests();
    for (const Case& c : cases) {
      const UUID& db = c.db == Whole ? a.whole : c.db == Holed ? a.holed : a.bare;
      const std::string what = c.name + " (" + nameOf(engine) + ")";
      auto got = uc.Submit(ctx(), dryRun(engine, db, c.target));
      if (c.refusal != nullptr) {
        ASSERT_FALSE(got.ok()) << what;
        EXPECT_TRUE(is(got.error(), *c.refusal)) << what << ": " << got.error().message();
        continue;
      }
      ASSERT_TRUE(got.ok()) << what << ": " << got.error().message();
      EXPECT_EQ(got->Status, "dry_run_complete") << what;
      EXPECT_TRUE(got->DryRun) << what;
      EXPECT_EQ(got->FilesAfter, c.after) << what;
      EXPECT_EQ(got->TargetTime, *platform::text::parse_rfc3339(c.target)) << what;
      if (c.db == Whole) EXPECT_EQ(got->BasebackupID, a.base) << what;
      EXPECT_FALSE(got->JobID.is_nil()) << what;
    }
    // A refusal outside the window names the window to the microsecond;
    // one without a base backup carries the archive's reason.
    auto outside = uc.Submit(ctx(), dryRun(engine, a.whole, at(seconds(31))));
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(refusalOf(outside.error()).WindowStart, kT0) << nameOf(engine);
    EXPECT_EQ(refusalOf(outside.error()).WindowEnd, kT0 + seconds(30)) << nameOf(engine);
    EXPECT_EQ(code(outside.error()), Code::FailedPrecondition);
    auto bare = uc.Submit(ctx(), dryRun(engine, a.bare, at(seconds(15))));
    ASSERT_FALSE(bare.ok());
    EXPECT_FALSE(refusalOf(bare.error()).Text.empty()) << nameOf(engine);
    auto hole = uc.Submit(ctx(), dryRun(engine, a.holed, at(seconds(15))));
    ASSERT_FALSE(hole.ok());
    EXPECT_FALSE(refusalOf(hole.error()).Text.empty()) << nameOf(engine);
    // The display's window is the one the requests are held to.
    auto w = uc.RestoreWindow(ctx(), engine, tenant, a.holed);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->Start, kT0) << nameOf(engine);
    EXPECT_EQ(w->End, kT0 + seconds(30)) << nameOf(engine);
    // Only dry runs were stored, and none is active.
    EXPECT_EQ(activeJobs(engine, a.whole), 0);
    tenant = seed_tenant();
  }
}

TEST_F(RestoreRequestsTest, ARealRestoreFromRequestToReport) {
  for (Engine engine : {Engine::PostgreSQL, Engine::MySQL}) {
    const archive a = seed(engine);
    if (HasFatalFailure()) return;
    const RestoreRequests uc = requests();
    const std::string e = nameOf(engine);
    Request real = dryRun(engine, a.whole, at(seconds(15)));
    real.DryRun = false;
    // The exact name, blanks around it only where the caller is lenient.
    for (const std::string confirm : {"", "Whole", " whole"}) {
      real.Confirm = confirm;
      auto refused = uc.Submit(ctx(), real);
      ASSERT_FALSE(refused.ok()) << e << " " << confirm;
      EXPECT_TRUE(is(refused.error(), ErrConfirmMismatch)) << e << ": " << refused.error().message();
    }
    real.Lenient = true;
    auto stored = uc.Submit(ctx(), real);
    ASSERT_TRUE(stored.ok()) << e << ": " << stored.error().message();
    EXPECT_EQ(stored->Status, "pending") << e;
    EXPECT_FALSE(stored->DryRun) << e;
    // A second real restore waits for the first; a dry run does not.
    auto second = uc.Submit(ctx(), real);
    ASSERT_FALSE(second.ok()) << e;
    EXPECT_TRUE(is(second.error(), ErrRestoreActive)) << e << ": " << second.error().message();
    EXPECT_EQ(code(second.error()), Code::AlreadyExists);
    EXPECT_TRUE(uc.Submit(ctx(), dryRun(engine, a.whole, at(seconds(20)))).ok()) << e;
    EXPECT_EQ(activeJobs(engine, a.whole), 1) << e;

    // The claim hands out the stored job with the base backup it proved.
    UUID claimed;
    if (engine == Engine::PostgreSQL) {
      auto c = uc.ClaimPostgreSQL(ctx(), tenant, "a1", "t1");
      ASSERT_TRUE(c.ok() && *c) << (c.ok() ? "none" : c.error().message());
      EXPECT_EQ((*c)->Job.ID, stored->JobID);
      EXPECT_EQ((*c)->Basebackup.ID, a.base);
      claimed = (*c)->Job.ID;
      auto none = uc.ClaimPostgreSQL(ctx(), tenant, "a2", "t2");
      ASSERT_TRUE(none.ok());
      EXPECT_FALSE(*none);
    } else {
      auto c = uc.ClaimMySQL(ctx(), tenant, "a1", "t1");
      ASSERT_TRUE(c.ok() && *c) << (c.ok() ? "none" : c.error().message());
      EXPECT_EQ((*c)->ID, stored->JobID);
      EXPECT_EQ((*c)->BasebackupID, a.base);
      claimed = (*c)->ID;
      auto none = uc.ClaimMySQL(ctx(), tenant, "a2", "t2");
      ASSERT_TRUE(none.ok());
      EXPECT_FALSE(*none);
    }
    EXPECT_TRUE(*uc.ClaimsDatabase(ctx(), engine, tenant, a.whole, "a1")) << e;
    EXPECT_FALSE(*uc.ClaimsDatabase(ctx(), engine, tenant, a.whole, "a2")) << e;

    // Only the claimant settles, once; the status text decides over the
    // flag.
    auto foreign = uc.Settle(ctx(), engine, tenant, claimed, "a2", "success", true, "");
    ASSERT_FALSE(foreign.ok()) << e;
    EXPECT_EQ(code(foreign.error()), Code::FailedPrecondition) << e;
    auto done = uc.Settle(ctx(), engine, tenant, claimed, "a1", "Failed", true, "replay stopped early");
    ASSERT_TRUE(done.ok()) << e << ": " << done.error().message();
    EXPECT_EQ(*done, "failed") << e;
    auto again = uc.Settle(ctx(), engine, tenant, claimed, "a1", "success", true, "");
    ASSERT_FALSE(again.ok()) << e;
    EXPECT_EQ(code(again.error()), Code::FailedPrecondition) << e;
    EXPECT_FALSE(*uc.ClaimsDatabase(ctx(), engine, tenant, a.whole, "a1")) << e;
    EXPECT_EQ(activeJobs(engine, a.whole), 0) << e;
    tenant = seed_tenant();
  }
}

TEST_F(RestoreRequestsTest, AnAgentsOwnRequestIsHeldToTheArchiveAlone) {
  for (Engine engine : {Engine::PostgreSQL, Engine::MySQL}) {
    const archive a = seed(engine);
    if (HasFatalFailure()) return;
    const RestoreRequests uc = requests();
    const std::string e = nameOf(engine);
    Request req = dryRun(engine, a.whole, at(-seconds(1)));
    req.ArchiveOnly = true;
    // Before the window the archive has no base backup to start from.
    auto early = uc.Submit(ctx(), req);
    ASSERT_FALSE(early.ok()) << e;
    EXPECT_TRUE(is(early.error(), ErrNoBasebackup)) << e << ": " << early.error().message();
    // A real one needs no confirmation, and is still the only active one.
    req.TargetTime = at(seconds(15));
    req.DryRun = false;
    auto stored = uc.Submit(ctx(), req);
    ASSERT_TRUE(stored.ok()) << e << ": " << stored.error().message();
    EXPECT_EQ(stored->Status, "pending") << e;
    auto second = uc.Submit(ctx(), req);
    ASSERT_FALSE(second.ok()) << e;
    EXPECT_TRUE(is(second.error(), ErrRestoreActive)) << e;
    tenant = seed_tenant();
  }
}

TEST_F(RestoreRequestsTest, AClaimWhoseBaseBackupIsGoneFailsTheJob) {
  // The base backup a job was proved from no longer uploaded, or no longer
  // there at all: the claim fails the job instead of handing it out.
  struct Case {
    Engine engine;
    const char* change;
  } cases[] = {
      {Engine::PostgreSQL, "UPDATE pitr_basebackups SET status = 'failed' WHERE id = $1"},
      {Engine::PostgreSQL, "DELETE FROM pitr_basebackups WHERE id = $1"},
      {Engine::MySQL, "UPDATE mysql_pitr_basebackups SET status = 'failed' WHERE id = $1"},
      {Engine::MySQL, "DELETE FROM mysql_pitr_basebackups WHERE id = $1"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(nameOf(c.engine)) + ": " + c.change;
    const archive a = seed(c.engine);
    if (HasFatalFailure()) return;
    const RestoreRequests uc = requests();
    Request real = dryRun(c.engine, a.whole, at(seconds(15)));
    real.DryRun = false;
    real.Confirm = "whole";
    auto stored = uc.Submit(ctx(), real);
    ASSERT_TRUE(stored.ok()) << what << ": " << stored.error().message();
    ASSERT_TRUE(pool().exec_params(ctx(), c.change, a.base).ok()) << what;
    Status claimed;
    if (c.engine == Engine::PostgreSQL) {
      auto got = uc.ClaimPostgreSQL(ctx(), tenant, "a1", "t1");
      if (!got.ok()) claimed = got.error();
    } else {
      auto got = uc.ClaimMySQL(ctx(), tenant, "a1", "t1");
      if (!got.ok()) claimed = got.error();
    }
    ASSERT_FALSE(claimed.ok()) << what;
    EXPECT_TRUE(is(claimed.error(), ErrBasebackupGone)) << what << ": " << claimed.error().message();
    EXPECT_EQ(code(claimed.error()), Code::FailedPrecondition) << what;
    const std::string jobs = c.engine == Engine::PostgreSQL ? "pitr_jobs" : "mysql_pitr_restore_jobs";
    EXPECT_EQ(*pool().query_value<std::string>(
                  ctx(), "SELECT status || ' ' || error_message FROM " + jobs + " WHERE id = $1", stored->JobID),
              "failed basebackup no longer available")
        << what;
    EXPECT_EQ(activeJobs(c.engine, a.whole), 0) << what;
    tenant = seed_tenant();
  }
}

}  // namespace
}  // namespace pellomar::pitrrequest
