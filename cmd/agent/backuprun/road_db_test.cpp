// One backup through the whole agent road with the real dump programs of
// the customer servers, against a console stand-in that keeps what it was
// sent: the stored body is decrypted with the agent's key and must restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "cmd/agent/backuprun/completion.hpp"
#include "cmd/agent/backuprun/direct_write.hpp"
#include "cmd/agent/backuprun/engine_choice.hpp"
#include "cmd/agent/backuprun/read_privilege.hpp"
#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/backuprun/run_one.hpp"
#include "cmd/agent/dbclient/dbclient_testing.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/cached_target.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/storage/storage_testing.hpp"
#include "internal/wire/backup.hpp"
#include "internal/wire/direct_write.hpp"
#include "internal/wire/proofs.hpp"
#include "internal/wire/routes.hpp"
#include "internal/wire/row_count_manifest.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::road {
namespace {

using dbclient::ToolEnvironment;
using dbclient::testing::CustomerMariaDBDatabase;
using dbclient::testing::CustomerPgDatabase;
using dbclient::testing::mariadbOrFail;
using dbclient::testing::psqlOrFail;
using dbclient::testing::runTool;
using dbclient::testing::uniqueName;
using link::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace http = platform::http;
namespace proc = platform::proc;

constexpr const char* kBackupID = "5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21";

// The console's side of one backup: a start answer with kBackupID, the
// upload kept in memory (or refused with `uploadStatus`, before or after
// reading the body), and the completion reports.
class StoringConsole {
 public:
  explicit StoringConsole(int uploadStatus = 200, bool readBody = true, int completeStatus = 200)
      : uploadStatus_(uploadStatus),
        readBody_(readBody),
        completeStatus_(completeStatus),
        server_([this](auto& w, auto& r) { serve(w, r); }) {}
  ~StoringConsole() { releaseUploads(); }

  std::string url() const { return "http://" + server_.address(); }
  // From now on an upload is taken and then neither read nor answered,
  // as over a black-holed link, until released.
  void holdUploads() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void releaseUploads() {
    {
      std::lock_guard l(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  std::string stored() {
    std::lock_guard l(mu_);
    return stored_;
  }
  bool chunked() {
    std::lock_guard l(mu_);
    return chunked_;
  }
  std::vector<wire::backupCompletion> reports() {
    std::lock_guard l(mu_);
    return reports_;
  }
  // The row-count manifests the agent sent, as parsed.
  std::vector<wire::RowCountManifest> manifests() {
    std::lock_guard l(mu_);
    return manifests_;
  }
  // "manifest", "complete" and "commit" (of a chunk manifest), in the
  // order the reports came.
  std::vector<std::string> reportOrder() {
    std::lock_guard l(mu_);
    return order_;
  }
  // The status of the answers to row-count manifests from now on (200
  // until then); a manifest answered otherwise is not taken.
  void answerManifests(int status) {
    std::lock_guard l(mu_);
    manifestStatus_ = status;
  }
  // The storage-target answer from now on (404 until then).
  void offerTarget(std::string answer) {
    std::lock_guard l(mu_);
    target_ = std::move(answer);
  }
  // From now on the chunk routes answer, as a store that holds every
  // chunk (until then they are unknown, as on a console without them).
  void holdEveryChunk() {
    std::lock_guard l(mu_);
    chunks_ = true;
  }
  // Once `bytes` of an upload's body have come, the file `path` is made:
  // a dump can wait for it to see that its upload is under way.
  void markAfter(size_t bytes, std::string path) {
    std::lock_guard l(mu_);
    markAfter_ = bytes;
    markPath_ = std::move(path);
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    if (r.path() == wire::kAgentBackupStartPath) {
      w.write_header(201);
      (void)w.write(std::string(R"({"decision":"proceed","id":")") + kBackupID + "\"}");
      return;
    }
    if (r.path() == wire::kAgentStorageTargetPath) {
      std::lock_guard l(mu_);
      w.write_header(target_.empty() ? 404 : 200);
      (void)w.write(target_.empty() ? "404 page not found" : target_);
      return;
    }
    if (r.method() == "PUT" && r.path() == wire::agentBackupUploadPath(kBackupID)) {
      {
        std::unique_lock l(mu_);
        released_.wait(l, [&] { return !hold_; });
      }
      if (!readBody_) {
        w.write_header(uploadStatus_);
        (void)w.write("storage full");
        return;
      }
      r.set_body_limit(http::kNoBodyLimit);
      auto body = readBody(r);
      {
        std::lock_guard l(mu_);
        chunked_ = !r.content_length().has_value() && r.header("Transfer-Encoding") == "chunked";
        if (body.ok() && uploadStatus_ < 400) stored_ = *body;
      }
      w.write_header(body.ok() ? uploadStatus_ : 500);
      (void)w.write(uploadStatus_ < 400 ? "{}" : "upload failed");
      return;
    }
    if (r.method() == "POST" && r.path() == wire::agentRowCountManifestPath(kBackupID)) {
      auto body = r.read_body(wire::kRowCountManifestBodyLimit);
      auto m = wire::parseRowCountManifest(body.ok() ? *body : "", wire::kRowCountManifestBodyLimit);
      int status = 400;
      if (m.ok()) {
        std::lock_guard l(mu_);
        status = manifestStatus_;
        if (status == 200) {
          manifests_.push_back(*m);
          order_.push_back("manifest");
        }
      }
      w.write_header(status);
      (void)w.write("{}");
      return;
    }
    // The deduplicated road against a store that holds every chunk: only
    // the manifest's commit, which is the backup's success, is recorded.
    if (serveChunks() && r.method() == "POST" && r.path() == wire::kAgentChunksBatchCheckPath) {
      (void)r.read_body(8 << 20);
      w.write_header(200);
      (void)w.write(R"({"missing":[]})");
      return;
    }
    if (serveChunks() && r.method() == "POST" &&
        r.path() == wire::agentPath(wire::kAgentBackupManifestUploadPattern, {kBackupID})) {
      auto body = r.read_body(8 << 20);
      {
        std::lock_guard l(mu_);
        if (body.ok()) order_.push_back("commit");
      }
      w.write_header(body.ok() ? 200 : 400);
      (void)w.write("{}");
      return;
    }
    if (r.path() == wire::kAgentBackupCompletePath) {
      auto body = r.read_body(1 << 20);
      auto c = wire::decodeBackupCompletion(body.ok() ? *body : "");
      if (c.ok()) {
        std::lock_guard l(mu_);
        reports_.push_back(*c);
        order_.push_back("complete");
      }
      w.write_header(c.ok() ? completeStatus_ : 400);
      (void)w.write("{}");
      return;
    }
    w.write_header(404);
  }

  bool serveChunks() {
    std::lock_guard l(mu_);
    return chunks_;
  }
  // The whole body, read in pieces so that markAfter can act mid-way.
  Result<std::string> readBody(http::Request& r) {
    std::string body;
    char buf[16 << 10];
    for (;;) {
      PLM_ASSIGN_OR_RETURN(size_t n, r.body().read(buf, sizeof buf));
      if (n == 0) return body;
      body.append(buf, n);
      std::lock_guard l(mu_);
      if (!markPath_.empty() && body.size() >= markAfter_) {
        std::ofstream(markPath_) << "upload under way\n";
        markPath_.clear();
      }
    }
  }

  const int uploadStatus_;
  const bool readBody_;
  const int completeStatus_;
  std::mutex mu_;
  std::string stored_;
  bool chunked_ = false;
  size_t markAfter_ = 0;  // guarded by mu_
  std::string markPath_;  // guarded by mu_
  std::vector<wire::backupCompletion> reports_;
  std::vector<wire::RowCountManifest> manifests_;
  std::vector<std::string> order_;
  std::string target_;        // guarded by mu_
  int manifestStatus_ = 200;  // guarded by mu_
  bool hold_ = false;         // guarded by mu_
  bool chunks_ = false;       // guarded by mu_
  std::condition_variable released_;
  test::LoopbackServer server_;
};

// The plain artifact of `stored`, decrypted with the agent's key, in a file.
std::string decryptToFile(const link::AgentClient& a, const std::string& stored, const std::string& path) {
  platform::io::StringReader src(stored);
  auto dec = a.encryption->newDecryptReader(src);
  EXPECT_TRUE(dec.ok()) << dec.error().message();
  if (!dec.ok()) return "";
  platform::io::StringWriter plain;
  auto n = platform::io::copy(**dec, plain);
  EXPECT_TRUE(n.ok()) << n.error().message();
  std::ofstream(path, std::ios::binary) << plain.str();
  return path;
}

std::vector<std::string> dumpFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("pellomar-backup-")) out.push_back(e.path().string());
  }
  return out;
}

// A PostgreSQL and a MariaDB database on the customer servers, each
// seeded with its statements.
struct SeededSources {
  SeededSources(const std::string& prefix, const ToolEnvironment& pgEnv, const std::string& pgSeed,
                const ToolEnvironment& myEnv, const std::string& mySeed)
      : pg(uniqueName(prefix)), my(uniqueName(prefix)) {
    psqlOrFail(pgEnv, pg.name(), pgSeed);
    mariadbOrFail(myEnv, my.name(), mySeed);
  }
  CustomerPgDatabase pg;
  CustomerMariaDBDatabase my;
};

class RoadDBTest : public dbclient::testing::CustomerServersTest {
 protected:
  // `base` with `workDir` as the operator's choice of work directory.
  static ToolEnvironment processEnv(ToolEnvironment base, const std::string& workDir) {
    base.entries = proc::env_with(std::move(base.entries), "PELLOMAR_AGENT_WORK_DIR", workDir);
    return base;
  }
  ToolEnvironment env(ToolEnvironment base) {
    base.entries = proc::env_with(std::move(base.entries), "TMPDIR", work_.path());
    base.entries = proc::env_with(std::move(base.entries), "PELLOMAR_COMPLETION_QUEUE_DIR", queue_.path());
    return base;
  }

  ScratchDir work_, queue_, out_;
};

constexpr const char* kPgSeed =
    "CREATE TABLE orders (id int PRIMARY KEY, note text);"
    "INSERT INTO orders SELECT g, repeat(md5(g::text), 40) FROM generate_series(1, 3000) g;"
    "CREATE TABLE empty_table (x int);";

// Row counts the console cannot take are kept; the success must not go
// before them, or the console holds a stored backup without its counts
// until they come, and a drill claimed meanwhile checks nothing.
TEST_F(RoadDBTest, ASuccessWaitsBehindTheRowCountsTheConsoleCouldNotTake) {
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  CustomerPgDatabase src(uniqueName("t_road_wait_"));
  psqlOrFail(pg, src.name(), kPgSeed);
  StoringConsole console;
  console.answerManifests(503);
  auto a = testing::roadAgent(console.url(), pg);
  const backupOutcome o = runOneBackup(*a, Context::background(), {src.name(), "postgresql", std::nullopt});
  EXPECT_TRUE(o.ok);
  EXPECT_FALSE(console.stored().empty());
  EXPECT_EQ(console.reportOrder(), std::vector<std::string>{});
  EXPECT_TRUE(verify::reportsQueued(*a));
  EXPECT_TRUE(backupCompletionsQueued(*a));

  // While the counts still cannot go, neither does the success, however
  // the replays come.
  EXPECT_EQ(verify::reconcileReports(*a, verify::kRowCountManifestReport), 1u);
  reconcileBackupCompletions(*a);
  EXPECT_EQ(verify::reconcileReports(*a), 1u);
  EXPECT_EQ(console.reportOrder(), std::vector<std::string>{});
  console.answerManifests(200);
  EXPECT_EQ(verify::reconcileReports(*a, verify::kRowCountManifestReport), 0u);
  reconcileBackupCompletions(*a);
  EXPECT_EQ(console.reportOrder(), (std::vector<std::string>{"manifest", "complete"}));
  ASSERT_EQ(console.reports().size(), 1u);
  EXPECT_EQ(console.reports()[0].status, "success");
  EXPECT_FALSE(backupCompletionsQueued(*a));
}

// The same on the deduplicated road, whose success is the commit of its
// chunk manifest: the commit waits in the report queue behind the counts.
TEST_F(RoadDBTest, AChunkCommitWaitsBehindTheRowCountsTheConsoleCouldNotTake) {
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  CustomerPgDatabase src(uniqueName("t_road_wait_dedup_"));
  psqlOrFail(pg, src.name(), kPgSeed);
  StoringConsole console;
  console.answerManifests(503);
  console.holdEveryChunk();
  auto a = testing::roadAgent(console.url(), pg);
  a->cfg.Dedup = true;
  const backupOutcome o = runOneBackup(*a, Context::background(), {src.name(), "postgresql", std::nullopt});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(console.reportOrder(), std::vector<std::string>{});
  EXPECT_TRUE(verify::rowCountsWait(*a, kBackupID));
  EXPECT_EQ(verify::reconcileReports(*a), 2u);
  EXPECT_EQ(console.reportOrder(), std::vector<std::string>{});
  console.answerManifests(200);
  EXPECT_EQ(verify::reconcileReports(*a), 0u);
  EXPECT_EQ(console.reportOrder(), (std::vector<std::string>{"manifest", "commit"}));
  EXPECT_FALSE(verify::reportsQueued(*a));
  EXPECT_TRUE(console.reports().empty());
}

TEST_F(RoadDBTest, PostgresBackupIsStoredEncryptedReportedAndRestores) {
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  CustomerPgDatabase src(uniqueName("t_road_pg_"));
  psqlOrFail(pg, src.name(), kPgSeed);

  for (const char* mode : {"off", "prefer"}) {
    SCOPED_TRACE(mode);
    StoringConsole console;
    auto a = testing::roadAgent(console.url(), pg);
    a->cfg.NativeEngineMode = mode;
    const backupOutcome o = runOneBackup(*a, Context::background(), {src.name(), "postgresql", std::nullopt});
    EXPECT_TRUE(o.ok);

    const std::string stored = console.stored();
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(console.chunked());
    auto reports = console.reports();
    ASSERT_EQ(reports.size(), 1u);
    const wire::backupCompletion& c = reports[0];
    EXPECT_EQ(c.backup_id, kBackupID);
    EXPECT_EQ(c.status, "success");
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.size_bytes, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(c.artifact_sha256, platform::crypto::sha256_hex(stored));
    EXPECT_EQ(c.encryption_key_hash, a->encryption->keyIdentityHash());
    // "prefer" takes the agent's own engine.
    const bool native = std::string(mode) == "prefer";
    EXPECT_EQ(c.engine_used, native ? "native-library" : "pg_dump");
    EXPECT_THAT(c.engine_version, StartsWith(native ? "pellomar-nativeengine " : "pg_dump (PostgreSQL) "));
    EXPECT_EQ(c.engine_fallback_reason, "");
    EXPECT_GE(c.duration_ms, 0);
    // The backup-time row counts, in canonical order, come before the
    // success: an agent ended between the two must not leave a stored
    // backup without them.
    EXPECT_EQ(console.reportOrder(), (std::vector<std::string>{"manifest", "complete"}));
    const auto manifests = console.manifests();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests[0].table_count, 2);
    EXPECT_EQ(manifests[0].tables,
              (std::vector<wire::RowCountManifestTable>{{"public", "empty_table", 0}, {"public", "orders", 3000}}));
    // The dump file is gone once stored.
    EXPECT_TRUE(dumpFilesIn(work_.path()).empty());

    // Under the encryption lies the agent's zstd stream, of pg_dump's
    // uncompressed archive or of the engine's SQL; the restore reads it
    // serially and in parallel.
    const std::string plain = decryptToFile(*a, stored, out_.path() + "/pg-" + mode + ".dump");
    auto content = platform::fs::read_file(plain, size_t{64} << 20);
    ASSERT_TRUE(content.ok());
    EXPECT_TRUE(content->starts_with(rowcount::kZstdMagic));
    auto format = rowcount::detectPostgresDumpFormat(plain);
    ASSERT_TRUE(format.ok()) << format.error().message();
    EXPECT_EQ(*format, native ? rowcount::postgresDumpZstd : rowcount::postgresDumpCustomZstd);
    auto pre = verify::pgPrecheck(*a, Context::background());
    ASSERT_TRUE(pre.ok()) << pre.error().message();
    for (int jobs : {1, 3}) {
      CustomerPgDatabase restored(uniqueName("t_road_restored_"));
      auto rs = verify::restorePostgresDump(*a, Context::background(), restored.name(), plain, pre->major, jobs);
      ASSERT_TRUE(rs.ok()) << rs.error().message();
      EXPECT_EQ(psqlOrFail(pg, restored.name(), "SELECT count(*), sum(length(note)) FROM orders"), "3000|3840000");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_.path()), {}), 1) << "no unpacked copy stays";
    std::filesystem::remove(plain);
  }
}

TEST_F(RoadDBTest, ADirectWriteStoresTheArtifactOrFallsBackUnlessTheTargetIsImposed) {
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  CustomerPgDatabase src(uniqueName("t_road_direct_"));
  psqlOrFail(pg, src.name(), kPgSeed);
  struct Case {
    const char* what;
    bool prefixBlocked;  // a file stands where the prefix's directory goes
    bool mandatory;
    bool offered;
    std::string status;
    std::string errorStart;
    bool onTarget;
    bool throughConsole;
  } cases[] = {
      {"written directly", false, false, true, "success", "", true, false},
      {"falls back to the console", true, false, true, "success", "", false, true},
      {"an imposed target fails", true, true, true, "failed",
       "direct write to mandatory storage target failed: direct write to t1/", false, false},
      {"an imposed target is gone", false, true, false, "failed", "mandatory storage target disappeared", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir target;
    if (c.prefixBlocked) target.write("t1", "not a directory");
    StoringConsole console;
    const std::string answer = R"({"configured":true,"type":"local","config":{"type":"local","base_path":")" +
                               target.path() + R"("},"storage_prefix":"t1/"})";
    auto a = testing::roadAgent(console.url(), pg);
    if (c.mandatory) {
      std::shared_ptr<link::cachedTarget> imposed;
      if (c.offered) {
        console.offerTarget(answer);
        imposed = std::const_pointer_cast<link::cachedTarget>(fetchStorageTarget(*a));
        ASSERT_TRUE(imposed);
      }
      link::publishMandatoryStorageTarget(*a, imposed);
    } else if (c.offered) {
      console.offerTarget(answer);
    }
    platform::base::testing::LogCapture logs;
    const backupOutcome o = runOneBackup(*a, Context::background(), {src.name(), "postgresql", std::nullopt});
    EXPECT_EQ(o.ok, c.status == "success");
    // An offered target takes the artifact as the dump is made; the
    // console takes the dump's file when that write fails.
    bool streamed = false;
    for (const auto& l : logs.lines()) {
      streamed =
          streamed || l.find("writing " + src.name() +
                             " directly to local storage target (encrypted, as it is dumped)...") != std::string::npos;
    }
    EXPECT_EQ(streamed, c.offered);
    auto reports = console.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, c.status);
    EXPECT_THAT(reports[0].error, StartsWith(c.errorStart));
    const std::string onDisk = target.path() + "/t1/" + kBackupID + ".backup";
    EXPECT_EQ(std::filesystem::exists(onDisk), c.onTarget);
    EXPECT_EQ(!console.stored().empty(), c.throughConsole);
    if (c.onTarget) {
      std::ifstream in(onDisk, std::ios::binary);
      const std::string stored((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(reports[0].size_bytes, static_cast<int64_t>(stored.size()));
      EXPECT_EQ(reports[0].artifact_sha256, platform::crypto::sha256_hex(stored));
      EXPECT_EQ(reports[0].encryption_key_hash, a->encryption->keyIdentityHash());
      const std::string plain = decryptToFile(*a, stored, out_.path() + "/direct.dump");
      auto pre = verify::pgPrecheck(*a, Context::background());
      ASSERT_TRUE(pre.ok()) << pre.error().message();
      CustomerPgDatabase restored(uniqueName("t_road_direct_restored_"));
      auto rs = verify::restorePostgresDump(*a, Context::background(), restored.name(), plain, pre->major);
      ASSERT_TRUE(rs.ok()) << rs.error().message();
      EXPECT_EQ(psqlOrFail(pg, restored.name(), "SELECT count(*) FROM orders"), "3000");
      std::filesystem::remove(plain);
    }
    EXPECT_TRUE(dumpFilesIn(work_.path()).empty());
  }
}

TEST_F(RoadDBTest, MariaDBBackupIsACompressedStreamUnderTheEncryption) {
  const ToolEnvironment my = env(dbclient::testing::customerMariaDB());
  CustomerMariaDBDatabase src(uniqueName("t_road_my_"));
  mariadbOrFail(my, src.name(),
                "CREATE TABLE items (id INT PRIMARY KEY, name TEXT);"
                "INSERT INTO items VALUES (1, 'eins'), (2, 'zwei'), (3, 'drei');");
  // The dump tool's text and the agent's own engine's alike.
  for (const char* mode : {"off", "require"}) {
    SCOPED_TRACE(mode);
    const bool native = std::string(mode) == "require";
    StoringConsole console;
    auto a = testing::roadAgent(console.url(), my);
    a->cfg.NativeEngineMode = mode;
    const backupOutcome o = runOneBackup(*a, Context::background(), {src.name(), "mariadb", std::nullopt});
    EXPECT_TRUE(o.ok);
    auto reports = console.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, "success") << reports[0].error;
    EXPECT_EQ(reports[0].engine_used, native ? "native-library" : "mariadb-dump");
    EXPECT_EQ(reports[0].size_bytes, static_cast<int64_t>(console.stored().size()));
    EXPECT_EQ(reports[0].artifact_sha256, platform::crypto::sha256_hex(console.stored()));
    EXPECT_TRUE(console.chunked());
    const auto manifests = console.manifests();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests[0].tables, (std::vector<wire::RowCountManifestTable>{{src.name(), "items", 3}}));

    const std::string plain = decryptToFile(*a, console.stored(), out_.path() + "/my-" + mode + ".sql.zst");
    ASSERT_TRUE(runTool(my, {"zstd", "-q", "-t", plain}).ok());
    auto sql = runTool(my, {"zstd", "-q", "-d", "-c", plain});
    ASSERT_TRUE(sql.ok());
    EXPECT_THAT(*sql, HasSubstr("CREATE TABLE `items`"));
    if (!native) EXPECT_THAT(*sql, HasSubstr("-- Dump completed on "));
    EXPECT_TRUE(dumpFilesIn(work_.path()).empty());

    CustomerMariaDBDatabase restored(uniqueName("t_road_my_restored_"));
    const std::string host = my.value("MYSQL_HOST"), port = my.value("MYSQL_PORT"), user = my.value("MYSQL_USER");
    auto rs =
        runTool(my, {"sh", "-c", "zstd -q -d -c \"$1\" | mariadb --host \"$2\" --port \"$3\" --user \"$4\" \"$5\"",
                     "sh", plain, host, port, user, restored.name()});
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    EXPECT_EQ(mariadbOrFail(my, restored.name(), "SELECT GROUP_CONCAT(id, name ORDER BY id) FROM items"),
              "1eins,2zwei,3drei");
  }
}

TEST_F(RoadDBTest, FailuresAreReportedAndTheDumpIsGoneUnlessUploadsAreOff) {
  // pg_dump's archive and a MariaDB dump both stream into the upload while
  // they are made, and fail alike.
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  const ToolEnvironment my = env(dbclient::testing::customerMariaDB());
  const SeededSources src("t_road_fail_", pg, kPgSeed, my,
                          "CREATE TABLE orders (id INT PRIMARY KEY, note TEXT);"
                          "INSERT INTO orders SELECT seq, REPEAT(MD5(seq), 40) FROM seq_1_to_3000;");
  struct Engine {
    const ToolEnvironment& env;
    std::string database, engine, program;
  } engines[] = {{pg, src.pg.name(), "postgresql", "pg_dump"}, {my, src.my.name(), "mariadb", "mariadb-dump"}};
  struct Case {
    const char* what;
    int uploadStatus;
    bool readBody;
    bool upload;
    bool dedup;
    std::string errorStart;
    bool kept;
  } cases[] = {
      {"the console's storage fails", 500, true, true, false, "upload: upload: HTTP 500: upload failed", false},
      // The answer comes before the body is read: the agent must not hang,
      // and a dump still streaming is stopped.
      {"the console refuses at once", 507, false, true, false, "upload: upload: ", false},
      {"uploads off", 200, true, false, false, "uploads disabled: dump kept at ", true},
      {"dedup without a chunk upload", 200, true, true, true, "chunked upload: ", false},
  };
  for (const auto& e : engines) {
    for (const auto& c : cases) {
      SCOPED_TRACE(e.engine + ": " + c.what);
      StoringConsole console(c.uploadStatus, c.readBody);
      auto a = testing::roadAgent(console.url(), e.env);
      a->cfg.Upload = c.upload;
      a->cfg.Dedup = c.dedup;
      const backupOutcome o = runOneBackup(*a, Context::background(), {e.database, e.engine, std::nullopt});
      EXPECT_FALSE(o.ok);
      EXPECT_FALSE(o.skipped);
      EXPECT_EQ(console.stored(), "");
      auto reports = console.reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].status, "failed");
      EXPECT_THAT(reports[0].error, StartsWith(c.errorStart));
      // A refusal may stop a streaming dump before it ends, and a dump
      // that did not end has no size.
      if (c.readBody) {
        EXPECT_GT(reports[0].size_bytes, 0);
      }
      EXPECT_EQ(reports[0].encryption_key_hash, "");
      EXPECT_EQ(reports[0].artifact_sha256, "");
      // The refusal may come before the streaming dump started at all.
      if (c.readBody) {
        EXPECT_EQ(reports[0].engine_used, e.program);
      } else {
        EXPECT_THAT(reports[0].engine_used, ::testing::AnyOf("", e.program));
      }
      const auto left = dumpFilesIn(work_.path());
      if (c.kept) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_THAT(reports[0].error, HasSubstr(left[0] + ", not stored on the storage target"));
        ::unlink(left[0].c_str());
      } else {
        EXPECT_TRUE(left.empty());
      }
    }
  }
}

// Every file below `dir`, relative.
std::vector<std::string> everyFileIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

// A work directory whose file system fills while the dump is written
// (a small tmpfs mounted over it, the operator's choice of directory):
// the backup fails naming the full disk, no part of the dump stays and
// nothing is stored; with room again the next backup succeeds.
TEST_F(RoadDBTest, AWorkDirectoryThatFillsFailsTheBackupNamingItAndLeavesNothing) {
  const std::string dir = work_.path() + "/full";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  pellomar::storage::testing::TmpfsMount disk(dir, "256k");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs as the work directory (" << disk.error()
                 << "): a filling work directory needs mount rights";
  }
  // About 2 MiB of digits that compress to little less: more than the disk
  // holds, whatever the dump's format.
  const std::string seed =
      "CREATE TABLE blobs (id int PRIMARY KEY, data text);"
      "INSERT INTO blobs SELECT g, (SELECT string_agg(md5(random()::text || g || i), '') FROM "
      "generate_series(1, 20) i) FROM generate_series(1, 3000) g;";
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  const ToolEnvironment my = env(dbclient::testing::customerMariaDB());
  const SeededSources src("t_road_full_", pg, seed, my,
                          "CREATE TABLE blobs (id INT PRIMARY KEY, data TEXT);"
                          "INSERT INTO blobs SELECT seq, CONCAT(MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), "
                          "MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), "
                          "MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), "
                          "MD5(RAND()), MD5(RAND())) FROM seq_1_to_3000;");
  struct Engine {
    ToolEnvironment env;
    std::string database, engine;
  } engines[] = {{processEnv(pg, dir), src.pg.name(), "postgresql"}, {processEnv(my, dir), src.my.name(), "mariadb"}};
  for (const auto& e : engines) {
    SCOPED_TRACE(e.engine);
    ASSERT_TRUE(disk.resize("256k"));
    {
      StoringConsole console;
      auto a = testing::roadAgent(console.url(), e.env);
      const backupOutcome o = runOneBackup(*a, Context::background(), {e.database, e.engine, std::nullopt});
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(console.stored(), "") << "a cut stream is never taken as an artifact";
      auto reports = console.reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].status, "failed");
      EXPECT_THAT(reports[0].error, HasSubstr("No space left on device"));
      EXPECT_EQ(reports[0].artifact_sha256, "");
      EXPECT_EQ(everyFileIn(dir), std::vector<std::string>{}) << "no part of the dump stays";
    }
    ASSERT_TRUE(disk.resize("64m"));
    {
      StoringConsole console;
      auto a = testing::roadAgent(console.url(), e.env);
      const backupOutcome o = runOneBackup(*a, Context::background(), {e.database, e.engine, std::nullopt});
      EXPECT_TRUE(o.ok);
      auto reports = console.reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].status, "success") << reports[0].error;
      EXPECT_EQ(reports[0].artifact_sha256, platform::crypto::sha256_hex(console.stored()));
      EXPECT_EQ(everyFileIn(dir), std::vector<std::string>{});
    }
  }
}

// A console that takes the upload and then goes silent without closing
// holds the backup only for the stall limit: the dump is stopped, the
// backup reported failed naming the stall, and nothing of it stays.
TEST_F(RoadDBTest, AnUploadIntoABlackHoleFailsAtTheStallLimit) {
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  CustomerPgDatabase src(uniqueName("t_road_stall_"));
  psqlOrFail(pg, src.name(),
             "CREATE TABLE blobs (id int PRIMARY KEY, data text);"
             "INSERT INTO blobs SELECT g, (SELECT string_agg(md5(random()::text || g || i), '') FROM "
             "generate_series(1, 20) i) FROM generate_series(1, 6000) g;");
  StoringConsole console;
  console.holdUploads();
  auto a = testing::roadAgent(console.url(), pg);
  // The streamed upload's own limit (both of these together) is far off:
  // only the stall ends it before.
  a->cfg.BackupTimeout = base::seconds(60);
  a->cfg.UploadTimeout = base::seconds(60);
  a->cfg.StallTimeout = base::seconds(1);
  a->client = link::newConsoleClient(a->cfg);
  const backupOutcome o = runOneBackup(*a, Context::background(), {src.name(), "postgresql", std::nullopt});
  console.releaseUploads();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(console.stored(), "");
  auto reports = console.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, "failed");
  EXPECT_THAT(reports[0].error, HasSubstr("transfer stalled: no byte sent or received for 1s"));
  EXPECT_EQ(reports[0].artifact_sha256, "");
  EXPECT_TRUE(dumpFilesIn(work_.path()).empty());
}

// A mariadb-dump stand-in: the statements of table t, enough of them to
// pass the encryption's chunks, then it waits (up to a minute) for the
// file $PELLOMAR_TEST_MARK that the console makes once the upload's first
// bytes came, says in the dump whether it saw it, and exits with
// $PELLOMAR_TEST_EXIT.
constexpr const char* kStreamingDump =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'mariadb-dump from 10.11.99-fake'; exit 0; fi\n"
    "echo 'CREATE TABLE `t` (a int, b text);'\n"
    "i=0; while [ $i -lt 2000 ]; do\n"
    "  echo \"INSERT INTO \\`t\\` VALUES ($i,'$i a row that fills the dump with a little text'),($i,'and one "
    "more');\"\n"
    "  i=$((i+1)); done\n"
    "n=0; while [ ! -e \"$PELLOMAR_TEST_MARK\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
    "[ -e \"$PELLOMAR_TEST_MARK\" ] && echo '-- the upload was under way before the dump ended'\n"
    "if [ \"$PELLOMAR_TEST_EXIT\" != 0 ]; then echo 'mariadb-dump: Got error: 2013: Lost connection' >&2; fi\n"
    "exit \"$PELLOMAR_TEST_EXIT\"\n";

TEST_F(RoadDBTest, AMariaDBDumpStreamsIntoTheUploadAndAFailedOneLeavesNothingStored) {
  link::testing::ScratchDir tools;
  std::filesystem::create_directories(tools.path() + "/bin");
  const std::string fake = tools.path() + "/bin/mariadb-dump";
  std::ofstream(fake) << kStreamingDump;
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);

  struct Case {
    const char* what;
    const char* exitStatus;
  } cases[] = {{"the dump ends well", "0"}, {"the dump fails after part of its output", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mark = out_.path() + "/upload-began-" + c.exitStatus;
    ToolEnvironment my = env(dbclient::testing::customerMariaDB());
    my.entries = proc::env_with(std::move(my.entries), "PATH", tools.path() + "/bin:/usr/bin:/bin");
    // The stand-in's own settings reach it beside the allowed entries.
    my.passed = {"PELLOMAR_TEST_MARK=" + mark, "PELLOMAR_TEST_EXIT=" + std::string(c.exitStatus)};
    StoringConsole console;
    console.markAfter(1, mark);
    auto a = testing::roadAgent(console.url(), my);
    // Without compression the dump's bytes leave the agent as they come.
    a->consoleConfig = std::make_shared<link::consoleConfigStore>();
    link::consoleConfig none;
    none.compression = "none";
    a->consoleConfig->apply(none);
    platform::base::testing::LogCapture logs;
    const backupOutcome o = runOneBackup(*a, Context::background(), {"shop", "mariadb", std::nullopt});

    EXPECT_TRUE(std::filesystem::exists(mark));
    auto reports = console.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].engine_used, "mariadb-dump");
    EXPECT_EQ(reports[0].engine_version, "mariadb-dump from 10.11.99-fake");
    EXPECT_TRUE(dumpFilesIn(work_.path()).empty());
    bool counted = false;
    for (const auto& l : logs.lines()) {
      counted = counted ||
                l.find("backup row-count manifest captured from mariadb-dump for shop: tables=1") != std::string::npos;
    }
    if (std::string(c.exitStatus) == "0") {
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(reports[0].status, "success");
      const std::string stored = console.stored();
      EXPECT_EQ(reports[0].size_bytes, static_cast<int64_t>(stored.size()));
      EXPECT_EQ(reports[0].artifact_sha256, platform::crypto::sha256_hex(stored));
      std::ifstream in(decryptToFile(*a, stored, out_.path() + "/streamed.sql"), std::ios::binary);
      const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_THAT(sql, StartsWith("CREATE TABLE `t` (a int, b text);\nINSERT INTO `t` VALUES (0,"));
      EXPECT_THAT(sql, HasSubstr("(1999,'and one more');\n-- the upload was under way before the dump ended\n"));
      // The counts came from the stream, not from a second read.
      EXPECT_TRUE(counted);
    } else {
      // The console saw the body break off and kept nothing; the report
      // carries the dump's own failure, not the upload's.
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(console.stored(), "");
      EXPECT_EQ(reports[0].status, "failed");
      EXPECT_THAT(reports[0].error, StartsWith("mariadb-dump: exit status 2: "));
      EXPECT_THAT(reports[0].error, HasSubstr("Lost connection"));
      EXPECT_EQ(reports[0].artifact_sha256, "");
      EXPECT_FALSE(counted);
    }
  }
}

TEST_F(RoadDBTest, AReportTheConsoleRefusesWaitsInTheQueue) {
  const ToolEnvironment pg = env(dbclient::testing::customerPostgres());
  CustomerPgDatabase src(uniqueName("t_road_queue_"));
  psqlOrFail(pg, src.name(), kPgSeed);
  StoringConsole console(500, true, 400);
  auto a = testing::roadAgent(console.url(), pg);
  platform::base::testing::LogCapture logs;
  const backupOutcome o = runOneBackup(*a, Context::background(), {src.name(), "postgresql", std::nullopt});
  EXPECT_FALSE(o.ok);
  bool warned = false;
  for (const auto& l : logs.lines()) {
    warned = warned || l.find("warning: backup completion failed for " + src.name() + " queued for reconcile: ") !=
                           std::string::npos;
  }
  EXPECT_TRUE(warned);
  auto dir = backupCompletionQueueDir(*a);
  ASSERT_TRUE(dir.ok());
  auto text = platform::fs::read_file(*dir + "/" + backupCompletionQueueName(kBackupID), 1 << 20);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto queued = wire::decodeBackupCompletion(*text);
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->status, "failed");
  EXPECT_EQ(queued->error, "upload: upload: HTTP 500: upload failed");
  EXPECT_EQ(queued->engine_used, "pg_dump");
  EXPECT_TRUE(dumpFilesIn(work_.path()).empty());
}

// A login role on the customer cluster, dropped by the destructor (after
// the databases that granted it rights, which are declared later).
class CustomerRole {
 public:
  explicit CustomerRole(std::string name) : name_(std::move(name)) {
    auto st = test::server_exec(CustomerPgDatabase::serverURL(), "CREATE ROLE " + name_ + " LOGIN");
    if (!st.ok()) ADD_FAILURE() << st.error().message();
  }
  ~CustomerRole() { (void)test::server_exec(CustomerPgDatabase::serverURL(), "DROP ROLE IF EXISTS " + name_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST_F(RoadDBTest, ReadPrivilegeCheckNamesTheFirstUnreadableRelation) {
  CustomerRole role(uniqueName("t_reader_"));
  CustomerPgDatabase db(uniqueName("t_road_priv_"));
  const ToolEnvironment admin = env(dbclient::testing::customerPostgres());
  psqlOrFail(admin, db.name(),
             "CREATE TABLE public.zeta (x int); CREATE TABLE public.alpha (x int);"
             "CREATE SCHEMA sales; CREATE TABLE sales.orders (x int);"
             "CREATE VIEW public.readable_view AS SELECT 1 AS one;"
             "GRANT USAGE ON SCHEMA sales TO " +
                 role.name() + "; GRANT SELECT ON public.readable_view TO " + role.name());
  auto vars = dbclient::testing::customerPostgresVars();
  for (auto& [k, v] : vars) {
    if (k == "PGUSER") v = role.name();
  }
  const ToolEnvironment reader = env(dbclient::testing::environmentWith(vars));
  const std::string want = "PGUSER " + role.name() + " lacks read privilege on " + db.name() +
                           " (4 tables, e.g. public.alpha); fix: GRANT pg_read_all_data TO " + role.name();

  StoringConsole console;
  auto a = testing::roadAgent(console.url(), reader);
  Status st = pgReadPrivilegePreflight(*a, Context::background(), db.name());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), want);
  // Every mode stops there, before a dump file exists.
  for (const char* mode : {"off", "prefer", "require"}) {
    SCOPED_TRACE(mode);
    a->cfg.NativeEngineMode = mode;
    backupExecutionResult r;
    Status dumped = executePellomarBackupWithMetadata(*a, Context::background(), {db.name(), "postgresql", {}}, r);
    ASSERT_FALSE(dumped.ok());
    EXPECT_EQ(dumped.error().message(), want);
    EXPECT_TRUE(dumpFilesIn(work_.path()).empty());
  }

  // The superuser, and the role once it may read all data, proceed.
  auto super = testing::roadAgent(console.url(), admin);
  EXPECT_TRUE(pgReadPrivilegePreflight(*super, Context::background(), db.name()).ok());
  ASSERT_TRUE(test::server_exec(CustomerPgDatabase::serverURL(), "GRANT pg_read_all_data TO " + role.name()).ok());
  EXPECT_TRUE(pgReadPrivilegePreflight(*a, Context::background(), db.name()).ok());

  // A check that cannot run lets the backup go on.
  ToolEnvironment noPsql = reader;
  noPsql.entries = proc::env_with(std::move(noPsql.entries), "PATH", out_.path());
  noPsql.postgresRoot = out_.path();
  auto blind = testing::roadAgent(console.url(), noPsql);
  platform::base::testing::LogCapture logs;
  EXPECT_TRUE(pgReadPrivilegePreflight(*blind, Context::background(), db.name()).ok());
  bool warned = false;
  for (const auto& l : logs.lines())
    warned = warned || l.find("read-privilege preflight: role query failed for") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace pellomar::agent::road
