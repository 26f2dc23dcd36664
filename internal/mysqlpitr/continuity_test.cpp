/*
 * Checks, without a database, the rules that decide whether archived binlog files carry a base
 * backup to the moment of a restore. Small builders make records in memory with times set relative
 * to T0, and most tests run a table of cases through one function. The cases go from reading file
 * numbers and GTIDs, through the restore window, to the proofs of continuity. Error texts are
 * compared whole, so a changed word in a message fails here.
 */
#include "internal/mysqlpitr/continuity.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellomar::mysqlpitr {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A fixed moment, so no result hangs on the time of the run, and far from TimePoint{}, which the
// window cases expect when there is no window.
const TimePoint T0 = TimePoint{} + hours(24 * 20000);

// The archive time lies 100 hours past T0, later than the event times used here, so a window that
// closed by archive time would show at once.
MySQLBinlogSegmentRecord file(int64_t seq, std::string first = "", std::string last = "",
                              std::optional<TimePoint> lastEvent = std::nullopt) {
  MySQLBinlogSegmentRecord f;
  f.BinlogFile = "mysql-bin." + std::to_string(seq);
  f.FileSeq = seq;
  f.GTIDFirst = std::move(first);
  f.GTIDLast = std::move(last);
  f.LastEventAt = lastEvent;
  f.ArchivedAt = T0 + hours(100);
  return f;
}

// Each file's last event comes as many minutes after T0 as its sequence, so the end of a window
// tells where the run stopped: T0 + 11 minutes is file 11.
std::vector<MySQLBinlogSegmentRecord> files(std::initializer_list<int64_t> seqs) {
  std::vector<MySQLBinlogSegmentRecord> out;
  for (int64_t s : seqs) out.push_back(file(s, "", "", T0 + minutes(s)));
  return out;
}

MySQLBasebackup base(std::string binlog, TimePoint completed, std::string gtid = "u:1-5",
                     std::string status = "uploaded") {
  MySQLBasebackup b;
  b.Status = std::move(status);
  b.GTIDExecuted = std::move(gtid);
  b.BinlogFile = std::move(binlog);
  b.CompletedAt = completed;
  return b;
}

std::string errorText(const Status& st) { return st.ok() ? "" : st.error().message(); }

// Leading zeros are dropped, 000042 being 42, and only the last dot counts. No dot and nothing
// after the dot share one error; a trailing space is not trimmed and makes the suffix non-numeric.
TEST(BinlogFileSeq, ReadsTheSuffixAfterTheLastDot) {
  struct Case {
    std::string name;
    int64_t seq;
    std::string err;
  } cases[] = {
      {"mysql-bin.000042", 42, ""},
      {"a.b.7", 7, ""},
      {"mysql-bin.", 0, "binlog file \"mysql-bin.\" has no numeric .NNN suffix"},
      {"mysqlbin", 0, "binlog file \"mysqlbin\" has no numeric .NNN suffix"},
      {"mysql-bin.00a1", 0,
       "binlog file \"mysql-bin.00a1\" has non-numeric suffix \"00a1\": strconv.ParseInt: parsing \"00a1\": invalid "
       "syntax"},
      {"mysql-bin.000042 ", 0,
       "binlog file \"mysql-bin.000042 \" has non-numeric suffix \"000042 \": strconv.ParseInt: parsing \"000042 \": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseBinlogFileSeq(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.seq) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Outer blanks are trimmed and the source is lowered, so GTIDs compare equal whatever their case.
// A tag belongs to the source. A range, a MariaDB position or a missing half yields no value.
TEST(SingleGTID, OnlySourceColonSequence) {
  const auto u = parseSingleGTID(" 3E11FA47-71CA-11E1-9E33-C80AA9429562:17 \n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Source, "3e11fa47-71ca-11e1-9e33-c80aa9429562");
  EXPECT_EQ(u->Seq, 17);
  const auto tagged = parseSingleGTID("U:Tag:5");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->Source, "u:tag");
  for (const char* no : {":17", "u:", "u:1-5", "", "  ", "0-1-100", "u:x"}) EXPECT_FALSE(parseSingleGTID(no)) << no;
}

// Sources that differ only in case are one: A:1-5 and a:9 give 9 for a. A tag opens its own entry,
// so a:1-5:tag:1-3 gives 5 for a and 3 for a:tag. Parts that do not parse add nothing.
TEST(GTIDMaxima, HighestPerSourceAndTag) {
  using M = std::map<std::string, int64_t>;
  struct Case {
    std::string set;
    M want;
  } cases[] = {
      {"A:1-5,\n a:9", {{"a", 9}}},
      {"u:1-5:7-9", {{"u", 9}}},
      {"a:tag:1-3", {{"a:tag", 3}}},
      {"a:1-5:tag:1-3", {{"a", 5}, {"a:tag", 3}}},
      {"3E11FA47-71CA-11E1-9E33-C80AA9429562:1-1000:1005-1010,4A11FA47-71CA-11E1-9E33-C80AA9429562:1-7",
       {{"3e11fa47-71ca-11e1-9e33-c80aa9429562", 1010}, {"4a11fa47-71ca-11e1-9e33-c80aa9429562", 7}}},
      {"nocolon", {}},
      {"", {}},
      {"0-1-100", {}},
      {":1-5,u:x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseGTIDExecutedMaxima(c.set), c.want) << c.set;
}

// A window opens when its base backup completed and closes at the newest event of the unbroken run
// of files. Base 12 over files 10, 11 and 13 starts at 11, the highest file not above it, and
// stops there because 12 is missing. Where a reason is expected, both times stay zero.
TEST(RestoreWindow, ReasonsAndChains) {
  const TimePoint done = T0 - hours(1);
  struct Case {
    std::string name;
    std::vector<MySQLBasebackup> bases;
    std::vector<MySQLBinlogSegmentRecord> files;
    std::string reason;
    TimePoint start{}, end{};
  } cases[] = {
      {"none", {}, files({1}), "no basebackup"},
      {"only failed",
       {base("mysql-bin.000001", done, "u:1-5", "failed")},
       files({1}),
       "no uploaded basebackup with GTID/binlog coordinate"},
      {"empty gtid set",
       {base("mysql-bin.000001", done, " ")},
       files({1}),
       "no uploaded basebackup with GTID/binlog coordinate"},
      {"no files", {base("mysql-bin.000001", done)}, {}, "no binlog segments"},
      {"base below every file",
       {base("mysql-bin.000005", done)},
       files({10, 11}),
       "no basebackup binlog coordinate matches archived segments"},
      {"a later base matches",
       {base("mysql-bin.000005", done), base("mysql-bin.000010", done + minutes(1))},
       files({10, 11}),
       "",
       done + minutes(1),
       T0 + minutes(11)},
      {"base 11 stops at the gap", {base("mysql-bin.000011", done)}, files({10, 11, 13}), "", done, T0 + minutes(11)},
      {"base 12 starts at file 11", {base("mysql-bin.000012", done)}, files({10, 11, 13}), "", done, T0 + minutes(11)},
      // Two chains across a gap: the window spans both.
      {"union of chains",
       {base("mysql-bin.000010", done), base("mysql-bin.000013", done + minutes(30))},
       files({10, 11, 13, 14}),
       "",
       done,
       T0 + minutes(14)},
  };
  for (const Case& c : cases) {
    const MySQLRestoreWindow w = ComputeMySQLPITRRestoreWindow(c.bases, c.files);
    EXPECT_EQ(w.Reason, c.reason) << c.name;
    EXPECT_EQ(w.Start, c.start) << c.name;
    EXPECT_EQ(w.End, c.end) << c.name;
  }
}

// A file's archive time is when the console received it, after events
// that the next, unarchived file may hold: it never ends the window.
TEST(RestoreWindow, OnlyEventTimesEndIt) {
  // File 2 is archived after file 1 but has no event time, so the window must close at file 1's
  // last event, T0 + 1 minute.
  auto fs = files({1, 2});
  fs[1].LastEventAt.reset();
  fs[1].ArchivedAt = fs[0].ArchivedAt + hours(1);
  auto w = ComputeMySQLPITRRestoreWindow(std::vector{base("b.1", T0)}, fs);
  EXPECT_EQ(w.Reason, "");
  EXPECT_EQ(w.End, *fs[0].LastEventAt);
  fs[0].LastEventAt.reset();
  w = ComputeMySQLPITRRestoreWindow(std::vector{base("b.1", T0)}, fs);
  EXPECT_EQ(w.Reason, "no binlog event times in archived segments");
  EXPECT_EQ(w.End, TimePoint{});
  // The caller's order stays.
  auto reversed = files({3, 2, 1});
  // The files come in falling order, so the function has to find their order without moving the
  // caller's elements.
  ComputeMySQLPITRRestoreWindow(std::vector{base("b.1", T0)}, reversed);
  EXPECT_EQ(reversed[0].FileSeq, 3);
}

// Order and repeats of files make no difference. The error names what breaks the run: 40 and 42
// lack 41, 40 and 41 end before 42, and 41 and 42 have no file at or below the base.
TEST(BinlogCoverage, BaseFortyToTargetFortyTwo) {
  struct Case {
    std::vector<MySQLBinlogSegmentRecord> files;
    std::string err;
  } cases[] = {
      {files({40, 41, 42}), ""},
      {files({40, 41, 41, 42}), ""},
      {files({42, 40, 41}), ""},
      {files({40, 42}), "binlog gap: missing file_seq 41 (next archived is 42)"},
      {files({40, 41}), "binlog coverage ends at file_seq 41 before target 42 (missing file_seq 42)"},
      {files({41, 42}), "missing base binlog segment: no archived file_seq <= 40"},
      {{}, "no binlog segments available to cover file_seq 40..42"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(ValidateContiguousBinlogCoverage(c.files, 40, 42)), c.err);
  // The run starts at 39, the highest file not above base 40, and that is already the target, so
  // the hole up to 45 does not count.
  EXPECT_EQ(errorText(ValidateContiguousBinlogCoverage(files({39, 45}), 40, 39)), "");
}

// Against u:1-100 the first archived GTID may be u:101 or overlap at u:100, while u:103 leaves 101
// and 102 unproved. Between files a source must go on by one, and a new source must start at 1.
// MariaDB positions do not parse as GTIDs, so their jump from 150 to 170 passes.
TEST(GTIDCoverage, SeamsAndBoundaries) {
  const std::string timeline =
      "gtid timeline mismatch: first archived transaction v:5 belongs to a server UUID absent from base "
      "gtid_executed \u2014 base was taken from a different timeline (RESET MASTER, server rebuild, or wrong base)";
  struct Case {
    std::string name;
    std::vector<MySQLBinlogSegmentRecord> files;
    std::string err;
    std::string set = "u:1-100";
  } cases[] = {
      {"seam u:101", {file(1, "u:101", "u:150"), file(2, "u:151", "u:160")}, ""},
      {"seam overlap u:100", {file(1, "u:100", "u:150")}, ""},
      {"seam gap u:103",
       {file(1, "u:103", "u:150")},
       "gtid gap at base seam: first archived transaction is u:103 but base gtid_executed for that server ends at "
       "100 (transactions 101..102 were never archived)"},
      {"seam other source", {file(1, "v:5", "v:9")}, timeline},
      {"seam after files without gtids",
       {file(1), file(2, "u:103", "u:110"), file(3)},
       "gtid gap at base seam: first archived transaction is u:103 but base gtid_executed for that server ends at "
       "100 (transactions 101..102 were never archived)"},
      {"u:150 then u:152",
       {file(1, "u:101", "u:150"), file(2, "u:152", "u:160")},
       "gtid discontinuity across file boundary (file_seq 1\u21922): last commit u:150 then first commit u:152 "
       "\u2014 expected u:151 (RESET MASTER, server rebuild, truncated binlog, or a legitimate rotation-boundary "
       "GTID hole \u2014 conservatively refused fail-closed)"},
      {"u:150 then w:1", {file(1, "u:101", "u:150"), file(2, "w:1", "w:9"), file(3, "w:10", "w:12")}, ""},
      {"u:150 then w:2",
       {file(1, "u:101", "u:150"), file(2, "w:2", "w:9")},
       "gtid discontinuity across file boundary (file_seq 1\u21922): server UUID changes from u to w but the new "
       "timeline's first commit is w:2, not :1 \u2014 a legitimate failover/fork must start the new server UUID at "
       ":1, so transactions w:1..1 were never archived (RESET MASTER, server rebuild, or non-contiguous fork "
       "\u2014 conservatively refused fail-closed)"},
      {"no gtids at all", {file(1), file(2), file(3)}, ""},
      {"mariadb positions", {file(1, "0-1-100", "0-1-150"), file(2, "0-1-170", "0-1-180")}, "", "0-1-99"},
      {"tagged source absent",
       {file(1, "u:tag:5", "u:tag:9")},
       "gtid timeline mismatch: first archived transaction u:tag:5 belongs to a server UUID absent from base "
       "gtid_executed \u2014 base was taken from a different timeline (RESET MASTER, server rebuild, or wrong base)"},
      {"tagged source present", {file(1, "u:tag:4", "u:tag:9")}, "", "u:1-100:tag:1-3"},
      // Boundaries past the target are not looked at; the one into it is.
      {"break beyond target", {file(1, "u:101", "u:150"), file(2, "u:151", "u:160"), file(3, "u:170", "u:171")}, ""},
      {"base file without gtid, seam later", {file(0, "x:1", "x:2"), file(1, "", ""), file(2, "u:101", "u:102")}, ""},
  };
  // With target 2, the jump from u:160 to u:170 before file 3 passes. File 0 lies before the base,
  // so its x:1 is not held against the base set.
  for (const Case& c : cases) {
    // Base sequence 1, target sequence 2.
    EXPECT_EQ(errorText(ValidateContiguousGTIDCoverage(c.files, c.set, 1, 2)), c.err) << c.name;
  }
  // No start file: left to the file proof.
  EXPECT_EQ(errorText(ValidateContiguousGTIDCoverage(std::vector{file(5, "v:9", "")}, "u:1-3", 1, 5)), "");
}

// A covering file sets the target, here 4; without one it is the highest file, 5. A blank binlog
// name makes the lowest file, 3, the base, while a name without a numeric suffix is an error.
TEST(RestoreSequences, BaseFileOrLowestAndCoveringOrHighest) {
  const auto fs = files({3, 4, 5});
  auto got = chooseRestoreSequences(base("mysql-bin.000004", T0), fs, &fs[1]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Base, 4);
  EXPECT_EQ(got->Target, 4);
  got = chooseRestoreSequences(base("  ", T0), fs, nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Base, 3);
  EXPECT_EQ(got->Target, 5);
  EXPECT_FALSE(chooseRestoreSequences(base("mysql-bin", T0), fs, nullptr).ok());
}

}  // namespace
}  // namespace pellomar::mysqlpitr
