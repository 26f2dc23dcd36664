/*
 * Checks dump naming, private creation, the size check and the version text, using real files
 * where the file system matters. Expected names are joined from literal text and a hash taken of
 * the raw database name. Both file tests make their own ScratchDir, so neither depends on what the
 * other left. Some expected errors contain the system's English errno wording.
 */
#include "cmd/agent/backup/dump_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::agent::backup {
namespace {

using link::testing::ScratchDir;

// Takes the hash of the uncut, unreplaced name, which is what makes "a/b" and "a_b" differ
// although both are written "a_b" before the dash.
std::string h8(std::string_view s) { return platform::crypto::sha256_hex(s).substr(0, 8); }

TEST(DumpFileName, KeepsSafeBytesAndTellsNamesApart) {
  // std::string fields keep the zero byte of the "nul" case, whose explicit length of 8 counts
  // three letters, the zero and four letters.
  struct Case {
    std::string name;
    std::string part;
  } cases[] = {
      {"shop", "shop-" + h8("shop")},
      {"Sales_2024.v-1", "Sales_2024.v-1-" + h8("Sales_2024.v-1")},
      {"a/b", "a_b-" + h8("a/b")},
      {"a_b", "a_b-" + h8("a_b")},
      {"../../etc/passwd", ".._.._etc_passwd-" + h8("../../etc/passwd")},
      {"x=y host=evil", "x_y_host_evil-" + h8("x=y host=evil")},
      {"a'b\\c", "a_b_c-" + h8("a'b\\c")},
      {"M\xC3\xBCller", "M__ller-" + h8("M\xC3\xBCller")},
      {std::string("nul\0byte", 8), "nul_byte-" + h8(std::string_view("nul\0byte", 8))},
      {"", "-" + h8("")},
      {std::string(70, 'x') + "/tail", std::string(64, 'x') + "-" + h8(std::string(70, 'x') + "/tail")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumpFileNamePart(c.name), c.part);
  }
  EXPECT_NE(dumpFileNamePart("a/b"), dumpFileNamePart("a_b"));
  EXPECT_EQ(dumpFileName("a/b", 1700000000, ".sql.zst"), "pellomar-backup-a_b-" + h8("a/b") + "-1700000000.sql.zst");
  // An instance marks its own dumps for its start-up sweep.
  EXPECT_EQ(dumpFileName("a/b", 1700000000, ".dump", "0123456789abcdef"),
            "pellomar-backup-0123456789abcdef-a_b-" + h8("a/b") + "-1700000000.dump");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat judges the entry itself rather than a link's target. A failed call gives 0, which cannot
  // pass for the expected 0600.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(CreateDumpFile, IsPrivateAndNeverFollowsALink) {
  ScratchDir tmp;
  // With an empty umask the kernel narrows nothing, so the 0600 seen below comes from the function
  // alone. The old mask is restored before the first assertion, because a failing ASSERT returns
  // at once and would leave it changed for later tests.
  const mode_t old = ::umask(0);
  const std::string fresh = tmp.path() + "/fresh";
  auto fd = createDumpFile(fresh);
  ::umask(old);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ::close(*fd);
  EXPECT_EQ(modeOf(fresh), 0600u);

  // A leftover of an earlier run: emptied and made private.
  const std::string left = tmp.write("left", "old content");
  // The mode passed to open applies only to a file it creates, so 0644 would survive here without
  // the fchmod.
  ASSERT_EQ(::chmod(left.c_str(), 0644), 0);
  fd = createDumpFile(left);
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_EQ(modeOf(left), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(left.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // A link planted at the name is refused; its target stays as it was.
  const std::string target = tmp.write("target", "keep");
  const std::string planted = tmp.path() + "/planted";
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  fd = createDumpFile(planted);
  ASSERT_FALSE(fd.ok());
  // O_NOFOLLOW on a final link fails with ELOOP, whose text this is. Reading the target afterwards
  // shows that O_TRUNC did not reach it either.
  EXPECT_EQ(fd.error().message(), "open " + planted + ": Too many levels of symbolic links");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
}

TEST(RequireNonEmptyFile, PassesDataRemovesEmptinessNamesAbsence) {
  ScratchDir tmp;
  const std::string full = tmp.write("full", "12345");
  auto size = requireNonEmptyFile(full, "pg_dump output");
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 5);

  const std::string empty = tmp.write("empty", "");
  size = requireNonEmptyFile(empty, "mariadb-dump output");
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().message(), "mariadb-dump output empty");
  EXPECT_NE(::access(empty.c_str(), F_OK), 0) << "an empty dump must be removed";

  const std::string missing = tmp.path() + "/missing";
  size = requireNonEmptyFile(missing, "native backup output");
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().message(), "native backup output missing: stat " + missing + ": No such file or directory");
  // The stat failure is wrapped with %w, so it stays reachable as a cause besides being part of
  // the message.
  ASSERT_NE(size.error().cause(), nullptr);
}

TEST(VersionOrUnknown, TrimsOrSaysUnknown) {
  EXPECT_EQ(versionOrUnknown(" mariadb-dump from 10.11.6-MariaDB\n"), "mariadb-dump from 10.11.6-MariaDB");
  EXPECT_EQ(versionOrUnknown(" \t\n"), "unknown");
  EXPECT_EQ(versionOrUnknown(""), "unknown");
  // A text in parentheses is not blank, so it comes back unchanged and is not replaced by
  // "unknown".
  EXPECT_EQ(versionOrUnknown("(version output empty)"), "(version output empty)");
}

}  // namespace
}  // namespace pellomar::agent::backup
