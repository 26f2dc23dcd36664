// The texts and rules of a MySQL or MariaDB restore to a point in time, on
// tables; the throwaway server's initialisation and the MySQL flavour,
// which is not packaged here, through recorded fake programs that log
// their arguments; the job's claim, report and sweep against a loopback
// console.
#include "cmd/agent/pitr/mysql_restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/mysql_restore_gtid.hpp"
#include "cmd/agent/pitr/mysql_restore_replay.hpp"
#include "cmd/agent/pitr/mysql_restore_server.hpp"
#include "cmd/agent/pitr/restore.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::agent::pitr::mysql_restore_tests {
namespace {

namespace fs = std::filesystem;
using link::testing::ScratchDir;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
TimePoint at(std::string_view rfc3339) { return *platform::text::parse_rfc3339(rfc3339); }

// A file that does not exist reads as "", so a log that no program wrote to means no calls.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The decoders skip an event stamped at the stop time itself, and read the
// stop to the second: the stop is the second after the target's, so the
// events of the target's own second, the window's last among them, replay.
TEST(MySQLRestoreTarget, ParsesRFC3339AndStopsAfterTheTargetsUTCSecond) {
  // The stop is the target in UTC, cut to the second, plus one. 10:00:00+02:00 is 08:00:00 UTC and
  // stops at 08:00:01; 10:00:00.750Z is cut to 10:00:00 and stops at 10:00:01. 23:59:59.999-01:30
  // is 01:29:59.999 on the next day, so the stop crosses into the new year at 01:30:00.
  struct Case {
    std::string text;
    std::string stop;   // "" when the text must fail
    std::string error;  // part of the failure
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01 08:00:01", ""},
      {" 2024-05-01T10:00:00.750Z ", "2024-05-01 10:00:01", ""},
      {"2024-12-31T23:59:59.999-01:30", "2025-01-01 01:30:00", ""},
      {"2024-12-31T23:59:59Z", "2025-01-01 00:00:00", ""},
      {"yesterday", "", "invalid target_time \"yesterday\": "},
      {"2024-05-01 10:00:00", "", "invalid target_time"},
      {"   ", "", "mysql restore claim has empty target_time"},
  };
  for (const auto& c : cases) {
    auto t = parseMySQLRestoreTarget(c.text);
    // An empty stop marks a text that must be refused; the loop then checks the message and goes
    // on, since there is no target to format.
    if (c.stop.empty()) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_THAT(t.error().message(), HasSubstr(c.error)) << c.text;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(mysqlStopDatetime(*t), c.stop) << c.text;
  }
}

TEST(MySQLResetGTIDState, TheStatementFollowsTheVersion) {
  // The statement changes at MySQL 8.2: 8.1.0 still gets the old one and 8.2.0 the new one.
  // MariaDB 10.11 and 11.4 have higher numbers but keep RESET MASTER, so the flavour in the
  // version text has to count before the number, in either letter case.
  struct Case {
    std::string version;
    std::string sql;  // "" when it must fail
    std::string error;
  } cases[] = {
      {"8.0.36", "RESET MASTER", ""},
      {"8.1.0", "RESET MASTER", ""},
      {"8.2.0", "RESET BINARY LOGS AND GTIDS", ""},
      {"8.4.0-log", "RESET BINARY LOGS AND GTIDS", ""},
      {"9.1.0", "RESET BINARY LOGS AND GTIDS", ""},
      {"5.7.44", "RESET MASTER", ""},
      {"10.11.6-MariaDB", "RESET MASTER", ""},
      {"11.4.2-mariadb-log", "RESET MASTER", ""},
      {"", "", "empty server version string"},
      {"  \n", "", "empty server version string"},
      {"unknown", "", "parse mysql version \"unknown\": "},
  };
  for (const auto& c : cases) {
    // The failing inputs are an empty text, one of white space only and one without a number: none
    // of them may fall back to a default statement.
    auto sql = mysqlResetGTIDStateSQL(c.version);
    if (c.sql.empty()) {
      ASSERT_FALSE(sql.ok()) << c.version;
      EXPECT_THAT(sql.error().message(), HasSubstr(c.error)) << c.version;
    } else {
      ASSERT_TRUE(sql.ok()) << c.version << ": " << sql.error().message();
      EXPECT_EQ(*sql, c.sql) << c.version;
    }
  }
}

TEST(MariaDBGTIDPosition, KeepsTheHighestSequencePerDomain) {
  using Pos = std::map<uint64_t, uint64_t>;
  // A position is domain-server-sequence, and one domain keeps its highest sequence in whichever
  // order the entries stand: 0-1-100 and 0-2-120 both belong to domain 0 and leave 120. The empty
  // text parses to an empty map yet does not look like a position, which is why the two answers
  // are listed apart.
  struct Case {
    std::string text;
    std::optional<Pos> pos;
    bool looksLikePosition;
  } cases[] = {
      {"0-1-100,0-2-120", Pos{{0, 120}}, true},
      {"0-2-120,0-1-100", Pos{{0, 120}}, true},
      {"0-1-100,1-1-50", Pos{{0, 100}, {1, 50}}, true},
      {" 0-1-100 , 1-1-50 ", Pos{{0, 100}, {1, 50}}, true},
      {"0-1", std::nullopt, false},
      {"0-1-2-3", std::nullopt, false},
      {"", Pos{}, false},
      {"a-b-c", std::nullopt, false},
      {"0-1-100,", std::nullopt, false},
      {"0--1-5", std::nullopt, false},
      {"0-1-18446744073709551616", std::nullopt, false},
      {"0-1-18446744073709551615", Pos{{0, 18446744073709551615u}}, true},
      {"3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5", std::nullopt, false},
  };
  // One bad entry spoils the whole text: "0-1-100," fails on the empty part after the comma. The
  // sequence limit is that of uint64_t, so 18446744073709551615 is read and the number after it is
  // refused instead of wrapping to 0.
  for (const auto& c : cases) {
    EXPECT_EQ(parseMariaDBGTIDPosition(c.text), c.pos) << c.text;
    EXPECT_EQ(looksLikeMariaDBGTIDSet(c.text), c.looksLikePosition) << c.text;
  }
}

TEST(MySQLRestoreGTIDText, NormalisingAndQuoting) {
  // White space goes everywhere, also inside the text, so a set that the server broke over lines
  // becomes one string. A byte that is not UTF-8 turns into the replacement character. The
  // literals are split after \xff because the hex escape would otherwise take in the digit 5 that
  // follows.
  struct Norm {
    std::string in, out;
  } norms[] = {
      {" 3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,\n 4f22a1b2-71ca-11e1-9e33-c80aa9429562:1-3\r\n",
       "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,4f22a1b2-71ca-11e1-9e33-c80aa9429562:1-3"},
      {"0-1-5 ,\t1-1-7", "0-1-5,1-1-7"},
      {"", ""},
      {" \n\t", ""},
      {"0-1-\xff"
       "5",
       "0-1-\xef\xbf\xbd"
       "5"},
      {"\xc3\xa9 x", "\xc3\xa9x"},
  };
  for (const auto& n : norms) EXPECT_EQ(mysqlRestoreNormalizeGTID(n.in), n.out) << n.in;

  // The result is meant to stand between single quotes: quotes and backslashes are doubled and
  // everything else stays, line breaks and invalid bytes included. In the two-character input of a
  // backslash and a quote each is doubled on its own, giving four characters, so the quote cannot
  // end the literal.
  struct Esc {
    std::string in, out;
  } escs[] = {
      {"0-1-5", "0-1-5"},
      {"it's", "it''s"},
      {"a\\b", "a\\\\b"},
      {"\\'", "\\\\''"},
      {"x'); DROP DATABASE shop; -- \\", "x''); DROP DATABASE shop; -- \\\\"},
      {"line\nbreak\r", "line\nbreak\r"},
      {"bad\xff", "bad\xff"},
  };
  for (const auto& e : escs) EXPECT_EQ(mysqlRestoreEscapeLiteral(e.in), e.out) << e.in;
}

TEST(BinlogDecoderLines, OffsetsAndGTIDHeaders) {
  // White space before the "#" and around the number is accepted. A missing blank after "#", a
  // negative number, a second number or no number at all make it an ordinary line.
  struct At {
    std::string line;
    std::optional<uint64_t> offset;
  } ats[] = {
      {"# at 4711", 4711},      {"   # at 4  ", 4},      {"# at  256 ", 256},       {"# at", std::nullopt},
      {"# at x", std::nullopt}, {"#at 4", std::nullopt}, {"# at -1", std::nullopt}, {"# at 12 34", std::nullopt},
  };
  for (const auto& a : ats) EXPECT_EQ(parseBinlogAtOffset(a.line), a.offset) << a.line;

  // Domain and sequence are the first and third numbers, so 12-7-3 gives 12 and 3 and the server
  // id is left out. The first match on a line wins. GTID must be a word of its own and the triple
  // must end cleanly, so "XGTID" and "0-1-5x" give nothing, as does a sequence too large for 64
  // bits.
  struct Header {
    std::string line;
    bool gtid;
    uint64_t domain, seq;
  } headers[] = {
      {"#261217 10:00:00 server id 1  end_log_pos 4800 CRC32 0x5a1e4c77 \tGTID 0-1-101 trans", true, 0, 101},
      {"#261217 10:00:00 server id 7  end_log_pos 400 \tGTID 12-7-3 ddl", true, 12, 3},
      {"GTID 1-2-3 GTID 4-5-6", true, 1, 3},
      {"/*!100001 SET @@session.gtid_domain_id=0*//*!*/;", false, 0, 0},
      {"XGTID 0-1-2", false, 0, 0},
      {"GTID 0-1", false, 0, 0},
      {"GTID 0-1-5x", false, 0, 0},
      {"GTID 0-1-99999999999999999999", false, 0, 0},
      {"# at 4711", false, 0, 0},
  };
  for (const auto& h : headers) {
    auto g = parseBinlogGTIDHeader(h.line);
    // An ASSERT, so a mismatch leaves the test before the empty optional is read below.
    ASSERT_EQ(g.has_value(), h.gtid) << h.line;
    if (!g) continue;
    EXPECT_EQ(g->domain, h.domain) << h.line;
    EXPECT_EQ(g->sequence, h.seq) << h.line;
  }
}

TEST(MariaDBReplayProof, BaseAndStagedFilesAndTheReachedPosition) {
  // The proof needs at least one staged file and a base in MariaDB's form. A MySQL set with a UUID
  // is refused as a base even when files are staged.
  struct Case {
    std::string base;
    size_t staged;
    std::string error;  // "" when proven
  } cases[] = {
      {"0-1-100", 1, ""},
      {" 0-1-100,1-1-5 ", 3, ""},
      {"0-1-100", 0, "target NOT reached: no MariaDB binlog segments were staged — refusing to report success"},
      {"", 2, "target NOT reached: invalid MariaDB base gtid position \"\""},
      {"3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5", 2, "invalid MariaDB base gtid position"},
  };
  for (const auto& c : cases) {
    Status st = validateMariaDBPositionalReplayProof(c.base, c.staged);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.base << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.base;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.base;
    }
  }

  // Each domain of the base must be present afterwards with at least the base's sequence; being
  // equal is enough. The server id plays no part, so 1-2-5 satisfies 1-1-5, and an additional
  // domain 2 does no harm. "0-1-120" fails against "0-1-100,1-1-5" because domain 1 is missing.
  struct Reached {
    std::string base, after;
    bool reached;
  } reached[] = {
      {"0-1-100", "0-1-120", true},
      {"0-1-100", "0-1-100", true},
      {"0-1-100", "0-1-99", false},
      {"0-1-100,1-1-5", "0-1-120", false},
      {"0-1-100,1-1-5", "0-1-120,1-2-5,2-1-1", true},
      {"0-1-100", "", false},
      {"0-1-100", "not a position", false},
  };
  for (const auto& r : reached) {
    Status st = validateMariaDBPositionReached(r.base, r.after);
    EXPECT_EQ(st.ok(), r.reached) << r.base << " / " << r.after;
    // An empty or unreadable position after the replay gives the same refusal as one that is too
    // low.
    if (!r.reached) {
      EXPECT_THAT(st.error().message(), HasSubstr("target NOT reached: gtid_current_pos")) << r.after;
      EXPECT_THAT(st.error().message(), HasSubstr("— refusing to report success"));
    }
  }
}

TEST(MySQLRestoreTargetReached, TheNewestArchivedEventMustBeAtOrAfterTheTarget) {
  const TimePoint target = at("2026-12-17T10:00:00Z");
  // Each entry gets file_seq 1; the cases differ in their event times.
  auto file = [](std::string name, std::optional<TimePoint> last) {
    return mysqlBinlogEntry{std::move(name), 1, last};
  };
  // The newest time among all files decides, not that of the last file listed. An event exactly at
  // the target is enough, while 09:59:59 is one second short of 10:00:00. A file without an event
  // time proves nothing, so with only such files, or none, the target does not count as reached.
  struct Case {
    std::string name;
    std::vector<mysqlBinlogEntry> staged;
    std::string error;  // "" when reached
  } cases[] = {
      {"newest before",
       {file("binlog.000001", at("2026-12-17T09:00:00Z")), file("binlog.000002", at("2026-12-17T09:59:59Z"))},
       "target NOT reached: the newest archived binlog ends at 2026-12-17T09:59:59Z, before the target "
       "2026-12-17T10:00:00Z — refusing to report success"},
      {"newest at", {file("binlog.000001", at("2026-12-17T10:00:00Z"))}, ""},
      {"newest after, in an earlier file",
       {file("binlog.000001", at("2026-12-17T10:30:00Z")), file("binlog.000002", std::nullopt)},
       ""},
      {"times missing",
       {file("binlog.000001", std::nullopt)},
       "target NOT reached: no archived binlog carries an event time at or after the target 2026-12-17T10:00:00Z"},
      {"nothing staged", {}, "no archived binlog carries an event time"},
  };
  for (const auto& c : cases) {
    Status st = mysqlRestoreTargetReached(c.staged, target);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(MySQLRestoreChainContiguous, AFileOrTransactionMissingBeforeTheTargetStopsTheReplay) {
  const TimePoint target = at("2026-12-17T10:00:00Z");
  const TimePoint before = at("2026-12-17T09:00:00Z"), after = at("2026-12-17T10:30:00Z");
  // The names get a directory in front while the expected messages show them bare, so the check
  // has to strip the path. Both GTID ends default to "", which leaves such a case to file numbers
  // and times alone.
  auto file = [](std::string name, int64_t seq, std::optional<TimePoint> last, std::string first = "",
                 std::string lastGTID = "") {
    return mysqlBinlogEntry{"/staged/" + name, seq, last, std::move(first), std::move(lastGTID)};
  };
  // The cases with this UUID use MySQL's set form, where a set is uuid:first-last; the others use
  // MariaDB's triples.
  const std::string uuid = "3e11fa47-71ca-11e1-9e33-c80aa9429562";
  // The base decides whether a hole matters. Files 9 and 10 are missing between one that ends at
  // sequence 8 and one that begins at 13. With the base at 12 everything missing is in the dump
  // already, and 13 follows on; with the base at 10, sequences 11 and 12 would be lost, so the
  // replay is refused. The message names the first missing file, 9.
  struct Case {
    std::string name;
    // The target decides as well. A file whose last event is at 10:30:00 stops the decoder, so a
    // hole behind it is never read. One that ends at 10:00:00, the target's own second, does not
    // stop it, since the stop is 10:00:01; the next file is needed and the missing number 2
    // counts.
    std::vector<mysqlBinlogEntry> staged;
    std::string base;
    // File numbers without a hole do not suffice: 0-1-20 followed by 0-1-25 is refused although
    // files 1 and 2 are neighbours. Sequences are compared only within one domain, so a file that
    // begins at 1-2-7 may follow one that ended at 0-1-20.
    std::string error;  // "" when whole
  } cases[] = {
      {"contiguous",
       {file("binlog.000001", 1, before), file("binlog.000002", 2, before), file("binlog.000003", 3, after)},
       "0-1-10",
       ""},
      {"a file missing in the middle",
       {file("binlog.000001", 1, before), file("binlog.000003", 3, after)},
       "0-1-10",
       "binlog chain has a gap: file_seq 2 is missing between binlog.000001 and binlog.000003 — refusing to replay"},
      {"a gap after the file that reaches the target is not replayed",
       {file("binlog.000001", 1, after), file("binlog.000005", 5, after)},
       "0-1-10",
       ""},
      {"a file ending in the target's own second does not stop the decoder: the next one is replayed",
       {file("binlog.000001", 1, target), file("binlog.000003", 3, after)},
       "0-1-10",
       "binlog chain has a gap: file_seq 2 is missing between binlog.000001 and binlog.000003 — refusing to replay"},
      {"a gap before the file the base ends in is not replayed",
       {file("binlog.000001", 1, before, "0-1-1", "0-1-4"), file("binlog.000004", 4, before, "0-1-5", "0-1-10"),
        file("binlog.000005", 5, after, "0-1-11", "0-1-20")},
       "0-1-10",
       ""},
      {"files purged before the file the base dump starts in are not replayed",
       {file("binlog.000008", 8, before, "0-1-1", "0-1-8"), file("binlog.000011", 11, after, "0-1-13", "0-1-20")},
       "0-1-12",
       ""},
      {"MySQL files purged before the base dump",
       {file("binlog.000008", 8, before, uuid + ":1", uuid + ":8"),
        file("binlog.000011", 11, after, uuid + ":12", uuid + ":20")},
       uuid + ":1-11",
       ""},
      {"files purged after the base stop the replay",
       {file("binlog.000008", 8, before, "0-1-1", "0-1-8"), file("binlog.000011", 11, after, "0-1-13", "0-1-20")},
       "0-1-10",
       "binlog chain has a gap: file_seq 9 is missing between binlog.000008 and binlog.000011 — refusing to replay"},
      {"the same file listed twice",
       {file("binlog.000001", 1, before), file("binlog.000001", 1, after)},
       "0-1-10",
       "binlog chain: file_seq 1 is listed twice (binlog.000001, binlog.000001) — refusing to replay"},
      {"a name that does not carry its file_seq",
       {file("binlog.000001", 1, before), file("binlog.000007", 2, after)},
       "0-1-10",
       "binlog chain: binlog.000007 is listed with file_seq 2, which its name does not carry — refusing to replay"},
      {"MariaDB transactions missing between two files",
       {file("binlog.000001", 1, before, "0-1-1", "0-1-20"), file("binlog.000002", 2, after, "0-1-25", "0-1-30")},
       "0-1-10",
       "binlog chain has a gap: binlog.000001 ends at GTID 0-1-20 but binlog.000002 begins at 0-1-25 — refusing to "
       "replay"},
      {"MariaDB transactions missing after the base",
       {file("binlog.000002", 2, after, "0-1-15", "0-1-30")},
       "0-1-10",
       "binlog chain has a gap: the base ends at sequence 10 of domain 0 but the next archived file binlog.000002 "
       "begins at 0-1-15 — refusing to replay"},
      {"another domain runs on its own",
       {file("binlog.000001", 1, before, "0-1-1", "0-1-20"), file("binlog.000002", 2, after, "1-2-7", "1-2-9")},
       "0-1-10",
       ""},
      {"MySQL transactions missing between two files",
       {file("binlog.000003", 3, before, uuid + ":6", uuid + ":9"),
        file("binlog.000004", 4, after, uuid + ":11", uuid + ":12")},
       uuid + ":1-5",
       "binlog chain has a gap: binlog.000003 ends at GTID " + uuid + ":9 but binlog.000004 begins at " + uuid + ":11"},
      {"MySQL transactions running on",
       {file("binlog.000003", 3, before, uuid + ":6", uuid + ":9"),
        file("binlog.000004", 4, after, uuid + ":10", uuid + ":12")},
       uuid + ":1-5",
       ""},
  };
  for (const auto& c : cases) {
    Status st = mysqlRestoreChainContiguous(c.staged, target, c.base);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(ThrowawayMySQLGuards, LiveSocketAndPortAndTheClientEnvironment) {
  // Builds an environment from the given entries alone, so settings of the machine that runs the
  // tests cannot change a result.
  auto env = [](std::vector<std::string> entries) {
    dbclient::ToolEnvironment e;
    e.entries = std::move(entries);
    return e;
  };
  // Spaces around a value are dropped before comparing. A MYSQL_HOST without a leading slash
  // counts as a host name and matches no socket, even when the texts are equal. The planned port 0
  // does not collide with a live 3306, and "33o6" is no port number.
  struct Case {
    std::vector<std::string> entries;
    std::string sock;
    int port;
    std::string error;  // "" when allowed
  } cases[] = {
      {{"MYSQL_HOST=/run/mysqld/mysqld.sock"},
       "/run//mysqld/./x/../mysqld.sock",
       0,
       "planned throwaway socket /run//mysqld/./x/../mysqld.sock IS the live MYSQL_HOST socket — refusing"},
      {{"MYSQL_HOST= /run/mysqld/mysqld.sock "}, "/run/mysqld/mysqld.sock", 0, "IS the live MYSQL_HOST socket"},
      {{"MYSQL_HOST=/run/mysqld/mysqld.sock"}, "/var/lib/r/pmys-sock-1/mysqld.sock", 0, ""},
      {{"MYSQL_HOST=run/mysqld/mysqld.sock"}, "run/mysqld/mysqld.sock", 0, ""},
      {{"MYSQL_HOST=db.example", "MYSQL_PORT= 3306 "},
       "/tmp/s",
       3306,
       "planned throwaway port 3306 equals the live MYSQL_PORT — refusing"},
      {{"MYSQL_PORT=3306"}, "/tmp/s", 0, ""},
      {{"MYSQL_PORT=33o6"}, "/tmp/s", 3306, ""},
  };
  for (const auto& c : cases) {
    Status st = assertNotLiveMySQL(env(c.entries), c.sock, c.port);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.sock << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.sock;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
  }

  // The entries that stay keep their order and the fixed locale comes last. The bare "LC_" shows
  // that the prefix alone is enough to be dropped; MYSQL_USER and HOME are passed on.
  EXPECT_EQ(throwawayMySQLClientEnv({"PATH=/usr/bin", "MYSQL_HOST=/live.sock", "MYSQL_TCP_PORT=1", "MYSQL_PORT=2",
                                     "MYSQL_UNIX_PORT=/live.sock", "MYSQL_PWD=s3cret", "LANG=de_DE.UTF-8",
                                     "LC_ALL=de_DE.UTF-8", "LC_TIME=de_DE", "LC_", "MYSQL_USER=agent", "HOME=/root"}),
            (std::vector<std::string>{"PATH=/usr/bin", "MYSQL_USER=agent", "HOME=/root", "LC_ALL=C"}));
}

// Fake flavour programs in a directory that is the whole search path: each
// logs its name and arguments; the server exits at once.
class FakeMySQLPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir.path() + "/bin";
    log = dir.path() + "/calls.log";
    datadir = dir.path() + "/data";
    scratch = dir.path() + "/data.scratch";
    fs::create_directories(bin);
    // Only the scratch directory itself is made, without its "tmp". The code under test adds
    // --tmpdir only when that directory exists, so the expected command lines do not have it.
    fs::create_directories(scratch);
  }
  // `body` runs after the call was logged; shell built-ins only.
  void program(const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    // The call is logged before `body` runs, so a program that fails is recorded too. Arguments
    // are joined by blanks, so one that contains blanks looks like several in the log. Lines are
    // appended, which keeps the calls of different programs in the order they happened.
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >>" << log << "\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  // The search path is the fake directory alone, so a program of the machine cannot be picked up
  // by accident. The live socket is set, so the guard against it has something to compare when a
  // server is started.
  std::unique_ptr<link::AgentClient> agent() {
    dbclient::ToolEnvironment env;
    env.entries = {"PATH=" + bin, "MYSQL_HOST=/run/mysqld/live.sock", "MYSQL_PWD=live-secret"};
    return road::testing::roadAgent("http://127.0.0.1:1", std::move(env));
  }
  std::string calls() const { return readAll(log); }

  ScratchDir dir;
  std::string bin, log, datadir, scratch;
};

// A shell loop for the fake mysqld: it looks for the --log-error argument, strips the option name
// and writes $INIT_SAYS into the file that is left. Without it the init-log part of a message
// would be empty.
constexpr const char* kWriteInitLog =
    "for a in \"$@\"; do case $a in --log-error=*) echo \"$INIT_SAYS\" >\"${a#--log-error=}\";; esac; done\n";

TEST_F(FakeMySQLPrograms, InitialisationFallsBackToTheInstallToolsInOrder) {
  // In the expected calls D stands for the data directory and S for the scratch directory.
  // Programs that must not run are present in some cases: a mysqld that would succeed stands by in
  // the MariaDB cases, and an install tool in the first MySQL case, so a wrong choice shows up in
  // the log.
  struct Case {
    std::string name;
    bool mariadb;
    std::string mysqld, installDB, mysqlInstallDB;  // bodies; "" means absent
    std::vector<std::string> expectCalls;
    std::string error;  // "" when the initialisation succeeds
  } cases[] = {
      {"mysql initialise succeeds",
       false,
       "exit 0\n",
       "exit 0\n",
       "",
       {"mysqld --no-defaults --initialize-insecure --datadir=D --log-error=S/mysqld-init.log --user=mysql"},
       ""},
      {"mysql initialise fails, install-db succeeds",
       false,
       std::string("INIT_SAYS='no initialize here'\n") + kWriteInitLog + "echo 'unknown option'; exit 1\n",
       "exit 0\n",
       "exit 0\n",
       {"mysqld --no-defaults --initialize-insecure --datadir=D --log-error=S/mysqld-init.log --user=mysql",
        "mariadb-install-db --no-defaults --datadir=D --auth-root-authentication-method=normal --user=mysql"},
       ""},
      {"mariadb install-db fails, mysql_install_db succeeds",
       true,
       "exit 0\n",
       "echo 'no space left'; exit 3\n",
       "exit 0\n",
       {"mariadb-install-db --no-defaults --datadir=D --auth-root-authentication-method=normal --user=mysql",
        "mysql_install_db --no-defaults --datadir=D --auth-root-authentication-method=normal --user=mysql"},
       ""},
      {"mariadb without install tools",
       true,
       "exit 0\n",
       "",
       "",
       {},
       "initialise throwaway datadir failed (mysqld --initialize-insecure and MariaDB install-db):  | init-log: "},
      {"everything fails",
       false,
       std::string("INIT_SAYS='init log line'\n") + kWriteInitLog + "echo 'mysqld said no'; exit 1\n",
       "echo 'install said no'; exit 2\n",
       "",
       {},
       "initialise throwaway datadir failed (mysqld --initialize-insecure and MariaDB install-db): mysqld said no\n"
       " | mariadb-install-db: exit status 2: install said no | init-log: init log line"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty directory, or a tool of the case before would still be found
    // where it should be absent.
    fs::remove_all(bin);
    fs::create_directories(bin);
    // The fakes append to the log, so it is removed to leave only this case's calls.
    fs::remove(log);
    if (!c.mysqld.empty()) program("mysqld", c.mysqld);
    if (!c.installDB.empty()) program("mariadb-install-db", c.installDB);
    if (!c.mysqlInstallDB.empty()) program("mysql_install_db", c.mysqlInstallDB);
    // An earlier case may have left text in the initialisation log, which would turn up in the
    // message of a case that expects none.
    fs::remove(scratch + "/mysqld-init.log");
    auto a = agent();
    // The user argument is handed in directly, so this test needs neither root nor an existing
    // account.
    Status st = initializeThrowawayMySQL(*a, Context::background(), datadir, scratch, c.mariadb, {"--user=mysql"});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      std::string want;
      for (std::string line : c.expectCalls) {
        // The "=" in front keeps the replacement to option values: "--datadir=D" becomes
        // "--datadir=" and the real path. The loop ends because the inserted paths begin with "/"
        // and do not bring the pattern back.
        for (auto [from, to] : {std::pair{"=D", "=" + datadir}, std::pair{"=S/", "=" + scratch + "/"}}) {
          for (size_t p; (p = line.find(from)) != std::string::npos;) line.replace(p, std::string(from).size(), to);
        }
        want += line + "\n";
      }
      // The whole log is compared, which proves the order of the calls and that there were no
      // others.
      EXPECT_EQ(calls(), want) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // The exact text shows how the parts join. In the last case mysqld's output keeps its line
      // break, then comes " | " with the tool's name, exit status and output, then the log's text.
      // The absent mysql_install_db is not mentioned.
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(FakeMySQLPrograms, TheMySQLServerGetsItsOptionsInOrderAndAnEarlyExitIsReported) {
  // One fake plays both roles: called to initialise it succeeds, called as the server it prints a
  // line and exits with 7.
  program("mysqld",
          "case \"$*\" in *--initialize-insecure*) exit 0;; esac\n"
          "echo 'mysqld: unknown variable'; exit 7\n");
  // The client always fails, so the readiness probe cannot succeed and the server's exit has to
  // end the wait.
  program("mysql", "exit 1\n");
  const std::string sock = dir.path() + "/pmys-sock-ab/mysqld.sock";
  auto a = agent();
  std::optional<throwawayMySQL> server;
  const auto started = std::chrono::steady_clock::now();
  Status st = startThrowawayMySQL(*a, Context::background(), datadir, sock, 0, false, scratch, "mysql", server);
  ASSERT_FALSE(st.ok());
  // The exit must be noticed while waiting between probes. Anything near 90 s would mean that only
  // the deadline ended the start.
  EXPECT_LT(std::chrono::steady_clock::now() - started, base::seconds(60)) << "not the 90 s deadline";
  EXPECT_THAT(st.error().message(), HasSubstr("mysqld exited before accepting connections: exit status 7 | log: "));
  EXPECT_THAT(st.error().message(), HasSubstr("mysqld: unknown variable"));
  // The caller needs the record to stop the server, so it must be there although the start failed.
  ASSERT_TRUE(server.has_value()) << "the record comes with the readiness error";
  EXPECT_EQ(server->logPath, scratch + "/mysqld.log");
  EXPECT_THAT(server->clientBinary, HasSubstr("/mysql"));

  // Only a root agent passes an account to the server; run as root, this test needs an account
  // named mysql on the machine.
  const std::string user = ::geteuid() == 0 ? " --user=mysql" : "";
  EXPECT_THAT(calls(),
              HasSubstr("mysqld --no-defaults --datadir=" + datadir + " --socket=" + sock + " --pid-file=" + scratch +
                        "/mysqld.pid --port=0 --skip-networking --log-bin=" + datadir +
                        "/binlog --server-id=1 --gtid-mode=ON --enforce-gtid-consistency=ON --log-error=" + scratch +
                        "/mysqld.log --secure-file-priv=" + scratch + "/files" + user + "\n"));
  // The statement was a single argument; the log shows it as two words because the fake joins its
  // arguments with blanks.
  EXPECT_THAT(calls(), HasSubstr("mysql --no-defaults --socket=" + sock +
                                 " --user=root --batch --raw --skip-column-names -e SELECT 1\n"));
  // The server's line ends with its user argument, so --user=root right before a line break would
  // mean a server run as root. The client's probes have more arguments after theirs and do not
  // match.
  EXPECT_EQ(calls().find("--user=root\n"), std::string::npos);
  // No mysqladmin is on the search path, so the orderly shutdown has nothing to run, and the stop
  // goes on to end the watcher.
  stopThrowawayMySQL(*a, &*server);
}

// A data directory that a failed restore cannot remove (its server's
// initialisation left something there that stays) keeps its lock file, so
// that a later poll's sweep takes it even with pitr-restore-keep, which
// keeps only the entries of runs that ended well.
TEST_F(FakeMySQLPrograms, ADataDirectoryThatCouldNotGoIsLeftToTheSweep) {
  // Setting the immutable attribute is left to root, so an ordinary account skips the test.
  if (::geteuid() != 0) GTEST_SKIP() << "an entry no one may remove needs root";
  // The server's account passes through to the data directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string base = dir.path() + "/base";
  fs::create_directories(base);
  // The name is the fixed prefix plus the job id used in the claim below, so the test knows the
  // path in advance.
  const std::string stuck = base + "/pellomar-mysql-pitr-restore-stuck";
  const std::string held = stuck + "/held";
  // The fake finds the data directory in its arguments, leaves an immutable file there and fails.
  // With no install tool on the path the initialisation fails as a whole. chattr is called by its
  // full path because the search path holds only the fakes.
  program("mysqld",
          "for a in \"$@\"; do case $a in --datadir=*) d=\"${a#--datadir=}\";; esac; done\n"
          "echo x >\"$d/held\"; /usr/bin/chattr +i \"$d/held\"; exit 1\n");
  const auto unhold = [&] {
    platform::proc::Command cmd;
    cmd.argv = {"/usr/bin/chattr", "-i", held};
    return dbclient::runCaptured(Context::background(), cmd).status.ok();
  };
  // Whatever the test's outcome, the file may go again.
  struct atEnd {
    // A failed ASSERT returns from the test at once. The destructor still runs then, and the
    // scratch directory can be removed afterwards.
    std::function<bool()> f;
    ~atEnd() { (void)f(); }
  } released{unhold};
  auto a = agent();
  a->cfg.PITRRestoreDir = base;
  // Keeping is switched on to show that it does not protect this directory, which a failed restore
  // left behind.
  a->cfg.PITRRestoreKeep = true;
  mysqlRestoreClaim c;
  c.JobID = "stuck";
  c.DatabaseID = "9d2c1d3e-0a53-4d4c-9f7e-3b1c2d4e5f60";
  c.DatabaseName = "shop";
  c.BasebackupID = "bb-1";
  c.BasebackupDownloadURL = "/api/v1/agent/pitr/mysql/basebackups/bb-1/download";
  c.TargetTime = "2024-05-01T10:00:00Z";
  auto done = executeMySQLRestore(*a, Context::background(), c);
  ASSERT_FALSE(done.ok());
  // The failure must come from starting the server, for only then has the fake initialisation run
  // and left its file.
  EXPECT_THAT(done.error().message(), HasSubstr("start throwaway server"));
  ASSERT_TRUE(fs::exists(held)) << "the initialisation left its file";
  EXPECT_TRUE(fs::exists(stuck + ".lock")) << "the lock file names the data directory that stayed";
  // The scratch directory could be removed and is gone, so the data directory alone is what the
  // lock file still stands for.
  EXPECT_FALSE(fs::exists(stuck + ".scratch"));

  // Once the attribute is cleared nothing holds the file, and the sweep must take the directory
  // and its lock file.
  ASSERT_TRUE(unhold());
  sweepStaleMySQLRestores(*a);
  EXPECT_FALSE(fs::exists(stuck)) << "the sweep takes what the restore could not remove";
  EXPECT_FALSE(fs::exists(stuck + ".lock"));
}

// Recorded decoder text: the fake decoder prints the "binlog" file itself.
TEST_F(FakeMySQLPrograms, TheByteOffsetStartAnchorsOnTheFirstPostBaseTransaction) {
  // An empty loop over the arguments leaves the last one in `f`. That is the binlog's path, whose
  // text the fake prints unchanged.
  program("mariadb-binlog", "for f; do :; done\nexec /bin/cat \"$f\"\n");
  const std::string decoder = bin + "/mariadb-binlog";
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() + "/" + name) << text;
    return dir.path() + "/" + name;
  };
  // This file ends at 0-1-100, exactly the base, so none of its transactions comes after it and
  // the search must go on to the next file.
  const std::string first = file("binlog.000001",
                                 "# at 4\n#261217  9:00:00 server id 1  end_log_pos 256 \tStart: binlog v 4\n"
                                 "# at 256\n#261217  9:00:01 server id 1  end_log_pos 300 \tGTID 0-1-99 trans\n"
                                 "# at 900\n#261217  9:00:02 server id 1  end_log_pos 950 \tGTID 0-1-100 trans\n");
  // Sequence 101 is the first one past the base. The offset is taken from the nearest "# at" line
  // before it, so 4711 counts and the earlier 4 does not.
  const std::string second = file("binlog.000002",
                                  "# at 4\n# at 4711\n#261217 10:00:00 server id 1  end_log_pos 4800 CRC32 0x5a \tGTID "
                                  "0-1-101 trans\n# at 5000\n#261217 10:00:01 server id 1 \tGTID 0-1-102 trans\n");
  const std::string third = file("binlog.000003", "# at 4\n");
  auto a = agent();
  auto start = resolveMariaDBByteOffsetStart(*a, Context::background(), decoder, {first, second, third}, "0-1-100");
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->anchor, second);
  EXPECT_EQ(start->offset, 4711u);
  // The list begins at the anchor: the first file holds only what the dump has and is left out,
  // while the third stays although it contains no transaction.
  EXPECT_EQ(start->files, (std::vector<std::string>{second, third}));

  // Each case must end in an error instead of a guessed offset. Sequence 100 is not past a base of
  // 100, so nothing is found there. With two domains in the base, or another domain in the stream,
  // a single offset cannot describe the start. The long line has 17 MiB, just above the 16 MiB
  // limit.
  struct Case {
    std::string name, text, base, error;
  } cases[] = {
      {"another domain", "# at 4\n# at 300\n#t \tGTID 1-1-5 trans\n", "0-1-100",
       "scan segment binlog.case: multi-domain stream: GTID event domain 1 != base domain 0"},
      {"no offset before the GTID", "#t \tGTID 0-1-101 trans\n", "0-1-100",
       "post-base GTID 0-*-101 found without a preceding '# at' offset"},
      {"nothing after the base", "# at 4\n# at 90\n#t \tGTID 0-1-100 trans\n", "0-1-100",
       "no post-base transaction (domain 0 seq > 100) found in 1 staged segment(s) — refusing to full-replay "
       "pre-base transactions"},
      {"multi-domain base", "# at 4\n", "0-1-100,1-1-3",
       "byte-offset start unsupported for multi-domain base gtid \"0-1-100,1-1-3\" (2 domains)"},
      {"not a position", "# at 4\n", "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5",
       "unparseable MariaDB base gtid position \"3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5\""},
      {"a line over 16 MiB", "# at 4\n" + std::string(17 << 20, 'x') + "\n#t \tGTID 0-1-101 trans\n", "0-1-100",
       "scan mariadb-binlog output: "},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, which is why the expected message can name
    // binlog.case.
    const std::string f = file("binlog.case", c.text);
    auto r = resolveMariaDBByteOffsetStart(*a, Context::background(), decoder, {f}, c.base);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST_F(FakeMySQLPrograms, TheMySQLReplayExcludesTheBaseAndItsProofNeedsTheSubset) {
  const std::string base = "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5";
  // Prints the same two statements whatever it is asked, so the check of its options has to come
  // from the call log.
  program("mysqlbinlog", "printf 'use `shop`;\\nINSERT INTO t VALUES (1);\\n'\n");
  // The client logs its input; its answers follow the statement.
  program("mysql", "while IFS= read -r l; do echo \"stdin $l\" >>" + log +
                       "; done\n"
                       "case \"$*\" in\n"
                       "  *VERSION*) echo 8.4.0 ;;\n"
                       "  *gtid_executed*) printf '3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,\\n"
                       "3e11fa47-71ca-11e1-9e33-c80aa9429562:6-9\\n' ;;\n"
                       "  *GTID_SUBSET*) read -r v <" +
                       dir.path() +
                       "/subset; echo \"$v\" ;;\n"
                       "esac\n");
  auto a = agent();
  const std::string sock = dir.path() + "/s.sock";
  const std::string client = bin + "/mysql";
  // A quote is added to the base to show the escaping. The fake server answers version 8.4.0, so
  // the reset must use the newer statement.
  ASSERT_TRUE(seedThrowawayBaseGTID(*a, Context::background(), client, sock, base + "'x").ok());
  // 11:00:00.5+01:00 is 10:00:00.5 in UTC; cut to the second plus one, this gives the stop
  // 10:00:01 expected below.
  Status st = replayMySQLBinlogs(*a, Context::background(), sock, {dir.path() + "/binlog.000001"},
                                 at("2026-12-17T11:00:00.5+01:00"), base, "shop");
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string c = calls();
  // The reset has to come before the purged set is given, since MySQL takes a purged set only when
  // it fits the state that is already there.
  EXPECT_THAT(c, HasSubstr("-e RESET BINARY LOGS AND GTIDS\n"));
  EXPECT_THAT(c, HasSubstr("-e SET @@GLOBAL.GTID_PURGED='" + base + "''x'\n"));
  EXPECT_THAT(c, HasSubstr("mysqlbinlog --no-defaults --stop-datetime=2026-12-17 10:00:01 "
                           "--exclude-gtids=" +
                           base + " " + dir.path() + "/binlog.000001\n"));
  // The decoder runs beside the client, so its own line may come between
  // the client's start and what the client read.
  const size_t clientAt = c.find("mysql --no-defaults --socket=" + sock + " --user=root\n");
  ASSERT_NE(clientAt, std::string::npos) << c;
  // The search starts at the client's own line, so the statement is shown to have reached it on
  // standard input.
  EXPECT_NE(c.find("stdin INSERT INTO t VALUES (1);\n", clientAt), std::string::npos) << c;

  // The fake client reads its answer to GTID_SUBSET from this file, so the test can switch between
  // proven and refused without writing a new program.
  std::ofstream(dir.path() + "/subset") << "1\n";
  auto proven = proveMySQLReplay(*a, Context::background(), client, sock, base);
  ASSERT_TRUE(proven.ok()) << proven.error().message();
  // The fake answers with a line break inside the set; the returned state is normalised and has
  // none.
  EXPECT_EQ(*proven, base + ",3e11fa47-71ca-11e1-9e33-c80aa9429562:6-9");
  std::ofstream(dir.path() + "/subset") << "0\n";
  auto refused = proveMySQLReplay(*a, Context::background(), client, sock, base);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              HasSubstr("target NOT reached: base gtid_executed is not a subset of post-replay gtid_executed "
                        "(GTID_SUBSET=\"0\"); base=\"" +
                        base + "\""));

  // A statement the replay cannot attribute stops it, and the client never
  // sees it.
  program("mysqlbinlog",
          "printf '# at 4711\\nuse `outlet`;\\nINSERT INTO shop.t SELECT * FROM t;\\nUPDATE shop.t SET v = 1;\\n'\n");
  // The statement names shop.t and also a bare t while the session's database is outlet, so it is
  // not clear that it concerns shop alone. The message gives the offset from the decoder's "# at"
  // line, so the event can be found in the binlog.
  Status refusedReplay = replayMySQLBinlogs(*a, Context::background(), sock, {dir.path() + "/binlog.000001"},
                                            at("2026-12-17T11:00:00Z"), base, "shop");
  ASSERT_FALSE(refusedReplay.ok());
  EXPECT_THAT(refusedReplay.error().message(),
              HasSubstr("mysqlbinlog output: binlog event at offset 4711: \"t\" is named without a schema while the "
                        "session's default database is \"outlet\" — refusing to replay: \"INSERT INTO shop.t SELECT "
                        "* FROM t\""));
  // The log covers both replays. The UPDATE would have been acceptable by itself, but it follows
  // the refused statement and must not arrive either.
  EXPECT_EQ(calls().find("stdin INSERT INTO shop.t"), std::string::npos);
  EXPECT_EQ(calls().find("stdin UPDATE shop.t"), std::string::npos);

  // A decoder that fails without any output must fail the replay, with its exit status and its
  // error text in the message; an empty stream is not taken for nothing to do.
  program("mysqlbinlog", "echo 'mysqlbinlog: File not found' >&2; exit 1\n");
  Status failed = replayMySQLBinlogs(*a, Context::background(), sock, {dir.path() + "/gone.000001"},
                                     at("2026-12-17T11:00:00Z"), base, "shop");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("mysqlbinlog: exit status 1: mysqlbinlog: File not found"));
  // With no files the replay is an error, not a success that changed nothing.
  EXPECT_EQ(replayMySQLBinlogs(*a, Context::background(), sock, {}, at("2026-12-17T11:00:00Z"), base, "shop")
                .error()
                .message(),
            "no binlog segments staged for replay");
}

TEST(MySQLRestoreFetch, TheContractAndTheBinlogsInFileSeqOrder) {
  ScratchDir dir;
  // The completion queue is put under the scratch directory, so a test run leaves the machine's
  // own queue alone.
  auto agentFor = [&](const std::string& url) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    env.entries.insert(env.entries.begin(), "PELLOMAR_COMPLETION_QUEUE_DIR=" + dir.path() + "/queue");
    return road::testing::roadAgent(url, std::move(env));
  };
  // Gives the bytes the console would serve for a plain text. The agent used here is not the one
  // that fetches later, so both must come from roadAgent with the same key.
  auto encrypted = [&](const std::string& plain) {
    auto a = agentFor("http://127.0.0.1:1");
    std::ofstream(dir.path() + "/plain") << plain;
    EXPECT_TRUE(road::encryptToTemp(*a, dir.path() + "/plain", dir.path() + "/enc").ok());
    return readAll(dir.path() + "/enc");
  };

  // A contract counts only with status 200, a JSON object and a URL that is not blank. The
  // redirect is refused instead of followed, and a query in the URL is kept as it came.
  struct Contract {
    link::testing::Answer answer;
    std::string url, error;
  } contracts[] = {
      {{200, R"({"download_url":"/api/v1/agent/pitr/mysql/basebackups/b1/download?raw=1","expires_at":"x"})"},
       "/api/v1/agent/pitr/mysql/basebackups/b1/download?raw=1",
       ""},
      {{200, R"({"download_url":"  "})"}, "", "mysql basebackup download contract: empty download_url"},
      {{302, "{}"}, "", "resolve mysql basebackup download URL: HTTP 302: redirect refused"},
      {{500, "{}"}, "", "resolve mysql basebackup download URL: HTTP 500"},
      {{200, "[1]"}, "", "decode mysql basebackup download contract: "},
  };
  for (const auto& c : contracts) {
    link::testing::ScriptedConsole console({c.answer});
    auto a = agentFor(console.url());
    // The blanks around the claim's URL must not reach the request; the path the console received
    // is checked below.
    auto url = resolveMySQLBasebackupDownloadURL(*a, Context::background(),
                                                 " /api/v1/agent/pitr/mysql/basebackups/b1/download ");
    if (c.error.empty()) {
      ASSERT_TRUE(url.ok()) << url.error().message();
      EXPECT_EQ(*url, c.url);
      EXPECT_EQ(console.received().at(0).path, "/api/v1/agent/pitr/mysql/basebackups/b1/download");
    } else {
      ASSERT_FALSE(url.ok());
      EXPECT_THAT(url.error().message(), HasSubstr(c.error));
    }
  }

  const std::string first = encrypted("first file"), second = encrypted("second file");
  // The listing is out of order on purpose and the two file answers follow in file_seq order, so
  // fetching in listing order would mix up the contents. Of the six names two are usable: the one
  // with blanks is trimmed, and those that are empty, "..", or hold a slash or backslash are
  // passed over.
  link::testing::ScriptedConsole console(
      {{200, R"([{"binlog_file":"binlog.000002","file_seq":2,"last_event_at":"2026-12-17T10:05:00Z"},
                 {"binlog_file":" binlog.000001 ","file_seq":1},
                 {"binlog_file":"..\\binlog.000003","file_seq":3},{"binlog_file":"../x","file_seq":4},
                 {"binlog_file":"..","file_seq":5},{"binlog_file":"","file_seq":6}])"},
       {200, first},
       {200, second}});
  auto a = agentFor(console.url());
  const std::string stage = dir.path() + "/stage";
  fs::create_directories(stage);
  // Without a need, all files with a usable name are fetched.
  auto staged =
      stageMySQLBinlogs(*a, Context::background(), "9d2c1d3e-0a53-4d4c-9f7e-3b1c2d4e5f60", stage, std::nullopt);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  ASSERT_EQ(staged->size(), 2u);
  EXPECT_EQ((*staged)[0].path, stage + "/binlog.000001");
  EXPECT_EQ(readAll((*staged)[0].path), "first file");
  // An entry without an event time stays without one; it does not become the zero time.
  EXPECT_FALSE((*staged)[0].lastEventAt.has_value());
  EXPECT_EQ((*staged)[1].path, stage + "/binlog.000002");
  EXPECT_EQ(readAll((*staged)[1].path), "second file");
  EXPECT_EQ((*staged)[1].lastEventAt, at("2026-12-17T10:05:00Z"));
  const auto got = console.received();
  // One listing and two downloads: the names passed over were not asked for either.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/api/v1/agent/pitr/mysql/binlogs");
  EXPECT_EQ(got[1].path, "/api/v1/agent/pitr/mysql/binlogs/binlog.000001");
  EXPECT_EQ(got[2].path, "/api/v1/agent/pitr/mysql/binlogs/binlog.000002");
  EXPECT_EQ(std::distance(fs::directory_iterator(stage), fs::directory_iterator()), 2) << "nothing but the two files";

  // For a replay: only the files from the one the base ends in to the one
  // whose last event stops the decoder (the first stamped after the
  // target's second) are fetched.
  link::testing::ScriptedConsole needed(
      {{200, R"([{"binlog_file":"binlog.000001","file_seq":1,"gtid_first":"0-1-1","gtid_last":"0-1-4",
                  "last_event_at":"2026-12-17T09:00:00Z"},
                 {"binlog_file":"binlog.000002","file_seq":2,"gtid_first":"0-1-5","gtid_last":"0-1-10",
                  "last_event_at":"2026-12-17T09:30:00Z"},
                 {"binlog_file":"binlog.000003","file_seq":3,"gtid_first":"0-1-11","gtid_last":"0-1-20",
                  "last_event_at":"2026-12-17T10:05:00Z"},
                 {"binlog_file":"binlog.000004","file_seq":4,"gtid_first":"0-1-21","gtid_last":"0-1-30",
                  "last_event_at":"2026-12-17T10:05:01Z"},
                 {"binlog_file":"binlog.000005","file_seq":5,"gtid_first":"0-1-31","gtid_last":"0-1-40",
                  "last_event_at":"2026-12-17T11:00:00Z"}])"},
       {200, first}});
  auto n = agentFor(needed.url());
  fs::create_directories(stage + "3");
  // The base 0-1-12 lies in file 3, which holds 11 to 20, so files 1 and 2 are in the dump. File 3
  // ends at 10:05:00, the target's own second, and does not stop the decoder; file 4 ends at
  // 10:05:01 and does, so file 5 is not needed.
  auto narrowed = stageMySQLBinlogs(*n, Context::background(), "db", stage + "3",
                                    binlogReplayNeed{at("2026-12-17T10:05:00.5Z"), "0-1-12"});
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().message();
  std::vector<std::string> fetched;
  // The listing request is left out, so that only the downloads are compared.
  for (const auto& r : needed.received()) {
    if (r.path != "/api/v1/agent/pitr/mysql/binlogs") fetched.push_back(r.path);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"/api/v1/agent/pitr/mysql/binlogs/binlog.000003",
                                               "/api/v1/agent/pitr/mysql/binlogs/binlog.000004"}));
  ASSERT_EQ(narrowed->size(), 2u);
  // The file_seq values come from the listing and are not counted anew from the first file
  // fetched.
  EXPECT_EQ((*narrowed)[0].seq, 3);
  EXPECT_EQ((*narrowed)[1].seq, 4);

  link::testing::ScriptedConsole failing({{200, R"([{"binlog_file":"binlog.000001","file_seq":1}])"}, {404, "gone"}});
  auto b = agentFor(failing.url());
  fs::create_directories(stage + "2");
  // Here a clock is handed in; the other calls in this test run on the default, the real one.
  link::testing::InstantClock clock(at("2026-12-17T10:00:00Z"));
  auto failed = stageMySQLBinlogs(*b, Context::background(), "db", stage + "2", std::nullopt, clock);
  ASSERT_FALSE(failed.ok());
  // The message names the file that could not be fetched.
  EXPECT_THAT(failed.error().message(), HasSubstr("stage binlog binlog.000001: "));
}

TEST(ThrowawayMySQLUser, RootRunsAsTheAccountAndAnUnknownAccountIsRefused) {
  if (::geteuid() != 0) {
    // An account that does not exist is no error here, since without root there is nothing to
    // switch to and the name is not looked up.
    auto args = throwawayMySQLUserArgs("pellomar-no-such-user");
    ASSERT_TRUE(args.ok());
    EXPECT_TRUE(args->empty()) << "an unprivileged agent passes no --user";
    return;
  }
  // Run as root, this part relies on an account named mysql on the machine.
  auto args = throwawayMySQLUserArgs("mysql");
  ASSERT_TRUE(args.ok()) << args.error().message();
  EXPECT_EQ(*args, std::vector<std::string>{"--user=mysql"});
  auto unknown = throwawayMySQLUserArgs("pellomar-no-such-user");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(),
              HasSubstr("pitr restore runs as root but the throwaway MySQL OS user \"pellomar-no-such-user\" is "
                        "unresolvable (set --pitr-restore-mysql-user / PELLOMAR_PITR_RESTORE_MYSQL_USER to an "
                        "existing account): "));
  // root exists and can be looked up; it is refused for its uid.
  auto root = throwawayMySQLUserArgs("root");
  ASSERT_FALSE(root.ok()) << "never --user=root";
}

// --- the job ------------------------------------------------------------------

TEST(MySQLRestoreClaim, TheAnswersFieldsNullsAndUnknownKeys) {
  // Null and absent fields take the type's empty value: DatabaseID is "" and Paused is false. The
  // unknown key with an object inside is passed over, so a console may add fields without breaking
  // the agent.
  auto c = decodeMySQLRestoreClaim(
      R"({"base_gtid_executed":"0-1-42","basebackup_download_url":"/api/v1/agent/pitr/mysql/basebackups/b/download",
          "basebackup_id":null,"database_id":null,"database_name":"shop","dry_run":false,"job_id":"j1",
          "target_time":"2024-05-01T10:00:00Z","cancel":true,"priority":"high","later":{"x":1}})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->JobID, "j1");
  EXPECT_EQ(c->DatabaseID, "") << "null reads as empty";
  EXPECT_EQ(c->BasebackupID, "");
  EXPECT_EQ(c->DatabaseName, "shop");
  EXPECT_EQ(c->BasebackupDownloadURL, "/api/v1/agent/pitr/mysql/basebackups/b/download");
  EXPECT_EQ(c->BaseGTIDExecuted, "0-1-42");
  EXPECT_EQ(c->TargetTime, "2024-05-01T10:00:00Z");
  EXPECT_FALSE(c->DryRun);
  EXPECT_TRUE(c->Cancel);
  EXPECT_FALSE(c->Paused);
  EXPECT_EQ(c->Priority, "high");
  // An array, a cut-off object and a bare string: anything but a whole JSON object is a decode
  // error.
  for (const char* bad : {"[]", "{", "\"x\""}) {
    auto d = decodeMySQLRestoreClaim(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_THAT(d.error().message(), HasSubstr("decode mysql restore claim: ")) << bad;
  }
}

TEST(MySQLBasebackupFile, TheLeadingBytesNameTheDump) {
  // The name follows from the first bytes alone, and a head that is too short for a match counts
  // as plain SQL, like the first two bytes of the zstd mark or nothing at all. The gzip literal
  // ends at its zero byte when it becomes a std::string, so the case really has three bytes.
  const struct {
    std::string head;
    const char* name;
  } cases[] = {
      {"\x28\xb5\x2f\xfd", "basebackup.sql.zst"},
      {"\x1f\x8b\x08\x00", "basebackup.sql.gz"},
      {"-- M", "basebackup.sql"},
      {"\x28\xb5", "basebackup.sql"},
      {"", "basebackup.sql"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysqlBasebackupFileName(c.head), c.name) << c.name;
}

class MySQLRestoreJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // The restores work in a directory below the scratch directory, so a test can check that it
    // stayed empty and can put things beside it.
    base_ = dir_.path() + "/base";
    fs::create_directories(base_);
  }
  // Takes the environment of the test process, with the completion queue moved under the scratch
  // directory so that reports kept for later stay inside the test.
  std::unique_ptr<link::AgentClient> agentFor(const std::string& url) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    env.entries.insert(env.entries.begin(), "PELLOMAR_COMPLETION_QUEUE_DIR=" + dir_.path() + "/queue");
    auto a = road::testing::roadAgent(url, std::move(env));
    a->cfg.PITRRestoreDir = base_;
    return a;
  }
  ScratchDir dir_;
  std::string base_;
};

TEST_F(MySQLRestoreJob, ClaimsThatEndBeforeAnyWork) {
  const std::string db = R"("database_id":"9d2c1d3e-0a53-4d4c-9f7e-3b1c2d4e5f60")";
  const std::string url = R"("basebackup_download_url":"/api/v1/agent/pitr/mysql/basebackups/b/download")";
  // Builds the exact body of a failure report. The error is inserted as it stands, so quotes in it
  // must already be escaped for JSON.
  auto failed = [](const std::string& error) {
    return R"({"job_id":"j1","status":"failed","success":false,"error":")" + error + R"("})";
  };
  // The claims also fix the order of the checks. One that is both cancelled and a dry run is
  // reported as cancelled. The missing base backup is named although the target is missing too,
  // and a bad database id is named before the absent target.
  const struct {
    const char* name;
    std::string claim;
    std::string report;  // the completion body; empty: no report
    const char* logLine;
  } cases[] = {
      {"paused", R"({"job_id":"j1","paused":true})", failed("paused by server before start — job not run"),
       "mysql-pitr-restore: job j1 paused by server"},
      {"cancelled", R"({"job_id":"j1","cancel":true,"dry_run":true})", failed("cancelled by server"),
       "mysql-pitr-restore: job j1 cancelled by server before start — reporting failed"},
      {"dry run", R"({"job_id":"j1","dry_run":true,)" + url + "}",
       failed("claimed a dry_run job (j1) — dry runs must not reach the agent queue"),
       "mysql-pitr-restore: job j1 FAILED: claimed a dry_run job (j1)"},
      {"no base backup", R"({"job_id":"j1","database_name":"shop","priority":"HIGH"})",
       failed(R"(no uploaded basebackup available for database \"shop\" — cannot restore)"),
       "mysql-pitr-restore: claimed job j1 for database \"shop\" (target , priority=high)"},
      {"no database name", R"({"job_id":"j1","database_name":"  ",)" + url + "}",
       failed("mysql restore claim has empty database_name — cannot target the logical dump"), "FAILED"},
      {"database id not a UUID",
       R"({"job_id":"j1","database_name":"shop","database_id":"x?file=../../etc",)" + url + "}",
       failed(R"(mysql restore claim has invalid database_id \"x?file=../../etc\")"), "FAILED"},
      {"database id null", R"({"job_id":"j1","database_name":"shop","database_id":null,)" + url + "}",
       failed(R"(mysql restore claim has invalid database_id \"\")"), "FAILED"},
      {"word for a target",
       R"({"job_id":"j1","database_name":"shop",)" + db + "," + url + R"(,"target_time":"yesterday"})",
       failed(R"(invalid target_time \"yesterday\": )"), "FAILED: invalid target_time \"yesterday\": "},
      {"blank target", R"({"job_id":"j1","database_name":"shop",)" + db + "," + url + R"(,"target_time":" "})",
       failed("mysql restore claim has empty target_time"), "FAILED: mysql restore claim has empty target_time"},
      {"nothing pending", "", "", ""},
  };
  for (const auto& c : cases) {
    // Status 204 stands for an empty queue. The second answer is there for the report; where none
    // may be sent, the number of requests shows that it was not used.
    link::testing::ScriptedConsole console(
        {c.claim.empty() ? link::testing::Answer{204, ""} : link::testing::Answer{200, c.claim},
         {200, R"({"status":"failed"})"}});
    auto a = agentFor(console.url());
    base::testing::LogCapture logs;
    runPendingMySQLRestore(*a, Context::background());
    const auto got = console.received();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got[0].path, "/api/v1/agent/pitr/mysql/restores/claim") << c.name;
    // The token is 32 hexadecimal digits and changes from claim to claim, so only its form can be
    // checked.
    EXPECT_THAT(got[0].body, ::testing::MatchesRegex(R"(\{"claim_token":"[0-9a-f]{32}"\})")) << c.name;
    if (c.claim.empty()) {
      EXPECT_EQ(got.size(), 1u) << c.name;
      // An empty queue is the normal result of a poll and must not leave a line in the log each
      // time.
      EXPECT_TRUE(logs.lines().empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 2u) << c.name << ": nothing but the claim and the report";
      EXPECT_EQ(got[1].path, "/api/v1/agent/pitr/mysql/restores/complete") << c.name;
      const std::string body = got[1].body;
      // The end of this message is the time parser's own text. Cutting the last two characters,
      // the closing quote and brace, leaves a prefix that has to match.
      if (std::string(c.name) == "word for a target") {
        EXPECT_THAT(body, HasSubstr(c.report.substr(0, c.report.size() - 2))) << c.name;
      } else {
        EXPECT_EQ(body, c.report) << c.name;
      }
      EXPECT_TRUE(road::testing::logged(logs, c.logLine)) << c.name;
    }
    // None of these claims gets as far as making a directory, so there is nothing to clean up.
    EXPECT_TRUE(fs::is_empty(base_)) << c.name << ": no directory is left or made";
  }
}

// An answer that names no job cannot be reported on: it is a failed claim,
// and nothing runs.
TEST_F(MySQLRestoreJob, AClaimWithoutAJobIDIsRefused) {
  // The id may be absent, empty or null. The last answer also asks for a cancel, which normally
  // brings a report, but without an id there is no job to report on.
  for (const char* answer : {R"({"database_name":"shop","target_time":"2024-05-01T10:00:00Z"})",
                             R"({"job_id":"","database_name":"shop"})", R"({"job_id":null,"cancel":true})"}) {
    // A second answer is ready so that a wrongly sent report would be served and counted, not lost
    // in a connection error.
    link::testing::ScriptedConsole console({{200, answer}, {200, R"({"status":"failed"})"}});
    auto a = agentFor(console.url());
    base::testing::LogCapture logs;
    runPendingMySQLRestore(*a, Context::background());
    EXPECT_EQ(console.count(), 1u) << answer << ": nothing but the claim";
    EXPECT_TRUE(
        road::testing::logged(logs, "mysql-pitr-restore: claim failed: decode mysql restore claim: empty job_id"))
        << answer;
    // The report must not be kept for later either; it would be sent again and again without
    // naming a job.
    EXPECT_FALSE(verify::reportsQueued(*a)) << answer;
    EXPECT_TRUE(fs::is_empty(base_)) << answer;
  }
}

// A claim the console may have answered without the answer arriving (no
// answer at all, or a failure of the console) is asked again with the same
// token, which hands out the same restore; an answer settles the token, and
// the next claim has a fresh one.
TEST_F(MySQLRestoreJob, AsksAgainWithTheTokenOfAClaimThatGotNoAnswer) {
  auto a = agentFor("http://127.0.0.1:1");
  // The first entries are the outcomes of the claims in order, the last one the tokens: A is used
  // again after a claim without a settled answer, and B is the fresh token once an answer has
  // settled A.
  const std::vector<std::string> want = {"failed: claim mysql restore: HTTP 503", "failed", "none", "none", "A A B"};
  EXPECT_EQ(link::testing::claimsAfterNoAnswer(*a, [](link::AgentClient& c) { return claimMySQLRestore(c); }), want);
}

TEST_F(MySQLRestoreJob, ARootAgentRefusesABaseTheServersAccountCannotReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "the account is dropped to only by a root agent";
  // The base lies below this directory. With mode 0700 and root as the owner another account
  // cannot pass through it, whatever the mode of the base itself.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  link::testing::ScriptedConsole console(
      {{200, R"({"job_id":"j1","database_name":"shop","database_id":"9d2c1d3e-0a53-4d4c-9f7e-3b1c2d4e5f60",
                 "basebackup_download_url":"/x","target_time":"2024-05-01T10:00:00Z","base_gtid_executed":"0-1-5"})"},
       {200, "{}"}});
  auto a = agentFor(console.url());
  a->cfg.PITRRestoreMySQLUser = "mysql";
  base::testing::LogCapture logs;
  runPendingMySQLRestore(*a, Context::background());
  const auto got = console.received();
  // The claim and the failure report, nothing else: the dump is not requested when the server
  // could not run.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1].body, HasSubstr("is not traversable by the throwaway MySQL user"));
  EXPECT_TRUE(fs::is_empty(base_)) << "nothing made before the check";
}

TEST_F(MySQLRestoreJob, AFailedClaimIsLoggedAndAReportIsKeptUntilTheConsoleTakesIt) {
  {
    // The block gives this console and its log capture an end before the second part starts with
    // new ones.
    link::testing::ScriptedConsole console({{500, "boom"}});
    auto a = agentFor(console.url());
    base::testing::LogCapture logs;
    runPendingMySQLRestore(*a, Context::background());
    EXPECT_TRUE(road::testing::logged(logs, "mysql-pitr-restore: claim failed: claim mysql restore: HTTP 500"));
    // A failed claim yields no job, so there is nothing to report.
    EXPECT_EQ(console.count(), 1u);
  }
  // The claim is answered with a cancelled job and the report about it with 503, a failure that
  // may pass, so the report has to be kept.
  link::testing::ScriptedConsole console({{200, R"({"job_id":"j9","cancel":true})"}, {503, "down"}});
  auto a = agentFor(console.url());
  base::testing::LogCapture logs;
  runPendingMySQLRestore(*a, Context::background());
  EXPECT_TRUE(
      road::testing::logged(logs, "mysql-pitr-restore: could not report cancel for j9: queued for a later try"));
  // 409 is a final answer: the job is no longer open, and repeating the report would not change
  // that. It is logged and leaves the queue.
  console.push({409, R"({"error":"MySQL restore job is not running, not found, or not owned by this tenant"})"});
  verify::reconcileReports(*a);
  EXPECT_TRUE(road::testing::logged(logs, "pitr-restore: report for j9 refused (job no longer running)"));
  EXPECT_FALSE(verify::reportsQueued(*a));
  const auto got = console.received();
  // The claim, the report that failed and its repetition.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].path, "/api/v1/agent/pitr/mysql/restores/complete");
}

TEST_F(MySQLRestoreJob, TheSweepLeavesRunningRestoresAndOtherEnginesAlone) {
  auto mk = [&](const std::string& name) {
    fs::create_directories(base_ + "/" + name);
    return base_ + "/" + name;
  };
  mk("pellomar-mysql-pitr-restore-running");
  mk("pellomar-mysql-pitr-restore-running.scratch");
  mk("pmys-sock-live");
  // A held lock is what marks a restore as running. Both stay in scope to the end of the test and
  // so cover both sweeps.
  auto held = restoreLock::acquire(base_ + "/pellomar-mysql-pitr-restore-running.lock");
  auto heldSock = restoreLock::acquire(base_ + "/pmys-sock-live.lock");
  ASSERT_TRUE(held.ok() && heldSock.ok());
  // What a dead run leaves: data and scratch directories and a lock file that nobody holds. The
  // pid file names this test process, which is alive but no database server, so a sweep that
  // trusted the number alone would kill the test.
  const auto leaveStale = [&] {
    mk("pellomar-mysql-pitr-restore-stale");
    mk("pellomar-mysql-pitr-restore-stale.scratch");
    std::ofstream(base_ + "/pellomar-mysql-pitr-restore-stale.scratch/mysqld.pid") << ::getpid() << "\n";
    std::ofstream(base_ + "/pellomar-mysql-pitr-restore-stale.lock") << "";
  };
  leaveStale();
  // A socket directory without a lock file belongs to no running restore.
  mk("pmys-sock-old");
  const std::string outside = mk("../outside");
  std::ofstream(outside + "/keep") << "x";
  // The link has a name the sweep looks for but leads out of the base. Removing what it points to
  // would delete the file placed there.
  fs::create_directory_symlink(outside, base_ + "/pellomar-mysql-pitr-restore-link");
  // These two carry the names of the PostgreSQL restores, which this sweep must pass over although
  // they lie in the same directory.
  mk("pellomar-pitr-restore-postgres");
  mk("ppg-sock-postgres");

  // A restore kept after its end: it took its lock file with it.
  mk("pellomar-mysql-pitr-restore-kept");

  // pitr-restore-keep keeps what ended and sweeps what a dead run left.
  auto keep = agentFor("http://127.0.0.1:1");
  // The first sweep tells apart two directories that both have no holder: the finished one has no
  // lock file and is kept, the dead one still has its lock file and goes.
  keep->cfg.PITRRestoreKeep = true;
  sweepStaleMySQLRestores(*keep);
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-kept")) << "pitr-restore-keep keeps a finished restore";
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-stale")) << "a dead run's data directory is no restore";
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-stale.scratch"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-stale.lock"));
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-running"));
  EXPECT_TRUE(fs::exists(base_ + "/pmys-sock-live"));

  // The first sweep removed the stale set, so it is laid out again for the sweep without keeping.
  leaveStale();
  auto a = agentFor("http://127.0.0.1:1");
  base::testing::LogCapture logs;
  sweepStaleMySQLRestores(*a);
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-running"));
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-running.scratch"));
  EXPECT_TRUE(fs::exists(base_ + "/pmys-sock-live"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-stale"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-stale.scratch"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-mysql-pitr-restore-stale.lock"));
  EXPECT_FALSE(fs::exists(base_ + "/pmys-sock-old"));
  EXPECT_TRUE(fs::exists(outside + "/keep")) << "a link is never followed";
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-pitr-restore-postgres"));
  EXPECT_TRUE(fs::exists(base_ + "/ppg-sock-postgres"));
  // The log would mention a kill; its absence shows that the pid was checked against a real server
  // first.
  EXPECT_FALSE(road::testing::logged(logs, "killed leftover")) << "a pid file naming no server kills nothing";
}

// A data directory of a dead run that the sweep could not remove (the
// ended run's initialisation, which no pid file names, still wrote there)
// keeps its lock file: a later sweep takes it, and pitr-restore-keep does
// not take it for a kept restore.
TEST_F(MySQLRestoreJob, WhatTheSweepCouldNotRemoveIsSweptAgainLater) {
  // Only root may set the immutable attribute, and root is stopped by it too.
  if (::geteuid() != 0) GTEST_SKIP() << "an entry no one may remove needs root";
  const std::string datadir = base_ + "/pellomar-mysql-pitr-restore-stuck";
  fs::create_directories(datadir + ".scratch");
  std::ofstream(datadir + ".lock") << "";
  // A file in the data directory that not even root removes while its
  // immutable attribute is set.
  struct immutableFile {
    // Sets and clears the attribute through chattr. The destructor clears it however the test
    // ends, or the scratch directory could not be removed.
    std::string path;
    bool attribute(const char* flag) const {
      platform::proc::Command cmd;
      cmd.argv = {"chattr", flag, path};
      return dbclient::runCaptured(Context::background(), cmd).status.ok();
    }
    ~immutableFile() { (void)attribute("-i"); }
  } held{datadir + "/held"};
  fs::create_directories(datadir);
  std::ofstream(held.path) << "x";
  // Fails here when chattr is missing or the file system does not support the attribute, instead
  // of letting the sweep's result look wrong.
  ASSERT_TRUE(held.attribute("+i")) << held.path;
  auto a = agentFor("http://127.0.0.1:1");
  // Keeping is on, so the lock file alone separates this leftover from a restore that is to be
  // kept; losing it would leave the directory in place for good.
  a->cfg.PITRRestoreKeep = true;
  sweepStaleMySQLRestores(*a);
  EXPECT_TRUE(fs::exists(datadir + ".lock")) << "the lock file names the data directory that stayed";
  // One entry that cannot go does not stop the sweep from removing the scratch directory.
  EXPECT_FALSE(fs::exists(datadir + ".scratch"));

  ASSERT_TRUE(held.attribute("-i"));
  // The same sweep under the same setting now gets through, and the lock file goes with the
  // directory it stood for.
  sweepStaleMySQLRestores(*a);
  EXPECT_FALSE(fs::exists(datadir)) << "a later sweep takes what the first could not remove";
  EXPECT_FALSE(fs::exists(datadir + ".lock"));
}

}  // namespace
}  // namespace pellomar::agent::pitr::mysql_restore_tests
