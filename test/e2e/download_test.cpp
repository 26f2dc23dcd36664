// Downloads on the whole road: real agents back up a real PostgreSQL
// database onto an S3 target on the S3 test server and onto targets the
// console encrypts at rest, and each stored backup is fetched again through
// the operator's route (signed-in session) and the agent's route (agent
// key). Both hand out exactly the stream the agent wrote, whatever the
// console wrapped around it, and the copies the console makes to serve S3
// objects and encrypted files are gone once the answer is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxArtifact = size_t{64} << 20;

class DownloadRoad : public AgentFixture {
 protected:
  // The console's temporary directory is the test's own, with what a
  // console cut off in the middle of two downloads left there, and a file
  // of another program that only looks alike.
  std::map<std::string, std::string> console_env() override {
    tmp_ = inst_->dir() + "/console-tmp";
    fs::create_directories(tmp_);
    for (const char* name :
         {"pellomar-s3-download-4f1c.backup", "pellomar-kms-download-9a2e.backup", "pellomar-s3-download-notes.txt"}) {
      std::ofstream(tmp_ + "/" + name) << "left behind";
    }
    return {{"TMPDIR", tmp_}};
  }

  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dbs_.postgres("fetched").ok());
    ASSERT_TRUE(
        CustomerDatabases::postgres_exec(
            "fetched", "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 700)")
            .ok());
  }

  std::set<std::string> tempFiles() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_, ec)) out.insert(e.path().filename().string());
    return out;
  }

  // One backup of "fetched" by a fresh agent run: its id, the SHA-256 the agent
  // reported for the stream it wrote, the completion time as an HTTP date,
  // the agent's backup key and its own key.
  struct Made {
    std::string id, sha256, completed, backupKey, agentKey;
  };
  Made backUp() {
    Made m;
    AgentProcess* a = start(once("e2e-download", "fetched"));
    EXPECT_NE(a, nullptr);
    if (a == nullptr) return m;
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok() && exit->code == 0) << a->log();
    m.backupKey = a->encryption_key_file();
    auto rows = inst_->db().query(
        ctx(),
        "SELECT b.id::text, b.status, b.error_message, b.artifact_sha256, "
        "to_char(b.completed_at AT TIME ZONE 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"') FROM backups b "
        "WHERE b.agent_id = $1 ORDER BY b.created_at DESC LIMIT 1",
        agent_id("e2e-download"));
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok()) return m;
    for (const auto row : *rows) {
      m.id = row.get<std::string>(0).value_or("");
      EXPECT_EQ(row.get<std::string>(1).value_or(""), "success") << row.get<std::string>(2).value_or("");
      m.sha256 = row.get<std::string>(3).value_or("");
      m.completed = row.get<std::string>(4).value_or("");
    }
    const auto keys = a->agent_key_files();
    EXPECT_EQ(keys.size(), 1u);
    if (!keys.empty()) {
      auto k = platform::fs::read_file(keys.front(), 4096);
      if (k.ok()) m.agentKey = std::string(platform::text::trim_space(*k));
    }
    return m;
  }
  std::string key(const Made& m) const { return tenant_ + "/" + m.id + ".backup"; }

  Result<platform::http::ClientResponse> byAgent(const Made& m) {
    platform::http::ClientRequest req;
    req.url = inst_->console().base_url() + "/api/v1/agent/backups/" + m.id + "/download";
    req.headers.add("X-API-Key", key_);
    req.headers.add("X-Agent-Key", m.agentKey);
    return client_.send(ctx(), req, kMaxArtifact);
  }

  // Fetches `m` through both routes and checks what came back: the agent's
  // own stream (its reported SHA-256), the operator's copy dated by the
  // completion and named after the database, a first range of it, and a
  // restore of the agent's copy with the seeded rows. `source` is the
  // operator answer's X-Backup-Source.
  void expectServedAsWritten(const Made& m, const std::string& source) {
    ASSERT_FALSE(m.id.empty());
    auto op = admin_->get("/admin/backups/" + m.id + "/download");
    ASSERT_TRUE(op.ok()) << op.error().message();
    ASSERT_EQ(op->status, 200) << op->body;
    EXPECT_EQ(platform::crypto::sha256_hex(op->body), m.sha256);
    EXPECT_NE(op->body.substr(0, 5), "PMCE1");
    EXPECT_EQ(op->headers.get("Last-Modified"), m.completed);
    EXPECT_EQ(op->headers.get("X-Backup-Source"), source);
    EXPECT_EQ(op->headers.get("Content-Disposition"), "attachment; filename=\"fetched-" + m.id + ".backup\"");

    auto first = admin_->get("/admin/backups/" + m.id + "/download", {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->status, 206);
    EXPECT_TRUE(first->body == op->body.substr(0, 100));

    auto ag = byAgent(m);
    ASSERT_TRUE(ag.ok()) << ag.error().message();
    ASSERT_EQ(ag->status, 200) << ag->body;
    EXPECT_TRUE(ag->body == op->body);

    const std::string file = inst_->dir() + "/downloaded-" + m.id + ".backup";
    ASSERT_TRUE(platform::fs::write_file_atomic(file, ag->body, 0600).ok());
    EXPECT_EQ(restoredRows(dbs_, m.backupKey, file, "restored_" + m.id.substr(0, 8), "items"), "700");
  }

  std::string tmp_;
  CustomerDatabases dbs_;
  platform::http::Client client_;
};

TEST_F(DownloadRoad, S3AndAtRestBackupsComeBackAsTheAgentWroteThem) {
  // The copies a cut-off console left were swept at its start; what only
  // looks like one stays.
  EXPECT_EQ(tempFiles(), std::set<std::string>{"pellomar-s3-download-notes.txt"});

  // An S3 target on the S3 test server, written by the agent through a
  // presigned PUT: the object is the agent's stream as it is.
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_EQ(saveS3Target(*server), "/admin/storage?success=saved");
  const Made onS3 = backUp();
  ASSERT_FALSE(onS3.id.empty());
  auto plain = s3Object(*server, key(onS3));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(platform::crypto::sha256_hex(*plain), onS3.sha256);
  {
    SCOPED_TRACE("s3");
    expectServedAsWritten(onS3, "s3");
  }

  // The same bucket with encryption at rest under the local key provider:
  // the object is the console's wrapping, the downloads the agent's stream.
  inst_->put_master_key("master.key", std::string(64, '5'));
  ASSERT_EQ(submit("/admin/kms", "/admin/kms",
                   {{"provider", "local"}, {"endpoint", ""}, {"key_id", "master.key"}, {"kms_on_target", "1"}}),
            "/admin/kms?success=saved");
  const Made sealedOnS3 = backUp();
  ASSERT_FALSE(sealedOnS3.id.empty());
  auto wrapped = s3Object(*server, key(sealedOnS3));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
  EXPECT_EQ(wrapped->substr(0, 5), "PMCE1");
  {
    SCOPED_TRACE("s3 at rest");
    expectServedAsWritten(sealedOnS3, "s3");
  }

  // The directory target keeps encryption at rest: the file on disk is the
  // console's wrapping, with its side file.
  const std::string root = inst_->dir() + "/backups";
  ASSERT_EQ(submit("/admin/storage", "/admin/storage", {{"kind", "local"}, {"path", root}}),
            "/admin/storage?success=saved");
  const Made sealedOnDisk = backUp();
  ASSERT_FALSE(sealedOnDisk.id.empty());
  auto file = platform::fs::read_file(root + "/" + key(sealedOnDisk), kMaxArtifact);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->substr(0, 5), "PMCE1");
  EXPECT_TRUE(fs::exists(root + "/" + key(sealedOnDisk) + ".kms.json"));
  {
    SCOPED_TRACE("directory at rest");
    expectServedAsWritten(sealedOnDisk, "customer_target");
  }

  // Every copy made to serve them is gone.
  EXPECT_EQ(tempFiles(), std::set<std::string>{"pellomar-s3-download-notes.txt"});
}

}  // namespace
}  // namespace pellomar::e2e
