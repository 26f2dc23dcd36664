// Direct writes to the storage target: the prefix rules, the checks of a
// claimed directory, the cached target as the console's answers change it,
// the encrypted artifact under the console's key, and the retention sweep.
#include "cmd/agent/backuprun/direct_write.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/link/cached_target.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/text/time.hpp"
#include "storage/local.hpp"
#include "storage/s3.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::agent::road {
namespace {

using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;
using ::testing::HasSubstr;

// A well-formed UUID, so the backup id check lets it through. It becomes the artifact's file name
// (the id and ".backup") and a segment of the presigned-url route, which the tests rebuild from
// it.
constexpr const char* kDirectBackupID = "0b8f6a52-4c2e-4d7b-9a1f-3e5d6c7b8a90";

// Reads in binary up to the end of the file. A file that cannot be opened gives an empty string
// rather than a failure, so a missing artifact shows up in the callers' size and digest checks.
std::string dwSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pastes its arguments into the JSON without escaping, so none of them may hold a quote or a
// backslash. The prefix goes out as given: the agent, not this helper, has to turn "t1" into
// "t1/".
std::string localTargetAnswer(const std::string& dir, const std::string& prefix, int retentionDays = 0,
                              const std::string& revision = "") {
  return R"({"configured":true,"type":"local","config":{"type":"local","base_path":")" + dir +
         R"("},"storage_prefix":")" + prefix + R"(","retention_days":)" + std::to_string(retentionDays) +
         R"(,"target_revision":")" + revision + R"("})";
}

TEST(StoragePrefix, Normalization) {
  // Trailing slashes are dropped before the segments are judged, so "tenant//" passes as "tenant/"
  // while the empty segment inside "a//b" is refused. A leading slash is judged first: "///" is
  // reported as not relative instead of shrinking to nothing.
  struct Case {
    std::string in;
    std::string out;  // empty with `err` set: refused
    std::string err;
  } cases[] = {
      {"", "", ""},
      {"tenant", "tenant/", ""},
      {"tenant/", "tenant/", ""},
      {"tenant/sub/", "tenant/sub/", ""},
      {"tenant//", "tenant/", ""},
      {"/tenant", "", "prefix must be relative, got \"/tenant\""},
      {"\\tenant", "", "prefix must be relative, got \"\\\\tenant\""},
      {"tenant\\sub", "", "prefix must use forward slashes, got \"tenant\\\\sub\""},
      {"a//b", "", "prefix contains empty or unsafe segment: \"a//b\""},
      {"a/./b", "", "prefix contains empty or unsafe segment: \"a/./b\""},
      {"a/../../etc", "", "prefix contains empty or unsafe segment: \"a/../../etc\""},
      {"..", "", "prefix contains empty or unsafe segment: \"..\""},
      {"///", "", "prefix must be relative, got \"///\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalizeStoragePrefix(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      // The whole message is compared, quoting included: the refused prefix appears escaped, so
      // the single backslash in the input is doubled in the text.
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(ClaimTarget, LocalDirectoryChecks) {
  ScratchDir tmp;
  // Serves twice: as the path that is not a directory, and as the single entry the count at the
  // end expects to find.
  const std::string file = tmp.write("plain-file", "x");
  auto freeBytes = [](int64_t bytes) {
    return [bytes](const std::string&) -> Result<workdir::FsStat> {
      return workdir::FsStat{0xEF53, 1000000, static_cast<uint64_t>(bytes), 1};
    };
  };
  struct Case {
    const char* what;
    std::string path;
    workdir::StatfsFn statfs;
    // The limit itself passes: 104857600 bytes is enough, one byte fewer is not. The message
    // rounds down, so 104857599 bytes reads as 99 MiB.
    std::string err;  // empty: passes
  } cases[] = {
      {"100 MiB free", tmp.path(), freeBytes(int64_t{100} << 20), ""},
      {"one byte less", tmp.path(), freeBytes((int64_t{100} << 20) - 1),
       "insufficient free space: 99 MiB available, need 100 MiB"},
      {"statfs fails", tmp.path(),
       [](const std::string&) -> Result<workdir::FsStat> { return Error("statfs /x: input/output error"); },
       "statfs failed: statfs /x: input/output error"},
      {"not a directory", file, freeBytes(int64_t{1} << 40), "path \"" + file + "\" is not a directory"},
      {"missing", tmp.path() + "/gone", freeBytes(int64_t{1} << 40), "path not accessible: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = validateLocalStorageTarget(c.path, c.statfs);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      // Only the start is compared, because the text after "path not accessible: " is the system's
      // own wording.
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.err));
    }
  }
  // The probe leaves nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(ClaimTarget, AppliedTargetIsMandatoryAndABadOneIsRejected) {
  ScratchDir tmp;
  // Answers in place of the real file system, so the outcome does not hang on how full the disk
  // running the test is.
  auto plenty = [](const std::string&) -> Result<workdir::FsStat> {
    return workdir::FsStat{0xEF53, 1000000, uint64_t{1} << 30, 4096};
  };
  // Nothing is expected to listen on this address, so a target returned later in the test cannot
  // have come from a console.
  auto a = testing::roadAgent("http://127.0.0.1:1", {});
  claimStorageTarget unknown{"nfs", tmp.path(), "t1"};
  Status st = applyClaimStorageTarget(*a, &unknown, plenty);
  ASSERT_FALSE(st.ok());
  // The outer message names the path and the inner one the kind, so an unsupported kind surfaces
  // as a failed backend init, not as an unreachable path.
  EXPECT_EQ(st.error().message(), "storage backend init for \"" + tmp.path() + "\" failed: unknown storage type: nfs");
  claimStorageTarget escaping{"local", tmp.path(), "../other"};
  ASSERT_FALSE(applyClaimStorageTarget(*a, &escaping, plenty).ok());
  // Checked after both refusals: a claim that fails at the backend or at the prefix must not leave
  // the agent bound to a mandatory target.
  EXPECT_FALSE(link::currentStorageTarget(*a).mandatory);

  // An empty prefix is accepted for a claim; the artifacts then sit directly in the directory.
  claimStorageTarget good{"local", tmp.path(), ""};
  ASSERT_TRUE(applyClaimStorageTarget(*a, &good, plenty).ok());
  auto state = link::currentStorageTarget(*a);
  ASSERT_TRUE(state.target);
  EXPECT_TRUE(state.mandatory);
  // While it is imposed, the console is not asked (its address is closed).
  EXPECT_EQ(fetchStorageTarget(*a), state.target);
  // A request without a claimed target is no error, so a caller can pass its pointer on without
  // testing it first.
  EXPECT_TRUE(applyClaimStorageTarget(*a, nullptr, plenty).ok());
}

TEST(StorageTarget, TheCacheStandsInForUnusableAnswers) {
  ScratchDir dir;
  ScriptedConsole console;
  auto a = testing::roadAgent(console.url(), {});
  // The steps share one agent and run in order, since each depends on what the earlier ones left
  // in the cache. Moving or removing a step changes what the following ones should return.
  struct Step {
    const char* what;
    Answer answer;
    bool returnsEarlier;  // the answer gives the target cached before it
    bool returnsNone;
    const char* logs;
  } steps[] = {
      {"a local target", {200, localTargetAnswer(dir.path(), "t1"), {}}, false, false, "direct-write enabled"},
      {"404 keeps the cache", {404, "404 page not found\n", {}}, false, true, nullptr},
      {"500", {500, "boom", {}}, true, false, "storage target: HTTP 500: boom"},
      {"empty body", {204, "", {}}, true, false, "storage target: decode failed"},
      {"a prefix that leaves the target",
       {200, localTargetAnswer(dir.path(), "../escape"), {}},
       true,
       false,
       "storage target: invalid prefix: prefix contains empty or unsafe segment"},
      {"an unknown type",
       {200, R"({"configured":true,"type":"nfs","config":{"type":"nfs"}})", {}},
       true,
       false,
       "storage target: backend init failed: unknown storage type: nfs"},
      {"not configured drops it", {200, R"({"configured":false})", {}}, false, true, nullptr},
  };
  // Set only by a step that delivers a new target. The 404 step returns none, yet the 500 step
  // after it still expects this pointer: a 404 sends that one backup through the console without
  // emptying the cache.
  std::shared_ptr<const link::cachedTarget> earlier;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    console.push(s.answer);
    // A fresh capture for each step, so a line logged by an earlier step cannot satisfy this one.
    platform::base::testing::LogCapture logs;
    auto t = fetchStorageTarget(*a);
    if (s.returnsNone) {
      EXPECT_EQ(t, nullptr);
    } else if (s.returnsEarlier) {
      // Compares pointers, not contents: the cached object itself must come back, not a second one
      // built from the same answer.
      EXPECT_EQ(t, earlier);
    } else {
      ASSERT_TRUE(t);
      // The answer said "t1"; the cached copy holds the normalized form, so a key is made by
      // appending the backup id directly.
      EXPECT_EQ(t->answer.storage_prefix, "t1/");
      EXPECT_TRUE(t->backend);
      earlier = t;
    }
    if (s.logs) {
      EXPECT_TRUE(testing::logged(logs, s.logs));
    }
  }
  // The last step answered "configured": false, which empties the cache, unlike the 404 earlier
  // that only bypassed it.
  EXPECT_EQ(link::currentStorageTarget(*a).target, nullptr);
  const auto got = console.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/api/v1/agent/storage-target");
  EXPECT_EQ(got[0].headers.get("X-API-Key"), "install-key");

  // A transport failure gives what is cached: nothing after the drop.
  auto gone = testing::roadAgent("http://127.0.0.1:1", {});
  EXPECT_EQ(fetchStorageTarget(*gone), nullptr);
}

TEST(StorageTarget, AReplacedTargetKeepsItsBackendForTheWriteThatHoldsIt) {
  ScratchDir dir;
  ScriptedConsole console({{200, localTargetAnswer(dir.path(), "t1", 0, "r1"), {}}});
  auto a = testing::roadAgent(console.url(), {});
  auto held = fetchStorageTarget(*a);
  ASSERT_TRUE(held);
  // Watches the backend without owning it, so the expiry checks below depend only on the cache and
  // on `held`.
  std::weak_ptr<storage::Backend> backend = held->backend;
  // The cached answer carries revision "r1"; a differing one drops the target from the agent. A
  // write in progress keeps its own pointer and is not disturbed.
  link::invalidateStorageTargetIfRevisionChanged(*a, "r2");
  EXPECT_EQ(link::currentStorageTarget(*a).target, nullptr);
  EXPECT_FALSE(backend.expired());
  // Releases the last owner. The backend must go away now, which proves that the agent kept no
  // hidden reference to a replaced target.
  held.reset();
  EXPECT_TRUE(backend.expired());
}

TEST(DirectWrite, TheEncryptedDumpLandsUnderTheConsolesKey) {
  ScratchDir dir;
  ScratchDir work;
  // 3145745 random bytes: the 17 beyond 3 MiB leave a short last piece for any power-of-two block
  // size above one, and random content makes lost or swapped pieces visible.
  auto plain = platform::crypto::random_bytes((size_t{3} << 20) + 17);
  ASSERT_TRUE(plain.ok());
  const std::string dump = work.write("db.dump", *plain);
  struct Case {
    const char* what;
    std::string prefix;
    std::string key;
  } cases[] = {
      {"tenant prefix", "tenant-1", std::string("tenant-1/") + kDirectBackupID + ".backup"},
      {"empty prefix", "", std::string(kDirectBackupID) + ".backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({{200, localTargetAnswer(dir.path(), c.prefix), {}}});
    auto a = testing::roadAgent(console.url(), {});
    auto t = fetchStorageTarget(*a);
    ASSERT_TRUE(t);
    auto r = directWriteBackup(*a, Context::background(), *t, kDirectBackupID, dump);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string stored = dwSlurp(dir.path() + "/" + c.key);
    EXPECT_EQ(r->storedSize, static_cast<int64_t>(stored.size()));
    // The size worked out from the plain length before writing must equal the size on disk. The
    // write relies on this, as it declares the length before the first byte.
    EXPECT_EQ(r->storedSize, a->encryption->prepareEncryption(static_cast<int64_t>(plain->size()))->storedSize);
    // The digest covers the encrypted bytes as stored, not the dump, so it can be checked against
    // the target without the key.
    EXPECT_EQ(r->artifactSHA256, platform::crypto::sha256_hex(stored));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data into
    // the test output.
    EXPECT_TRUE(testing::decryptedArtifact(*a, stored) == *plain);
    // Only the storage-target question went to the console.
    EXPECT_EQ(console.count(), 1u);
  }
}

// A mounted directory reaches the agent from the console's answer (the
// scheduled cycle) and with an on-demand request's claim.
TEST(DirectWrite, AMountedDirectoryIsWrittenLikeALocalOne) {
  ScratchDir dir;
  ScratchDir work;
  const std::string dump = work.write("db.dump", std::string(100000, 'd'));
  auto plenty = [](const std::string&) -> Result<workdir::FsStat> {
    return workdir::FsStat{0xEF53, 1000000, uint64_t{1} << 30, 4096};
  };
  // Both ways of getting the target must end in the same write. In the claimed pass the scripted
  // answer stays unused, because a mandatory target is returned without asking the console.
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "claimed" : "the console's answer");
    ScriptedConsole console({{200,
                              R"({"configured":true,"type":"mounted","config":{"type":"mounted","base_path":")" +
                                  dir.path() + R"("},"storage_prefix":"t1/"})",
                              {}}});
    auto a = testing::roadAgent(console.url(), {});
    if (claimed) {
      claimStorageTarget mounted{"mounted", dir.path(), "t1"};
      Status st = applyClaimStorageTarget(*a, &mounted, plenty);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    auto t = fetchStorageTarget(*a);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->backend);
    auto r = directWriteBackup(*a, Context::background(), *t, kDirectBackupID, dump);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string stored = dwSlurp(dir.path() + "/t1/" + kDirectBackupID + ".backup");
    EXPECT_EQ(r->storedSize, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(r->artifactSHA256, platform::crypto::sha256_hex(stored));
    // Both passes write the same key, so the artifact is removed here; otherwise the second pass
    // could read the first one's file and pass without having written anything.
    ASSERT_TRUE(std::filesystem::remove(dir.path() + "/t1/" + kDirectBackupID + ".backup"));
  }
}

TEST(DirectWrite, FailuresNameTheirStep) {
  ScratchDir dir;
  ScratchDir work;
  const std::string dump = work.write("db.dump", "rows");
  ScriptedConsole console({{200, localTargetAnswer(dir.path(), "t1"), {}}});
  auto a = testing::roadAgent(console.url(), {});
  auto t = fetchStorageTarget(*a);
  ASSERT_TRUE(t);
  struct Case {
    const char* what;
    std::string backupID;
    std::string path;
    std::string err;
  } cases[] = {
      {"not a UUID", "../../etc/passwd", dump, "backup id \"../../etc/passwd\" is not a UUID"},
      {"no dump", kDirectBackupID, work.path() + "/gone", "open backup file: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = directWriteBackup(*a, Context::background(), *t, c.backupID, c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.err));
  }
  // Neither failure may get as far as creating the prefix directory: the id is refused and the
  // dump is opened before the target is touched.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/t1"));
}

TEST(PresignedWrite, AnswersOfThePresignedURLRoute) {
  struct Case {
    const char* what;
    Answer answer;
    std::string err;  // empty: decoded
  } cases[] = {
      {"ok",
       {200,
        R"({"url":"https://s3.test/b/k?X-Amz-Signature=1","object_key":"t/k.backup","expires_at":"2030-01-01T00:00:00Z","header":{"Content-Type":["application/octet-stream"]}})",
        {}},
       ""},
      {"zero expiry", {200, R"({"url":"https://s3.test/x","expires_at":"0001-01-01T00:00:00Z"})", {}}, ""},
      {"empty url", {200, R"({"object_key":"k"})", {}}, "presigned-url: empty URL in response"},
      {"not found", {404, R"({"error":"backup not found"})", {}}, "presigned-url: HTTP 404"},
      {"garbage", {200, "<html>", {}}, "presigned-url: decode: "},
  };
  // Each answer gets its own console and agent, so the request count below starts at zero. Only
  // the URL is indispensable: the "zero expiry" answer, which has no object key, still decodes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({c.answer});
    auto a = testing::roadAgent(console.url(), {});
    auto r = fetchPresignedPut(*a, kDirectBackupID);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.err));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->url.empty());
    ASSERT_EQ(console.count(), 1u);
    EXPECT_EQ(console.received()[0].path, std::string("/api/v1/agent/backups/") + kDirectBackupID + "/presigned-url");
  }
}

TEST(PresignedWrite, TheEncryptedDumpGoesToS3ThroughThePresignedURL) {
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ScratchDir work;
  storage::Config cfg;
  cfg.Type = "s3";
  cfg.S3Endpoint = server->endpoint;
  // A random bucket name keeps runs that share one server from seeing each other's objects.
  cfg.S3Bucket = test::random_name("dw-");
  cfg.S3AccessKey = server->access_key;
  cfg.S3SecretKey = server->secret_key;
  cfg.S3AutoCreateBucket = true;
  storage::S3Options o;
  o.spool_dir = work.path();
  auto s3 = storage::NewS3(cfg, o);
  ASSERT_TRUE(s3.ok()) << s3.error().message();
  const std::string key = std::string("tenant/") + kDirectBackupID + ".backup";
  // The signature is really valid for 600 seconds, whatever "expires_at" the scripted answer
  // claims. The storage judges the signature, the agent judges the claimed time, and the test sets
  // the two apart.
  const std::string url = (*s3)->client().presign_put((*s3)->bucket(), key, base::seconds(600));

  auto plain = platform::crypto::random_bytes((size_t{2} << 20) + 99);
  ASSERT_TRUE(plain.ok());
  const std::string dump = work.write("db.dump", *plain);
  auto presigned = [&](const std::string& expires) {
    return Answer{200,
                  R"({"url":")" + url + R"(","object_key":")" + key + R"(","expires_at":")" + expires +
                      R"(","header":{"Content-Type":["application/octet-stream"]}})",
                  {}};
  };
  // The first answer has expired: exactly one more is asked for, and used
  // whatever it says.
  ScriptedConsole console({presigned("2001-01-01T00:00:00Z"), presigned("2001-01-01T00:00:00Z")});
  auto a = testing::roadAgent(console.url(), {});
  // Has no backend on purpose: s3_presigned_available selects the presigned mode, and without a
  // backend the bytes can only travel through the URL.
  link::cachedTarget t;
  t.answer.configured = true;
  t.answer.type = "s3";
  t.answer.s3_presigned_available = true;
  auto r = directWriteBackup(*a, Context::background(), t, kDirectBackupID, dump);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One request for the first URL and one for its replacement. The replacement claims the same
  // past expiry, so checking it again would ask without end.
  EXPECT_EQ(console.count(), 2u);
  for (const auto& got : console.received()) EXPECT_EQ(got.headers.get("X-API-Key"), "install-key");

  // Reads back with the backend's own credentials, independently of the presigned URL that carried
  // the write.
  auto stored = (*s3)->Read(Context::background(), key);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  auto bytes = platform::io::read_all(**stored, size_t{64} << 20);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(r->storedSize, static_cast<int64_t>(bytes->size()));
  EXPECT_EQ(r->artifactSHA256, platform::crypto::sha256_hex(*bytes));
  EXPECT_TRUE(testing::decryptedArtifact(*a, *bytes) == *plain);

  // A storage that cannot be reached fails the write with the object's
  // name.
  ScriptedConsole refusing({{200, R"({"url":"http://127.0.0.1:1/b/k","object_key":")" + key + R"("})", {}}});
  auto b = testing::roadAgent(refusing.url(), {});
  auto bad = directWriteBackup(*b, Context::background(), t, kDirectBackupID, dump);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("presigned write to " + key + ": presigned upload: "));
}

TEST(WriteArtifact, ObjectLockRetentionFollowsTheTargetsDays) {
  // Days decide whether the bucket is asked about its lock; the answer then decides whether the
  // headers are sent. With 30 days and no lock the question is asked but the write is plain; with
  // 0 days it is not even asked.
  struct Case {
    const char* what;
    bool lockConfigured;
    int64_t days;
    std::string mode;
    std::string wantMode;  // empty: a plain write
    bool asksForLock;
  } cases[] = {
      {"locked bucket", true, 30, "compliance", "COMPLIANCE", true},
      {"no mode named", true, 30, "", "GOVERNANCE", true},
      {"bucket without lock", false, 30, "", "", true},
      {"no retention days", true, 0, "compliance", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::S3StandIn::Options so;
    so.lock_configured = c.lockConfigured;
    test::S3StandIn standin(so);
    ScratchDir spool;
    storage::Config cfg;
    cfg.Type = "s3";
    cfg.S3Endpoint = standin.endpoint();
    cfg.S3Bucket = standin.bucket();
    cfg.S3AccessKey = "AK";
    cfg.S3SecretKey = "SK";
    storage::S3Options o;
    o.spool_dir = spool.path();
    auto backend = storage::NewS3(cfg, o);
    ASSERT_TRUE(backend.ok()) << backend.error().message();
    link::cachedTarget t;
    t.answer.configured = true;
    t.answer.type = "s3";
    t.answer.retention_days = c.days;
    t.answer.retention_mode = c.mode;
    t.backend = std::move(*backend);
    // Building the backend may already have sent requests; only those from this index on belong to
    // the write under test.
    const size_t before = standin.requests().size();

    platform::base::testing::LogCapture logs;
    platform::io::StringReader body("artifact");
    // Taken before the write, so the retention date worked out inside it can only be equal or
    // later.
    const TimePoint now = real_clock().now();
    auto n = writeArtifact(Context::background(), t, "t/k.backup", body);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 8);
    const auto reqs = standin.requests();
    bool asked = false;
    for (size_t i = before; i < reqs.size(); ++i)
      asked = asked || reqs[i].query.find("object-lock") != std::string::npos;
    EXPECT_EQ(asked, c.asksForLock);
    const auto& put = reqs.back();
    ASSERT_EQ(put.method, "PUT");
    EXPECT_EQ(put.headers.get("x-amz-object-lock-mode"), c.wantMode);
    if (c.wantMode.empty()) {
      EXPECT_EQ(put.headers.get("x-amz-object-lock-retain-until-date"), "");
    } else {
      auto until = platform::text::parse_rfc3339(put.headers.get("x-amz-object-lock-retain-until-date"));
      ASSERT_TRUE(until.ok());
      // The days named and a minute's grace for the way to the storage,
      // whose clock checks the minimum of a COMPLIANCE lock.
      const TimePoint want = base::add_calendar_days_local(now, c.days) + base::kMinute;
      // The header carries whole seconds, so the date may fall just short: a write at 12:00:00.7
      // wants 12:01:00.7 on the last day but sends 12:01:00. The added second absorbs that; the
      // next check bounds the other side to under a minute.
      EXPECT_GE(*until + base::seconds(1), want);
      EXPECT_LT(*until - want, base::kMinute);
      EXPECT_TRUE(testing::logged(logs, "storage target: writing t/k.backup with " + c.wantMode + " retention until "));
    }
    if (!c.lockConfigured) {
      EXPECT_TRUE(testing::logged(logs, "bucket has no object lock, writing t/k.backup WITHOUT retention"));
    }
  }
}

// Sets the modification time of `path`.
void dwSetMTime(const std::string& path, TimePoint t) {
  // Relies on TimePoint counting nanoseconds. The time must not lie before 1970, since the
  // remainder would then be negative and utimensat would refuse it.
  const auto ns = t.time_since_epoch().count();
  struct timespec times[2];
  times[0].tv_sec = ns / 1000000000;
  times[0].tv_nsec = ns % 1000000000;
  times[1] = times[0];
  // A failed ASSERT leaves only this helper, not the calling test, though the test is still marked
  // as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RetentionGC, DeletesWhatIsOlderThanTheCutoffUnderThePrefixOnly) {
  ScratchDir dir;
  const TimePoint now = TimePoint(std::chrono::seconds(1800000000));
  // Calendar days, as in the sweep itself: across a daylight saving change seven days are not 168
  // hours, and the one-nanosecond case below would miss the boundary.
  const TimePoint cutoff = base::add_calendar_days_local(now, -7);
  struct File {
    std::string key;
    TimePoint mtime;
    // The comparison is strict: one nanosecond before the cutoff is deleted, the cutoff itself is
    // kept. The name must end in ".backup", so "d.backup.tmp" and "e.backups" stay however old,
    // while the bare ".backup" goes.
    bool kept;
  } files[] = {
      {"t1/a.backup", cutoff - std::chrono::nanoseconds(1), false},
      {"t1/b.backup", cutoff, true},
      {"t1/c.backup", cutoff - base::kHour * 48, false},
      {"t1/.backup", cutoff - base::kHour, false},
      {"t1/d.backup.tmp", cutoff - base::kHour, true},
      {"t1/e.backups", cutoff - base::kHour, true},
      {"other/f.backup", cutoff - base::kHour, true},
  };
  for (const auto& f : files) {
    std::filesystem::create_directories(std::filesystem::path(dir.path() + "/" + f.key).parent_path());
    dir.write(f.key, "x");
    // Has to follow the write, which would set the modification time to the present again.
    dwSetMTime(dir.path() + "/" + f.key, f.mtime);
  }
  base::FakeClock clock(now);
  // Every target gets its own backend on the same directory, so the runs differ only in type,
  // prefix and days.
  auto target = [&](std::string type, std::string prefix, int64_t days) {
    auto t = std::make_shared<link::cachedTarget>();
    t->answer.configured = true;
    t->answer.config.Type = std::move(type);
    t->answer.storage_prefix = std::move(prefix);
    t->answer.retention_days = days;
    t->backend = std::move(*storage::NewLocal(dir.path()));
    return std::shared_ptr<const link::cachedTarget>(t);
  };
  // Nothing is swept without days, for an empty prefix, or for other types.
  for (auto t : {target("local", "t1/", 0), target("local", "", 7), target("s3", "t1/", 7)}) {
    runRetentionGC(Context::background(), t, clock);
  }
  // Checked before the real sweep: a file lost in one of the three idle runs would otherwise pass
  // for one that the last run deleted.
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + f.key)) << f.key;

  platform::base::testing::LogCapture logs;
  runRetentionGC(Context::background(), target("", "t1/", 7), clock);
  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(dir.path() + "/" + f.key), f.kept) << f.key;
  // The three are a, c and the bare ".backup"; files that are kept do not count.
  EXPECT_TRUE(testing::logged(logs, "retention gc: deleted 3 expired backups (retention=7d, cutoff="));
}

}  // namespace
}  // namespace pellomar::agent::road
