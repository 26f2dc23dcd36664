// The anomaly detector's reads and writes over a migrated database: the
// window of backups and of log segments per hour (by engine), a finding
// recorded once, the last clean point and the status the pages show.
#include "internal/authifadapter/anomaly_store.hpp"

#include <gtest/gtest.h>

#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using namespace std::chrono_literals;

// Seeds two tenants and one database, "app", owned by the first. The second tenant serves to show
// that rows do not cross tenants. The helpers insert rows directly by SQL, so the store's reads
// are tested apart from its own insert.
class AnomalyDB : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A fatal failure in the base SetUp returns just from that function, so it must be checked
    // here before seeding.
    if (HasFatalFailure()) return;
    tenant_ = seed_tenant();
    other_ = seed_tenant();
    db_ = seed_database({.tenant = tenant_, .name = "app"});
  }
  AnomalyStore store() { return AnomalyStore(pool()); }
  // ASSERT_TRUE needs a void function and leaves just this helper: after a failed statement the
  // test is marked failed but goes on.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  // The tenant comes from the database's own row, so the two cannot disagree. An unknown id would
  // insert nothing and still pass exec. An empty manifest is stored as null, a missing size
  // likewise.
  void backup(const UUID& db, const std::string& status, TimePoint at, std::optional<int64_t> size,
              const std::string& manifest = "") {
    exec(
        "INSERT INTO backups (tenant_id, database_id, status, completed_at, size_bytes, row_count_manifest) "
        "SELECT tenant_id, id, $2::text, $3, $4, NULLIF($5::text, '')::jsonb FROM databases WHERE id = $1",
        db, status, at, size, manifest);
  }
  // Any table name other than "wal_segments" writes to the binlog table. The random UUID gives
  // each row its own segment name, so a test can add several to one database.
  void segment(const std::string& table, const UUID& db, TimePoint at, std::optional<int64_t> size) {
    if (table == "wal_segments") {
      exec(
          "INSERT INTO wal_segments (tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, "
          "size_bytes, archived_at, storage_key) SELECT tenant_id, id, gen_random_uuid()::text, 0, 1, 1, $2, $3, "
          "'k' FROM databases WHERE id = $1",
          db, size, at);
    } else {
      exec(
          "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, file_seq, size_bytes, "
          "archived_at, storage_key) SELECT tenant_id, id, gen_random_uuid()::text, 1, $2, $3, 'k' "
          "FROM databases WHERE id = $1",
          db, size, at);
    }
  }
  // The store's windows are cut by the database's now(), so the tests take their base time from
  // the same clock and not from the test process.
  TimePoint dbNow() { return *pool().query_value<TimePoint>(ctx(), "SELECT now()"); }

  UUID tenant_, other_, db_;
};

// Each of the two extra databases misses one condition: "paused" has detection on but is not
// active, and "unwatched" never has detection switched on. The window and factor are set away from
// the struct's defaults of 14 and 4, so a value that was not read would show.
TEST_F(AnomalyDB, WatchedDatabasesAreActiveOnesWithDetection) {
  exec(
      "UPDATE databases SET anomaly_detection_enabled = true, anomaly_window_days = 30, anomaly_factor = 2.5 "
      "WHERE id = $1",
      db_);
  const UUID paused = seed_database({.tenant = tenant_, .name = "paused", .lifecycle = "paused"});
  exec("UPDATE databases SET anomaly_detection_enabled = true WHERE id = $1", paused);
  seed_database({.tenant = tenant_, .name = "unwatched"});
  auto got = store().watchedDatabases(ctx(), tenant_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, db_);
  EXPECT_EQ((*got)[0].WindowDays, 30);
  // 2.5 has an exact binary form, so comparing the double for equality holds.
  EXPECT_EQ((*got)[0].Factor, 2.5);
  EXPECT_EQ((*got)[0].Engine, "postgresql");
}

// The sizes 1 to 5 serve as labels for the rows. Only 2 and 4 may come back: 1 is too old, 3
// failed and 5 belongs to another tenant.
TEST_F(AnomalyDB, WindowBackupsAreSuccessesWithASizeInsideTheWindow) {
  const TimePoint now = dbNow();
  backup(db_, "success", now - 24h * 14 - 1min, 1);  // just outside 14 days
  // The one-minute margin leaves time for the test to run: the query's now() is later than the one
  // read above, which moves the cutoff forward.
  backup(db_, "success", now - 24h * 14 + 1min, 2);
  backup(db_, "failed", now - 90min, 3);
  backup(db_, "success", now - 1h, 4, R"({"version":1,"table_count":2,"tables":[]})");
  backup(seed_database({.tenant = other_, .name = "app"}), "success", now - 1h, 5);
  auto got = store().windowBackups(ctx(), tenant_, db_, 14);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].SizeBytes, 2);
  EXPECT_EQ((*got)[0].Manifest, "");
  EXPECT_EQ((*got)[1].SizeBytes, 4);
  // Only the key is searched for, because jsonb does not keep the input's spacing when it is
  // turned back into text.
  EXPECT_NE((*got)[1].Manifest.find("\"table_count\""), std::string::npos);
}

TEST_F(AnomalyDB, HourlyVolumeComesFromTheEnginesSegmentTable) {
  struct Case {
    std::string engine;
    std::string table;
  };
  const Case cases[] = {{"postgresql", "wal_segments"},
                        {"postgres", "wal_segments"},
                        {"other", "wal_segments"},
                        {"mysql", "mysql_binlog_segments"},
                        {"mariadb", "mysql_binlog_segments"}};
  for (const Case& c : cases) {
    EXPECT_EQ(segmentTableFor(c.engine), c.table) << c.engine;
  }
  // Both tables hold rows; only the engine's own are summed.
  const TimePoint now = dbNow();
  const TimePoint h0 = now - 3h;
  for (const std::string table : {"wal_segments", "mysql_binlog_segments"}) {
    // Binlog sizes are a thousand times larger, so rows read from the wrong table show in the
    // total: 22 for WAL, 22000 for binlog, 22022 if both were summed.
    const int64_t scale = table == "wal_segments" ? 1 : 1000;
    segment(table, db_, h0, 10 * scale);
    segment(table, db_, h0 + 1min, 5 * scale);
    segment(table, db_, h0 + 2h, 7 * scale);
    segment(table, db_, now - 24h * 3, 99 * scale);  // outside a 2-day window
  }
  for (const auto& [engine, scale] : {std::pair{"postgresql", 1.0}, std::pair{"mariadb", 1000.0}}) {
    auto got = store().hourlySegmentVolume(ctx(), engine, tenant_, db_, 2);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The number of hours depends on when the test runs. If h0 is 10:59:30, the segment a minute
    // later falls in the next hour and there are three; otherwise two, as the last one is two
    // hours after h0. So the test checks a minimum and the total, 10 + 5 + 7 = 22, not the single
    // hours.
    ASSERT_GE(got->size(), 2u) << engine;
    double total = 0;
    for (const auto& m : *got) total += m.Value;
    EXPECT_EQ(total, 22 * scale) << engine;
    EXPECT_LT((*got)[0].At, (*got)[1].At);
    // Whole hours since the epoch leave no remainder, which shows that At is the start of the hour
    // and not the time of a segment.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>((*got)[0].At.time_since_epoch()).count() % 3600, 0);
  }
}

TEST_F(AnomalyDB, AFindingIsRecordedOnce) {
  const anomaly::Finding f{.Signal = anomaly::kBackupSize,
                           .Observed = 500,
                           .BaselineMedian = 100,
                           .BaselineMAD = 1,
                           .At = *platform::text::parse_rfc3339("2026-03-01T10:00:00Z")};
  // The fallback is the opposite of the expected value, so a call that returns an error fails the
  // check too.
  EXPECT_EQ(store().insertAnomalyEventIfNew(ctx(), f, 4, "m", tenant_, db_).value_or(false), true);
  EXPECT_EQ(store().insertAnomalyEventIfNew(ctx(), f, 4, "m", tenant_, db_).value_or(true), false);
  // From here one part of the key changes at a time, first the signal and then the time, and each
  // change must count as a new event.
  anomaly::Finding other = f;
  other.Signal = anomaly::kWALHourly;
  EXPECT_EQ(store().insertAnomalyEventIfNew(ctx(), other, 4, "m", tenant_, db_).value_or(false), true);
  other.At += 1h;
  EXPECT_EQ(store().insertAnomalyEventIfNew(ctx(), other, 4, "m", tenant_, db_).value_or(false), true);
  // Three rows: the first finding, the other signal and the other signal an hour later. The
  // repeated call added none.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(),
                                         "SELECT count(*) FROM backup_anomaly_events WHERE observed_value = "
                                         "500 AND baseline_median = 100 AND factor = 4 AND message = 'm'"),
            3);
}

TEST_F(AnomalyDB, CleanPointIsTheLaterOfBackupAndSegmentStrictlyBefore) {
  const TimePoint t = *platform::text::parse_rfc3339("2026-03-01T10:00:00Z");
  // A database with no backups or segments of its own, to show below that rows of db_ in the
  // binlog table are not taken for it.
  const UUID maria = seed_database({.tenant = tenant_, .name = "m", .engine = "mariadb"});
  EXPECT_FALSE(store().lastCleanPointForDB(ctx(), "postgresql", t, tenant_, db_)) << "neither";
  backup(db_, "success", t - 2h, 1);
  backup(db_, "success", t, 1);         // at the anomaly: not before it
  backup(db_, "failed", t - 10min, 1);  // not clean
  EXPECT_EQ(store().lastCleanPointForDB(ctx(), "postgresql", t, tenant_, db_), t - 2h);
  segment("wal_segments", db_, t - 1h, 1);
  // Later than the WAL segment, so it would win for "postgresql" if both tables were read.
  segment("mysql_binlog_segments", db_, t - 30min, 1);  // another engine's table
  EXPECT_EQ(store().lastCleanPointForDB(ctx(), "postgresql", t, tenant_, db_), t - 1h);
  EXPECT_EQ(store().lastCleanPointForDB(ctx(), "mariadb", t, tenant_, db_), t - 30min);
  EXPECT_FALSE(store().lastCleanPointForDB(ctx(), "mariadb", t, tenant_, maria));
  EXPECT_FALSE(store().lastCleanPointForDB(ctx(), "postgresql", t, other_, db_)) << "another tenant's view";
}

TEST_F(AnomalyDB, StatusForThePages) {
  const auto none = store().anomalyStatusForDB(ctx(), "postgresql", tenant_, db_);
  EXPECT_FALSE(none.HasAnomaly);
  EXPECT_TRUE(none.Signals.empty());
  EXPECT_FALSE(none.LastCleanOK);
  EXPECT_EQ(anomaly::cleanPointDisplay(none), "");
  EXPECT_EQ(anomaly::anomalyFirstDisplay(none), "");

  const TimePoint t = *platform::text::parse_rfc3339("2026-03-01T10:00:00Z");
  // Inserted out of order, with one signal twice: the grouped minima are 10:00 for backup_size and
  // 12:00 for wal_hourly, so the first anomaly is 10:00 and each signal is listed once.
  for (const auto& [signal, at] :
       {std::pair{"wal_hourly", t + 2h}, std::pair{"backup_size", t}, std::pair{"wal_hourly", t + 5h}}) {
    exec(
        "INSERT INTO backup_anomaly_events (tenant_id, database_id, signal, observed_value, baseline_median, "
        "baseline_mad, first_anomaly_at) VALUES ($1, $2, $3::text, 1, 1, 1, $4)",
        tenant_, db_, std::string(signal), at);
  }
  auto s = store().anomalyStatusForDB(ctx(), "postgresql", tenant_, db_);
  EXPECT_TRUE(s.HasAnomaly);
  EXPECT_EQ(s.FirstAnomaly, t);
  EXPECT_EQ(s.Signals, (std::vector<std::string>{"backup_size", "wal_hourly"}));
  // There are findings but no backup or segment yet, so the status holds an anomaly without a
  // clean point.
  EXPECT_FALSE(s.LastCleanOK);
  backup(db_, "success", t - 3h, 1);
  backup(db_, "success", t + 1h, 1);  // after the first anomaly: not clean
  s = store().anomalyStatusForDB(ctx(), "postgresql", tenant_, db_);
  EXPECT_TRUE(s.LastCleanOK);
  // The backup three hours before the 10:00 anomaly counts; the one at 11:00 does not.
  EXPECT_EQ(anomaly::cleanPointDisplay(s), "2026-03-01T07:00:00Z");
  EXPECT_EQ(anomaly::anomalyFirstDisplay(s), "2026-03-01T10:00:00Z");
  EXPECT_FALSE(store().anomalyStatusForDB(ctx(), "postgresql", other_, db_).HasAnomaly);
}

}  // namespace
}  // namespace pellomar::authifadapter
