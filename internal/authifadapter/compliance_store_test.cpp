// The RPO/RTO rules, and the evaluation over a migrated database: targets,
// drills matched by name, the trend, fixtures, the audit chain and the
// object lock of the newest artifact on the S3 stand-in.
#include "internal/authifadapter/compliance_store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <tuple>

#include "internal/auditchain/chain.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/s3_testing.hpp"
#include "test/support/console_db_testing.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::authifadapter {
namespace {

using std::chrono::hours;

// Runs the rules on hand-built rows, without a database. Fields a case leaves out keep the
// defaults of ComplianceRow, so the targets are 24 hours and 60 minutes unless the case sets them.
TEST(ComplianceRules, ClassifySLA) {
  struct Case {
    const char* name;
    ComplianceRow row;
    // Absent when the row has no backup, whatever the drill measured.
    std::optional<double> effective;
    const char *rpo, *rto, *sla;
  };
  // The first two cases reach 30 hours from opposite sides: by the backup's age with a drill RPO
  // of 1 hour, and by a drill RPO of 108000000 ms with a backup 1 hour old. Both exceed 24 and
  // must be "red".
  const Case cases[] = {
      {"backup too old, small drill RPO",
       {.HasBackup = true, .ActualRPOHrs = 30, .HasDrill = true, .ActualRTOMin = 10, .DrillRPOMs = 3600000},
       30,
       "red",
       "green",
       "red"},
      {"fresh backup, drill RPO too large",
       {.HasBackup = true, .ActualRPOHrs = 1, .HasDrill = true, .DrillRPOMs = 30 * 3600000LL},
       30,
       "red",
       "green",
       "red"},
      {"drill RPO 0: the backup age",
       {.HasBackup = true, .ActualRPOHrs = 2, .HasDrill = true},
       2,
       "green",
       "green",
       "green"},
      {"a drill and no backup", {.HasDrill = true, .DrillRPOMs = 3600000}, std::nullopt, "yellow", "green", "yellow"},
      {"backup only", {.HasBackup = true, .ActualRPOHrs = 1}, 1, "green", "yellow", "yellow"},
      {"target 0",
       {.RPOHours = 0, .RTOMinutes = 0, .HasBackup = true, .ActualRPOHrs = 900, .HasDrill = true, .ActualRTOMin = 900},
       900,
       "green",
       "green",
       "green"},
      {"target -1",
       {.RPOHours = -1,
        .RTOMinutes = -1,
        .HasBackup = true,
        .ActualRPOHrs = 900,
        .HasDrill = true,
        .ActualRTOMin = 900},
       900,
       "green",
       "green",
       "green"},
      {"equal to the targets",
       {.HasBackup = true, .ActualRPOHrs = 24, .HasDrill = true, .ActualRTOMin = 60},
       24,
       "green",
       "green",
       "green"},
      {"RTO above its target",
       {.HasBackup = true, .ActualRPOHrs = 1, .HasDrill = true, .ActualRTOMin = 60.5},
       1,
       "green",
       "red",
       "red"},
      {"nothing", {}, std::nullopt, "yellow", "yellow", "yellow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and classifySLA writes into its argument, so each case works on a copy.
    ComplianceRow row = c.row;
    EXPECT_EQ(effectiveRPOHours(row), c.effective);
    classifySLA(row);
    EXPECT_EQ(row.RPOStatus, c.rpo);
    EXPECT_EQ(row.RTOStatus, c.rto);
    EXPECT_EQ(row.SLAStatus, c.sla);
  }
}

// Each unequal pair is tried in both orders where the argument order could matter. "odd" against
// "green" is a tie at weight 0, which shows that the second argument is returned.
TEST(ComplianceRules, WorstSLAAndPrognosis) {
  const struct {
    const char *rpo, *rto, *want;
  } worst[] = {{"red", "yellow", "red"},      {"yellow", "red", "red"},    {"yellow", "green", "yellow"},
               {"green", "yellow", "yellow"}, {"green", "green", "green"}, {"odd", "green", "green"},
               {"red", "red", "red"}};
  for (const auto& c : worst) EXPECT_EQ(worstSLA(c.rpo, c.rto), c.want) << c.rpo << " " << c.rto;
  // 600 MiB at 10 MiB per second are 60 seconds, so 1 minute.
  EXPECT_DOUBLE_EQ(prognosisRTODuration(600 << 20, 10 << 20), 1.0);
  EXPECT_EQ(prognosisRTODuration(0, 10), 0);
  EXPECT_EQ(prognosisRTODuration(10, 0), 0);
}

// Gives each test a tenant of its own and short helpers that write backups, drills and targets
// straight into the tables, with times given as an age.
class Compliance : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the database is used.
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    // Built here and not in a constructor, since the pool is taken from the base fixture after its
    // SetUp has run.
    targets_.emplace(pool());
  }
  // The returned store keeps a reference to targets_, which the fixture holds for as long as the
  // test runs.
  ComplianceStore store() { return ComplianceStore(pool(), *targets_); }
  UUID db(const std::string& name, bool fixture = false) {
    return seed_database({.tenant = tenant, .name = name, .is_fixture = fixture});
  }
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    // ASSERT needs a function returning void, and it leaves only this helper: the test goes on
    // after a failed statement, though it is marked as failed.
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // `ago` is a PostgreSQL interval such as "90 minutes", and the start, creation and completion
  // times all get the same value. The returned id is what the object key is later built from.
  UUID backup(const UUID& database, const std::string& ago, int64_t size = 0, const std::string& status = "success") {
    auto id = pool().query_value<UUID>(
        ctx(),
        "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes, "
        "artifact_sha256) VALUES ($1, $2, $3, now() - $4::interval, now() - $4::interval, now() - $4::interval, $5, "
        "'abc') RETURNING id",
        tenant, database, status, ago, size);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  void drill(const std::string& name, const std::string& status, const std::string& ago, int64_t rtoMs,
             int64_t rpoMs = 0, int64_t throughput = 0) {
    // `success` is derived from the status, so the two cannot contradict each other. An RPO or
    // throughput of 0 is stored as NULL, which also exercises the COALESCE of the drill query; a
    // restore time of 0 is stored as 0.
    exec(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, started_at, rto_ms, rpo_ms, "
        "throughput_bytes_per_sec) VALUES (uuid_generate_v4(), $1, $2, $3, $3 = 'success', now() - $4::interval, $5, "
        "NULLIF($6, 0), NULLIF($7, 0))",
        tenant, name, status, ago, rtoMs, rpoMs, throughput);
  }
  // Evaluates with full evidence. A failure yields an empty vector, so callers assert the size
  // before they index.
  std::vector<ComplianceRow> rows() {
    auto r = store().GetComplianceRows(ctx(), tenant);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<ComplianceRow>{};
  }
  // Makes an S3 target the tenant's active one, which turns the lock answers from "n/a" into real
  // queries.
  void s3Target(const std::string& endpoint, const std::string& bucket) {
    exec(
        "INSERT INTO storage_targets (tenant_id, kind, path, active, config, s3_endpoint, s3_bucket, s3_access_key, "
        "s3_secret_key, s3_use_ssl) VALUES ($1, 's3', '', true, '{}', $2, $3, 'AK', 'SK', false)",
        tenant, endpoint, bucket);
  }

  UUID tenant;
  std::optional<StorageTargetStore> targets_;
};

// Puts decoys beside the data that should count: a newer failed backup, a newer failed drill, a
// drill of a fixture and a drill whose name has no database.
TEST_F(Compliance, EvaluatesTargetsBackupsAndDrillsByName) {
  const UUID app = db("app"), sales = db("sales");
  // A fixture must not be listed, which the row count of 2 below confirms even though it has a
  // successful drill.
  db("zz-fixture", true);
  exec("INSERT INTO storage_targets (tenant_id, kind, path, active, config) VALUES ($1, 'local', '/srv/b', true, '{}')",
       tenant);
  EXPECT_TRUE(store().SetComplianceTarget(ctx(), tenant, sales, 2, 5).ok());
  EXPECT_TRUE(store().SetComplianceTarget(ctx(), tenant, sales, 1, 30).ok());  // the second save wins
  backup(app, "2 hours", 600 << 20);
  // Newer than the successful backup; if it counted, the age below would be 1 hour and not 2.
  backup(app, "1 hour", 0, "failed");
  backup(sales, "90 minutes");
  drill("app", "success", "3 hours", 120000, 0, 10 << 20);
  // If this failed drill were picked, ActualRTOMin would be close to 0 and DrillSuccess would not
  // hold.
  drill("app", "failed", "1 hour", 1);
  drill("zz-fixture", "success", "1 hour", 1000);
  drill("gone", "success", "1 hour", 1000);

  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  const ComplianceRow& a = got[0];
  EXPECT_EQ(a.DatabaseName, "app");
  EXPECT_EQ(a.Engine, "postgresql");
  EXPECT_EQ(a.RPOHours, 24);
  EXPECT_EQ(a.RTOMinutes, 60);
  EXPECT_TRUE(a.HasBackup);
  // The tolerance of 0.05 hours is 3 minutes, room for the time that passes between the insert and
  // the evaluation.
  EXPECT_NEAR(a.ActualRPOHrs, 2, 0.05);
  EXPECT_EQ(a.ArtifactSHA256, "abc");
  // The active target is a local one, so there is no object store to ask.
  EXPECT_EQ(a.ArtifactLocked, "n/a");
  EXPECT_TRUE(a.HasDrill);
  EXPECT_TRUE(a.DrillSuccess);
  // 120000 ms are 2 minutes, well under the default target of 60.
  EXPECT_DOUBLE_EQ(a.ActualRTOMin, 2);
  EXPECT_EQ(a.ThroughputBps, 10 << 20);
  EXPECT_DOUBLE_EQ(a.PrognosisRTOMin, 1);
  EXPECT_EQ(a.SLAStatus, "green");
  EXPECT_EQ(a.AuditChainOK, std::optional<bool>(true));

  const ComplianceRow& s = got[1];
  EXPECT_EQ(s.RPOHours, 1);
  EXPECT_EQ(s.RTOMinutes, 30);
  // The backup is 1.5 hours old against a target of 1 hour. With no drill the RTO is "yellow", and
  // the worse of the two makes the row "red".
  EXPECT_EQ(s.RPOStatus, "red");
  EXPECT_EQ(s.RTOStatus, "yellow");
  EXPECT_EQ(s.SLAStatus, "red");
  EXPECT_FALSE(s.HasDrill);
  EXPECT_TRUE(s.TrendRTO.empty());

  // A database recreated under the same name keeps the drills of the name.
  exec("DELETE FROM databases WHERE id = $1", app);
  db("app");
  const auto again = rows();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].HasDrill);
  EXPECT_FALSE(again[0].HasBackup);
  EXPECT_EQ(again[0].ArtifactLocked, "");
  EXPECT_EQ(again[0].RPOStatus, "yellow");
  // The inherited drill still brings a throughput, but without a backup there is no size to
  // predict from.
  EXPECT_EQ(again[0].PrognosisRTOMin, 0);
}

TEST_F(Compliance, TheTrendHoldsTheNewestFiveSuccessfulDrillsOldestFirst) {
  db("app");
  // The drill from i days ago took i minutes, so each value in the trend names its own age. Of the
  // six, the one from 6 days ago falls outside the limit of five.
  for (int i = 6; i >= 1; --i) drill("app", "success", std::to_string(i) + " days", i * 60000);
  // These three are newer than any successful drill and carry large times, so any of them slipping
  // through would stand out at the end of the trend.
  drill("app", "failed", "12 hours", 99 * 60000);
  drill("app", "cancelled", "11 hours", 98 * 60000);
  drill("app", "timed_out", "10 hours", 97 * 60000);
  const auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TrendRTO, (std::vector<double>{5, 4, 3, 2, 1}));
  // The newest successful drill is the one from 1 day ago, which took 60000 ms.
  EXPECT_DOUBLE_EQ(got[0].ActualRTOMin, 1);

  // The newest successful drill counts even without a restore time, but it
  // does not enter the trend.
  drill("app", "success", "1 hour", 0);
  const auto later = rows();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ActualRTOMin, 0);
  // A restore time of 0 is not above the target, so having the drill is enough for "green".
  EXPECT_EQ(later[0].RTOStatus, "green");
  EXPECT_EQ(later[0].TrendRTO, (std::vector<double>{5, 4, 3, 2, 1}));
}

TEST_F(Compliance, TheAuditChainIsSharedByEveryRow) {
  db("app");
  db("sales");
  // Three entries give the chain a middle one, so the change below hits an entry with neighbours
  // on both sides.
  for (const char* action : {"a.one", "a.two", "a.three"}) {
    ASSERT_TRUE(
        auditchain::Append(ctx(), pool(), tenant, std::nullopt, action, "{}", "", platform::base::kZeroTime).ok());
  }
  for (const ComplianceRow& r : rows()) EXPECT_EQ(r.AuditChainOK, std::optional<bool>(true));

  // Written past Append, directly into the table. The check still runs to its end here, so the
  // expected value is false and not absent.
  exec("UPDATE audit_log SET action = 'a.altered' WHERE tenant_id = $1 AND action = 'a.two'", tenant);
  for (const ComplianceRow& r : rows()) EXPECT_EQ(r.AuditChainOK, std::optional<bool>(false));

  // A check that cannot run leaves the value absent and is logged.
  exec("ALTER TABLE audit_log RENAME COLUMN entry_hash TO entry_hash_gone");
  // One capture covers both evaluations below, so the one that must stay silent has to run first.
  platform::base::testing::LogCapture log;
  // The targets alone never walk the chain: nothing to fail, nothing said.
  auto judged = store().GetComplianceRows(ctx(), tenant, ComplianceEvidence::Targets);
  ASSERT_TRUE(judged.ok()) << judged.error().message();
  ASSERT_EQ(judged->size(), 2u);
  for (const ComplianceRow& r : *judged) EXPECT_EQ(r.AuditChainOK, std::nullopt);
  for (const std::string& l : log.lines()) EXPECT_FALSE(l.starts_with("[compliance]")) << l;
  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  // The rows themselves still arrive: a check that cannot run costs one field, not the evaluation.
  for (const ComplianceRow& r : got) EXPECT_EQ(r.AuditChainOK, std::nullopt);
  bool logged = false;
  for (const std::string& l : log.lines()) {
    // Only the prefix is compared, since the text after it is the database's own error.
    logged = logged || l.starts_with("[compliance] verifyAuditChain(tenant=" + tenant.str() + "): ");
  }
  EXPECT_TRUE(logged);
}

// Covers both directions of a mismatch between two tenants and an id that exists nowhere; all
// three must give the same error.
TEST_F(Compliance, TargetsAreWrittenOnlyForTheTenantsOwnDatabases) {
  const UUID app = db("app");
  const UUID other = seed_tenant();
  const UUID foreign = seed_database({.tenant = other, .name = "foreign"});
  const struct { UUID tenant, database; } refused[] = {{tenant, foreign}, {other, app}, {tenant, *UUID::random()}};
  for (const auto& c : refused) {
    Status st = store().SetComplianceTarget(ctx(), c.tenant, c.database, 1, 1);
    EXPECT_TRUE(is(st.error(), ErrDatabaseNotFound)) << st.error().message();
  }
  // Counts the whole table and not one tenant's rows, so a target written under the wrong tenant
  // would show as well.
  auto n = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM compliance_targets");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);

  auto engine = store().GetComplianceEngine(ctx(), tenant, app);
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(*engine, "postgresql");
  auto none = store().GetComplianceEngine(ctx(), tenant, foreign);
  ASSERT_FALSE(none.ok());
  // The prefix is there even though the query itself succeeded and merely found no row.
  EXPECT_TRUE(none.error().message().starts_with("get engine: "));
}

// Rows come back by name, so app, sales and shop are rows 0, 1 and 2 throughout, standing for a
// locked, an unlocked and a missing artifact.
TEST_F(Compliance, TheNewestArtifactsLockIsAskedOfTheObjectStore) {
  const UUID app = db("app"), sales = db("sales"), shop = db("shop");
  // Held by pointer so that the last part of the test can stop the server while its target row
  // stays active.
  auto standin = std::make_unique<test::S3StandIn>();
  s3Target(standin->endpoint(), standin->bucket());
  const storage::S3Config cfg = storage::testing::standin_config(*standin);
  // Cut to whole seconds so that the date can be compared exactly with the one read back, even
  // where fractions of a second are not kept.
  const TimePoint until = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + hours(24 * 30);
  // Writes under the same ObjectKey that the evaluation derives from tenant and backup id. Without
  // options the object gets no retention, which is the unlocked case.
  auto put = [&](const UUID& backupID, bool locked) {
    platform::io::StringReader in("artifact");
    storage::S3WriteOptions o{.RetentionMode = "COMPLIANCE", .RetainUntilDate = until};
    ASSERT_TRUE(storage::S3Write(ctx(), cfg, storage::ObjectKey(tenant, backupID), in, -1, locked ? &o : nullptr).ok());
  };
  put(backup(app, "1 hour"), true);
  put(backup(sales, "1 hour"), false);
  backup(shop, "1 hour");  // never written: the store cannot say

  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ArtifactLocked, "locked");
  EXPECT_EQ(got[0].ArtifactLockMode, "COMPLIANCE");
  EXPECT_EQ(got[0].ArtifactLockUntil, until);
  EXPECT_EQ(got[1].ArtifactLocked, "unlocked");
  EXPECT_EQ(got[1].ArtifactLockMode, "");
  EXPECT_EQ(got[1].ArtifactLockUntil, TimePoint{});
  EXPECT_EQ(got[2].ArtifactLocked, "unknown");

  // The targets alone ask nothing of the store and leave the locks unsaid;
  // every judgement of the targets is the full evaluation's.
  const size_t asked = standin->requests().size();
  auto judged = store().GetComplianceRows(ctx(), tenant, ComplianceEvidence::Targets);
  ASSERT_TRUE(judged.ok()) << judged.error().message();
  EXPECT_EQ(standin->requests().size(), asked);
  ASSERT_EQ(judged->size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const ComplianceRow &full = got[i], &row = (*judged)[i];
    EXPECT_EQ(row.DatabaseName, full.DatabaseName);
    EXPECT_EQ(row.ArtifactLocked, "") << row.DatabaseName;
    EXPECT_EQ(row.ArtifactSHA256, full.ArtifactSHA256);
    // The verdicts must agree because lock and chain play no part in classifySLA.
    EXPECT_EQ(std::tie(row.RPOStatus, row.RTOStatus, row.SLAStatus),
              std::tie(full.RPOStatus, full.RTOStatus, full.SLAStatus));
  }

  // Evidence added to some of the judged rows is the full evaluation's for
  // those rows, and the store hears only about their artifacts.
  std::span<ComplianceRow> page = std::span(*judged).subspan(1, 2);
  const size_t before = standin->requests().size();
  store().AddArtifactEvidence(ctx(), tenant, page);
  // A set, because the comparison is about which artifacts were asked for and not how many
  // requests each one took.
  std::set<std::string> keys;
  for (size_t i = before; i < standin->requests().size(); ++i) keys.insert(standin->requests()[i].path);
  std::set<std::string> want;
  for (const ComplianceRow& r : page) want.insert("/locked/" + storage::ObjectKey(tenant, r.BackupID));
  EXPECT_EQ(keys, want);
  // The span refers to the elements of `judged` itself, so rows 1 and 2 were filled in place while
  // row 0 lies outside it and must stay untouched.
  EXPECT_EQ((*judged)[0].ArtifactLocked, "");
  // Starts at 1 to match the span.
  for (size_t i = 1; i < got.size(); ++i) {
    const ComplianceRow &full = got[i], &row = (*judged)[i];
    EXPECT_EQ(std::tie(row.ArtifactLocked, row.ArtifactLockMode, row.ArtifactLockUntil, row.AuditChainOK),
              std::tie(full.ArtifactLocked, full.ArtifactLockMode, full.ArtifactLockUntil, full.AuditChainOK))
        << row.DatabaseName;
  }

  // A stopped store is "unknown" for all, and the evaluation still answers.
  standin.reset();
  // The target is still configured, so the failed queries give "unknown" and not "n/a".
  got = rows();
  ASSERT_EQ(got.size(), 3u);
  for (const ComplianceRow& r : got) EXPECT_EQ(r.ArtifactLocked, "unknown");
}

}  // namespace
}  // namespace pellomar::authifadapter
