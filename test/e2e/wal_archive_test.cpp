// The WAL archive on the whole road: a real PostgreSQL 15 cluster archives
// its WAL through its archive_command into the real console, under the
// agent's keys for the database the agent registered; the console stores
// each file once on the directory target, encrypted under the local key
// provider, indexes it and serves it back as the cluster wrote it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/pitr/wal_segment_store.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

// Gives `path` `mode` and the owner of `dir` (the cluster's user, who runs
// the archive command).
void ownLike(const std::string& path, mode_t mode, const std::string& dir) {
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), st.st_uid, st.st_gid), 0) << path;
  }
}

void writeOwned(const std::string& path, const std::string& content, mode_t mode, const std::string& dir) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  ownLike(path, mode, dir);
}

class WALArchiveRoad : public AgentFixture {
 protected:
  void SetUp() override {
    hook_ = envOr("PELLOMAR_TEST_ARCHIVE_PG_HOOK");
    ASSERT_FALSE(hook_.empty()) << "the archiving cluster is not set (PELLOMAR_TEST_ARCHIVE_PG_*): start the test "
                                   "services";
    clusterURL_ = envOr("PELLOMAR_TEST_ARCHIVE_PG_URL");
    base_ = fs::path(hook_).parent_path().string();
    AgentFixture::SetUp();
  }
  void TearDown() override {
    // Later segments must not go to a console that is gone.
    std::error_code ec;
    fs::remove(hook_, ec);
    if (!dbName_.empty()) {
      (void)test::server_exec(clusterURL_, "DROP DATABASE IF EXISTS " + dbName_ + " WITH (FORCE)");
    }
    AgentFixture::TearDown();
  }

  std::string dbURL(const std::string& db) const {
    std::string url = clusterURL_;
    return url.replace(url.rfind("/postgres"), 9, "/" + db);
  }
  std::string clusterValue(const std::string& db, const std::string& sql) {
    const std::string url = dbURL(db);
    auto [c, cancel] = Context::background().with_timeout(base::seconds(60));
    auto conn = platform::pg::Conn::connect(c, url);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return "";
    auto v = conn->query_value<std::string>(c, sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().message();
    return v.ok() ? *v : "";
  }

  std::string hook_, clusterURL_, base_, dbName_;
};

TEST_F(WALArchiveRoad, SegmentsAreArchivedOnceAndServedBack) {
  // The local key provider encrypts what lands on the directory target.
  inst_->put_master_key("master.key", std::string(64, '5'));
  ASSERT_EQ(submit("/admin/kms", "/admin/kms",
                   {{"provider", "local"}, {"endpoint", ""}, {"key_id", "master.key"}, {"kms_on_target", "1"}}),
            "/admin/kms?success=saved");

  // The agent registers the archiving cluster's database (and backs it up
  // once), which binds the database to it and gives it its key.
  dbName_ = "walroad";
  ASSERT_TRUE(test::server_exec(clusterURL_, "DROP DATABASE IF EXISTS walroad WITH (FORCE)").ok());
  ASSERT_TRUE(test::server_exec(clusterURL_, "CREATE DATABASE walroad").ok());
  AgentOptions o = once("e2e-wal", "walroad");
  o.env["PGHOST"] = envOr("PELLOMAR_TEST_ARCHIVE_PG_HOST");
  o.env["PGPORT"] = envOr("PELLOMAR_TEST_ARCHIVE_PG_PORT");
  AgentProcess* agent = start(o);
  ASSERT_NE(agent, nullptr);
  auto exit = agent->wait_exit();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  const auto keyFiles = agent->agent_key_files();
  ASSERT_EQ(keyFiles.size(), 1u);
  std::string agentKey = test::slurp(keyFiles[0]);
  while (!agentKey.empty() && (agentKey.back() == '\n' || agentKey.back() == '\r')) agentKey.pop_back();
  const std::string db =
      value("SELECT id::text FROM databases WHERE name = 'walroad' AND agent_id = $1", agent_id("e2e-wal"));
  ASSERT_FALSE(db.empty());

  // The archive command: the tool under the agent's keys, and a copy of
  // each file as the cluster wrote it, to compare with.
  const std::string copies = base_ + "/archived-copies";
  fs::remove_all(copies);
  fs::create_directories(copies);
  ownLike(copies, 0700, base_);
  const std::string tool = base_ + "/archive-wal.sh";
  writeOwned(tool, test::slurp(std::string(PELLOMAR_TREE) + "/test/e2e/tools/archive-wal.sh"), 0755, base_);
  const std::string headers = base_ + "/archive-headers";
  writeOwned(headers, "X-API-Key: " + key_ + "\nX-Agent-Key: " + agentKey + "\nX-Database-ID: " + db + "\n", 0600,
             base_);
  const std::string console = inst_->console().base_url();
  writeOwned(hook_,
             "#!/bin/sh\ncp \"$1\" '" + copies + "/'\"$2\" || exit 1\nPELLOMAR_WAL_CONSOLE='" + console +
                 "' PELLOMAR_WAL_HEADERS='" + headers + "' exec '" + tool + "' \"$@\" >/dev/null\n",
             0755, base_);

  // Three segments, with writes in each.
  std::vector<std::string> names;
  ASSERT_TRUE(test::server_exec(dbURL("walroad"), "CREATE TABLE t (n int)").ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(clusterValue("walroad",
                           "WITH w AS (INSERT INTO t SELECT generate_series(1, 1000) RETURNING 1) "
                           "SELECT count(*)::text FROM w"),
              "1000");
    // The insert position, not the write position: with commits not waiting
    // for the flush, the written WAL can still end on the last boundary,
    // which names the segment before.
    names.push_back(clusterValue("walroad", "SELECT pg_walfile_name(pg_current_wal_insert_lsn())"));
    clusterValue("walroad", "SELECT pg_switch_wal()::text");
  }
  std::string in;
  for (const std::string& n : names) in += (in.empty() ? "'" : ",'") + n + "'";
  const std::string rowsSQL =
      "SELECT count(*)::text FROM wal_segments WHERE database_id = $1::uuid AND "
      "segment_name IN (" +
      in + ")";
  ASSERT_EQ(wait_value(rowsSQL, db, "3"), "3")
      << in << " archived: "
      << value("SELECT string_agg(segment_name, ',') FROM wal_segments WHERE database_id = $1::uuid", db);

  // Contiguous ranges, each stored encrypted with its side file and
  // served back as the cluster wrote it.
  auto store = pitr::NewWALSegmentStore(inst_->db());
  auto segs = store.ListSegments(ctx(), *platform::id::UUID::parse(tenant_), *platform::id::UUID::parse(db));
  ASSERT_TRUE(segs.ok()) << segs.error().message();
  std::map<std::string, pitr::WALSegmentRecord> byName;
  for (const auto& s : *segs) byName[s.SegmentName] = s;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(byName.count(names[i]), 1u);
    if (i > 0) {
      EXPECT_EQ(byName[names[i]].LSNStart, byName[names[i - 1]].LSNEnd + 1);
    }
    const std::string file = inst_->dir() + "/backups/" + byName[names[i]].StorageKey;
    EXPECT_TRUE(fs::exists(file + ".kms.json"));
    const std::string original = test::slurp(copies + "/" + names[i]);
    ASSERT_EQ(original.size(), 16u << 20);
    EXPECT_FALSE(test::slurp(file) == original);
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = console + "/api/v1/agent/pitr/wal/" + names[i] + "?database_id=" + db;
    req.headers.set("X-API-Key", key_);
    req.headers.set("X-Agent-Key", agentKey);
    auto got = inst_->console().send(std::move(req));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == original) << "the download differs from the cluster's file";
  }

  // The archive command run again for an old segment is accepted.
  auto again = pipeline("PELLOMAR_WAL_CONSOLE=\"$1\" PELLOMAR_WAL_HEADERS=\"$2\" \"$3\" \"$4\" \"$5\"",
                        {console, headers, tool, copies + "/" + names[0], names[0]});
  EXPECT_TRUE(again.ok()) << again.error().message();

  auto window = store.RestoreWindow(ctx(), *platform::id::UUID::parse(tenant_), *platform::id::UUID::parse(db));
  ASSERT_TRUE(window.ok()) << window.error().message();
  EXPECT_TRUE(window->IsZero());
  EXPECT_EQ(window->Reason, "no basebackup");
}

}  // namespace
}  // namespace pellomar::e2e
