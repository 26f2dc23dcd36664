// The operators' download over a real database and a directory target,
// beside the agents' own where both must serve the same bytes: the fixed
// order of its checks with every answer, byte ranges and conditional
// requests on the served file, and artifacts the console encrypted at rest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "internal/api/downloads/downloads_testing.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/backupcompletion/backup_completion.hpp"
#include "internal/kms/provider.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/serve.hpp"
#include "test/support/kms_standin.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::DownloadTest;

TEST(BackupFilename, SanitisesTheDatabaseName) {
  const auto id = *platform::id::UUID::parse("0B7C7E0E-2A4B-4C1D-9A51-7F6C0E6B1A20");
  // The id is parsed from upper case and expected in lower case, so each case also checks that the
  // name carries the canonical form.
  const std::string tail = "-0b7c7e0e-2a4b-4c1d-9a51-7f6c0e6b1a20.backup";
  struct Case {
    std::string name, want;
  };
  // Each want is the stem alone; the shared tail is added in the loop. The literal with the two
  // invalid bytes is split in two because "b" is a hex digit and would otherwise be read as part
  // of the \xfe escape. The last case is 65 bytes long before the cut, so the "x" is lost and the
  // "_" that replaced the slash stays at the end.
  const Case cases[] = {
      {"Sales DB/2024", "Sales_DB_2024"},
      {"...", "backup"},
      {"", "backup"},
      {"\xc3\xbcmlaut", "_mlaut"},
      {"__x__", "x"},
      {"-a.b_c-", "a.b_c"},
      {"a\xff\xfe"
       "b",
       "a__b"},
      {"\xe2\x82\xac\xe2\x82\xac", "__"},
      {"._-", "backup"},
      {std::string(100, 'q'), std::string(64, 'q')},
      {std::string(63, 'q') + "/x", std::string(63, 'q') + "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backupFilename(c.name, id), c.want + tail);
  }
}

// Gives each test one successful backup, done, whose artifact already lies in the directory
// target, and the paths of the operators' and the agents' download for any backup id.
class Downloads : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    salesDB = database("Sales DB/2024", agent("a1"));
    done = backup(salesDB, agent("a1"));
    storeArtifact(done, artifact);
  }
  std::string adminPath(const UUID& id) const { return "/admin/backups/" + id.str() + "/download"; }
  std::string agentPath(const UUID& id) const { return "/api/v1/agent/backups/" + id.str() + "/download"; }

  // 6000 bytes in two halves of different letters: a range that crosses offset 3000 shows a wrong
  // start or length, which a uniform body would hide in part.
  const std::string artifact = std::string(3000, 'a') + std::string(3000, 'b');
  UUID salesDB, done;
};

// The newline is part of the body that is sent. The message is inserted as it stands, so this fits
// only messages that need no JSON escaping.
std::string plainError(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// Each backup is prepared to pass the checks before the one it is meant to fail. The sealed one,
// for instance, has a stored artifact, so the lookup succeeds and the answer comes from the key
// provider step.
TEST_F(Downloads, TheAdminRouteChecksInItsFixedOrder) {
  const UUID pending = backup(salesDB, agent("a1"), "pending");
  const UUID failed = backup(salesDB, agent("a1"), "failed");
  const UUID cancelled = backup(salesDB, agent("a1"), "cancelled");
  const UUID missing = backup(salesDB, agent("a1"));
  const UUID directory = backup(salesDB, agent("a1"));
  // The directory is created at the exact path where the artifact file would be, so something
  // exists there but it is not a file.
  std::filesystem::create_directories(artifactPath(directory));
  const UUID sealed = backup(salesDB, agent("a1"));
  storeArtifact(sealed, artifact);
  // The stored bytes are plain; setting key_ref alone makes the handler look for a provider, and
  // none is configured here.
  exec("UPDATE backups SET key_ref = 'kms:v1' WHERE id = $1", sealed);
  // Owned by the second tenant. Its answer must equal the one for an unknown id, so that an
  // operator cannot tell that the backup exists.
  const UUID foreign = backup(database("x", "", "active", "postgresql", other), "", "success", other);

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not a UUID", "/admin/backups/nope/download", 400, plainError("invalid backup id")},
      {"unknown", adminPath(*UUID::random()), 404, plainError("backup not found")},
      {"another tenant's", adminPath(foreign), 404, plainError("backup not found")},
      {"pending", adminPath(pending), 409, plainError("backup has no successful artifact to serve")},
      {"failed", adminPath(failed), 409, plainError("backup has no successful artifact to serve")},
      {"cancelled", adminPath(cancelled), 409, plainError("backup has no successful artifact to serve")},
      {"artifact missing", adminPath(missing), 404,
       plainError("backup artifact not found in readable storage location")},
      {"encrypted at rest, no provider anywhere", adminPath(sealed), 500,
       plainError("backup is KMS-encrypted but cannot be decrypted: backup ist KMS-verschluesselt (key_ref gesetzt), "
                  "aber kein KMS-Provider konfiguriert")},
      // The lookup already counts a directory as absent.
      {"a directory in its place", adminPath(directory), 404,
       plainError("backup artifact not found in readable storage location")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = operatorGet(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
  }

  // Without a session the guard answers before the route.
  testing::Browser anonymous(routes_);
  // Only that the file is not served is checked; which status the guard picks is left open here.
  EXPECT_NE(anonymous.get(adminPath(done)).status, 200);

  // A deactivated target takes no new artifacts, but what it holds is
  // still served from there.
  ASSERT_TRUE(core().svc().storageTargets().DeactivateStorageTarget(ctx(), tenant).ok());
  EXPECT_EQ(operatorGet(adminPath(done)).status, 200);
  // No storage location at all: 409 with the hint.
  exec("DELETE FROM storage_locations WHERE tenant_id = $1", tenant);
  // This check has to stay last: with the tenant's storage locations deleted, the earlier cases
  // could no longer reach the answers they expect.
  const Answer none = operatorGet(adminPath(done));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body,
            "{\"error\":\"no storage location configured\",\"hint\":\"set a storage target under /admin/storage\"}\n");
}

TEST_F(Downloads, TheAdminRouteServesTheFileUnderItsNameAndCompletionTime) {
  const Answer whole = operatorGet(adminPath(done));
  ASSERT_EQ(whole.status, 200) << whole.body;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 6000 bytes.
  EXPECT_TRUE(whole.body == artifact);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.headers.get("Content-Disposition"),
            "attachment; filename=\"Sales_DB_2024-" + done.str() + ".backup\"");
  EXPECT_EQ(whole.headers.get("X-Backup-Id"), done.str());
  EXPECT_EQ(whole.headers.get("X-Backup-Source"), "customer_target");
  EXPECT_EQ(whole.headers.get("Last-Modified"), kCompletedHTTP);
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(artifact.size()));

  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  // The artifact covers offsets 0 to 5999. "bytes=0-99" is inclusive and gives 100 bytes,
  // "bytes=-10" gives offsets 5990 to 5999, and "bytes=6000-" starts one past the last byte and is
  // refused with 416. A date equal to the completion counts as not modified, while an earlier one
  // brings the whole file.
  const Case cases[] = {
      {"the first 100 bytes", {{"Range", "bytes=0-99"}}, 206, artifact.substr(0, 100)},
      {"the last 10 bytes", {{"Range", "bytes=-10"}}, 206, artifact.substr(artifact.size() - 10)},
      {"a range past the end", {{"Range", "bytes=6000-"}}, 416, ""},
      {"not modified since completion", {{"If-Modified-Since", kCompletedHTTP}}, 304, ""},
      {"modified since an earlier time", {{"If-Modified-Since", "Tue, 03 Mar 2026 05:06:07 GMT"}}, 200, artifact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = operatorGet(adminPath(done), c.headers);
    EXPECT_EQ(a.status, c.status);
    // The body of a 416 is not pinned; the status is enough.
    if (c.status != 416) {
      EXPECT_TRUE(a.body == c.body) << a.body.size();
    }
  }
  EXPECT_EQ(operatorGet(adminPath(done), {{"Range", "bytes=0-99"}}).headers.get("Content-Range"), "bytes 0-99/6000");
}

// The download copies now in the system's temporary directory.
// The server's private download copies go to the process's temporary
// directory, which other tests running at the same time use too: this
// program gets one of its own before anything asks for it, so that only
// its own copies are counted.
const std::string kPrivateTemp = [] {
  // mkdtemp writes the final name over the X's, so the template must be a writable array. The
  // pointer it returns leads into that local array, which is why the name is copied into a string
  // before returning. On failure the constant stays empty and TMPDIR is left alone, and
  // downloadCopies then reports the mismatch.
  char tmpl[] = "/tmp/plm-downloads-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return std::string();
  ::setenv("TMPDIR", dir, 1);
  // atexit takes a plain function, so the lambda cannot capture the path and reads it back from
  // TMPDIR, which must therefore still name this directory at exit. The error_code overload keeps
  // a failed removal from throwing during shutdown.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(std::getenv("TMPDIR"), ec);
  });
  return std::string(dir);
}();

// Returns the names of the download copies present now, for both the KMS and the S3 prefix. Tests
// take the set before and after their requests; equal sets mean that no copy was left behind.
std::set<std::string> downloadCopies() {
  // If the server used another directory, the comparison of the sets would prove nothing, so this
  // is checked on each call.
  EXPECT_EQ(storage::systemTempDir(), kPrivateTemp);
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(storage::systemTempDir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(storage::kKMSDownloadPrefix) || name.starts_with(storage::kS3DownloadPrefix)) {
      out.insert(name);
    }
  }
  return out;
}

TEST_F(Downloads, ArtifactsEncryptedAtRestAreServedAsTheAgentSentThem) {
  storage::testing::TempDir keys;
  storage::testing::writeFile(keys / "master.key", std::string(64, 'c') + "\n");
  // The key directory is temporary and goes away with the test, so the last line points the
  // settings back at the core's own configuration directory.
  core().svc().SetKMSSettings({}, keys.path());
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
  const UUID sealed = backup(salesDB, agent("a1"));
  {
    // Seals the artifact directly with a provider over the same key file that was just configured,
    // so the server must arrive at the same key by way of its settings.
    platform::io::StringReader in(artifact);
    kms::LocalFileProvider provider(keys.path(), "master.key", 1);
    std::filesystem::create_directories(std::filesystem::path(artifactPath(sealed)).parent_path());
    ASSERT_TRUE(storage::WriteEncryptedFile(ctx(), artifactPath(sealed), in, &provider, 1, "master.key").ok());
  }
  exec("UPDATE backups SET key_ref = 'kms:v1' WHERE id = $1", sealed);
  const std::set<std::string> before = downloadCopies();

  // Offsets count in the decrypted bytes: 2990 to 3009 is 20 bytes, ten "a" followed by ten "b".
  // An offset applied to the encrypted file would not give this body.
  const Answer admin = operatorGet(adminPath(sealed), {{"Range", "bytes=2990-3009"}});
  EXPECT_EQ(admin.status, 206);
  EXPECT_EQ(admin.body, artifact.substr(2990, 20));
  // The served file is a fresh temporary copy, so this date can only come from the backup's
  // completion.
  EXPECT_EQ(admin.headers.get("Last-Modified"), kCompletedHTTP);
  const Answer byAgent = agentCall("GET", agentPath(sealed), "", kKey1);
  EXPECT_EQ(byAgent.status, 200);
  EXPECT_TRUE(byAgent.body == artifact);
  EXPECT_EQ(downloadCopies(), before);

  // A side file that does not parse: the copy fails and leaves nothing.
  storage::testing::writeFile(artifactPath(sealed) + std::string(storage::kKMSSideFileSuffix), "{not json");
  // The artifact itself is untouched; only its side file is damaged. The failure must show as a
  // 500 with an error body, not as a download that breaks off.
  const Answer broken = operatorGet(adminPath(sealed));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, plainError("backup artifact could not be decrypted (KMS)"));
  EXPECT_EQ(agentCall("GET", agentPath(sealed), "", kKey1).body,
            "{\"error\":\"backup artifact could not be decrypted (KMS)\"}\n");
  EXPECT_EQ(downloadCopies(), before);
  core().svc().SetKMSSettings({}, core().configDir());
}

TEST_F(Downloads, S3ArtifactsAreServedFromACopyDatedByTheCompletion) {
  test::S3StandIn s3;
  exec(
      "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, s3_bucket = $3, s3_access_key = 'AK', "
      "s3_secret_key = 'SK', s3_use_ssl = false WHERE tenant_id = $1",
      tenant, s3.endpoint(), s3.bucket());
  {
    platform::io::StringReader in(artifact);
    ASSERT_TRUE(
        storage::S3Write(ctx(), storage::testing::standin_config(s3), storage::ObjectKey(tenant, done), in, -1).ok());
  }
  const std::set<std::string> before = downloadCopies();
  const Answer range = operatorGet(adminPath(done), {{"Range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206) << range.body;
  EXPECT_EQ(range.body, artifact.substr(0, 100));
  EXPECT_EQ(range.headers.get("Last-Modified"), kCompletedHTTP);
  // SetUp left the same bytes in the directory target, so the body alone would not tell where they
  // came from; this header does.
  EXPECT_EQ(range.headers.get("X-Backup-Source"), "s3");
  const Answer byAgent = agentCall("GET", agentPath(done), "", kKey1);
  EXPECT_EQ(byAgent.status, 200);
  EXPECT_TRUE(byAgent.body == artifact);
  EXPECT_EQ(downloadCopies(), before);

  // An object that is not there is a missing artifact.
  const UUID absent = backup(salesDB, agent("a1"));
  // The two routes word a missing artifact differently, so each text is pinned on its own.
  EXPECT_EQ(operatorGet(adminPath(absent)).body, plainError("backup artifact not found in readable storage location"));
  EXPECT_EQ(agentCall("GET", agentPath(absent), "", kKey1).body, "{\"error\":\"backup artifact not found\"}\n");
}

// The tenant's target moves from its directory to a bucket of the S3 test
// server and on to another directory, with backups completed on each (and
// one from before the console recorded where backups go): every one is
// still served, to the operator and to the agent that restores it.
TEST_F(Downloads, BackupsAreServedFromTheTargetTheyWereWrittenToAfterItChanged) {
  // Completes a backup through the real completion path, so that its place is recorded while the
  // current target is in effect; each call must therefore come before the next change of target.
  // The assertions leave only the lambda, not the test. The local done hides the fixture's backup
  // of that name.
  const auto complete = [&](const UUID& id, const std::string& bytes) {
    authifadapter::BackupCompletionReport report;
    report.Status = "success";
    report.SizeBytes = static_cast<int64_t>(bytes.size());
    report.ArtifactSHA256 = platform::crypto::sha256_hex(bytes);
    auto done = core().backupCompletion().Complete(ctx(), tenant, id, agent("a1"), report, core().cfg().StorageBasePath,
                                                   core().clock().now());
    ASSERT_TRUE(done.ok()) << done.error().message();
    // An ok result is not taken as proof of success, so the status is read back from the row.
    ASSERT_EQ(value<std::string>("SELECT status FROM backups WHERE id = $1", id), "success");
  };
  const UUID onFirst = backup(salesDB, agent("a1"), "running");
  storeArtifact(onFirst, "first directory");
  complete(onFirst, "first directory");

  const storage::S3Config s3 = storage::testing::s3rver_config();
  auto onBucket = core().svc().storageTargets().SetS3StorageTarget(ctx(), tenant, s3);
  ASSERT_TRUE(onBucket.ok()) << onBucket.error().message();
  const UUID inBucket = backup(salesDB, agent("a1"), "running");
  {
    platform::io::StringReader in("in the bucket");
    ASSERT_TRUE(storage::S3Write(ctx(), s3, storage::ObjectKey(tenant, inBucket), in, -1).ok());
  }
  complete(inBucket, "in the bucket");

  storage::testing::TempDir second;
  auto saved = core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", second.path());
  // Saving can succeed as a call and still hold no target when the preflight refuses the
  // directory; the message tells the two failures apart.
  ASSERT_TRUE(saved.ok() && saved->Target) << (saved.ok() ? "preflight refused" : saved.error().message());
  const UUID onSecond = backup(salesDB, agent("a1"), "running");
  // Laid out by hand under the same object key that names an artifact in the bucket, below the
  // second directory.
  const std::string secondFile = second.path() + "/" + storage::ObjectKey(tenant, onSecond);
  std::filesystem::create_directories(std::filesystem::path(secondFile).parent_path());
  storage::testing::writeFile(secondFile, "second directory");
  complete(onSecond, "second directory");

  // Both directories report the same source, so the differing bodies are what shows that the right
  // one was read.
  const struct {
    const char* name;
    UUID id;
    std::string body, source;
  } cases[] = {
      {"first directory", onFirst, "first directory", "customer_target"},
      {"bucket", inBucket, "in the bucket", "s3"},
      {"second directory", onSecond, "second directory", "customer_target"},
      // Written before the console recorded places: found where it lies.
      {"unrecorded", done, artifact, "customer_target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = operatorGet(adminPath(c.id));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == c.body);
    EXPECT_EQ(a.headers.get("X-Backup-Source"), c.source);
    const Answer byAgent = agentCall("GET", agentPath(c.id), "", kKey1);
    EXPECT_EQ(byAgent.status, 200);
    EXPECT_TRUE(byAgent.body == c.body);
  }
}

// An artifact sealed under the local master key stays readable after the
// key provider became AWS KMS (the stand-in), and one sealed there after
// the provider went back to the local key; an artifact whose sealer was
// never recorded is read with the provider in effect.
TEST_F(Downloads, ArtifactsStayReadableWithTheProviderThatSealedThemAfterTheKindChanged) {
  storage::testing::TempDir keys;
  storage::testing::writeFile(keys / "master.key", std::string(64, 'c') + "\n");
  core().svc().SetKMSSettings({}, keys.path());
  test::FakeKms aws;
  const auto& o = aws.options();
  const test::FakeKmsEnvironment credentials(aws);
  // Sealed as the console's upload seals: under the provider in effect,
  // with the sealer recorded beside the key reference.
  const auto seal = [&](const std::string& bytes, bool record) {
    auto inEffect = core().svc().ResolveKMSProvider(ctx());
    EXPECT_TRUE(inEffect.ok() && inEffect->Provider);
    const UUID id = backup(salesDB, agent("a1"));
    if (!inEffect.ok() || !inEffect->Provider) return id;
    platform::io::StringReader in(bytes);
    std::filesystem::create_directories(std::filesystem::path(artifactPath(id)).parent_path());
    EXPECT_TRUE(storage::WriteEncryptedFile(ctx(), artifactPath(id), in, inEffect->Provider.get(), inEffect->KeyVersion,
                                            inEffect->KeyID)
                    .ok());
    // With record set, the provider's name and endpoint are stored beside the key reference;
    // otherwise the row says only that the artifact is sealed, not by whom.
    if (record) {
      EXPECT_TRUE(core()
                      .svc()
                      .kms()
                      .RecordBackupSealedBy(ctx(), tenant, id, "kms:v1", inEffect->Name, inEffect->Endpoint)
                      .ok());
    } else {
      exec("UPDATE backups SET key_ref = 'kms:v1' WHERE id = $1", id);
    }
    return id;
  };
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
  const UUID local = seal("sealed locally", true);
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "aws", aws.endpoint(), o.key_id).ok());
  const UUID cloud = seal("sealed in the cloud", true);
  const UUID unrecorded = seal("sealed in the cloud, unrecorded", false);
  // AWS KMS is in effect now, so the local artifact is readable only through its recorded sealer.
  // The unrecorded one opens because the provider in effect happens to be the one that sealed it.
  EXPECT_EQ(operatorGet(adminPath(local)).body, "sealed locally");
  EXPECT_EQ(operatorGet(adminPath(unrecorded)).body, "sealed in the cloud, unrecorded");
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
  // The reverse direction: the local key is in effect again, and the cloud artifact must still be
  // opened through the recorded endpoint.
  EXPECT_EQ(operatorGet(adminPath(cloud)).body, "sealed in the cloud");
  EXPECT_EQ(agentCall("GET", agentPath(cloud), "", kKey1).body, "sealed in the cloud");
  EXPECT_EQ(operatorGet(adminPath(local)).body, "sealed locally");
  // The rule for an unrecorded artifact: the provider in effect, which is
  // not the one that sealed it now.
  EXPECT_EQ(operatorGet(adminPath(unrecorded)).status, 500);
  core().svc().SetKMSSettings({}, core().configDir());
}

}  // namespace
}  // namespace pellomar::api
