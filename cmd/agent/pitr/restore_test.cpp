// The rules of a point-in-time restore that need no server: target times,
// the postmaster's options through a real shell, the live-directory and
// traversal checks, safe unpacking of crafted archives, the downloads'
// retries against a loopback console, the sweep's locks and owners, and
// the claim outcomes that end before any work.
#include "cmd/agent/pitr/restore.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/restore_fetch.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "cmd/agent/pitr/restore_runner.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::agent::pitr {
namespace {

namespace fs = std::filesystem;
using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns an RFC 3339 text into a time point for the tests. A text that does not parse is recorded
// as a non-fatal failure and gives the default time point, since a function that returns a value
// cannot use the ASSERT macros; the calling test then runs on and fails under its own name as
// well.
TimePoint at(const char* text) {
  auto t = platform::text::parse_rfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : TimePoint();
}

// --- target times and options ------------------------------------------------

// The server keeps commit stamps to the microsecond, and so does the target:
// one cut to the second would stop before the commits of its own second.
TEST(RecoveryTarget, OffsetsNameTheSameInstantToTheMicrosecondAndBlanksAreRefused) {
  // An empty `server` marks a text that must be refused. The row with .0000019 holds 1900 ns and
  // must come out as .000001, cut and not rounded to .000002. The 1969 row lies half a second
  // before the epoch: its second must be found by rounding down (-1 s plus 500000 us), because
  // rounding toward zero would print 1970 with a negative fraction.
  const struct {
    const char* text;
    const char* server;  // empty: refused
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00+00"},
      {"2024-05-01T12:00:00+02:00", "2024-05-01 10:00:00+00"},
      {"2024-05-01T12:00:00.750+02:00", "2024-05-01 10:00:00.750000+00"},
      {"2024-05-01T10:00:00.999999Z", "2024-05-01 10:00:00.999999+00"},
      {"2024-05-01T10:00:00.0000019Z", "2024-05-01 10:00:00.000001+00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31 23:59:59.500000+00"},
      {"2024-05-01 10:00:00", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = parseRecoveryTargetTime(c.text);
    if (*c.server == '\0') {
      ASSERT_FALSE(t.ok()) << c.text;
      // Just the start of the message is fixed here, with the refused text quoted; what follows
      // the colon is the parser's own reason and may change.
      EXPECT_THAT(t.error().message(), ::testing::StartsWith(strf("invalid recovery_target_time %q: ", c.text)));
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    // Parsing and printing are checked as a pair: 12:00:00.750+02:00 has to lose its two hours in
    // the first step and keep its .750000 in the second.
    EXPECT_EQ(recoveryTargetText(*t), c.server) << c.text;
  }
}

// Fixes the order and quoting of the options as one literal, so that any change to a setting shows
// up here. The test below checks what that quoting means to a shell.
TEST(RecoveryOptions, GoldenStringWithAQuoteInAPath) {
  // The quote in it's forces the '\'' form once in data_directory. restore_command shows the
  // nested case: the segment path is quoted for the server's shell first, then the whole value is
  // quoted again for pg_ctl's shell, so both inner quotes appear as '\''.
  const std::string got = buildRecoveryOptions("/srv/it's/data", "/b/ppg-sock-1", "/s/pg_hba_trust.conf", "/s/wal",
                                               54321, at("2024-05-01T12:00:00.750+02:00"));
  EXPECT_EQ(got,
            "-c data_directory='/srv/it'\\''s/data' -c listen_addresses='' "
            "-c unix_socket_directories='/b/ppg-sock-1' -c hba_file='/s/pg_hba_trust.conf' -c port=54321 "
            "-c hot_standby=on -c logging_collector=off -c log_destination=stderr -c lc_messages=C "
            "-c archive_mode=off -c restore_command='cp '\\''/s/wal/%f'\\'' %p' "
            "-c recovery_target_time='2024-05-01 10:00:00.750000+00' -c recovery_target_action=promote");
  // This pins the length of the trust file's text, not its content; an edit to that text that
  // changes its size has to change this number and the one in the header.
  EXPECT_EQ(kTrustHBA.size(), 108u);
  // Without a target: the same settings, recovery runs through every
  // staged segment and then promotes.
  EXPECT_EQ(buildRecoveryOptions("/d", "/s", "/h", "/w", 5432, std::nullopt),
            "-c data_directory='/d' -c listen_addresses='' -c unix_socket_directories='/s' -c hba_file='/h' "
            "-c port=5432 -c hot_standby=on -c logging_collector=off -c log_destination=stderr -c lc_messages=C "
            "-c archive_mode=off -c restore_command='cp '\\''/w/%f'\\'' %p'");
}

// pg_ctl hands -o to a shell, and the server runs restore_command through
// one: both must see the words the options mean, whatever the paths hold.
TEST(RecoveryOptions, EveryOptionAndTheCopyCommandSurviveAShell) {
  // The WAL directories are made for real below this one, because the copy command taken from the
  // options is run at the end and must find its file.
  ScratchDir dir;
  const struct {
    const char* name;
    std::string walDir;
  } cases[] = {
      {"blank and quote", dir.path() + "/wal dir's"},
      {"percent and dollar", dir.path() + "/w%al$HOME"},
  };
  // Each case goes through two shells, as in a restore: the first splits the option string into
  // words, the second runs the restore_command found among them. A quoting error at either level
  // ends in a wrong word or a failed copy.
  for (const auto& c : cases) {
    fs::create_directories(c.walDir);
    const std::string seg = "000000010000000000000007";
    std::ofstream(c.walDir + "/" + seg) << "segment bytes";
    // The same awkward directory is used for the data directory, the socket directory, the trust
    // file and the WAL, so a path that is left unquoted in any of those four settings breaks the
    // split.
    const std::string opts = buildRecoveryOptions(c.walDir + "/data", c.walDir, c.walDir + "/hba", c.walDir, 5432,
                                                  at("2024-05-01T10:00:00Z"));
    platform::proc::Command words;
    // The loop prints each word on a line of its own, which makes the shell's view of the options
    // countable. $w stands in double quotes, so a blank inside a word does not split it a second
    // time.
    words.argv = {"sh", "-c", "for w in " + opts + "; do printf '%s\\n' \"$w\"; done"};
    auto listed = dbclient::runCaptured(Context::background(), words);
    ASSERT_TRUE(listed.status.ok()) << c.name << ": " << listed.err;
    std::vector<std::string> lines;
    std::istringstream in(listed.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 26u) << c.name << "\n" << listed.out;
    EXPECT_EQ(lines[1], "data_directory=" + c.walDir + "/data") << c.name;
    // The empty pair of quotes is gone after the shell, and an empty value remains, which is how
    // the server is told to open no TCP port.
    EXPECT_EQ(lines[3], "listen_addresses=") << c.name;
    ASSERT_TRUE(lines[21].starts_with("restore_command=")) << c.name;

    // The server's own substitution: %f the name, %p the target, %% a %.
    std::string command, tmpl = lines[21].substr(std::string("restore_command=").size());
    const std::string dest = dir.path() + "/restored";
    // Stands in for the server's substitution. For the second case the template holds /w%%al$HOME,
    // which becomes /w%al$HOME. Had the percent sign not been doubled, this loop would read %a as
    // a pair and yield /wal$HOME, a directory that does not exist, and the copy would fail.
    for (size_t i = 0; i < tmpl.size(); ++i) {
      // A percent sign at the very end has no partner and is copied as it is, so the index never
      // runs past the template.
      if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
        const char n = tmpl[++i];
        command += n == 'f' ? seg : n == 'p' ? dest : std::string(1, n);
      } else {
        command += tmpl[i];
      }
    }
    platform::proc::Command cp;
    // The second shell. $HOME in the directory name must reach cp as those five characters, which
    // the single quotes left after the first shell see to.
    cp.argv = {"sh", "-c", command};
    auto copied = dbclient::runCaptured(Context::background(), cp);
    ASSERT_TRUE(copied.status.ok()) << c.name << ": " << command << ": " << copied.err;
    std::ifstream got(dest);
    std::string text((std::istreambuf_iterator<char>(got)), {});
    EXPECT_EQ(text, "segment bytes") << c.name;
    // The next case copies to the same name; without the removal a copy that did nothing could
    // pass on this case's file.
    fs::remove(dest);
  }
}

// --- directories ---------------------------------------------------------------

TEST(LivePGDATA, EqualNestedAndContainingAreRefusedSiblingsAreNot) {
  // An empty `error` means the pair is accepted. Paths are compared after being normalised, and
  // messages show the normalised form: /srv/pg/ is reported as /srv/pg. The comparison goes by
  // whole path components, so /srv/pg-restore is a sibling although /srv/pg is a prefix of its
  // text, and /srv/pg/../pg-restore is the same sibling.
  const struct {
    const char* target;
    const char* live;
    const char* error;  // empty: accepted
  } cases[] = {
      {"/srv/pg", "/srv/pg", "restore target /srv/pg IS the live cluster data_directory — refusing"},
      {"/srv/pg/", "/srv/./pg", "restore target /srv/pg IS the live cluster data_directory — refusing"},
      {"/srv/pg/restore", "/srv/pg",
       "restore target /srv/pg/restore is nested inside the live data_directory /srv/pg — refusing"},
      {"/srv", "/srv/pg", "restore target /srv contains the live data_directory /srv/pg — refusing"},
      {"/srv/pg-restore", "/srv/pg", ""},
      {"/srv/pg/../pg-restore", "/srv/pg", ""},
  };
  for (const auto& c : cases) {
    Status st = assertNotLivePGDATA(c.target, c.live);
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << c.target << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.target;
      // The complete message is compared, because the three refusals (equal, nested, containing)
      // differ in wording alone and each must name the right relation.
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(DropTraversal, EveryAncestorMustBeSearchableByTheDropUser) {
  // The cases give the directory to other users and groups, which chown allows only to root.
  if (::geteuid() != 0) GTEST_SKIP() << "owners of a fake tree can be set only as root";
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0711);
  // The check under test walks up through the real directories above the scratch directory too.
  // One of them without search permission for others would make the accepting cases fail for a
  // reason outside the table, so it is caught here by name. The walk stops at the root, whose
  // parent is itself.
  for (fs::path p = dir.path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ASSERT_TRUE(st.st_mode & S_IXOTH) << p << " must be passable for this test";
  }
  // The user and group ids differ on purpose: a check that mixed the two up would then give a
  // wrong answer in the group or the owner case.
  constexpr uid_t kUID = 64123;
  constexpr gid_t kGID = 64124;
  // `mid` is the one ancestor whose mode and owner change from case to case; the data directory
  // lies directly below it.
  const std::string mid = dir.path() + "/mid";
  const std::string pgdata = mid + "/pellomar-pitr-restore-x";
  fs::create_directories(pgdata);
  // What counts is the search bit of the class the drop user falls into: the owner bit if the uid
  // matches, else the group bit if the gid matches, else the bit for others. So 0710 passes with
  // the drop group and fails with group 0, and 0600 fails even for the owner, who has read and
  // write but no search.
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool ok;
  } cases[] = {
      {"root 0700", 0700, 0, 0, false},
      {"root 0711", 0711, 0, 0, true},
      {"group x for the drop group", 0710, 0, kGID, true},
      {"group x for another group", 0710, 0, 0, false},
      {"owner x for the drop user", 0700, kUID, 0, true},
      {"owner without x", 0600, kUID, 0, false},
  };
  for (const auto& c : cases) {
    // Owner and mode are both set anew in each case, so nothing carries over from the row before.
    ASSERT_EQ(::chown(mid.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(mid.c_str(), c.mode), 0);
    Status st = preflightDropTraversal(kUID, kGID, pgdata);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    // A check that wrongly passed was already recorded by the line above and has no error to read,
    // so the message is looked at just when there is one.
    if (!c.ok && !st.ok()) {
      char mode[16];
      // Four octal digits with leading zeros, the form the message uses: 0700 prints as 0700 and
      // not as 700.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_THAT(
          st.error().message(),
          HasSubstr(strf("pitr restore: %s (mode %s, uid %d gid %d) is not traversable by the "
                         "throwaway-postgres user (uid %d)",
                         mid, mode, static_cast<int>(c.owner), static_cast<int>(c.group), static_cast<int>(kUID))))
          << c.name;
      EXPECT_THAT(st.error().message(), Not(HasSubstr("%!"))) << c.name;
    }
  }
  ::chmod(mid.c_str(), 0700);
}

TEST(RestoreBase, OnlyARealDirectoryOfTheAgentIsUsed) {
  ScratchDir dir;
  const std::string made = dir.path() + "/var/pitr-restore";
  // Two levels are missing at this point, var and pitr-restore below it, so the call has to create
  // both and give both a mode that other users can pass through.
  ASSERT_TRUE(ensureRestoreBase(made, 0711, true).ok());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0711 and not just contain it.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::stat((dir.path() + "/var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u) << "the parent is made passable too";

  fs::create_directories(dir.path() + "/elsewhere");
  // The link's target is a genuine directory of the agent's own. A check that followed the link
  // would therefore accept it; the refusal proves that the entry itself is examined.
  const std::string planted = dir.path() + "/planted";
  fs::create_directory_symlink(dir.path() + "/elsewhere", planted);
  Status st2 = ensureRestoreBase(planted, 0711, false);
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(), strf("pitr restore base %s is not a directory owned by uid %d — refusing", planted,
                                        static_cast<int>(::geteuid())));

  auto a = link::testing::testAgent("http://127.0.0.1:1");
  // The blank puts the path outside the allowed characters. This refusal comes from the configured
  // text alone, ahead of any work on the file system, which the last check of this test confirms.
  a->cfg.PITRRestoreDir = dir.path() + "/bad dir";
  auto b = pitrRestoreBase(*a);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            strf("pitr-restore-dir %q holds characters outside [A-Za-z0-9/._-]", dir.path() + "/bad dir"));
  EXPECT_FALSE(fs::exists(dir.path() + "/bad dir"));
}

TEST(FreshPGDATA, AnExistingEntryIsNeverReused) {
  ScratchDir dir;
  // With PGHOST on a directory that does not exist, no live cluster can be asked for its data
  // directory, so the outcome does not depend on a PostgreSQL that happens to run on the test
  // machine. Preparation goes on without that answer.
  auto a = road::testing::roadAgent("http://127.0.0.1:1", road::testing::processEnvWith("PGHOST", "/nonexistent"));
  const std::string fresh = dir.path() + "/pellomar-pitr-restore-a";
  ASSERT_TRUE(prepareFreshPGDATA(*a, Context::background(), fresh, false, std::nullopt).ok());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The server refuses a data directory that other users may enter, and the directory is private
  // from its creation on.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The same call again: the directory made a moment ago is now an existing entry, and its being
  // empty and the agent's own does not help without the allowance.
  Status again = prepareFreshPGDATA(*a, Context::background(), fresh, false, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            strf("restore target %s already exists — refusing to overwrite (allow_existing_pgdata=false)", fresh));
  EXPECT_TRUE(prepareFreshPGDATA(*a, Context::background(), fresh, true, std::nullopt).ok())
      << "the agent's own directory may be reused when the claim allows it";
  const std::string link = dir.path() + "/pellomar-pitr-restore-b";
  // The link leads to a directory that was accepted for reuse just above, so what is refused here
  // is the link and nothing about its target.
  fs::create_directory_symlink(fresh, link);
  Status linked = prepareFreshPGDATA(*a, Context::background(), link, true, std::nullopt);
  ASSERT_FALSE(linked.ok()) << "a link is never a reusable directory";
  EXPECT_THAT(linked.error().message(),
              HasSubstr("already exists — refusing to overwrite (allow_existing_pgdata=true)"));
}

// --- unpacking -----------------------------------------------------------------

// One ustar header block (and the data blocks) for a crafted entry.
std::string tarEntry(const std::string& name, char type, const std::string& data = "",
                     const std::string& linkname = "") {
  // The header starts as 512 zero bytes, so fields that are not set, and the last byte of each
  // numeric field, are already NUL.
  std::string h(512, '\0');
  // Overwrites bytes in place; the header keeps its 512 bytes as long as the value fits its field.
  auto put = [&](size_t off, size_t len, const std::string& v) { h.replace(off, std::min(len, v.size()), v); };
  // Writes len-1 octal digits with leading zeros and leaves the field's last byte as its NUL end.
  // The mode 0640 in its field of 8 becomes 0000640, and a size of 4 in its field of 12 becomes
  // 00000000004.
  auto octal = [&](size_t off, size_t len, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    put(off, len - 1, buf);
  };
  put(0, 100, name);
  octal(100, 8, 0640);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, data.size());
  octal(136, 12, 0);
  // The cases below pass '0' for a file, '1' for a hard link, '2' for a symbolic link, '3' for a
  // device, '5' for a directory and '6' for a fifo.
  h[156] = type;
  put(157, 100, linkname);
  // The length is given explicitly because the magic includes its NUL; built from the bare literal
  // the string would end before it.
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  // The checksum is defined over the header with its own eight bytes taken as blanks, so they are
  // filled in first, and every other field has to be in place by now.
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  // The bytes are added as unsigned values; with a signed char a byte of 0x80 or more would be
  // subtracted and the sum would not match.
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  // Six digits and a NUL replace seven of the eight blanks; the eighth blank stays, which gives
  // the field its usual ending.
  h.replace(148, 7, std::string(buf, 6) + '\0');
  std::string out = h + data;
  // Fills the last data block with zeros. For 4 bytes of data that is 508; the outer remainder
  // makes it 0 and not 512 when the data is empty or ends on a block boundary.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// Joins ready-made entries into an archive and closes it with the two zero blocks that mark its
// end. The path comes back so that a call can stand where the path is needed.
std::string writeTar(const std::string& path, const std::vector<std::string>& entries) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& e : entries) out << e;
  out << std::string(1024, '\0');
  return path;
}

TEST(ExtractTar, OnlyFilesAndDirectoriesInsideTheDestination) {
  ScratchDir dir;
  // Two kinds of bad entry are told apart. A name that leaves the destination fails the whole
  // archive, even when it does so from inside, as base/../../x does. Links, fifos and devices are
  // passed over, and the archive still unpacks with success.
  const struct {
    const char* name;
    std::vector<std::string> entries;
    const char* error;       // empty: unpacks
    const char* created;     // a path below the destination that must exist
    const char* notCreated;  // one that must not
  } cases[] = {
      {"parent escape",
       {tarEntry("../../etc/passwd", '0', "x")},
       "tar entry escapes destination: \"../../etc/passwd\"",
       "",
       ""},
      {"absolute", {tarEntry("/etc/passwd", '0', "x")}, "tar entry escapes destination: \"/etc/passwd\"", "", ""},
      {"inner escape", {tarEntry("base/../../x", '0', "x")}, "tar entry escapes destination: \"base/../../x\"", "", ""},
      {"dot prefix", {tarEntry("./base/1/1259", '0', "heap")}, "", "base/1/1259", ""},
      {"symbolic link", {tarEntry("pg_tblspc/16384", '2', "", "/etc")}, "", "", "pg_tblspc/16384"},
      {"link then file through it",
       {tarEntry("evil", '2', "", "/tmp"), tarEntry("evil/owned", '0', "x")},
       "",
       "evil/owned",
       ""},
      {"hard link", {tarEntry("a", '0', "x"), tarEntry("b", '1', "", "a")}, "", "a", "b"},
      {"fifo", {tarEntry("fifo", '6')}, "", "", "fifo"},
      {"device", {tarEntry("dev", '3')}, "", "", "dev"},
      {"directory", {tarEntry("global/", '5')}, "", "global", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case has a destination and an archive of its own, numbered from 1 in the order of the
    // table, so leftovers of one case cannot satisfy another.
    const std::string dest = dir.path() + "/d" + std::to_string(++n);
    fs::create_directories(dest);
    const std::string tar = writeTar(dir.path() + "/t" + std::to_string(n) + ".tar", c.entries);
    Status st = extractTar(tar, dest);
    if (*c.error != '\0') {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    }
    // The link is skipped, so a later entry below its name lands in a
    // real directory of the destination.
    EXPECT_FALSE(fs::is_symlink(dest + "/evil")) << c.name;
    if (*c.created != '\0') {
      EXPECT_TRUE(fs::exists(dest + "/" + c.created)) << c.name;
    }
    if (*c.notCreated != '\0') {
      std::error_code ec;
      // symlink_status looks at the entry itself. A plain exists() would follow a link and report
      // one with a missing target as absent, hiding just what this check is for.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/" + c.notCreated, ec))) << c.name;
    }
  }
  // d4 belongs to the fourth case, "dot prefix"; a row inserted above it has to change this
  // number. The file is read to show that the content arrives and not just the name.
  std::ifstream heap(dir.path() + "/d4/base/1/1259");
  std::string text((std::istreambuf_iterator<char>(heap)), {});
  EXPECT_EQ(text, "heap");
}

// Uses the real tar program to write a sparse file, since the hand-made headers above have no form
// for one, and checks size, disk use and content after unpacking.
TEST(ExtractTar, ASparseEntryStaysSparse) {
  ScratchDir dir;
  const std::string src = dir.path() + "/src";
  fs::create_directories(src);
  { std::ofstream(src + "/big") << "head"; }
  // The file has four real bytes and a hole up to 9 GiB (9663676416 bytes). That is more than the
  // 8 GiB which eleven octal digits in a plain header can express, so the true size has to come
  // from the extended records.
  ASSERT_EQ(::truncate((src + "/big").c_str(), int64_t{9} << 30), 0);
  platform::proc::Command tar;
  tar.argv = {"tar", "--sparse", "--format=pax", "-C", src, "-cf", dir.path() + "/sparse.tar", "big"};
  auto made = dbclient::runCaptured(Context::background(), tar);
  ASSERT_TRUE(made.status.ok()) << made.err;
  fs::remove(src + "/big");
  const std::string dest = dir.path() + "/out";
  fs::create_directories(dest);
  ASSERT_TRUE(extractTar(dir.path() + "/sparse.tar", dest).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/big").c_str(), &st), 0);
  // The logical size must be restored in full, hole included, although the archive stores a few
  // blocks.
  EXPECT_EQ(st.st_size, int64_t{9} << 30);
  // st_blocks counts units of 512 bytes whatever the file system's block size is. A limit of 64
  // MiB leaves ample room for metadata and is far below the 9 GiB that a copy with written zeros
  // would take.
  EXPECT_LT(st.st_blocks * 512, int64_t{64} << 20) << "holes are not written out";
  std::ifstream in(dest + "/big");
  std::string head(4, '\0');
  // The data must still sit at offset 0, which shows that the map of holes was applied and not
  // unpacked as content.
  in.read(head.data(), 4);
  EXPECT_EQ(head, "head");
}

TEST(ExtractBasebackup, TheOuterArchiveIsCheckedBeforeAnythingIsUnpacked) {
  ScratchDir dir;
  // The archives are nested: base.tar and pg_wal.tar are written as files here and then packed
  // whole, as entries, into the outer archives of the cases.
  const std::string base = dir.path() + "/base.tar";
  writeTar(base, {tarEntry("PG_VERSION", '0', "15\n"), tarEntry("global/pg_control", '0', "ctl")});
  const std::string wal = dir.path() + "/pg_wal.tar";
  writeTar(wal, {tarEntry("000000010000000000000002", '0', "seg")});
  // Reads a file whole and in binary mode, for use both as the data of an outer entry and for
  // comparing results.
  auto readAll = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // pg_wal.tar may be missing, base.tar may not. Any further numbered tar counts as a tablespace
  // and is refused, and the message lists all of them, not just the first.
  const struct {
    const char* name;
    std::vector<std::string> entries;
    const char* error;
  } cases[] = {
      {"whole",
       {tarEntry("backup_manifest", '0', "{}"), tarEntry("base.tar", '0', readAll(base)),
        tarEntry("pg_wal.tar", '0', readAll(wal))},
       ""},
      {"without pg_wal.tar", {tarEntry("base.tar", '0', readAll(base))}, ""},
      {"without base.tar", {tarEntry("pg_wal.tar", '0', readAll(wal))}, "basebackup archive is missing base.tar"},
      {"tablespaces",
       {tarEntry("base.tar", '0', readAll(base)), tarEntry("16384.tar", '0', readAll(wal)),
        tarEntry("16390.tar", '0', readAll(wal))},
       "basebackup archive holds tablespace archives (16384.tar, 16390.tar) — restore of clusters with tablespaces is "
       "not supported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string outer = writeTar(dir.path() + "/outer" + std::to_string(++n) + ".tar", c.entries);
    const std::string data = dir.path() + "/data" + std::to_string(n);
    fs::create_directories(data);
    Status st = extractBasebackupArchive(outer, data);
    // Checked ahead of the split into failing and succeeding cases, because the directory for the
    // inner archives must go on both paths.
    EXPECT_FALSE(fs::exists(outer + ".d")) << c.name << ": the outer directory goes in every case";
    if (*c.error != '\0') {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // In the tablespace case base.tar is present and would unpack well, so an empty data
      // directory shows that the list of inner archives is judged before the first one is opened.
      EXPECT_TRUE(fs::is_empty(data)) << c.name << ": nothing unpacked";
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    EXPECT_EQ(readAll(data + "/PG_VERSION"), "15\n") << c.name;
    // This holds for the case without pg_wal.tar as well: the directory is made even when nothing
    // goes into it.
    EXPECT_TRUE(fs::is_directory(data + "/pg_wal")) << c.name;
    // The base.tar built above has none of these three files, so their presence means that
    // extraction created them. Clusters that keep their configuration outside the data directory
    // give such archives, and the server would not start without the files.
    for (const char* f : {"postgresql.conf", "pg_hba.conf", "pg_ident.conf"}) {
      EXPECT_TRUE(fs::exists(data + "/" + f)) << c.name << ": " << f;
    }
    struct stat st2 {};
    ::stat(data.c_str(), &st2);
    // The directory was made above with the process's default mode, so 0700 can come only from the
    // extraction.
    EXPECT_EQ(st2.st_mode & 07777, 0700u) << c.name;
  }
  // data1 is the case "whole" and data2 the one without pg_wal.tar; both numbers follow the order
  // of the table.
  EXPECT_EQ(readAll(dir.path() + "/data1/pg_wal/000000010000000000000002"), "seg");
  EXPECT_EQ(readAll(dir.path() + "/data1/backup_manifest"), "{}");
  EXPECT_TRUE(fs::is_empty(dir.path() + "/data2/pg_wal"));
}

// --- small rules ---------------------------------------------------------------

TEST(SanitizeJobID, SafeBytesOnlyAtMostSixtyFour) {
  // A job id becomes part of directory names, so its length has to be bounded as well as its
  // characters.
  const std::string hundred(100, 'a');
  // Replacement goes by character where the bytes are valid UTF-8 and by byte where they are not:
  // the three bytes of the last row give one underscore, the two stray bytes before b give two.
  // Dots and slashes are replaced too, so "é/../x" yields five underscores and no "..".
  // Surrounding blanks are cut off, and an id with nothing left becomes "job".
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "job"},
      {"   ", "job"},
      {"a/b c", "a_b_c"},
      {" 9f0e-4b_x ", "9f0e-4b_x"},
      {hundred, std::string(64, 'a')},
      {"a\xff\xfe"
       "b",
       "a__b"},
      {"é/../x", "_____x"},
      {"\xe2\x82\xac", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeJobID(c.in), c.out) << c.in;
}

TEST(VersionParsers, MajorsFromFilesAndProgramOutput) {
  // One nameless struct serves both tables: bare version texts as they stand in a data directory,
  // and whole lines printed by the server program. For 9.6.24 the major is 9. A pre-release such
  // as 17beta1 is refused as a whole and not read as 17.
  const struct {
    const char* text;
    int major;  // 0: refused
  } majors[] = {{"16.2", 16}, {"9.6.24", 9}, {"15", 15}, {" 17 ", 17}, {"17beta1", 0}, {"", 0}},
    outputs[] = {{"postgres (PostgreSQL) 15.5 (Debian 15.5-0+deb12u1)", 15},
                 {"postgres (PostgreSQL) 16.4\n", 16},
                 {"  ", 0},
                 {"postgres (PostgreSQL) beta", 0}};
  for (const auto& c : majors) {
    // A failed parse is mapped to 0, the table's mark for a refusal, so one comparison covers both
    // outcomes; no accepted row has the major 0.
    auto m = dbclient::parsePGMajor(c.text);
    EXPECT_EQ(m.ok() ? *m : 0, c.major) << c.text;
  }
  // The version is not the last word of the line: the Debian row has a package version after it,
  // and a trailing line end must not matter either.
  for (const auto& c : outputs) {
    auto m = parsePGVersionOutput(c.text);
    EXPECT_EQ(m.ok() ? *m : 0, c.major) << c.text;
  }
  EXPECT_EQ(parsePGVersionOutput("").error().message(), "empty postgres --version output");
}

TEST(ThrowawayData, TheAssertionLine) {
  // The query answers with one line, a boolean and a count with a bar between them. Both the short
  // and the long spelling of true are accepted. In the refused rows `tables` and `rows` are
  // placeholders and are not compared.
  const struct {
    const char* out;
    int64_t tables;
    bool rows;
    const char* error;
  } cases[] = {
      {"t|12\n", 12, true, ""},
      {"f|0", 0, false, ""},
      {"true|3\n", 3, true, ""},
      {"12", 0, false, "unexpected throwaway data assertion output: \"12\""},
      {"t|x", 0, false, "parse throwaway table count \"x\": "},
  };
  for (const auto& c : cases) {
    auto got = parseThrowawayDataAssertion(c.out);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok()) << c.out;
      // Compared by its start because the last row ends with the number parser's own reason.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error)) << c.out;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.out << ": " << got.error().message();
    EXPECT_EQ(got->tableCount, c.tables) << c.out;
    EXPECT_EQ(got->anyRows, c.rows) << c.out;
  }
}

TEST(HumanBytes, BinaryUnitsUpToTiB) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB,
  // and 1023.999 is then shown as 1024.0 KiB. TiB is the largest unit, so 2^60 bytes are divided
  // by 2^40 and shown as 1048576.0 TiB.
  const struct {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {uint64_t{1} << 40, "1.0 TiB"},
      {uint64_t{1} << 60, "1048576.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
}

TEST(RecoveryReachedTarget, OnlyAStopAtTheTargetCounts) {
  // A stop before or after a commit or an abort, or at a restore point, is a stop at the target;
  // letter case does not matter. A stop after reaching consistency starts with the same words and
  // must not count, so matching on "recovery stopping after" alone would be too wide. Redo that
  // ran out of WAL is no stop at a target either.
  const struct {
    const char* log;
    bool reached;
  } cases[] = {
      {"LOG:  recovery stopping before commit of transaction 743, time 2024-05-01", true},
      {"LOG:  recovery stopping after commit of transaction 743", true},
      {"LOG:  recovery stopping before abort of transaction 9", true},
      {"LOG:  recovery stopping after abort of transaction 9", true},
      {"LOG:  recovery stopping at restore point \"x\"", true},
      {"LOG:  Reached Recovery Target", true},
      {"LOG:  recovery stopping after reaching consistency", false},
      {"LOG:  redo done at 0/3000148\nLOG:  database system is ready", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveryReachedTarget(c.log), c.reached) << c.log;
}

// A replay without a target proves that it ran to the end of the archive
// only when the last staged segment was restored and redo ended after it.
TEST(RecoveryReplayedArchive, TheLastSegmentRestoredThenRedoDone) {
  // The name of the last staged segment, as staging would report it; the log must show this one
  // restored and not merely some segment.
  const std::string last = "000000010000000000000005";
  // The third case has both lines but in the wrong order, the fourth lacks the end of redo.
  // Together they show that neither line is enough alone and that their order counts.
  const struct {
    std::string log;
    bool replayed;
  } cases[] = {
      {"LOG:  restored log file \"000000010000000000000004\" from archive\n"
       "LOG:  restored log file \"000000010000000000000005\" from archive\n"
       "LOG:  redo done at 0/5000148 system usage: CPU: user: 0.00 s\nLOG:  archive recovery complete",
       true},
      {"LOG:  restored log file \"000000010000000000000004\" from archive\n"
       "LOG:  redo done at 0/4000148\n",
       false},
      {"LOG:  redo done at 0/3000148\n"
       "LOG:  restored log file \"000000010000000000000005\" from archive\n",
       false},
      {"LOG:  restored log file \"000000010000000000000005\" from archive\n"
       "FATAL:  invalid record length at 0/5000148",
       false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveryReplayedArchive(c.log, last), c.replayed) << c.log;
  // Uses the log of the case that passes, so the empty segment name is the one thing that can make
  // the answer false.
  EXPECT_FALSE(recoveryReplayedArchive(cases[0].log, "")) << "nothing staged proves nothing";
}

TEST(FetchErrors, OnlyCancelAndDeadlineAreFinal) {
  // A context that is already cancelled supplies a genuine cancel error, which the first case
  // wraps under a prefix as the download code would.
  auto [done, cancel] = Context::background().with_cancel();
  cancel.cancel();
  // Both final errors are wrapped, so the decision has to look through the chain and not at the
  // outer text. Everything else counts as worth another try, a bad header or a full disk included.
  const struct {
    const char* name;
    Error err;
    bool retry;
  } cases[] = {
      {"cancel", errorf("download basebackup: %w", done.err().error()), false},
      {"deadline", errorf("stream download: %w", Error::wrap("x", Error("y"), base::ErrDeadlineExceeded)), false},
      {"http status", Error("download basebackup: HTTP 503"), true},
      {"decrypt", Error("decrypt artifact: new decrypt reader: bad header"), true},
      {"file", Error("create encrypted temp: open /x: No space left on device"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableFetchError(c.err), c.retry) << c.name;
}

TEST(RestoreJobLimit, BetweenOneAndSixHours) {
  // Zero means that no backup timeout is set and gives 4 hours; it is not raised to the lower
  // bound like 10 minutes, which become 1 hour. 6 hours are kept as they are, and 8 hours are cut
  // to 6.
  const struct {
    Duration timeout, limit;
  } cases[] = {
      {Duration::zero(), base::kHour * 4},
      {base::kMinute * 10, base::kHour},
      {base::kHour * 6, base::kHour * 6},
      {base::kHour * 8, base::kHour * 6},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case, with the one field that matters set.
    link::Config cfg;
    cfg.BackupTimeout = c.timeout;
    EXPECT_EQ(restoreJobLimit(cfg), c.limit);
  }
}

TEST(EphemeralPort, ALoopbackPortThatCanBeBound) {
  const int port = pickEphemeralPort();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

// --- downloads -------------------------------------------------------------------

class FetchTest : public ::testing::Test {
 protected:
  // Builds an agent for a console address whose queue of unsent reports lies in this test's
  // scratch directory. Without the setting a report that cannot be delivered could land in the
  // queue directory of the machine the tests run on.
  std::unique_ptr<link::AgentClient> agentFor(const std::string& url) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    env.entries.insert(env.entries.begin(), "PELLOMAR_COMPLETION_QUEUE_DIR=" + dir_.path() + "/queue");
    return road::testing::roadAgent(url, std::move(env));
  }
  // `plain` as the agent's encrypted stream.
  std::string encrypted(const std::string& plain) {
    // Encrypting needs no console, so the address is a closed port. The stream is made by the same
    // code that writes backups, which keeps the download tests in step with its format.
    auto a = agentFor("http://127.0.0.1:1");
    // The names plain and enc are fixed, so each call overwrites the files of the one before; the
    // result is returned as bytes and does not depend on them later.
    const std::string p = dir_.write("plain", plain);
    auto n = road::encryptToTemp(*a, p, dir_.path() + "/enc");
    EXPECT_TRUE(n.ok());
    std::ifstream in(dir_.path() + "/enc", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Gives the file's bytes, or an empty string when it cannot be opened. A missing file thus looks
  // like an empty one, and tests that care about the difference ask fs::exists.
  std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Holds the encrypted inputs, the downloads and the report queue of one test; the restore tests
  // further down put their base directory here as well.
  ScratchDir dir_;
};

TEST_F(FetchTest, ThreeUnavailableAnswersThenTheArtifact) {
  const std::string enc = encrypted("segment plaintext");
  // The console gives its answers in this order and repeats the last one for any request beyond
  // the list, which later tests with a single answer rely on.
  ScriptedConsole console({{503, "busy"}, {503, "busy"}, {503, "busy"}, {200, enc}});
  auto a = agentFor(console.url());
  // A clock that notes each requested wait and returns at once, so the back-off can be checked
  // without spending its 17 seconds.
  link::testing::InstantClock clock(at("2024-05-01T10:00:00Z"));
  base::testing::LogCapture logs;
  const std::string dest = dir_.path() + "/seg";
  Status st = downloadAndDecrypt(*a, Context::background(), "/api/v1/agent/pitr/wal/x", dest, clock);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(read(dest), "segment plaintext");
  EXPECT_FALSE(fs::exists(dest + ".enc"));
  EXPECT_EQ(console.count(), 4u);
  // Four attempts have three waits between them. The success of the fourth ends the loop, so no
  // further wait is asked for.
  EXPECT_EQ(clock.sleeps, (std::vector<Duration>{base::seconds(2), base::seconds(5), base::seconds(10)}));
  // Each wait is announced with its length and the number of the attempt that failed: 1/4 with 2s,
  // 2/4 with 5s, 3/4 with 10s.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(road::testing::logged(
        logs, strf("fetch WAL segment: retryable error (download basebackup: HTTP 503); retrying after %s (attempt "
                   "%d/4)",
                   n == 1   ? "2s"
                   : n == 2 ? "5s"
                            : "10s",
                   n)));
  }
  // A path on the console is fetched with the agent's key; the presigned test below checks that
  // other hosts do not get it.
  EXPECT_EQ(console.received()[0].headers.get("X-API-Key"), "install-key");
}

// The download is decrypted as it arrives: a body larger than the buffer
// between the two comes out whole, and one whose end was changed fails
// the authentication and leaves no file behind.
TEST_F(FetchTest, ABodyIsDecryptedAsItArrivesAndABadOneLeavesNothing) {
  std::string plain(size_t{9} << 20, '\0');
  // The pattern repeats every 253 bytes, which does not divide a power of two. Buffers that were
  // swapped, dropped or doubled would therefore not line up by chance, as they could with a
  // constant or a period of 256.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 % 253);
  const std::string enc = encrypted(plain);
  std::string bad = enc;
  // One flipped bit close to the end: by the time it can be noticed, nearly the whole plaintext
  // has been produced, which is the hardest moment to leave no file behind.
  bad[bad.size() - 5] ^= 1;
  ScriptedConsole console({{200, enc}, {200, bad}});
  auto a = agentFor(console.url());
  link::testing::InstantClock clock(at("2024-05-01T10:00:00Z"));
  base::testing::LogCapture logs;
  const std::string dest = dir_.path() + "/whole";
  Status st = downloadAndDecrypt(*a, Context::background(), "/x", dest, clock);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 9 MiB twice.
  EXPECT_TRUE(read(dest) == plain);
  EXPECT_FALSE(fs::exists(dest + ".enc")) << "the encrypted bytes never touch the disk";

  const std::string broken = dir_.path() + "/broken";
  // A failed decryption counts as retryable, so the damaged answer, being the last in the script,
  // is served for the further attempts too; the instant clock keeps that quick. What comes back is
  // the error of the last attempt.
  Status failed = downloadAndDecrypt(*a, Context::background(), "/x", broken, clock);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("decrypt artifact: ")) << failed.error().message();
  EXPECT_FALSE(fs::exists(broken)) << "no partial plaintext stays";
}

TEST_F(FetchTest, FourFailuresEndItAndACancelDuringAWaitEndsItAtOnce) {
  ScriptedConsole console({{503, "busy"}});
  auto a = agentFor(console.url());
  link::testing::InstantClock clock(at("2024-05-01T10:00:00Z"));
  Status st = downloadAndDecrypt(*a, Context::background(), "/x", dir_.path() + "/a", clock);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "download basebackup: HTTP 503");
  // The first attempt and three retries; the single scripted answer was given each time.
  EXPECT_EQ(console.count(), 4u);

  auto [ctx, cancel] = Context::background().with_cancel();
  link::testing::InstantClock cancelling(at("2024-05-01T10:00:00Z"));
  // The cancel comes at the moment the loop asks for its first wait, so the context is live during
  // the attempt and dead right after it.
  cancelling.cancelOnSleep = cancel;
  Status ended = downloadAndDecrypt(*a, ctx, "/x", dir_.path() + "/b", cancelling);
  ASSERT_FALSE(ended.ok());
  // The cause must be recognisable as a cancel and not be replaced by the HTTP 503 that led to the
  // wait.
  EXPECT_TRUE(is(ended.error(), base::ErrCanceled)) << ended.error().message();
  // Four requests came from the first half of this test, so a count of five leaves exactly one for
  // the cancelled download.
  EXPECT_EQ(console.count(), 5u) << "no attempt after the cancel";
  EXPECT_FALSE(fs::exists(dir_.path() + "/b.enc"));
}

TEST_F(FetchTest, ARedirectIsRefusedAndNotFollowed) {
  // A second server that serves as the redirect's destination; its request count is what shows
  // whether the redirect was followed.
  ScriptedConsole target({{200, "elsewhere"}});
  ScriptedConsole console({{302, "", {{"Location", target.url() + "/steal"}}}});
  auto a = agentFor(console.url());
  link::testing::InstantClock clock(at("2024-05-01T10:00:00Z"));
  Status st = downloadAndDecrypt(*a, Context::background(), "/x", dir_.path() + "/r", clock);
  ASSERT_FALSE(st.ok());
  // The status is reported together with the refusal, so a redirecting proxy in front of the
  // console can be told from an ordinary HTTP failure.
  EXPECT_EQ(st.error().message(), "download basebackup: HTTP 302: redirect refused");
  EXPECT_EQ(target.count(), 0u);
}

TEST_F(FetchTest, APresignedURLNeverShowsItsSignature) {
  // A closed port: the transport fails at once.
  const std::string url = "http://127.0.0.1:1/bucket/base.tar?X-Amz-Signature=s3cr3t";
  // The agent's own address is a closed port as well; the call below takes the full URL and does
  // not go through the console.
  auto a = agentFor("http://127.0.0.1:1");
  base::testing::LogCapture logs;
  Status st = streamAndDecrypt(*a, Context::background(), url, dir_.path() + "/p");
  ASSERT_FALSE(st.ok());
  // The prefix marks the presigned path, which differs from that of a download from the console.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("download basebackup (presigned direct-S3): "));
  EXPECT_THAT(st.error().message(), HasSubstr("<redacted>"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("s3cr3t")));
  // The log is held to a stricter rule than the error: neither the signature nor the object's path
  // may appear, as both belong to the presigned URL.
  for (const auto& l : logs.lines()) {
    EXPECT_THAT(l, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(l, Not(HasSubstr("/bucket/")));
  }
  // The log names the kind of URL instead of the URL itself, which still tells a storage failure
  // from a console failure.
  EXPECT_TRUE(road::testing::logged(logs, "fetch basebackup: dial failed url_class=presigned-direct-s3 after="));
}

TEST_F(FetchTest, APresignedContractGetsNoAgentHeaders) {
  const std::string enc = encrypted("base archive");
  ScriptedConsole storage({{200, enc}});
  // The console's answer is a contract, a JSON object whose download_url leads to the other
  // server. The empty expires_at must not stop the download.
  ScriptedConsole console({{200, R"({"download_url":")" + storage.url() + R"(/obj?sig=1","expires_at":""})"}});
  auto a = agentFor(console.url());
  base::testing::LogCapture logs;
  Status st = downloadBasebackupAndDecrypt(*a, Context::background(), "/api/v1/agent/pitr/basebackups/b/download",
                                           dir_.path() + "/bb");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(read(dir_.path() + "/bb"), "base archive");
  ASSERT_EQ(storage.count(), 1u);
  // The signature in the URL is the whole authorisation for the storage; the agent's key belongs
  // to the console and must not leave for another host. The next line shows that the same download
  // did send it there.
  EXPECT_FALSE(storage.received()[0].headers.has("X-API-Key"));
  EXPECT_TRUE(console.received()[0].headers.has("X-API-Key"));
  EXPECT_TRUE(road::testing::logged(logs,
                                    "fetch basebackup: response url_class=presigned-direct-s3 proto=HTTP/1.1 "
                                    "status=200 ttfb="));
  EXPECT_TRUE(road::testing::logged(logs, "fetch basebackup: stream complete url_class=presigned-direct-s3"));

  // A contract without a usable URL is a settled answer from the console, so it fails with its own
  // message after one request.
  ScriptedConsole empty({{200, R"({"download_url":""})"}});
  auto b = agentFor(empty.url());
  Status st2 = downloadBasebackupAndDecrypt(*b, Context::background(), "/c", dir_.path() + "/bb2");
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(), "basebackup download contract: empty download_url");
  EXPECT_EQ(empty.count(), 1u) << "a contract error is not retried";
}

TEST_F(FetchTest, OnlyWholeSegmentNamesAreStaged) {
  const std::string enc = encrypted("wal");
  // Four entries, one usable: a segment name with blanks around it, which are cut off, a history
  // file, a name of 25 characters where a segment has 24, and an object without a name. The last
  // three are passed over without an error.
  ScriptedConsole console({{200, R"([{"segment_name":" 000000010000000000000003 "},{"segment_name":"00000001.history"},
                                     {"segment_name":"000000010000000A0000000B0"},{"other":1}])"},
                           {200, enc}});
  auto a = agentFor(console.url());
  const std::string wal = dir_.path() + "/wal";
  fs::create_directories(wal);
  // The position 0/3000028 lies in segment 3 when segments have 16 MiB (0x3000028 / 0x1000000 =
  // 3), the very segment that is wanted.
  auto n = stageWALArchive(*a, Context::background(), "db-1", wal, "0/3000028", std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->count, 1);
  EXPECT_EQ(n->last, "000000010000000000000003");
  EXPECT_EQ(read(wal + "/000000010000000000000003"), "wal");
  const auto got = console.received();
  // One request for the list and one for the segment; the entries passed over cost none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/api/v1/agent/pitr/wal/000000010000000000000003");

  // An empty archive is a success with a count of 0 and no last name. The segment staged above
  // still lies in the directory, so the count comes from the list and not from what the directory
  // holds.
  ScriptedConsole none({{200, "[]"}});
  auto b = agentFor(none.url());
  auto zero = stageWALArchive(*b, Context::background(), "db-1", wal, "", std::nullopt);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->count, 0);
  EXPECT_EQ(zero->last, "");
}

TEST_F(FetchTest, StagingFetchesEverySegmentAndStopsAtTheFirstFailure) {
  std::string list = "[";
  std::set<std::string> names;
  // Builds nine names that differ in their last hex digit, together with the list the console
  // sends and the set the results are compared with.
  for (int i = 1; i <= 9; ++i) {
    const std::string name = strf("0000000100000000000000%02X", i);
    names.insert(name);
    list += strf("%s{\"segment_name\":\"%s\"}", i > 1 ? "," : "", name);
  }
  list += "]";
  const std::string wal = dir_.path() + "/wal";

  // Fetched a few at a time, every segment arrives whole under its name.
  ScriptedConsole console({{200, list}, {200, encrypted("wal")}});
  auto a = agentFor(console.url());
  fs::create_directories(wal);
  auto n = stageWALArchive(*a, Context::background(), "db-1", wal, "", std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->count, 9);
  EXPECT_EQ(n->last, "000000010000000000000009");
  std::set<std::string> fetched;
  for (const auto& got : console.received()) {
    // 23 is the length of the path up to and including the slash after wal, so the segment name
    // remains. The 0 in the prefix keeps the request for the list itself out of the set.
    if (got.path.starts_with("/api/v1/agent/pitr/wal/0")) fetched.insert(got.path.substr(23));
  }
  // Compared as sets, because several downloads run at once and their requests may arrive in any
  // order.
  EXPECT_EQ(fetched, names);
  for (const std::string& name : names) EXPECT_EQ(read(wal + "/" + name), "wal") << name;

  // A replay to the end of the archive as it stood at the claim: segments
  // that start after its end are never fetched, whatever the list says.
  ScriptedConsole limited({{200, list}, {200, encrypted("wal")}});
  auto l = agentFor(limited.url());
  // The first run left all nine files here; without clearing them the check that segment 6 is
  // absent would fail, and a missing download could go unnoticed.
  fs::remove_all(wal);
  fs::create_directories(wal);
  // 0x5FFFFFF is the last byte of segment 5. Segment 5 starts at 0x5000000 and is needed, segment
  // 6 starts at 0x6000000, past the limit, so five of the nine are fetched.
  auto upTo = stageWALArchive(*l, Context::background(), "db-1", wal, "", uint64_t{0x5FFFFFF});
  ASSERT_TRUE(upTo.ok()) << upTo.error().message();
  EXPECT_EQ(upTo->count, 5);
  EXPECT_EQ(upTo->last, "000000010000000000000005");
  std::set<std::string> limitedFetched;
  for (const auto& got : limited.received()) {
    if (got.path.starts_with("/api/v1/agent/pitr/wal/0")) limitedFetched.insert(got.path.substr(23));
  }
  EXPECT_EQ(limitedFetched,
            (std::set<std::string>{"000000010000000000000001", "000000010000000000000002", "000000010000000000000003",
                                   "000000010000000000000004", "000000010000000000000005"}));
  EXPECT_FALSE(fs::exists(wal + "/000000010000000000000006"));

  // Every fetch fails: the first failure ends staging, named, and the
  // segments not yet begun are never asked for.
  ScriptedConsole failing({{200, list}, {404, "no"}});
  auto b = agentFor(failing.url());
  // A failed fetch is tried again after waits; this clock makes them instant.
  link::testing::InstantClock clock(at("2024-05-01T10:00:00Z"));
  fs::remove_all(wal);
  fs::create_directories(wal);
  auto failed = stageWALArchive(*b, Context::background(), "db-1", wal, "", std::nullopt, clock);
  ASSERT_FALSE(failed.ok());
  // The last digit is left open: with several downloads at once, any of those begun first may be
  // the one whose failure is reported.
  EXPECT_TRUE(failed.error().message().starts_with("stage WAL segment 00000001000000000000000"))
      << failed.error().message();
  // The list and four attempts for each of nine segments would make 37 requests. Fewer than that
  // shows that some segments were given up or not begun once the first failure was known.
  EXPECT_LT(failing.count(), 1u + 9u * 4u) << "the other segments went on after the first failure";
}

// --- the sweep and the claim -------------------------------------------------------

class RestoreJobTest : public FetchTest {
 protected:
  // The base directory is made here, empty, so tests can check afterwards that nothing was left in
  // it.
  void SetUp() override {
    base_ = dir_.path() + "/base";
    fs::create_directories(base_);
  }
  // An agent that restores below the scratch directory under an account that does not exist, so a
  // test cannot start a server by accident when it runs as root. A test that needs a real account
  // replaces the name.
  std::unique_ptr<link::AgentClient> restoreAgent(const std::string& url) {
    auto a = agentFor(url);
    a->cfg.PITRRestoreDir = base_;
    a->cfg.PITRRestoreOSUser = "pellomar-no-such-user";
    return a;
  }
  std::string base_;
};

TEST_F(RestoreJobTest, TheSweepLeavesRunningAndForeignEntriesAlone) {
  // Makes an entry in the base directory and returns its path, for the calls that go on to use it.
  auto mk = [&](const std::string& name) {
    fs::create_directories(base_ + "/" + name);
    return base_ + "/" + name;
  };
  // A restore that runs (its lock held, as another agent instance holds
  // it), with its scratch and socket directories.
  mk("pellomar-pitr-restore-running");
  mk("pellomar-pitr-restore-running.scratch");
  mk("ppg-sock-live");
  // Both locks stay held for as long as these results live, that is, to the end of the test. The
  // sweep runs in this same process and still finds them taken, because a second acquire is
  // refused within one process too.
  auto held = restoreLock::acquire(base_ + "/pellomar-pitr-restore-running.lock");
  auto heldSock = restoreLock::acquire(base_ + "/ppg-sock-live.lock");
  ASSERT_TRUE(held.ok() && heldSock.ok());
  // Leftovers of a crashed run: no lock, or a lock nobody holds.
  const auto leaveStale = [&] {
    // A data directory, its scratch directory and a lock file that exists but that nobody has
    // locked, which is what a killed run leaves. It is a function because the first sweep removes
    // the set and the second needs it again.
    mk("pellomar-pitr-restore-stale");
    mk("pellomar-pitr-restore-stale.scratch");
    std::ofstream(base_ + "/pellomar-pitr-restore-stale.lock") << "";
  };
  leaveStale();
  mk("ppg-sock-old");
  // A link into somewhere else: removed at most as a link, never followed.
  const std::string outside = mk("../outside");
  std::ofstream(outside + "/keep") << "x";
  fs::create_directory_symlink(outside, base_ + "/pellomar-pitr-restore-link");
  // Someone else's entry, when the test may set owners.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The name has the sweep's own prefix, so the foreign owner alone has to protect it.
    ASSERT_EQ(::chown(mk("pellomar-pitr-restore-foreign").c_str(), 64125, 64125), 0);
  }
  mk("unrelated");

  // A restore kept after its end: it took its lock file with it.
  mk("pellomar-pitr-restore-kept");

  // pitr-restore-keep keeps what ended and sweeps what a dead run left.
  auto keep = restoreAgent("http://127.0.0.1:1");
  // With this setting the lock file decides: "kept" has none, since its run ended and removed it,
  // and stays; "stale" still has one that nobody holds and is removed together with its scratch
  // directory and lock file.
  keep->cfg.PITRRestoreKeep = true;
  sweepStaleRestores(*keep);
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-pitr-restore-kept")) << "pitr-restore-keep keeps a finished restore";
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-stale")) << "a dead run's data directory is no restore";
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-stale.scratch"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-stale.lock"));
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-pitr-restore-running"));
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-pitr-restore-running.scratch"));
  EXPECT_TRUE(fs::exists(base_ + "/ppg-sock-live"));

  leaveStale();
  // A second agent without the keep setting: entries that ended well now go as well, while the
  // locked ones must survive both sweeps.
  auto a = restoreAgent("http://127.0.0.1:1");
  sweepStaleRestores(*a);
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-kept")) << "without pitr-restore-keep nothing is kept";
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-pitr-restore-running"));
  EXPECT_TRUE(fs::exists(base_ + "/pellomar-pitr-restore-running.scratch"));
  EXPECT_TRUE(fs::exists(base_ + "/ppg-sock-live"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-stale"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-stale.scratch"));
  EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-stale.lock"));
  EXPECT_FALSE(fs::exists(base_ + "/ppg-sock-old"));
  EXPECT_TRUE(fs::exists(outside + "/keep")) << "a link is never followed";
  if (root) {
    EXPECT_TRUE(fs::exists(base_ + "/pellomar-pitr-restore-foreign"));
  }
  // The name has neither of the prefixes a restore uses, so the sweep has no claim on it, whoever
  // owns it.
  EXPECT_TRUE(fs::exists(base_ + "/unrelated"));
}

// A data directory that a failed restore cannot remove (a child of its
// killed server still writes there) keeps its lock file, so that a later
// poll's sweep takes it even with pitr-restore-keep, which keeps only the
// entries of runs that ended well.
TEST_F(RestoreJobTest, ADataDirectoryThatCouldNotGoIsLeftToTheSweep) {
  if (::geteuid() != 0) GTEST_SKIP() << "an entry no one may remove needs root";
  const std::string pgdata = base_ + "/pellomar-pitr-restore-stuck";
  const std::string held = pgdata + "/held";
  // Runs the chattr program on a path and says whether it worked. With +i set, a file cannot be
  // deleted even by root, which is the one way to make the removal fail for a root agent.
  const auto chattr = [](const char* flag, const std::string& path) {
    platform::proc::Command cmd;
    cmd.argv = {"chattr", flag, path};
    return dbclient::runCaptured(Context::background(), cmd).status.ok();
  };
  // A console that holds the base backup's request until something the
  // agent may not remove is in the data directory, then hangs up.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the kernel picks a free one; getsockname below reads it back for
  // the agent's URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<bool> made{false};
  // From here to the join nothing may leave the test early: destroying a thread that has not been
  // joined ends the whole process. This is why the check of `made` waits until after the join.
  std::thread console([&] {
    const int first = ::accept(listener, nullptr, nullptr);
    // Waits for the restore to create its data directory while the request is kept open, for at
    // most 20000 steps of 500 us, about 10 seconds. Hanging up before the directory exists would
    // leave nothing to get stuck.
    for (int i = 0; i < 20000 && !fs::exists(pgdata); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::ofstream(held) << "x";
    // The result goes to the main thread through an atomic, as the test macros there decide what a
    // failed chattr means.
    made = chattr("+i", held);
    ::close(first);
    // Tries again are hung up on at once.
    while (true) {
      const int next = ::accept(listener, nullptr, nullptr);
      // accept fails once the main thread has shut the listener down, and that is how this loop
      // ends.
      if (next < 0) return;
      ::close(next);
    }
  });
  auto a = restoreAgent(strf("http://127.0.0.1:%d", static_cast<int>(ntohs(addr.sin_port))));
  // Set so that the later sweep proves its point: the keep setting must not protect the data
  // directory of a failed restore.
  a->cfg.PITRRestoreKeep = true;
  a->cfg.PITRRestoreOSUser = "postgres";
  restoreClaim c;
  c.JobID = "stuck";
  c.DatabaseID = "db-1";
  c.DatabaseName = "app";
  c.BasebackupJobID = "bb-1";
  c.BasebackupDownloadURL = "/api/v1/agent/pitr/basebackups/bb-1/download";
  c.RecoveryTargetTime = "2024-05-01T10:00:00Z";
  // The console hangs up on each try, so without a limit the restore would go through its full
  // series of waits on the real clock. Three seconds leave time for the first attempt and cut the
  // waiting short.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(3));
  auto done = executeRestore(*a, ctx, c);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // The shutdown of the listener has to come first; a thread still blocked in accept would make
  // this join wait for good.
  console.join();
  ASSERT_TRUE(made.load()) << "chattr +i on " << held;
  EXPECT_FALSE(done.ok());
  EXPECT_TRUE(fs::exists(pgdata + ".lock")) << "the lock file names the data directory that stayed";

  // Once the flag is gone the file can be deleted, by the sweep here and by the scratch
  // directory's own cleanup.
  ASSERT_TRUE(chattr("-i", held));
  sweepStaleRestores(*a);
  EXPECT_FALSE(fs::exists(pgdata)) << "the sweep takes what the restore could not remove";
  EXPECT_FALSE(fs::exists(pgdata + ".lock"));
}

TEST_F(RestoreJobTest, ASecondRunOfTheSameRestoreIsRefused) {
  // Has to stay in scope for the rest of the test, because the second attempt must meet a lock
  // that is held and not just a file that exists.
  auto first = restoreLock::acquire(base_ + "/pellomar-pitr-restore-j.lock");
  ASSERT_TRUE(first.ok());
  auto second = restoreLock::acquire(base_ + "/pellomar-pitr-restore-j.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("is held by another running restore — refusing"));
}

// While a restore runs, its claim is recorded with the report that fails
// it, which the next instance sends if this one dies holding the claim
// (the console then ends the job at once instead of leaving it to its
// watchdog); the record goes with the job's own end, whatever it is.
TEST_F(RestoreJobTest, AClaimHeldWhileTheRestoreRunsIsRecordedWithItsFailure) {
  // Both endings are run, since the record has to go in either case, and each has its exact
  // report.
  const struct {
    const char* name;
    bool fails;
    std::string report;
  } cases[] = {
      {"restored", false, R"({"job_id":"j9","status":"success","success":true,"error":""})"},
      {"failed", true, R"({"job_id":"j9","status":"failed","success":false,"error":"boom"})"},
  };
  for (const auto& c : cases) {
    ScriptedConsole console({{200, R"({"status":"x"})"}});
    auto a = restoreAgent(console.url());
    auto queue = link::backupCompletionQueueDir(*a, dbclient::toolEnvironment(*a).lookup());
    ASSERT_TRUE(queue.ok()) << queue.error().message();
    // The records lie in a directory of their own inside the queue of reports, apart from the
    // reports that wait to be sent.
    const std::string claims = *queue + "/claims";
    // Reads all current records. A directory that does not exist sets the error code and gives an
    // empty list, so the same helper works once the record is gone.
    const auto recorded = [&] {
      std::vector<std::string> out;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(claims, ec)) out.push_back(read(e.path().string()));
      return out;
    };
    std::vector<std::string> during;
    const claimedPITRRestore job{
        "pitr-restore", "PITR restore", "j9", "app", "", "", false, false, "/api/v1/agent/pitr/restores/complete"};
    base::testing::LogCapture logs;
    runClaimedPITRRestore(*a, Context::background(), job, [&](const Context&) -> Result<std::string> {
      // Taken from inside the job, the one moment at which the claim is held and the restore is
      // running.
      during = recorded();
      if (c.fails) return Error("boom");
      return std::string("done");
    });
    ASSERT_EQ(during.size(), 1u) << c.name;
    EXPECT_THAT(during[0], HasSubstr("/api/v1/agent/pitr/restores/complete")) << c.name;
    // The report is stored as a string inside the record's JSON, so its quotes appear with
    // backslashes. The text is the one the next instance would send, not this job's own result.
    EXPECT_THAT(during[0], HasSubstr(R"(\"error\":\"agent restarted during the job\")")) << c.name;
    const auto got = console.received();
    // The job was handed over as already claimed, so the completion is the one request; the
    // failure held in the record must not be sent as well.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].path, "/api/v1/agent/pitr/restores/complete") << c.name;
    EXPECT_EQ(got[0].body, c.report) << c.name;
    EXPECT_TRUE(recorded().empty()) << c.name << ": the record goes with the job's reported end";
  }
}

// An answer that names no job cannot be reported on: it is a failed claim,
// and nothing runs.
TEST_F(RestoreJobTest, AClaimWithoutAJobIDIsRefused) {
  // The id is missing, empty or null. The last answer also asks for a cancel, which would normally
  // be reported, but without an id there is nothing to report it on.
  for (const char* answer : {R"({"database_name":"app","recovery_target_time":"2024-05-01T10:00:00Z"})",
                             R"({"job_id":"","database_name":"app"})", R"({"job_id":null,"cancel":true})"}) {
    link::testing::ScriptedConsole console({{200, answer}, {200, R"({"status":"failed"})"}});
    auto a = restoreAgent(console.url());
    base::testing::LogCapture logs;
    runPendingRestore(*a, Context::background());
    // The script has a second answer ready for a completion report, so a count of one shows that
    // none was sent and not that the console had no answer.
    EXPECT_EQ(console.count(), 1u) << answer << ": nothing but the claim";
    EXPECT_TRUE(road::testing::logged(logs, "pitr-restore: claim failed: decode restore claim: empty job_id"))
        << answer;
    // A report that could not be sent would wait in the queue, so the queue is checked in addition
    // to the requests.
    EXPECT_FALSE(verify::reportsQueued(*a)) << answer;
    EXPECT_TRUE(fs::is_empty(base_)) << answer;
  }
}

TEST_F(RestoreJobTest, ClaimsThatEndBeforeAnyWork) {
  // Each claim ends with a failed report, the paused and cancelled ones included, because a
  // claimed job must be closed. The empty `report` of "bad target" skips the comparison, as its
  // text ends with the parser's reason; the log line fixes its beginning instead.
  const struct {
    const char* name;
    std::string claim;
    std::string report;  // the completion body; empty: none
    const char* logLine;
  } cases[] = {
      {"paused", R"({"job_id":"j1","paused":true})",
       R"({"job_id":"j1","status":"failed","success":false,"error":"paused by server before start — job not run"})",
       "pitr-restore: job j1 paused by server"},
      {"cancelled", R"({"job_id":"j1","cancel":true})",
       R"({"job_id":"j1","status":"failed","success":false,"error":"cancelled by server"})",
       "pitr-restore: job j1 cancelled by server before start — reporting failed"},
      {"dry run", R"({"job_id":"j1","dry_run":true,"basebackup_job_id":"b","basebackup_download_url":"/x"})",
       R"({"job_id":"j1","status":"failed","success":false,"error":"claimed a dry_run job (j1) — dry runs must not reach the agent queue"})",
       "pitr-restore: job j1 FAILED: claimed a dry_run job (j1)"},
      {"no base backup", R"({"job_id":"j1","database_name":"app"})",
       R"({"job_id":"j1","status":"failed","success":false,"error":"no uploaded basebackup available for database \"app\" — cannot restore"})",
       "pitr-restore: claimed job j1 for database \"app\" (target , priority=normal)"},
      {"bad target",
       R"({"job_id":"j1","basebackup_job_id":"b","basebackup_download_url":"/x","recovery_target_time":"2024-05-01 10:00:00"})",
       "", "FAILED: invalid recovery_target_time \"2024-05-01 10:00:00\": "},
      {"nothing pending", "", "", ""},
  };
  for (const auto& c : cases) {
    // An empty claim stands for status 204, the console's word for nothing to do. The second
    // answer is for the completion report.
    ScriptedConsole console({c.claim.empty() ? Answer{204, ""} : Answer{200, c.claim}, {200, R"({"status":"x"})"}});
    auto a = restoreAgent(console.url());
    base::testing::LogCapture logs;
    runPendingRestore(*a, Context::background());
    const auto got = console.received();
    if (c.claim.empty()) {
      EXPECT_EQ(got.size(), 1u) << c.name;
      // An idle poll happens again and again, so it must not write to the log.
      EXPECT_TRUE(logs.lines().empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 2u) << c.name;
      EXPECT_EQ(got[1].path, "/api/v1/agent/pitr/restores/complete") << c.name;
      if (!c.report.empty()) {
        EXPECT_EQ(got[1].body, c.report) << c.name;
      }
      EXPECT_TRUE(road::testing::logged(logs, c.logLine)) << c.name;
    }
    EXPECT_EQ(got[0].path, "/api/v1/agent/pitr/restores/claim") << c.name;
    // The token is new for each claim and cannot be compared as text, so its form is checked: 32
    // lowercase hex digits and no other field in the body.
    EXPECT_THAT(got[0].body, ::testing::MatchesRegex(R"(\{"claim_token":"[0-9a-f]{32}"\})")) << c.name;
    EXPECT_TRUE(fs::is_empty(base_)) << c.name << ": no directory is left or made";
  }
}

// A claim the console may have answered without the answer arriving (no
// answer at all, or a failure of the console) is asked again with the same
// token, which hands out the same restore; an answer settles the token, and
// the next claim has a fresh one.
TEST_F(RestoreJobTest, AsksAgainWithTheTokenOfAClaimThatGotNoAnswer) {
  auto a = restoreAgent("http://127.0.0.1:1");
  // The last entry tells about the tokens: A A B means that the same one was sent twice and that a
  // fresh one followed once the console had answered.
  const std::vector<std::string> want = {"failed: claim restore: HTTP 503", "failed", "none", "none", "A A B"};
  EXPECT_EQ(link::testing::claimsAfterNoAnswer(*a, [](link::AgentClient& c) { return claimRestore(c); }), want);
}

TEST_F(RestoreJobTest, AReplayRefusedAsNoLongerRunningSaysSo) {
  // The claim is answered with a cancel, and the report of that cancel meets a 503, so it has to
  // go to the queue.
  ScriptedConsole console({{200, R"({"job_id":"j9","cancel":true})"}, {503, "down"}});
  auto a = restoreAgent(console.url());
  base::testing::LogCapture logs;
  runPendingRestore(*a, Context::background());
  EXPECT_TRUE(road::testing::logged(logs, "pitr-restore: could not report cancel for j9: queued for a later try"));
  // Added before the queue is sent again, since otherwise the last answer, the 503, would be
  // repeated and the report would stay queued.
  console.push({409, R"({"error":"PITR job is not running"})"});
  verify::reconcileReports(*a);
  EXPECT_TRUE(road::testing::logged(logs, "pitr-restore: report for j9 refused (job no longer running)"));
  // A 409 is final: the console has already ended the job, so the report is dropped and not tried
  // again.
  EXPECT_FALSE(verify::reportsQueued(*a));
}

TEST(PITRRestoreRunner, OneRestoreAtATime) {
  pitrRestoreRunner runner;
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  // The first job spins until it is released, which keeps the runner busy for as long as the test
  // needs it to be.
  ASSERT_TRUE(runner.start([&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  // This cannot race with the new thread: start marks the runner as busy, under the lock, before
  // it creates the thread, so the refusal holds even if the first job has not begun yet.
  EXPECT_FALSE(runner.start([&] { ++runs; })) << "a poll while one runs does nothing";
  release = true;
  runner.wait();
  // The task clears the flag before its thread ends, and wait returns after the join, so the
  // runner is surely idle here.
  EXPECT_FALSE(runner.running());
  // wait took the finished thread out of the runner, which leaves it ready for a new task.
  ASSERT_TRUE(runner.start([&] { ++runs; }));
  runner.wait();
  // Two and not three: the refused job was dropped and did not run later.
  EXPECT_EQ(runs.load(), 2);
}

TEST(PITRRestoreRunner, AFollowerRunsAfterTheRunningPollNeverBesideIt) {
  pitrRestoreRunner runner;
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<std::string> order;
  // Called from the runner's thread, hence the lock. The list is read without it below, which is
  // sound because wait has joined that thread by then.
  auto note = [&](const char* what) {
    std::lock_guard l(mu);
    order.push_back(what);
  };
  ASSERT_TRUE(runner.start([&] {
    note("postgres begins");
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    note("postgres ends");
  }));
  // The job is put aside in the runner's single place for a follower. The one after it finds the
  // place taken and is refused, and a plain start is refused without touching it.
  EXPECT_TRUE(runner.follow([&] { note("mysql"); }));
  EXPECT_FALSE(runner.follow([&] { note("second mysql"); })) << "one follower at most";
  EXPECT_FALSE(runner.start([&] { note("another"); }));
  release = true;
  // One wait covers both jobs, because the follower runs on the thread of the first and that
  // thread ends when no follower is left.
  runner.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"postgres begins", "postgres ends", "mysql"}));
  EXPECT_FALSE(runner.running());
  // With nothing running, follow takes the same path as start.
  ASSERT_TRUE(runner.follow([&] { note("idle follow"); })) << "an idle runner starts a follower at once";
  runner.wait();
  EXPECT_EQ(order.back(), "idle follow");
}

TEST(WaitForPromote, AnsweringNoRecoveryPromotesAGoneServerFails) {
  auto [ctx, cancel] = Context::background().with_cancel();
  // The answers are what the probe query returns in turn: t while the server is in recovery, f
  // once it has been promoted, or an error when it cannot be reached. For a server that is gone,
  // the log decides which of the two messages is given.
  const struct {
    const char* name;
    std::vector<Result<std::string>> answers;
    postmasterState probe;
    std::string log;
    const char* error;  // empty: promoted
  } cases[] = {
      {"in recovery, then promoted",
       {std::string("t\n"), std::string("t\n"), std::string("f\n")},
       postmasterState::alive,
       "",
       ""},
      {"died with FATAL",
       {Error("psql (throwaway): exit status 2: no socket")},
       postmasterState::gone,
       "FATAL:  could not locate required checkpoint record",
       "throwaway postmaster died during recovery before promote (fatal recovery error) | last probe: psql "
       "(throwaway): exit status 2: no socket | log: FATAL:  could not locate required checkpoint record"},
      {"reached the target but exited",
       {Error("gone")},
       postmasterState::gone,
       "LOG:  recovery stopping before commit of transaction 9",
       "recovery reached the requested target but the throwaway postmaster exited before it could be verified — "
       "refusing to report success | last probe: gone | log: LOG:  recovery stopping before commit of transaction 9"},
  };
  for (const auto& c : cases) {
    size_t next = 0;
    auto query = [&](const Context&, Duration limit) -> Result<std::string> {
      // Each probe gets a limit of its own of at most 10 seconds, so one hanging query cannot use
      // up the whole wait.
      EXPECT_LE(limit, base::seconds(10));
      // Past the end of the list the last answer is repeated, so a case with one error goes on
      // failing for as long as the loop asks.
      const auto& a = c.answers[std::min(next, c.answers.size() - 1)];
      ++next;
      return a;
    };
    Status st = waitForPromoteLoop(
        ctx, base::milliseconds(1), query, [&] { return c.probe; }, [&] { return c.log; });
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      // Two answers of t keep the loop going and the f ends it, with no query after that.
      EXPECT_EQ(next, 3u) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // The whole text is compared: the reason, then the last probe's error, then the log, which
      // together are what an operator gets to see.
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // The cases above share this context, so it is cancelled after the last of them.
  cancel.cancel();
  // This server is alive and stays in recovery, so neither the query nor the probe can end the
  // loop and the cancelled context has to. No query failed, hence the message has no part about a
  // last probe.
  Status ended = waitForPromoteLoop(
      ctx, base::milliseconds(1), [](const Context&, Duration) -> Result<std::string> { return std::string("t"); },
      [] { return postmasterState::alive; }, [] { return std::string("log"); });
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "timed out waiting for promote: context canceled | log: log");
}

TEST(ThrowawayEnv, TheLiveServersSettingsNeverReachTheQueries) {
  // Names are compared whole: PGDATABASEX stays although PGDATABASE is replaced. An entry without
  // an equals sign, like the bare PGUSER, is dropped too. PGPASSWORD goes without a replacement,
  // as the trust file asks for none.
  const std::vector<std::string> env = {"PATH=/usr/bin",    "PGHOST=/live", "PGPASSWORD=secret",
                                        "PGSERVICEFILE=/x", "PGPORT=5432",  "PGDATABASEX=1",
                                        "PGUSER",           "LANG=C"};
  // The entries that stay keep their order, and the four settings of the throwaway server follow
  // at the end in a fixed order.
  EXPECT_EQ(throwawayPsqlEnv(env, "/s", 6543, "postgres", "app"),
            (std::vector<std::string>{"PATH=/usr/bin", "PGSERVICEFILE=/x", "PGDATABASEX=1", "LANG=C", "PGHOST=/s",
                                      "PGPORT=6543", "PGUSER=postgres", "PGDATABASE=app"}));
}

TEST(ProbePostmaster, FromThePIDFile) {
  ScratchDir dir;
  // Without a path there is nothing to examine, which is different from a data directory without a
  // PID file: the latter means that the server has gone.
  EXPECT_EQ(probePostmaster(""), postmasterState::unknown);
  EXPECT_EQ(probePostmaster(dir.path()), postmasterState::gone);
  // A first line that is no usable process id gives unknown and not gone, so a damaged file is not
  // taken for a dead server. 0 belongs there as well, since signalling process 0 would address the
  // caller's own process group. 999999999 lies above the highest id Linux hands out (4194304), so
  // no such process can exist.
  const struct {
    std::string first;
    postmasterState state;
  } cases[] = {
      {std::to_string(::getpid()), postmasterState::alive},
      {"1", postmasterState::alive},  // another user's process counts as alive
      {"abc", postmasterState::unknown},
      {"0", postmasterState::unknown},
      {"999999999", postmasterState::gone},
  };
  for (const auto& c : cases) {
    // Opening the file again empties it, so each case stands alone. The second line imitates the
    // real file, where more follows the id, and must not disturb reading the first.
    std::ofstream(dir.path() + "/postmaster.pid") << c.first << "\n/data\n";
    EXPECT_EQ(probePostmaster(dir.path()), c.state) << c.first;
  }
}

}  // namespace
}  // namespace pellomar::agent::pitr
