/*
 * Runs multipart uploads through init, part writes, completion and abort, first on a scratch
 * directory and then against S3 servers. In the filesystem tests an upload lives in a directory
 * beside its destination; parts arriving in order grow one file there, while the others get a file
 * each, and completion joins the listed ones. The tests look at that directory's entries, at
 * inodes and at modes as well as at results, because the same bytes can come about by a move or by
 * a copy. Each test builds its own directory or object keys, so they run in any order.
 */
#include "internal/storage/multipart.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PatternReader;
using ::testing::StartsWith;
using testing::TempDir;
namespace fs = std::filesystem;

// Destination relative to the base. The upload's directory is derived from it as kDest + ".parts/"
// + id, so parts and artifact share a parent directory, and the entry counts below rely on that.
const std::string kDest = "0b0a4f7e-4b51-4c55-9f0e-1f2a3b4c5d6e/6f1c2d3e-0000-4000-8000-000000000001.backup";

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is missing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends one part to kDest from memory. The reader ends with this call, so the write has to consume
// it before it returns.
Result<std::string> writePart(const std::string& base, const std::string& id, int n, const std::string& data) {
  platform::io::StringReader r(data);
  return FilesystemMultipartWritePart(base, kDest, id, n, r);
}

// Names left in the upload's directory, sorted; "-" when it is gone.
std::string uploadEntries(const TempDir& t, const std::string& id) {
  // An existing but empty directory gives "", which is a different answer from "-".
  const std::string dir = t / (kDest + ".parts/" + id);
  if (!fs::exists(dir)) return "-";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no defined order; without the sort the comparisons with a fixed list
  // would be unstable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(FilesystemMultipart, PartsAreAssembledInNumberOrder) {
  TempDir t;
  auto id = FilesystemMultipartInit(t.path(), kDest);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(validUploadID(*id)) << *id;
  struct stat st {};
  ASSERT_EQ(::stat((t / (kDest + ".parts/" + *id)).c_str(), &st), 0);
  // The mask takes in the setgid bit, by which files created in the directory inherit its group.
  EXPECT_EQ(st.st_mode & 07777, 02770u);

  // Part 3 arrives before 1 and 2, so it cannot join the run. Its first data is longer than its
  // second: overwriting without cutting the file would leave "three three" instead of "three".
  for (auto [n, data] :
       {std::pair{3, "first three"}, std::pair{1, "one|"}, std::pair{2, "two|"}, std::pair{3, "three"}}) {
    auto etag = writePart(t.path(), *id, n, data);
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    // The filesystem's tag for a part is the hex SHA-256 of the bytes sent.
    EXPECT_EQ(*etag, platform::crypto::sha256_hex(data)) << n;
  }
  // Parts 1 and 2 came in order and went into the run; both writes of 3
  // are a file of its own, the second replacing the first; nothing
  // temporary is left.
  EXPECT_EQ(uploadEntries(t, *id), "00003,run,run.idx");
  ASSERT_EQ(::stat((t / (kDest + ".parts/" + *id + "/00003")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((t / (kDest + ".parts/" + *id + "/run")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A part listed but never written fails and keeps everything.
  auto missing = FilesystemMultipartComplete(t.path(), kDest, *id, {{1, ""}, {4, ""}});
  ASSERT_FALSE(missing.ok());
  // Part 1 is present, so the error names part 4, the first one that cannot be opened.
  EXPECT_THAT(missing.error().message(), StartsWith("open part 4: "));
  EXPECT_FALSE(fs::exists(t / kDest));
  EXPECT_EQ(uploadEntries(t, *id), "00003,run,run.idx");

  // The list is out of order and its tags match no part: parts are joined by number, and the tags
  // play no role here.
  auto total = FilesystemMultipartComplete(t.path(), kDest, *id, {{2, "x"}, {1, "y"}, {3, "z"}});
  ASSERT_TRUE(total.ok()) << total.error().message();
  // 4 bytes of "one|", 4 of "two|" and 5 of "three"; the replaced "first three" does not count.
  EXPECT_EQ(*total, 13);
  EXPECT_EQ(readFile(t / kDest), "one|two|three");
  EXPECT_EQ(uploadEntries(t, *id), "-");
  // The shared ".parts" directory goes along with the last upload in it.
  EXPECT_FALSE(fs::exists(t / (kDest + ".parts")));
  // No temporary destination stays beside the artifact.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(t / kDest).parent_path()), fs::directory_iterator()), 1);

  // Repeated after success: the destination's size.
  auto again = FilesystemMultipartComplete(t.path(), kDest, *id, {{1, ""}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The list names only part 1, which was 4 bytes. The answer of 13 therefore comes from the
  // finished artifact and not from the list.
  EXPECT_EQ(*again, 13);
}

// Each refusal has its own message, and none of them may leave a trace in the one valid upload.
TEST(FilesystemMultipart, RefusedRequests) {
  TempDir t;
  auto id = FilesystemMultipartInit(t.path(), kDest);
  ASSERT_TRUE(id.ok());
  // Well formed, so it passes the id check and reaches the question whether such an upload exists.
  const std::string unknown(32, 'a');
  struct Case {
    const char* what;
    std::string id;
    int part;
    std::string error;  // prefix
  };
  // The lengths 31 and 33 enclose the accepted 32, and the upper case id has the right length but
  // the wrong letters. "../x" would lead out of the upload's directory if it were used as a path.
  const std::vector<Case> cases = {
      {"part number 0", *id, 0, "part number must be >= 1"},
      {"negative part number", *id, -2, "part number must be >= 1"},
      {"never initialised", unknown, 1, "upload not initialized: "},
      {"a path", "../x", 1, "invalid upload id"},
      {"31 digits", std::string(31, 'a'), 1, "invalid upload id"},
      {"33 digits", std::string(33, 'a'), 1, "invalid upload id"},
      {"upper case", std::string(32, 'A'), 1, "invalid upload id"},
      {"empty", "", 1, "invalid upload id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto etag = writePart(t.path(), c.id, c.part, "data");
    ASSERT_FALSE(etag.ok());
    EXPECT_THAT(etag.error().message(), StartsWith(c.error));
    // Completion and abort take no part number, so only the id cases apply to them. An unknown but
    // well-formed id is handled differently by each and is checked after the loop.
    if (c.error == "invalid upload id") {
      EXPECT_EQ(FilesystemMultipartComplete(t.path(), kDest, c.id, {{1, ""}}).error().message(), c.error);
      EXPECT_EQ(FilesystemMultipartAbort(t.path(), kDest, c.id).error().message(), c.error);
    }
  }
  // Empty and not "-": the upload is still there and no refused write left a file in it.
  EXPECT_EQ(uploadEntries(t, *id), "");
  auto never = FilesystemMultipartComplete(t.path(), kDest, unknown, {{1, ""}});
  ASSERT_FALSE(never.ok());
  EXPECT_THAT(never.error().message(), StartsWith("upload not initialized: "));
  // Aborting what does not exist is success.
  EXPECT_TRUE(FilesystemMultipartAbort(t.path(), kDest, unknown).ok());
  // Here even the destination's parent directory does not exist.
  EXPECT_TRUE(FilesystemMultipartAbort(t.path(), "elsewhere/none.backup", unknown).ok());
}

TEST(FilesystemMultipart, FailedPartKeepsTheStoredOne) {
  TempDir t;
  auto id = FilesystemMultipartInit(t.path(), kDest);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(writePart(t.path(), *id, 1, "kept").ok());
  // Gives 5000 bytes and then fails, as a connection lost in the middle of a part would.
  PatternReader cut(5000, true);
  auto failed = FilesystemMultipartWritePart(t.path(), kDest, *id, 1, cut);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("write part: client went away"));
  // Neither a file of its own for the cut part nor a temporary one remains, and the run still
  // holds the first write.
  EXPECT_EQ(uploadEntries(t, *id), "run,run.idx");
  // A part above 99999 has more digits.
  ASSERT_TRUE(writePart(t.path(), *id, 123456, "big").ok());
  EXPECT_EQ(uploadEntries(t, *id), "123456,run,run.idx");
  // Part 123456 is stored but not listed, so completion leaves it out and removes it with the
  // upload.
  auto total = FilesystemMultipartComplete(t.path(), kDest, *id, {{1, ""}});
  ASSERT_TRUE(total.ok()) << total.error().message();
  EXPECT_EQ(readFile(t / kDest), "kept");
}

// Which bytes a completion joins, whichever way the parts arrived: in
// order into the run, out of order, written again, cut, or while another
// request held the upload. `moved` says the run itself became the artifact
// (the bytes sent in order are not written a second time).
TEST(FilesystemMultipart, RunAndOwnPartsJoinAsListed) {
  struct Step {
    int part;
    std::string data;   // empty: a write cut after 3000 bytes
    bool held = false;  // another request holds the upload meanwhile
  };
  // One upload from its first part to its completion: `steps` are carried out in order, then
  // `list` is completed and the result is compared with `want`.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<int> list;
    std::string want;  // "!" + message prefix: the completion fails
    bool moved;
    // The lock is held during the completion, which then has to copy the run, so `moved` is false.
    bool heldAtCompletion = false;
  };
  // In the second case part 1 starts the run, 3 gets its own file and 2 extends the run to "a|b|";
  // part 3 only has to be added at the end, so the run can be moved. In the third the run is
  // "a|b|c" and the new "B|" belongs in its middle, so the bytes are written anew. A list shorter
  // than the run, or one that skips its start, likewise cannot use the run as it is.
  const std::vector<Case> cases = {
      {"in order", {{1, "a|"}, {2, "b|"}, {3, "c"}}, {1, 2, 3}, "a|b|c", true},
      {"the run and a later own part", {{1, "a|"}, {3, "c"}, {2, "b|"}}, {1, 2, 3}, "a|b|c", true},
      {"a part of the run written again", {{1, "a|"}, {2, "b|"}, {3, "c"}, {2, "B|"}}, {1, 2, 3}, "a|B|c", false},
      {"the last part written again", {{1, "a|"}, {2, "b|"}, {2, "B|"}}, {1, 2}, "a|B|", false},
      {"fewer parts than the run", {{1, "a|"}, {2, "b|"}, {3, "c"}}, {1, 2}, "a|b|", false},
      {"the run without its first part", {{1, "a|"}, {2, "b|"}, {3, "c"}}, {2, 3}, "b|c", false},
      {"a cut append, then sent again", {{1, "a|"}, {2, ""}, {2, "b|"}, {3, "c"}}, {1, 2, 3}, "a|b|c", true},
      {"a cut append never sent again", {{1, "a|"}, {2, ""}}, {1, 2}, "!open part 2: ", false},
      {"a part while the upload is held", {{1, "a|"}, {2, "b|", true}, {3, "c"}}, {1, 2, 3}, "a|b|c", true},
      {"completed while the upload is held", {{1, "a|"}, {2, "b|"}}, {1, 2}, "a|b|", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto id = FilesystemMultipartInit(t.path(), kDest);
    ASSERT_TRUE(id.ok());
    const std::string dir = t / (kDest + ".parts/" + *id);
    // Calls `f`, with the upload's directory locked during the call when `held` is set. The lock
    // is released only after `f` returns, on the same thread, so an operation that waited for it
    // would hang the test.
    const auto holding = [&](bool held, auto&& f) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      if (held) {
        // flock belongs to the open file description, so this lock also shuts out descriptors the
        // tested code opens in the same process.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      }
      // A failing ASSERT inside `f` returns from `f` alone, so the descriptor is still closed and
      // the lock released.
      f();
      ::close(fd);
    };
    for (const Step& s : c.steps) {
      holding(s.held, [&] {
        // The cut write has to report an error; what it left behind shows in the later steps and
        // in the completion.
        if (s.data.empty()) {
          PatternReader cut(3000, true);
          EXPECT_FALSE(FilesystemMultipartWritePart(t.path(), kDest, *id, s.part, cut).ok());
        } else {
          auto etag = writePart(t.path(), *id, s.part, s.data);
          ASSERT_TRUE(etag.ok()) << etag.error().message();
          EXPECT_EQ(*etag, platform::crypto::sha256_hex(s.data));
        }
      });
    }
    struct stat run {};
    // Taken before completion, which removes the directory. Each case begins with part 1 while
    // nothing is held, so a run exists by now.
    ASSERT_EQ(::stat((dir + "/run").c_str(), &run), 0);
    std::vector<Part> list;
    for (int n : c.list) list.push_back({n, ""});
    holding(c.heldAtCompletion, [&] {
      auto total = FilesystemMultipartComplete(t.path(), kDest, *id, list);
      if (c.want.starts_with("!")) {
        ASSERT_FALSE(total.ok());
        EXPECT_THAT(total.error().message(), StartsWith(c.want.substr(1)));
        EXPECT_FALSE(fs::exists(t / kDest));
        EXPECT_NE(uploadEntries(t, *id), "-");
        // Leaves only the lambda; the loop goes on with the next case.
        return;
      }
      ASSERT_TRUE(total.ok()) << total.error().message();
      EXPECT_EQ(*total, static_cast<int64_t>(c.want.size()));
      EXPECT_EQ(readFile(t / kDest), c.want);
      struct stat got {};
      ASSERT_EQ(::stat((t / kDest).c_str(), &got), 0);
      // A rename keeps the inode and a copy gets a new one, so this tells the two ways apart
      // although the bytes are equal.
      EXPECT_EQ(got.st_ino == run.st_ino, c.moved);
      // The mode must be the same whether the artifact was moved or copied.
      EXPECT_EQ(got.st_mode & 0777, 0640u);
      EXPECT_EQ(uploadEntries(t, *id), "-");
      EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(t / kDest).parent_path()), fs::directory_iterator()), 1);
    });
  }
}

// A completion that moved the run into place and stopped before removing
// the upload: repeated, it answers the artifact's size; a part sent
// meanwhile does not grow a new run from the old one's length.
TEST(FilesystemMultipart, RunMovedBeforeTheUploadWasRemoved) {
  TempDir t;
  auto id = FilesystemMultipartInit(t.path(), kDest);
  ASSERT_TRUE(id.ok());
  const std::string dir = t / (kDest + ".parts/" + *id);
  ASSERT_TRUE(writePart(t.path(), *id, 1, "a|").ok());
  ASSERT_TRUE(writePart(t.path(), *id, 2, "b|").ok());
  // Reproduces the interrupted completion by hand: the run is at the destination while run.idx
  // still describes it.
  fs::rename(dir + "/run", t / kDest);
  ASSERT_TRUE(writePart(t.path(), *id, 3, "c").ok());
  // Part 3 would be next in order, but without the run it gets a file of its own and no new run
  // appears.
  EXPECT_EQ(uploadEntries(t, *id), "00003,run.idx");
  auto again = FilesystemMultipartComplete(t.path(), kDest, *id, {{1, ""}, {2, ""}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  // "a|" and "b|" make 4 bytes; part 3 was sent after the move and is not counted.
  EXPECT_EQ(*again, 4);
  EXPECT_EQ(readFile(t / kDest), "a|b|");
  EXPECT_EQ(uploadEntries(t, *id), "-");
}

// Two uploads to the same destination share the ".parts" directory but nothing below it.
TEST(FilesystemMultipart, AbortRemovesOnlyItsUpload) {
  TempDir t;
  auto first = FilesystemMultipartInit(t.path(), kDest);
  auto second = FilesystemMultipartInit(t.path(), kDest);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_NE(*first, *second);
  ASSERT_TRUE(writePart(t.path(), *first, 1, "a").ok());
  ASSERT_TRUE(writePart(t.path(), *second, 1, "b").ok());
  ASSERT_TRUE(FilesystemMultipartAbort(t.path(), kDest, *first).ok());
  EXPECT_EQ(uploadEntries(t, *first), "-");
  EXPECT_EQ(uploadEntries(t, *second), "run,run.idx");
  ASSERT_TRUE(FilesystemMultipartAbort(t.path(), kDest, *second).ok());
  // The shared directory outlives the first abort, since the second upload still needs it, and
  // goes with the second.
  EXPECT_FALSE(fs::exists(t / (kDest + ".parts")));
}

// A symbolic link planted where the upload directory or the ".parts"
// directory belongs is neither written through nor emptied.
TEST(FilesystemMultipart, SymbolicLinksAreNotFollowed) {
  TempDir t, outside;
  const std::string victim = outside / "precious";
  std::ofstream(victim) << "keep me";
  // Well formed, so that a refusal below comes from the link and not from the id check.
  const std::string id(32, 'b');
  struct Case {
    const char* what;
    std::string link;    // below the base
    std::string target;  // what it points at
  };
  const std::vector<Case> cases = {
      {"upload directory", kDest + ".parts/" + id, outside.path()},
      {"parts directory", kDest + ".parts", outside.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's link. remove_all deletes a link without following it, so the
    // outside directory keeps its contents.
    fs::remove_all(t / fs::path(kDest).parent_path().string());
    fs::create_directories(fs::path(t / c.link).parent_path());
    fs::create_directory_symlink(c.target, t / c.link);
    // With the link one level higher, the upload's directory has to exist behind it; otherwise the
    // write would fail merely because the upload is unknown.
    if (c.link == kDest + ".parts") fs::create_directory(outside / id);

    EXPECT_FALSE(writePart(t.path(), id, 1, "evil").ok());
    EXPECT_FALSE(FilesystemMultipartComplete(t.path(), kDest, id, {{1, ""}}).ok());
    // Aborting an unknown upload succeeds, so the failure here shows that the link was noticed.
    EXPECT_FALSE(FilesystemMultipartAbort(t.path(), kDest, id).ok());
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_FALSE(fs::exists(outside / "00001"));
    EXPECT_FALSE(fs::exists(t / kDest));
    fs::remove_all(outside / id);
  }
}

// A whole upload against the S3 test server, then the error prefixes of the four operations.
TEST(S3Multipart, PartsCompleteInListOrderAndAbortEnds) {
  Context ctx = Context::background();
  const S3Config cfg = testing::s3rver_config();
  auto client = NewS3Client(cfg);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // A random key keeps runs that share a server's bucket from meeting each other's objects.
  const std::string key = test::random_name("multipart/") + ".backup";

  auto id = S3MultipartInit(ctx, cfg, key, nullptr);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Parts other than the last must be 5 MiB on S3.
  const std::string big(5 << 20, 'p');
  std::vector<Part> parts;
  for (auto [n, data] : {std::pair{1, big}, std::pair{2, std::string("tail")}}) {
    platform::io::StringReader r(data);
    auto etag = S3MultipartWritePart(ctx, cfg, key, *id, n, r, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    // S3 wants each part's number together with the tag it answered, so the tags are kept for the
    // completion.
    parts.push_back({n, *etag});
  }
  // The service reports no size on completion; the object's status does.
  auto size = S3MultipartComplete(ctx, cfg, key, *id, parts);
  ASSERT_TRUE(size.ok()) << size.error().message();
  // 5 MiB are 5242880 bytes; with "tail" the object has 5242884.
  EXPECT_EQ(*size, static_cast<int64_t>(big.size() + 4));
  platform::io::StringWriter got;
  ASSERT_TRUE((*client)->get_object(ctx, cfg.Bucket, key, got).ok());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(got.str() == big + "tail");
  EXPECT_TRUE(S3Remove(ctx, cfg, key).ok());

  // The test server refuses to abort (it implements no AbortMultipartUpload);
  // its refusal comes back under the operation's prefix.
  const std::string other = test::random_name("multipart/") + ".backup";
  auto open = S3MultipartInit(ctx, cfg, other, nullptr);
  ASSERT_TRUE(open.ok());
  platform::io::StringReader r("x");
  if (Status ab = S3MultipartAbort(ctx, cfg, other, *open); !ab.ok()) {
    EXPECT_THAT(ab.error().message(), StartsWith("s3 multipart abort: "));
  }
  // A service that cannot be reached: each operation says which it was.
  S3Config closed = cfg;
  // Only the endpoint changes, so the client is still created and the failure comes from the
  // request itself.
  closed.Endpoint = "127.0.0.1:1";
  EXPECT_THAT(S3MultipartInit(ctx, closed, key, nullptr).error().message(), StartsWith("s3 multipart init: "));
  EXPECT_THAT(S3MultipartWritePart(ctx, closed, key, *id, 3, r, 1).error().message(),
              StartsWith("s3 multipart part 3: "));
  EXPECT_THAT(S3MultipartComplete(ctx, closed, key, *id, parts).error().message(),
              StartsWith("s3 multipart complete: "));
  EXPECT_THAT(S3MultipartAbort(ctx, closed, key, *id).error().message(), StartsWith("s3 multipart abort: "));
  // Settings the client refuses: its own error, unchanged.
  EXPECT_THAT(S3MultipartInit(ctx, S3Config{}, key, nullptr).error().message(), Not(StartsWith("s3 multipart")));
}

// Object lock is asked for when the upload starts; an upload aborted once
// is unknown the second time.
TEST(S3Multipart, LockOptionsAtStartAndAbort) {
  Context ctx = Context::background();
  test::S3StandIn s3;
  const S3Config cfg = testing::standin_config(s3);
  const TimePoint until = *platform::text::parse_rfc3339("2031-05-06T07:08:09Z");
  struct Case {
    const char* what;
    std::optional<S3WriteOptions> options;
    std::string mode, until;
  };
  // A mode without a date is not in effect: neither lock header may be sent, the same as with no
  // options at all.
  const std::vector<Case> cases = {
      {"in effect", S3WriteOptions{"COMPLIANCE", until}, "COMPLIANCE", "2031-05-06T07:08:09Z"},
      {"mode without date", S3WriteOptions{"GOVERNANCE", TimePoint{}}, "", ""},
      {"none", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = S3MultipartInit(ctx, cfg, "t/a.backup", c.options ? &*c.options : nullptr);
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Copied before the aborts below add requests of their own.
    const auto start = s3.requests().back();
    EXPECT_EQ(start.method, "POST");
    EXPECT_EQ(start.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(start.headers.get("x-amz-object-lock-mode"), c.mode);
    EXPECT_EQ(start.headers.get("x-amz-object-lock-retain-until-date"), c.until);
    EXPECT_TRUE(S3MultipartAbort(ctx, cfg, "t/a.backup", *id).ok());
    // The first abort ended the upload, so the service no longer knows the id and its error code
    // must show through the prefix.
    auto again = S3MultipartAbort(ctx, cfg, "t/a.backup", *id);
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error().message(), StartsWith("s3 multipart abort: "));
    EXPECT_THAT(again.error().message(), HasSubstr("NoSuchUpload"));
  }
}

}  // namespace
}  // namespace pellomar::storage
