// The agents' WAL archive through the real routes and guards: a directory
// target, the same with the console's local key provider, and S3 (the
// stand-in, with object lock).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/pitr/pitr_testing.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/pg/value.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/s3_testing.hpp"
#include "test/support/kms_standin.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::api {
namespace {

using storage::testing::statOf;
using storage::testing::writeFile;
using testing::Answer;
using testing::errorAnswer;

constexpr const char* kSeg3 = "000000010000000000000003";

// A small body as the agent sends segments: its encrypted stream.
std::string sealedBody(char salt) { return std::string("PCGCM\x03", 6) + std::string(70000, salt); }

// One segment's worth of bytes that differ per segment and per `salt`.
std::string segmentBody(char salt) {
  std::string b(16 << 20, '\0');
  for (size_t i = 0; i < b.size(); i += 4096) b[i] = salt;
  b[0] = '\x10';
  return b;
}

std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WALRoutesTest : public testing::PITRRoutesTest {
 protected:
  Answer put(const std::string& name, const std::string& body, const std::string& agentKey = "") {
    return agentCall("PUT", "/api/v1/agent/pitr/wal/" + name, body, agentKey.empty() ? key : agentKey,
                     {{"Content-Type", "application/octet-stream"}, {"X-Database-ID", dbID.str()}});
  }
  Answer list(const std::string& query = "", const std::string& agentKey = "") {
    return agentCall("GET", "/api/v1/agent/pitr/wal/segments?database_id=" + dbID.str() + query, "",
                     agentKey.empty() ? key : agentKey);
  }
  Answer download(const std::string& name, std::map<std::string, std::string> headers = {},
                  const std::string& agentKey = "") {
    return agentCall("GET", "/api/v1/agent/pitr/wal/" + name + "?database_id=" + dbID.str(), "",
                     agentKey.empty() ? key : agentKey, std::move(headers));
  }
  Answer cleanup(int days) {
    return agentCall("POST", "/api/v1/agent/pitr/wal/cleanup",
                     R"({"database_id":")" + dbID.str() + R"(","retention_days":)" + std::to_string(days) + "}", key);
  }
  std::string file(const std::string& name) { return target.path() + "/" + walStorageKey(name, tenant, dbID); }
  int64_t rows() {
    return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM wal_segments WHERE database_id = $1", dbID);
  }
  void encryptAtRest(bool on) {
    ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
    ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, on).ok());
  }
  void archivedDaysAgo(int days) {
    const TimePoint t = platform::base::add_calendar_days_local(clock.now(), -days);
    ASSERT_TRUE(
        pool().exec_params(ctx(), "UPDATE wal_segments SET archived_at = $2 WHERE database_id = $1", dbID, t).ok());
  }
  void retention(int64_t days) {
    ASSERT_TRUE(core().svc().retention().SetDatabaseRetention(ctx(), tenant, dbID, {.RetentionDays = days}).ok());
  }
};

TEST_F(WALRoutesTest, DirectoryTargetStoresEachSegmentOnce) {
  const std::string body = segmentBody('a');
  const std::string reply = R"({"database_id":")" + dbID.str() +
                            R"(","lsn_end":"0/03FFFFFF","lsn_start":"0/03000000","segment_name":")" + kSeg3 +
                            R"(","size_bytes":16777216,"timeline":1})"
                            "\n";
  Answer a = put(kSeg3, body);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body, reply);
  EXPECT_EQ(slurpFile(file(kSeg3)), body);
  EXPECT_EQ(statOf(file(kSeg3)).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(file(kSeg3)).st_gid, statOf(target.path()).st_gid);

  // The same content again, under either letter case: accepted, nothing
  // rewritten.
  const ino_t inode = statOf(file(kSeg3)).st_ino;
  a = put(platform::text::ascii_lower(kSeg3), body);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body, reply);
  EXPECT_EQ(statOf(file(kSeg3)).st_ino, inode);
  // Other content is refused and the archived file stays.
  std::string changed = body;
  changed[100] = 'x';
  a = put(kSeg3, changed);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorAnswer("WAL segment 000000010000000000000003 is already archived with different content"));
  EXPECT_EQ(slurpFile(file(kSeg3)), body);
  EXPECT_EQ(rows(), 1);

  // Bodies that break the size rules leave nothing behind.
  struct Refusal {
    std::string name, body;
    int status;
    std::string text;
  };
  const Refusal refusals[] = {
      {"000000010000000000000004", "", 400, "empty WAL upload refused"},
      {"000000010000000000000004", "short", 400, "WAL segment must be 16777216 bytes, got 5"},
      {"000000010000000000000004", std::string((17 << 20) + 1, 'x'), 413, "WAL upload larger than 17 MiB"},
      {"00000002.history", "x", 400,
       "invalid WAL segment name \\\"00000002.history\\\": must be 24 hex characters or \\u003c24hex\\u003e."
       "\\u003c8hex\\u003e.backup"},
  };
  for (const Refusal& r : refusals) {
    a = put(r.name, r.body);
    EXPECT_EQ(a.status, r.status) << r.text;
    EXPECT_EQ(a.body, errorAnswer(r.text));
  }
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(std::filesystem::exists(file("000000010000000000000004")));
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file(kSeg3)).parent_path())) {
    EXPECT_EQ(e.path().filename(), kSeg3) << "left behind";
  }

  // A history file is archived but never listed.
  a = put("000000010000000000000003.00000028.backup", "START WAL LOCATION: 0/3000028\n");
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(put("000000010000000000000004", segmentBody('b')).status, 201);

  auto names = [](const Answer& l) {
    std::vector<std::string> out;
    for (size_t p = 0; (p = l.body.find("\"segment_name\":\"", p)) != std::string::npos; p += 16) {
      out.push_back(l.body.substr(p + 16, 24));
    }
    return out;
  };
  Answer l = list();
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(names(l), (std::vector<std::string>{kSeg3, "000000010000000000000004"}));
  EXPECT_NE(l.body.find(R"("archived_at":")"), std::string::npos);
  EXPECT_EQ(names(list("&from_lsn=0/3FFFFFF")), std::vector<std::string>{"000000010000000000000004"});
  EXPECT_EQ(names(list("&from_lsn=nonsense")).size(), 2u);

  // Ranges are served from the stored file.
  a = download(kSeg3, {{"Range", "bytes=0-99"}});
  ASSERT_EQ(a.status, 206) << a.body;
  EXPECT_EQ(a.body, body.substr(0, 100));
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"000000010000000000000003\"");
  EXPECT_EQ(download("000000010000000000000009").body, errorAnswer("WAL segment not found in storage"));

  // Another agent of the tenant learns nothing of the database.
  EXPECT_EQ(put("000000010000000000000005", segmentBody('c'), otherKey).status, 404);
  EXPECT_EQ(list("", otherKey).body, errorAnswer("database not found"));
  EXPECT_EQ(download(kSeg3, {}, otherKey).status, 404);
}

// A directory target whose disk fills under a segment: the agent learns
// why, no part of the segment stays and nothing is recorded; with room
// again the same segment is archived.
TEST_F(WALRoutesTest, ASegmentOntoAFullDiskFailsNamingItAndLeavesNothing) {
  storage::testing::TmpfsMount disk(target.path(), "4m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs over the target (" << disk.error()
                 << "): a filling storage file system needs mount rights";
  }
  const std::string body = segmentBody('f');
  Answer a = put(kSeg3, body);
  EXPECT_EQ(a.status, 507) << a.body;
  EXPECT_EQ(a.body, errorAnswer("upload failed: storage target is full (no space left on device)"));
  EXPECT_EQ(rows(), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(target.path())) {
    EXPECT_TRUE(e.is_directory()) << e.path() << " left behind";
  }

  ASSERT_TRUE(disk.resize("64m"));
  a = put(kSeg3, body);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(slurpFile(file(kSeg3)), body);
  EXPECT_EQ(rows(), 1);
}

// What each upload records of the transactions its segment holds: read
// from a plain segment (a real one of the test server) by the console,
// taken from the agent's header for a sealed one, nothing without either.
TEST_F(WALRoutesTest, SegmentsRecordTheirLastTransaction) {
  auto q = [&](const std::string& sql) {
    auto v = pool().query_value<std::string>(ctx(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().message();
    return v.ok() ? *v : "";
  };
  // A slot of this session keeps the segment from being recycled before
  // it is read when other work forces a checkpoint meanwhile.
  q("SELECT (pg_create_physical_replication_slot('plm_probe_' || md5(random()::text), true, true)).slot_name::text");
  ASSERT_TRUE(pool().exec(ctx(), "CREATE TABLE wal_probe (v int)").ok());
  q("SELECT pg_switch_wal()::text");
  const std::string name = q("SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
  const TimePoint before = *pool().query_value<TimePoint>(ctx(), "SELECT clock_timestamp()");
  ASSERT_TRUE(pool().exec(ctx(), "INSERT INTO wal_probe VALUES (1)").ok());
  // Other sessions of the shared cluster may commit into the segment too,
  // up to the switch that closes it: its end bounds them all.
  q("SELECT pg_switch_wal()::text");
  const TimePoint after = *pool().query_value<TimePoint>(ctx(), "SELECT clock_timestamp()");
  ASSERT_NE(q("SELECT pg_walfile_name(pg_current_wal_insert_lsn())"), name);
  auto bytes = pool().query_value<platform::pg::Bytes>(ctx(), "SELECT pg_read_binary_file('pg_wal/' || $1)", name);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();

  auto upload = [&](const std::string& seg, const std::string& body, const std::string& header) {
    std::map<std::string, std::string> h = {{"Content-Type", "application/octet-stream"},
                                            {"X-Database-ID", dbID.str()}};
    if (!header.empty()) h["X-WAL-Last-Xact-At"] = header;
    const Answer a = agentCall("PUT", "/api/v1/agent/pitr/wal/" + seg, body, key, h);
    EXPECT_EQ(a.status, 201) << seg << ": " << a.body;
  };
  auto recorded = [&](const std::string& seg) {
    return q(
        "SELECT xact_scanned::text || ' ' || coalesce(to_char(last_xact_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), '-') FROM wal_segments WHERE segment_name = '" +
        seg + "'");
  };
  // The console's own reading wins over what a header claims.
  upload(name, bytes->data, "none");
  auto last = pool().query_value<std::optional<TimePoint>>(
      ctx(), "SELECT last_xact_at FROM wal_segments WHERE segment_name = $1 AND xact_scanned", name);
  ASSERT_TRUE(last.ok() && last->has_value()) << recorded(name);
  EXPECT_GE(**last, before);
  EXPECT_LE(**last, after);

  upload("000000010000000000000071", sealedBody('a'), "2026-03-04T12:39:55.123456Z");
  EXPECT_EQ(recorded("000000010000000000000071"), "true 2026-03-04T12:39:55.123456Z");
  upload("000000010000000000000072", sealedBody('b'), "none");
  EXPECT_EQ(recorded("000000010000000000000072"), "true -");
  upload("000000010000000000000073", sealedBody('c'), "");
  EXPECT_EQ(recorded("000000010000000000000073"), "false -");
  upload("000000010000000000000074", sealedBody('d'), "yesterday");
  EXPECT_EQ(recorded("000000010000000000000074"), "false -");
  // A history file holds no transactions.
  upload("000000010000000000000071.00000028.backup", "START WAL LOCATION: 0/71000028\n", "none");
  EXPECT_EQ(recorded("000000010000000000000071.00000028.BACKUP"), "false -");
}

TEST_F(WALRoutesTest, EncryptedAtRestAndReadByTheArtifact) {
  encryptAtRest(true);
  const std::string body = segmentBody('k');
  ASSERT_EQ(put(kSeg3, body).status, 201);
  const std::string stored = slurpFile(file(kSeg3));
  EXPECT_NE(stored, body);
  EXPECT_EQ(statOf(file(kSeg3) + ".kms.json").st_mode & 07777, 0640u);
  EXPECT_EQ(put(kSeg3, body).status, 201);
  EXPECT_EQ(slurpFile(file(kSeg3)), stored) << "re-upload rewrote the archived file";

  // Switching encryption off later does not strand what was encrypted.
  encryptAtRest(false);
  Answer a = download(kSeg3);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body == body);
  // Without any provider in effect it is read with the one that sealed
  // it; a segment without that record cannot be read, and says so.
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "off", "", "").ok());
  a = download(kSeg3);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body == body);
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE wal_segments SET kms_provider = '' WHERE database_id = $1", dbID).ok());
  EXPECT_EQ(download(kSeg3).body, errorAnswer("WAL segment is KMS-encrypted but cannot be decrypted"));
}

// A clean-up that removed a sealed segment but not its key file leaves the
// key file behind (the orphan sweep's to take later); the segment archived
// again in the clear must not be read as sealed by it.
TEST_F(WALRoutesTest, APlainSegmentIsNotReadThroughAnOrphanedKeyFile) {
  const std::string body = segmentBody('o');
  std::filesystem::create_directories(std::filesystem::path(file(kSeg3)).parent_path());
  writeFile(file(kSeg3) + ".kms.json", R"({"key_id":"gone","wrapped_key":"AAAA"})");
  const Answer a = put(kSeg3, body);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_FALSE(std::filesystem::exists(file(kSeg3) + ".kms.json"));
  const Answer d = download(kSeg3);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_TRUE(d.body == body);
}

// Segments archived before their rows named a sealer, read after the key
// provider changed kind (without the page's binding of such rows) and
// after it was switched off: each is read by the provider that sealed it,
// which the change kept.
TEST_F(WALRoutesTest, AnUnrecordedSegmentOutlivesAChangeOfKeyProvider) {
  encryptAtRest(true);
  const std::string body = segmentBody('p');
  ASSERT_EQ(put(kSeg3, body).status, 201);
  test::FakeKms aws;
  const auto& o = aws.options();
  const test::FakeKmsEnvironment credentials(aws);
  const auto unrecord = [&] {
    ASSERT_TRUE(pool().exec(ctx(), "UPDATE wal_segments SET kms_provider = '', kms_endpoint = ''").ok());
  };
  // As the KMS page changes it: the outgoing provider is kept first.
  const auto replaceWith = [&](const std::string& provider, const std::string& endpoint, const std::string& keyID) {
    auto was = core().svc().ResolveKMSProvider(ctx());
    ASSERT_TRUE(was.ok() && was->Provider);
    ASSERT_TRUE(core().svc().kms().RecordReplacedProvider(ctx(), was->Name, was->Endpoint, was->KeyID).ok());
    ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), provider, endpoint, keyID).ok());
  };
  unrecord();
  replaceWith("aws", aws.endpoint(), o.key_id);
  const std::string kSeg4 = "000000010000000000000004";
  const std::string later = segmentBody('q');
  ASSERT_EQ(put(kSeg4, later).status, 201);
  unrecord();
  for (const auto& [name, want] : {std::pair{std::string(kSeg3), body}, std::pair{kSeg4, later}}) {
    const Answer a = download(name);
    ASSERT_EQ(a.status, 200) << name << ": " << a.body;
    EXPECT_TRUE(a.body == want) << name;
  }
  replaceWith("off", "", "");
  for (const auto& [name, want] : {std::pair{std::string(kSeg3), body}, std::pair{kSeg4, later}}) {
    const Answer a = download(name);
    ASSERT_EQ(a.status, 200) << "after the switch-off, " << name << ": " << a.body;
    EXPECT_TRUE(a.body == want) << name;
  }
}

// A segment sealed under the local master key stays readable after the
// key provider became AWS KMS (the stand-in), one sealed there after the
// provider went back to the local key, and both once no provider is in
// effect at all: each is read with the provider that sealed it.
TEST_F(WALRoutesTest, SegmentsAreReadWithTheProviderThatSealedThem) {
  test::FakeKms aws;
  const auto& o = aws.options();
  const test::FakeKmsEnvironment credentials(aws);
  constexpr const char* kSeg4 = "000000010000000000000004";
  encryptAtRest(true);
  const std::string local = sealedBody('l'), cloud = sealedBody('c');
  ASSERT_EQ(put(kSeg3, local).status, 201);
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "aws", aws.endpoint(), o.key_id).ok());
  ASSERT_EQ(put(kSeg4, cloud).status, 201);
  const std::vector<std::vector<std::string>> providers = {
      {"aws", aws.endpoint(), o.key_id}, {"local", "", "master.key"}, {"off", "", ""}};
  for (const auto& p : providers) {
    SCOPED_TRACE(p[0]);
    ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), p[0], p[1], p[2]).ok());
    for (const auto& [name, body] : {std::pair{kSeg3, local}, std::pair{kSeg4, cloud}}) {
      SCOPED_TRACE(name);
      const Answer a = download(name);
      EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
      EXPECT_TRUE(a.body == body);
    }
  }
}

TEST_F(WALRoutesTest, S3TargetPlainAndEncrypted) {
  test::S3StandIn s3;
  useS3(s3);
  const std::string key3 = walStorageKey(kSeg3, tenant, dbID);
  const std::string body = sealedBody('s');
  ASSERT_EQ(put(kSeg3, body).status, 201);
  EXPECT_TRUE(s3.object(key3) == body);
  Answer a = download(kSeg3, {{"Range", "bytes=10-19"}});
  ASSERT_EQ(a.status, 206);
  EXPECT_EQ(a.body, body.substr(10, 10));

  encryptAtRest(true);
  const std::string key4 = walStorageKey("000000010000000000000004", tenant, dbID);
  const std::string body4 = sealedBody('t');
  ASSERT_EQ(put("000000010000000000000004", body4).status, 201);
  EXPECT_EQ(s3.metadata(key4).count("pellomar-kms-metadata"), 1u);
  EXPECT_FALSE(s3.object(key4) == body4);
  EXPECT_TRUE(download("000000010000000000000004").body == body4);
  EXPECT_EQ(download("000000010000000000000009").body, errorAnswer("WAL segment not found in storage"));
}

TEST_F(WALRoutesTest, CleanupRemovesOnlyWhatIsGone) {
  for (char c : {'3', '4', '5', '6'}) {
    ASSERT_EQ(put(std::string("00000001000000000000000") + c, sealedBody(c)).status, 201);
  }
  archivedDaysAgo(40);
  expectCleanupBodiesRefused("/api/v1/agent/pitr/wal/cleanup", dbID);

  retention(0);
  ASSERT_TRUE(core().svc().retention().SetDatabaseLegalHold(ctx(), tenant, dbID, true).ok());
  EXPECT_EQ(cleanup(30).body, errorAnswer("database is under legal hold \u2014 WAL cleanup not permitted"));
  ASSERT_TRUE(core().svc().retention().SetDatabaseLegalHold(ctx(), tenant, dbID, false).ok());
  EXPECT_EQ(cleanup(30).body, errorAnswer("WAL cleanup not permitted: the database keeps its backups without limit "
                                          "(retention_days 0)"));
  EXPECT_EQ(rows(), 4);

  // The database keeps 50 days: nothing is old enough yet.
  retention(50);
  Answer a = cleanup(30);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("deleted":0,)"), std::string::npos) << a.body;

  // A base backup that starts in segment 6 still needs it; segment 4 cannot
  // be removed (a directory stands in its place) and keeps its row.
  retention(10);
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO pitr_basebackups (tenant_id, database_id, status, lsn_start, lsn_end, "
                               "completed_at) VALUES ($1, $2, 'uploaded', $3, $4, now())",
                               tenant, dbID, int64_t{0x06000028}, int64_t{0x06000100})
                  .ok());
  const std::string seg4 = file("000000010000000000000004");
  std::filesystem::remove(seg4);
  std::filesystem::create_directories(seg4 + "/inside");
  a = cleanup(10);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("delete_errors":1,"deleted":2,"freed_bytes":140012,"locked_segments":null)"),
            std::string::npos)
      << a.body;
  EXPECT_FALSE(std::filesystem::exists(file(kSeg3)));
  EXPECT_FALSE(std::filesystem::exists(file("000000010000000000000005")));
  EXPECT_TRUE(std::filesystem::exists(file("000000010000000000000006")));
  EXPECT_EQ(rows(), 2);
}

TEST_F(WALRoutesTest, CleanupKeepsLockedObjects) {
  test::S3StandIn s3;
  useS3(s3, true);
  // Written under object lock for the database's 1000 days.
  retention(1000);
  ASSERT_EQ(put(kSeg3, sealedBody('l')).status, 201);
  archivedDaysAgo(1001);
  const Answer a = cleanup(1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("delete_errors":0,"deleted":0,"freed_bytes":0,"locked_segments":[")" +
                        walStorageKey(kSeg3, tenant, dbID) + "\"]"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(s3.object(walStorageKey(kSeg3, tenant, dbID)));
}

// Segments archived on the directory target are still served after the
// tenant moved to a bucket of the S3 test server, beside the ones archived
// there.
TEST_F(WALRoutesTest, SegmentsAreServedFromTheTargetTheyWereArchivedTo) {
  const std::string before = sealedBody('d'), after = sealedBody('b');
  ASSERT_EQ(put(kSeg3, before).status, 201);
  auto moved = core().svc().storageTargets().SetS3StorageTarget(ctx(), tenant, storage::testing::s3rver_config());
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  const std::string next = "000000010000000000000004";
  ASSERT_EQ(put(next, after).status, 201);
  EXPECT_FALSE(std::filesystem::exists(file(next)));
  for (const auto& [name, body] : {std::pair{std::string(kSeg3), before}, std::pair{next, after}}) {
    SCOPED_TRACE(name);
    const Answer a = download(name);
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
    EXPECT_TRUE(a.body == body);
  }
  EXPECT_EQ(download("000000010000000000000009").body, errorAnswer("WAL segment not found in storage"));
}

}  // namespace
}  // namespace pellomar::api
