#include "internal/pitr/wal_segment_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::pitr {
namespace {

class WALSegmentStoreTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    tenant = seed_tenant();
    db = seed_database({.tenant = tenant, .name = "orders"});
  }

  WALSegmentRecord ingest(std::string_view name, std::string_view key = "k", int64_t size = 16) {
    auto info = ParseWALName(name.substr(0, 24));
    EXPECT_TRUE(info.ok()) << name;
    auto r =
        store().IngestSegment(ctx(), tenant, db, name, info->LSNStart, info->LSNEnd, info->Timeline, size, key, "abc");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : WALSegmentRecord{};
  }
  void setArchived(std::string_view name, TimePoint t) {
    auto n = pool().exec_params(ctx(), "UPDATE wal_segments SET archived_at = $2 WHERE segment_name = $1", name, t);
    ASSERT_TRUE(n.ok() && *n == 1) << name;
  }
  void seedBasebackup(uint64_t lsnStart, uint64_t lsnEnd, std::optional<TimePoint> completed) {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, "
                                "completed_at) VALUES ($1, $2, 'uploaded', $3, $4, $5)",
                                tenant, db, static_cast<int64_t>(lsnStart), static_cast<int64_t>(lsnEnd), completed);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  std::vector<std::string> names(const Result<std::vector<WALSegmentRecord>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& s : *r) out.push_back(s.SegmentName);
    }
    return out;
  }
  // The tallies that differ from a count of the rows, either way (0 when
  // they agree); -1 when the count fails.
  int64_t tallyDrift() {
    auto drift = pool().query_value<int64_t>(
        ctx(),
        "WITH want AS (SELECT tenant_id, database_id, left(segment_name, 2 * k) AS parent, "
        "substr(segment_name, 2 * k + 1, 2) AS digits, count(*) AS segments, "
        "sum(wal_segment_standard(segment_name, timeline, lsn_start, lsn_end)) AS standard, max(CASE WHEN xact_scanned "
        "THEN last_xact_at ELSE archived_at END) AS restorable_until FROM wal_segments "
        "CROSS JOIN generate_series(0, 10) AS k WHERE char_length(segment_name) = 24 GROUP BY 1, 2, 3, 4) "
        "SELECT count(*) FROM (SELECT * FROM want EXCEPT SELECT * FROM wal_segment_tallies) a FULL JOIN "
        "(SELECT * FROM wal_segment_tallies EXCEPT SELECT * FROM want) b ON false");
    EXPECT_TRUE(drift.ok()) << drift.error().message();
    return drift.ok() ? *drift : -1;
  }
  WALSegmentStore store() { return NewWALSegmentStore(pool()); }

  UUID tenant, db;
};

TEST_F(WALSegmentStoreTest, ReingestKeepsTheFirstRow) {
  const WALSegmentRecord first = ingest("000000010000000000000003", "first", 10);
  EXPECT_EQ(first.LSNEndHex(), "0/03FFFFFF");
  EXPECT_EQ(first.SHA256, "abc");
  setArchived("000000010000000000000003", first.ArchivedAt - std::chrono::hours(1));
  const WALSegmentRecord again = ingest("000000010000000000000003", "second", 20);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.ArchivedAt, first.ArchivedAt - std::chrono::hours(1));
  EXPECT_EQ(again.StorageKey, "first");
  EXPECT_EQ(again.SizeBytes, 10);
}

TEST_F(WALSegmentStoreTest, HistoryFilesOnlyReachTheCleanup) {
  ingest("000000010000000000000003");
  ingest("000000010000000000000003.00000028.BACKUP");
  ingest("000000010000000000000004");
  const TimePoint now = std::chrono::system_clock::now();
  EXPECT_EQ(names(store().ListSegments(ctx(), tenant, db)),
            (std::vector<std::string>{"000000010000000000000003", "000000010000000000000004"}));
  // Named between the two segments, and still not counted after the first.
  auto n = store().CountSegmentsAfter(ctx(), now - std::chrono::hours(1), tenant, db);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto cands = store().PruneCandidates(ctx(), now + std::chrono::hours(1), tenant, db);
  EXPECT_EQ(names(cands).size(), 3u);
  std::vector<UUID> ids;
  for (const auto& s : *cands) ids.push_back(s.ID);
  EXPECT_EQ(names(store().PruneSegments(ctx(), now + std::chrono::hours(1), tenant, db, ids)).size(), 3u);
  EXPECT_TRUE(names(store().ListSegments(ctx(), tenant, db)).empty());
}

TEST_F(WALSegmentStoreTest, FindSegmentForTimeAtAndAfter) {
  ingest("000000010000000000000003");
  ingest("000000010000000000000004");
  ingest("000000010000000000000005");
  const TimePoint t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  setArchived("000000010000000000000003", t0);
  setArchived("000000010000000000000004", t0 + std::chrono::minutes(1));
  setArchived("000000010000000000000005", t0 + std::chrono::minutes(2));

  auto found = store().FindSegmentForTime(ctx(), t0 + std::chrono::minutes(1), tenant, db);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->Covering && found->Next);
  EXPECT_EQ(found->Covering->SegmentName, "000000010000000000000004");
  EXPECT_EQ(found->Next->SegmentName, "000000010000000000000005");
  auto after = store().CountSegmentsAfter(ctx(), t0 + std::chrono::minutes(1), tenant, db);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 1);  // strictly after

  auto last = store().FindSegmentForTime(ctx(), t0 + std::chrono::seconds(90), tenant, db);
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->Covering);
  EXPECT_EQ(last->Covering->SegmentName, "000000010000000000000005");
  EXPECT_FALSE(last->Next);

  auto none = store().FindSegmentForTime(ctx(), t0 + std::chrono::minutes(3), tenant, db);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Covering);
}

// Segments whose content was read bound targets by their transaction
// ends, not by when they arrived: a replay to a time keeps every
// transaction ended at or before it, so the newest end is the last target
// (reached by replaying to the end of the archive) and nothing after it.
TEST_F(WALSegmentStoreTest, ReadSegmentsBoundTargetsByTheirTransactions) {
  using std::chrono::microseconds, std::chrono::minutes;
  const TimePoint t =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
  seedBasebackup(0x03000028, 0x03000100, t);
  auto read = [&](std::string_view name, std::optional<TimePoint> last) {
    auto info = ParseWALName(name);
    ASSERT_TRUE(info.ok());
    auto r = store().IngestSegment(ctx(), tenant, db, name, info->LSNStart, info->LSNEnd, 1, 16, "k", "abc",
                                   {.Scanned = true, .LastXactAt = last});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->XactScanned);
    EXPECT_EQ(r->LastXactAt, last);
  };
  read("000000010000000000000003", t + minutes(1));
  auto w = store().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Start, t);
  EXPECT_EQ(w->End, t + minutes(1));
  read("000000010000000000000004", t + minutes(2));
  read("000000010000000000000005", std::nullopt);  // no transaction ended in it
  w = store().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->End, t + minutes(2));

  struct Case {
    TimePoint target;
    std::string covering;  // "" for none
    int64_t after;
  };
  const Case cases[] = {
      {t, "000000010000000000000003", 2},
      {t + minutes(1) - microseconds(1), "000000010000000000000003", 2},
      {t + minutes(1), "000000010000000000000003", 2},
      {t + minutes(1) + microseconds(1), "000000010000000000000004", 1},
      {t + minutes(2), "000000010000000000000004", 1},
      {t + minutes(2) + microseconds(1), "", 0},
  };
  for (const Case& c : cases) {
    auto found = store().FindSegmentForTime(ctx(), c.target, tenant, db);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->Covering ? found->Covering->SegmentName : "", c.covering)
        << platform::text::format_rfc3339(c.target);
    auto both = store().FindCoveringAndCountAfter(ctx(), c.target, tenant, db);
    ASSERT_TRUE(both.ok()) << both.error().message();
    EXPECT_EQ(both->Covering ? both->Covering->SegmentName : "", c.covering);
    EXPECT_EQ(both->After, c.after) << platform::text::format_rfc3339(c.target);
  }

  // A chain that holds no transaction end after the base backup has no
  // target at all.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE wal_segments SET last_xact_at = NULL").ok());
  w = store().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->IsZero());
  EXPECT_EQ(w->Reason, "no transaction in archived WAL after basebackup");
}

// LSNs above 8000000000000000 are negative in BIGINT; every order and
// filter must still be unsigned.
TEST_F(WALSegmentStoreTest, UnsignedOrderAboveTheSignBit) {
  ingest("00000001000000000000000A");
  ingest("00000001900000000000000A");
  ingest("00000001900000000000000B");
  EXPECT_EQ(names(store().ListSegmentsFromLSN(ctx(), *ParseLSN("0/0AFFFFFF"), tenant, db)),
            (std::vector<std::string>{"00000001900000000000000A", "00000001900000000000000B"}));
  EXPECT_EQ(names(store().ListSegmentsFromLSN(ctx(), *ParseLSN("90000000/0AFFFFFF"), tenant, db)),
            (std::vector<std::string>{"00000001900000000000000B"}));
  EXPECT_EQ(names(store().ListSegmentsFromLSN(ctx(), 0, tenant, db)).size(), 3u);

  // A base backup ending in 90000000/0A... keeps the segment that holds it
  // and every later one; the window starts there.
  const TimePoint t = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  seedBasebackup(*ParseLSN("90000000/0A000028"), *ParseLSN("90000000/0A000100"), t);
  auto w = store().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_FALSE(w->IsZero()) << w->Reason;
  EXPECT_EQ(w->Start, t);
  EXPECT_EQ(names(store().PruneCandidates(ctx(), t + std::chrono::hours(1), tenant, db)),
            std::vector<std::string>{"00000001000000000000000A"});
}

TEST_F(WALSegmentStoreTest, RestoreWindowReasons) {
  auto w = store().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Reason, "no basebackup");
  const TimePoint t = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  seedBasebackup(0x05000028, 0x05000100, t);
  w = store().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Reason, "no WAL segments");
  // Only a segment below the base backup's end: not read, and still a gap.
  ingest("000000010000000000000003");
  w = store().RestoreWindow(ctx(), tenant, db);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Reason, "WAL gap between basebackup and archived segments");
}

// The segment that holds a target and the count of later ones come from
// tallies the table's triggers keep; whatever reaches the rows (uploads
// late, out of order or twice, history files, moments read or changed,
// prunes, deletes, renames, moves, a truncate, a deleted database), the
// tallies must equal what the rows state, and every answer must equal one
// taken row by row.
TEST_F(WALSegmentStoreTest, LaterSegmentCountsFollowEveryChange) {
  using std::chrono::minutes;
  const UUID other = seed_database({.tenant = tenant, .name = "billing"});
  const TimePoint t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Names that differ in each two-digit step, at the edges of a step, and
  // in the timeline.
  const std::vector<std::string> probes = {
      "000000010000000000000000", "0000000100000000000000FF", "000000010000000000000100", "0000000100000000000001FE",
      "0000000100000000FF0000FF", "000000010000000100000000", "0000000100000A0000000010", "00000001FFFFFFFF000000FF",
      "000000020000000000000005", "000000020000000000000105", "000000100000000000000000", "FFFFFFFF0000000000000001",
  };
  auto exec = [&](std::string_view sql) {
    auto n = pool().exec(ctx(), sql);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  auto ingestInto = [&](const UUID& database, std::string_view name) {
    auto info = ParseWALName(name.substr(0, 24));
    ASSERT_TRUE(info.ok()) << name;
    auto r = store().IngestSegment(ctx(), tenant, database, name, info->LSNStart, info->LSNEnd, info->Timeline, 16, "k",
                                   "abc");
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  auto prune = [&](std::vector<std::string> gone) {
    std::vector<UUID> ids;
    auto rows = store().ListSegments(ctx(), tenant, db);
    ASSERT_TRUE(rows.ok());
    for (const auto& s : *rows) {
      if (std::find(gone.begin(), gone.end(), s.SegmentName) != gone.end()) ids.push_back(s.ID);
    }
    const TimePoint later = std::chrono::system_clock::now() + std::chrono::hours(1);
    auto pruned = store().PruneSegments(ctx(), later, tenant, db, ids);
    ASSERT_TRUE(pruned.ok()) << pruned.error().message();
    EXPECT_EQ(pruned->size(), gone.size());
  };
  struct Step {
    std::string what;
    std::function<void()> apply;
  };
  const Step steps[] = {
      {"out of order",
       [&] {
         for (const char* n : {"0000000100000A0000000010", "000000010000000000000100", "000000010000000000000000",
                               "000000020000000000000105", "0000000100000000FF0000FF", "0000000100000000000000FF",
                               "000000010000000100000000", "000000020000000000000005", "00000001FFFFFFFF000000FF",
                               "FFFFFFFF0000000000000001"})
           ingestInto(db, n);
       }},
      {"twice, and a history file",
       [&] {
         ingestInto(db, "000000010000000000000100");
         ingestInto(db, "0000000100000000000000FF");
         ingestInto(db, "000000010000000000000100.00000028.BACKUP");
       }},
      {"archived at their moments",
       [&] {
         // Out of name order: the newest moments sit under the lowest and
         // the highest names.
         auto n = pool().exec_params(ctx(),
                                     "UPDATE wal_segments SET archived_at = $1::timestamptz + make_interval(mins => "
                                     "(('x' || substr(md5(segment_name), 1, 4))::bit(16)::int % 40))",
                                     t0);
         ASSERT_TRUE(n.ok()) << n.error().message();
       }},
      {"late, into a step already tallied",
       [&] {
         ingestInto(db, "0000000100000000000001FE");
         setArchived("0000000100000000000001FE", t0 + minutes(55));
       }},
      {"read to their last transaction",
       [&] {
         auto n = pool().exec_params(ctx(),
                                     "UPDATE wal_segments SET xact_scanned = true, last_xact_at = CASE WHEN "
                                     "segment_name LIKE '%FF' THEN NULL ELSE archived_at - interval '30 minutes' END "
                                     "WHERE segment_name < '00000001FFFFFFFF000000FF'");
         ASSERT_TRUE(n.ok()) << n.error().message();
       }},
      {"a moment moved back",
       [&] {
         auto n = pool().exec_params(ctx(),
                                     "UPDATE wal_segments SET archived_at = archived_at - interval '1 hour' "
                                     "WHERE segment_name = 'FFFFFFFF0000000000000001'");
         ASSERT_TRUE(n.ok() && *n == 1);
       }},
      {"another database's",
       [&] {
         ingestInto(other, "000000010000000000000050");
         ingestInto(other, "000000100000000000000000");
       }},
      {"pruned",
       [&] {
         prune({"000000010000000000000000", "0000000100000000000000FF", "FFFFFFFF0000000000000001"});
       }},
      {"deleted by hand", [&] { exec("DELETE FROM wal_segments WHERE segment_name LIKE '00000002%'"); }},
      {"renamed",
       [&] {
         exec(
             "UPDATE wal_segments SET segment_name = '000000020000000000000005' "
             "WHERE segment_name = '0000000100000A0000000010'");
       }},
      {"moved to another database",
       [&] {
         auto n = pool().exec_params(ctx(),
                                     "UPDATE wal_segments SET database_id = $2 WHERE database_id = $1 "
                                     "AND segment_name = '000000010000000100000000'",
                                     db, other);
         ASSERT_TRUE(n.ok() && *n == 1);
       }},
      {"an update that keeps the name", [&] { exec("UPDATE wal_segments SET size_bytes = size_bytes + 1"); }},
      {"the other database deleted",
       [&] {
         auto n = pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", other);
         ASSERT_TRUE(n.ok() && *n == 1);
       }},
      {"refilled", [&] { ingestInto(db, "000000010000000000000000"); }},
      {"truncated", [&] { exec("TRUNCATE wal_segments"); }},
      {"after the truncate",
       [&] {
         ingestInto(db, "0000000100000000000000FF");
         ingestInto(db, "000000020000000000000105");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply();
    // The tallies as the rows state them, no more rows and no zero left.
    EXPECT_EQ(tallyDrift(), 0);
    for (const UUID& database : {db, other}) {
      for (const std::string& probe : probes) {
        auto want = pool().query_value<int64_t>(ctx(),
                                                "SELECT count(*) FROM wal_segments WHERE tenant_id = $1 AND "
                                                "database_id = $2 AND char_length(segment_name) = 24 AND "
                                                "segment_name > $3",
                                                tenant, database, probe);
        ASSERT_TRUE(want.ok());
        auto got = store().CountSegmentsNamedAfter(ctx(), tenant, database, probe);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, *want) << probe;
      }
      for (int m = -61; m <= 61; m += 2) {
        const TimePoint target = t0 + minutes(m);
        auto want = pool().query_value<std::optional<std::string>>(
            ctx(),
            "SELECT min(segment_name) FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND "
            "char_length(segment_name) = 24 AND CASE WHEN xact_scanned THEN last_xact_at ELSE archived_at END >= $3",
            tenant, database, target);
        ASSERT_TRUE(want.ok()) << want.error().message();
        auto got = store().FindSegmentForTime(ctx(), target, tenant, database);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->Covering ? got->Covering->SegmentName : "", want->value_or("")) << m << " minutes";
      }
    }
  }
}

// Uploads of one database arrive at once, over the same tallies, while
// older segments are pruned and read again by the console: none of them
// waits for another in a cycle (a deadlock fails a statement), and the
// tallies end as the rows state them, whatever order they ran in.
TEST_F(WALSegmentStoreTest, ConcurrentUploadsKeepTheTallies) {
  auto nameOf = [](int i) {
    char name[25];
    std::snprintf(name, sizeof name, "00000001%08X%08X", i / 256, i % 256);
    return std::string(name);
  };
  for (int i = 0; i < 64; ++i) ingest(nameOf(i));
  std::vector<UUID> old;
  auto listed = store().ListSegments(ctx(), tenant, db);
  ASSERT_TRUE(listed.ok());
  for (const auto& s : *listed) old.push_back(s.ID);
  constexpr int kWriters = 4, kEach = 40;
  std::vector<std::string> failures[kWriters + 2];
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Interleaved names: neighbours come from different writers.
      for (int j = 0; j < kEach; ++j) {
        const std::string name = nameOf(64 + j * kWriters + w);
        auto info = ParseWALName(name);
        auto r = store().IngestSegment(ctx(), tenant, db, name, info->LSNStart, info->LSNEnd, 1, 16, "k", "abc");
        if (!r.ok()) failures[w].push_back(r.error().message());
      }
    });
  }
  threads.emplace_back([&] {
    const TimePoint later = std::chrono::system_clock::now() + std::chrono::hours(1);
    for (size_t i = 0; i < old.size(); i += 8) {
      const std::span<const UUID> batch(old.data() + i, std::min<size_t>(8, old.size() - i));
      auto r = store().PruneSegments(ctx(), later, tenant, db, batch);
      if (!r.ok()) failures[kWriters].push_back(r.error().message());
    }
  });
  threads.emplace_back([&] {
    for (int i = 64; i < 64 + kWriters * kEach; i += 7) {
      auto r = pool().exec_params(ctx(),
                                  "UPDATE wal_segments SET xact_scanned = true, last_xact_at = now() "
                                  "WHERE tenant_id = $1 AND database_id = $2 AND segment_name = $3",
                                  tenant, db, nameOf(i));
      if (!r.ok()) failures[kWriters + 1].push_back(r.error().message());
    }
  });
  for (std::thread& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_EQ(tallyDrift(), 0);
  auto after = store().CountSegmentsNamedAfter(ctx(), tenant, db, nameOf(64));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, kWriters * kEach - 1);
}

// A statement that writes many segments reads each segment a few times,
// and the tallies a few times on each of the eleven levels, also on a
// connection whose trigger statements were first run while the archive
// held one segment and had no statistics yet.
TEST_F(WALSegmentStoreTest, ManySegmentsInOneStatementAreReadAFewTimesEach) {
  // A segment here has about four tallies of its own, and a level may be
  // refreshed by reading all of the database's tallies once rather than
  // by probing each: linear either way.
  constexpr int64_t kMany = 2000, kSegmentReadsPerName = 32, kTallyReadsPerName = 11 * 4 * 3;
  const TimePoint t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  auto c = pool().acquire(ctx());
  ASSERT_TRUE(c.ok()) << c.error().message();
  platform::pg::Conn& conn = **c;
  auto run = [&](std::string_view sql) {
    auto r = conn.exec_params(ctx(), sql, tenant, db, t0, kMany);
    ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << sql;
  };
  // Segment i of timeline 1 in log i, with the LSNs its name states: each
  // under a prefix of its own, so that every segment written is looked up.
  constexpr std::string_view kInsert =
      "INSERT INTO wal_segments (tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, archived_at, "
      "storage_key) SELECT $1, $2, upper('00000001' || lpad(to_hex(i), 8, '0') || lpad(to_hex(i & 255), 8, '0')), "
      "(i << 32) | ((i & 255) << 24), ((i << 32) | ((i & 255) << 24)) + 16777215, 1, "
      "$3::timestamptz + make_interval(secs => i), 'k' FROM generate_series(1, $4::bigint) AS i ";
  // Every path of the triggers, one segment at a time.
  run(std::string(kInsert) + "WHERE i = 1");
  if (HasFatalFailure()) return;
  run("UPDATE wal_segments SET archived_at = archived_at + interval '1 s' WHERE tenant_id = $1 AND database_id = $2 "
      "AND $3::timestamptz IS NOT NULL AND $4::bigint > 0");
  run("UPDATE wal_segments SET segment_name = '00000002' || substr(segment_name, 9) WHERE tenant_id = $1 "
      "AND database_id = $2 AND $3::timestamptz IS NOT NULL AND $4::bigint > 0");
  run("DELETE FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND $3::timestamptz IS NOT NULL "
      "AND $4::bigint > 0");
  // A rename writes each segment under two names: the one it leaves and
  // the one it takes.
  struct Step {
    std::string what, sql;
    int64_t names;
  };
  const Step steps[] = {
      {"archived at once", std::string(kInsert), kMany},
      {"read to their last transaction",
       "UPDATE wal_segments SET xact_scanned = true, last_xact_at = archived_at - interval '1 s' WHERE tenant_id = $1 "
       "AND database_id = $2 AND $3::timestamptz IS NOT NULL AND $4::bigint > 0",
       kMany},
      {"renamed to another timeline",
       "UPDATE wal_segments SET segment_name = '00000002' || substr(segment_name, 9) WHERE tenant_id = $1 "
       "AND database_id = $2 AND $3::timestamptz IS NOT NULL AND $4::bigint > 0",
       2 * kMany},
      {"pruned at once",
       "DELETE FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND $3::timestamptz IS NOT NULL "
       "AND $4::bigint > 0",
       kMany},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(conn.exec(ctx(), "BEGIN").ok());
    run(step.sql);
    if (HasFatalFailure()) return;
    // The rows this transaction read from the segments and the tallies,
    // the statement's own included.
    for (const auto& [table, perName] : {std::pair<std::string_view, int64_t>{"wal_segments", kSegmentReadsPerName},
                                         {"wal_segment_tallies", kTallyReadsPerName}}) {
      auto reads = conn.query_value<int64_t>(ctx(),
                                             "SELECT COALESCE(sum(COALESCE(seq_tup_read, 0) + COALESCE(idx_tup_fetch, "
                                             "0)), 0)::bigint FROM pg_stat_xact_user_tables WHERE relid = $1::regclass",
                                             table);
      ASSERT_TRUE(reads.ok()) << reads.error().message();
      EXPECT_LE(*reads, perName * step.names) << table;
    }
    ASSERT_TRUE(conn.exec(ctx(), "COMMIT").ok());
    EXPECT_EQ(tallyDrift(), 0);
  }
}

// The tallies prove a run unbroken only where a chain walked over the rows
// would find it so; everything they cannot vouch for (a hole, a row whose
// LSNs are not its name's, another timeline) leaves the proof to the walk.
TEST_F(WALSegmentStoreTest, UnbrokenRunsProvedFromTheTallies) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
    std::string mangle;  // SQL run on the case's rows, $1 its database
    std::string from;    // an LSN
    std::string last;
    bool proved;
  };
  const std::string tl1 = "0000000100000000000000";
  const Case cases[] = {
      {"every segment there",
       {tl1 + "01", tl1 + "02", tl1 + "03", tl1 + "04", tl1 + "05"},
       "",
       "0/01000100",
       tl1 + "05",
       true},
      {"one missing", {tl1 + "01", tl1 + "02", tl1 + "04", tl1 + "05"}, "", "0/01000100", tl1 + "05", false},
      {"from at a segment's last byte", {tl1 + "02", tl1 + "03"}, "", "0/01FFFFFF", tl1 + "03", true},
      {"from inside a missing segment", {tl1 + "02", tl1 + "03"}, "", "0/01000100", tl1 + "03", false},
      {"later and earlier segments",
       {tl1 + "00", tl1 + "01", tl1 + "02", tl1 + "03", tl1 + "07"},
       "",
       "0/01000100",
       tl1 + "03",
       true},
      {"a short segment",
       {tl1 + "01", tl1 + "02", tl1 + "03"},
       "UPDATE wal_segments SET lsn_end = lsn_end - 100 WHERE database_id = $1 AND segment_name LIKE '%02'",
       "0/01000100",
       tl1 + "03",
       false},
      {"a segment of another timeline elsewhere",
       {tl1 + "01", tl1 + "02", tl1 + "03", "000000020000000000000009"},
       "",
       "0/01000100",
       tl1 + "03",
       false},
      {"a row whose timeline is not its name's",
       {tl1 + "01", tl1 + "02", tl1 + "03"},
       "UPDATE wal_segments SET timeline = 3 WHERE database_id = $1 AND segment_name LIKE '%01'",
       "0/01000100",
       tl1 + "03",
       false},
      {"across a log",
       {"0000000100000000000000FE", "0000000100000000000000FF", "000000010000000100000000", "000000010000000100000001"},
       "",
       "0/FE000000",
       "000000010000000100000001",
       true},
      {"across a log with its first missing",
       {"0000000100000000000000FE", "0000000100000000000000FF", "000000010000000100000001"},
       "",
       "0/FE000000",
       "000000010000000100000001",
       false},
      {"above the sign bit",
       {"00000001900000000000000A", "00000001900000000000000B"},
       "",
       "90000000/0A000100",
       "00000001900000000000000B",
       true},
      {"a history file beside them",
       {tl1 + "01", tl1 + "02", tl1 + "02.00000028.BACKUP", tl1 + "03"},
       "",
       "0/01000100",
       tl1 + "03",
       true},
      {"on a later timeline only",
       {"000000020000000000000001", "000000020000000000000002"},
       "",
       "0/01000100",
       "000000020000000000000002",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UUID database = seed_database({.tenant = tenant, .name = "run-" + std::to_string(n++)});
    for (const std::string& name : c.names) {
      auto info = ParseWALName(name.substr(0, 24));
      ASSERT_TRUE(info.ok());
      auto r = store().IngestSegment(ctx(), tenant, database, name, info->LSNStart, info->LSNEnd, info->Timeline, 16,
                                     "k", "abc");
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    if (!c.mangle.empty()) {
      auto m = pool().exec_params(ctx(), c.mangle, database);
      ASSERT_TRUE(m.ok() && *m == 1) << c.mangle;
    }
    auto rows = store().ListSegments(ctx(), tenant, database);
    ASSERT_TRUE(rows.ok());
    const auto last =
        std::find_if(rows->begin(), rows->end(), [&](const WALSegmentRecord& s) { return s.SegmentName == c.last; });
    ASSERT_NE(last, rows->end());
    const uint64_t from = *ParseLSN(c.from);
    auto proved = store().ProvesUnbrokenRun(ctx(), tenant, database, from, *last);
    ASSERT_TRUE(proved.ok()) << proved.error().message();
    EXPECT_EQ(*proved, c.proved);
    // Never a proof the walk denies.
    if (*proved) EXPECT_TRUE(ValidateContiguousWALCoverage(*rows, from, last->LSNEnd).ok());
  }
}

// Rows indexed before the tallies existed are tallied by the migration
// that brings them: its text run again over rows the triggers never saw.
TEST_F(WALSegmentStoreTest, MigrationTalliesRowsIndexedBefore) {
  const char* src = std::getenv("PELLOMAR_SOURCE_DIR");
  ASSERT_TRUE(src != nullptr && *src != '\0') << "PELLOMAR_SOURCE_DIR is not set";
  std::ifstream in(std::string(src) + "/internal/setup/migrations/viredevuru/migrations/243_wal_segment_tallies.sql");
  ASSERT_TRUE(in) << "migration not found";
  const std::string migration((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE wal_segments DISABLE TRIGGER USER").ok());
  for (const char* n : {"000000010000000000000003", "0000000100000000000000FF", "000000010000000100000000",
                        "000000010000000000000004.00000028.BACKUP", "000000020000000100000001"})
    ingest(n);
  setArchived("0000000100000000000000FF", std::chrono::system_clock::now() + std::chrono::hours(2));
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE wal_segments ENABLE TRIGGER USER").ok());
  EXPECT_GT(tallyDrift(), 0);  // the rows are not tallied yet
  auto ran = pool().exec(ctx(), migration);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(tallyDrift(), 0);
  auto after = store().CountSegmentsNamedAfter(ctx(), tenant, db, "000000010000000000000003");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 3);
  auto found = store().FindSegmentForTime(ctx(), std::chrono::system_clock::now() + std::chrono::hours(1), tenant, db);
  ASSERT_TRUE(found.ok() && found->Covering);
  EXPECT_EQ(found->Covering->SegmentName, "0000000100000000000000FF");
}

}  // namespace
}  // namespace pellomar::pitr
