// The resumable multipart upload against a loopback console that serves
// its three routes (this system's console does not), the part arithmetic,
// the resume file, and the fall-back to the single PUT.
#include "cmd/agent/backuprun/multipart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/io/io.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::road {
namespace {

using link::testing::ScratchDir;

constexpr const char* kMultipartBackupID = "3c2b1a09-8f7e-4d6c-9b5a-493827161504";

// A console that serves the multipart routes (or answers `initStatus` to
// the initiation) and the single PUT, keeping what it was sent.
class MultipartConsole {
 public:
  explicit MultipartConsole(int initStatus = 200)
      : initStatus_(initStatus), server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  std::vector<std::string> calls() {
    // The accessors copy under the lock, because the handler may be writing to the same members.
    std::lock_guard l(mu_);
    return calls_;
  }
  std::map<int, std::string> parts() {
    std::lock_guard l(mu_);
    return parts_;
  }
  std::string completion() {
    std::lock_guard l(mu_);
    return completion_;
  }
  std::string single() {
    std::lock_guard l(mu_);
    return single_;
  }

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    // Lifts the server's own limit so that whole parts and whole artifacts arrive; the read below
    // still stops at 64 MiB.
    r.set_body_limit(platform::http::kNoBodyLimit);
    auto body = r.read_body(size_t{64} << 20);
    const std::string path(r.path());
    const std::string base = std::string("/api/v1/agent/backup/") + kMultipartBackupID + "/upload";
    std::lock_guard l(mu_);
    // Keeps the method and the path from "/upload" on, such as "PUT /upload/part/1", which is the
    // form the tests compare.
    calls_.push_back(std::string(r.method()) + " " + path.substr(path.find("/upload")));
    if (path == base + "/init") {
      // A status below 400 comes with an upload id, so one handler plays both the console that
      // serves the routes and the one that refuses them.
      w.write_header(initStatus_);
      (void)w.write(initStatus_ < 400 ? R"({"upload_id":"up-1"})" : "404 page not found\n");
      return;
    }
    if (path.starts_with(base + "/part/")) {
      const int n = std::stoi(path.substr((base + "/part/").size()));
      EXPECT_EQ(r.headers().get("X-Upload-ID"), "up-1");
      // Keyed by part number, so a part sent again replaces the first copy, and walking the map
      // yields the parts in file order. The etag "e" plus the number lets the tests see which
      // parts this console accepted.
      parts_[n] = body.ok() ? *body : "";
      w.write_header(200);
      (void)w.write(R"({"etag":"e)" + std::to_string(n) + "\"}");
      return;
    }
    if (path == base + "/complete") {
      completion_ = body.ok() ? *body : "";
      w.write_header(200);
      return;
    }
    if (path == base) {
      single_ = body.ok() ? *body : "";
      w.write_header(200);
      return;
    }
    w.write_header(404);
  }

  int initStatus_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<int, std::string> parts_;
  std::string completion_;
  std::string single_;
  // Declared last, so it is built after the mutex and the records its handler uses and destroyed
  // before them.
  test::LoopbackServer server_;
};

// Covers the edges of the rounding: nothing to send, less than one part, exact multiples, one byte
// over (31 gives a last part of 1) and one byte under (29 gives a last part of 9).
TEST(Multipart, PartArithmetic) {
  struct Case {
    int64_t total;
    int64_t partSize;
    std::vector<std::pair<int64_t, int64_t>> spans;
  } cases[] = {
      {0, 10, {}},
      {5, 10, {{0, 5}}},
      {10, 10, {{0, 10}}},
      {30, 10, {{0, 10}, {10, 10}, {20, 10}}},
      {31, 10, {{0, 10}, {10, 10}, {20, 10}, {30, 1}}},
      {29, 10, {{0, 10}, {10, 10}, {20, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << "/" << c.partSize);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& s : multipartSpans(c.total, c.partSize)) got.emplace_back(s.offset, s.length);
    EXPECT_EQ(got, c.spans);
  }
}

TEST(Multipart, ResumeFileRoundTripAndMatching) {
  ScratchDir dir;
  const std::string path = dir.path() + "/x.resume";
  resumeState s{kMultipartBackupID,
                "up-9",
                "https://console.test",
                4242,
                1024,
                {{1, "a"}, {3, "c"}},
                TimePoint(std::chrono::seconds(1700000000))};
  ASSERT_TRUE(saveResumeState(path, s).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Checks the two-space indent along with the field.
  EXPECT_THAT(text, ::testing::HasSubstr("\n  \"upload_id\": \"up-9\""));

  auto back = loadResumeState(path, kMultipartBackupID, 4242);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->upload_id, "up-9");
  EXPECT_EQ(back->part_size, 1024);
  EXPECT_EQ(back->parts, s.parts);
  // One byte of difference in the size is enough to refuse the state, as is another backup id.
  EXPECT_FALSE(loadResumeState(path, kMultipartBackupID, 4243));
  EXPECT_FALSE(loadResumeState(path, "another-backup", 4242));
  EXPECT_FALSE(loadResumeState(dir.path() + "/missing", kMultipartBackupID, 4242));
  // A number where a string is expected makes the JSON getter throw; the loader must turn that
  // into no state rather than let the exception out.
  dir.write("bad.resume", "{\"backup_id\": 7}");
  EXPECT_FALSE(loadResumeState(dir.path() + "/bad.resume", kMultipartBackupID, 4242));
}

TEST(Multipart, TheArtifactArrivesInPartsThatJoinToTheEncryptedDump) {
  ScratchDir work;
  auto plain = platform::crypto::random_bytes((size_t{2} << 20) + 333);
  ASSERT_TRUE(plain.ok());
  const std::string dump = work.write("db.dump", *plain);
  MultipartConsole console;
  auto a = testing::roadAgent(console.url(), {});
  // The dump of 2 MiB and 333 bytes lies above this threshold, so uploadBackup takes the multipart
  // road, and parts of 1 MiB make three of them.
  a->cfg.MultipartThreshold = 1 << 20;
  a->cfg.PartSize = 1 << 20;
  auto r = uploadBackup(*a, kMultipartBackupID, dump);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string joined;
  // The map's order joins the parts by number, so the size, the digest and the decryption below
  // all test the artifact as the console would assemble it.
  for (const auto& [n, bytes] : console.parts()) joined += bytes;
  EXPECT_EQ(console.parts().size(), 3u);
  EXPECT_EQ(r->storedSize, static_cast<int64_t>(joined.size()));
  EXPECT_EQ(r->artifactSHA256, platform::crypto::sha256_hex(joined));
  EXPECT_TRUE(testing::decryptedArtifact(*a, joined) == *plain);
  EXPECT_EQ(
      console.completion(),
      R"({"parts":[{"etag":"e1","part_number":1},{"etag":"e2","part_number":2},{"etag":"e3","part_number":3}],"upload_id":"up-1"})");
  // Built without an instance tag, so it names the uploader's file only as long as the agent's
  // scratchTag is empty.
  const std::string scratch = multipartScratchPath(workdir::effectiveTempDir(), kMultipartBackupID, dump);
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_FALSE(std::filesystem::exists(scratch + ".resume"));
}

TEST(Multipart, AResumeGoesOnWithTheEarlierEncryptionOnlyWhileItIsThere) {
  ScratchDir work;
  auto plain = platform::crypto::random_bytes((size_t{2} << 20) + 5);
  ASSERT_TRUE(plain.ok());
  const std::string dump = work.write("db.dump", *plain);
  for (bool scratchKept : {true, false}) {
    SCOPED_TRACE(scratchKept ? "scratch kept" : "scratch gone");
    MultipartConsole console;
    auto a = testing::roadAgent(console.url(), {});
    a->cfg.MultipartThreshold = 1 << 20;
    a->cfg.PartSize = 1 << 20;
    // What an earlier run left when the process ended after part 2.
    const std::string scratch = multipartScratchPath(workdir::effectiveTempDir(), kMultipartBackupID, dump);
    auto total = encryptToTemp(*a, dump, scratch);
    ASSERT_TRUE(total.ok()) << total.error().message();
    std::ifstream in(scratch, std::ios::binary);
    const std::string earlier((std::istreambuf_iterator<char>(in)), {});
    // Part 2 is recorded with an etag this console never hands out, so its origin shows in the
    // completion. Part 1 is left open to prove that gaps are filled, not just the tail sent.
    resumeState s{kMultipartBackupID, "up-1", a->cfg.ServerURL, *total, 1 << 20, {{2, "old-2"}}, TimePoint{}};
    ASSERT_TRUE(saveResumeState(scratch + ".resume", s).ok());
    // Leaves a well-formed resume file without its encryption, which the upload has to disregard.
    if (!scratchKept) std::filesystem::remove(scratch);

    platform::base::testing::LogCapture logs;
    auto r = uploadBackupMultipart(*a, kMultipartBackupID, dump);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto calls = console.calls();
    if (scratchKept) {
      // No initiation and no part 2: the recorded upload id and etag are used as they are. The
      // completion below lists the parts in the order they were recorded, so the old part 2 comes
      // before 1 and 3.
      EXPECT_EQ(calls, (std::vector<std::string>{"PUT /upload/part/1", "PUT /upload/part/3", "POST /upload/complete"}));
      EXPECT_EQ(
          console.completion(),
          R"({"parts":[{"etag":"old-2","part_number":2},{"etag":"e1","part_number":1},{"etag":"e3","part_number":3}],"upload_id":"up-1"})");
      // The parts sent now are those of the earlier encryption.
      EXPECT_EQ(console.parts()[1], earlier.substr(0, 1 << 20));
      // The digest covers the entire earlier file, including part 2, which was not sent in this
      // run.
      EXPECT_EQ(r->artifactSHA256, platform::crypto::sha256_hex(earlier));
    } else {
      // With the scratch file gone, a new upload id is requested and all three parts are sent,
      // including the one recorded before.
      EXPECT_EQ(calls.front(), "POST /upload/init");
      EXPECT_EQ(console.parts().size(), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists(scratch));
    EXPECT_FALSE(std::filesystem::exists(scratch + ".resume"));
  }
}

TEST(Multipart, AConsoleWithoutTheRoutesGetsTheSinglePut) {
  ScratchDir work;
  const std::string plain(size_t{3} << 20, 'p');
  const std::string dump = work.write("db.dump", plain);
  struct Case {
    int initStatus;
    bool single;
    size_t inits;  // a 5xx answer is tried again first
  } cases[] = {{404, true, 1}, {405, true, 1}, {501, true, 4}, {403, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initStatus);
    MultipartConsole console(c.initStatus);
    auto a = testing::roadAgent(console.url(), {});
    // No part size is set, because a refused initiation ends the multipart road before any parts
    // are cut.
    a->cfg.MultipartThreshold = 1 << 20;
    platform::base::testing::LogCapture logs;
    auto r = uploadBackup(*a, kMultipartBackupID, dump);
    if (!c.single) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("multipart init: HTTP 403: "));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> calls(c.inits, "POST /upload/init");
    calls.push_back("PUT /upload");
    EXPECT_EQ(console.calls(), calls);
    EXPECT_TRUE(testing::decryptedArtifact(*a, console.single()) == plain);
  }
  // At the threshold exactly, and with no threshold, no multipart is tried.
  for (int64_t threshold : {int64_t{3} << 20, int64_t{0}}) {
    // This console refuses the initiation, so a mistaken multipart attempt would still succeed
    // through the single PUT. Only the list of calls shows that none was made.
    MultipartConsole console(404);
    auto a = testing::roadAgent(console.url(), {});
    a->cfg.MultipartThreshold = threshold;
    ASSERT_TRUE(uploadBackup(*a, kMultipartBackupID, dump).ok());
    EXPECT_EQ(console.calls(), std::vector<std::string>{"PUT /upload"});
  }
}

}  // namespace
}  // namespace pellomar::agent::road
