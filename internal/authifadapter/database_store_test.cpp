// The agent gateway's operations on `databases`, over a migrated database:
// insert and claim, the refusals, the takeover of a silent agent's
// databases, racing registrations, the list, the lifecycle lookup and the
// resume at agent start.
#include "internal/authifadapter/database_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {
namespace {

// Every test starts with two agents in one tenant: `mine`, which does the registering, and
// `theirs`, the rival, marked as seen just now so that its databases count as held by a live
// agent. reg() goes through the store, while seed(), seen(), row() and touched() use plain SQL, so
// that what the store reports is checked against the table and not against itself.
class Databases : public testing::AgentDB {
 protected:
  void SetUp() override {
    AgentDB::SetUp();
    // An ASSERT that fails in the base SetUp leaves just that function, so without this check the
    // seeding below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Agent ids carry the tenant's id because seen() addresses an agent by id alone.
    mine = tenant.str() + "-m1";
    theirs = tenant.str() + "-m2";
    for (const std::string& id : {mine, theirs}) {
      ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = id}).ok());
    }
    // `mine` gets no such call here. Tests in which a rival meets a database owned by `mine` make
    // it themselves.
    seen(theirs, "0 seconds");
  }

  DatabaseStore store() { return DatabaseStore(pool()); }

  // `in` is a pointer because a default argument cannot name the member `tenant`; null stands for
  // the fixture's tenant.
  Result<AgentDatabase> reg(const std::string& agent, const std::string& name, const std::string& engine = "postgresql",
                            bool wal = false, const UUID* in = nullptr) {
    // This address differs from the db.internal:6543 that seed() writes, so row() shows whether a
    // registration overwrote the stored one.
    return store().RegisterDatabaseForAgent(ctx(), in ? *in : tenant, agent, name, engine, "127.0.0.1",
                                            engine == "postgresql" ? 5432 : 3306, wal);
  }
  // The agent was last seen `ago` (an interval) ago; "never": never.
  void seen(const std::string& agent, const std::string& ago) {
    // NULL cannot be reached by subtracting an interval from now(), hence the separate statement
    // for "never".
    auto n = ago == "never"
                 ? pool().exec_params(ctx(), "UPDATE agents SET last_seen_at = NULL WHERE id = $1", agent)
                 : pool().exec_params(ctx(), "UPDATE agents SET last_seen_at = now() - $2::interval WHERE id = $1",
                                      agent, ago);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // A database row with the given state and agent (empty: NULL).
  UUID seed(const std::string& name, const std::string& engine, const std::string& lifecycle,
            const std::string& agent) {
    const UUID id = seed_database({.tenant = tenant, .name = name, .engine = engine, .lifecycle = lifecycle});
    // Sets the columns that seed_database was not given. updated_at goes back a whole day so that
    // touched() can tell a later write by the store from the seeding itself.
    auto n = pool().exec_params(ctx(),
                                "UPDATE databases SET agent_id = NULLIF($2, ''), host = 'db.internal', port = 6543, "
                                "updated_at = now() - interval '1 day' WHERE id = $1",
                                id, agent);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // the id.
    EXPECT_TRUE(n.ok()) << n.error().message();
    return id;
  }
  // engine|host|port|agent|state|wal of the row, "" without one.
  std::string row(const std::string& name) {
    // concat_ws skips NULL arguments, so without the COALESCE a row without agent would have five
    // fields instead of six. The flag comes out as t or f.
    auto v = pool().query(ctx(),
                          "SELECT concat_ws('|', engine, host, port, COALESCE(agent_id, '-'), lifecycle_status, "
                          "wal_archive_enabled) FROM databases WHERE tenant_id = $1 AND name = $2",
                          tenant, name);
    EXPECT_TRUE(v.ok()) << v.error().message();
    if (!v.ok() || v->empty()) return "";
    return *(*v)[0].get<std::string>(0);
  }
  // One hour lies far from both seed()'s one day ago and a write made by the test, so a slow run
  // does not change the answer. It also notices an update that wrote the same values back.
  bool touched(const std::string& name) {
    auto v = pool().query_value<bool>(
        ctx(), "SELECT updated_at > now() - interval '1 hour' FROM databases WHERE tenant_id = $1 AND name = $2",
        tenant, name);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() && *v;
  }

  std::string mine, theirs;
};

// The capitals and the trailing blank in the name are deliberate: trimming or lower-casing
// anywhere on the way would show in the returned struct or in the row.
TEST_F(Databases, ANewNameIsInsertedActiveForTheCaller) {
  auto d = reg(mine, "App DB ", "postgresql", true);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_FALSE(d->ID.is_nil());
  EXPECT_EQ(d->TenantID, tenant);
  EXPECT_EQ(d->Name, "App DB ");
  EXPECT_EQ(d->Engine, "postgresql");
  EXPECT_EQ(d->Host, "127.0.0.1");
  EXPECT_EQ(d->Port, 5432);
  EXPECT_EQ(d->AgentID, mine);
  EXPECT_EQ(d->LifecycleStatus, "active");
  EXPECT_TRUE(d->IsActive);
  EXPECT_FALSE(d->BackupScheduleHour);
  EXPECT_EQ(row("App DB "), "postgresql|127.0.0.1|5432|" + mine + "|active|t");
  EXPECT_EQ(row("app db"), "") << "names are compared exactly";

  // The same agent again: the same row, the flag as reported now.
  auto again = reg(mine, "App DB ", "postgresql", false);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->ID, d->ID);
  // Only the last field went from t to f: the flag follows the latest report in both directions,
  // it does not stick once set.
  EXPECT_EQ(row("App DB "), "postgresql|127.0.0.1|5432|" + mine + "|active|f");
}

TEST_F(Databases, ARowWithoutAgentIsClaimedAsItStands) {
  struct Case {
    const char* state;
  } cases[] = {{"active"}, {"paused"}, {"needs_review"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string name = std::string("claim-") + c.state;
    const UUID id = seed(name, "mariadb", c.state, "");
    auto d = reg(mine, name, "mariadb", true);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->ID, id);
    EXPECT_EQ(d->AgentID, mine);
    EXPECT_EQ(d->LifecycleStatus, c.state);
    // IsActive is derived from the state: of the three cases just "active" gives true.
    EXPECT_EQ(d->IsActive, std::string(c.state) == "active");
    EXPECT_EQ(d->Host, "db.internal");
    EXPECT_EQ(d->Port, 6543);
    EXPECT_EQ(row(name), "mariadb|db.internal|6543|" + mine + "|" + c.state + "|t");
    EXPECT_TRUE(touched(name));
  }
}

// The cases also fix the order of the checks. A tombstoned mysql row answers with the engine
// mismatch, so the engine is compared before the state, and a tombstoned row is refused even to
// the agent that owns it.
TEST_F(Databases, RefusalsLeaveTheRowAsItWas) {
  struct Case {
    const char* what;
    std::string engine, state, agent;  // of the stored row
    const Sentinel* want;
  } cases[] = {
      {"another engine", "mysql", "active", "", &ErrDatabaseEngineMismatch},
      {"another engine, tombstoned", "mysql", "tombstoned", "", &ErrDatabaseEngineMismatch},
      {"tombstoned", "postgresql", "tombstoned", "", &ErrDatabaseTombstoned},
      {"tombstoned, own", "postgresql", "tombstoned", mine, &ErrDatabaseTombstoned},
      {"a live agent's", "postgresql", "active", theirs, &ErrDatabaseAssignedToOtherAgent},
      {"a live agent's, paused", "postgresql", "paused", theirs, &ErrDatabaseAssignedToOtherAgent},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "refused-" + std::to_string(i++);
    seed(name, c.engine, c.state, c.agent);
    const std::string before = row(name);
    // The flag is sent as true while the seeded row holds f, so a refusal that had already written
    // the flag would change `before`.
    auto d = reg(mine, name, "postgresql", true);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(is(d.error(), *c.want)) << d.error().message();
    // is() would also accept a wrapped error; this line demands the bare sentinel text.
    EXPECT_EQ(d.error().message(), c.want->text);
    EXPECT_EQ(row(name), before);
    EXPECT_FALSE(touched(name));
  }
}

// The limit is two hours of silence. The case below it keeps a full minute of room, because time
// passes between seeding and registering; above it one second is enough, as the silence can only
// grow.
TEST_F(Databases, ASilentAgentsDatabaseIsTakenOver) {
  struct Case {
    const char* what;
    std::string lastSeen;  // an interval ago, "never", or "gone" (no agent row)
    bool takenOver;
  } cases[] = {
      {"seen 1h59m ago", "1 hour 59 minutes", false},
      {"silent 2h and 1s", "2 hours 1 second", true},
      {"silent a day", "1 day", true},
      {"never seen", "never", true},
      {"no agent row", "gone", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh agent and name per case, so that one case's last_seen_at or new owner does not reach
    // the next.
    const std::string agent = tenant.str() + "-old" + std::to_string(i);
    const std::string name = "takeover-" + std::to_string(i++);
    // With "gone" the database row still names an agent, but no such row exists in `agents`; the
    // store has to treat that as silent and not as an error.
    if (c.lastSeen != "gone") {
      ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = agent}).ok());
      seen(agent, c.lastSeen);
    }
    // Paused, to show that a takeover changes the owner without resuming the database.
    seed(name, "postgresql", "paused", agent);
    auto d = reg(mine, name, "postgresql", true);
    if (!c.takenOver) {
      ASSERT_FALSE(d.ok());
      EXPECT_TRUE(is(d.error(), ErrDatabaseAssignedToOtherAgent)) << d.error().message();
      EXPECT_EQ(row(name), "postgresql|db.internal|6543|" + agent + "|paused|f");
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->AgentID, mine);
    EXPECT_EQ(d->LifecycleStatus, "paused");
    EXPECT_EQ(row(name), "postgresql|db.internal|6543|" + mine + "|paused|t");
  }

  // An agent of that identity in another tenant says nothing about this one.
  const std::string ghost = tenant.str() + "-ghost";
  // The ghost was seen just now, but in tenant `other`. Were the agent looked up by id alone, it
  // would count as live and the registration would be refused.
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = other, .id = ghost}).ok());
  seen(ghost, "0 seconds");
  seed("ghosted", "postgresql", "active", ghost);
  auto d = reg(mine, "ghosted");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->AgentID, mine);
}

// Calls the takeover step directly, because a registration reads the owner itself and so gives no
// way to pass an outdated one.
TEST_F(Databases, TheTakeoverIsACompareAndSet) {
  const UUID id = seed("cas", "postgresql", "active", theirs);
  // Three hours is past the two-hour limit, so staleness does not stand in the way of the second
  // call.
  seen(theirs, "3 hours");
  // Another caller moved the row meanwhile: nothing changes.
  auto conn = pool().acquire(ctx());
  ASSERT_TRUE(conn.ok());
  // The arguments are the expected owner, then the new one. The row belongs to `theirs`, so
  // expecting `mine` matches nothing, which is a successful result holding false and not an error.
  auto moved = reassignDatabaseAgentIfStale(**conn, ctx(), mine, "x", tenant, id);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(row("cas"), "postgresql|db.internal|6543|" + theirs + "|active|f");
  moved = reassignDatabaseAgentIfStale(**conn, ctx(), theirs, mine, tenant, id);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(row("cas"), "postgresql|db.internal|6543|" + mine + "|active|f");
}

TEST_F(Databases, TwoAgentsRegisteringOneNameEndWithOneOwner) {
  // Both agents must be live. Were `mine` silent, `theirs` could take over the row that `mine` had
  // just won, and both calls would succeed.
  seen(mine, "0 seconds");
  // Each round needs a new name, since a raced name has an owner afterwards.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "raced-" + std::to_string(round);
    // Both are written by their threads and read only after the joins, so they need no lock.
    Result<AgentDatabase> a = Error("not run"), b = Error("not run");
    std::thread ta([&] { a = reg(mine, name); });
    std::thread tb([&] { b = reg(theirs, name); });
    ta.join();
    tb.join();
    // One wins; the other either lost the insert or found the winner live.
    ASSERT_NE(a.ok(), b.ok()) << (a.ok() ? std::string("both won") : a.error().message() + " / " + b.error().message());
    const Result<AgentDatabase>& loser = a.ok() ? b : a;
    const std::string winner = a.ok() ? mine : theirs;
    // Either outcome is legitimate and depends on timing. The rfind with position 0 is a
    // starts-with test, as the text after the prefix comes from the database.
    EXPECT_TRUE(is(loser.error(), ErrDatabaseAssignedToOtherAgent) ||
                loser.error().message().rfind("register database: insert: ", 0) == 0)
        << loser.error().message();
    EXPECT_EQ(row(name), "postgresql|127.0.0.1|5432|" + winner + "|active|f");
  }
}

TEST_F(Databases, ARegistrationWaitsForAClaimUnderWay) {
  // `mine` must be live, or the waiting registration could rightly take the row over once it sees
  // the claim.
  seen(mine, "0 seconds");
  // Without an agent, so that a registration deciding on the old version of the row would claim it
  // and succeed.
  seed("held", "postgresql", "active", "");
  // This thread claims the row for `mine` and holds the change open while
  // `theirs` registers the same name.
  auto conn = pool().acquire(ctx());
  ASSERT_TRUE(conn.ok());
  // The open transaction keeps the lock on the updated row until the commit below.
  auto tx = pg::Tx::begin(**conn, ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(
      tx->conn()
          .exec_params(ctx(), "UPDATE databases SET agent_id = $1 WHERE tenant_id = $2 AND name = 'held'", mine, tenant)
          .ok());
  // Atomic because the thread sets it while this one may be reading it through the pointer passed
  // to the wait.
  std::atomic<bool> finished{false};
  Result<AgentDatabase> got = Error("not run");
  std::thread t([&] {
    got = reg(theirs, "held");
    finished = true;
  });
  (void)lock_waiter_seen(&finished);
  // The commit has to come before the join: the thread waits for the row lock held here, and
  // joining first would leave the two waiting for each other.
  ASSERT_TRUE(tx->commit(ctx()).ok());
  t.join();
  // It decided on the claimed row, not on the row as it was before.
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), ErrDatabaseAssignedToOtherAgent)) << got.error().message();
  EXPECT_EQ(row("held"), "postgresql|db.internal|6543|" + mine + "|active|f");
}

TEST_F(Databases, TheListHoldsTheAgentsRowsInEveryStateByName) {
  auto none = store().ListDatabasesByAgentID(ctx(), tenant, mine);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Seeded with "b" before "a", so that insertion order cannot pass for the order by name.
  seed("b-paused", "mysql", "paused", mine);
  seed("a-tomb", "postgresql", "tombstoned", mine);
  seed("c-review", "mariadb", "needs_review", mine);
  seed("d-active", "postgresql", "active", mine);
  seed("theirs", "postgresql", "active", theirs);
  seed("nobody", "postgresql", "active", "");
  // Hour 0 is a real schedule and must not be confused with having none: it has to come out as "0"
  // below, not as "-".
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET backup_schedule_hour = 0 WHERE name = 'b-paused'").ok());
  auto list = store().ListDatabasesByAgentID(ctx(), tenant, mine);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> got;
  for (const AgentDatabase& d : *list) {
    // One string per row lets a single comparison check order, content and number of rows.
    got.push_back(d.Name + "|" + d.Engine + "|" + d.LifecycleStatus + "|" + (d.IsActive ? "on" : "off") + "|" +
                  (d.BackupScheduleHour ? std::to_string(*d.BackupScheduleHour) : "-") + "|" + d.AgentID);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a-tomb|postgresql|tombstoned|off|-|" + mine,
                     "b-paused|mysql|paused|off|0|" + mine,
                     "c-review|mariadb|needs_review|off|-|" + mine,
                     "d-active|postgresql|active|on|-|" + mine,
                 }));
  auto elsewhere = store().ListDatabasesByAgentID(ctx(), other, mine);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(elsewhere->empty());
}

TEST_F(Databases, TheLifecycleLookupTellsAbsentAndTheLastSuccess) {
  // An unknown name is a successful answer with the state "absent" and no database, so callers
  // must look at State before they use Database.
  auto absent = store().GetAgentDatabaseLifecycle(ctx(), tenant, "nothing");
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_EQ(absent->State, "absent");
  EXPECT_FALSE(absent->Database);

  const UUID failing = seed("failing", "postgresql", "paused", mine);
  const UUID good = seed("good", "postgresql", "active", mine);
  auto backup = [&](const UUID& db, const std::string& status, const std::string& completed) {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO backups (database_id, tenant_id, status, completed_at) "
                                "VALUES ($1, $2, $3, $4::timestamptz)",
                                db, tenant, status, completed);
    ASSERT_TRUE(n.ok()) << n.error().message();
  };
  backup(failing, "failed", "2026-01-02T00:00:00Z");
  backup(good, "success", "2026-01-01T00:00:00Z");
  backup(good, "success", "2026-01-03T04:05:06Z");
  // The latest backup of `good` is a failure. The lookup has to pass over it and return the newest
  // success, the one of January 3.
  backup(good, "failed", "2026-01-04T00:00:00Z");
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET backup_schedule_hour = 5 WHERE id = $1", good).ok());

  auto f = store().GetAgentDatabaseLifecycle(ctx(), tenant, "failing");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->State, "paused");
  ASSERT_TRUE(f->Database);
  EXPECT_EQ(f->Database->ID, failing);
  EXPECT_FALSE(f->Database->LastSuccessfulBackupAt);

  auto g = store().GetAgentDatabaseLifecycle(ctx(), tenant, "good");
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->State, "active");
  ASSERT_TRUE(g->Database);
  EXPECT_TRUE(g->Database->IsActive);
  EXPECT_EQ(g->Database->BackupScheduleHour, std::optional<int64_t>(5));
  ASSERT_TRUE(g->Database->LastSuccessfulBackupAt);
  // 2026-01-03T04:05:06Z in Unix seconds: 1767225600 for the start of 2026, plus 172800 for two
  // days, plus 14706 for 04:05:06.
  EXPECT_EQ(*g->Database->LastSuccessfulBackupAt, base::TimePoint(std::chrono::seconds(1767413106)));

  auto elsewhere = store().GetAgentDatabaseLifecycle(ctx(), other, "good");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->State, "absent");
}

// The resume brings no paused database back. It renews updated_at on the agent's active rows and
// returns how many there were, here 1 of the four that `mine` owns.
TEST_F(Databases, ResumeKeepsActiveAndLeavesEveryOtherStateAlone) {
  seed("active", "postgresql", "active", mine);
  seed("paused", "postgresql", "paused", mine);
  seed("review", "postgresql", "needs_review", mine);
  seed("tomb", "postgresql", "tombstoned", mine);
  seed("theirs", "postgresql", "active", theirs);
  auto n = store().ResumeAgentDatabases(ctx(), tenant, mine);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  struct Case {
    const char* name;
    const char* state;
    bool touched;
  } cases[] = {{"active", "active", true},
               {"paused", "paused", false},
               {"review", "needs_review", false},
               {"tomb", "tombstoned", false},
               {"theirs", "active", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bars around the state make the search match a whole field of row().
    EXPECT_NE(row(c.name).find(std::string("|") + c.state + "|"), std::string::npos) << row(c.name);
    EXPECT_EQ(touched(c.name), c.touched);
  }
  auto none = store().ResumeAgentDatabases(ctx(), other, mine);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

TEST_F(Databases, OneDatabaseIsFoundOnlyInItsTenant) {
  auto db = reg(mine, "app");
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto id = pool().query_value<UUID>(ctx(), "SELECT id FROM databases WHERE tenant_id = $1 AND name = 'app'", tenant);
  ASSERT_TRUE(id.ok());
  auto found = store().GetDatabaseForTenant(ctx(), tenant, *id);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->Name, "app");
  EXPECT_EQ(found->Engine, "postgresql");
  EXPECT_EQ(found->AgentID, mine);
  EXPECT_EQ(found->LifecycleStatus, "active");
  // The first pair is an existing id under the wrong tenant, the second an unknown id under the
  // right one. Both give the same error, so the answer does not reveal that the id exists
  // elsewhere.
  for (const auto& [t, d] : {std::pair{other, *id}, std::pair{tenant, *UUID::random()}}) {
    auto missing = store().GetDatabaseForTenant(ctx(), t, d);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(is(missing.error(), ErrDatabaseNotFound));
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
