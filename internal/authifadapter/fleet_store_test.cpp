// Fleet upgrade channels, targets and the rollback watchdog over a migrated
// database, with the watchdog's clock handed in.
#include "internal/authifadapter/fleet_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using namespace std::chrono_literals;
using testing::AgentSeed;

class Fleet : public testing::AgentDB {
 protected:
  // Each call builds a new store on the fixture's pool, so whatever carries over between two calls
  // in a test went through the database.
  FleetStore store() { return FleetStore(pool()); }
  // A fixed watchdog time, well away from the database's clock.
  const TimePoint now = TimePoint{} + std::chrono::hours(24 * 365 * 50);

  // The channel and the last-seen time are written by SQL after seeding, which lets a test place
  // the agent at any distance from `now`; nullopt stores NULL, an agent never seen. A failed
  // ASSERT in this void helper ends only the helper, not the test that called it.
  void agent(const std::string& id, const std::string& channel, std::optional<TimePoint> lastSeen) {
    ASSERT_TRUE(seedAgent(pool(), ctx(), AgentSeed{.tenant = tenant, .id = id}).ok());
    auto n = pool().exec_params(ctx(), "UPDATE agents SET upgrade_channel = $2, last_seen_at = $3 WHERE id = $1", id,
                                channel, lastSeen);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // A jump whose grace has just ended at `now`.
  void jump(const std::string& id, const std::string& from = "1.0", const std::string& to = "1.1") {
    // Detection at `now` minus 300 s puts grace_expires_at exactly on `now`, the earliest moment
    // the watchdog's <= accepts.
    ASSERT_TRUE(store().RecordVersionJump(ctx(), tenant, id, from, to, now - kVersionJumpGrace).ok());
  }
  // One "agent:resolver" entry per event in order of id, so tests can compare the whole table as a
  // string. A failed query returns its error message, which then shows up in the mismatch.
  std::string events() {
    auto v = pool().query_value<std::string>(ctx(),
                                             "SELECT coalesce(string_agg(agent_id || ':' || coalesce(resolved_by, "
                                             "'pending'), ',' ORDER BY id), '') FROM fleet_rollback_events");
    return v.ok() ? *v : v.error().message();
  }
  // Cleared rows are listed too, so a halt that was cleared can be told from one that never
  // existed.
  std::string halts() {
    auto v =
        pool().query_value<std::string>(ctx(),
                                        "SELECT coalesce(string_agg(channel || ':' || halted_by_agent || ':' || CASE "
                                        "WHEN cleared_at IS NULL THEN 'active' ELSE 'cleared' END, ',' ORDER BY "
                                        "channel), '') FROM fleet_rollback_halts");
    return v.ok() ? *v : v.error().message();
  }
};

// Each case runs one watchdog pass and compares the count, the events and the halt rows together.
TEST_F(Fleet, WatchdogHaltsOnlyForAgentsSilentPastTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::optional<TimePoint>>> agents;  // id, channel, last seen
    std::vector<std::string> jumps;
    bool deleteFirst;  // the first jump's agent row is gone
    int64_t halts;
    std::string events, haltRows;
  };
  // The first two cases sit on either side of the 180 s limit. The deleted agent was on canary and
  // seen at `now`, yet it halts stable, because both facts went with its row. In the last case the
  // second halt meets an active one, so there is one row but a count of 2.
  const std::vector<Case> cases = {
      {"seen 180 s ago is online", {{"a", "canary", now - 180s}}, {"a"}, false, 0, "a:pending", ""},
      {"seen 181 s ago is offline",
       {{"a", "canary", now - 181s}},
       {"a"},
       false,
       1,
       "a:watchdog:halted",
       "canary:a:active"},
      {"never seen is offline",
       {{"a", "canary", std::nullopt}},
       {"a"},
       false,
       1,
       "a:watchdog:halted",
       "canary:a:active"},
      {"a deleted agent halts stable", {{"a", "canary", now}}, {"a"}, true, 1, "a:watchdog:halted", "stable:a:active"},
      {"two offline agents: one halt row, both counted",
       {{"a", "canary", now - 1h}, {"b", "canary", now - 1h}},
       {"a", "b"},
       false,
       2,
       "a:watchdog:halted,b:watchdog:halted",
       "canary:a:active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and events outlive their agents, so the tables are emptied
    // before each case.
    ASSERT_TRUE(pool().exec_params(ctx(), "TRUNCATE fleet_rollback_events, fleet_rollback_halts").ok());
    ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM agents").ok());
    for (const auto& [id, channel, seen] : c.agents) agent(id, channel, seen);
    for (const auto& id : c.jumps) jump(id);
    // The row goes only after the jump is recorded, which leaves an event without an agent for the
    // LEFT JOIN to keep.
    if (c.deleteFirst) {
      ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM agents WHERE id = $1", c.jumps[0]).ok());
    }
    auto n = store().CheckAndHaltRollout(ctx(), tenant, now);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.halts);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(halts(), c.haltRows);
  }
}

TEST_F(Fleet, GraceNotOverLeavesTheEventAndAClearedHaltHaltsAgain) {
  agent("a", "canary", now - 1h);
  // Detected 299 s before `now`, so the grace ends at `now` + 1 s: the pass at `now` finds nothing
  // and the one a second later halts.
  ASSERT_TRUE(store().RecordVersionJump(ctx(), tenant, "a", "1.0", "1.1", now - kVersionJumpGrace + 1s).ok());
  // The same jump again is one pending event.
  ASSERT_TRUE(store().RecordVersionJump(ctx(), tenant, "a", "1.0", "1.1", now).ok());
  EXPECT_EQ(*store().CheckAndHaltRollout(ctx(), tenant, now), 0);
  EXPECT_EQ(events(), "a:pending");
  EXPECT_EQ(*store().CheckAndHaltRollout(ctx(), tenant, now + 1s), 1);
  ASSERT_TRUE(store().IsRolloutHalted(ctx(), tenant, "canary").has_value());
  EXPECT_EQ(store().IsRolloutHalted(ctx(), tenant, "canary")->HaltedReason,
            "agent a offline nach Versionssprung 1.0 → 1.1");

  ASSERT_TRUE(store().ClearRolloutHalt(ctx(), tenant, "canary", "ops@example.com").ok());
  EXPECT_FALSE(store().IsRolloutHalted(ctx(), tenant, "canary").has_value());
  // The first clear left no active row, so the second has nothing to match and must say so.
  Status again = store().ClearRolloutHalt(ctx(), tenant, "canary", "ops@example.com");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "no active halt for channel \"canary\"");

  // A second agent on the cleared channel shows that the existing row is reopened and renamed to
  // the new cause.
  agent("b", "canary", now - 1h);
  jump("b", "1.1", "1.2");
  EXPECT_EQ(*store().CheckAndHaltRollout(ctx(), tenant, now), 1);
  auto h = store().IsRolloutHalted(ctx(), tenant, "canary");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->HaltedByAgent, "b");
  // Reopening has to wipe the earlier clearing, or the active halt would still carry the
  // operator's name.
  EXPECT_EQ(h->ClearedBy, "");
  auto active = store().ListActiveRollbackHalts(ctx(), tenant);
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 1u);

  // A heartbeat with an unchanged version resolves what is pending.
  jump("a", "1.1", "1.0");
  ASSERT_TRUE(store().ResolveVersionJumps(ctx(), tenant, "a", "heartbeat").ok());
  // The resolver's name is stored per event, and resolving leaves the first event of "a" as the
  // watchdog settled it.
  EXPECT_EQ(events(), "a:watchdog:halted,b:watchdog:halted,a:heartbeat");
}

TEST_F(Fleet, AReportedRollbackIsOneSettledEventAndAHalt) {
  // Both agents were seen at `now`, so a watchdog pass would halt nothing; the halt below comes
  // from the report alone.
  agent("a", "canary", now);
  agent("b", "canary", now);
  jump("a", "1.3.2", "1.4.0");
  jump("b");
  // The pending jump of "a" went from 1.3.2 to 1.4.0, the opposite way, so it does not stand in
  // for the reported move and a second event is added.
  ASSERT_TRUE(store().RecordAgentRollback(ctx(), tenant, "a", "1.4.0", "1.3.2", "canary", now).ok());
  EXPECT_EQ(events(), "a:watchdog:halted,b:pending,a:watchdog:halted")
      << "the agent's pending jump is settled with it; another agent's is not";
  EXPECT_EQ(halts(), "canary:a:active");
  // Reads the newest event. Its times must come from the argument, not from the database's clock,
  // even though the event is already resolved when it is written.
  auto ev = pool().query_value<std::string>(
      ctx(),
      "SELECT previous_version || '>' || new_version || ' ' || (detected_at = $1) || ' ' || "
      "(grace_expires_at = $2) FROM fleet_rollback_events ORDER BY id DESC LIMIT 1",
      now, now + kVersionJumpGrace);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(*ev, "1.4.0>1.3.2 true true");

  // An active halt keeps its first agent; a cleared one is halted again.
  ASSERT_TRUE(store().RecordAgentRollback(ctx(), tenant, "b", "1.4.0", "1.3.2", "canary", now).ok());
  EXPECT_EQ(halts(), "canary:a:active");
  ASSERT_TRUE(store().ClearRolloutHalt(ctx(), tenant, "canary", "ops@example.com").ok());
  // Same call as before the clear; this time the upsert's WHERE finds cleared_at set and takes
  // over the row for "b".
  ASSERT_TRUE(store().RecordAgentRollback(ctx(), tenant, "b", "1.4.0", "1.3.2", "canary", now).ok());
  EXPECT_EQ(halts(), "canary:b:active");
  EXPECT_EQ(store().IsRolloutHalted(ctx(), tenant, "canary")->HaltedReason,
            "agent b nach Fehlstart von 1.4.0 zurückgesetzt auf 1.3.2");

  // The release ran long enough for a heartbeat: the way back is a pending
  // jump already, and it is the one event recorded.
  agent("c", "stable", now);
  jump("c", "1.4.0", "1.3.2");
  ASSERT_TRUE(store().RecordAgentRollback(ctx(), tenant, "c", "1.4.0", "1.3.2", "stable", now).ok());
  auto c = pool().query_value<std::string>(
      ctx(), "SELECT string_agg(resolved_by, ',') FROM fleet_rollback_events WHERE agent_id = 'c'");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // A second event would read "watchdog:halted,watchdog:halted", so the single entry shows that
  // the pending jump was used as the record.
  EXPECT_EQ(*c, "watchdog:halted");
  EXPECT_EQ(halts(), "canary:b:active,stable:c:active");
}

TEST_F(Fleet, ChannelsAndTargetsRefuseUnknownChannels) {
  agent("a", "stable", now);
  // An unknown name, an empty one and one with the wrong case, each sent through both setters that
  // check the channel.
  for (const char* bad : {"beta", "", "Canary"}) {
    SCOPED_TRACE(bad);
    const std::string want = std::string("invalid upgrade channel \"") + bad + "\" (allowed: stable, canary)";
    Status s1 = store().SetAgentUpgradeChannel(ctx(), tenant, "a", bad);
    ASSERT_FALSE(s1.ok());
    EXPECT_EQ(s1.error().message(), want);
    Status s2 = store().SetFleetUpgradeTarget(ctx(), tenant, bad, "1.0", "ops");
    ASSERT_FALSE(s2.ok());
    EXPECT_EQ(s2.error().message(), want);
  }
  // The refused calls above must not have touched the seeded agent.
  EXPECT_EQ(store().GetAgentUpgradeChannel(ctx(), tenant, "a"), "stable");
  ASSERT_TRUE(store().SetAgentUpgradeChannel(ctx(), tenant, "a", "canary").ok());
  EXPECT_EQ(store().GetAgentUpgradeChannel(ctx(), tenant, "a"), "canary");
  // The agent exists, but under another tenant: the getter gives "", not the "stable" default, and
  // the setter below reports it as not found.
  EXPECT_EQ(store().GetAgentUpgradeChannel(ctx(), other, "a"), "");
  EXPECT_TRUE(is(store().SetAgentUpgradeChannel(ctx(), other, "a", "canary").error(), ErrAgentNotFound));

  ASSERT_TRUE(store().SetFleetUpgradeTarget(ctx(), tenant, "canary", "1.3.3", "ops").ok());
  // Replaces the target set just before; the list below must show one canary row with the later
  // version and promoter.
  ASSERT_TRUE(store().SetFleetUpgradeTarget(ctx(), tenant, "canary", "1.3.4", "lead").ok());
  ASSERT_TRUE(store().SetFleetUpgradeTarget(ctx(), tenant, "stable", "1.3.2", "ops").ok());
  EXPECT_EQ(store().GetFleetUpgradeTarget(ctx(), tenant, "canary"), "1.3.4");
  EXPECT_EQ(store().GetFleetUpgradeTarget(ctx(), other, "canary"), "");
  auto list = store().ListFleetUpgradeTargets(ctx(), tenant);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // "canary" sorts before "stable", so it is the first entry although stable was also promoted.
  EXPECT_EQ((*list)[0].Channel + "=" + (*list)[0].TargetVersion + " by " + (*list)[0].PromotedBy,
            "canary=1.3.4 by lead");
  ASSERT_TRUE(store().SetFleetUpgradeTarget(ctx(), tenant, "canary", "", "ops").ok());
  // The second clear finds no row to delete and must succeed all the same.
  ASSERT_TRUE(store().SetFleetUpgradeTarget(ctx(), tenant, "canary", "", "ops").ok());
  EXPECT_EQ(store().GetFleetUpgradeTarget(ctx(), tenant, "canary"), "");
}

// The stored version as the heartbeat compares it: the agent's own tenant
// only, and "" for no row or no version.
TEST_F(Fleet, AgentVersionIsTheTenantsStoredOne) {
  agent("a", "stable", now);
  // The row exists but has no version yet, a different way to "" than the missing agent at the
  // end.
  EXPECT_EQ(store().GetAgentVersion(ctx(), tenant, "a"), "");
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE agents SET version = '1.3.2' WHERE id = 'a'").ok());
  EXPECT_EQ(store().GetAgentVersion(ctx(), tenant, "a"), "1.3.2");
  EXPECT_EQ(store().GetAgentVersion(ctx(), other, "a"), "");
  EXPECT_EQ(store().GetAgentVersion(ctx(), tenant, "nobody"), "");
}

}  // namespace
}  // namespace pellomar::authifadapter
