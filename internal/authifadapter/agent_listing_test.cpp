// The agents page's side of the registry over a migrated database: the
// listing with its database counts, the health signals, the display name,
// and the deletion of an agent with its databases.
#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::AgentSeed;

// The tests seed agents, databases and backups for `tenant`, with `other` as a second tenant for
// checking isolation, then change single columns by SQL to reach states the seeding helpers do not
// offer.
class AgentListing : public testing::AgentDB {
 protected:
  AgentStore store() { return AgentStore(pool()); }

  // A null `in` means the fixture's own tenant. The last heartbeat is set back from the database's
  // now(), so ages do not depend on the test's clock.
  void agent(const std::string& id, const std::string& hostname, const std::string& seenAgo = "1 day",
             const UUID* in = nullptr) {
    ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = in ? *in : tenant, .id = id, .hostname = hostname}).ok());
    run("UPDATE agents SET last_seen_at = now() - $2::interval WHERE id = $1", id, seenAgo);
  }
  // The agent is attached by an UPDATE after seeding, which also allows an agent id that no agent
  // has; the refused-deletion test relies on this.
  UUID database(const std::string& name, const std::string& agentID, bool fixture = false, const UUID* in = nullptr) {
    const UUID db = seed_database({.tenant = in ? *in : tenant, .name = name, .is_fixture = fixture});
    run("UPDATE databases SET agent_id = $2 WHERE id = $1", db, agentID);
    return db;
  }
  // A backup of `db` with `status`, completed `ago` before now; a started
  // or created time alone when `column` names it.
  UUID backup(const UUID& db, const std::string& status, const std::string& ago,
              const std::string& column = "completed_at") {
    // The column name is built into the statement text because SQL parameters can stand only for
    // values. created_at is in the list already, so naming it must not add it a second time. The
    // storage path is made from the age, "p/1 hour" for "1 hour", which lets a test recognise a
    // backup by its path.
    const bool createdOnly = column == "created_at";
    const std::string sql =
        "INSERT INTO backups (tenant_id, database_id, status, storage_path, created_at" +
        std::string(createdOnly ? "" : ", " + column) + ") SELECT tenant_id, id, $2, 'p/' || $3, now() - $3::interval" +
        std::string(createdOnly ? "" : ", now() - $3::interval") + " FROM databases WHERE id = $1 RETURNING id";
    auto id = pool().query_value<UUID>(ctx(), sql, db, status, ago);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  // Only the success of the statement is checked; an UPDATE that matches no row passes.
  template <class... A>
  void run(const std::string& sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  // The argument is sent as text, so callers comparing with a uuid column cast it in their SQL. A
  // failed query gives -1, which no count can equal.
  int64_t count(const std::string& sql, const std::string& arg) {
    auto v = pool().query_value<int64_t>(ctx(), sql, arg);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : -1;
  }
};

TEST_F(AgentListing, ListsOldestFirstWithoutFixturesAndCountsLatestFailures) {
  agent("a1", "db1");
  agent("a2", "db2");
  agent("fx", "fixture-host");
  // a2 was inserted second but is now the older one, so it must lead the listing.
  run("UPDATE agents SET created_at = now() - interval '2 days' WHERE id = 'a2'");
  run("UPDATE agents SET is_fixture = true WHERE id = 'fx'");
  agent("foreign", "db9", "1 day", &other);

  // a1: newest failed over an older success; no backups; newest success
  // over an older failure; a running backup newer than a failure, judged by
  // its start; a hidden fixture database whose backup failed.
  const UUID failedLast = database("failed-last", "a1");
  backup(failedLast, "success", "2 days");
  backup(failedLast, "failed", "1 hour");
  // A database without backups counts towards DBCount but not as failed.
  database("never", "a1");
  const UUID recovered = database("recovered", "a1");
  backup(recovered, "failed", "2 days");
  backup(recovered, "success", "1 hour");
  // The running backup has no completion time and is ranked by its start, one minute ago. That
  // makes it newer than the failure, so this database does not count as failed.
  const UUID running = database("running", "a1");
  backup(running, "failed", "2 days");
  backup(running, "running", "1 minute", "started_at");
  const UUID hidden = database("fixture-db", "a1", true);
  backup(hidden, "failed", "1 hour");
  // Only a creation time: a failure still counts.
  const UUID createdOnly = database("created-only", "fx");
  backup(createdOnly, "failed", "1 hour", "created_at");

  auto listed = store().ListAgentsHealth(ctx(), tenant);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "a2");
  EXPECT_EQ((*listed)[0].DBCount, 0);
  EXPECT_EQ((*listed)[1].ID, "a1");
  // The four are failed-last, never, recovered and running; fixture-db is left out. Only
  // failed-last has a failure as its newest backup.
  EXPECT_EQ((*listed)[1].DBCount, 4);
  EXPECT_EQ((*listed)[1].DBFailedCount, 1);
  EXPECT_EQ((*listed)[1].ConfigHash, agentConfigHash("{}"));

  // The counts know fixture agents; only the page leaves them out.
  auto counts = store().agentDatabaseCounts(ctx(), tenant);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::map<std::string, agentDBCount>{{"a1", {4, 1}}, {"fx", {1, 1}}}));

  // The hash must move away from that of the empty config "{}", which an agent without settings
  // has. a1 stays at index 1, since its creation time is unchanged.
  ASSERT_TRUE(store().SetAgentConfig(ctx(), "a1", tenant, {.Cores = 4}).ok());
  auto again = store().ListAgents(ctx(), tenant);
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*again)[1].ConfigHash, agentConfigHash("{}"));
  EXPECT_EQ((*again)[1].ConfigHash.size(), 12u);
  EXPECT_EQ((*again)[1].DBCount, 0);  // only the health listing counts
}

TEST_F(AgentListing, HealthSignalsNameRecentAgentsWithIssues) {
  agent("recent", "zeta", "10 seconds");
  agent("named", "host-n", "10 seconds");
  // 181 seconds of silence is already too long for a signal, while 10 seconds is recent enough.
  agent("silent", "alpha", "181 seconds");
  agent("healthy", "beta", "10 seconds");
  agent("fixture", "gamma", "10 seconds");
  // The silent and the fixture agent get the same issue as the others, so only their silence and
  // their fixture flag can keep them out. "healthy" is the recent agent with no issue.
  run("UPDATE agents SET health = '[{\"code\":\"disk_full\",\"message\":\"/var\"}]' WHERE id <> 'healthy'");
  run("UPDATE agents SET display_name = 'Alpha DB' WHERE id = 'named'");
  run("UPDATE agents SET is_fixture = true WHERE id = 'fixture'");
  auto signals = store().GetAgentHealthSignals(ctx(), tenant);
  ASSERT_TRUE(signals.ok()) << signals.error().message();
  ASSERT_EQ(signals->size(), 2u);
  // "named" was inserted after "recent" but comes first: the result does not follow insertion, and
  // Alpha DB sorts before zeta.
  EXPECT_EQ((*signals)[0].AgentID, "named");
  EXPECT_EQ((*signals)[0].Name, "Alpha DB");
  EXPECT_EQ((*signals)[1].Name, "zeta");
  EXPECT_EQ((*signals)[1].Health, (std::vector<HealthIssue>{{"disk_full", "/var"}}));
  auto none = store().GetAgentHealthSignals(ctx(), other);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(AgentListing, DisplayNameIsSetAndClearedInItsTenantOnly) {
  agent("a1", "db1");
  ASSERT_TRUE(store().SetAgentDisplayName(ctx(), "a1", "Primär", tenant).ok());
  EXPECT_EQ((*store().GetAgent(ctx(), "a1", tenant))->Name(), "Primär");
  // An empty name is stored as NULL and not as an empty string, so Name() falls back to the
  // hostname.
  ASSERT_TRUE(store().SetAgentDisplayName(ctx(), "a1", "", tenant).ok());
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id = $1 AND display_name IS NULL", "a1"), 1);
  EXPECT_EQ((*store().GetAgent(ctx(), "a1", tenant))->Name(), "db1");
  // To another tenant the agent does not exist: the call reports it as not found.
  EXPECT_TRUE(is(store().SetAgentDisplayName(ctx(), "a1", "x", other).error(), ErrAgentNotFound));
}

TEST_F(AgentListing, DeletingAnAgentTakesItsDatabasesAndBackupsInOneStep) {
  agent("a1", "db1");
  agent("a2", "db2");
  const UUID app = database("app", "a1");
  const UUID b1 = backup(app, "success", "1 hour");
  const UUID b2 = backup(app, "failed", "2 hours");
  const UUID empty = database("empty", "a1");
  // Belongs to a2 and must survive with its backup, which shows that the deletion is limited to
  // one agent.
  const UUID kept = database("kept", "a2");
  backup(kept, "success", "1 hour");

  auto ids = store().ListDatabaseIDsForAgent(ctx(), tenant, "a1");
  ASSERT_TRUE(ids.ok());
  // Compared as sets because the order of the ids is not part of the check. The database without
  // backups has to be included.
  EXPECT_EQ(std::set<UUID>(ids->begin(), ids->end()), (std::set<UUID>{app, empty}));

  // The rows are gone once this returns, so the result carries each deleted backup's tenant, id
  // and storage path. The failed backup is included as well.
  auto refs = store().DeleteAgent(ctx(), "a1", tenant);
  ASSERT_TRUE(refs.ok()) << refs.error().message();
  std::map<UUID, std::string> named;
  for (const auto& r : *refs) {
    EXPECT_EQ(r.TenantID, tenant);
    named[r.ID] = r.StoragePath;
  }
  EXPECT_EQ(named, (std::map<UUID, std::string>{{b1, "p/1 hour"}, {b2, "p/2 hours"}}));
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id = $1", "a1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM databases WHERE agent_id = $1", "a1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM backups WHERE database_id = $1::uuid", app.str()), 0);
  EXPECT_EQ(count("SELECT count(*) FROM backups WHERE database_id = $1::uuid", kept.str()), 1);

  // A second deletion finds no agent and reports that, instead of succeeding with an empty list.
  EXPECT_TRUE(is(store().DeleteAgent(ctx(), "a1", tenant).error(), ErrAgentNotFound));
}

TEST_F(AgentListing, ARefusedDeletionLeavesEverythingInPlace) {
  agent("held", "db1");
  // Only one of the two databases is on legal hold, yet the deletion is refused as a whole: this
  // one and its backup must remain too.
  const UUID free = database("free", "held");
  const UUID onHold = database("on-hold", "held");
  backup(free, "success", "1 hour");
  backup(onHold, "success", "1 hour");
  run("UPDATE databases SET legal_hold = true WHERE id = $1", onHold);
  // Databases that name an agent the tenant does not have.
  const UUID stray = database("stray", "ghost");
  // An agent of another tenant.
  agent("foreign", "db1", "1 day", &other);

  // The last case asks for the agent with the hold from the wrong tenant. It expects "not found",
  // so the hold is not revealed outside its own tenant.
  const struct {
    std::string id;
    const UUID* in;
    const Sentinel* want;
  } cases[] = {
      {"held", &tenant, &ErrAgentDatabaseOnLegalHold},
      {"ghost", &tenant, &ErrAgentNotFound},
      {"foreign", &tenant, &ErrAgentNotFound},
      {"held", &other, &ErrAgentNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto refs = store().DeleteAgent(ctx(), c.id, *c.in);
    ASSERT_FALSE(refs.ok());
    EXPECT_TRUE(is(refs.error(), *c.want)) << refs.error().message();
  }
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id = $1", "held"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM databases WHERE agent_id = $1", "held"), 2);
  // The stray database stays, although the deletion named the agent id it carries: without an
  // agent row nothing is deleted.
  EXPECT_EQ(count("SELECT count(*) FROM databases WHERE agent_id = $1", "ghost"), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1", "held"),
      2);

  // The same call succeeds for the tenant that owns the agent, so the refusal above came from the
  // tenant and not from the agent's state.
  ASSERT_TRUE(store().DeleteAgent(ctx(), "foreign", other).ok());
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id = $1", "held"), 1);

  // A database can be deleted on its own even when its agent does not exist. Repeating the call,
  // or making it for another tenant's database, reports it as not found.
  EXPECT_TRUE(store().DeleteDatabase(ctx(), tenant, stray).ok());
  EXPECT_TRUE(is(store().DeleteDatabase(ctx(), tenant, stray).error(), ErrDatabaseNotFound));
  EXPECT_TRUE(is(store().DeleteDatabase(ctx(), other, free).error(), ErrDatabaseNotFound));
}

}  // namespace
}  // namespace pellomar::authifadapter
