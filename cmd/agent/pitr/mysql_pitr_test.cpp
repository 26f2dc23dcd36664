// The rules of the binlog archive and the base dumps, on tables and
// recorded tool output; the MySQL flavour, which is not packaged here,
// through recorded fake client programs that log their arguments and
// environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/mysql_binlog.hpp"
#include "cmd/agent/pitr/mysql_binlog_chain.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::pitr {
namespace {

namespace fs = std::filesystem;
using link::testing::ScratchDir;
using ::testing::HasSubstr;

// A path that cannot be opened gives an empty string and no error, so a fake program that was
// never called shows up later as a failed substring match on its call log.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An existing file is truncated, which is how tests swap a fake program's behaviour halfway
// through. The stream is a temporary and is closed at the end of its statement, so the script is
// complete on disk before it is made executable and run. Every body is executed by /bin/sh and has
// to stay within plain shell.
void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// The parse result is dereferenced unchecked, so the argument has to be a valid RFC 3339 literal.
TimePoint at(std::string_view rfc3339) { return *platform::text::parse_rfc3339(rfc3339); }

// The expected number can be worked out by hand: the 32-bit FNV-1a hash of "abc" is 0x1A47E90B,
// and with bit 31 clear and bit 30 set it becomes 0x5A47E90B, which is 1514662155. That mask puts
// the other ids between 1073741824 (2^30) and 2147483647 (2^31 - 1). The tool test further down
// relies on the same number for "abc".
TEST(MySQLBinlogServerID, IsTheMaskedFNV1aOfTheDatabaseID) {
  EXPECT_EQ(mysqlBinlogServerID("abc"), 1514662155u);
  for (const std::string& id :
       std::vector<std::string>{"", "a", "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f", std::string(300, '\xff')}) {
    const uint32_t v = mysqlBinlogServerID(id);
    EXPECT_GE(v, 1073741824u) << id;
    EXPECT_LE(v, 2147483647u) << id;
    EXPECT_EQ(v, mysqlBinlogServerID(id)) << "the same on every run";
  }
}

// The two functions judge a name independently. The sequence is whatever number follows the last
// dot, while the pattern also wants a base name without spaces and at least six digits. So
// "binlog.00042" yields 42 and ".000001" yields 1 although neither is a binlog name, and having a
// sequence does not prove that a name is valid. For "binlog.000001.enc" the part after the last
// dot is no number, hence no sequence.
TEST(MySQLBinlogNames, PatternAndSequence) {
  struct Case {
    std::string name;
    bool binlog;
    std::optional<int64_t> seq;
  } cases[] = {
      {"mysql-bin.000042", true, 42},
      {"binlog.1234567", true, 1234567},
      {"binlog.00042", false, 42},
      {"bin log.000001", false, 1},
      {"binlog.000001.enc", false, std::nullopt},
      {".000001", false, 1},
      {"binlog.", false, std::nullopt},
      {"binlog", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMySQLBinlogName(c.name), c.binlog) << c.name;
    EXPECT_EQ(mysqlBinlogSeqOf(c.name), c.seq) << c.name;
  }
}

// The highest number archived or spooled decides where streaming begins: at the server's first
// file at or after it. With 43 archived, 43 is streamed again; with 41 archived and the server
// starting at 42, it is 42. When the server starts at 43 after 41, number 42 exists nowhere any
// more, and that is the fatal case. A higher floor takes the place of the archive's number, and
// with nothing to go on the newest file is chosen.
TEST(MySQLBinlogStartFile, FollowsTheArchiveTheSpoolAndTheFloor) {
  // One listing ends in a newline and the other does not, so both forms have to parse to the same
  // kind of rows.
  const std::string server43 = "mysql-bin.000043\t1200\tNo\nmysql-bin.000044\t900\tNo\n";
  const std::string server42 = "mysql-bin.000042\t100\tNo\nmysql-bin.000043\t1200\tNo\nmysql-bin.000044\t900\tNo";
  struct Case {
    std::string name;
    std::string show;
    std::set<std::string> archived;
    std::vector<std::string> spooled;
    int64_t floor;
    // An empty want sends the case down the error branch, where wantErr and fatal apply; for a
    // case that succeeds those two are not looked at.
    std::string want;     // the file, or
    std::string wantErr;  // a part of the error
    // Fatal is reserved for lost data. A floor beyond the newest file, or a listing without usable
    // rows, is an ordinary error, because neither shows that a binlog is gone.
    bool fatal;
  } cases[] = {
      {"empty archive and spool: the newest", server42, {}, {}, 0, "mysql-bin.000044", "", false},
      {"archive 41, server from 43: purged",
       server43,
       {"mysql-bin.000040", "mysql-bin.000041"},
       {},
       0,
       "",
       "earliest binlog on server is mysql-bin.000043 (seq 43) but the last archived/spooled segment is seq 41",
       true},
      {"archive 41, server from 42", server42, {"mysql-bin.000041"}, {}, 0, "mysql-bin.000042", "", false},
      {"partial 42 in the spool streams again",
       server42,
       {"mysql-bin.000041"},
       {"mysql-bin.000042", "mysql-bin.000042.enc", "notes.txt"},
       0,
       "mysql-bin.000042",
       "",
       false},
      {"other base names count by number", server42, {"old-host.000043"}, {}, 0, "mysql-bin.000043", "", false},
      {"floor beyond the archive", server42, {"mysql-bin.000041"}, {}, 44, "mysql-bin.000044", "", false},
      {"floor beyond the newest",
       server42,
       {},
       {},
       45,
       "",
       "no binlog file at or after seq 45 on the server (newest is mysql-bin.000044)",
       false},
      {"no usable rows",
       "Log_name\tFile_size\nnot a binlog\t4\n",
       {},
       {},
       0,
       "",
       "SHOW BINARY LOGS returned no usable binlog files",
       false},
  };
  for (const auto& c : cases) {
    auto r = selectMySQLBinlogStartFile(c.show, c.archived, c.spooled, c.floor);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.wantErr)) << c.name;
      // Compared in both directions: a fatal case has to match the fatal kind, and an ordinary
      // error must not match it.
      EXPECT_EQ(is(r.error(), ErrMySQLBinlogFatal), c.fatal) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

// Once a chain start is given, numbers below it stop counting, whether archived or spooled. With
// start 43 and only 41 archived, the server's 43 is accepted, although without the record the same
// state is a purge after 41. A purge is still found inside the new chain: with 43 and 44 archived
// and the server at 46, the last number held is 44. If nothing of the new chain was archived yet,
// the last number is the one before its start, 43 - 1 = 42.
TEST(MySQLBinlogChainRestart, ARestartedChainCountsFromItsOwnStart) {
  const std::string server43 = "mysql-bin.000043\t1200\tNo\nmysql-bin.000044\t900\tNo\n";
  const std::string server46 = "mysql-bin.000046\t1200\tNo\nmysql-bin.000047\t900\tNo\n";
  struct Case {
    std::string name;
    std::string show;
    std::set<std::string> archived;
    std::vector<std::string> spooled;
    // Empty stands for an archive without a chain record, where every archived and spooled number
    // counts.
    std::optional<int64_t> chainStart;
    // When this is empty the case expects a purge, described by earliest and lastSeq; otherwise
    // those two are ignored.
    std::string want;      // the file, or the purge's
    std::string earliest;  // earliest file and
    int64_t lastSeq = 0;   // last sequence
  } cases[] = {
      {"without a record the purge is found",
       server43,
       {"mysql-bin.000041"},
       {},
       std::nullopt,
       "",
       "mysql-bin.000043",
       41},
      {"a partial file of the old chain in the spool",
       server43,
       {"mysql-bin.000040"},
       {"mysql-bin.000041"},
       std::nullopt,
       "",
       "mysql-bin.000043",
       41},
      {"the new chain starts at its first file",
       server43,
       {"mysql-bin.000041"},
       {"mysql-bin.000041.unfinished"},
       43,
       "mysql-bin.000043",
       "",
       0},
      {"the new chain goes on from its last file",
       server43,
       {"mysql-bin.000041", "mysql-bin.000043"},
       {},
       43,
       "mysql-bin.000043",
       "",
       0},
      {"old files in the spool do not count",
       server43,
       {"mysql-bin.000040"},
       {"mysql-bin.000041"},
       43,
       "mysql-bin.000043",
       "",
       0},
      {"a purge inside the new chain is found again",
       server46,
       {"mysql-bin.000041", "mysql-bin.000043", "mysql-bin.000044"},
       {},
       43,
       "",
       "mysql-bin.000046",
       44},
      {"a purge before anything of the new chain was archived",
       server46,
       {"mysql-bin.000041"},
       {},
       43,
       "",
       "mysql-bin.000046",
       42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The floor is 0 in every case here, so the outcome depends on the chain start, the archive
    // and the spool alone.
    auto r = selectMySQLBinlogStartFile(c.show, c.archived, c.spooled, 0, c.chainStart);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), ErrMySQLBinlogFatal));
    // The purge is a typed error that also matches the fatal kind. Its fields, and not the message
    // text, carry what a restart of the chain needs: the file to begin with and the last number
    // that was held.
    const auto* purged = as<mysqlBinlogPurged>(r.error());
    ASSERT_NE(purged, nullptr);
    EXPECT_EQ(purged->earliest, c.earliest);
    EXPECT_EQ(purged->earliestSeq, *mysqlBinlogSeqOf(c.earliest));
    EXPECT_EQ(purged->lastSeq, c.lastSeq);
  }
}

// The same archive of 10 and 11 is walked with and without a chain start. With 13 and 14 spooled,
// 12 is missing as long as the old chain counts; with start 13 it belongs to the abandoned chain
// and is not reported. Spooled 13 and 15 still give 14, because the start moves the beginning of
// the walk and does not switch it off.
TEST(MySQLBinlogChainRestart, TheGapWalkCoversOnlyTheNewChain) {
  auto names = [](std::initializer_list<int> seqs) {
    std::vector<std::string> out;
    for (int s : seqs) out.push_back(strf("mysql-bin.%06d", s));
    return out;
  };
  const auto archived = names({10, 11});
  const std::set<std::string> upTo11(archived.begin(), archived.end());
  EXPECT_EQ(firstMissingMySQLBinlogSeq(upTo11, names({13, 14})), 12) << "without a record";
  EXPECT_EQ(firstMissingMySQLBinlogSeq(upTo11, names({13, 14}), 13), std::nullopt);
  EXPECT_EQ(firstMissingMySQLBinlogSeq(upTo11, names({11, 13, 14}), 13), std::nullopt) << "an old file waits";
  EXPECT_EQ(firstMissingMySQLBinlogSeq(upTo11, names({13, 15}), 13), 14) << "a hole inside the new chain";
}

// One spool directory is taken through the life of its chain record: no spool, no record,
// anchored, restarted, anchored again, damaged. The steps build on each other, so each expectation
// depends on the record the previous step left on disk. The rule throughout is that a base dump
// anchors the chain when its binlog number is not below the chain's start.
TEST(MySQLBinlogChainRestart, OnlyABaseDumpInsideTheChainAnchorsIt) {
  link::testing::ScratchDir dir;
  const std::string spool = dir.path() + "/spool";
  // False covers both "not anchored" and an error, but an error also fails the expectation inside,
  // so a plain false at the call sites means that the coordinate was turned down.
  auto anchored = [&](const std::string& file) {
    auto r = anchorMySQLBinlogChain(spool, file);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  };
  // The record is read from disk on each call, so the checks see what was really written and not a
  // value held in memory. A failed read is reported here and then continues as an empty chain.
  auto chain = [&] {
    auto c = readMySQLBinlogChain(spool);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.value_or(mysqlBinlogChain{});
  };
  // Nothing is written for an archive that has no spool.
  EXPECT_FALSE(anchored("binlog.000005"));
  // Anchoring must not create the directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(spool));
  ASSERT_TRUE(std::filesystem::create_directory(spool));
  EXPECT_FALSE(chain().anchored) << "an archive without a record";
  EXPECT_FALSE(chain().startSeq);

  // Without a recorded start there is no lower bound, so any file name with a readable number can
  // anchor. The next refusal is due to a name from which no number can be read.
  EXPECT_TRUE(anchored("binlog.000005"));
  EXPECT_TRUE(chain().anchored);
  EXPECT_EQ(chain().anchorSeq, 5);
  EXPECT_FALSE(anchored("binlog.notanumber"));

  // The chain restarts after a purge: a base of the old chain does not hold.
  auto restarted = restartMySQLBinlogChain(spool, "binlog.000007", 7, 5);
  // The returned flag tells whether the anchor on record still holds for the restarted chain. Here
  // the base lies at 5 and the new chain starts at 7, so the flag is false and the record loses
  // its anchor.
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  EXPECT_FALSE(*restarted);
  EXPECT_EQ(chain().startSeq, 7);
  EXPECT_EQ(chain().startFile, "binlog.000007");
  EXPECT_EQ(chain().afterSeq, 5);
  EXPECT_FALSE(chain().anchored);
  // Number 6 lies before the start at 7. Replaying from such a base would need files of the old
  // chain, which is broken, so the record stays without an anchor until 8 arrives.
  EXPECT_FALSE(anchored("binlog.000006")) << "a coordinate before the chain";
  EXPECT_FALSE(chain().anchored);
  EXPECT_TRUE(anchored("binlog.000008"));
  EXPECT_TRUE(chain().anchored);
  // Anchoring leaves the recorded start alone.
  EXPECT_EQ(chain().startSeq, 7);

  // A base taken after the purge, finished before the restart was noticed,
  // anchors the new chain.
  restarted = restartMySQLBinlogChain(spool, "binlog.000008", 8, 7);
  // The anchor left by the previous step is 8 and the chain now starts at 8. Equality is enough,
  // so the anchor survives the restart and no further base dump is called for by this record.
  ASSERT_TRUE(restarted.ok());
  EXPECT_TRUE(*restarted);
  EXPECT_TRUE(chain().anchored);

  // A string where a number belongs makes the record unreadable. Reading then has to fail and name
  // the file, instead of passing for an archive without a record.
  std::ofstream(spool + "/chain") << "{\"start_seq\":\"seven\"}";
  auto damaged = readMySQLBinlogChain(spool);
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error().message(), HasSubstr("binlog chain record " + spool + "/chain is damaged"));
  struct stat st {};
  // The mode is taken before the next call replaces the record. Opening the file for writing above
  // truncated it and kept its permissions, so the 0600 compared below is the mode with which the
  // chain functions themselves created it.
  ASSERT_EQ(::stat((spool + "/chain").c_str(), &st), 0);
  // Anchoring goes ahead although reading fails: a new base dump is a coordinate that does not
  // depend on anything in the old record.
  EXPECT_TRUE(anchored("binlog.000009")) << "a fresh base replaces a damaged record";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The walk looks for the first number that neither the archive nor the spool holds. Archived 10
// and 11 with spooled 13 and 14 gives 12. Archived 10, 11 and 13 with spooled 14 gives nothing,
// since the hole at 12 lies behind the archive's newest number. An empty spool ends the walk at
// once, even with archived 1 and 5, and base names are ignored, so a renamed server log continues
// the count.
TEST(MySQLBinlogGapWalk, RunsFromTheArchivesLiveEndThroughTheSpool) {
  auto names = [](std::initializer_list<int> seqs) {
    std::vector<std::string> out;
    for (int s : seqs) out.push_back(strf("mysql-bin.%06d", s));
    return out;
  };
  // Archived names are passed as a set and spooled names as a list, matching the two parameters of
  // the function under test.
  auto set = [&](std::initializer_list<int> seqs) {
    auto v = names(seqs);
    return std::set<std::string>(v.begin(), v.end());
  };
  struct Case {
    std::string name;
    std::set<std::string> archived;
    std::vector<std::string> spooled;
    std::optional<int64_t> missing;
  } cases[] = {
      {"10, 11 archived, 13 and 14 spooled", set({10, 11}), names({13, 14}), 12},
      {"10, 11, 13 archived and 14 spooled: the old hole is not this run's", set({10, 11, 13}), names({14}),
       std::nullopt},
      {"a hole inside the spool", {}, names({14, 16}), 15},
      {"one number", {}, names({14}), std::nullopt},
      {"an empty spool never walks", set({1, 5}), {}, std::nullopt},
      {"spooled files already archived", set({10, 11, 12}), names({11, 12, 13}), std::nullopt},
      {"other base names count by number", {"old.000010"}, {"new.000011", "new.000012"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(firstMissingMySQLBinlogSeq(c.archived, c.spooled), c.missing) << c.name;
}

// A rotation is due when the newest file has grown past the size at which it was first seen and 60
// seconds have passed since the start or the last rotation. In the burst case the rotation at 60 s
// is followed by 000002, first seen with 256 bytes at 70 s and grown to 4000 at 80 s. At 90 s it
// is too early; at 130 s it is due, although nothing was written in between. 000003 stays at 256
// bytes and is left open even at 900 s.
TEST(MySQLBinlogRotation, ClosesAGrownFileOnceAMinuteAndNeverAnIdleOne) {
  const TimePoint t0 = at("2026-12-17T00:00:00Z");
  auto s = [&](int secs) { return t0 + base::seconds(secs); };
  struct Tick {
    int at;
    std::string newest;
    // A size of -1 stands for one that could not be read. The baseline of 100 from the earlier
    // tick stays, so 150 at 80 s still counts as growth.
    int64_t size;
    bool rotate;
  };
  struct Case {
    std::string name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"the first tick that sees a file never rotates", {{70, "b.000001", 500, false}}},
      {"growth before 60 s waits", {{10, "b.000001", 100, false}, {30, "b.000001", 900, false}}},
      {"growth at 60 s rotates",
       {{10, "b.000001", 100, false}, {30, "b.000001", 900, false}, {60, "b.000001", 1000, true}}},
      {"a burst after a rotation that then stays idle is still closed",
       {{10, "b.000001", 100, false},
        {60, "b.000001", 200, true},
        {70, "b.000002", 256, false},
        {80, "b.000002", 4000, false},
        {90, "b.000002", 4000, false},
        {130, "b.000002", 4000, true},
        {140, "b.000003", 256, false},
        {300, "b.000003", 256, false},
        {900, "b.000003", 256, false}}},
      {"an unreadable size keeps the one seen before",
       {{10, "b.000001", 100, false}, {70, "b.000001", -1, false}, {80, "b.000001", 150, true}}},
  };
  for (const auto& c : cases) {
    // Each case gets a rule of its own, because the rule remembers the file, its first size and
    // the time of the last rotation from tick to tick.
    mysqlBinlogRotationRule rule(t0, base::seconds(60));
    for (const auto& t : c.ticks) {
      const bool due = rule.due(s(t.at), t.newest, t.size);
      EXPECT_EQ(due, t.rotate) << c.name << " at " << t.at << " s";
      // Asking whether a rotation is due and reporting that it happened are separate calls. The
      // next 60 seconds count from the reported time, so a due answer that is never reported would
      // not restart the wait.
      if (due) rule.rotated(s(t.at));
    }
  }
}

// The scanner takes times from event lines and GTIDs from two different notations, one per server
// vendor. First values are set once and last values move with each further match. A value that
// never occurs stays absent: no time for a text without event lines, and an empty string for a
// GTID.
TEST(MySQLBinlogHeader, EventTimesAndGTIDsFromRecordedDecoderOutput) {
  // Both spellings of the assignment, with and without blanks around the equals sign, have to be
  // read. 'AUTOMATIC' is a mode and not a GTID, so the last GTID is the one ending in 24. The hour
  // may have one digit, with one or two blanks before it, and the times are taken as UTC.
  const std::string mysql =
      "# at 4\n"
      "#241217 9:05:01 server id 1  end_log_pos 126 CRC32 0x1 \tStart: binlog v 4, server v 8.0.36\n"
      "SET @@SESSION.GTID_NEXT= '3e11fa47-71ca-11e1-9e33-c80aa9429562:23'/*!*/;\n"
      "#241217 23:59:59 server id 1  end_log_pos 400 CRC32 0x2 \tXid = 9\n"
      "SET @@SESSION.GTID_NEXT = 'AUTOMATIC' /* added by mysqlbinlog */ /*!*/;\n"
      "SET @@SESSION.GTID_NEXT='3e11fa47-71ca-11e1-9e33-c80aa9429562:24'/*!*/;\n"
      "#241218  0:00:07 server id 1  end_log_pos 500 CRC32 0x3 \tRotate to mysql-bin.000043  pos: 4\n";
  // The list event names 0-1-4, the state before this file, and must not become the first GTID.
  // That is 0-1-7, from the first GTID event. The last one is a DDL event, so the word after the
  // GTID does not matter.
  const std::string mariadb =
      "#261217  1:22:32 server id 1  end_log_pos 256 CRC32 0x1b44defa \tStart: binlog v 4, server v 10.11.19\n"
      "#261217  1:22:32 server id 1  end_log_pos 285 CRC32 0x45d7b85b \tGtid list [0-1-4]\n"
      "#261217  1:22:40 server id 1  end_log_pos 1584 CRC32 0xa24e2893 \tGTID 0-1-7 trans\n"
      "/*M!100001 SET @@session.gtid_seq_no=7*//*!*/;\n"
      "#261217 11:02:03 server id 1  end_log_pos 1900 CRC32 0x1 \tGTID 0-1-12 ddl\n";
  struct Case {
    std::string name;
    std::string text;
    // In the 5 MiB case the event at 10:00:00 comes after the overlong line. The scan has ended by
    // then, so the last time remains 09:05:01, while write and close still succeed.
    std::optional<std::string> first, last;
    std::string gtidFirst, gtidLast;
  } cases[] = {
      {"MySQL", mysql, "2024-12-17T09:05:01Z", "2024-12-18T00:00:07Z", "3e11fa47-71ca-11e1-9e33-c80aa9429562:23",
       "3e11fa47-71ca-11e1-9e33-c80aa9429562:24"},
      {"MariaDB", mariadb, "2026-12-17T01:22:32Z", "2026-12-17T11:02:03Z", "0-1-7", "0-1-12"},
      {"no event lines", "garbage\n#12345 1:00:00 server id\n", std::nullopt, std::nullopt, "", ""},
      {"a line beyond 4 MiB ends the scan",
       "#241217 9:05:01 server id 1\n" + std::string(size_t{5} << 20, 'x') + "\n#241217 10:00:00 server id 1\n",
       "2024-12-17T09:05:01Z", "2024-12-17T09:05:01Z", "", ""},
  };
  for (const auto& c : cases) {
    // A scanner holds the state of one decoded file and is not reused between cases.
    mysqlBinlogHeaderScanner scan;
    // Small writes, so that lines cross them.
    for (size_t i = 0; i < c.text.size(); i += 7000) ASSERT_TRUE(scan.write(c.text.substr(i, 7000)).ok());
    // Closing comes before the header is read, since only then does the scanner know that no more
    // text follows.
    ASSERT_TRUE(scan.close().ok());
    const auto& h = scan.header();
    // Times are compared as text, so a failure prints readable timestamps and an absent time is
    // compared as an absent string.
    auto text = [](const std::optional<TimePoint>& t) {
      return t ? std::optional<std::string>(platform::text::format_rfc3339(*t)) : std::nullopt;
    };
    EXPECT_EQ(text(h.firstEventAt), c.first) << c.name;
    EXPECT_EQ(text(h.lastEventAt), c.last) << c.name;
    EXPECT_EQ(h.gtidFirst, c.gtidFirst) << c.name;
    EXPECT_EQ(h.gtidLast, c.gtidLast) << c.name;
  }
}

// Whether a file is finished depends on its last event alone: a rotation or the server's stop
// closes it. An event after the rotation opens the verdict again, and an empty text counts as
// unfinished. So a file cut off in the middle of a stream is not mistaken for a complete one.
TEST(MySQLBinlogHeader, AFileIsClosedOnlyByItsLastEvent) {
  std::ifstream in(std::string(PELLOMAR_PITR_TESTDATA) + "/mariadb_two_schemas.binlog.txt");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string real = whole.str();
  // Guards the table below: an unreadable or changed sample would otherwise make the cases test
  // something else.
  ASSERT_NE(real.find("\tRotate to binlog.000004"), std::string::npos);
  // Everything from the event at this position on is cut away, which takes the rotation with it.
  // If the marker were not found, the whole text would remain and the second case would fail as
  // closed.
  const std::string cut = real.substr(0, real.find("#261219 15:47:47 server id 1  end_log_pos 4670"));
  struct Case {
    std::string name, text;
    bool closed;
  } cases[] = {
      {"a real file rotated to the next", real, true},
      {"the same file without its rotation", cut, false},
      {"a rotation followed by another event", real + "#261219 15:47:48 server id 1  end_log_pos 9 \tXid = 3\n", false},
      {"the server's stop", "#241217 9:05:01 server id 1  end_log_pos 126 CRC32 0x1 \tStop\n", true},
      {"nothing decoded", "", false},
  };
  for (const auto& c : cases) {
    mysqlBinlogHeaderScanner scan;
    ASSERT_TRUE(scan.write(c.text).ok());
    ASSERT_TRUE(scan.close().ok());
    EXPECT_EQ(scan.header().closed, c.closed) << c.name;
  }
}

// The phrase is split between two writes and written in mixed case, yet has to be found in lower
// case. After it come 3000 lines of 48 bytes, 144000 bytes in all and more than the 143360 allowed
// for the kept text. Some output must therefore have been dropped, while the finding from the very
// beginning has to survive.
TEST(MySQLBinlogStderr, FindsFatalPhrasesAcrossWritesAndBeyondTheKeptWindow) {
  mysqlBinlogStderr err;
  ASSERT_TRUE(err.write("ERROR: Could not find fir").ok());
  ASSERT_TRUE(err.write("st log file name in binary log index file\n").ok());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(err.write("retrying the connection to the server .........\n").ok());
  EXPECT_EQ(err.fatalPhrase(), std::optional<std::string_view>("could not find first log file"));
  EXPECT_LT(err.text().size(), size_t{140} << 10);
  EXPECT_FALSE(err.anonymousTransaction());

  // An anonymous transaction is reported through a flag of its own and does not count as one of
  // the fatal phrases.
  mysqlBinlogStderr anon;
  ASSERT_TRUE(anon.write("Cannot replicate anonymous transaction when AUTO_POSITION = 1").ok());
  EXPECT_TRUE(anon.anonymousTransaction());
  EXPECT_FALSE(anon.fatalPhrase());
}

// The vendor is recognised by "MariaDB" in the version string, whatever its case and surrounding
// blanks. It decides both the program and the spelling of the option that carries the server id.
TEST(MySQLBinlogTool, ByServerVendor) {
  struct Case {
    std::string version;
    std::string tool, arg;
  } cases[] = {
      {"10.11.6-MariaDB-log", "mariadb-binlog", "--stop-never-slave-server-id=1514662155"},
      {"  11.4.2-MARIADB ", "mariadb-binlog", "--stop-never-slave-server-id=1514662155"},
      {"8.0.36", "mysqlbinlog", "--connection-server-id=1514662155"},
  };
  for (const auto& c : cases) {
    auto r = mysqlBinlogStreamCommand(c.version, mysqlBinlogServerID("abc"));
    ASSERT_TRUE(r.ok()) << c.version;
    EXPECT_EQ(r->tool, c.tool);
    EXPECT_EQ(r->serverIDArg, c.arg);
  }
  // A string of blanks counts as empty. Choosing a tool from it would be a guess, so the call
  // fails.
  auto empty = mysqlBinlogStreamCommand(" \n", 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty server version string: cannot choose binlog stream command");

  dbclient::ToolEnvironment env;
  env.entries = {"MYSQL_HOST=db.example", "MYSQL_PORT=3307", "MYSQL_USER=agent", "MYSQL_PWD=secret"};
  // The order matters at both ends: the stream options come first and the start file is the last
  // argument. With --raw the result file is a prefix for the names written, so its trailing slash
  // is what places the files inside the spool directory. The password appears in no argument,
  // although the environment holds it.
  EXPECT_EQ(mysqlBinlogStreamArgs(env, {"mysqlbinlog", "--connection-server-id=7"}, "/spool", "mysql-bin.000042"),
            (std::vector<std::string>{"--read-from-remote-server", "--raw", "--stop-never", "--result-file=/spool/",
                                      "--connection-server-id=7", "--host", "db.example", "--protocol", "TCP", "--port",
                                      "3307", "--user", "agent", "mysql-bin.000042"}));
}

// Each part is read up to its first non-digit, so "8.0.36-log" gives 8 and 0. The error names the
// part that failed, and a lone "9" is refused rather than read as 9.0.
TEST(MySQLVersions, MajorMinorAndLeadingDigits) {
  struct Case {
    std::string text;
    int64_t major, minor;
    std::string err;
  } cases[] = {
      {"8.0.36-log", 8, 0, ""},
      {"10.11.6-MariaDB-log", 10, 11, ""},
      {"8.4", 8, 4, ""},
      {" 5.7.44 ", 5, 7, ""},
      {"9", 0, 0, "no major.minor in \"9\""},
      {"x.1", 0, 0, "major: no leading digits in \"x\""},
      {"8.y", 0, 0, "minor: no leading digits in \"y\""},
  };
  for (const auto& c : cases) {
    auto r = parseMySQLMajorMinor(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->first, c.major) << c.text;
    EXPECT_EQ(r->second, c.minor) << c.text;
  }
  // Blanks before the digits are skipped, but a sign is not: "-1" has no leading digits. Twenty
  // nines do not fit into 64 bits and give an error, not a wrapped or capped number.
  EXPECT_EQ(*leadingDigits(" 36-log"), 36);
  EXPECT_FALSE(leadingDigits("99999999999999999999").ok()) << "out of range";
  EXPECT_EQ(leadingDigits("-1").error().message(), "no leading digits in \"-1\"");
}

// The option that writes the binlog coordinate is called --source-data from MySQL 8.0.26 on and
// --master-data before that, so 8.0.25 and 8.0.26 mark the boundary. Its value 2 writes the
// statement as a comment, which leaves the position readable in the dump without running it on
// restore. A version that cannot be parsed gets the newer spelling, whereas an empty one is an
// error.
TEST(MySQLBasebackupDumpCommand, TheDumpAlwaysWritesItsOwnCoordinate) {
  struct Case {
    std::string version;
    std::string tool;
    std::vector<std::string> options;
  } cases[] = {
      {"8.0.36", "mysqldump", {"--source-data=2", "--set-gtid-purged=ON"}},
      {"8.0.26", "mysqldump", {"--source-data=2", "--set-gtid-purged=ON"}},
      {"8.0.25", "mysqldump", {"--master-data=2", "--set-gtid-purged=ON"}},
      {"8.4.2", "mysqldump", {"--source-data=2", "--set-gtid-purged=ON"}},
      {"9.1.0", "mysqldump", {"--source-data=2", "--set-gtid-purged=ON"}},
      {"5.7.44-log", "mysqldump", {"--master-data=2", "--set-gtid-purged=ON"}},
      {"10.11.6-MariaDB-log", "mariadb-dump", {"--master-data=2", "--gtid"}},
      {"unknown", "mysqldump", {"--source-data=2", "--set-gtid-purged=ON"}},
  };
  for (const auto& c : cases) {
    auto r = mysqlBasebackupDumpCommand(c.version);
    ASSERT_TRUE(r.ok()) << c.version;
    EXPECT_EQ(r->tool, c.tool) << c.version;
    EXPECT_EQ(r->options, c.options) << c.version;
  }
  EXPECT_EQ(mysqlBasebackupDumpCommand("").error().message(),
            "empty server version string: cannot choose basebackup dump command");
}

// A MYSQL_HOST that begins with a slash is a socket path and becomes --socket; any other host is
// paired with TCP, so that the client does not turn to a local socket by itself. MYSQL_PWD is
// present in one case and must leave no trace in the arguments.
TEST(MySQLBasebackupDumpArgs, ConnectionLikeEveryClientAndTheSchemaLast) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> connection;
  } cases[] = {
      {{"MYSQL_HOST=/run/mysqld/mysqld.sock"}, {"--socket", "/run/mysqld/mysqld.sock"}},
      {{"MYSQL_HOST=db.example", "MYSQL_USER=agent"}, {"--host", "db.example", "--protocol", "TCP", "--user", "agent"}},
      {{"MYSQL_SOCKET=/tmp/my.sock", "MYSQL_PWD=secret"}, {"--socket", "/tmp/my.sock"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    dbclient::ToolEnvironment env;
    env.entries = c.env;
    // The fallback socket points at a path that does not exist, so the empty environment yields no
    // connection options, whatever server runs on the test machine.
    env.defaultMySQLSocket = "/nonexistent/mysqld.sock";
    std::vector<std::string> want{"--single-transaction", "--master-data=2", "--gtid",
                                  "--routines",           "--triggers",      "--events"};
    want.insert(want.end(), c.connection.begin(), c.connection.end());
    // The separator before the schema makes "-shop" a name; without it the client would read the
    // leading dash as an option.
    want.insert(want.end(), {"--", "-shop"});
    EXPECT_EQ(mysqlBasebackupDumpArgs(env, {"--master-data=2", "--gtid"}, "-shop"), want);
  }
}

// The GTID set may arrive broken over lines, so every blank in it is removed. From the status
// output the first line counts, with the file in its first column and the position in its second:
// mysql-bin.000042 and 157.
TEST(MySQLGTIDCoordinate, FromTheQueryOutputs) {
  auto c = parseMySQLGTIDCoordinate(" 3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,\n\t4f22:1-3\n",
                                    "mysql-bin.000042\t157\t\t\nignored\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->gtidSet, "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,4f22:1-3");
  EXPECT_EQ(c->binlogFile, "mysql-bin.000042");
  EXPECT_EQ(c->binlogPos, 157);
  // File and position are secondary to the GTID set. A position that is no number becomes 0, and
  // an empty status gives an empty file name, both without an error. An empty GTID set is refused,
  // because nothing could be replayed from such a base.
  auto noPos = parseMySQLGTIDCoordinate("0-1-8", "binlog.000002\tlots");
  ASSERT_TRUE(noPos.ok());
  EXPECT_EQ(noPos->binlogPos, 0);
  EXPECT_EQ(parseMySQLGTIDCoordinate("0-1-8", "")->binlogFile, "");
  EXPECT_EQ(parseMySQLGTIDCoordinate(" \n ", "x\t1").error().message(),
            "empty @@GLOBAL.gtid_executed: no GTID replay coordinate — refusing base");
}

// Dump heads as the tools write them.
const std::string kMariaDBHead =
    "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB\n"
    "-- CHANGE MASTER TO MASTER_USE_GTID=slave_pos;\n"
    "-- CHANGE MASTER TO MASTER_LOG_FILE='binlog.000002', MASTER_LOG_POS=595;\n"
    "DROP TABLE IF EXISTS `t`;\n";
// MariaDB writes the GTID position after the data, so the filter has to keep reading to the end of
// the dump. The head alone names the file and the position.
const std::string kMariaDBTail =
    "-- The deferred gtid setting for slave corresponding to the master-data CHANGE-MASTER follows\n"
    "-- Preferably use GTID to start replication from GTID position:\n"
    "-- SET GLOBAL gtid_slave_pos='0-1-8,1-2-3';\n";
// Here the GTID set stands before the data, spreads over two lines, and has a version comment with
// a plus marker between the equals sign and the opening quote.
const std::string kMySQLHead =
    "-- MySQL dump 10.13  Distrib 8.0.36\n"
    "SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\n"
    "SET @@SESSION.SQL_LOG_BIN= 0;\n"
    "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ '3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,\n"
    "4f22a1b2-71ca-11e1-9e33-c80aa9429562:1-3';\n"
    "-- CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='mysql-bin.000042', SOURCE_LOG_POS=157;\n"
    "DROP TABLE IF EXISTS `t`;\n";

// The filter passes the dump on byte for byte while it picks the coordinate out of it. Large data
// lies between the parts in the MariaDB case, and the coordinate still has to be complete once the
// last byte was written.
TEST(MySQLDumpCoordinateFilter, ReadsTheCoordinateTheDumpWrote) {
  // The row's text imitates the tool's own GTID line. It sits inside an INSERT and not at the
  // start of a line, so 9-9-9 must not be picked up: the MariaDB case expects the real tail, and
  // the case without a GTID has to fail in spite of these rows.
  const std::string rows = "INSERT INTO `t` VALUES (1,'-- SET GLOBAL gtid_slave_pos=\\'9-9-9\\';');\n";
  std::string bulk;
  while (bulk.size() < (size_t{5} << 20)) bulk += rows;
  struct Case {
    std::string name;
    std::string text;
    std::string gtid, file;
    int64_t pos;
  } cases[] = {
      {"MariaDB, the GTID after 5 MiB of data", kMariaDBHead + bulk + kMariaDBTail, "0-1-8,1-2-3", "binlog.000002",
       595},
      {"MySQL 8, a set over two lines behind the + marker", kMySQLHead + bulk,
       "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,4f22a1b2-71ca-11e1-9e33-c80aa9429562:1-3", "mysql-bin.000042", 157},
      {"MySQL 5.7",
       "SET @@GLOBAL.GTID_PURGED='abc:1-9';\n-- CHANGE MASTER TO MASTER_LOG_FILE='b.000007', "
       "MASTER_LOG_POS=4;\n",
       "abc:1-9", "b.000007", 4},
      {"no GTID", "-- CHANGE MASTER TO MASTER_LOG_FILE='b.000007', MASTER_LOG_POS=4;\n" + bulk, "", "", 0},
  };
  for (const auto& c : cases) {
    platform::io::StringWriter sink;
    mysqlDumpCoordinateFilter f(sink);
    // Pieces of 65536 bytes cut rows at arbitrary places, so a line has to be put together across
    // writes before it is judged.
    for (size_t i = 0; i < c.text.size(); i += 65536) ASSERT_TRUE(f.write(c.text.substr(i, 65536)).ok());
    // Compared as a condition and not as two values, so a mismatch prints the case's name and not
    // megabytes of dump.
    EXPECT_TRUE(sink.str() == c.text) << c.name << ": passed through unchanged";
    auto got = f.coordinate();
    if (c.gtid.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // The case does carry a file and a position, but they do not make up for the GTID.
      EXPECT_EQ(got.error().message(), "dump header carries no GTID coordinate — refusing base");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->gtidSet, c.gtid) << c.name;
    EXPECT_EQ(got->binlogFile, c.file) << c.name;
    EXPECT_EQ(got->binlogPos, c.pos) << c.name;
  }
}

// A MySQL-flavour host: fake mysql, mysqldump and mysqlbinlog programs
// that log their arguments and environment and answer with recorded
// output.
struct MySQLFakes {
  // The other paths are built from this one in their initialisers, and members are initialised in
  // the order of their declaration, so it has to stay first.
  ScratchDir dir;
  std::string bin = dir.path() + "/bin";
  std::string log = dir.path() + "/calls.log";
  std::string work = dir.path() + "/work";
  MySQLFakes() {
    // The work directory is the process's own choice.
    ::setenv("PELLOMAR_AGENT_WORK_DIR", work.c_str(), 1);
    fs::create_directories(bin);
    fs::create_directories(work);
    // The loop leaves the last argument in sql, which is the statement. The first matching pattern
    // answers, so the order of the branches counts for a statement that contains several of these
    // words. A statement that matches none prints nothing and still exits with 0. Together the
    // answers describe a server on which the archive and the base dump may run: binary log on,
    // GTIDs on, row format, version 8.0.36.
    writeScript(bin + "/mysql",
                "for a; do sql=\"$a\"; done\n"
                "case \"$sql\" in\n"
                "  *log_bin*) echo 1 ;;\n"
                "  *gtid_mode*) echo ON ;;\n"
                "  *information_schema.tables*) printf '0\\tNULL\\n' ;;\n"
                "  *binlog_format*) echo ROW ;;\n"
                "  *VERSION*) echo 8.0.36 ;;\n"
                "  *gtid_executed*) echo '3e11fa47-71ca-11e1-9e33-c80aa9429562:1-4' ;;\n"
                "  'SHOW BINARY LOGS') printf 'mysql-bin.000005\\t100\\tNo\\n' ;;\n"
                "esac\n");
    // Each call appends its arguments and the two environment values to the log before it prints
    // the dump, so tests can tell what went through the command line from what went through the
    // environment.
    writeScript(bin + "/mysqldump", "echo \"mysqldump $*\" >>" + log +
                                        "\n"
                                        "echo \"env MYSQL_PWD=$MYSQL_PWD LC_ALL=$LC_ALL\" >>" +
                                        log + "\ncat " + dir.path() + "/head.sql\n");
    // The GTID set in this dump ends in 1-5 with a second source behind it, while the fake mysql
    // answers 1-4. The difference shows which of the two a coordinate came from.
    std::ofstream(dir.path() + "/head.sql") << kMySQLHead << "INSERT INTO `t` VALUES (1);\n";
  }
  // The variable belongs to the whole process. With two sets of fakes alive, the one built last
  // decides the work directory, and the first one destroyed unsets it for both.
  ~MySQLFakes() { ::unsetenv("PELLOMAR_AGENT_WORK_DIR"); }
  std::unique_ptr<link::AgentClient> agent(const std::string& url) {
    dbclient::ToolEnvironment env;
    // The fakes' directory comes first in PATH, so they win over installed clients. The system
    // directories remain because the scripts themselves call cat and grep.
    env.entries = {"PATH=" + bin + ":/usr/bin:/bin", "MYSQL_HOST=db.example", "MYSQL_USER=agent", "MYSQL_PWD=s3cret-pw",
                   "PELLOMAR_COMPLETION_QUEUE_DIR=" + dir.path() + "/queue"};
    env.defaultMySQLSocket = dir.path() + "/none.sock";
    return road::testing::roadAgent(url, std::move(env));
  }
};

// The plain SQL text of a zstd stream.
std::string unzstd(const std::string& compressed) {
  platform::io::StringReader src(compressed);
  auto z = platform::io::ZstdReader::create(src);
  // A failure comes back as text in place of the SQL, so the comparison in the test fails and
  // shows the reason.
  if (!z.ok()) return "unzstd: " + z.error().message();
  auto back = platform::io::read_all(**z, size_t{64} << 20);
  return back.ok() ? *back : "unzstd: " + back.error().message();
}

// Runs the real dump path against the fake tool and follows the data three ways: the arguments and
// environment into the program, the coordinate back to the caller, and the compressed dump into
// the writer.
TEST(MySQLFlavourFakes, TheDumpGetsItsOptionsAndThePasswordOnlyInTheEnvironment) {
  MySQLFakes f;
  // No console is served for this test; writing the dump has to succeed without one.
  auto a = f.agent("http://127.0.0.1:1");
  auto tool = mysqlBasebackupDumpCommand("8.0.36");
  ASSERT_TRUE(tool.ok());
  platform::io::StringWriter out;
  auto c = writeMySQLBasebackupDump(*a, Context::background(), *tool, "shop", out);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // This is the set from the dump's own header. The fake mysql would have answered 1-4, so a
  // coordinate queried beside the dump would fail here.
  EXPECT_EQ(c->gtidSet, "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,4f22a1b2-71ca-11e1-9e33-c80aa9429562:1-3");
  EXPECT_EQ(c->binlogFile, "mysql-bin.000042");
  const std::string calls = readAll(f.log);
  EXPECT_THAT(calls, HasSubstr("mysqldump --single-transaction --source-data=2 --set-gtid-purged=ON --routines "
                               "--triggers --events --host db.example --protocol TCP --user agent -- shop\n"));
  EXPECT_THAT(calls, HasSubstr("env MYSQL_PWD=s3cret-pw LC_ALL=C"));
  // "env MYSQL_PWD=" is 14 characters long, so the password's first occurrence in the log has to
  // come directly after it. The argument line is logged before that one, and a password among the
  // arguments would be found earlier.
  EXPECT_EQ(calls.find("s3cret-pw"), calls.find("env MYSQL_PWD=") + 14) << "the password only in the environment";
  // The whole dump, compressed and ended, went to the writer.
  EXPECT_EQ(unzstd(out.str()), kMySQLHead + "INSERT INTO `t` VALUES (1);\n");
  EXPECT_TRUE(fs::is_empty(f.work)) << "nothing of the dump on disk";
}

// Three ways to end without a base, each with a message of its own. The first case also lacks a
// coordinate, but the tool's exit status and error output are what gets reported, because they
// name the cause. A tool that exits with 0 is not believed on that alone: its output must exist
// and carry a coordinate.
TEST(MySQLFlavourFakes, ADumpThatFailsOrSaysNothingIsNoBase) {
  struct Case {
    std::string name, script, want;
  } cases[] = {
      {"the tool fails after some output",
       "echo partial\necho 'mysqldump: Got error: 1045: Access denied' >&2\nexit 2\n",
       "mysqldump: exit status 2: mysqldump: Got error: 1045: Access denied"},
      {"no output at all", "exit 0\n", "mysqldump basebackup output empty"},
      {"no coordinate in the dump", "echo 'INSERT INTO `t` VALUES (1);'\n",
       "dump header carries no GTID coordinate — refusing base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MySQLFakes f;
    writeScript(f.bin + "/mysqldump", c.script);
    auto a = f.agent("http://127.0.0.1:1");
    platform::io::StringWriter out;
    auto got = writeMySQLBasebackupDump(*a, Context::background(), *mysqlBasebackupDumpCommand("8.0.36"), "shop", out);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(fs::is_empty(f.work));
  }
}

// A clock whose short waits (the streamer's) pass at once and are
// recorded; the uploader's ticks pass in a few real milliseconds.
class WaitLog final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Waits below 10 seconds are logged, and the clock jumps to their end without any real delay.
  // Longer ones take 5 real milliseconds and leave the clock where it is, so they do not disturb
  // the recorded values. As with a real wait, false means that the context ended.
  bool sleep_until(const Context& ctx, TimePoint t) const override {
    {
      std::lock_guard l(mu_);
      if (t - now_ < base::seconds(10)) {
        waits_.push_back(t - now_);
        now_ = t;
        return !ctx.done();
      }
    }
    return ctx.sleep_for(base::milliseconds(5)) && !ctx.done();
  }
  std::vector<Duration> waits() const {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  // The clock's methods are const, so what they record has to be mutable. The mutex guards both
  // the list and the current time against use from several threads.
  mutable std::mutex mu_;
  mutable std::vector<Duration> waits_;
  mutable TimePoint now_{};
};

// Follows the streamer through two retries to a fatal end. The fake tool counts its own lines in
// the log, the current call included: calls 1 and 2 report a lost connection and the third reports
// the purged file. The fatal phrase is printed in mixed case to show that it is matched regardless
// of case.
TEST(MySQLFlavourFakes, TheStreamerBacksOffAndEndsOnAPurgedBinlog) {
  MySQLFakes f;
  // Two ordinary failures, then the server's answer for a purged file.
  writeScript(f.bin + "/mysqlbinlog",
              "echo \"mysqlbinlog $* MYSQL_PWD=$MYSQL_PWD TZ=$TZ\" >>" + f.log +
                  "\n"
                  "n=$(grep -c '^mysqlbinlog' " +
                  f.log +
                  ")\n"
                  "if [ \"$n\" -lt 3 ]; then echo 'Lost connection to server' >&2; exit 1; fi\n"
                  "echo 'ERROR: Got error reading packet from server: Could Not Find First Log File name in binary "
                  "log index file' >&2\nexit 1\n");
  // The console's list of binlogs is empty and so is the spool, so streaming begins at the
  // server's newest file, the single mysql-bin.000005 of the fake listing.
  link::testing::ScriptedConsole console({{201, "{}"}, {200, "[]"}});
  auto a = f.agent(console.url());
  // Bounds the test: a streamer that kept retrying would end with the context and then fail the
  // checks on the error.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  WaitLog clock;
  mysqlBinlogTiming t;
  t.clock = &clock;
  base::testing::LogCapture logs;
  Status st = runMySQLBinlogArchive(*a, ctx, "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f", t);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrMySQLBinlogFatal));
  EXPECT_THAT(st.error().message(),
              HasSubstr("mysql-binlog-archive: FATAL binlog gap — mysqlbinlog cannot resume without data loss "
                        "(\"could not find first log file\")"));
  // The wait doubles from 2 to 4 seconds, one for each ordinary failure. There is no third entry,
  // because the fatal answer ends the run without another wait.
  EXPECT_EQ(clock.waits(), (std::vector<Duration>{base::seconds(2), base::seconds(4)}));
  EXPECT_TRUE(road::testing::logged(logs, "mysql-binlog-archive: started (spool="));
  EXPECT_TRUE(road::testing::logged(
      logs, "server-id=" + std::to_string(mysqlBinlogServerID("5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f"))));
  EXPECT_TRUE(road::testing::logged(logs, "mysql-binlog-archive: streaming from mysql-bin.000005"));
  const std::string calls = readAll(f.log);
  // The spool path is the work directory, a fixed folder and the database id, with a closing
  // slash. Since the id becomes part of a path, its form is checked before a run, as the next test
  // shows.
  EXPECT_THAT(calls, HasSubstr("mysqlbinlog --read-from-remote-server --raw --stop-never --result-file=" + f.work +
                               "/pellomar-mysql-binlog/5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f/ --connection-server-id="));
  EXPECT_THAT(calls, HasSubstr("--host db.example --protocol TCP --user agent mysql-bin.000005 MYSQL_PWD=s3cret-pw "
                               "TZ=UTC"));
}

// Each refusal comes with the exact message an operator sees. An id such as "../etc" has to be
// turned away because the id names the spool directory. Formats other than ROW are refused since
// replay selects by schema.
TEST(MySQLBinlogRun, RefusesWhatItCannotArchive) {
  MySQLFakes f;
  auto a = f.agent("http://127.0.0.1:1");
  struct Case {
    std::string name;
    std::string databaseID;
    std::string mysqlOverride;  // a replacement answer script, or empty
    std::string want;
  } cases[] = {
      {"no id", "", "",
       "mysql-binlog-archive: no cloud database_id resolved for the managed database; cannot tag binlog segments"},
      {"not a UUID", "../etc", "", "mysql-binlog-archive: database id \"../etc\" is not a UUID"},
      {"statement format", "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f",
       "case \"$*\" in *binlog_format*) echo MIXED ;; *log_bin*) echo 1 ;; *gtid_mode*) echo ON ;; "
       "*information_schema*) printf '0\\tNULL\\n' ;; esac\n",
       "mysql-binlog-archive: binlog_format is MIXED; PITR replay filters by schema and needs binlog_format=ROW"},
      {"binary log off", "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f", "echo 0\n",
       "log_bin=OFF: MySQL PITR requires binary logging (log_bin=ON)"},
  };
  for (const auto& c : cases) {
    // A replaced script stays for the cases after it, so those that need the default answers have
    // to come first in the table.
    if (!c.mysqlOverride.empty()) writeScript(f.bin + "/mysql", c.mysqlOverride);
    Status st = runMySQLBinlogArchive(*a, Context::background(), c.databaseID);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

// A console for base-backup jobs: one claim answer, then nothing pending;
// every other route answers 200. Records the requests by path.
class BaseJobConsole {
 public:
  explicit BaseJobConsole(link::testing::Answer claim)
      : claim_(std::move(claim)), server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  std::vector<std::string> paths() {
    std::lock_guard l(mu_);
    return paths_;
  }
  std::string completion() {
    std::lock_guard l(mu_);
    return completion_;
  }
  // The upload's body, when one came whole.
  std::optional<std::string> wholeUpload() {
    std::lock_guard l(mu_);
    return upload_;
  }

 private:
  // The handler reads the body before it takes the lock, so a slow or broken upload does not block
  // the accessors used by the test thread.
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    const std::string path = r.path();
    // This answer leaves the body unread, and closing the connection keeps the rest of it from
    // being taken for a next request. The job has to treat such an early success as a failed
    // upload.
    if (path.ends_with("/upload") && answerUploadUnread) {
      // A 2xx before the body is read: nothing of the dump was stored.
      w.headers().set("Connection", "close");
      w.write_header(200);
      (void)w.write("{}");
      return;
    }
    r.set_body_limit(size_t{64} << 20);
    auto body = r.read_body(size_t{64} << 20);
    std::lock_guard l(mu_);
    // Heartbeats and backup polls come at times of their own. Leaving them out makes the recorded
    // paths depend on the base-backup job alone.
    if (path.find("heartbeat") == std::string::npos && path.find("backup-requests") == std::string::npos) {
      paths_.push_back(r.method() + " " + path);
    }
    link::testing::Answer a{200, "{}", {}};
    if (path == "/api/v1/agent/pitr/mysql/basebackups/claim") {
      // The job is handed out once, whatever becomes of it; later claims get 204, so a poll that
      // asks again finds nothing.
      a = claimed_ ? link::testing::Answer{204, "", {}} : claim_;
      claimed_ = true;
    }
    if (path == "/api/v1/agent/pitr/mysql/basebackups/complete" && body.ok()) completion_ = *body;
    // An upload broken off in the middle fails to read and leaves this empty, which is how a test
    // tells a partial body from a whole one. The failure switched on below comes after this line,
    // so a dump answered with 500 is still recorded as received.
    if (path.ends_with("/upload") && body.ok()) upload_ = *body;
    if (path.ends_with("/upload") && failUpload) a = {500, "disk full", {}};
    w.write_header(a.status);
    (void)w.write(a.body);
  }

 public:
  // Both switches are set before the job runs; the handler reads the second one without the lock.
  bool failUpload = false;
  bool answerUploadUnread = false;

 private:
  std::mutex mu_;
  link::testing::Answer claim_;
  bool claimed_ = false;
  std::vector<std::string> paths_;
  std::string completion_;
  std::optional<std::string> upload_;
  // Declared last, so the server starts after the state its handler uses has been built and is
  // destroyed before that state goes.
  test::LoopbackServer server_;
};

// Whatever happens to a claimed job, the console gets a completion for it; without a claim there
// is none. A job cancelled or paused before it starts is reported as failed, one cancelled during
// the dump as cancelled. The reported reason is the console's decision in that case, and not the
// tool's "signal: terminated", which is its consequence.
TEST(MySQLBasebackupJob, EveryBranchEndsInOneReport) {
  // The JSON object is left open on purpose; each case closes it, with or without a cancel or
  // pause field.
  const std::string job = R"({"job_id":"j-1","database_id":"d-1","schema_name":"shop","logical_engine":"mysql")";
  struct Case {
    std::string name;
    std::string claim;
    int claimStatus;
    std::string exec;  // "ok", "fail", "cancel" (the job cancelled by the console during the dump)
    bool failUpload;
    std::vector<std::string> wantInCompletion;  // empty: no completion
  } cases[] = {
      {"nothing pending", "", 204, "ok", false, {}},
      {"cancelled before start",
       job + R"(,"cancel":true})",
       200,
       "ok",
       false,
       {R"("status":"failed")", R"("error":"cancelled by server")"}},
      {"paused before start",
       job + R"(,"paused":true})",
       200,
       "ok",
       false,
       {R"("status":"failed")", R"("error":"paused by server before start — job not run")"}},
      {"no schema",
       R"({"job_id":"j-1","schema_name":"  "})",
       200,
       "ok",
       false,
       {R"("status":"failed")",
        R"("error":"schema name unavailable: claim returned empty schema_name and MYSQL_DATABASE not set for job j-1")"}},
      {"the dump fails",
       job + "}",
       200,
       "fail",
       false,
       {R"("status":"failed")", R"("error":"mysqldump: exit status 2: denied")"}},
      {"cancelled during the dump",
       job + "}",
       200,
       "cancel",
       false,
       {R"("status":"cancelled")", R"("error":"cancelled by server")"}},
      {"the upload fails",
       job + "}",
       200,
       "ok",
       true,
       {R"("status":"failed")", R"("error":"upload: upload mysql basebackup: HTTP 500: disk full")"}},
      {"answered before the body", job + "}", 200, "ok", false, {R"("status":"failed")", R"("error":"upload: )"}},
      {"uploaded",
       job + "}",
       200,
       "ok",
       false,
       {R"("status":"success")", R"("gtid_executed":"0-1-8")", R"("binlog_file":"binlog.000002")",
        R"("binlog_pos":595)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MySQLFakes f;
    BaseJobConsole console({c.claimStatus, c.claim, {}});
    console.failUpload = c.failUpload;
    console.answerUploadUnread = c.name == "answered before the body";
    auto a = f.agent(console.url());
    // More than the pipe between the dump and the request holds, so a
    // failing dump has already sent part of the body.
    const std::string dump = "-- dump\n" + std::string(size_t{3} << 20, 'x');
    // Stands in for the real dump. It writes first and fails afterwards, because the upload runs
    // while the dump is written and the interesting failures are those after part of the body has
    // gone out.
    mysqlBasebackupExecFn exec = [&](const Context& ctx, const std::string& schema,
                                     platform::io::Writer& plain) -> Result<mysqlBaseCoordinate> {
      EXPECT_EQ(schema, "shop");
      PLM_TRY(plain.write(dump));
      if (c.exec == "fail") return Error("mysqldump: exit status 2: denied");
      if (c.exec == "cancel") {
        // The cancellation arrives the way the console's control message does, through the job
        // tracker, and has to be visible in the dump's context as soon as the call returns.
        EXPECT_TRUE(a->jobTracker->applyControl("j-1", true, false, ""));
        EXPECT_TRUE(ctx.done());
        return Error("mysqldump: signal: terminated");
      }
      return mysqlBaseCoordinate{"0-1-8", "binlog.000002", 595};
    };
    runPendingMySQLBasebackup(*a, Context::background(), exec);
    const std::string done = console.completion();
    if (c.wantInCompletion.empty()) {
      EXPECT_EQ(done, "");
    } else {
      for (const auto& part : c.wantInCompletion) EXPECT_THAT(done, HasSubstr(part));
    }
    const std::optional<std::string> up = console.wholeUpload();
    // An encrypted dump cut short could pass for a complete one if the request ended normally. A
    // failed or cancelled dump therefore has to break the request off, so that the console never
    // sees the end of the body.
    if (c.exec != "ok" || console.answerUploadUnread) {
      EXPECT_FALSE(up.has_value()) << "a dump that did not end well never reaches the console whole";
    }
    if (done.find(R"("status":"success")") != std::string::npos) {
      ASSERT_TRUE(up.has_value());
      // Size and checksum are those of the bytes the console got.
      EXPECT_THAT(done, HasSubstr(strf(R"("size_bytes":%d)", up->size())));
      EXPECT_THAT(done, HasSubstr(R"("checksum":")" + platform::crypto::sha256_hex(*up) + "\""));
      EXPECT_EQ(road::testing::decryptedArtifact(*a, *up), dump);
    }
    EXPECT_TRUE(fs::is_empty(f.work)) << "nothing of the dump on disk";
  }
}

// While the dump runs, its claim is recorded with the report that fails it,
// which the next instance sends if this one dies holding the claim (the
// console then closes the job instead of leaving it to its watchdog); the
// record goes with the job's own end.
TEST(MySQLBasebackupJob, AClaimHeldWhileTheJobRunsIsRecordedWithItsFailure) {
  // The record has to disappear after a success as well as after a failure.
  for (const char* outcome : {"ok", "fail"}) {
    SCOPED_TRACE(outcome);
    MySQLFakes f;
    BaseJobConsole console(
        {200, R"({"job_id":"j-5","database_id":"d-1","schema_name":"shop","logical_engine":"mysql"})", {}});
    auto a = f.agent(console.url());
    // The directory is resolved from the agent's own environment, as the job does it, so the test
    // looks where the record is really written.
    auto queue = link::backupCompletionQueueDir(*a, dbclient::toolEnvironment(*a).lookup());
    ASSERT_TRUE(queue.ok()) << queue.error().message();
    const std::string claims = *queue + "/claims";
    std::vector<std::string> recorded;
    mysqlBasebackupExecFn exec = [&](const Context&, const std::string&,
                                     platform::io::Writer& plain) -> Result<mysqlBaseCoordinate> {
      // The claims are read from inside the dump, the one moment at which the record must exist. A
      // directory that cannot be opened yields no entries and is caught by the count after the
      // run.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(claims, ec)) {
        std::ifstream in(e.path());
        recorded.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      PLM_TRY(plain.write("-- dump\n"));
      if (std::string_view(outcome) == "fail") return Error("mysqldump: exit status 2: denied");
      return mysqlBaseCoordinate{"0-1-8", "binlog.000002", 595};
    };
    runPendingMySQLBasebackup(*a, Context::background(), exec);
    ASSERT_EQ(recorded.size(), 1u) << "no record of the claim while the job ran";
    EXPECT_THAT(recorded[0], HasSubstr("/api/v1/agent/pitr/mysql/basebackups/complete"));
    // The report is stored as a JSON string inside the record's JSON, hence the escaped quotes. It
    // already says failed, with size 0, while the job is still running.
    EXPECT_THAT(recorded[0], HasSubstr(R"(\"status\":\"failed\",\"size_bytes\":0,\"error\":\")" +
                                       std::string(verify::kAgentRestarted)))
        << recorded[0];
    std::error_code ec;
    // With an error code, is_empty answers false for a directory that does not exist, so the
    // directory has to be there and hold nothing.
    EXPECT_TRUE(fs::is_empty(claims, ec)) << "the record outlived the job's end";
  }
}

// A claim the console may have answered without the answer arriving (no
// answer at all, or a failure of the console) is asked again with the same
// token, which hands out the same job; an answer settles the token, and the
// next claim has a fresh one.
TEST(MySQLBasebackupJob, AsksAgainWithTheTokenOfAClaimThatGotNoAnswer) {
  auto a = road::testing::roadAgent("http://127.0.0.1:1", {});
  const std::vector<std::string> want = {
      "failed: request /api/v1/agent/pitr/mysql/basebackups/claim: HTTP 503: ", "failed", "none", "none", "A A B"};
  EXPECT_EQ(link::testing::claimsAfterNoAnswer(*a, [](link::AgentClient& c) { return claimMySQLBasebackup(c); }), want);
}

// Two reasons not to ask the console for a job. First the server's preflight fails, then a dump is
// already running in the same agent. Both have to be decided before the claim, because a claimed
// job is taken from the console's queue and would have to be reported as failed.
TEST(MySQLBasebackupJob, NoClaimWithoutAReadyServerOrWhileOneRuns) {
  MySQLFakes f;
  BaseJobConsole console({200, R"({"job_id":"j-1","schema_name":"shop"})", {}});
  auto a = f.agent(console.url());
  // Every statement is now answered with 0, so the check for the binary log is the one that
  // refuses.
  writeScript(f.bin + "/mysql", "echo 0\n");
  base::testing::LogCapture logs;
  runPendingMySQLBasebackup(*a, Context::background());
  EXPECT_TRUE(console.paths().empty());
  EXPECT_TRUE(road::testing::logged(logs, "pitr-mysql-basebackup: preflight refused, not claiming: log_bin=OFF"));

  // One base dump at a time: a second poll while one runs asks nothing.
  std::atomic<bool> inside{false}, release{false};
  MySQLFakes g;
  // The same console serves this agent, and its single job is still there because the refused poll
  // above never claimed it.
  auto b = g.agent(console.url());
  std::thread first([&] {
    runPendingMySQLBasebackup(*b, Context::background(),
                              [&](const Context&, const std::string&, platform::io::Writer&) {
                                // Setting this flag proves that the claim was made and the dump
                                // has begun. The count of requests taken after it therefore
                                // already includes the claim.
                                inside = true;
                                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                return Result<mysqlBaseCoordinate>(Error("stopped"));
                              });
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const size_t before = console.paths().size();
  runPendingMySQLBasebackup(*b, Context::background());
  EXPECT_EQ(console.paths().size(), before);
  // The first poll waits inside the dump for this flag, so it has to be set before the join, which
  // would otherwise never return.
  release = true;
  first.join();
}

// The uploader's pass over a spool whose files hold the decoder's text;
// the decoder is `cat`.
struct SpoolFixture {
  ScratchDir dir;
  std::string spool = dir.path() + "/spool";
  std::string tool = dir.path() + "/decode";
  SpoolFixture() {
    fs::create_directories(spool);
    writeScript(tool, "cat \"$2\"\n");
  }
  // One event line per file, so its first and last GTID are the same, and so are its first and
  // last event time. The hour is padded with a blank when it has one digit, as the caller writes
  // it.
  void put(const std::string& name, const std::string& gtid, const std::string& time = "261217 10:00:00") {
    std::ofstream(spool + "/" + name) << "#" << time << " server id 1  end_log_pos 9\tGTID " << gtid << " trans\n";
  }
  bool has(const std::string& name) const { return fs::exists(spool + "/" + name); }
  std::unique_ptr<link::AgentClient> agent(const std::string& url) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    return road::testing::roadAgent(url, std::move(env));
  }
};

// Lists the attempted uploads in the order they arrived, whatever the console answered, so a
// refused upload is included.
std::vector<std::string> uploads(const link::testing::ScriptedConsole& c) {
  std::vector<std::string> out;
  for (const auto& r : c.received()) {
    if (r.method == "PUT") out.push_back(r.path.substr(r.path.rfind('/') + 1));
  }
  return out;
}

// The newest file may still be written to, so the pass uploads 7 and 8 and leaves 9, whose name it
// hands back to the caller. An archived file is deleted from the spool, while names that are not
// binlogs are neither sent nor touched.
TEST(MySQLBinlogUploader, UploadsFinishedFilesInOrderAndKeepsTheNewest) {
  SpoolFixture s;
  s.put("mysql-bin.000007", "0-1-7");
  s.put("mysql-bin.000008", "0-1-8", "261217  9:59:58");
  s.put("mysql-bin.000009", "0-1-9");
  std::ofstream(s.spool + "/notes.txt") << "x";
  // The script follows the pass: one answer for the list of archived files, then one for each of
  // the two uploads. The indexes into the received requests below depend on that order.
  link::testing::ScriptedConsole console({{200, "[]"}, {201, "{}"}, {201, "{}"}});
  auto a = s.agent(console.url());
  base::testing::LogCapture logs;
  std::string newest;
  ASSERT_TRUE(uploadSpooledMySQLBinlogs(*a, Context::background(), s.spool, "db-1", s.tool, &newest).ok());
  EXPECT_EQ(uploads(console), (std::vector<std::string>{"mysql-bin.000007", "mysql-bin.000008"}));
  EXPECT_EQ(newest, "mysql-bin.000009");
  EXPECT_FALSE(s.has("mysql-bin.000007") || s.has("mysql-bin.000008"));
  EXPECT_TRUE(s.has("mysql-bin.000009") && s.has("notes.txt"));
  const auto got = console.received();
  EXPECT_EQ(got[0].path, "/api/v1/agent/pitr/mysql/binlogs");
  EXPECT_TRUE(road::testing::logged(logs, "mysql-binlog-archive: archived segment mysql-bin.000007"));
  const auto& put8 = got[2];
  EXPECT_EQ(put8.headers.get("X-Database-ID"), "db-1");
  // The padded " 9:59:58" of the spooled file becomes a full UTC timestamp in the header.
  EXPECT_EQ(put8.headers.get("X-Binlog-First-Event-At"), "2026-12-17T09:59:58Z");
  EXPECT_EQ(put8.headers.get("X-Binlog-Gtid-First"), "0-1-8");
  EXPECT_EQ(put8.headers.get("X-Binlog-Gtid-Last"), "0-1-8");
  EXPECT_FALSE(s.has("mysql-bin.000008.enc"));
}

// An agent killed while it uploaded a file leaves the file's encrypted
// copy beside it; the next pass takes it away, and only such copies.
TEST(MySQLBinlogUploader, ThePassRemovesTheEncryptedCopiesAKilledUploadLeft) {
  SpoolFixture s;
  s.put("mysql-bin.000007", "0-1-7");
  s.put("mysql-bin.000008", "0-1-8");
  // A copy is removed when the name before ".enc" is a binlog name, whether or not that file still
  // exists, and even for the newest one. "mysql-bin.000007.enc.enc" and "chain.enc" stay, because
  // what remains after taking off one suffix is not a binlog name.
  const struct {
    std::string name;
    bool left;  // still there after the pass
  } entries[] = {
      {"mysql-bin.000007.enc", false},  // the upload killed; the file waits for its next one
      {"mysql-bin.000006.enc", false},  // the upload killed after the console took it
      {"mysql-bin.000008.enc", false}, {"notes.txt.enc", true}, {"mysql-bin.000007.enc.enc", true}, {"chain.enc", true},
  };
  for (const auto& e : entries) std::ofstream(s.spool + "/" + e.name) << "sealed";
  link::testing::ScriptedConsole console({{200, "[]"}, {201, "{}"}});
  auto a = s.agent(console.url());
  ASSERT_TRUE(uploadSpooledMySQLBinlogs(*a, Context::background(), s.spool, "db-1", s.tool).ok());
  EXPECT_EQ(uploads(console), std::vector<std::string>{"mysql-bin.000007"});
  for (const auto& e : entries) EXPECT_EQ(s.has(e.name), e.left) << e.name;
}

// Order is kept at the price of delay: after 7 fails, 8 is not tried. Were 8 archived without 7,
// the hole would lie behind the archive's newest number, where the gap walk does not look. The
// pass itself still succeeds, since a refused upload is something the next pass repeats.
TEST(MySQLBinlogUploader, AFailedUploadHoldsBackTheLaterFiles) {
  SpoolFixture s;
  for (int i = 7; i <= 9; ++i) s.put(strf("mysql-bin.%06d", i), strf("0-1-%d", i));
  link::testing::ScriptedConsole console({{200, "[]"}, {500, "storage down"}});
  auto a = s.agent(console.url());
  base::testing::LogCapture logs;
  ASSERT_TRUE(uploadSpooledMySQLBinlogs(*a, Context::background(), s.spool, "db-1", s.tool).ok());
  EXPECT_EQ(uploads(console), std::vector<std::string>{"mysql-bin.000007"});
  EXPECT_TRUE(s.has("mysql-bin.000007") && s.has("mysql-bin.000008"));
  EXPECT_TRUE(road::testing::logged(
      logs, "mysql-binlog-archive: upload mysql-bin.000007 failed (will retry): HTTP 500: storage down"));
}

// A name already in the archive may be the same file, sent before an interruption, or a new file
// of a reset server. The start decides: the first GTID when the console has one, otherwise the
// first event time. A match drops the spooled file without sending it; a mismatch is fatal and
// keeps it, since it holds changes stored nowhere else.
TEST(MySQLBinlogUploader, AnArchivedNameIsDroppedOnlyWithTheSameStart) {
  struct Case {
    std::string name;
    std::string listed;  // the console's row for mysql-bin.000007
    // Answers after the first list. In the last case the name appears between the list and the
    // upload: the upload gets 409, the list is fetched again, and the new row is compared just
    // like one known from the beginning.
    std::vector<link::testing::Answer> then;
    std::string wantErr;  // empty: dropped without an upload
  } cases[] = {
      {"same first GTID", R"([{"binlog_file":"mysql-bin.000007","gtid_first":"0-1-7"}])", {}, ""},
      {"no GTIDs, same first event",
       R"([{"binlog_file":"mysql-bin.000007","gtid_first":"","first_event_at":"2026-12-17T10:00:00Z"}])",
       {},
       ""},
      {"another first GTID",
       R"([{"binlog_file":"mysql-bin.000007","gtid_first":"0-1-2"}])",
       {},
       "mysql-binlog-archive: FATAL binlog name reuse — mysql-bin.000007 is archived with first GTID 0-1-2 but the "
       "server's file starts with 0-1-7 (RESET MASTER or server rebuild)"},
      {"indexed meanwhile with another start",
       "[]",
       {{409, R"({"error":"already archived"})"},
        {200, R"([{"binlog_file":"mysql-bin.000007","first_event_at":"2025-01-01T00:00:00Z"}])"}},
       "is archived with first GTID 2025-01-01T00:00:00Z but the server's file starts with 2026-12-17T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SpoolFixture s;
    s.put("mysql-bin.000007", "0-1-7");
    // A second file makes 7 a finished one; as the newest it would not be looked at for upload.
    s.put("mysql-bin.000008", "0-1-8");
    std::vector<link::testing::Answer> script{{200, c.listed}};
    script.insert(script.end(), c.then.begin(), c.then.end());
    link::testing::ScriptedConsole console(script);
    auto a = s.agent(console.url());
    Status st = uploadSpooledMySQLBinlogs(*a, Context::background(), s.spool, "db-1", s.tool);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      EXPECT_FALSE(s.has("mysql-bin.000007")) << c.name;
      EXPECT_TRUE(uploads(console).empty()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(is(st.error(), ErrMySQLBinlogFatal)) << c.name;
      EXPECT_THAT(st.error().message(), HasSubstr(c.wantErr)) << c.name;
      EXPECT_TRUE(s.has("mysql-bin.000007")) << c.name << ": kept";
    }
  }
}

// The archive ends at 11 and the spool begins at 13, so 12 is found missing across the two. The
// walk runs before any upload: the single request is the list, and both files stay in the spool.
// Uploading 13 first would move the archive's end past the hole and hide it from later passes.
TEST(MySQLBinlogUploader, ListsFromBelowTheSpoolAndEndsOnAGap) {
  SpoolFixture s;
  s.put("mysql-bin.000013", "0-1-13");
  s.put("mysql-bin.000014", "0-1-14");
  link::testing::ScriptedConsole console({{200, R"([{"binlog_file":"mysql-bin.000011"}])"}});
  auto a = s.agent(console.url());
  Status st = uploadSpooledMySQLBinlogs(*a, Context::background(), s.spool, "db-1", s.tool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "mysql-binlog-archive: FATAL binlog gap — segment with file_seq 12 is missing between archived/spooled "
            "segments; a binlog was lost mid-stream. PITR continuity is BROKEN; recovery requires a fresh base backup");
  const auto got = console.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/v1/agent/pitr/mysql/binlogs");
  EXPECT_TRUE(s.has("mysql-bin.000013"));
}

}  // namespace
}  // namespace pellomar::agent::pitr
