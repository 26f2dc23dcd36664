#include "internal/mysqlpitr/stores.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/platform/pg/error.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::mysqlpitr {
namespace {

using platform::pg::ErrNoRows;
using std::chrono::minutes;

class MySQLPITRStoreTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    db = seed_database({.tenant = tenant, .name = "shop", .engine = "mysql"});
  }
  MySQLBasebackupStore bases() { return MySQLBasebackupStore(pool()); }
  MySQLBinlogStore binlogs() { return MySQLBinlogStore(pool()); }
  MySQLRestoreJobStore jobs() { return MySQLRestoreJobStore(pool()); }
  void bind(const UUID& database, std::string_view agent) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(), "UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", database, agent)
                    .ok());
  }
  MySQLBasebackup uploaded(const UUID& database, std::string binlog, std::string gtid = "u:1-10") {
    auto b = bases().Create(ctx(), tenant, database);
    EXPECT_TRUE(b.ok()) << b.error().message();
    EXPECT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
    EXPECT_TRUE(bases().Complete(ctx(), tenant, b->ID, "a", true, 10, gtid, binlog, 4, "c", "").ok());
    return *bases().GetByID(ctx(), tenant, b->ID);
  }
  MySQLBinlogSegmentRecord ingest(int64_t seq, std::optional<TimePoint> last = std::nullopt) {
    auto s = binlogs().IngestSegment(ctx(), tenant, db, "mysql-bin." + std::to_string(1000000 + seq), seq, "", "", 5,
                                     std::nullopt, last, "k/" + std::to_string(seq));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : MySQLBinlogSegmentRecord{};
  }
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
  TimePoint now() { return *pool().query_value<TimePoint>(ctx(), "SELECT now()"); }
  std::string jobStatus(const UUID& id) {
    return *pool().query_value<std::string>(ctx(), "SELECT status FROM mysql_pitr_restore_jobs WHERE id = $1", id);
  }

  UUID tenant, db;
};

bool fails(const Status& st, const platform::base::Sentinel& want) { return !st.ok() && is(st.error(), want); }

TEST_F(MySQLPITRStoreTest, BasebackupClaimFollowsTheBindingAndTheClaimantReports) {
  const UUID mine = seed_database({.tenant = tenant, .name = "mine", .engine = "mysql"});
  const UUID theirs = seed_database({.tenant = tenant, .name = "theirs", .engine = "mysql"});
  bind(mine, "agent-a");
  bind(theirs, "agent-b");
  const auto t = bases().Create(ctx(), tenant, theirs);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(is(bases().Claim(ctx(), tenant, "agent-a").error(), ErrNoRows));
  const auto m = bases().Create(ctx(), tenant, mine);
  const auto u = bases().Create(ctx(), tenant, db);
  ASSERT_TRUE(m.ok() && u.ok());
  EXPECT_TRUE(is(bases().Create(ctx(), tenant, db).error(), ErrMySQLBasebackupActive));
  auto got = bases().Claim(ctx(), tenant, "");  // the unassigned one only
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, u->ID);
  EXPECT_EQ(got->Status, "uploading");
  EXPECT_TRUE(got->ClaimedAt);
  got = bases().Claim(ctx(), tenant, "agent-a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, m->ID);
  EXPECT_EQ(*bases().ClaimedBy(ctx(), tenant, m->ID), "agent-a");
  EXPECT_TRUE(is(bases().Claim(ctx(), tenant, "agent-a").error(), ErrNoRows));
  EXPECT_TRUE(is(bases().Claim(ctx(), seed_tenant(), "agent-b").error(), ErrNoRows));

  // Reports: only the claimant, only while uploading.
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, m->ID, "agent-b", true, 1, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, t->ID, "agent-b", true, 1, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));  // still pending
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
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, m->ID, "agent-a", true, 1, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));
  EXPECT_TRUE(is(bases().GetByID(ctx(), seed_tenant(), m->ID).error(), ErrNoRows));
}

TEST_F(MySQLPITRStoreTest, CompletionOfATimedOutJobChangesNothing) {
  auto b = bases().Create(ctx(), tenant, db);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE mysql_pitr_basebackups SET status = 'timed_out' WHERE id = $1", b->ID).ok());
  EXPECT_TRUE(fails(bases().Complete(ctx(), tenant, b->ID, "a", true, 5, "u:1", "f.1", 1, "", ""),
                    ErrMySQLBasebackupNotUploading));
  EXPECT_EQ(bases().GetByID(ctx(), tenant, b->ID)->Status, "timed_out");
  EXPECT_FALSE(*bases().HasActiveJob(ctx(), tenant, db));
}

TEST_F(MySQLPITRStoreTest, ConcurrentClaimsNeverShareAJob) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(bases().Create(ctx(), tenant, seed_database({.tenant = tenant, .name = "d" + std::to_string(i)})).ok());
  }
  std::vector<std::vector<UUID>> got(3);
  {
    std::vector<std::jthread> claimers;
    for (int w = 0; w < 3; ++w) {
      claimers.emplace_back([&, w] {
        for (;;) {
          auto b = bases().Claim(ctx(), tenant, "");
          if (!b.ok()) {
            EXPECT_TRUE(is(b.error(), ErrNoRows)) << b.error().message();
            return;
          }
          got[w].push_back(b->ID);
        }
      });
    }
  }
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
  ASSERT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
  ASSERT_TRUE(bases().Complete(ctx(), tenant, f->ID, "a", false, 1, "u:1", "x.1", 0, "", "no").ok());
  ASSERT_TRUE(bases().Create(ctx(), tenant, db).ok());
  ASSERT_TRUE(bases().Claim(ctx(), tenant, "a").ok());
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
  EXPECT_FALSE(again->FirstEventAt);
  EXPECT_FALSE(again->LastEventAt);
  auto list = binlogs().ListSegments(ctx(), tenant, db);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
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
  EXPECT_EQ(seqs(*binlogs().ListChainFrom(ctx(), tenant, db, 5)), (std::vector<int64_t>{10, 11, 12, 13}));

  auto found = binlogs().FindSegmentForTime(ctx(), tenant, db, t + minutes(11));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->Covering);
  EXPECT_EQ(found->Covering->FileSeq, 12);
  ASSERT_TRUE(found->Next);
  EXPECT_EQ(found->Next->FileSeq, 13);
  found = binlogs().FindSegmentForTime(ctx(), tenant, db, t + minutes(13));
  ASSERT_TRUE(found->Covering);
  EXPECT_FALSE(found->Next);
  EXPECT_FALSE(binlogs().FindSegmentForTime(ctx(), tenant, db, t + minutes(14))->Covering);

  EXPECT_TRUE(binlogs().PruneCandidates(ctx(), tenant, db, t - minutes(1), std::nullopt)->empty());
  auto cands = binlogs().PruneCandidates(ctx(), tenant, db, t + minutes(1), 12);
  ASSERT_TRUE(cands.ok()) << cands.error().message();
  EXPECT_EQ(seqs(*cands), (std::vector<int64_t>{10, 11}));
  const std::vector<UUID> gone{(*cands)[0].ID};
  auto deleted = binlogs().PruneSegments(ctx(), tenant, db, gone);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(seqs(*deleted), (std::vector<int64_t>{10}));
  EXPECT_EQ(seqs(*binlogs().ListSegments(ctx(), tenant, db)), (std::vector<int64_t>{11, 12, 13}));
  EXPECT_TRUE(binlogs().PruneSegments(ctx(), seed_tenant(), db, std::vector<UUID>{(*cands)[1].ID})->empty());
}

TEST_F(MySQLPITRStoreTest, RestoreWindowOverTheStoredRows) {
  EXPECT_EQ(binlogs().RestoreWindow(ctx(), tenant, db)->Reason, "no basebackup");
  const TimePoint t = now();
  ingest(10, t + minutes(10));
  ingest(11, t + minutes(11));
  const MySQLBasebackup b = uploaded(db, "mysql-bin.000011");
  auto w = binlogs().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->Reason, "");
  EXPECT_EQ(w->Start, *b.CompletedAt);
  EXPECT_EQ(w->End, t + minutes(11));
  ingest(13, t + minutes(13));  // behind a gap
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
  EXPECT_TRUE(is(jobs().ClaimJob(ctx(), tenant, "agent-a").error(), ErrNoRows));
  const MySQLRestoreJob g = job(gone);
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
  EXPECT_TRUE(*jobs().HoldsRunningClaim(ctx(), tenant, mine, "agent-a"));
  EXPECT_FALSE(*jobs().HoldsRunningClaim(ctx(), tenant, mine, "agent-b"));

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

}  // namespace
}  // namespace pellomar::mysqlpitr
