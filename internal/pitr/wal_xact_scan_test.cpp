// The transaction ends of real WAL: segments written by the test server
// (records across pages, a record across two segment boundaries, commits
// and aborts), read back from its pg_wal.
#include "internal/pitr/wal_xact_scan.hpp"

#include <gtest/gtest.h>

#include "internal/pitr/lsn.hpp"
#include "internal/platform/pg/value.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::pitr {
namespace {

class WALXactScanTest : public test::ConsoleDBTest {
 protected:
  template <class T>
  T value(std::string_view sql) {
    auto v = pool().query_value<T>(ctx(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().message();
    return v.ok() ? *v : T{};
  }
  void exec(std::string_view sql) {
    auto n = pool().exec(ctx(), sql);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  // The name of the segment written next, after closing the current one.
  // A slot of this session keeps the server from recycling the segments
  // read here when other work forces a checkpoint meanwhile.
  std::string freshSegment() {
    auto slot = pool().query_value<std::string>(
        ctx(),
        "SELECT (pg_create_physical_replication_slot('plm_scan_' || md5(random()::text), true, true)).slot_name::text");
    EXPECT_TRUE(slot.ok()) << slot.error().message();
    exec("CREATE TABLE IF NOT EXISTS scan_filler (v text)");
    exec("INSERT INTO scan_filler VALUES ('x')");
    value<std::string>("SELECT pg_switch_wal()::text");
    return current();
  }
  std::string current() { return value<std::string>("SELECT pg_walfile_name(pg_current_wal_insert_lsn())"); }
  // Closes the segment `name` and returns its bytes.
  std::string closeAndRead(const std::string& name) {
    value<std::string>("SELECT pg_switch_wal()::text");
    EXPECT_NE(current(), name);
    auto bytes = pool().query_value<platform::pg::Bytes>(ctx(), "SELECT pg_read_binary_file('pg_wal/' || $1)", name);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(bytes.ok() ? bytes->data.size() : 0u, kWALSegmentSize);
    return bytes.ok() ? bytes->data : "";
  }
  TimePoint now() { return value<TimePoint>("SELECT clock_timestamp()"); }
  static WALXactScanner scan(const std::string& name, std::string_view bytes, size_t chunk) {
    auto info = ParseWALName(name);
    EXPECT_TRUE(info.ok()) << name;
    WALXactScanner s(info.ok() ? info->LSNStart : 0);
    for (size_t at = 0; at < bytes.size(); at += chunk) s.write(bytes.substr(at, chunk));
    return s;
  }
};

TEST_F(WALXactScanTest, FindsTheNewestTransactionEnd) {
  const std::string name = freshSegment();
  const TimePoint before = now();
  // Wide rows: records that run across page boundaries.
  exec("CREATE TABLE scan_rows (id int, pad text)");
  exec("INSERT INTO scan_rows SELECT g, repeat(md5(g::text), 40) FROM generate_series(1, 3000) g");
  const TimePoint lastStart = now();
  // The last transaction of the segment ends in an abort.
  exec("BEGIN; INSERT INTO scan_rows VALUES (0, 'gone'); ROLLBACK");
  // Other sessions of the shared cluster may commit into the segment too,
  // up to the switch that closes it: its end bounds them all.
  const std::string bytes = closeAndRead(name);
  const TimePoint closed = now();
  ASSERT_FALSE(HasFailure());

  // However the bytes arrive.
  for (size_t chunk : {size_t{1} << 20, size_t{8192}, size_t{4093}, size_t{7}}) {
    const WALXactScanner s = scan(name, bytes, chunk);
    EXPECT_TRUE(s.read()) << chunk;
    ASSERT_TRUE(s.lastXactAt().has_value()) << chunk;
    EXPECT_GE(*s.lastXactAt(), lastStart) << chunk;
    EXPECT_LE(*s.lastXactAt(), closed) << chunk;
    EXPECT_GE(*s.lastXactAt(), before) << chunk;
  }
  // A prefix holds no later end than the whole.
  const WALXactScanner half = scan(name, std::string_view(bytes).substr(0, bytes.size() / 2), 65536);
  if (half.lastXactAt()) {
    EXPECT_LE(*half.lastXactAt(), *scan(name, bytes, 65536).lastXactAt());
  }
}

TEST_F(WALXactScanTest, ReadsPastARecordThatSpansSegments) {
  const std::string first = freshSegment();
  // One record of 40 MiB, longer than two segments: the segment before the
  // one that holds its end is all continuation, whatever other sessions
  // wrote before it began, and the one after begins with its tail.
  const std::string end =
      value<std::string>("SELECT pg_logical_emit_message(false, 'scan', repeat('x', 40 * 1024 * 1024))::text");
  const std::string tail = value<std::string>("SELECT pg_walfile_name('" + end + "'::pg_lsn)");
  const std::string third = current();
  ASSERT_NE(third, first);
  const TimePoint lastStart = now();
  exec("CREATE TABLE scan_after (v int)");
  exec("INSERT INTO scan_after VALUES (1)");
  const std::string bytes = closeAndRead(third);
  const TimePoint closed = now();  // after the switch, as above
  ASSERT_FALSE(HasFailure());
  const WALXactScanner s = scan(third, bytes, 1 << 16);
  EXPECT_TRUE(s.read());
  ASSERT_TRUE(s.lastXactAt().has_value());
  EXPECT_GE(*s.lastXactAt(), lastStart);
  EXPECT_LE(*s.lastXactAt(), closed);

  // The segment in between holds no transaction end of its own.
  auto info = ParseWALName(tail);
  ASSERT_TRUE(info.ok());
  char middle[25];
  std::snprintf(middle, sizeof middle, "%.16s%08X", tail.c_str(),
                static_cast<unsigned>(((info->LSNStart - kWALSegmentSize) & 0xFFFFFFFFu) / kWALSegmentSize));
  auto mid = pool().query_value<platform::pg::Bytes>(ctx(), "SELECT pg_read_binary_file('pg_wal/' || $1)",
                                                     std::string(middle));
  if (mid.ok()) {
    const WALXactScanner m = scan(middle, mid->data, 1 << 16);
    EXPECT_TRUE(m.read()) << middle;
    EXPECT_FALSE(m.lastXactAt().has_value()) << middle;
  }
}

TEST_F(WALXactScanTest, LeavesWhatIsNotTheSegmentUnread) {
  const std::string name = freshSegment();
  exec("CREATE TABLE scan_other (v int)");
  const std::string bytes = closeAndRead(name);
  ASSERT_FALSE(HasFailure());
  auto info = ParseWALName(name);
  ASSERT_TRUE(info.ok());
  struct Case {
    std::string what;
    uint64_t start;
    std::string bytes;
  };
  const Case cases[] = {
      // A recycled file under another name: its pages name another segment.
      {"other segment", info->LSNStart + kWALSegmentSize, bytes},
      {"sealed", info->LSNStart, "PLMENC01" + std::string(kWALSegmentSize - 8, '\x5a')},
      {"zeros", info->LSNStart, std::string(kWALSegmentSize, '\0')},
      {"short", info->LSNStart, bytes.substr(0, 100)},
  };
  for (const Case& c : cases) {
    WALXactScanner s(c.start);
    s.write(c.bytes);
    EXPECT_FALSE(s.read()) << c.what;
    EXPECT_FALSE(s.lastXactAt().has_value()) << c.what;
  }
  // The written WAL ends where the pages stop continuing it.
  std::string cut = bytes;
  for (size_t at = 8192; at < cut.size(); at += 8192) cut[at + 8] ^= 0x01;
  WALXactScanner s(info->LSNStart);
  s.write(cut);
  EXPECT_TRUE(s.read());
  const WALXactScanner whole = scan(name, bytes, 1 << 20);
  if (s.lastXactAt()) {
    EXPECT_LE(*s.lastXactAt(), *whole.lastXactAt());
  }
}

}  // namespace
}  // namespace pellomar::pitr
