/*
 * Checks how leftover clients are told from processes that must be left alone, without ending any
 * process. The reading side works on files written into scratch directories: stat lines,
 * environment files and a small fake process table for scanProcEntries. The judging side works on
 * tables built in memory by entry, owned and started, which are passed to classifyAncestry and
 * orphanBasebackupPIDs. The tables hold made-up pids, so the results do not depend on what runs on
 * the machine.
 */
#include "cmd/agent/children/orphans.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/platform/proc/stat.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::children {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// The parent pid is the second field after the last closing parenthesis, because a command name
// may itself contain blanks and parentheses. In "77 (evil) S 999 (x) S 31 77 77 0" a reader that
// stopped at the first parenthesis would return 999; the right answer is 31. Lines that cannot be
// parsed give -1, the same value as an unknown parent.
TEST(Orphans, ReadPPIDAfterTheLastParenthesis) {
  TempDir dir("plm-ppid");
  struct Case {
    const char* name;
    const char* stat;  // nullptr: no file
    int want;
  };
  const Case cases[] = {
      {"plain", "4242 (pg_receivewal) S 1 4242 4242 0 -1", 1},
      {"name with ) inside", "77 (evil) S 999 (x) S 31 77 77 0", 31},
      {"name with blanks", "8 (my tool) R 12 8 8", 12},
      {"no closing parenthesis", "8 (tool S 12 8", -1},
      {"too few fields", "8 (tool) S", -1},
      {"not a number", "8 (tool) S x1 8", -1},
      {"unreadable", nullptr, -1},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    // The case without a stat line writes no file, so the read itself fails and must also end in
    // -1.
    if (c.stat) writeFile(path, c.stat);
    EXPECT_EQ(platform::proc::read_stat(path).ppid, c.want) << c.name;
  }
}

// The marker has to equal one whole NUL-separated entry. A prefix comparison would accept
// "PELLOMAR_AGENT_CHILD=10" and a substring search would accept "X_PELLOMAR_AGENT_CHILD=1". The
// last entry counts even when no NUL follows it.
TEST(Orphans, ChildMarkerMustMatchExactly) {
  TempDir dir("plm-environ");
  using namespace std::string_literals;
  struct Case {
    std::string environ;
    bool want;
  };
  // The s suffix keeps the NULs inside each text; built from a plain character pointer, the string
  // would end at the first one.
  const Case cases[] = {
      {"PATH=/bin\0PELLOMAR_AGENT_CHILD=1\0HOME=/\0"s, true},
      {"PATH=/bin\0PELLOMAR_AGENT_CHILD=1"s, true},
      {"PELLOMAR_AGENT_CHILD=0\0"s, false},
      {"PELLOMAR_AGENT_CHILD=10\0"s, false},
      {"X_PELLOMAR_AGENT_CHILD=1\0"s, false},
      {""s, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir / std::to_string(i++);
    writeFile(path, c.environ);
    // The counter has already moved on when this line runs, so a failure names the case counting
    // from 1.
    EXPECT_EQ(readAgentMarks(path).child, c.want) << i;
  }
  // An environment that cannot be read counts as unmarked, which leaves the process to the
  // stricter rules.
  EXPECT_FALSE(readAgentMarks(dir / "missing").child);
}

// A process directory of a fake process table.
void fakeProcess(const std::string& root, int pid, std::string_view cmdline, int ppid, const std::string& exe,
                 bool marker) {
  const std::string d = root + "/" + std::to_string(pid);
  fs::create_directories(d);
  writeFile(d + "/cmdline", cmdline);
  // The line stops long before field 22, so it supplies a parent pid but no start time.
  writeFile(d + "/stat", std::to_string(pid) + " (x) S " + std::to_string(ppid) + " 0 0");
  using namespace std::string_literals;
  writeFile(d + "/environ", marker ? "A=1\0PELLOMAR_AGENT_CHILD=1\0"s : "A=1\0"s);
  // The link target need not exist, since a symlink can point at a missing file. An empty exe
  // creates no link, as for a process whose link is unreadable.
  if (!exe.empty()) fs::create_symlink(exe, d + "/exe");
}

TEST(Orphans, ScanReadsEveryProcessItCanInspect) {
  TempDir root("plm-proc");
  const std::string agentBin = root / "pellomar-agent-bin";
  writeFile(agentBin, "");
  // The table's own "self" entry stands for the running agent: process 11 links to the same file
  // and is therefore recognised as the same binary, although its command line says "renamed".
  fs::create_directories(root / "self");
  fs::create_symlink(agentBin, root / "self/exe");
  using namespace std::string_literals;
  fakeProcess(root.path(), 10, "pg_receivewal\0-D\0/spool\0"s, 1, "/usr/bin/pg_receivewal", true);
  fakeProcess(root.path(), 11, "renamed\0"s, 1, agentBin, false);
  fs::create_directories(root / "12");  // no cmdline: cannot be inspected
  fs::create_directories(root / "net");

  auto entries = scanProcEntries(root.path());
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  // Directory listing order is not specified, so the entries are sorted by pid before they are
  // addressed by index.
  std::sort(entries->begin(), entries->end(), [](const procEntry& a, const procEntry& b) { return a.PID < b.PID; });
  const procEntry& wal = (*entries)[0];
  EXPECT_EQ(wal.PID, 10);
  EXPECT_EQ(wal.PPID, 1);
  EXPECT_EQ(wal.Cmdline, "pg_receivewal -D /spool");
  EXPECT_EQ(wal.Exe, "/usr/bin/pg_receivewal");
  EXPECT_TRUE(wal.AgentChild);
  EXPECT_FALSE(wal.SameBinary);
  const procEntry& agent = (*entries)[1];
  EXPECT_TRUE(agent.SameBinary);
  EXPECT_FALSE(agent.AgentChild);

  // A table that cannot be listed is an error and not an empty result, so that a caller can tell
  // it from a machine without processes.
  EXPECT_FALSE(scanProcEntries(root / "missing").ok());
}

// The marker is on by default, so a case about an unmarked process has to pass false. Owner stays
// empty and StartTime stays -1, which means the entry is judged by its ancestry.
procEntry entry(int pid, int ppid, std::string cmdline, std::string exe = {}, bool marker = true) {
  procEntry e;
  e.PID = pid;
  e.PPID = ppid;
  e.Cmdline = std::move(cmdline);
  e.Exe = std::move(exe);
  e.AgentChild = marker;
  return e;
}

procEntry owned(int pid, int ppid, std::string cmdline, std::string owner) {
  // The program path comes from the first word: "pg_restore -j 2" gives "/usr/bin/pg_restore", and
  // a command line without a blank is taken whole. The text is copied and not moved, because the
  // other argument still reads it and argument order is unspecified.
  procEntry e = entry(pid, ppid, cmdline, "/usr/bin/" + cmdline.substr(0, cmdline.find(' ')));
  e.Owner = std::move(owner);
  return e;
}

procEntry started(procEntry e, long long start) {
  e.StartTime = start;
  return e;
}

// The stat line's start time, also behind a command name of blanks and
// parentheses; and the owner's entry of an environment file.
TEST(Orphans, StartTimeAndOwnerAreRead) {
  TempDir dir;
  const fs::path at = dir.path();
  // The state letter after the last parenthesis is field 3, so field 22 is the twentieth word from
  // there, 987654. Counting from the first parenthesis would land on another field.
  writeFile(at / "stat",
            "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200 18446744073709551615");
  EXPECT_EQ(platform::proc::read_stat(at / "stat").startTime, 987654);
  writeFile(at / "short", "4242 (a) S 1 4242");
  EXPECT_EQ(platform::proc::read_stat(at / "short").startTime, -1);
  EXPECT_GT(platform::proc::read_stat("/proc/self/stat").startTime, 0);
  // The explicit length keeps the embedded NULs: 4 bytes for "A=1", 23 for the marker and 27 for
  // the owner, each with its NUL, make 54.
  writeFile(at / "environ", std::string("A=1\0PELLOMAR_AGENT_CHILD=1\0PELLOMAR_AGENT_OWNER=12:34\0", 54));
  EXPECT_EQ(readAgentMarks(at / "environ").owner, "12:34");
  // The variable name must match up to the equals sign; a longer name with the same beginning is a
  // different variable.
  writeFile(at / "none", std::string("A=1\0PELLOMAR_AGENT_OWNERX=1\0", 28));
  EXPECT_EQ(readAgentMarks(at / "none").owner, "");
}

TEST(Orphans, AncestryOverFakeTrees) {
  // No table below holds an entry for this pid, so a child of this agent can be recognised only by
  // comparing the parent pid with it. A lookup alone would find the parent gone and answer
  // Undetermined.
  constexpr int self = 500;
  struct Case {
    const char* name;
    std::vector<procEntry> table;  // the first entry is classified
    Ancestry want;
  };
  const Case cases[] = {
      {"orphan", {entry(20, 1, "pg_receivewal")}, Ancestry::Orphaned},
      {"orphan through a shell",
       {entry(20, 21, "pg_receivewal"), entry(21, 1, "sh -c x", "/bin/sh", false)},
       Ancestry::Orphaned},
      {"child of this agent", {entry(20, self, "pg_receivewal")}, Ancestry::AgentOwned},
      {"child of another agent",
       {entry(20, 30, "pg_receivewal"), entry(30, 1, "/opt/x", "/usr/bin/pellomar-agent (deleted)", false)},
       Ancestry::AgentOwned},
      {"grandchild of an agent by its command line",
       {entry(20, 21, "pg_receivewal"), entry(21, 30, "sh", "/bin/sh", false),
        entry(30, 1, "/usr/local/bin/pellomar-cloud-agent --once", "/usr/local/bin/x", false)},
       Ancestry::AgentOwned},
      {"parent gone", {entry(20, 21, "mysqlbinlog")}, Ancestry::Undetermined},
      {"parent unknown", {entry(20, -1, "mysqlbinlog")}, Ancestry::Undetermined},
      {"loop",
       {entry(20, 21, "pg_receivewal"), entry(21, 22, "a", "/bin/a", false), entry(22, 21, "b", "/bin/b", false)},
       Ancestry::Undetermined},
  };
  for (const auto& c : cases) {
    // The map points into the case's own table, which stays unchanged while the map is in use.
    std::unordered_map<int, const procEntry*> byPID;
    for (const auto& e : c.table) byPID[e.PID] = &e;
    EXPECT_EQ(classifyAncestry(c.table.front(), byPID, self), c.want) << c.name;
  }

  // A chain longer than the walk may follow is left undetermined.
  std::vector<procEntry> chain;
  // From pid 1000 the walk would need 101 steps to reach PID 1, while chain[90] is pid 1090 and
  // needs 11. The first must give up and the second must succeed, which places the limit between
  // them.
  for (int pid = 1000; pid < 1100; ++pid) chain.push_back(entry(pid, pid + 1, "x", "/bin/x", false));
  chain.push_back(entry(1100, 1, "x", "/bin/x", false));
  // The pointers are taken only once the chain is complete, since adding to the vector could move
  // its entries.
  std::unordered_map<int, const procEntry*> byPID;
  for (const auto& e : chain) byPID[e.PID] = &e;
  EXPECT_EQ(classifyAncestry(chain.front(), byPID, self), Ancestry::Undetermined);
  EXPECT_EQ(classifyAncestry(chain[90], byPID, self), Ancestry::Orphaned);
}

// One table mixes leftovers with near misses, each differing from a leftover in one respect, so a
// dropped condition shows up as an extra pid in the result.
TEST(Orphans, OnlyMarkedOrphanedClientsAreCandidates) {
  constexpr int self = 500;
  const std::vector<procEntry> table = {
      entry(20, 1, "pg_receivewal -D /spool", "/usr/lib/postgresql/16/bin/pg_receivewal"),
      // By hand: no marker, no base-backup directory.
      entry(21, 1, "pg_basebackup -D /srv/copy", "/usr/bin/pg_basebackup", false),
      // No marker, but the base-backup directory names it ours.
      entry(22, 1, "pg_basebackup -D /tmp/pellomar-basebackup-123", "/usr/bin/pg_basebackup", false),
      // The program file was replaced since it started.
      entry(23, 1, "mariadb-binlog --read-from-remote-server", "/usr/bin/mariadb-binlog (deleted)"),
      // Unreadable exe: the first word of the command line names it.
      entry(24, 1, "mysqlbinlog --stop-never"),
      // Not a reapable program.
      entry(25, 1, "sleep 1000", "/usr/bin/sleep"),
      entry(26, 1, "pg_receivewalx", "/usr/bin/pg_receivewalx"),
      // Kept by its parent.
      entry(27, self, "pg_receivewal", "/usr/bin/pg_receivewal"),
      // In the agent's own group.
      entry(28, 1, "pg_receivewal", "/usr/bin/pg_receivewal"),
      // Itself an agent by its command line.
      entry(29, 1, "pg_receivewal --via pellomar-agent", "/usr/bin/pg_receivewal"),
      entry(1, 0, "pg_receivewal", "/usr/bin/pg_receivewal"),
      entry(self, 1, "pg_receivewal", "/usr/bin/pg_receivewal"),
      // Restoring clients a dead agent left: only with the marker, which
      // their forked workers inherit.
      entry(40, 1, "pg_restore --no-owner -j 4 -- /tmp/x.dump", "/usr/lib/postgresql/16/bin/pg_restore"),
      entry(41, 40, "pg_restore --no-owner -j 4 -- /tmp/x.dump", "/usr/lib/postgresql/16/bin/pg_restore"),
      entry(42, 1, "psql -X -v ON_ERROR_STOP=1", "/usr/bin/psql"),
      entry(43, 1, "mariadb --binary-mode", "/usr/bin/mariadb"),
      entry(44, 1, "mysql", "/usr/bin/mysql"),
      // By hand, even with a base-backup directory in its arguments.
      entry(45, 1, "psql -f /tmp/pellomar-basebackup-1/x.sql", "/usr/bin/psql", false),
      entry(46, 1, "pg_restore -d copy /srv/x.dump", "/usr/bin/pg_restore", false),
      // Still the agent's.
      entry(47, self, "pg_restore", "/usr/bin/pg_restore"),
      // Clients that name the process that started them: a leftover
      // exactly when no process of that pid and start time is there, even
      // when that process is no agent (a test playing one).
      owned(60, 700, "pg_basebackup -D /tmp/pellomar-basebackup-9", "700:123"),
      owned(61, 1, "pg_restore -j 2 -- /tmp/y.dump", "701:5"),
      owned(62, 1, "psql -X", "700:999"),
      owned(63, 1, "pg_receivewal -D /spool", "not an owner"),
      started(entry(700, 1, "plm_agent_tests --gtest_filter=X.*", "/build/tests/plm_agent_tests", false), 123),
  };
  // Pid 41 is reached through its parent 40, itself a leftover. Of those naming an owner, 60 stays
  // because 700 runs with start time 123; 61 goes because 701 is absent, and 62 because its owner
  // started at 999, so pid 700 now belongs to another process. An owner text that is no pid and
  // time, as for 63, spares the process even under PID 1.
  EXPECT_EQ(orphanBasebackupPIDs(table, self, {28}), (std::vector<int>{20, 22, 23, 24, 40, 41, 42, 43, 44, 61, 62}));
}

// An agent path is judged by its last component, so a directory named like the agent does not
// count, while a replaced file with ".new" and the "(deleted)" suffix still does. An entry with
// neither path nor command line names no tool.
TEST(Orphans, ToolAndAgentNames) {
  EXPECT_TRUE(isAgentExePath("/usr/bin/pellomar-agent"));
  EXPECT_TRUE(isAgentExePath("/usr/bin/pellomar-agent.new (deleted)"));
  EXPECT_FALSE(isAgentExePath("/usr/bin/pellomar-agent/x"));
  EXPECT_FALSE(isAgentExePath(""));
  EXPECT_FALSE(isReapableTool(entry(5, 1, "")));
  EXPECT_TRUE(isAgentCmdline("/opt/bin/pellomar-cloud-agent --once"));
  EXPECT_FALSE(isAgentCmdline("pg_receivewal -D /x"));
}

}  // namespace
}  // namespace pellomar::agent::children
