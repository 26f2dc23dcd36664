/*
 * Checks the size and hash decision, the hashing sink and the directory walk, using real files in
 * temporary directories. The first two tests run tables of cases, each under a SCOPED_TRACE that
 * names the failing one. The sink test passes its count and digest to verifyMetrics directly,
 * without a file, and the walk test builds a small tree that also holds entries the walk must
 * leave out.
 */
#include "internal/storage/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/storage_testing.hpp"

namespace pellomar::storage {
namespace {

using testing::TempDir;
using testing::writeFile;

// The pairs sit on the edges of the formula: 65536 fills one chunk (65575), 65537 starts a second
// (65596), and 138 is one byte short of the 139 for 100. Applied to -5, the formula would give 14,
// so that pair shows that negative reports are refused before the arithmetic, while -5 against -5
// passes by plain equality. The last pair, 19 reported and 0 stored, shows that the relation holds
// in one direction only.
TEST(ArtifactVerification, SizesMatchExactlyOrThroughTheVersion2StreamSize) {
  struct Case {
    int64_t reported, stored;
    bool ok;
  } cases[] = {
      {0, 19, true},    {65536, 65575, true}, {65537, 65596, true}, {100, 139, true},
      {100, 100, true}, {100, 101, false},    {100, 138, false},    {65536, 65576, false},
      {-5, 14, false},  {-5, 0, false},       {-5, -5, true},       {19, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reported) + " -> " + std::to_string(c.stored));
    const Status st = VerifySize(c.stored, c.reported);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      // The message names the reported size first, although VerifySize takes the stored size
      // first.
      EXPECT_EQ(st.error().message(), "artifact size mismatch: agent_reported=" + std::to_string(c.reported) +
                                          " on_disk=" + std::to_string(c.stored));
    }
  }
  EXPECT_FALSE(v2EncryptedSize(-1).ok());
  EXPECT_EQ(v2EncryptedSize(-1).error().message(), "plaintext size must be non-negative");
}

TEST(ArtifactVerification, TheFileCheckComparesTheHashOnlyWhenTheSizesMatchExactly) {
  TempDir dir;
  // Only the lengths count for the larger files: 139 and 65575 are the stream sizes of 100 and
  // 65536, and the filler bytes are not really encrypted.
  const std::string hundred(100, 'a'), encryptedOf100(139, 'e'), big(65575, 'b');
  writeFile(dir / "100", hundred);
  writeFile(dir / "139", encryptedOf100);
  writeFile(dir / "65575", big);
  writeFile(dir / "65596", std::string(65596, 'c'));
  writeFile(dir / "empty19", std::string(19, 'z'));
  std::filesystem::create_directories(dir / "a-directory");
  const std::string sum = platform::crypto::sha256_hex(hundred);
  const std::string other = platform::crypto::sha256_hex("other");

  struct Case {
    const char* what;
    std::string file;
    int64_t reported;
    std::string sha;
    std::string error;  // empty: passes; else the start of the message
  } cases[] = {
      {"same size, no hash", "100", 100, "", ""},
      {"same size, hash in capitals", "100", 100, platform::text::ascii_upper(sum), ""},
      {"same size, another hash", "100", 100, other,
       "artifact sha256 mismatch: agent_reported=" + other + " on_disk=" + sum},
      {"stream size of the report, a hash that matches nothing", "139", 100, other, ""},
      {"stream size of 65536", "65575", 65536, "", ""},
      {"stream size of 65537", "65596", 65537, std::string(64, '0'), ""},
      {"65575 is not the stream size of 65537", "65575", 65537, "",
       "artifact size mismatch: agent_reported=65537 on_disk=65575"},
      {"stream size of 0", "empty19", 0, "", ""},
      {"one byte more", "100", 99, "", "artifact size mismatch: agent_reported=99 on_disk=100"},
      {"a negative report", "100", -5, "", "artifact size mismatch: agent_reported=-5 on_disk=100"},
      {"missing file", "nothing", 100, "", "artifact stat failed: "},
      {"a directory", "a-directory", 100, "",
       "artifact stat failed: artifact path is a directory: " + (dir / "a-directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status st = VerifyArtifact(dir / c.file, c.reported, c.sha);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // Stops the test before error() is read from a status that is OK.
      ASSERT_FALSE(st.ok());
      // Only the start is compared, because the text after "artifact stat failed: " for a missing
      // file comes from the operating system.
      EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error);
    }
  }
  EXPECT_EQ(*SHA256File(dir / "100"), sum);
}

// Two writes must give the digest and count of the joined text, so the result does not depend on
// how the data is split.
TEST(ArtifactVerification, TheCountingSinkFeedsTheSameDecision) {
  countingHashWriter w;
  ASSERT_TRUE(w.write("hello ").ok());
  ASSERT_TRUE(w.write("world").ok());
  EXPECT_EQ(w.n, 11);
  const std::string sum = platform::crypto::digest_hex(w.h.finish());
  EXPECT_EQ(sum, platform::crypto::sha256_hex("hello world"));
  EXPECT_TRUE(verifyMetrics(11, sum, 11, sum).ok());
  EXPECT_FALSE(verifyMetrics(11, sum, 11, std::string(64, '0')).ok());
  // 50 is the stream size of 11 bytes: the hash is not compared then.
  EXPECT_TRUE(verifyMetrics(50, sum, 11, std::string(64, '0')).ok());
  // One byte short of the stream size 11 + 20 + 19 = 50, and not 11 either, so both size rules
  // fail.
  EXPECT_FALSE(verifyMetrics(49, sum, 11, "").ok());
}

// b.backup is written before a.backup, so the expected order comes from the sorting and not from
// creation. The link to `u` would list c.backup a second time if it were followed, and the pipe is
// neither a directory nor a regular file.
TEST(WalkArtifacts, ListsRegularFilesOnlySortedAndRelative) {
  TempDir root;
  writeFile(root / "t/b.backup", "b");
  writeFile(root / "t/a.backup", "a");
  writeFile(root / "u/c.backup", "c");
  ASSERT_EQ(::symlink((root / "t/a.backup").c_str(), (root / "t/link.backup").c_str()), 0);
  ASSERT_EQ(::symlink((root / "u").c_str(), (root / "t/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "t/pipe").c_str(), 0600), 0);

  const auto list = WalkArtifacts(root.path());
  std::vector<std::string> names;
  for (const ArtifactFile& f : list) {
    names.push_back(f.RelPath);
    // A default time would mean that the file's modification time was never filled in.
    EXPECT_NE(f.ModTime, platform::base::TimePoint{});
  }
  EXPECT_EQ(names, (std::vector<std::string>{"t/a.backup", "t/b.backup", "u/c.backup"}));

  EXPECT_TRUE(WalkArtifacts(root / "missing").empty());
}

}  // namespace
}  // namespace pellomar::storage
