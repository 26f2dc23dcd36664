/*
 * Runs the file functions and ensure_private_dir() against a real directory under /tmp, a fresh
 * one for each fixture test. A test calls the function, then looks at the outcome through stat(),
 * read_file() or the fixture's listing, which also shows temporary names that should be gone.
 * Errors are checked by sentinel or by their exact text, so rewording a message in the code breaks
 * tests here.
 */
#include "internal/platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/fs/private_dir.hpp"

namespace pellomar::platform::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char tmpl[] = "/tmp/plm-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // unlink() does not remove directories and rmdir() needs an empty one, so a test that makes
    // subdirectories must remove them itself.
    for (const auto& n : entries()) ::unlink((dir_ + "/" + n).c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  mode_t mode_of(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // 07777 keeps the set-id and sticky bits as well, so a comparison with 0644 would notice those
    // too.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

// None of these paths has to exist. In "dir/" the trailing slash is the last one, so the result is
// "dir" and not ".".
TEST(DirOf, IsTheLexicalDirectory) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/etc/pellomar/console.env", "/etc/pellomar"},
      {"relative/dir/key", "relative/dir"},
      {"key", "."},
      {"", "."},
      {"/key", "/"},
      {"/", "/"},
      {"dir/", "dir"},
      {"./key", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(dir_of(c.path), c.want) << c.path;
}

TEST_F(FsTest, WriteReplacesWithExactModeAndLeavesNoTemporaryFile) {
  const std::string p = dir_ + "/key";
  // A umask of 077 would cut 0644 to 0600 at open(), so the 0644 seen below proves the fchmod() in
  // write_temp(). The mask belongs to the whole process and is put back after the write.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_file_atomic(p, "first", 0644).ok());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(p), 0644u);  // the umask did not narrow it
  // The replacement brings its own mode; nothing is taken over from the 0644 file it displaces.
  ASSERT_TRUE(write_file_atomic(p, "second", 0600).ok());
  EXPECT_EQ(mode_of(p), 0600u);
  auto got = read_file(p, 100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"key"});
}

// A writer killed between its temporary file and the rename leaves the
// temporary behind; only such files of the one path go.
TEST_F(FsTest, LeftTemporariesOfAPathAreRemovedAndNothingElse) {
  const std::vector<std::string> left = {".chain.tmp-0123456789abcdef", ".chain.tmp-fedcba9876543210"};
  // Each name misses the pattern in one way: the target itself, too few digits, 17 characters
  // after the prefix, a z among 16, another target, no leading dot, and text ahead of the dot.
  const std::vector<std::string> kept = {"chain",
                                         ".chain.tmp-0123",
                                         ".chain.tmp-0123456789abcdefg",
                                         ".chain.tmp-0123456789abcdez",
                                         ".other.tmp-0123456789abcdef",
                                         "chain.tmp-0123456789abcdef",
                                         "x.chain.tmp-0123456789abcdef"};
  for (const auto& n : left) ASSERT_TRUE(write_file_atomic(dir_ + "/" + n, "half", 0600).ok());
  for (const auto& n : kept) ASSERT_TRUE(write_file_atomic(dir_ + "/" + n, "keep", 0600).ok());
  EXPECT_EQ(remove_left_temporaries(dir_ + "/chain"), left.size());
  std::vector<std::string> want = kept, got = entries();
  // readdir() promises no order, so both lists are sorted before they are compared.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // A second sweep finds nothing, and a directory that cannot be opened counts as zero rather than
  // as an error.
  EXPECT_EQ(remove_left_temporaries(dir_ + "/chain"), 0u);
  EXPECT_EQ(remove_left_temporaries(dir_ + "/missing-dir/chain"), 0u);
}

TEST_F(FsTest, CreateNeverReplaces) {
  const std::string p = dir_ + "/key";
  ASSERT_TRUE(create_file_atomic(p, "mine", 0600).ok());
  auto st = create_file_atomic(p, "theirs", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrExist)) << st.error().message();
  EXPECT_EQ(*read_file(p, 100), "mine");
  // The refused call must also have removed its own temporary file.
  EXPECT_EQ(entries(), std::vector<std::string>{"key"});
}

TEST_F(FsTest, ConcurrentCreatorsExactlyOneWins) {
  const std::string p = dir_ + "/key";
  std::atomic<int> wins{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // Each thread writes 1000 copies of its own letter, 'a' to 'h', so content mixed from two
      // writers would show as more than one letter.
      auto st = create_file_atomic(p, std::string(1000, static_cast<char>('a' + i)), 0600);
      if (st.ok()) {
        ++wins;
      } else if (is(st.error(), ErrExist)) {
        ++exists;
      }
    });
  }
  for (auto& t : ts) t.join();
  // One link() succeeds and seven see EEXIST; a caller failing for any other reason would leave
  // the sum below eight.
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(exists.load(), 7);
  auto got = read_file(p, 2000);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_EQ(*got, std::string(1000, (*got)[0]));  // one writer's bytes, whole
  EXPECT_EQ(entries(), std::vector<std::string>{"key"});
}

TEST_F(FsTest, ReadLimitsAndMissingFiles) {
  const std::string p = dir_ + "/f";
  ASSERT_TRUE(write_file_atomic(p, "12345", 0600).ok());
  // The limit is inclusive: five bytes pass at 5 and fail at 4.
  EXPECT_TRUE(read_file(p, 5).ok());
  auto big = read_file(p, 4);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(is(big.error(), ErrFileTooLarge));
  auto missing = read_file(dir_ + "/nope", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  // A directory can be opened read-only, so this reaches the S_ISDIR check in read_file().
  EXPECT_FALSE(read_file(dir_, 10).ok());
}

TEST_F(FsTest, FailedWriteLeavesNothing) {
  // The missing parent makes write_temp() fail at its first open(). The message names the
  // temporary path with its random digits, so only the directory part is looked for.
  auto st = write_file_atomic(dir_ + "/no/such/dir/f", "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("/no/such/dir"), std::string::npos);
  EXPECT_TRUE(entries().empty());
}

TEST_F(FsTest, MakeDirsCreatesParentsAndAcceptsWhatExists) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(make_dirs(deep + "/", 0700).ok());
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0777 & ~0700 is 077, so no bit for group or others may be set. The owner's bits are left out
  // because the umask may take some away.
  EXPECT_EQ(st.st_mode & 0777 & ~0700, 0u);
  EXPECT_TRUE(make_dirs(deep, 0700).ok());

  ASSERT_TRUE(write_file_atomic(dir_ + "/file", "x", 0600).ok());
  // The recursion stops at the parent, which exists as a plain file, so the error names "/file"
  // and not "/file/sub".
  auto st2 = make_dirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(), "mkdir " + dir_ + "/file: Not a directory");
  // Deepest first, because rmdir() takes only empty directories.
  for (const char* d : {"/a/b/c", "/a/b", "/a"}) ::rmdir((dir_ + d).c_str());
}

TEST_F(FsTest, FsyncDirSyncsADirectoryAndReportsWhatFails) {
  ASSERT_TRUE(write_file_atomic(dir_ + "/file", "x", 0600).ok());
  EXPECT_TRUE(fsync_dir(dir_).ok());

  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fsync_dir(fd, dir_).ok());
  ::close(fd);

  auto missing = fsync_dir(dir_ + "/gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/gone: No such file or directory");

  // O_DIRECTORY makes open() refuse a plain file, so the error names open and not fsync.
  auto file = fsync_dir(dir_ + "/file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + dir_ + "/file: Not a directory");

  // A descriptor that is no longer open: the failed fsync itself is reported.
  auto closed = fsync_dir(fd, dir_);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "fsync " + dir_ + ": Bad file descriptor");
}

TEST_F(FsTest, PrivateDirIsTightenedWhenOwnedAndRefusedOtherwise) {
  const std::string dir = dir_ + "/a/b";
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  // 0755 & 077 is 055, not zero, which gives the second call something to tighten.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string file = dir_ + "/file";
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
  // make_dirs() refuses the file before any directory is opened, hence the mkdir text.
  auto st2 = ensure_private_dir(file);
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(), "mkdir " + file + ": Not a directory");

  // A link to a private directory is not one: whoever can replace the
  // link decides where the files go.
  const std::string link = dir_ + "/link";
  // make_dirs() accepts this link, since stat() follows it to a real directory; the open with
  // O_NOFOLLOW is what turns it down.
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  auto st3 = ensure_private_dir(link);
  ASSERT_FALSE(st3.ok());
  EXPECT_EQ(st3.error().message(), link + " is a symbolic link");
  for (const char* d : {"/a/b", "/a"}) ::rmdir((dir_ + d).c_str());
}

}  // namespace
}  // namespace pellomar::platform::fs
