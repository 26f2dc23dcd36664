// Retention across the whole system: a real console and agent back up
// PostgreSQL and MariaDB databases; after their policy keeps one day and
// the older backups are dated back, the retention page's dry run lists
// them, its prune button removes their artifacts and marks them pruned,
// the newest backup of each database and everything under legal hold
// stay; and the console's retention worker sweeps a stray artifact file
// older than a day while leaving a file that is not an artifact. The
// storage forecast's API counts the artifacts that stayed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/platform/http/client.hpp"
#include "internal/platform/id/uuid.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class RetentionRoad : public AgentFixture {
 protected:
  std::map<std::string, std::string> console_env() override { return {{"RETENTION_PRUNE_INTERVAL", "5s"}}; }
  // id, database name and completion order of the tenant's backups, oldest first.
  std::vector<std::pair<std::string, std::string>> backups() {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = inst_->db().query(ctx(),
                                  "SELECT b.id::text, d.name FROM backups b JOIN databases d ON d.id = b.database_id "
                                  "WHERE b.status = 'success' ORDER BY b.completed_at");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      for (const auto row : *rows) out.emplace_back(*row.get<std::string>(0), *row.get<std::string>(1));
    }
    return out;
  }
  std::string artifact(const std::string& id) const {
    return inst_->dir() + "/backups/" + tenant_ + "/" + id + ".backup";
  }
  static bool present(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  // "used_bytes" of GET /api/v1/storage-forecast, asked with an operator's
  // API token made on the tokens page; -1 when anything fails.
  int64_t forecastUsedBytes() {
    const std::string shown =
        submit("/admin/api-tokens", "/admin/api-tokens/create", {{"name", "forecast"}, {"role", "operator"}});
    auto list = admin_->get(shown);
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return -1;
    std::smatch token;
    if (!std::regex_search(list->body, token, std::regex("plm-api-[0-9a-f]{64}"))) {
      ADD_FAILURE() << "no token shown at " << shown;
      return -1;
    }
    platform::http::Client client;
    platform::http::ClientRequest req;
    req.url = inst_->console().base_url() + "/api/v1/storage-forecast";
    req.headers.add("Authorization", "Bearer " + token.str());
    auto [c, cancel] = Context::background().with_timeout(base::seconds(30));
    auto answer = client.send(c, req);
    EXPECT_TRUE(answer.ok() && answer->status == 200) << (answer.ok() ? answer->body : answer.error().message());
    if (!answer.ok() || answer->status != 200) return -1;
    const nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
    return j.is_object() ? j.value("used_bytes", int64_t{-1}) : -1;
  }
  // A file two days old at `path`.
  static void oldFile(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "stray";
    const time_t old = std::time(nullptr) - 2 * 86400;
    struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(RetentionRoad, PruneNowRemovesExpiredArtifactsAndTheWorkerSweepsStrays) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("ret_pg").ok());
  ASSERT_TRUE(dbs.postgres("ret_held").ok());
  ASSERT_TRUE(dbs.mariadb_database("ret_shop").ok());
  for (int run = 0; run < 2; ++run) {
    AgentProcess* a = start(once("e2e-retention", "ret_pg,ret_held,ret_shop"));
    ASSERT_NE(a, nullptr);
    auto exit = a->wait_exit();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    ASSERT_EQ(exit->code, 0) << a->log();
  }
  const auto all = backups();
  ASSERT_EQ(all.size(), 6u);

  // The policy an approved change applies, and the first round dated back.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE databases SET retention_days = 1, legal_hold = (name = 'ret_held') "
                               "WHERE tenant_id = $1::uuid",
                               tenant_)
                  .ok());
  std::map<std::string, std::vector<std::string>> byDatabase;
  for (const auto& [id, name] : all) byDatabase[name].push_back(id);
  for (const auto& [name, ids] : byDatabase) {
    ASSERT_EQ(ids.size(), 2u) << name;
    ASSERT_TRUE(inst_->db()
                    .exec_params(ctx(),
                                 "UPDATE backups SET completed_at = completed_at - interval '2 days' "
                                 "WHERE id = $1::uuid",
                                 ids[0])
                    .ok());
    for (const auto& id : ids) ASSERT_TRUE(present(artifact(id))) << name;
  }
  const std::string stray =
      inst_->dir() + "/backups/" + tenant_ + "/" + platform::id::UUID::random()->str() + ".backup";
  oldFile(stray);
  const std::string notes = inst_->dir() + "/backups/notes.backup";
  oldFile(notes);

  auto page = admin_->get("/admin/retention");
  ASSERT_TRUE(page.ok()) << page.error().message();
  for (const char* name : {"ret_pg", "ret_shop"}) {
    EXPECT_NE(page->body.find(byDatabase[name][0]), std::string::npos) << name;
    EXPECT_EQ(page->body.find(byDatabase[name][1]), std::string::npos) << name;
  }
  EXPECT_EQ(page->body.find(byDatabase["ret_held"][0]), std::string::npos);

  EXPECT_EQ(submit("/admin/retention", "/admin/retention/prune", {}),
            "/admin/retention?success=pruned&pruned=2&skipped=0");
  for (const char* name : {"ret_pg", "ret_shop"}) {
    EXPECT_FALSE(present(artifact(byDatabase[name][0]))) << name;
    EXPECT_TRUE(present(artifact(byDatabase[name][1]))) << name;
    EXPECT_EQ(value("SELECT prune_reason FROM backups WHERE id = $1::uuid", byDatabase[name][0]), "retention_expired");
    EXPECT_EQ(value("SELECT prune_reason FROM backups WHERE id = $1::uuid", byDatabase[name][1]), "");
  }
  for (const auto& id : byDatabase["ret_held"]) EXPECT_TRUE(present(artifact(id)));
  EXPECT_EQ(value("SELECT details->>'pruned' FROM audit_log WHERE tenant_id = $1::uuid AND action = "
                  "'retention.prune' AND actor IS NOT NULL",
                  tenant_),
            "2");

  // The forecast counts what is stored now: the artifacts that stayed.
  int64_t stored = 0;
  for (const auto& [id, name] : all) {
    struct stat st {};
    if (::stat(artifact(id).c_str(), &st) == 0) stored += st.st_size;
  }
  EXPECT_EQ(forecastUsedBytes(), stored);

  // The worker's first cycle comes two minutes after the console's start.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (present(stray) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_FALSE(present(stray));
  EXPECT_TRUE(present(notes));
  EXPECT_TRUE(inst_->console().wait_log("[orphan-sweep] removed 1 unreferenced backup file(s)"));
}

}  // namespace
}  // namespace pellomar::e2e
