/*
 * Runs the stores for base backups, binlog segments and restore jobs against a live PostgreSQL
 * database and checks both what they return and what the rows hold. The first fixture seeds one
 * tenant and one database, and its helpers drive jobs through create, claim and complete, steps
 * that must come in that order because a report is accepted from the claimant of a claimed job.
 * The second fixture builds on it and compares the segment tallies, and the lookups of a restore
 * request, with answers worked out from the segment rows themselves. Several tests run threads
 * against the same rows, to show that claims are handed out once and that the tallies survive
 * concurrent writers.
 */
#include "internal/mysqlpitr/stores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::mysqlpitr {
namespace {

using platform::base::strf;
using platform::pg::ErrNoRows;
using std::chrono::minutes;

// Fixture with one seeded tenant and one database bound to no agent. The accessors build a new
// store on each call over the shared pool, so the tests rely on the rows, not on store objects, to
// carry state from one call to the next.
class MySQLPITRStoreTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the seeding below would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    db = seed_database({.tenant = tenant, .name = "shop", .engine = "mysql"});
  }
  MySQLBasebackupStore bases() { return MySQLBasebackupStore(pool()); }
  MySQLBinlogStore binlogs() { return MySQLBinlogStore(pool()); }
  MySQLRestoreJobStore jobs() { return MySQLRestoreJobStore(pool()); }
  void bind(const UUID& database, std::string_view agent) {
    // NULLIF turns an empty agent into NULL, so bind(database, "") would remove a binding instead
    // of storing an empty name.
    ASSERT_TRUE(pool()
                    .exec_params(ctx(), "UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", database, agent)
                    .ok());
  }
  // Claim takes no job id, so this works only while the new job is the one agent "a" can get. With
  // another claimable job in the tenant, Claim could pick that one, and Complete would then refuse
  // b because it is not uploading.
  MySQLBasebackup uploaded(const UUID& database, std::string binlog, std::string gtid = "u:1-10") {
    auto b = bases().Create(ctx(), tenant, database);
    EXPECT_TRUE(b.ok()) << b.error().message();
    EXPECT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
    EXPECT_TRUE(bases().Complete(ctx(), tenant, b->ID, "a", true, 10, gtid, binlog, 4, "c", "").ok());
    return *bases().GetByID(ctx(), tenant, b->ID);
  }
  // The number in the file name differs from the sequence on purpose of the call: seq 12 is stored
  // as mysql-bin.1000012 with FileSeq 12. Lookups that pass with these rows therefore go by the
  // sequence given here, not by the name.
  MySQLBinlogSegmentRecord ingest(int64_t seq, std::optional<TimePoint> last = std::nullopt) {
    auto s = binlogs().IngestSegment(ctx(), tenant, db, "mysql-bin." + std::to_string(1000000 + seq), seq, "", "", 5,
                                     std::nullopt, last, "k/" + std::to_string(seq));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : MySQLBinlogSegmentRecord{};
  }
  // With an empty status the job is one that ClaimJob can take. The tests pass "dry_run_complete"
  // for dry runs, which are stored as finished from the start.
  MySQLRestoreJob job(const std::optional<UUID>& database, bool dryRun = false, std::string status = "") {
    auto j = jobs().CreateJob(ctx(), {.TenantID = tenant,
                                      .DatabaseID = database,
                                      .DatabaseName = "shop",
                                      .TargetTime = now(),
                                      .DryRun = dryRun,
                                      .Status = std::move(status)});
    EXPECT_TRUE(j.ok()) << j.error().message();
    return j.ok() ? *j : MySQLRestoreJob{};
  }
  // Takes the time from the database server. PostgreSQL keeps microseconds, so a value read here
  // comes back equal after being stored, which the exact comparisons of event times need.
  TimePoint now() { return *pool().query_value<TimePoint>(ctx(), "SELECT now()"); }
  std::string jobStatus(const UUID& id) {
    return *pool().query_value<std::string>(ctx(), "SELECT status FROM mysql_pitr_restore_jobs WHERE id = $1", id);
  }

  UUID tenant, db;
};

// Asks for the error only once the status is known to have failed, so an unexpected success gives
// false rather than a look at an error that is not there.
bool fails(const Status& st, const platform::base::Sentinel& want) { return !st.ok() && is(st.error(), want); }

TEST_F(MySQLPITRStoreTest, BasebackupClaimFollowsTheBindingAndTheClaimantReports) {
  const UUID mine = seed_database({.tenant = tenant, .name = "mine", .engine = "mysql"});
  const UUID theirs = seed_database({.tenant = tenant, .name = "theirs", .engine = "mysql"});
  bind(mine, "agent-a");
  bind(theirs, "agent-b");
  const auto t = bases().Create(ctx(), tenant, theirs);
  ASSERT_TRUE(t.ok());
  // The one pending job belongs to a database bound to agent-b, so agent-a gets the same ErrNoRows
  // as if the queue were empty.
  EXPECT_TRUE(is(bases().Claim(ctx(), tenant, "agent-a").error(), ErrNoRows));
  const auto m = bases().Create(ctx(), tenant, mine);
  const auto u = bases().Create(ctx(), tenant, db);
  ASSERT_TRUE(m.ok() && u.ok());
  // The first job for db is still pending, and a pending job already blocks a second one for the
  // same database.
  EXPECT_TRUE(is(bases().Create(ctx(), tenant, db).error(), ErrMySQLBasebackupActive));
  // The job m is older than u, yet the empty agent receives u: the binding is tested before age,
  // and m waits for agent-a.
  auto got = bases().Claim(ctx(), tenant, "");  // the unassigned one only
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, u->ID);
  EXPECT_EQ(got->Status, "uploading");
  EXPECT_TRUE(got->ClaimedAt);
  got = bases().Claim(ctx(), tenant, "agent-a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, m->ID);
  EXPECT_EQ(*bases().ClaimedBy(ctx(), tenant, m->ID), "agent-a");
  // Both m and u are uploading by now and t belongs to agent-b, so nothing is left that agent-a
  // could take.
  EXPECT_TRUE(is(bases().Claim(ctx(), tenant, "agent-a").error(), ErrNoRows));
  // A pending job for agent-b does exist, so the empty result here comes from the tenant alone.
  EXPECT_TRUE(is(bases().Claim(ctx(), seed_tenant(), "agent-b").error(), ErrNoRows));

  // Reports: only the claimant, only while uploading.
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, m->ID, "agent-b", true, 1, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, t->ID, "agent-b", true, 1, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));  // still pending
  // A report of failure still stores the GTID set, the binlog position and the checksum next to
  // the message. What it leaves empty is CompletedAt, which is set for an uploaded backup and
  // serves as its time in the lookups.
  ASSERT_TRUE(bases().Complete(ctx(), tenant, m->ID, "agent-a", false, 7, "u:1-3", "f.000002", 9, "sum", "boom").ok());
  auto row = bases().GetByID(ctx(), tenant, m->ID);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Status, "failed");
  EXPECT_EQ(row->GTIDExecuted, "u:1-3");
  EXPECT_EQ(row->BinlogFile, "f.000002");
  EXPECT_EQ(row->BinlogPos, 9);
  EXPECT_EQ(row->Checksum, "sum");
  EXPECT_EQ(row->ErrorMessage, "boom");
  EXPECT_FALSE(row->CompletedAt);
  // The first report moved the row to "failed", so even the rightful claimant cannot report again
  // and turn it into a success.
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, m->ID, "agent-a", true, 1, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));
  EXPECT_TRUE(is(bases().GetByID(ctx(), seed_tenant(), m->ID).error(), ErrNoRows));
}

TEST_F(MySQLPITRStoreTest, CompletionOfATimedOutJobChangesNothing) {
  auto b = bases().Create(ctx(), tenant, db);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
  // Changes the status behind the agent's back, between its claim and its report. Complete must
  // look at the status at the time of the report, not trust that the claim once succeeded.
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE mysql_pitr_basebackups SET status = 'timed_out' WHERE id = $1", b->ID).ok());
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, b->ID, "a", true, 5, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));
  EXPECT_EQ(bases().GetByID(ctx(), tenant, b->ID)->Status, "timed_out");
  // A timed-out job no longer counts as active, so it does not hold up the next backup of this
  // database.
  EXPECT_FALSE(*bases().HasActiveJob(ctx(), tenant, db));
}

TEST_F(MySQLPITRStoreTest, ConcurrentClaimsNeverShareAJob) {
  for (int i = 0; i < 6; ++i) {
    // Six databases are needed for six jobs, because one database can have just one active job.
    // None is bound to an agent, so the empty agent may claim them all.
    ASSERT_TRUE(bases().Create(ctx(), tenant, seed_database({.tenant = tenant, .name = "d" + std::to_string(i)})).ok());
  }
  std::vector<std::vector<UUID>> got(3);
  {
    // The threads live in their own block: the jthread destructors join at its end, so the results
    // are complete before they are counted.
    std::vector<std::jthread> claimers;
    for (int w = 0; w < 3; ++w) {
      // The index w is copied because the loop variable changes while the thread runs. Each thread
      // appends to its own got[w], so no lock is needed.
      claimers.emplace_back([&, w] {
        for (;;) {
          auto b = bases().Claim(ctx(), tenant, "");
          // Each claimer keeps going until a claim fails, and the failure must be ErrNoRows. A
          // conflict with another claimer that came out as some other error would fail the test.
          if (!b.ok()) {
            EXPECT_TRUE(is(b.error(), ErrNoRows)) << b.error().message();
            return;
          }
          got[w].push_back(b->ID);
        }
      });
    }
  }
  // The sum n counts a job each time it was handed out, the set counts it once. A job given to two
  // claimers would make n 7 while the set stayed at 6; a lost job would lower both.
  std::set<UUID> all;
  size_t n = 0;
  for (const auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(all.size(), 6u);
}

TEST_F(MySQLPITRStoreTest, LatestUploadedBeforeTime) {
  const MySQLBasebackup b = uploaded(db, "mysql-bin.000003");
  // A failed and an uploading one do not count.
  auto f = bases().Create(ctx(), tenant, db);
  // The first backup is already uploaded, so f is the one job this claim can return, and the
  // report below can name f's id.
  ASSERT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
  ASSERT_TRUE(bases().Complete(ctx(), tenant, f->ID, "a", false, 1, "u:1", "x.1", 0, "", "no").ok());
  ASSERT_TRUE(bases().Create(ctx(), tenant, db).ok());
  ASSERT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
  // The bound is inclusive: a target equal to CompletedAt finds the backup, and one microsecond
  // earlier, the smallest step PostgreSQL stores, finds none. The later failed and uploading jobs
  // must not hide it.
  auto got = bases().LatestUploadedBeforeTime(ctx(), tenant, db, *b.CompletedAt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, b.ID);
  EXPECT_TRUE(
      is(bases().LatestUploadedBeforeTime(ctx(), tenant, db, *b.CompletedAt - std::chrono::microseconds(1)).error(),
         ErrNoRows));
}

TEST_F(MySQLPITRStoreTest, IngestTwiceKeepsTheFirstArchiveTime) {
  const TimePoint t = now();
  auto first = binlogs().IngestSegment(ctx(), tenant, db, "mysql-bin.000042", 42, "u:1", "u:5", 10, t, t, "k1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Same file name, everything else different. The name within the database identifies the row, so
  // this updates the first row instead of adding one. FileSeq stays 42 although 99 is passed, as
  // do the id and the archive time, while size, key and GTIDs take the new values.
  auto again = binlogs().IngestSegment(ctx(), tenant, db, "mysql-bin.000042", 99, "u:2", "u:6", 20, std::nullopt,
                                       std::nullopt, "k2");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->ArchivedAt, first->ArchivedAt);
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);
  EXPECT_EQ(again->FileSeq, 42);
  EXPECT_EQ(again->SizeBytes, 20);
  EXPECT_EQ(again->StorageKey, "k2");
  EXPECT_EQ(again->GTIDFirst, "u:2");
  // Missing event times overwrite the stored ones. They are not read as "keep what is there".
  EXPECT_FALSE(again->FirstEventAt);
  EXPECT_FALSE(again->LastEventAt);
  auto list = binlogs().ListSegments(ctx(), tenant, db);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  // Find reports a missing file as a success holding an empty optional, unlike GetByID of the
  // backups, which fails with ErrNoRows. That is why the outer result is dereferenced in both
  // lines.
  EXPECT_TRUE((*binlogs().Find(ctx(), tenant, db, "mysql-bin.000042")).has_value());
  EXPECT_FALSE((*binlogs().Find(ctx(), tenant, db, "mysql-bin.000043")).has_value());
  // A key is required.
  ASSERT_FALSE(pool()
                   .exec_params(ctx(),
                                "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file) "
                                "VALUES ($1, $2, 'x.1')",
                                tenant, db)
                   .ok());
}

TEST_F(MySQLPITRStoreTest, ListsTimeLookupAndPrune) {
  const TimePoint t = now();
  EXPECT_FALSE(*binlogs().HasSegments(ctx(), tenant, db));
  // The files go in as 12, 10, 11, 13, so the ordered lists below show sorting by FileSeq and not
  // the order of arrival.
  ingest(12, t + minutes(12));
  ingest(10, t + minutes(10));
  ingest(11);  // no last event: never covers
  ingest(13, t + minutes(13));
  EXPECT_TRUE(*binlogs().HasSegments(ctx(), tenant, db));
  auto seqs = [](const std::vector<MySQLBinlogSegmentRecord>& l) {
    std::vector<int64_t> out;
    for (const auto& s : l) out.push_back(s.FileSeq);
    return out;
  };
  EXPECT_EQ(seqs(*binlogs().ListSegments(ctx(), tenant, db)), (std::vector<int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(seqs(*binlogs().ListSegmentsFromSeq(ctx(), tenant, db, 12)), (std::vector<int64_t>{12, 13}));
  EXPECT_EQ(seqs(*binlogs().ListChainFrom(ctx(), tenant, db, 11)), (std::vector<int64_t>{11, 12, 13}));
  // No file is stored at 5 or below, so the chain begins with the first one there is, 10.
  EXPECT_EQ(seqs(*binlogs().ListChainFrom(ctx(), tenant, db, 5)), (std::vector<int64_t>{10, 11, 12, 13}));

  // File 10 ends at minute 10, before the target, and 11 has no event time, so the first file that
  // reaches minute 11 is 12. Next is the file after the covering one in sequence, here 13.
  auto found = binlogs().FindSegmentForTime(ctx(), tenant, db, t + minutes(11));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->Covering);
  EXPECT_EQ(found->Covering->FileSeq, 12);
  ASSERT_TRUE(found->Next);
  EXPECT_EQ(found->Next->FileSeq, 13);
  // A target equal to the last event time is still covered. File 13 is the newest, so there is no
  // Next, which is not an error.
  found = binlogs().FindSegmentForTime(ctx(), tenant, db, t + minutes(13));
  ASSERT_TRUE(found->Covering);
  EXPECT_FALSE(found->Next);
  EXPECT_FALSE(binlogs().FindSegmentForTime(ctx(), tenant, db, t + minutes(14))->Covering);

  EXPECT_TRUE(binlogs().PruneCandidates(ctx(), tenant, db, t - minutes(1), std::nullopt)->empty());
  // The cutoff is held against the archive time: the files were archived around t although their
  // events end from minute 10 on. A cutoff of t + 1 minute therefore admits them, and t - 1 minute
  // above admits none. The limit 12 is exclusive, so file 12 and the later ones stay.
  auto cands = binlogs().PruneCandidates(ctx(), tenant, db, t + minutes(1), 12);
  ASSERT_TRUE(cands.ok()) << cands.error().message();
  EXPECT_EQ(seqs(*cands), (std::vector<int64_t>{10, 11}));
  // Just one of the two candidates is passed on. PruneSegments deletes the ids it is given and
  // does not work out the candidates again, so 11 survives.
  const std::vector<UUID> gone{(*cands)[0].ID};
  auto deleted = binlogs().PruneSegments(ctx(), tenant, db, gone);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(seqs(*deleted), (std::vector<int64_t>{10}));
  EXPECT_EQ(seqs(*binlogs().ListSegments(ctx(), tenant, db)), (std::vector<int64_t>{11, 12, 13}));
  // An id that belongs to another tenant is passed over without an error, and the returned list,
  // which names what was really deleted, is empty.
  EXPECT_TRUE(binlogs().PruneSegments(ctx(), seed_tenant(), db, std::vector<UUID>{(*cands)[1].ID})->empty());
}

TEST_F(MySQLPITRStoreTest, RestoreWindowOverTheStoredRows) {
  EXPECT_EQ(binlogs().RestoreWindow(ctx(), tenant, db)->Reason, "no basebackup");
  const TimePoint t = now();
  ingest(10, t + minutes(10));
  ingest(11, t + minutes(11));
  const MySQLBasebackup b = uploaded(db, "mysql-bin.000011");
  // The event times lie minutes ahead of now, so the window ends after the backup completed. The
  // backup starts in file 11; file 10 is stored but adds nothing to the window.
  auto w = binlogs().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->Reason, "");
  EXPECT_EQ(w->Start, *b.CompletedAt);
  EXPECT_EQ(w->End, t + minutes(11));
  ingest(13, t + minutes(13));  // behind a gap
  // File 12 is missing, so 13 cannot be reached from the backup and the end stays at minute 11
  // instead of moving to 13.
  EXPECT_EQ(binlogs().RestoreWindow(ctx(), tenant, db)->End, t + minutes(11));
}

TEST_F(MySQLPITRStoreTest, RestoreJobsClaimAndComplete) {
  const UUID mine = seed_database({.tenant = tenant, .name = "mine", .engine = "mysql"});
  const UUID theirs = seed_database({.tenant = tenant, .name = "theirs", .engine = "mysql"});
  const UUID gone = seed_database({.tenant = tenant, .name = "gone", .engine = "mysql"});
  bind(mine, "agent-a");
  bind(theirs, "agent-b");
  job(db, true, "dry_run_complete");
  const MySQLRestoreJob t = job(theirs);
  // The tenant has two jobs, yet agent-a gets neither: the finished dry run is not claimable,
  // although its database has no agent, and the other job belongs to agent-b.
  EXPECT_TRUE(is(jobs().ClaimJob(ctx(), tenant, "agent-a").error(), ErrNoRows));
  const MySQLRestoreJob g = job(gone);
  // Deleting the database leaves its restore job in place with an empty DatabaseID. With no
  // database there is no binding left to test, so the claim below can return it.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", gone).ok());
  const MySQLRestoreJob m = job(mine);
  // One active real restore per database; dry runs beside it are fine.
  EXPECT_TRUE(is(jobs().CreateJob(ctx(), {.TenantID = tenant, .DatabaseID = mine, .TargetTime = now()}).error(),
                 ErrMySQLRestoreJobActive));
  job(mine, true, "dry_run_complete");

  auto got = jobs().ClaimJob(ctx(), tenant, "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, g.ID);  // its database was deleted: anybody's
  EXPECT_FALSE(got->DatabaseID);
  got = jobs().ClaimJob(ctx(), tenant, "agent-a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, m.ID);
  EXPECT_EQ(got->Status, "running");
  EXPECT_TRUE(is(jobs().ClaimJob(ctx(), tenant, "agent-a").error(), ErrNoRows));
  // The answer depends on who claimed the running job as well as on the database, so agent-b is
  // refused while agent-a's claim is running.
  EXPECT_TRUE(*jobs().HoldsRunningClaim(ctx(), tenant, mine, "agent-a"));
  EXPECT_FALSE(*jobs().HoldsRunningClaim(ctx(), tenant, mine, "agent-b"));

  // The order of the rows matters. The wrong agents try m while it is still running; then agent-a
  // succeeds, which makes the same call fail in the next row. An empty agent is no wildcard: it
  // fails for m, and it works for g because g was claimed with an empty agent.
  struct Case {
    UUID id;
    std::string agent;
    bool ok;
  } cases[] = {
      {t.ID, "agent-b", false},                                                     // pending
      {m.ID, "agent-b", false},                                                     // another agent
      {m.ID, "", false},        {m.ID, "agent-a", true}, {m.ID, "agent-a", false},  // done already
      {g.ID, "", true},
  };
  for (const Case& c : cases) {
    Status st = jobs().CompleteRunningJob(ctx(), tenant, c.id, c.agent, "success", "");
    EXPECT_EQ(st.ok(), c.ok) << c.id.str() << " " << c.agent;
    if (!c.ok) {
      EXPECT_TRUE(fails(st, ErrMySQLRestoreJobNotRunning));
    }
  }
  EXPECT_EQ(jobStatus(m.ID), "success");
  // Cancelled and timed-out jobs take no report.
  for (const char* s : {"cancelled", "timed_out"}) {
    ASSERT_TRUE(
        pool().exec_params(ctx(), "UPDATE mysql_pitr_restore_jobs SET status = $2 WHERE id = $1", t.ID, s).ok());
    EXPECT_TRUE(
        fails(jobs().CompleteRunningJob(ctx(), tenant, t.ID, "agent-b", "failed", "x"), ErrMySQLRestoreJobNotRunning));
  }
}

TEST_F(MySQLPITRStoreTest, ConcurrentRestoreClaimsGiveTheJobOnce) {
  job(db);
  // Both threads write these, hence the atomics. The loser must see ErrNoRows, the same answer as
  // from an empty queue, and not an error about a conflict.
  std::atomic<int> won = 0, empty = 0;
  {
    std::vector<std::jthread> claimers;
    for (int w = 0; w < 2; ++w) {
      claimers.emplace_back([&] {
        auto j = jobs().ClaimJob(ctx(), tenant, "x");
        if (j.ok()) {
          ++won;
        } else {
          EXPECT_TRUE(is(j.error(), ErrNoRows)) << j.error().message();
          ++empty;
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(empty.load(), 1);
}

// --- the tallies behind a restore request's lookups ---

class MySQLBinlogTallyTest : public MySQLPITRStoreTest {
 protected:
  void SetUp() override {
    MySQLPITRStoreTest::SetUp();
    if (HasFatalFailure()) return;
    // Whole seconds, 30 days back, which is 2,592,000 seconds. A file whose sequence is below that
    // ends before any backup made in the test completes, while the far values, which end
    // 100,000,000 seconds after t0, end long after it.
    t0 = std::chrono::time_point_cast<std::chrono::seconds>(now()) - std::chrono::hours(24 * 30);
  }
  TimePoint at(int64_t secs) const { return t0 + std::chrono::seconds(secs); }
  // Binds the same three values for every statement. Those with no use for t0 still mention $3 in
  // a condition that holds for every row, so that each bound parameter appears in the text with a
  // known type.
  void exec(std::string_view sql) {
    auto r = pool().exec_params(ctx(), sql, tenant, db, t0);
    ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << sql;
  }
  // A file of `name`, its events ending `seq` seconds after t0.
  void file(int64_t seq, std::string name = "") {
    if (name.empty()) name = "mysql-bin." + std::to_string(seq);
    // Far values end at one moment, so ties are probed too.
    const int64_t secs = std::clamp<int64_t>(seq, -100000000, 100000000);
    auto s = binlogs().IngestSegment(ctx(), tenant, db, name, seq, "", "", 5, at(secs - 1), at(secs), "k/" + name);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // Rows of the tallies that differ from a count over the files.
  int64_t tallyDrift() {
    // Each file counts in one bucket on each of eight levels, at file_seq >> (8 * level): 300
    // falls in bucket 1 of level 1 and bucket 0 of level 2. Level 8 would need a shift by the full
    // 64 bits, so its single bucket is written as 0, and it alone holds the number of distinct
    // sequences. The FULL JOIN also finds tallies that are missing or left over, and IS DISTINCT
    // FROM treats two empty event times as equal.
    auto n = pool().query_value<int64_t>(
        ctx(),
        "WITH want AS (SELECT tenant_id, database_id, k AS level, "
        "  CASE WHEN k = 8 THEN 0 ELSE file_seq >> (8 * k) END AS bucket, count(*) AS files, "
        "  CASE WHEN k = 8 THEN count(DISTINCT file_seq) ELSE 0 END AS seqs, max(last_event_at) AS last_event_at "
        "  FROM mysql_binlog_segments CROSS JOIN generate_series(1, 8) AS k GROUP BY 1, 2, 3, 4) "
        "SELECT count(*) FROM want w FULL JOIN mysql_binlog_segment_tallies t "
        "USING (tenant_id, database_id, level, bucket) "
        "WHERE (w.files, w.seqs, w.last_event_at) IS DISTINCT FROM (t.files, t.seqs, t.last_event_at)");
    EXPECT_TRUE(n.ok()) << n.error().message();
    // A failed query gives -1, so a caller that expects 0 cannot take it for an absence of drift.
    return n.ok() ? *n : -1;
  }
  std::vector<MySQLBasebackup> uploadedBases() {
    auto rows = pool().query(ctx(),
                             "SELECT id FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 "
                             "AND status = 'uploaded' ORDER BY completed_at",
                             tenant, db);
    std::vector<MySQLBasebackup> out;
    for (int i = 0; rows.ok() && i < rows->size(); ++i) {
      out.push_back(*bases().GetByID(ctx(), tenant, *rows->get<UUID>(i, 0)));
    }
    return out;
  }

  // Every lookup of a restore request against its answer from the files
  // themselves, row by row.
  void expectLookupsAsTheRows(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(tallyDrift(), 0);
    auto listed = binlogs().ListSegments(ctx(), tenant, db);
    ASSERT_TRUE(listed.ok());
    const std::vector<MySQLBinlogSegmentRecord>& files = *listed;
    // The searches below take the first match as the one with the lowest FileSeq, which is true
    // only of a sorted list. Files sharing one value pass this check.
    ASSERT_TRUE(
        std::is_sorted(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.FileSeq < b.FileSeq; }));
    // Probes: around every file (a sample of a long archive), the bucket
    // edges and the extremes.
    std::set<int64_t> seqs = {std::numeric_limits<int64_t>::min(), -1, 0, 255, 256, 65535, 65536,
                              std::numeric_limits<int64_t>::max()};
    // Fewer than 80 files give a step of 1, so every file is probed. With 67,000 files the step is
    // 1,675 and about 40 are.
    const size_t step_by = std::max<size_t>(1, files.size() / 40);
    for (size_t i = 0; i < files.size(); i += step_by) {
      for (int64_t d : {-1, 0, 1}) {
        // Skips the one sum that would overflow, the largest int64 plus one.
        if (files[i].FileSeq != std::numeric_limits<int64_t>::max() || d <= 0) seqs.insert(files[i].FileSeq + d);
      }
    }
    // The sampling step may jump over the newest file, so it is added by hand.
    if (!files.empty()) seqs.insert(files.back().FileSeq);
    for (int64_t s : seqs) {
      const auto want = std::count_if(files.begin(), files.end(), [&](const auto& f) { return f.FileSeq > s; });
      auto got = binlogs().CountSegmentsAfter(ctx(), tenant, db, s);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, want) << "files after " << s;
    }
    // Both moments lie outside the clamped range of file(), one before every event and one after,
    // so the two ends of the search are tried even when there are no files.
    std::vector<TimePoint> moments = {at(-200000000), at(200000000)};
    for (size_t i = 0; i < files.size(); i += step_by) {
      if (!files[i].LastEventAt) continue;
      for (auto d : {-1, 0, 1}) moments.push_back(*files[i].LastEventAt + std::chrono::seconds(d));
    }
    // A proof to the newest file reads them all: on a long archive only
    // the proofs to earlier targets are compared.
    std::vector<std::optional<MySQLBinlogSegmentRecord>> coverings;
    // The empty entry stands for a proof up to the newest file instead of to a covering one.
    if (files.size() < 10000) coverings.emplace_back();
    for (const TimePoint& t : moments) {
      // The covering file is the lowest in sequence that reaches t, not the one whose end is
      // nearest. Once file 350 has events up to t0 + 5000 s, it covers t0 + 400 s ahead of file
      // 400. Files without an event time are passed over.
      const auto c =
          std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.LastEventAt && *f.LastEventAt >= t; });
      auto got = binlogs().FindSegmentForTime(ctx(), tenant, db, t);
      ASSERT_TRUE(got.ok()) << got.error().message();
      if (c == files.end()) {
        EXPECT_FALSE(got->Covering) << platform::text::format_rfc3339(t);
        continue;
      }
      ASSERT_TRUE(got->Covering) << platform::text::format_rfc3339(t);
      EXPECT_EQ(got->Covering->ID, c->ID) << platform::text::format_rfc3339(t);
      // Strictly greater, so a file that shares the covering one's sequence does not count as the
      // next.
      const auto n = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.FileSeq > c->FileSeq; });
      // A nil UUID stands for "no next file" on both sides, so one comparison catches a missing,
      // an extra and a wrong file.
      EXPECT_EQ(got->Next ? got->Next->ID : UUID(), n == files.end() ? UUID() : n->ID);
      // Five coverings at most, since each is proved against every uploaded backup below, and the
      // reference proof walks the whole list each time.
      if (coverings.size() < 5) coverings.push_back(*c);
    }
    auto timed = binlogs().HasLastEventTimes(ctx(), tenant, db);
    ASSERT_TRUE(timed.ok()) << timed.error().message();
    EXPECT_EQ(*timed, std::any_of(files.begin(), files.end(), [](const auto& f) { return f.LastEventAt.has_value(); }));
    const std::vector<MySQLBasebackup> all = uploadedBases();
    // The reference window is computed from the full lists of backups and files; the store must
    // reach the same reason, start and end from its tables.
    const MySQLRestoreWindow want = ComputeMySQLPITRRestoreWindow(all, files);
    auto got = binlogs().RestoreWindow(ctx(), tenant, db);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Reason, want.Reason);
    EXPECT_EQ(got->Start, want.Start);
    EXPECT_EQ(got->End, want.End);
    for (const MySQLBasebackup& b : all) {
      for (const auto& c : coverings) {
        const restoreChainProof p = ProveRestoreChain(ctx(), binlogs(), tenant, db, b, c);
        const restoreChainProof q = proveOverEveryFile(files, b, c);
        EXPECT_EQ(p.Failed, q.Failed) << b.BinlogFile << " to " << (c ? c->BinlogFile : "the end") << ": " << p.Detail;
        EXPECT_EQ(p.Detail, q.Detail);
        EXPECT_EQ(p.Seqs.Base, q.Seqs.Base);
        EXPECT_EQ(p.Seqs.Target, q.Seqs.Target);
      }
    }
  }

  // The proof over all files from the base's start file on (`all` in
  // file_seq order, as listed).
  static restoreChainProof proveOverEveryFile(const std::vector<MySQLBinlogSegmentRecord>& all,
                                              const MySQLBasebackup& base,
                                              const std::optional<MySQLBinlogSegmentRecord>& covering) {
    using F = restoreChainProof::Failure;
    restoreChainProof p;
    std::span<const MySQLBinlogSegmentRecord> files = all;
    if (auto seq = ParseBinlogFileSeq(base.BinlogFile); seq.ok()) {
      // The chain starts at the highest sequence not above the backup's own. With files 3, 4, 5
      // and 7, a backup naming 6 would start at 5. If no file is that low, as when the start was
      // pruned, from keeps its minimum and the whole list is used, so the gap is left for the
      // checks below to report.
      int64_t from = std::numeric_limits<int64_t>::min();
      for (const auto& f : all) {
        if (f.FileSeq <= *seq) from = f.FileSeq;
      }
      // Searching for the first file at or above from brings in every file that shares the
      // starting value, not just the last one the loop saw.
      files = files.subspan(std::find_if(all.begin(), all.end(), [&](const auto& f) { return f.FileSeq >= from; }) -
                            all.begin());
    }
    if (files.empty()) return {.Failed = F::NoFiles};
    auto seqs = chooseRestoreSequences(base, files, covering ? &*covering : nullptr);
    if (!seqs.ok()) return {.Failed = F::BadCoordinate, .Detail = seqs.error().message()};
    p.Seqs = *seqs;
    // A break in the file numbers is reported ahead of a break in the GTIDs. The order matters
    // because the caller compares the failure kind and its text with those of ProveRestoreChain,
    // and a chain can have both.
    if (Status st = ValidateContiguousBinlogCoverage(files, seqs->Base, seqs->Target); !st.ok()) {
      p.Failed = F::BinlogGap;
      p.Detail = st.error().message();
    } else if (Status st = ValidateContiguousGTIDCoverage(files, base.GTIDExecuted, seqs->Base, seqs->Target);
               !st.ok()) {
      p.Failed = F::GTIDGap;
      p.Detail = st.error().message();
    }
    return p;
  }

  TimePoint t0{};
};

// After each step of an archive's life the tallies equal a count over the
// files, and every lookup answers as the files read one by one do.
TEST_F(MySQLBinlogTallyTest, LookupsFollowEveryChange) {
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  // Each step works on the rows left by the ones before it, so moving or dropping one changes what
  // the later ones test.
  const std::vector<Step> steps = {
      {"in order across a bucket edge",
       [&] {
         uploaded(db, "mysql-bin.000001", "u:1-10");
         // Files 1 to 255 fall in bucket 0 of level 1, and 256 to 300 open bucket 1.
         for (int64_t s = 1; s <= 300; ++s) file(s);
       }},
      {"out of order, a gap before them",
       [&] {
         // The newest file comes first and the rest in falling order, with 301 to 419 still
         // missing. The backup added after them starts inside the upper run, so its chain is whole
         // while the older backup's is broken.
         file(600);
         for (int64_t s = 599; s >= 420; --s) file(s);
         uploaded(db, "mysql-bin.000450", "u:1-4500");
       }},
      {"late files close the gap",
       [&] {
         for (int64_t s = 301; s < 420; ++s) file(s);
       }},
      {"a file archived twice with later events",
       [&] {
         // This is the name file() gave to 350, so the row is updated in place. Its new end is
         // later than that of any other file and must raise the maximum in every bucket that holds
         // it.
         auto s = binlogs().IngestSegment(ctx(), tenant, db, "mysql-bin.350", 350, "", "", 9, at(349), at(5000), "k");
         ASSERT_TRUE(s.ok()) << s.error().message();
       }},
      {"event times removed",
       [&] {
         // A maximum that disappears cannot be adjusted from the changed rows alone. Bucket 2 of
         // level 1 held times up to file 600 and must fall back to that of 589.
         exec(
             "UPDATE mysql_binlog_segments SET last_event_at = NULL WHERE tenant_id = $1 AND database_id = $2 "
             "AND file_seq BETWEEN 590 AND 600 AND $3::timestamptz IS NOT NULL");
       }},
      {"a second file of one value", [&] { file(500, "relay-bin.000500"); }},
      {"the second file pruned again",
       [&] {
         // The added file made 601 files with 600 distinct sequences. Pruning it lowers the file
         // count but not the distinct count, because mysql-bin.500 still holds 500.
         auto f = binlogs().Find(ctx(), tenant, db, "relay-bin.000500");
         ASSERT_TRUE(f.ok() && *f);
         auto gone = binlogs().PruneSegments(ctx(), tenant, db, std::vector<UUID>{(*f)->ID});
         ASSERT_TRUE(gone.ok() && gone->size() == 1);
       }},
      {"pruned from the start, a base left without its file",
       [&] {
         std::vector<UUID> ids;
         const auto listed = binlogs().ListSegments(ctx(), tenant, db);
         ASSERT_TRUE(listed.ok());
         for (const auto& f : *listed) {
           // Takes file 1, where the first backup starts, so its chain can begin no earlier than
           // 41.
           if (f.FileSeq <= 40) ids.push_back(f.ID);
         }
         ASSERT_TRUE(binlogs().PruneSegments(ctx(), tenant, db, ids).ok());
       }},
      {"deleted from the middle",
       [&] {
         // 255 and 256 lie on the two sides of a bucket edge, and 512 is the first value of bucket
         // 2.
         exec(
             "DELETE FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
             "AND file_seq IN (255, 256, 512) AND $3::timestamptz IS NOT NULL");
       }},
      {"files moved to other values",
       [&] {
         // Moves 560 to 580 up to 70560 to 70580, which changes the bucket on level 2 as well as
         // on level 1: one tally must lose the files and another gain them within a single
         // statement.
         exec(
             "UPDATE mysql_binlog_segments SET file_seq = file_seq + 70000 WHERE tenant_id = $1 "
             "AND database_id = $2 AND file_seq BETWEEN 560 AND 580 AND $3::timestamptz IS NOT NULL");
         // The former file 570, now at 70570, joins mysql-bin.431 on the value 431, so a shared
         // sequence also arises from an update and not just from an insert.
         exec(
             "UPDATE mysql_binlog_segments SET file_seq = 431 WHERE tenant_id = $1 AND database_id = $2 "
             "AND file_seq = 70570 AND $3::timestamptz IS NOT NULL");
       }},
      {"GTIDs that break after a base",
       [&] {
         // Gives each file ten transactions numbered from its sequence. File 450 gets u:4501 to
         // u:4510, which follows directly on the backup that holds u:1-4500.
         exec(
             "UPDATE mysql_binlog_segments SET gtid_first = 'u:' || (file_seq * 10 + 1), "
             "gtid_last = 'u:' || (file_seq * 10 + 10) WHERE tenant_id = $1 AND database_id = $2 "
             "AND $3::timestamptz IS NOT NULL");
         // File 470 should follow on with u:4701 but now begins at u:1, so the chain from file 450
         // holds through 469 and breaks in its GTIDs, not in its numbers.
         exec(
             "UPDATE mysql_binlog_segments SET gtid_first = 'u:1' WHERE tenant_id = $1 AND database_id = $2 "
             "AND file_seq = 470 AND $3::timestamptz IS NOT NULL");
       }},
      {"the shared value left again",
       [&] {
         // The row is found by name because its sequence is 431 by now. One file leaves that value
         // and mysql-bin.431 keeps it, so the distinct count must not drop.
         exec(
             "DELETE FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
             "AND binlog_file = 'mysql-bin.570' AND $3::timestamptz IS NOT NULL");
       }},
      {"negative and far values",
       [&] {
         // Negative values shift towards lower buckets: -1 lands in bucket -1 and -300 in bucket
         // -2 of level 1. The two largest int64 values are neighbours, so a chain can end where
         // adding one would overflow.
         for (int64_t s : {int64_t{-300}, int64_t{-1}, int64_t{1} << 40, (int64_t{1} << 40) + 1,
                           std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()})
           file(s);
         uploaded(db, "mysql-bin.-300", "u:1-10");
         uploaded(db, "mysql-bin.9223372036854775806", "u:1-10");
       }},
      {"a long run in one statement, whole buckets of two levels",
       [&] {
         // 66,701 files in one statement. The run fills bucket 2 of level 2, which spans 131072 to
         // 196607, and begins and ends in partly filled buckets, so a count over it has to combine
         // whole buckets with single files.
         exec(
             "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, file_seq, last_event_at, "
             "storage_key) SELECT $1, $2, 'bulk.' || i, i, $3::timestamptz + make_interval(secs => i), 'k' "
             "FROM generate_series(130000, 196700) AS i");
         uploaded(db, "mysql-bin.130000", "u:1-10");
         // The last value before bucket 2 of level 2, so this chain crosses into the full bucket
         // at its second file.
         uploaded(db, "mysql-bin.131071", "u:1-10");
       }},
      {"the long run broken deep inside",
       [&] {
         // Bucket 742 of level 1 is left with 255 files instead of 256, so a proof that counts by
         // buckets has to notice the shortfall and still name the same gap as the walk over the
         // files.
         exec(
             "DELETE FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
             "AND file_seq = 190001 AND $3::timestamptz IS NOT NULL");
       }},
      {"truncated, then one file",
       [&] {
         // PostgreSQL does not fire DELETE triggers for TRUNCATE, so the tallies need their own
         // handling of it. Leftover rows would show up as drift after file 7 is added.
         ASSERT_TRUE(pool().exec(ctx(), "TRUNCATE mysql_binlog_segments").ok());
         file(7);
       }},
      {"the one file without event times",
       [&] {
         exec(
             "UPDATE mysql_binlog_segments SET last_event_at = NULL WHERE tenant_id = $1 AND database_id = $2 "
             "AND $3::timestamptz IS NOT NULL");
       }},
      {"the database deleted",
       [&] { exec("DELETE FROM databases WHERE tenant_id = $1 AND id = $2 AND $3::timestamptz IS NOT NULL"); }},
  };
  for (const Step& s : steps) {
    s.run();
    // An ASSERT inside a step's lambda returns from the lambda alone, so the loop has to stop
    // itself before it compares a half-made archive.
    if (HasFatalFailure()) return;
    expectLookupsAsTheRows(s.what);
    if (HasFatalFailure()) return;
  }
}

// A statement that writes many files reads each file of the archive a few
// times, also on a connection whose trigger statements were first run
// while the archive held one file and had no statistics yet.
TEST_F(MySQLBinlogTallyTest, ManyFilesInOneStatementAreReadAFewTimesEach) {
  constexpr int64_t kMany = 2000, kReadsPerFile = 32;
  // One connection is held for the whole test. PostgreSQL keeps cached plans per session, and the
  // read counters used below cover the session's own transaction, so both need every statement to
  // run here.
  auto c = pool().acquire(ctx());
  ASSERT_TRUE(c.ok()) << c.error().message();
  platform::pg::Conn& conn = **c;
  auto run = [&](std::string_view sql) {
    auto r = conn.exec_params(ctx(), sql, tenant, db, t0, kMany);
    ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << sql;
  };
  // Every path of the triggers, one file at a time.
  run("INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, file_seq, last_event_at, storage_key) "
      "SELECT $1, $2, 'one', 1, $3, 'k' WHERE $4::bigint > 0");
  run("UPDATE mysql_binlog_segments SET last_event_at = last_event_at + interval '1 s' WHERE tenant_id = $1 "
      "AND database_id = $2 AND $3::timestamptz IS NOT NULL AND $4::bigint > 0");
  run("UPDATE mysql_binlog_segments SET file_seq = 2 WHERE tenant_id = $1 AND database_id = $2 "
      "AND $3::timestamptz IS NOT NULL AND $4::bigint > 0");
  // Leaves the table empty again, so the steps below start without files but with each kind of
  // trigger statement already run on this connection.
  run("DELETE FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
      "AND $3::timestamptz IS NOT NULL AND $4::bigint > 0");
  // The same four kinds of change, now on 2,000 files per statement. They build on each other: the
  // move takes 1 to 2000 up to 2001 to 4000, and the last step deletes those.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"archived at once",
       "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, file_seq, last_event_at, storage_key) "
       "SELECT $1, $2, 'bulk.' || i, i, $3::timestamptz + make_interval(secs => i), 'k' "
       "FROM generate_series(1, $4::bigint) AS i"},
      {"their event times changed",
       "UPDATE mysql_binlog_segments SET last_event_at = last_event_at + interval '1 s' WHERE tenant_id = $1 "
       "AND database_id = $2 AND $3::timestamptz IS NOT NULL AND file_seq <= $4"},
      {"moved to other values",
       "UPDATE mysql_binlog_segments SET file_seq = file_seq + $4 WHERE tenant_id = $1 AND database_id = $2 "
       "AND $3::timestamptz IS NOT NULL"},
      {"pruned at once",
       "DELETE FROM mysql_binlog_segments WHERE tenant_id = $1 AND database_id = $2 "
       "AND $3::timestamptz IS NOT NULL AND $4::bigint > 0"},
  };
  for (const auto& [what, sql] : steps) {
    SCOPED_TRACE(what);
    // The statistics view counts the reads of the current transaction, so the statement and the
    // query for its counters must share one.
    ASSERT_TRUE(conn.exec(ctx(), "BEGIN").ok());
    run(sql);
    if (HasFatalFailure()) return;
    // The rows this transaction read from the files, the statement's own
    // included.
    auto reads =
        conn.query_value<int64_t>(ctx(),
                                  "SELECT COALESCE(seq_tup_read, 0) + COALESCE(idx_tup_fetch, 0) "
                                  "FROM pg_stat_xact_user_tables WHERE relid = 'mysql_binlog_segments'::regclass");
    ASSERT_TRUE(reads.ok()) << reads.error().message();
    // tallyDrift() reads through the pool on another connection, which would not see these changes
    // before the commit.
    ASSERT_TRUE(conn.exec(ctx(), "COMMIT").ok());
    // 32 reads for each of 2,000 files allow 64,000. Going through the whole archive once per file
    // would take about 4,000,000, so the limit separates the two with room to spare.
    EXPECT_LE(*reads, kReadsPerFile * kMany);
    EXPECT_EQ(tallyDrift(), 0);
  }
}

// Writers of one database at once, two of them archiving files of the same
// values under other names, beside a pruner and an updater of event times:
// the tallies still equal a count over the files.
TEST_F(MySQLBinlogTallyTest, ConcurrentWritersKeepTheTallies) {
  for (int64_t s = 1; s <= 48; ++s) file(s);
  std::vector<UUID> old;
  const auto listed = binlogs().ListSegments(ctx(), tenant, db);
  ASSERT_TRUE(listed.ok());
  for (const auto& f : *listed) old.push_back(f.ID);
  constexpr int kWriters = 4, kEach = 40;
  // One list per thread: the four writers use 0 to 3, the pruner 4 and the updater 5. No two
  // threads touch the same list, so no lock is needed.
  std::vector<std::string> failures[kWriters + 2];
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Writers 0 and 1 share their values, as do 2 and 3; neighbours come
      // from different writers.
      for (int j = 0; j < kEach; ++j) {
        // Writers 0 and 1 produce 250, 252 up to 328, and writers 2 and 3 produce 251, 253 up to
        // 329. The range crosses the bucket edge at 256, so the threads compete for the same tally
        // rows on both sides of it.
        const int64_t seq = 250 + j * 2 + w / 2;
        // The writer's number is part of the name. Two files with one name would be merged into
        // one row, and the shared sequences would not arise.
        const std::string name = strf("w%d.%d", w, seq);
        auto r = binlogs().IngestSegment(ctx(), tenant, db, name, seq, "", "", 1, at(seq - 1), at(seq), "k");
        if (!r.ok()) failures[w].push_back(r.error().message());
      }
    });
  }
  threads.emplace_back([&] {
    for (size_t i = 0; i < old.size(); i += 6) {
      const std::span<const UUID> batch(old.data() + i, std::min<size_t>(6, old.size() - i));
      auto r = binlogs().PruneSegments(ctx(), tenant, db, batch);
      if (!r.ok()) failures[kWriters].push_back(r.error().message());
    }
  });
  threads.emplace_back([&] {
    // Steps through 250, 253 up to 328, so it touches files of both pairs of writers. An update
    // that comes before its file exists changes no row and counts as a success.
    for (int64_t seq = 250; seq < 250 + 2 * kEach; seq += 3) {
      auto r = pool().exec_params(ctx(),
                                  "UPDATE mysql_binlog_segments SET last_event_at = last_event_at + interval '1 day' "
                                  "WHERE tenant_id = $1 AND database_id = $2 AND file_seq = $3",
                                  tenant, db, seq);
      if (!r.ok()) failures[kWriters + 1].push_back(r.error().message());
    }
  });
  // The failure lists are plain vectors, so they may be read only after every thread has been
  // joined.
  for (std::thread& t : threads) t.join();
  // The message is built only if the check fails, so front() is not called on an empty list.
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_EQ(tallyDrift(), 0);
  auto after = binlogs().CountSegmentsAfter(ctx(), tenant, db, 249);
  ASSERT_TRUE(after.ok());
  // 4 writers with 40 files each make 160. Files that share a sequence count separately, and the
  // 48 pruned ones all lay below 250.
  EXPECT_EQ(*after, kWriters * kEach);
}

// Files indexed before the tallies existed are tallied by the migration
// that brings them: its text run again over rows the triggers never saw.
TEST_F(MySQLBinlogTallyTest, MigrationTalliesFilesIndexedBefore) {
  // The migration is read from the source tree, so the test needs this variable to point at its
  // root and fails rather than skips without it.
  const char* src = std::getenv("PELLOMAR_SOURCE_DIR");
  ASSERT_TRUE(src != nullptr && *src != '\0') << "PELLOMAR_SOURCE_DIR is not set";
  std::ifstream in(std::string(src) +
                   "/internal/setup/migrations/viredevuru/migrations/246_mysql_binlog_segment_tallies.sql");
  ASSERT_TRUE(in) << "migration not found";
  const std::string migration((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uploaded(db, "mysql-bin.000003", "u:1-10");
  // USER switches off the table's own triggers but leaves the internal ones that enforce foreign
  // keys. The files added now therefore reach the table without being tallied.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE mysql_binlog_segments DISABLE TRIGGER USER").ok());
  // A small archive with the awkward cases: 6 is missing, 300 lies in the next bucket, and 5 is
  // given to a second file below.
  for (int64_t s : {3, 4, 5, 7, 300}) file(s);
  file(5, "relay-bin.000005");
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE mysql_binlog_segments ENABLE TRIGGER USER").ok());
  EXPECT_GT(tallyDrift(), 0);  // the files are not tallied yet
  // The tallies table is already there, since tallyDrift() has just read it, so the migration's
  // text has to bear a second run as well as fill in the counts.
  auto ran = pool().exec(ctx(), migration);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  expectLookupsAsTheRows("after the migration");
  auto after = binlogs().CountSegmentsAfter(ctx(), tenant, db, 4);
  ASSERT_TRUE(after.ok());
  // The two files at 5, then 7 and 300.
  EXPECT_EQ(*after, 4);
}

}  // namespace
}  // namespace pellomar::mysqlpitr
