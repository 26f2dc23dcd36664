// The agents' download over a real database and a directory target: who
// among the agents may fetch a backup, every answer, and byte ranges on the
// served file.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/agentreports/agentreports_testing.hpp"
#include "internal/authifadapter/storage_target_store.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::AgentReportTest;
using testing::Answer;

// Starts each test with one database bound to agent a1 and one backup a1 made of it, whose
// artifact is already in place, so that a1's plain download succeeds before a test adds its own
// agents and backups.
class AgentDownloads : public AgentReportTest {
 protected:
  void SetUp() override {
    AgentReportTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    salesDB = database("Sales DB/2024", agent("a1"));
    done = backup(salesDB, agent("a1"));
    storeArtifact(done, artifact);
  }
  std::string agentPath(const UUID& id) const { return "/api/v1/agent/backups/" + id.str() + "/download"; }

  // Two runs of different letters, 6000 bytes in all, so a body that is cut short or has its
  // halves swapped does not compare equal.
  const std::string artifact = std::string(3000, 'a') + std::string(3000, 'b');
  UUID salesDB, done;
};

TEST_F(AgentDownloads, AnAgentFetchesOnlyWhatItMadeWhatIsBoundToItOrWhatItDrills) {
  // The six backups below belong to a database bound to a2, so a1 can reach one of them only by
  // having made it or by running a job on it.
  const UUID db2 = database("orders", agent("a2"));
  const UUID madeByA1OnA2sDatabase = backup(db2, agent("a1"));
  const UUID a2s = backup(db2, agent("a2"));
  const UUID drilled = backup(db2, agent("a2"));
  const UUID drillDone = backup(db2, agent("a2"));
  const UUID restoring = backup(db2, agent("a2"));
  const UUID restoreDone = backup(db2, agent("a2"));
  // Each gets its artifact, so a 404 for one of them comes from the access rule and not from a
  // missing file.
  for (const UUID& b : {madeByA1OnA2sDatabase, a2s, drilled, drillDone, restoring, restoreDone}) {
    storeArtifact(b, artifact);
  }
  // Both rows share tenant, database and claiming agent and differ in status: the running one
  // opens its backup to a1, the finished one does not.
  exec(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, target_name, backup_id, status, "
      "claimed_by) VALUES ($1, $2, 'orders', 'orders_copy', $3, 'running', $4), "
      "($1, $2, 'orders', 'orders_copy2', $5, 'success', $4)",
      tenant, db2, restoring, agent("a1"), restoreDone);
  // The same pair for drills, in two inserts: running here, finished in the next.
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, claimed_by) "
      "VALUES (gen_random_uuid(), $1, 'orders', $2, 'running', $3)",
      tenant, drilled, agent("a1"));
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, claimed_by) "
      "VALUES (gen_random_uuid(), $1, 'orders', $2, 'success', $3)",
      tenant, drillDone, agent("a1"));
  // Neither pending backup has an artifact to serve, so the answers show which check comes first:
  // a2's backup gives a1 a 404, its own gives a 409.
  const UUID pendingOfA2 = backup(db2, agent("a2"), "pending");
  const UUID pendingOfA1 = backup(salesDB, agent("a1"), "pending");
  const UUID foreign = backup(database("x", "", "active", "postgresql", other), "", "success", other);
  // No storeArtifact call follows, so the row says success while the target holds nothing.
  const UUID missing = backup(salesDB, agent("a1"));
  // A directory is put at the exact path of the artifact, so something exists there but it is not
  // a regular file.
  const UUID directory = backup(salesDB, agent("a1"));
  std::filesystem::create_directories(artifactPath(directory));

  struct Case {
    const char* name;
    std::string path;
    const char* key;
    int status;
    std::string body;  // the error's message; the artifact for 200
  };
  const Case cases[] = {
      {"its own backup", agentPath(done), kKey1, 200, ""},
      {"one it made of a database now bound to another", agentPath(madeByA1OnA2sDatabase), kKey1, 200, ""},
      {"one of a database bound to it", agentPath(madeByA1OnA2sDatabase), kKey2, 200, ""},
      {"the backup of a drill it runs", agentPath(drilled), kKey1, 200, ""},
      {"another agent's backup", agentPath(a2s), kKey1, 404, "backup not found"},
      {"the second agent on the first agent's backup", agentPath(done), kKey2, 404, "backup not found"},
      {"the backup of a drill it has finished", agentPath(drillDone), kKey1, 404, "backup not found"},
      {"the backup of a restore into a new database it runs", agentPath(restoring), kKey1, 200, ""},
      {"the backup of a restore into a new database it has finished", agentPath(restoreDone), kKey1, 404,
       "backup not found"},
      {"another agent's pending backup: its state stays hidden", agentPath(pendingOfA2), kKey1, 404,
       "backup not found"},
      {"its own pending backup", agentPath(pendingOfA1), kKey1, 409, "backup has no successful artifact to serve"},
      {"another tenant's", agentPath(foreign), kKey1, 404, "backup not found"},
      {"not a UUID", "/api/v1/agent/backups/12/download", kKey1, 400, "invalid backup id"},
      {"artifact missing", agentPath(missing), kKey1, 404, "backup artifact not found"},
      {"a directory in its place", agentPath(directory), kKey1, 404, "backup artifact not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = agentCall("GET", c.path, "", c.key);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      // Compared through EXPECT_TRUE, so a mismatch does not print thousands of letters.
      EXPECT_TRUE(a.body == artifact);
      EXPECT_EQ(a.headers.get("Content-Type"), "application/octet-stream");
      EXPECT_FALSE(a.headers.has("Content-Disposition"));
      EXPECT_FALSE(a.headers.has("X-Backup-Id"));
    } else {
      EXPECT_EQ(a.body, "{\"error\":\"" + c.body + "\"}\n");
      EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    }
  }
  // Without its own key the guard refuses the agent.
  EXPECT_EQ(agentCall("GET", agentPath(done), "", "").status, 401);

  // Both ends of a byte range count, so 0-99 is 100 bytes.
  const Answer range = agentCall("GET", agentPath(done), "", kKey1, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == artifact.substr(0, 100));

  // Deactivating the target leaves an existing backup downloadable; the answer becomes 503 only
  // after the location rows are deleted too.
  ASSERT_TRUE(core().svc().storageTargets().DeactivateStorageTarget(ctx(), tenant).ok());
  EXPECT_EQ(agentCall("GET", agentPath(done), "", kKey1).status, 200);
  exec("DELETE FROM storage_locations WHERE tenant_id = $1", tenant);
  const Answer none = agentCall("GET", agentPath(done), "", kKey1);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "{\"error\":\"no storage location configured\"}\n");
}

}  // namespace
}  // namespace pellomar::api
