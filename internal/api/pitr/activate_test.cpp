// Activation, the archive switch and a new base backup through the real
// routes and guards.
#include <gtest/gtest.h>

#include "internal/api/pitr/restore_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using namespace std::chrono_literals;

// The wrapped row shows that the lookup follows the %w chain, and the last row that an error
// matching no sentinel still gets a code, pitr_activate_failed, instead of an empty one.
TEST(ActivateErrors, RedirectCodes) {
  struct Case {
    Error err;
    std::string_view code;
  };
  const Case cases[] = {
      {Error(errPITRActivateNoAgent), "wal_no_agent"},
      {Error(errPITRActivateAgentOffline), "pitr_agent_offline"},
      {Error(errPITRActivateAgentStale), "pitr_agent_stale"},
      {Error(errPITRActivateWALSave), "pitr_wal_save"},
      {Error(errPITRActivateBasebackupCheck), "pitr_bb_check"},
      {errorf("wrapped: %w", Error(errPITRActivateBasebackupActive)), "pitr_bb_active"},
      {Error(errPITRActivateBasebackupCreate), "pitr_bb_create"},
      {Error(errPITRActivateUnsupportedEngine), "pitr_engine_unsupported"},
      {Error(errPITRActivateTargetTaken), "pitr_target_replace"},
      // The same text is not the same error.
      {Error("pitr activate: agent stale"), "pitr_activate_failed"},
  };
  // The loop goes on after a mismatch, so each failure prints the error's message to tell which
  // row it was.
  for (const Case& c : cases) EXPECT_EQ(activateErrRedirectCode(c.err), c.code) << c.err.message();
}

// The token API answers each refusal with the status its code stands for
// in this feature: a database that cannot be archived as it stands 422, a
// job or target that is taken 409, the console's own failures 500, however
// the refusal is wrapped.
TEST(ActivateErrors, StatusesComeFromTheCodes) {
  struct Case {
    Error err;
    int status;
  };
  const Case cases[] = {
      {Error(errPITRActivateNoAgent), 422},          {Error(errPITRActivateAgentOffline), 422},
      {Error(errPITRActivateAgentStale), 422},       {Error(errPITRActivateUnsupportedEngine), 422},
      {Error(errPITRActivateBasebackupActive), 409}, {errorf("wrapped: %w", Error(errPITRActivateTargetTaken)), 409},
      {Error(errPITRActivateWALSave), 500},          {Error(errPITRActivateAgentLookup), 500},
      {Error(errPITRActivateBasebackupCheck), 500},  {Error(errPITRActivateBasebackupCreate), 500},
  };
  for (const Case& c : cases) EXPECT_EQ(restoreRequestStatus(c.err), c.status) << c.err.message();
}

// Blanks around the value are dropped but case counts: " on " is on, while "ON", "yes" and the
// empty string are off. ArchiveSwitch sends several of these values through the route itself.
TEST(ActivateErrors, ToggleValues) {
  struct Case {
    std::string value;
    bool on;
  };
  const Case cases[] = {{"on", true},  {"true", true}, {"1", true}, {" on ", true},
                        {"ON", false}, {"yes", false}, {"", false}, {"off", false}};
  for (const Case& c : cases) EXPECT_EQ(walToggleOn(c.value), c.on) << c.value;
}

// Starts each test where an activation can succeed: dbID has no base-backup jobs and its agent m1
// was seen a moment ago. The helpers read the tables directly, so a test checks what a route
// stored and not just where it redirected.
class ActivateTest : public testing::PITRRestoreTest {
 protected:
  void SetUp() override {
    PITRRestoreTest::SetUp();
    // A fatal assertion in the parent's SetUp leaves only that function, so it has to be asked for
    // here before the half-built fixture is used.
    if (HasFatalFailure()) return;
    // The archive of the fixture is not needed; a database without jobs is.
    exec("DELETE FROM pitr_basebackups WHERE database_id = $1::uuid", dbID.str());
    // These two settings are there to tell a merge from an overwrite: activation and the archive
    // switch must keep both beside the keys they add.
    ASSERT_TRUE(core()
                    .svc()
                    .agents()
                    .SetAgentConfig(ctx(), agent("m1"), tenant, {.Profile = "turbo", .Compression = "zstd"})
                    .ok());
    // Well within the 300 seconds after which an agent counts as stale.
    seen("m1", 10s);
  }
  // m's last heartbeat `ago` before the console's clock.
  void seen(const std::string& m, Duration ago) {
    // The age is taken from the core's clock and not from the database's now(), because the 300
    // and 301 second cases lie too close together for two clocks that differ.
    auto n = pool().exec_params(ctx(), "UPDATE agents SET last_seen_at = $2 WHERE id = $1", agent(m),
                                core().clock().now() - ago);
    // Exactly one row must change. An agent that is not enrolled would otherwise keep its old
    // state, and a test could pass for the wrong reason.
    ASSERT_TRUE(n.ok() && *n == 1);
  }
  // Leaving v out sends no fields, which activate takes as nothing confirmed and wal-toggle as
  // off.
  Answer form(Browser& b, const UUID& db, const std::string& action, http::Values v = {}) {
    return b.submit("/admin/databases/" + db.str() + "/pitr/" + action, std::move(v));
  }
  // Locations are compared as whole strings, so the order of the parameters counts: error comes
  // before activate=1.
  std::string page(const UUID& db, const std::string& query) {
    return "/admin/databases/" + db.str() + "/pitr?" + query;
  }
  // The text is PostgreSQL's own rendering, so the exact comparisons depend on its key order and
  // on the blank after each colon and comma.
  std::string config(const std::string& m) {
    return value<std::string>("SELECT config::text FROM agents WHERE id = $1", agent(m));
  }
  // Counts PostgreSQL jobs only; the dumps of the other engines lie in mysql_pitr_basebackups and
  // are counted inside MySQLActivation.
  int64_t pendingBasebackups(const UUID& db) {
    return value<int64_t>("SELECT count(*) FROM pitr_basebackups WHERE database_id = $1::uuid AND status = 'pending'",
                          db.str());
  }
};

// The steps build on one another: the job queued by the first activation blocks the repeat, and
// the target it wrote is the one the second database has to replace. Their order cannot be
// changed.
TEST_F(ActivateTest, PageActivation) {
  Browser b = session();
  const Answer a = form(b, dbID, "activate");
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location(), page(dbID, "success=pitr_activated"));
  // pitr_targets is keyed by engine and holds one database id under it, which is why another
  // PostgreSQL database on this agent can only come in by replacing this one.
  EXPECT_EQ(config("m1"), R"({"profile": "turbo", "compression": "zstd", "wal_archive": true, "pitr_targets": )"
                          R"({"postgresql": ")" +
                              dbID.str() + R"("}})");
  EXPECT_EQ(pendingBasebackups(dbID), 1);
  EXPECT_EQ(audits("pitr.activate"), 1);
  // The job is still pending: the settings are written again, nothing queued.
  EXPECT_EQ(form(b, dbID, "activate").location(), page(dbID, "error=pitr_bb_active"));
  EXPECT_EQ(pendingBasebackups(dbID), 1);

  // The agent's other PostgreSQL database needs the agent-wide scope
  // confirmed, and then the replacement of the target.
  const UUID second = database("second", agent("m1"));
  // activate=1 comes back with the two refusals that a confirmation can settle, not with those for
  // a missing or stale agent.
  EXPECT_EQ(form(b, second, "activate").location(), page(second, "error=pitr_confirm_required&activate=1"));
  http::Values scope;
  scope.set("confirm_agent_scope", "on");
  // Confirming the scope answers only the first question; the replacement needs a confirmation of
  // its own.
  EXPECT_EQ(form(b, second, "activate", scope).location(), page(second, "error=pitr_target_replace&activate=1"));
  // A refused replacement must leave the first database as the target.
  EXPECT_NE(config("m1").find(dbID.str()), std::string::npos);
  scope.set("confirm_replace_target", "on");
  EXPECT_EQ(form(b, second, "activate", scope).location(), page(second, "success=pitr_activated"));
  EXPECT_NE(config("m1").find(second.str()), std::string::npos);
  // Two activations have succeeded by now, so the newest entry is picked by id.
  const std::string details = value<std::string>(
      "SELECT details::text FROM audit_log WHERE tenant_id = $1::uuid AND action = 'pitr.activate' ORDER BY id DESC "
      "LIMIT 1",
      tenant.str());
  // The activated database is listed first and the agent's other one after it, although that one
  // is older. The ids are matched as text, so this order is part of the check.
  EXPECT_NE(details.find(R"("affected_database_ids": [")" + second.str() + R"(", ")" + dbID.str() + "\"]"),
            std::string::npos)
      << details;
}

TEST_F(ActivateTest, PageActivationRefusals) {
  Browser b = session();
  const UUID orphan = database("orphan", "");
  // No agent of this name is enrolled here, so this activation gets past the check for an agent
  // and fails when the archive settings are saved.
  const UUID gone = database("gone", agent("gone"));
  struct Case {
    std::string path;
    std::function<void()> before;
    std::string location;
    bool configWritten;
  };
  const Case cases[] = {
      {"nope", nullptr, "/admin/databases?error=notfound", false},
      {orphan.str(), nullptr, page(orphan, "error=wal_no_agent"), false},
      {gone.str(), nullptr, page(gone, "error=pitr_wal_save"), false},
      // 300 seconds still pass, 301 do not; an agent never seen is stale.
      {dbID.str(), [&] { seen("m1", 301s); }, page(dbID, "error=pitr_agent_stale"), true},
      {dbID.str(), [&] { exec("UPDATE agents SET last_seen_at = NULL WHERE id = $1", agent("m1")); },
       page(dbID, "error=pitr_agent_stale"), true},
  };
  // The cases share one agent and run in order: once a case has aged m1's heartbeat, it stays that
  // way until seen sets it again after the loop.
  for (const Case& c : cases) {
    // A nullptr entry becomes an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.before) c.before();
    const Answer a = b.submit("/admin/databases/" + c.path + "/pitr/activate", {});
    EXPECT_EQ(a.status, 303) << c.path;
    EXPECT_EQ(a.location(), c.location) << c.path;
  }
  EXPECT_EQ(pendingBasebackups(dbID), 0);
  // Staleness is checked after the settings are saved and before a job is queued, so a refused
  // activation leaves wal_archive on with no pending job. Activating again once the agent has
  // reported does the rest.
  EXPECT_NE(config("m1").find("\"wal_archive\": true"), std::string::npos) << config("m1");
  seen("m1", 300s);
  EXPECT_EQ(form(b, dbID, "activate").location(), page(dbID, "success=pitr_activated"));
  // The refusals above left no audit entry; the one counted is the success just before.
  EXPECT_EQ(audits("pitr.activate"), 1);
  // Without the form token nothing happens.
  Browser stranger = signedIn(routes_, op);
  // The operator is signed in here too, so the 403 is about the form token and not about the
  // session.
  EXPECT_EQ(stranger.post("/admin/databases/" + dbID.str() + "/pitr/activate", {}).status, 403);
}

// MySQL and MariaDB databases get their binlog target and a first base
// dump from the page and from the token API alike; a second submit after
// an activation that stopped half way (stale agent) completes it.
TEST_F(ActivateTest, MySQLActivation) {
  Browser b = session();
  // seen needs the agent's row, so m3 is enrolled before its heartbeat is set.
  enroll("m3");
  const UUID shop = database("shop", agent("m2"), "active", "mysql");
  const UUID blog = database("blog", agent("m3"), "active", "mariadb");
  seen("m2", 0s);
  // Beyond the 300 seconds, so that the first activation of blog stops half way.
  seen("m3", 400s);
  // The dump of a MariaDB database is stored with logical_engine mysqldump as well, so one query
  // serves both shop and blog.
  auto dumps = [&](const UUID& db) {
    return value<int64_t>(
        "SELECT count(*) FROM mysql_pitr_basebackups WHERE database_id = $1::uuid AND status = 'pending' "
        "AND logical_engine = 'mysqldump'",
        db.str());
  };
  // The key is mysql for MariaDB too. The two databases sit on different agents, so neither has to
  // replace the other's target.
  auto targetOf = [](const UUID& db) {
    return R"({"wal_archive": true, "pitr_targets": {"mysql": ")" + db.str() + "\"}}";
  };

  EXPECT_EQ(form(b, shop, "activate").location(), page(shop, "success=pitr_activated"));
  EXPECT_EQ(config("m2"), targetOf(shop));
  EXPECT_EQ(dumps(shop), 1);
  EXPECT_EQ(form(b, shop, "activate").location(), page(shop, "error=pitr_bb_active"));
  EXPECT_EQ(dumps(shop), 1);
  const std::string details = value<std::string>(
      "SELECT details::text FROM audit_log WHERE tenant_id = $1::uuid AND action = 'pitr.activate' ORDER BY id DESC "
      "LIMIT 1",
      tenant.str());
  EXPECT_NE(details.find(R"("engine": "mysql")"), std::string::npos) << details;

  const std::string path = "/api/v1/databases/" + blog.str() + "/pitr/activate";
  const Answer stale = tokenCall("POST", path, "");
  EXPECT_EQ(stale.status, 422) << stale.body;
  // The 422 does not undo the settings: the target is already written while the dump is still
  // missing.
  EXPECT_EQ(config("m3"), targetOf(blog));
  EXPECT_EQ(dumps(blog), 0);
  seen("m3", 5s);
  const Answer a = tokenCall("POST", path, "");
  ASSERT_EQ(a.status, 202) << a.body;
  const nlohmann::json j = json(a);
  // The answer names the database's own engine, although its target is stored under mysql.
  EXPECT_EQ(j["engine"], "mariadb");
  EXPECT_EQ(j["status"], "enabling");
  EXPECT_EQ(dumps(blog), 1);
  // The id in the answer is that of the stored row, so a caller can follow the very job it
  // started.
  EXPECT_EQ(value<std::string>("SELECT id::text FROM mysql_pitr_basebackups WHERE database_id = $1::uuid", blog.str()),
            j["basebackup_job_id"]);
  // The second run finds its own database as the target, so it needs no replace_target and leaves
  // the configuration as it was.
  EXPECT_EQ(config("m3"), targetOf(blog));
  // The status shows the dump on its way.
  const Answer st = tokenCall("GET", "/api/v1/databases/" + blog.str() + "/pitr", "");
  EXPECT_EQ(json(st)["basebackup_status"], "pending") << st.body;
  // No PostgreSQL base backup comes of it.
  EXPECT_EQ(pendingBasebackups(shop) + pendingBasebackups(blog), 0);
}

TEST_F(ActivateTest, TokenActivation) {
  const std::string path = "/api/v1/databases/" + dbID.str() + "/pitr/activate";
  const Answer a = tokenCall("POST", path, "");
  ASSERT_EQ(a.status, 202) << a.body;
  const nlohmann::json j = json(a);
  EXPECT_EQ(j["status"], "enabling");
  EXPECT_EQ(j["database_id"], dbID.str());
  EXPECT_EQ(j["engine"], "postgresql");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(j["basebackup_job_id"].get<std::string>().size(), 36u);
  // The token API writes its own audit action, apart from the page's pitr.activate.
  EXPECT_EQ(audits("api.pitr.activate"), 1);
  // An empty object is accepted like the empty body before it; the 409 is about the job that is
  // still pending.
  const Answer again = tokenCall("POST", path, "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json(again)["error"]["message"], "Für diese Datenbank läuft bereits ein PITR-Basebackup.");

  const UUID second = database("second", agent("m1"));
  const std::string path2 = "/api/v1/databases/" + second.str() + "/pitr/activate";
  // Here the replacement is the only thing to confirm: nothing like the page's confirm_agent_scope
  // is sent, and replace_target alone leads to the 202 below.
  const Answer taken = tokenCall("POST", path2, R"({"replace_target":false})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(json(taken)["error"]["message"],
            "Der Agent archiviert bereits eine andere Datenbank dieser Engine; mit \"replace_target\": true ersetzen.");
  // A string in place of the boolean is an invalid request, not a yes.
  EXPECT_EQ(tokenCall("POST", path2, R"({"replace_target":"yes"})").status, 400);
  EXPECT_EQ(tokenCall("POST", path2, R"({"replace_target":true})").status, 202);
  EXPECT_NE(config("m1").find(second.str()), std::string::npos);
  seen("m1", 301s);
  // replace_target is sent so that the target now held by second cannot be the reason for the
  // refusal, which leaves the stale agent.
  const Answer stale = tokenCall("POST", "/api/v1/databases/" + database("third", agent("m1")).str() + "/pitr/activate",
                                 R"({"replace_target":true})");
  EXPECT_EQ(stale.status, 422);
  EXPECT_EQ(json(stale)["error"]["message"], "Agent hat sich zuletzt nicht frisch gemeldet.");
  // A malformed id is a 400 here, where the page redirects to its list with notfound.
  EXPECT_EQ(tokenCall("POST", "/api/v1/databases/nope/pitr/activate", "").status, 400);
}

TEST_F(ActivateTest, ArchiveSwitch) {
  Browser b = session();
  struct Case {
    std::string value;
    bool on;
  };
  // The values alternate between on and off, so each submit has to change the stored flag; a
  // request that did nothing would fail its comparison.
  const Case cases[] = {{"on", true}, {"off", false}, {"true", true}, {"ON", false}, {"1", true}, {"yes", false}};
  for (const Case& c : cases) {
    http::Values v;
    v.set("wal_archive", c.value);
    EXPECT_EQ(form(b, dbID, "wal-toggle", v).location(), page(dbID, "success=wal_toggled")) << c.value;
    // Comparing the whole text also shows that the switch adds no pitr_targets: turning the
    // archive on does not choose a database.
    EXPECT_EQ(config("m1"), std::string(R"({"profile": "turbo", "compression": "zstd", "wal_archive": )") +
                                (c.on ? "true" : "false") + "}")
        << c.value;
  }
  // Absent counts as off; other engines and databases without agent are
  // refused without a change.
  EXPECT_EQ(form(b, dbID, "wal-toggle").location(), page(dbID, "success=wal_toggled"));
  EXPECT_NE(config("m1").find("\"wal_archive\": false"), std::string::npos);
  const UUID shop = database("shop", agent("m2"), "active", "mysql");
  const UUID orphan = database("orphan", "");
  EXPECT_EQ(form(b, shop, "wal-toggle").location(), page(shop, "error=wal_toggle_pg_only"));
  EXPECT_EQ(form(b, orphan, "wal-toggle").location(), page(orphan, "error=wal_no_agent"));
  // The refused switch for shop wrote nothing to its agent.
  EXPECT_EQ(config("m2"), "{}");
  // Six values from the table and the one submit without a value make 7; the two refusals are not
  // recorded.
  EXPECT_EQ(audits("pitr.wal_archive.toggle"), 7);
}

TEST_F(ActivateTest, NewBasebackup) {
  Browser b = session();
  // A new base backup does not ask for the archive to be on: m1's configuration has no wal_archive
  // in this test.
  EXPECT_EQ(form(b, dbID, "rebasebackup").location(), page(dbID, "success=pitr_rebasebackup"));
  EXPECT_EQ(pendingBasebackups(dbID), 1);
  EXPECT_EQ(form(b, dbID, "rebasebackup").location(), page(dbID, "error=pitr_bb_active"));
  const UUID shop = database("shop", agent("m2"), "active", "mysql");
  EXPECT_EQ(form(b, shop, "rebasebackup").location(), page(shop, "error=pitr_pg_only"));
  // This id is well formed but belongs to no database, and it ends at the same redirect as the
  // malformed one in PageActivationRefusals.
  EXPECT_EQ(form(b, UUID(), "rebasebackup").location(), "/admin/databases?error=notfound");
  // Only the accepted request is recorded, not the three refused ones.
  EXPECT_EQ(audits("pitr.rebasebackup"), 1);
  // The agent's configuration is not touched.
  EXPECT_EQ(config("m1"), R"({"profile": "turbo", "compression": "zstd"})");
}

}  // namespace
}  // namespace pellomar::api
