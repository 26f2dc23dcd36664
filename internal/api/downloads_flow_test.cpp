// Downloads and proofs over real sockets: the whole console behind the HTTP
// server on a free port, driven with the HTTP client the way an operator's
// curl and an agent do. Backups come through the real backup road (start,
// upload, completion) onto a directory target.
#include <gtest/gtest.h>

#include <regex>

#include "internal/api/server_testing.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/served.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;

// Fixture that runs the console behind a real HTTP server, with one tenant, one local storage
// target, one operator and two enrolled agents. SetUp's steps depend on each other: the
// installation key is stored before the heartbeats that send it, and the server is up before
// enroll() needs its address. Tests then go through agent() or admin(), which both add their
// credentials and end in send().
class DownloadFlow : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before pool() and ctx() are used.
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant, kInstall).ok());
    auto saved = core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", target.path());
    ASSERT_TRUE(saved.ok() && saved->Target);
    auto u = authifadapter::testing::seedUser(pool(), ctx(), "ops@example.com", testing::testPasswordHash(), "owner",
                                              tenant);
    ASSERT_TRUE(u.ok());
    cookie = "pellomar_session=" + sessionToken(*u);
    // send() builds its URLs from srv->base(), so the server has to exist before the first
    // enroll().
    srv = std::make_unique<test::ServedHandler>(routes_);
    key1 = enroll("m1");
    key2 = enroll("m2");
    // enroll() reports failure as an empty key. Stopping here keeps later requests from going out
    // without X-Agent-Key and failing for a misleading reason.
    ASSERT_FALSE(key1.empty() || key2.empty());
    const UUID db = seed_database({.tenant = tenant, .name = "app"});
    // An agent's id is the tenant id, a dash and the machine id. This makes m1, the holder of
    // key1, the agent of "app", which is the database backupOf() names.
    ASSERT_TRUE(
        pool().exec_params(ctx(), "UPDATE databases SET agent_id = $2 WHERE id = $1", db, tenant.str() + "-m1").ok());
  }
  void TearDown() override {
    // The server answers from routes_, which comes from the base fixture, so it goes away before
    // the base takes its own parts down.
    srv.reset();
    ConsoleTest::TearDown();
  }

  http::ClientResponse send(const std::string& method, const std::string& path, const std::string& body,
                            const std::map<std::string, std::string>& headers) {
    http::ClientRequest req;
    req.method = method;
    req.url = srv->base() + path;
    req.body = body;
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    auto res = client.send(ctx(), req);
    // EXPECT and not ASSERT, because ASSERT returns void and this method returns a value. After a
    // transport failure the caller gets a default response, and its own status check fails too.
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? std::move(*res) : http::ClientResponse{};
  }
  http::ClientResponse agent(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& key, std::map<std::string, std::string> headers = {}) {
    // emplace leaves a header that is already there, so what the caller passes wins. The upload in
    // backupOf() relies on this to keep application/octet-stream over the JSON type added below.
    headers.emplace("X-API-Key", kInstall);
    // With an empty key the header is left out altogether, which is how a machine sends its first
    // heartbeat.
    if (!key.empty()) headers.emplace("X-Agent-Key", key);
    headers.emplace("Content-Type", "application/json");
    return send(method, path, body, headers);
  }
  http::ClientResponse admin(const std::string& path, std::map<std::string, std::string> headers = {}) {
    headers.emplace("Cookie", cookie);
    return send("GET", path, "", headers);
  }
  std::string enroll(const std::string& machine) {
    // The heartbeat carries no agent key, only the installation key that agent() adds, and the
    // answer brings the new key.
    const auto a = agent("POST", "/api/v1/agent/heartbeat",
                         R"({"hostname":"h","machine_id":")" + machine + R"(","version":"1.3.2"})", "");
    std::smatch m;
    static const std::regex re(R"re("agent_key":"(plm-agent-[0-9a-f]{48})")re");
    // An answer without a key of this form gives an empty string, which SetUp checks for.
    return std::regex_search(a.body, m, re) ? m[1].str() : std::string();
  }
  // A backup of "app" by m1 that went through start and, with `content`,
  // upload and completion.
  std::string backupOf(const std::optional<std::string>& content, const std::string& status = "success") {
    const auto start = agent("POST", "/api/v1/agent/backup/start", R"({"database_name":"app"})", key1);
    EXPECT_EQ(start.status, 201) << start.body;
    std::smatch m;
    // The quote in front of id matters: a field such as "database_id" does not match, only one
    // named exactly "id".
    static const std::regex re(R"re("id":"([0-9a-f-]{36})")re");
    if (!std::regex_search(start.body, m, re)) return "";
    const std::string id = m[1].str();
    // Without content the backup stops after start: it has an id but neither an artifact nor a
    // completion.
    if (!content) return id;
    EXPECT_EQ(agent("PUT", "/api/v1/agent/backup/" + id + "/upload", *content, key1,
                    {{"Content-Type", "application/octet-stream"}})
                  .status,
              200);
    // The JSON is put together without escaping, so `status` has to be a plain word. size_bytes is
    // the length of what was just uploaded.
    const auto done = agent("POST", "/api/v1/agent/backup/complete",
                            R"({"backup_id":")" + id + R"(","status":")" + status + R"(","size_bytes":)" +
                                std::to_string(content->size()) + R"(,"duration_ms":5,"error":""})",
                            key1);
    EXPECT_EQ(done.status, 200) << done.body;
    return id;
  }

  template <class T>
  T value(const std::string& sql, const std::string& arg) {
    // The argument is bound as text, so a query that compares it with a uuid column casts it, as
    // in $1::uuid.
    auto v = pool().query_value<T>(ctx(), sql, arg);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }

  static constexpr const char* kInstall = "plm-install-abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef";
  storage::testing::TempDir target;
  UUID tenant;
  std::string cookie, key1, key2;
  // A pointer, because the server can start only once routes_ is filled in SetUp and has to stop
  // at a chosen point in TearDown.
  std::unique_ptr<test::ServedHandler> srv;
  http::Client client;
};

// Follows one successful backup through both download roads, then tries the backups that must be
// refused: another agent's, unfinished ones and another tenant's.
TEST_F(DownloadFlow, OperatorsAndAgentsFetchWhatTheyMayByRangeAndDate) {
  // 1,048,576 bytes plus 4, so 1,048,580 in all. The distinct ending shows a body that was cut
  // short.
  const std::string artifact = std::string(1 << 20, 'x') + "tail";
  const std::string id = backupOf(artifact);
  const std::string adminPath = "/admin/backups/" + id + "/download";
  const std::string agentPath = "/api/v1/agent/backups/" + id + "/download";

  const auto whole = admin(adminPath);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // A plain comparison, since EXPECT_EQ would print both megabyte strings on a mismatch.
  EXPECT_TRUE(whole.body == artifact);
  const std::string lastModified(whole.headers.get("Last-Modified"));
  // The expected date is the completion time in the database, written as an HTTP date in UTC. The
  // format has whole seconds, so any fraction in completed_at is dropped.
  const std::string completed = value<std::string>(
      "SELECT to_char(completed_at AT TIME ZONE 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"') FROM backups WHERE id = "
      "$1::uuid",
      id);
  EXPECT_EQ(lastModified, completed);

  // Both ends of a byte range are included: 0-99 is 100 bytes, and Content-Range reads "bytes
  // 0-99/1048580".
  const auto range = agent("GET", agentPath, "", key1, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, artifact.substr(0, 100));
  EXPECT_EQ(range.headers.get("Content-Range"), "bytes 0-99/" + std::to_string(artifact.size()));
  // Sending back the very date the server gave has to count as unchanged, although the stored time
  // may hold a fraction of a second more.
  EXPECT_EQ(admin(adminPath, {{"If-Modified-Since", lastModified}}).status, 304);

  // The second agent's key on the first agent's backup.
  const auto stranger = agent("GET", agentPath, "", key2);
  // The refusal is a 404 and not a 403, so the answer does not tell the second agent that the
  // backup exists.
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, "{\"error\":\"backup not found\"}\n");

  // Pending, failed and cancelled backups have nothing to serve.
  const std::string pending = backupOf(std::nullopt);
  // This one did upload a byte before it was reported as failed, so it is the status, not the lack
  // of data, that has to stop the download.
  const std::string failed = backupOf(std::string("x"), "failed");
  const std::string cancelled = backupOf(std::nullopt);
  // The status is set straight in the table on a backup that was only started.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE backups SET status = 'cancelled' WHERE id = $1::uuid", cancelled).ok());
  for (const std::string& b : {pending, failed, cancelled}) {
    SCOPED_TRACE(b);
    const auto a = admin("/admin/backups/" + b + "/download");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, "{\"error\":\"backup has no successful artifact to serve\"}\n");
    const auto g = agent("GET", "/api/v1/agent/backups/" + b + "/download", "", key1);
    EXPECT_EQ(g.status, 409);
    EXPECT_EQ(g.body, "{\"error\":\"backup has no successful artifact to serve\"}\n");
  }

  // Another tenant's backup is not found for either.
  const UUID elsewhere = seed_tenant();
  // The database has the same name as the first tenant's, so the name alone cannot tell the two
  // apart.
  const UUID otherDB = seed_database({.tenant = elsewhere, .name = "app"});
  const UUID foreign = *UUID::random();
  // The row is successful and carries the id of this tenant's own m1. Neither the status nor the
  // agent is then a reason to refuse, which leaves the tenant as the difference.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO backups (id, database_id, tenant_id, status, agent_id, completed_at) "
                               "VALUES ($1, $2, $3, 'success', $4, now())",
                               foreign, otherDB, elsewhere, tenant.str() + "-m1")
                  .ok());
  EXPECT_EQ(admin("/admin/backups/" + foreign.str() + "/download").status, 404);
  EXPECT_EQ(agent("GET", "/api/v1/agent/backups/" + foreign.str() + "/download", "", key1).status, 404);
}

// Takes one drill from queued through claimed to completed, with an empty queue before it and a
// repeated completion after it.
TEST_F(DownloadFlow, DrillsAreClaimedAndCompletedOnce) {
  const auto nothing = agent("POST", "/api/v1/agent/drill/claim", "{}", key1);
  // An empty queue is not an error: the claim answers 204 with no body.
  EXPECT_EQ(nothing.status, 204);
  EXPECT_EQ(nothing.body, "");

  const std::string id = backupOf(std::string("drill me"));
  // The run is put into the table as queued, the state from which the claim below picks it up.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status) "
                               "VALUES (gen_random_uuid(), $1, 'app', $2::uuid, 'queued')",
                               tenant, id)
                  .ok());
  const auto claimed = agent("POST", "/api/v1/agent/drill/claim", "{}", key1);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  std::smatch m;
  const std::regex re(R"re("drill_id":"([0-9a-f-]{36})")re");
  ASSERT_TRUE(std::regex_search(claimed.body, m, re));
  const std::string drill = m[1].str();
  // The drill's backup is now the drilling agent's to fetch.
  EXPECT_EQ(agent("GET", "/api/v1/agent/backups/" + id + "/download", "", key1).body, "drill me");

  const std::string path = "/api/v1/agent/drill/" + drill + "/complete";
  const std::string body = R"({"success":true,"rto_ms":10,"rows_asserted":1,"error":""})";
  const auto first = agent("POST", path, body, key1);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"status\":\"recorded\"}\n");
  // The first completion ended the run, so the same request now gets a 404 and cannot record a
  // second result.
  const auto second = agent("POST", path, body, key1);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "{\"error\":\"drill not found or not running\"}\n");
}

}  // namespace
}  // namespace pellomar::api
