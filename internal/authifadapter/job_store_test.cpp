// The job views over a migrated database.
#include "internal/authifadapter/job_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "internal/authifadapter/job_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

// The cases sit on the edges of the format: 1023 is the last size printed in bytes and 1024 the
// first in KiB. The unit is picked before rounding, so 1048575, one byte short of a MiB, reads
// "1024,0 KiB" and not "1,0 MiB". There is no unit above TiB, so 5 PiB come out as 5 * 1024 = 5120
// TiB.
TEST(JobText, HumanSize) {
  const int64_t pib = int64_t{1} << 50;
  const std::pair<int64_t, const char*> cases[] = {
      {-1, ""},
      {0, ""},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1,0 KiB"},
      {1536, "1,5 KiB"},
      {1048575, "1024,0 KiB"},
      {int64_t{3} << 30, "3,0 GiB"},
      {5 * pib, "5120,0 TiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(humanSize(bytes), want) << bytes;
}

// Both ends of the error are trimmed before it is judged blank, and the inner space of "disk full"
// stays. The ", " appears only between two non-empty parts, so an error without details starts at
// "Fehler: ".
TEST(JobText, WithError) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"1,0 KiB", "", "1,0 KiB"},
      {"1,0 KiB", " \t\n ", "1,0 KiB"},
      {"", "   ", ""},
      {"", "x", "Fehler: x"},
      {"1,0 KiB", "  disk full \n", "1,0 KiB, Fehler: disk full"},
  };
  for (const auto& [details, error, want] : cases) EXPECT_EQ(withError(details, error), want) << error;
}

// The input is neither ascending nor descending, and each pair that must keep its order is split
// by another entry, so an unstable or reversed sort shows up in the ids.
TEST(JobText, SortKeepsTiesInOrderAndPutsUndatedLast) {
  const TimePoint t1 = TimePoint(std::chrono::seconds(1700000000)), t2 = t1 + std::chrono::seconds(1);
  std::vector<JobEntry> v = {{.ID = "undated-1"},
                             {.ID = "old", .StartedAt = t1},
                             {.ID = "tie-a", .StartedAt = t2},
                             {.ID = "undated-2"},
                             {.ID = "tie-b", .StartedAt = t2}};
  sortJobEntries(v);
  std::vector<std::string> ids;
  for (const JobEntry& e : v) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"tie-a", "tie-b", "old", "undated-1", "undated-2"}));
}

// Shared readers for the tests below. They record a failed query as a test failure and then return
// an empty value, because a gtest ASSERT cannot be used in a function that returns something.
class JobViews : public testing::JobsDB {
 protected:
  JobStore store() { return JobStore(pool()); }
  // name -> "kind|status|error" of every row LatestJobRunStates gives.
  std::map<std::string, std::string> runStates() {
    // Keying by name drops the order of the rows and folds two rows of one name into one; a test
    // that cares about either has to look at the result itself.
    auto r = store().LatestJobRunStates(ctx(), tenant);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::map<std::string, std::string> out;
    if (!r.ok()) return out;
    for (const JobRunState& s : *r) out[s.DatabaseName] = s.Kind + "|" + s.Status + "|" + s.Error;
    return out;
  }
  std::vector<JobEntry> list() {
    auto r = store().ListRecentJobs(ctx(), tenant);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<JobEntry>();
  }
  std::optional<JobEntry> lookup(std::string_view type, const UUID& id) {
    auto r = store().GetJobByID(ctx(), tenant, type, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // An absent job and a failed query both come back as nullopt; only the failed query also marks
    // the test as failed.
    return r.ok() ? *r : std::nullopt;
  }
};

// The console's time zone decides how a target time reads.
class JobDetails : public JobViews {
 protected:
  // TZ belongs to the whole process, so it is set before the base fixture starts and any target
  // time is formatted.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer hold after setenv.
    savedTZ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    JobViews::SetUp();
  }
  // Undoes SetUp in reverse. An unset TZ is removed again and not set to "", since the two can
  // mean different zones.
  void TearDown() override {
    JobViews::TearDown();
    if (savedTZ) {
      setenv("TZ", savedTZ->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it has read, so it must be told to read the restored value.
    tzset();
  }
  std::optional<std::string> savedTZ;
};

// Inserts rows into seven of the eight job tables and reads each back through both ListRecentJobs
// and GetJobByID. Restore tests are left out because the look-up refuses their label. The two
// paths word the details differently: the drill with 2048 bytes, 1500 ms and error "x" lists as
// "2,0 KiB, RTO 1,5 s, Fehler: x" but looks up as "2,0 KiB; x".
TEST_F(JobDetails, EachTableReadsIntoListAndLookup) {
  const UUID app = database("app");
  struct Case {
    const char* what;
    // Serves twice: as the Type the list must show and as the label passed to the look-up.
    std::string label;
    std::string insert;  // $1 the tenant, $2 app's id; returns the job id
    std::string listDetails, lookupDetails;
    std::string status;
    // Whether EndedAt is set. It is stated apart from the status because the two can differ: the
    // request with status "completed" is inserted without an end time and must show none.
    bool ended;
  } cases[] = {
      {"backup", "Backup",
       "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at, completed_at, duration_ms, "
       "error_message) VALUES ($2, $1, 'failed', 1536, now(), now(), 2500, 'disk') RETURNING id",
       "1,5 KiB, Fehler: disk", "1,5 KiB; disk", "failed", true},
      {"pitr dry run", "PITR-Restore",
       "INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, dry_run, status) VALUES "
       "($1, $2, 'app', '2025-03-07 14:05:59+00', true, 'pending') RETURNING id",
       "Ziel: 2025-03-07 14:05 (Dry-Run)", "Ziel: 2025-03-07 14:05 (Dry-Run)", "pending", false},
      {"mysql pitr failed", "MySQL-PITR",
       "INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_id, database_name, target_time, dry_run, status, "
       "error_message) VALUES ($1, $2, 'app', '2025-03-07 00:00:00+00', false, 'failed', 'gap') RETURNING id",
       "Ziel: 2025-03-07 00:00, Fehler: gap", "Ziel: 2025-03-07 00:00; gap", "failed", true},
      {"drill with rto", "Drill",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, db_size_bytes, rto_ms, error, "
       "completed_at) VALUES (gen_random_uuid(), $1, 'app', 'failed', 2048, 1500, 'x', now()) RETURNING drill_id",
       "2,0 KiB, RTO 1,5 s, Fehler: x", "2,0 KiB; x", "failed", true},
      {"drill without size", "Drill",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, rto_ms, error, completed_at) "
       "VALUES (gen_random_uuid(), $1, 'app', 'timed_out', 1500, 'x', now()) RETURNING drill_id",
       "RTO 1,5 s, Fehler: x", "x", "timed_out", true},
      {"basebackup", "Basebackup",
       "INSERT INTO pitr_basebackups (tenant_id, database_id, status, physical_engine, bytes_uploaded, "
       "error_message, completed_at) VALUES ($1, $2, 'uploaded', 'native', 1048576, NULL, now()) RETURNING id",
       "native, 1,0 MiB", "native, 1,0 MiB", "uploaded", true},
      {"request", "Backup-Now",
       "INSERT INTO backup_requests (tenant_id, database_name, status, requested_by, claimed_by, error, "
       "requested_at) VALUES ($1, 'app', 'claimed', 'alice', 'agent-7', '', now() - interval '1 minute') "
       "RETURNING request_id",
       "angefordert von alice, Agent: agent-7", "angefordert von alice", "claimed", false},
      // A user's request names the user by e-mail, not by id.
      {"request of a user", "Backup-Now",
       "WITH u AS (INSERT INTO users (id, tenant_id, email, display_name, is_active) VALUES (gen_random_uuid(), $1, "
       "'bob@example.com', 'Bob', true) RETURNING id) INSERT INTO backup_requests (tenant_id, database_name, "
       "status, requested_by, error, requested_at) SELECT $1, 'app', 'pending', u.id::text, '', now() FROM u "
       "RETURNING request_id",
       "angefordert von bob@example.com", "angefordert von bob@example.com", "pending", false},
      // The agent that took it by its name.
      {"request taken by a named agent", "Backup-Now",
       "WITH a AS (INSERT INTO agents (id, tenant_id, hostname, display_name) VALUES ($1::text || '-db7', $1, "
       "'db7.example.com', 'Datenbank 7') RETURNING id) INSERT INTO backup_requests (tenant_id, database_name, "
       "status, requested_by, claimed_by, error, requested_at) SELECT $1, 'app', 'completed', 'ops', a.id, '', "
       "now() - interval '2 minutes' FROM a RETURNING request_id",
       "angefordert von ops, Agent: Datenbank 7", "angefordert von ops", "completed", false},
      {"restore ok", "Restore-to-DB",
       "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, table_count, total_rows, "
       "completed_at) VALUES ($1, 'app', 'x', 'success', 12, 3400, now()) RETURNING id",
       "Ziel: x; 12 Tabellen; 3400 Zeilen", "Ziel: x; 12 Tabellen; 3400 Zeilen", "success", true},
      {"restore failed", "Restore-to-DB",
       "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, table_count, total_rows, "
       "error_message, completed_at) VALUES ($1, 'app', 'x', 'failed', 12, 3400, 'boom', now()) RETURNING id",
       "Ziel: x, Fehler: boom", "Ziel: x; boom", "failed", true},
  };
  // The pointers refer into `cases`, which stays in place until the test ends.
  std::vector<std::pair<const Case*, UUID>> ids;
  // Every row goes in before anything is read, so one call of the list has to keep all the kinds
  // apart.
  for (const Case& c : cases) {
    // The two drills cannot both be active, and are not: one row per case.
    ids.emplace_back(&c, returning<UUID>(c.insert, tenant, app));
  }
  const std::vector<JobEntry> all = list();
  for (const auto& [c, id] : ids) {
    SCOPED_TRACE(c->what);
    auto listed = std::find_if(all.begin(), all.end(), [&](const JobEntry& e) { return e.ID == id.str(); });
    // Stops the test here, since the checks after it dereference the iterator.
    ASSERT_NE(listed, all.end());
    EXPECT_EQ(listed->Type, c->label);
    EXPECT_EQ(listed->DatabaseName, "app");
    EXPECT_EQ(listed->Status, c->status);
    EXPECT_EQ(listed->Details, c->listDetails);
    EXPECT_EQ(listed->EndedAt.has_value(), c->ended);
    auto one = lookup(c->label, id);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->Details, c->lookupDetails);
    // Times and duration must agree between the two paths; only the details may differ.
    EXPECT_EQ(one->StartedAt, listed->StartedAt);
    EXPECT_EQ(one->EndedAt, listed->EndedAt);
    EXPECT_EQ(one->Duration, listed->Duration);
  }
  // Needs no check against end(): the loop above has already asserted that the backup is listed.
  auto backup = std::find_if(all.begin(), all.end(), [](const JobEntry& e) { return e.Type == "Backup"; });
  EXPECT_EQ(backup->Duration, std::optional<base::Duration>(std::chrono::milliseconds(2500)));
  // The list is newest first, so this finds the request dated now(), the pending one by bob. A
  // request that has not ended has no duration.
  auto request = std::find_if(all.begin(), all.end(), [](const JobEntry& e) { return e.Type == "Backup-Now"; });
  EXPECT_FALSE(request->Duration.has_value());
}

// Builds one row for each reason to be listed or dropped, at distinct ages, so that a row that
// leaks through changes the expected sequence at a known place.
TEST_F(JobViews, ListHidesFixturesKeepsOrphanedRestoreTestsAndPutsUndatedLast) {
  const UUID app = database("app");
  const UUID fixture = database("fixture", "", "active", true);
  // At 40 seconds this test would fall between the drill (30) and the orphaned test (50) if the
  // fixture flag were ignored.
  exec(
      "INSERT INTO restore_tests (id, tenant_id, backup_id, success, tested_at) "
      "VALUES (gen_random_uuid(), $1, $2, true, now() - interval '40 seconds')",
      tenant, backup(fixture, "success", 10));
  drill("fixture", "queued", 10);
  // Has no started_at, so it becomes the entry with the zero time at the end of the list.
  const UUID undated = returning<UUID>(
      "INSERT INTO backups (database_id, tenant_id, status) VALUES ($1, $2, 'pending') RETURNING id", app, tenant);
  // Exists only to be deleted below: the restore test that refers to it then has no way left to
  // its database's name.
  const UUID tested = backup(app, "success", 100);
  const UUID orphan = returning<UUID>(
      "INSERT INTO restore_tests (id, tenant_id, backup_id, success, error, tested_at) "
      "VALUES (gen_random_uuid(), $1, $2, false, 'mismatch', now() - interval '50 seconds') RETURNING id",
      tenant, tested);
  exec("DELETE FROM backups WHERE id = $1", tested);
  // The same instant: the drill comes first, by table order.
  const UUID d = drill("app", "success", 30);
  // Copies the drill's own timestamp, because a second now() in another statement would differ by
  // a little and there would be no tie to decide.
  exec(
      "INSERT INTO backup_requests (tenant_id, database_name, requested_at) "
      "SELECT $1, 'app', started_at FROM drill_runs WHERE drill_id = $2",
      tenant, d);
  // A job of a database that is gone drops out.
  drill("gone", "failed", 5);

  std::vector<std::string> got;
  // An empty name shows as two colons in a row, as in "Restore-Test::Fehler: mismatch". The
  // request was inserted without a requester, so its details end after "angefordert von ".
  for (const JobEntry& e : list()) got.push_back(e.Type + ":" + e.DatabaseName + ":" + e.Details);
  EXPECT_EQ(got, (std::vector<std::string>{"Drill:app:", "Backup-Now:app:angefordert von ",
                                           "Restore-Test::Fehler: mismatch", "Backup:app:"}));
  auto l = list();
  // Guards the indexing below.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[2].ID, orphan.str());
  EXPECT_EQ(l[3].ID, undated.str());
  EXPECT_EQ(l[3].StartedAt, TimePoint{});
  // Look-ups by id show fixtures.
  auto r = store().GetJobByID(ctx(), tenant, "Drill",
                              returning<UUID>("SELECT drill_id FROM drill_runs WHERE database_name = 'fixture'"));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->DatabaseName, "fixture");
}

// Checks the cut first within one table and then across two.
TEST_F(JobViews, ListTakesTheNewest500) {
  const UUID app = database("app");
  // Drills start 2, 4, ... 1200 seconds ago, so the limit must drop the oldest 100.
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at) "
      "SELECT gen_random_uuid(), $1, 'app', 'success', now() - make_interval(secs => i * 2) "
      "FROM generate_series(1, 600) i",
      tenant);
  auto drills = list();
  ASSERT_EQ(drills.size(), 500u);
  // The last entry must be the 500th newest row of the table, which a limit applied without
  // ordering would miss.
  EXPECT_EQ(drills.back().StartedAt,
            returning<TimePoint>("SELECT min(started_at) FROM (SELECT started_at FROM drill_runs "
                                 "ORDER BY started_at DESC LIMIT 500) s"));
  // Backups at the odd seconds between them: the 500 newest of both.
  exec(
      "INSERT INTO backups (database_id, tenant_id, status, started_at, created_at) "
      "SELECT $1, $2, 'success', now() - make_interval(secs => i * 2 + 1), now() "
      "FROM generate_series(1, 500) i",
      app, tenant);
  auto mixed = list();
  ASSERT_EQ(mixed.size(), 500u);
  int backups = 0;
  // Counts the backups and compares each entry with the one before it, so the order is checked
  // across both kinds.
  for (size_t i = 0; i < mixed.size(); ++i) {
    if (mixed[i].Type == "Backup") ++backups;
    if (i > 0) {
      EXPECT_GE(mixed[i - 1].StartedAt, mixed[i].StartedAt);
    }
  }
  // Drills at 2, 4, ... 500 and backups at 3, 5, ... 501 seconds make up the newest 500, 250 of
  // each. The two inserts take their own now(), and the split holds as long as less than three
  // seconds lie between them.
  EXPECT_EQ(backups, 250);
}

// A label that is not known is an error, while a job that is not found is a success with no value;
// callers can tell the two apart.
TEST_F(JobViews, LookupLabelsAndTenants) {
  database("app");
  const UUID d = drill("app", "queued");
  // The id belongs to a real drill, so the label alone causes the refusal. Labels are matched with
  // their case: "drill" is not "Drill".
  for (const char* label : {"Restore-Test", "backup", "", "drill"}) {
    auto r = store().GetJobByID(ctx(), tenant, label, d);
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(r.error().message(), std::string("unknown job type: ") + label);
  }
  // Another tenant's job looks just like one that does not exist.
  auto foreign = store().GetJobByID(ctx(), other, "Drill", d);
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(foreign->has_value());
  EXPECT_TRUE(lookup("Drill", d).has_value());
  // An id is searched only in the table its label names.
  EXPECT_FALSE(lookup("Backup", d).has_value());
}

// Mixes active rows with ones that are finished, belong to a fixture or name a database that does
// not exist, then checks the total and the two checks for active restores.
TEST_F(JobViews, RunningJobsAndActiveRestores) {
  const UUID app = database("app");
  const UUID shop = database("shop");
  database("fixture", "", "active", true);
  backupRequest("app", "pending");
  backupRequest("shop", "claimed");
  backupRequest("app", "completed");
  backupRequest("fixture", "pending");
  drill("app", "running");
  drill("shop", "failed");
  drill("gone", "queued");
  // "dry_run_complete" counts as ended, so app has a point-in-time restore row and still no active
  // one.
  exec(
      "INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, status) VALUES "
      "($1, $2, 'app', now(), 'dry_run_complete'), ($1, $3, 'shop', now(), 'pending')",
      tenant, app, shop);
  exec(
      "INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_id, database_name, target_time, status) VALUES "
      "($1, $2, 'app', now(), 'running')",
      tenant, app);
  exec(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status) VALUES "
      "($1, 'app', 'copy', 'pending'), ($1, 'app', 'copy2', 'success')",
      tenant);
  auto n = store().CountRunningJobs(ctx(), tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The six are app's pending and shop's claimed request, app's running drill, shop's pending
  // point-in-time restore, app's running MySQL restore and app's pending restore into a new
  // database.
  EXPECT_EQ(*n, 6);
  auto none = store().CountRunningJobs(ctx(), other);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  // The expected values of app and shop are opposite, so a check that read the other engine's
  // table would fail for both.
  const std::tuple<const char*, UUID, bool, bool> cases[] = {
      {"app", app, false, true},
      {"shop", shop, true, false},
  };
  for (const auto& [name, id, pitr, mysql] : cases) {
    auto p = store().HasActivePITRJob(ctx(), tenant, id);
    auto m = store().HasActiveMySQLPITRJob(ctx(), tenant, id);
    ASSERT_TRUE(p.ok() && m.ok()) << name;
    EXPECT_EQ(*p, pitr) << name;
    EXPECT_EQ(*m, mysql) << name;
  }
  auto foreign = store().HasActivePITRJob(ctx(), other, shop);
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(*foreign);
}

// Gives each database a different newest job and checks that the later one wins whichever kind it
// is: for "drilled" the drill (100 s) beats the request (300 s), for "requested" the request (50
// s) beats the drill (500 s).
TEST_F(JobViews, RunStatesTakeEachDatabasesNewestJob) {
  database("idle");
  database("hidden", "", "active", true);
  database("drilled");
  backupRequest("drilled", "completed", 300);
  drill("drilled", "failed", 100, "boom");
  backupRequest("hidden", "pending");
  database("requested");
  drill("requested", "success", 500);
  backupRequest("requested", "claimed", 50);
  const UUID reviewed = database("reviewed");
  backupRequest("reviewed", "completed", 100);
  // Goes in before the database "restored" exists, which works because jobs are matched by name.
  exec(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, created_at, error_message) "
      "VALUES ($1, 'restored', 'copy', 'failed', now() - interval '10 seconds', 'disk full')",
      tenant);
  database("restored");
  backupRequest("restored", "completed", 20);
  // Lies in the other tenant and must not appear in the result.
  database("elsewhere", "", "active", false, &other);

  EXPECT_EQ(runStates(), (std::map<std::string, std::string>{
                             {"drilled", "drill|failed|boom"},
                             {"idle", "||"},
                             {"requested", "backup_now|claimed|"},
                             {"restored", "restore_to_db|failed|disk full"},
                             {"reviewed", "backup_now|completed|"},
                         }));
  // A requested restore test is newer than the request before it, until a
  // newer job exists.
  exec("UPDATE databases SET lifecycle_status = 'needs_review', updated_at = now() WHERE id = $1", reviewed);
  EXPECT_EQ(runStates()["reviewed"], "restore_test|needs_review|");
  // A negative age dates the request five seconds ahead of the database's clock, so it is newer
  // than the updated_at just written. The database is still in "needs_review"; only the dates
  // decide.
  backupRequest("reviewed", "pending", -5);
  EXPECT_EQ(runStates()["reviewed"], "backup_now|pending|");

  auto r = store().LatestJobRunStates(ctx(), tenant);
  ASSERT_TRUE(r.ok());
  // Counts the rows themselves, since the map in runStates would hide a duplicate name. By name
  // they are drilled, idle, requested, restored, reviewed.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[1].DatabaseName, "idle");
  // A database without a job still has a row, with none of the three times set.
  EXPECT_FALSE((*r)[1].RequestedAt || (*r)[1].ClaimedAt || (*r)[1].CompletedAt);
  EXPECT_EQ((*r)[0].DatabaseName, "drilled");
  // The newest job here is the failed drill, which has a start and an end but no claim.
  EXPECT_TRUE((*r)[0].RequestedAt && (*r)[0].CompletedAt && !(*r)[0].ClaimedAt);
}

}  // namespace
}  // namespace pellomar::authifadapter
