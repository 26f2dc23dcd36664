// The agents' base-backup routes through the real routes and guards: the
// job queue (create, claim, report), and the transfer of the artifact over
// a directory target and S3 (the test server), each plain and with the
// console's local key provider, whole and in parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "internal/api/pitr/pitr_testing.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/storage/s3_testing.hpp"
#include "test/support/kms_standin.hpp"
#include "test/support/s3_fixture.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using storage::testing::writeFile;
using testing::Answer;
using testing::errorAnswer;

std::string jobOf(const std::string& body) { return testing::find(body, R"re("job_id":"([0-9a-f-]{36})")re"); }

class BasebackupRoutesTest : public testing::PITRRoutesTest {
 protected:
  Answer create(const std::string& body, const std::string& agentKey = "") {
    return agentCall("POST", "/api/v1/agent/pitr/basebackups", body, agentKey.empty() ? key : agentKey);
  }
  Answer claim(const std::string& agentKey = "") {
    return agentCall("POST", "/api/v1/agent/pitr/basebackups/claim", "", agentKey.empty() ? key : agentKey);
  }
  Answer report(const std::string& body, const std::string& agentKey = "") {
    return agentCall("POST", "/api/v1/agent/pitr/basebackups/complete", body, agentKey.empty() ? key : agentKey);
  }
  static std::string success(const std::string& job, int64_t size, const std::string& more = "") {
    return R"({"job_id":")" + job + R"(","status":"success","size_bytes":)" + std::to_string(size) +
           R"(,"lsn_start":"0/2000028","lsn_end":"0/2000138")" + more + "}";
  }
  // A claimed job of dbID; its id.
  std::string claimedJob() {
    const Answer c = create(R"({"database_id":")" + dbID.str() + R"("})");
    EXPECT_EQ(c.status, 201) << c.body;
    const Answer a = claim();
    EXPECT_EQ(a.status, 200) << a.body;
    return jobOf(a.body);
  }
  std::string jobFile(const std::string& job) { return artifactPath(job); }
  // The stored file of part `n` of the job's artifact on the directory
  // target, as its manifest names it.
  std::string partFile(const std::string& job, int n) {
    const std::string artifact = jobFile(job);
    auto text = platform::fs::read_file(artifact + std::string(storage::kKMSManifestSuffix), 1 << 20);
    if (!text.ok()) {
      ADD_FAILURE() << "no manifest beside " << artifact << ": " << text.error().message();
      return "";
    }
    auto manifest = storage::decodeKMSManifest(*text);
    if (!manifest.ok()) {
      ADD_FAILURE() << manifest.error().message();
      return "";
    }
    return storage::kmsPartKey(artifact, *manifest, n);
  }
  std::string status(const std::string& job) {
    return value<std::string>("SELECT status FROM pitr_basebackups WHERE id = $1::uuid", job);
  }

  std::string path(const std::string& job, const std::string& rest) {
    return "/api/v1/agent/pitr/basebackups/" + job + rest;
  }
  Answer put(const std::string& job, const std::string& rest, const std::string& body,
             std::map<std::string, std::string> headers = {}, const std::string& agentKey = "") {
    headers.emplace("Content-Type", "application/octet-stream");
    return agentCall("PUT", path(job, rest), body, agentKey.empty() ? key : agentKey, std::move(headers));
  }
  std::string init(const std::string& job) {
    const Answer a = agentCall("POST", path(job, "/upload/init"), R"({"expected_total_size":1})", key);
    EXPECT_EQ(a.status, 200) << a.body;
    return testing::find(a.body, R"re("upload_id":"([^"]+)")re");
  }
  Answer part(const std::string& job, const std::string& upload, int n, const std::string& body) {
    return put(job, "/upload/part/" + std::to_string(n), body, {{"X-Upload-ID", upload}});
  }
  Answer finish(const std::string& job, const std::string& upload, const std::vector<int>& numbers) {
    std::string list;
    for (int n : numbers)
      list += std::string(list.empty() ? "" : ",") + R"({"part_number":)" + std::to_string(n) + R"(,"etag":"e"})";
    return agentCall("POST", path(job, "/upload/complete"),
                     R"({"upload_id":")" + upload + R"(","parts":[)" + list + "]}", key);
  }
  Answer abort(const std::string& job, const std::string& upload) {
    return agentCall("DELETE", path(job, "/upload"), "", key, {{"X-Upload-ID", upload}});
  }
  Answer download(const std::string& job, const std::string& query, std::map<std::string, std::string> headers = {},
                  const std::string& agentKey = "") {
    return agentCall("GET", path(job, "/download" + query), "", agentKey.empty() ? key : agentKey, std::move(headers));
  }
  void useS3() {
    auto s3 = test::test_s3_server();
    ASSERT_TRUE(s3.ok()) << s3.error().message();
    auto n = pool().exec_params(ctx(),
                                "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, "
                                "s3_bucket = $3, s3_access_key = $4, s3_secret_key = $5, s3_use_ssl = false "
                                "WHERE tenant_id = $1",
                                tenant, s3->endpoint, s3->bucket, s3->access_key, s3->secret_key);
    ASSERT_TRUE(n.ok() && *n == 1) << (n.ok() ? "" : n.error().message());
  }
  // A job claimed, `body` uploaded in one piece and reported done; its id.
  std::string uploaded(const std::string& body) {
    const std::string job = claimedJob();
    EXPECT_FALSE(job.empty());
    EXPECT_EQ(put(job, "/upload", body).status, 201);
    EXPECT_EQ(report(success(job, static_cast<int64_t>(body.size()),
                             R"(,"checksum":")" + platform::crypto::sha256_hex(body) + "\""))
                  .status,
              200);
    return job;
  }
  void encryptAtRest() {
    ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
    ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, true).ok());
  }
};

std::string sha(std::string_view data) {
  platform::crypto::Sha256 h;
  h.update(data);
  return platform::crypto::digest_hex(h.finish());
}

// A few KiB that differ from byte to byte.
std::string archive(size_t n, char salt) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + static_cast<size_t>(salt)) % 251);
  return out;
}

TEST_F(BasebackupRoutesTest, TransferGrid) {
  struct Case {
    bool s3, kms, parts;
  };
  std::vector<Case> cases;
  for (bool s3 : {false, true})
    for (bool kms : {false, true})
      for (bool parts : {false, true}) cases.push_back({s3, kms, parts});
  bool onS3 = false, encrypted = false;
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.s3 ? "s3" : "dir") + (c.kms ? "+kms" : "") + (c.parts ? " parts" : " single");
    SCOPED_TRACE(name);
    if (c.s3 && !onS3) {
      useS3();
      ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, false).ok());
      onS3 = true;
      encrypted = false;
    }
    if (c.kms != encrypted) {
      if (c.kms) {
        encryptAtRest();
      } else {
        ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, false).ok());
      }
      encrypted = c.kms;
    }
    const std::string job = claimedJob();
    ASSERT_FALSE(job.empty());
    // The object store takes parts below 5 MiB only as the last.
    const size_t first = c.s3 && !c.kms ? 5 << 20 : 4000;
    const std::string body = archive(c.parts ? first + 2000 : 5000, c.s3 ? 's' : 'd');
    if (!c.parts) {
      const Answer a = put(job, "/upload", body);
      ASSERT_EQ(a.status, 201) << a.body;
      EXPECT_EQ(a.body, R"({"bytes":5000,)" + std::string(c.kms ? R"("encryption":"kms",)" : "") + R"("job_id":")" +
                            job + R"(","storage_key":")" + objectKey(job) +
                            R"("})"
                            "\n");
    } else {
      // An upload given up, and one left behind: neither joins. (The S3
      // test server implements no abort.)
      if (!c.s3 || c.kms) {
        const std::string dropped = init(job);
        ASSERT_EQ(part(job, dropped, 1, "dropped").status, 200);
        EXPECT_EQ(abort(job, dropped).status, 204);
      }
      const std::string stale = init(job);
      ASSERT_EQ(part(job, stale, 1, "stale").status, 200);
      const std::string upload = init(job);
      // Sent out of order, listed out of order: joined by number.
      ASSERT_EQ(part(job, upload, 2, body.substr(first)).status, 200);
      const Answer p1 = part(job, upload, 1, body.substr(0, first));
      ASSERT_EQ(p1.status, 200) << p1.body;
      if (!c.s3 || c.kms) {
        EXPECT_NE(p1.body.find(R"("etag":")" + sha(body.substr(0, first)) + "\""), std::string::npos);
      }
      EXPECT_EQ(finish(job, upload, {1, 1}).body, errorAnswer("part 1 listed twice"));
      // Bodies the route refuses before it looks at the store.
      const std::pair<std::string, std::string> refused[] = {
          {R"({"upload_id":")" + upload + R"(","parts":null})", "invalid request body"},
          {R"({"upload_id":")" + upload + R"(","parts":[{"part_number":4294967297,"etag":"e"}]})",
           "invalid request body"},
          {R"({"upload_id":")" + upload + R"(","parts":[{"part_number":"1","etag":"e"}]})", "invalid request body"},
          {R"({"upload_id":")" + upload + R"("})", "parts is required"},
          {R"({"upload_id":null,"parts":[{"part_number":1,"etag":"e"}]})", "upload_id is required"},
      };
      for (const auto& [sent, refusal] : refused) {
        const Answer a = agentCall("POST", path(job, "/upload/complete"), sent, key);
        EXPECT_EQ(a.status, 400) << sent;
        EXPECT_EQ(a.body, errorAnswer(refusal)) << sent;
      }
      Answer done = finish(job, upload, {2, 1});
      ASSERT_EQ(done.status, 201) << done.body;
      if (!c.kms) {
        EXPECT_NE(done.body.find(R"("bytes":)" + std::to_string(body.size()) + ","), std::string::npos);
      }
      // Again: the directory answers the finished file, the parts stay
      // until the manifest is replaced; the object store has forgotten
      // the upload.
      done = finish(job, upload, {1, 2});
      EXPECT_EQ(done.status, c.s3 && !c.kms ? 500 : 201) << done.body;
    }
    // A plain artifact must have the reported size; an encrypted one is
    // stored larger than its plaintext.
    if (!c.kms) {
      const Answer off = report(success(job, static_cast<int64_t>(body.size()) + 1));
      EXPECT_EQ(off.status, 409) << off.body;
    }
    const Answer r = report(success(job, static_cast<int64_t>(body.size()), R"(,"checksum":")" + sha(body) + "\""));
    ASSERT_EQ(r.status, 200) << r.body;
    // Bytes only while uploading.
    EXPECT_EQ(put(job, "/upload", "late").status, 409);

    const Answer json = download(job, "");
    ASSERT_EQ(json.status, 200) << json.body;
    EXPECT_EQ(json.body, R"({"download_url":")" + path(job, "/download") +
                             R"(?raw=1","expires_at":""})"
                             "\n");
    const Answer raw = download(job, "?raw=1");
    ASSERT_EQ(raw.status, 200) << raw.body.substr(0, 200);
    EXPECT_EQ(sha(raw.body), sha(body));
    const Answer range = download(job, "?raw=1", {{"Range", "bytes=0-511"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, body.substr(0, 512));
    EXPECT_EQ(download(job, "?raw=1", {}, otherKey).status, 404);
    if (c.kms && !c.s3) {
      // The first sealed file's key and first chunk are checked before the
      // answer, so damage there is a clear error; damage further on is never
      // passed on as the whole. A cut file is refused before a byte goes out.
      const auto damage = [&](const std::string& file, const std::function<void()>& check) {
        std::string stored = *platform::fs::read_file(file, 1 << 20);
        std::string bad = stored;
        bad[40] ^= 0x01;
        writeFile(file, bad);
        check();
        writeFile(file, stored);
      };
      const std::string first = c.parts ? partFile(job, 1) : jobFile(job);
      damage(first,
             [&] { EXPECT_EQ(download(job, "?raw=1").body, errorAnswer("basebackup could not be decrypted (KMS)")); });
      if (c.parts) {
        damage(partFile(job, 2), [&] {
          const Answer bad = download(job, "?raw=1");
          EXPECT_TRUE(bad.aborted);
          EXPECT_NE(bad.body, body);
        });
      } else {
        const std::string stored = *platform::fs::read_file(first, 1 << 20);
        writeFile(first, stored.substr(0, stored.size() - 1));
        EXPECT_EQ(download(job, "?raw=1").body, errorAnswer("basebackup could not be decrypted (KMS)"));
        writeFile(first, stored);
      }
      EXPECT_EQ(sha(download(job, "?raw=1").body), sha(body));
    }
    if (c.kms) {
      // Switched off since: the artifact's own key metadata still decides.
      ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, false).ok());
      EXPECT_EQ(sha(download(job, "?raw=1").body), sha(body));
      ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, true).ok());
    }
  }
}

TEST_F(BasebackupRoutesTest, OnlyTheClaimantSendsBytes) {
  ASSERT_EQ(create(R"({"database_id":")" + dbID.str() + R"("})").status, 201);
  const std::string pending =
      value<std::string>("SELECT id::text FROM pitr_basebackups WHERE database_id = $1::uuid", dbID.str());
  EXPECT_EQ(put(pending, "/upload", "x").body,
            errorAnswer("basebackup job is in status \\\"pending\\\" — must be 'uploading' to accept upload"));
  const Answer a = claim();
  const std::string job = jobOf(a.body);
  ASSERT_EQ(job, pending);
  struct Case {
    std::string rest;
    std::map<std::string, std::string> headers;
    std::string agentKey;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"/upload", {}, otherKey, 404, errorAnswer("basebackup job not found")},
      {"/upload/part/1",
       {{"X-Upload-ID", std::string(32, 'a')}},
       otherKey,
       404,
       errorAnswer("basebackup job not found")},
      {"/upload/part/0", {{"X-Upload-ID", "u"}}, "", 400, errorAnswer("invalid part number")},
      {"/upload/part/x", {{"X-Upload-ID", "u"}}, "", 400, errorAnswer("invalid part number")},
      {"/upload/part/1", {}, "", 400, errorAnswer("missing X-Upload-ID header")},
      {"/upload/part/1", {{"X-Upload-ID", "../../etc"}}, "", 400, errorAnswer("invalid upload_id")},
  };
  for (const Case& c : cases) {
    const Answer r = put(job, c.rest, "bytes", c.headers, c.agentKey);
    EXPECT_EQ(r.status, c.status) << c.rest << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.rest;
  }
  // Encrypted at rest the id names the part's object: the same refusal.
  encryptAtRest();
  const Answer named = put(job, "/upload/part/1", "bytes", {{"X-Upload-ID", "../../etc"}});
  EXPECT_EQ(named.status, 400) << named.body;
  EXPECT_EQ(named.body, errorAnswer("invalid upload_id"));
  ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, false).ok());
  // A part is judged by its declared length before a byte of it is read:
  // above 5 GiB it is refused, at 5 GiB it is taken (and here falls short).
  for (const auto& [declared, refused] : {std::pair{"5368709121", true}, std::pair{"5368709120", false}}) {
    const Answer r =
        put(job, "/upload/part/1", "bytes", {{"X-Upload-ID", std::string(32, 'a')}, {"Content-Length", declared}});
    EXPECT_EQ(r.status == 413, refused) << declared << ": " << r.status << " " << r.body;
    if (refused) {
      EXPECT_EQ(r.body, errorAnswer("part larger than 5 GiB"));
    }
  }
  // The answer counts the bytes stored, not the length the request
  // declared.
  const Answer whole = put(job, "/upload", "bytes", {{"Content-Length", "4096"}});
  ASSERT_EQ(whole.status, 201) << whole.body;
  EXPECT_NE(whole.body.find(R"("bytes":5,)"), std::string::npos) << whole.body;
  EXPECT_EQ(put("nope", "/upload", "x").body, errorAnswer("invalid job ID"));
  EXPECT_EQ(abort(job, "../x").status, 204);
}

TEST_F(BasebackupRoutesTest, CreateOnlyForTheBoundAgentsPostgreSQL) {
  const UUID other = database("theirs", agent("m2"));
  const UUID unbound = database("nobody", "");
  const UUID maria = database("maria", agent("m1"), "active", "mariadb");
  struct Case {
    std::string body;
    int status;
    std::string answer;  // empty: not compared
  };
  const Case cases[] = {
      {"", 400, errorAnswer("invalid request body")},
      {"{}", 400, errorAnswer("database_id is required")},
      {R"({"database_id":"nope"})", 400, errorAnswer("invalid database_id")},
      {R"({"database_id":")" + other.str() + R"("})", 404, errorAnswer("database not found")},
      {R"({"database_id":")" + unbound.str() + R"("})", 404, errorAnswer("database not found")},
      {R"({"database_id":")" + maria.str() + R"("})", 422,
       errorAnswer("PITR basebackup is only supported for PostgreSQL databases")},
      {R"({"database_id":")" + dbID.str() + R"("})", 201, ""},
      {R"({"database_id":")" + dbID.str() + R"("})", 409,
       errorAnswer("a basebackup job for this database is already pending or in progress")},
  };
  for (const Case& c : cases) {
    const Answer a = create(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM pitr_basebackups WHERE tenant_id = $1::uuid", tenant.str()), 1);
}

TEST_F(BasebackupRoutesTest, ClaimAndReport) {
  ASSERT_EQ(create(R"({"database_id":")" + dbID.str() + R"("})").status, 201);
  const Answer none = claim(otherKey);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  const Answer a = claim();
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = jobOf(a.body);
  EXPECT_EQ(a.body, R"({"allow_existing_pgdata":false,"database_id":")" + dbID.str() + R"(","job_id":")" + job +
                        R"(","physical_engine":"native"})"
                        "\n");

  const std::string notClaimed = errorAnswer("basebackup job is not uploading or not claimed by this agent");
  const std::string missing = errorAnswer("basebackup artifact missing or of another size");
  // Nothing stored yet.
  Answer r = report(success(job, 512));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, missing);
  writeFile(jobFile(job), std::string(512, 'b'));
  struct Case {
    std::string body;
    std::string agentKey;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"{", "", 400, errorAnswer("invalid request body")},
      {R"({"job_id":"x"})", "", 400, errorAnswer("invalid job_id")},
      {R"({"job_id":")" + job + R"(","status":"success","size_bytes":512,"lsn_start":"0/2000028"})", "", 400,
       errorAnswer("lsn_end is required for successful basebackup completion")},
      {success(job, 511), "", 409, missing},
      {success(job, 512), otherKey, 409, notClaimed},
      {R"({"job_id":")" + job + R"(","status":"failed","size_bytes":0})", otherKey, 409, notClaimed},
      {success(job, 512, R"(,"checksum":")" + std::string(64, 'c') + "\""), "", 200,
       R"({"status":"uploaded"})"
       "\n"},
      {success(job, 512), "", 409, notClaimed},
  };
  for (const Case& c : cases) {
    r = report(c.body, c.agentKey);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, bytes_uploaded, checksum, lsn_start, lsn_end) FROM "
                               "pitr_basebackups WHERE id = $1::uuid",
                               job),
            "uploaded|512|" + std::string(64, 'c') + "|" + std::to_string(0x2000028) + "|" + std::to_string(0x2000138));
}

TEST_F(BasebackupRoutesTest, FailuresRequeueUntilTheThirdClaim) {
  const std::string job = claimedJob();
  const std::string failed = R"({"job_id":")" + job + R"(","status":"failed","error":"disk full"})";
  for (const char* want : {"pending", "pending", "failed"}) {
    if (status(job) == "pending") {
      ASSERT_EQ(claim().status, 200);
    }
    const Answer r = report(failed);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"status":")") + want + "\"}\n");
  }
  EXPECT_EQ(claim().status, 204);
  // A failure that names stored bytes records them.
  ASSERT_EQ(create(R"({"database_id":")" + dbID.str() + R"("})").status, 201);
  const Answer a = claim();
  const std::string next = jobOf(a.body);
  const Answer r = report(R"({"job_id":")" + next + R"(","status":"failed","size_bytes":0,"bytes_uploaded":42})");
  EXPECT_EQ(r.body, R"({"status":"pending"})"
                    "\n");
  EXPECT_EQ(value<int64_t>("SELECT bytes_uploaded FROM pitr_basebackups WHERE id = $1::uuid", next), 42);
}

// The answer to a claim lost on the way leaves the job uploading under an
// agent that never heard of it: asked again with the same token, the agent
// gets that job back, and only that one, without another attempt counted;
// another token, or an older agent's claim without one, gets the next job
// as before, and no other agent gets it.
TEST_F(BasebackupRoutesTest, AClaimAskedAgainWithItsTokenGetsTheJobWhoseAnswerWasLost) {
  const auto queued = [&](const UUID& db) {
    auto b = pitr::NewBasebackupStore(pool()).Create(ctx(), tenant, db);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? b->ID.str() : "";
  };
  const std::string lost = queued(dbID);
  const std::string forM2 = queued(database("theirs", agent("m2")));
  const std::string later = queued(database("orders", agent("m1")));
  const auto claimWith = [&](const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/basebackups/claim", body, agentKey);
  };
  const std::string t1 = R"({"claim_token":"t1"})";
  const Answer first = claimWith(t1, key);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(jobOf(first.body), lost);
  const Answer other = claimWith(t1, otherKey);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(jobOf(other.body), forM2) << "another agent's claim takes the next job";
  const Answer again = claimWith(t1, key);
  ASSERT_EQ(again.status, 200) << "the job whose answer was lost is handed out again";
  EXPECT_EQ(again.body, first.body);
  const Answer older = claimWith("{}", key);
  ASSERT_EQ(older.status, 200) << older.body;
  EXPECT_EQ(jobOf(older.body), later) << "a claim without a token takes the next job";
  EXPECT_EQ(claimWith(R"({"claim_token":"t2"})", key).status, 204) << "a new token takes nothing handed out";
  EXPECT_EQ(
      value<std::string>(
          "SELECT status || '|' || claimed_by || '|' || attempts FROM pitr_basebackups WHERE id = $1::uuid", lost),
      "uploading|" + agent("m1") + "|1");
  // Settled: once the job ended, the token hands out nothing.
  writeFile(jobFile(lost), std::string(512, 'b'));
  ASSERT_EQ(report(success(lost, 512)).status, 200);
  EXPECT_EQ(claimWith(t1, key).status, 204);
  // Bodies an older agent sends, and ones that are no request.
  for (const char* body : {"", "{}"}) EXPECT_EQ(claimWith(body, key).status, 204) << body;
  for (const char* body : {"{", R"({"claim_token":3})", "[]"}) EXPECT_EQ(claimWith(body, key).status, 400) << body;
}

// A base backup uploaded to the directory target is still served after the
// tenant moved to a bucket of the S3 test server, as is one uploaded there.
TEST_F(BasebackupRoutesTest, ServedFromTheTargetItWasUploadedTo) {
  const std::string before = archive(5000, 'd'), after = archive(5000, 's');
  const std::string onDirectory = uploaded(before);
  auto moved = core().svc().storageTargets().SetS3StorageTarget(ctx(), tenant, storage::testing::s3rver_config());
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  const std::string inBucket = uploaded(after);
  for (const auto& [job, body] : {std::pair{onDirectory, before}, std::pair{inBucket, after}}) {
    SCOPED_TRACE(job);
    const Answer raw = download(job, "?raw=1");
    EXPECT_EQ(raw.status, 200) << raw.body.substr(0, 200);
    EXPECT_EQ(sha(raw.body), sha(body));
  }
}

// A base backup sealed under the local master key stays readable after the
// key provider became AWS KMS (the stand-in), one sealed there after the
// provider went back to the local key: each is read with the provider that
// sealed it.
TEST_F(BasebackupRoutesTest, ReadWithTheProviderThatSealedIt) {
  test::FakeKms aws;
  const auto& o = aws.options();
  const test::FakeKmsEnvironment credentials(aws);
  encryptAtRest();
  const std::string local = archive(5000, 'l'), cloud = archive(5000, 'c');
  const std::string localJob = uploaded(local);
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "aws", aws.endpoint(), o.key_id).ok());
  const std::string cloudJob = uploaded(cloud);
  for (const auto& p :
       std::vector<std::vector<std::string>>{{"aws", aws.endpoint(), o.key_id}, {"local", "", "master.key"}}) {
    SCOPED_TRACE(p[0]);
    ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), p[0], p[1], p[2]).ok());
    for (const auto& [job, body] : {std::pair{localJob, local}, std::pair{cloudJob, cloud}}) {
      SCOPED_TRACE(job);
      const Answer raw = download(job, "?raw=1");
      EXPECT_EQ(raw.status, 200) << raw.body.substr(0, 200);
      EXPECT_EQ(sha(raw.body), sha(body));
    }
  }
}

}  // namespace
}  // namespace pellomar::api
