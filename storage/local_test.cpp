/*
 * Runs the local backend against a real directory tree and then checks the disk itself, with
 * lstat, stat and plain file reads, so a wrong result can't hide behind the backend's own answers.
 * Each test gets a fresh scratch root with the base one level below it, which leaves room beside
 * the base for files that must stay untouched. The tests cover modes and group, symbolic links,
 * listing order, and multipart uploads up to completion or abort.
 */
#include "storage/local.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/base/format.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test::slurp;

// lstat reports a link's own mode rather than its target's. The mask keeps the setgid bit, so
// 02770 is told apart from 0770; a path that can't be examined gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps runs that share the temporary directory apart, and removing this one
    // root clears the base and its neighbours.
    root_ = fs::path(::testing::TempDir()) / test::random_name("local-");
    fs::create_directories(root_);
    base_ = root_ / "base";
    auto b = NewLocal(base_.string());
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_ = std::move(*b);
  }
  void TearDown() override { fs::remove_all(root_); }

  Result<int64_t> write(std::string_view key, std::string_view data) {
    platform::io::StringReader r(data);
    return backend_->Write(ctx_, key, r);
  }
  // Keys handed over before a failure are still returned, so a test that cares how the listing
  // ended passes st.
  std::vector<std::string> list(std::string_view prefix, Status* st = nullptr) {
    std::vector<std::string> keys;
    Status s = backend_->ListObjectsWithPrefix(ctx_, prefix, [&](std::string_view k) {
      keys.emplace_back(k);
      return Status();
    });
    if (st != nullptr) *st = s;
    return keys;
  }

  Context ctx_ = Context::background();
  fs::path root_, base_;
  std::unique_ptr<Local> backend_;
};

TEST_F(LocalTest, NewLocalModesOnlyTheDirectoryItCreates) {
  EXPECT_EQ(mode_of(base_), 02770u);
  const fs::path existing = root_ / "existing";
  // The umask affects the mode that create_directories gives, so the mode is then set outright;
  // 0755 differs from 02770 and would show a change.
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(NewLocal(existing.string()).ok());
  EXPECT_EQ(mode_of(existing), 0755u);
  // Three missing levels are created in one call, and the trailing slash is dropped from the
  // stored path.
  auto nested = NewLocal((root_ / "a/b/c/").string());
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ((*nested)->basePath(), (root_ / "a/b/c").string());
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  std::ofstream(root_ / "file") << "x";
  EXPECT_THAT(NewLocal((root_ / "file").string()).error().message(), HasSubstr("create base path: "));
}

TEST_F(LocalTest, WriteCreatesDirectoriesAndFileWithModes) {
  auto n = write("t1/sub/b.backup", "payload");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(slurp(base_ / "t1/sub/b.backup"), "payload");
  EXPECT_EQ(mode_of(base_ / "t1"), 02770u);
  EXPECT_EQ(mode_of(base_ / "t1/sub"), 02770u);
  EXPECT_EQ(mode_of(base_ / "t1/sub/b.backup"), 0640u);
  struct stat b {
  }, f{};
  ::stat(base_.c_str(), &b);
  ::stat((base_ / "t1/sub/b.backup").c_str(), &f);
  // The file must carry the base's group, whatever group the process would otherwise give it.
  EXPECT_EQ(f.st_gid, b.st_gid);

  // A directory that already existed keeps its mode.
  fs::create_directories(base_ / "kept");
  ::chmod((base_ / "kept").c_str(), 0750);
  ASSERT_TRUE(write("kept/x.backup", "1").ok());
  EXPECT_EQ(mode_of(base_ / "kept"), 0750u);
}

TEST_F(LocalTest, SymbolicLinksNeverLeadOutOfTheBase) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, base_ / "link");
  std::ofstream(outside / "secret") << "do not touch";
  fs::create_symlink(outside / "secret", base_ / "filelink");

  // The first key would create a file through the linked directory, the second would overwrite one
  // that already exists there.
  for (const char* key : {"link/new.backup", "link/secret"}) {
    SCOPED_TRACE(key);
    auto w = write(key, "evil");
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(is(w.error(), ErrInvalidKey)) << w.error().message();
    Status d = backend_->Delete(ctx_, key);
    EXPECT_FALSE(d.ok());
    EXPECT_FALSE(backend_->Read(ctx_, key).ok());
  }
  EXPECT_FALSE(fs::exists(outside / "new.backup"));
  EXPECT_EQ(slurp(outside / "secret"), "do not touch");
  // A link as the last element is neither followed for reading nor stat.
  EXPECT_TRUE(is(backend_->Read(ctx_, "filelink").error(), ErrInvalidKey));
  EXPECT_TRUE(is(backend_->ModTime(ctx_, "filelink").error(), ErrInvalidKey));
  // Writing over it replaces the link itself, never the file it points to.
  ASSERT_TRUE(write("filelink", "mine").ok());
  EXPECT_EQ(slurp(outside / "secret"), "do not touch");
  EXPECT_FALSE(fs::is_symlink(base_ / "filelink"));
}

TEST_F(LocalTest, ListingIsLexicalAndSkipsPartsDirectories) {
  // "b" is created before "a", so creation order can't pass for lexical order. The files are made
  // directly on disk, which needs no upload to get a parts directory.
  for (const char* k : {"t/b.backup", "t/a.backup", "t/sub/c.backup", "t/k.backup.parts/1/00001-x", "u/z.backup"}) {
    fs::create_directories((base_ / k).parent_path());
    std::ofstream(base_ / k) << "x";
  }
  EXPECT_THAT(list("t"), ElementsAre("t/a.backup", "t/b.backup", "t/sub/c.backup"));
  EXPECT_THAT(list("t/"), ElementsAre("t/a.backup", "t/b.backup", "t/sub/c.backup"));
  // Naming the parts directory in the prefix doesn't lift the exclusion.
  EXPECT_TRUE(list("t/k.backup.parts").empty());
}

TEST_F(LocalTest, MultipartPartsLiveBesideTheKeyUntilCompleteOrAbort) {
  auto id = backend_->InitMultipart(ctx_, "m/big.backup");
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::vector<Part> parts;
  for (int i = 1; i <= 3; ++i) {
    // Part 1 is 1000 times 'b', part 2 is 2000 times 'c', part 3 is 3000 times 'd': a lost,
    // repeated or swapped part changes the 6000 bytes compared below.
    const std::string data(1000 * i, static_cast<char>('a' + i));
    platform::io::StringReader r(data);
    auto etag = backend_->WritePart(ctx_, "m/big.backup", *id, i, r, 1000 * i);
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    parts.push_back({i, *etag});
  }
  EXPECT_TRUE(fs::is_directory(base_ / "m/big.backup.parts" / *id));
  auto n = backend_->CompleteMultipart(ctx_, "m/big.backup", *id, parts);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(slurp(base_ / "m/big.backup"), std::string(1000, 'b') + std::string(2000, 'c') + std::string(3000, 'd'));
  EXPECT_FALSE(fs::exists(base_ / "m/big.backup.parts"));

  // An abort with a part already stored must remove the parts and must not make the key appear.
  auto aborted = backend_->InitMultipart(ctx_, "m/gone.backup");
  ASSERT_TRUE(aborted.ok()) << aborted.error().message();
  platform::io::StringReader r("part");
  ASSERT_TRUE(backend_->WritePart(ctx_, "m/gone.backup", *aborted, 1, r, 4).ok());
  Status st = backend_->AbortMultipart(ctx_, "m/gone.backup", *aborted);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(fs::exists(base_ / "m/gone.backup.parts"));
  EXPECT_FALSE(fs::exists(base_ / "m/gone.backup"));

  // The upload id is a name in the parts directory: it cannot climb out.
  EXPECT_TRUE(is(
      backend_->WritePart(ctx_, "m/x", "../../etc", 1, *std::make_unique<platform::io::StringReader>("x"), 1).error(),
      ErrInvalidKey));
}

}  // namespace
}  // namespace pellomar::agent::storage
