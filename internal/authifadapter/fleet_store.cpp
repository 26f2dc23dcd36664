/*
 * Keeps the rollout state of agent upgrades in PostgreSQL and runs the watchdog that halts a
 * channel. A version jump waits in fleet_rollback_events until its grace ends, then becomes a
 * haltCandidate, read either by CheckAndHaltRollout or from the heartbeat's JSON through
 * decodeHaltCandidates. HaltOfflineCandidates takes such rows, writes the channel's halt and then
 * resolves the agent's events, while RecordAgentRollback reaches the same halt without any
 * waiting. The store holds nothing between calls but its pool, so the rules on duplicates and
 * repeats sit in the SQL conditions.
 */
#include "internal/authifadapter/fleet_store.hpp"

#include <nlohmann/json.hpp>

#include "internal/authifadapter/agent_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"

namespace pellomar::authifadapter {

namespace json = platform::json;

// The text starts at a CTE name, so the enclosing statement supplies WITH and defines `up` first.
// `jump` needs different versions and `settle` equal ones, so one heartbeat does at most one of
// them: stored 1.0 and reported 1.1 records a jump, and the next report of 1.1 settles it. An
// agent with no stored version yet records nothing. PostgreSQL runs both CTEs to the end even if
// the main query never reads them.
const std::string_view kHeartbeatVersionWatch =
    "jump AS (INSERT INTO fleet_rollback_events (tenant_id, agent_id, previous_version, new_version, detected_at, "
    "  grace_expires_at) SELECT up.tenant_id, up.id, up.previous_version, up.version, up.watched_at, up.grace_until "
    "  FROM up WHERE up.lifecycle_status = 'active' AND up.previous_version <> '' AND up.version <> '' "
    "  AND up.previous_version <> up.version AND NOT EXISTS (SELECT 1 FROM fleet_rollback_events e "
    "    WHERE e.tenant_id = up.tenant_id AND e.agent_id = up.id AND e.previous_version = up.previous_version "
    "    AND e.new_version = up.version AND e.resolved_at IS NULL)), "
    "settle AS (UPDATE fleet_rollback_events e SET resolved_at = now(), resolved_by = 'heartbeat' FROM up "
    "  WHERE up.lifecycle_status = 'active' AND up.version <> '' AND up.version = up.previous_version "
    "  AND e.tenant_id = up.tenant_id AND e.agent_id = up.id AND e.resolved_at IS NULL)";

// The statement's snapshot predates the refresh and the confirmation, so
// the agent's own row is taken from `a` and the jumps it confirms are left
// out, as a read after the heartbeat's commit would see them.
const std::string_view kHeartbeatPendingJumps =
    "(SELECT COALESCE(json_agg(json_build_array(e.agent_id, e.previous_version, e.new_version, "
    "  CASE WHEN e.agent_id = a.id THEN COALESCE(a.upgrade_channel, 'stable') "
    "    ELSE COALESCE(o.upgrade_channel, 'stable') END, "
    "  (extract(epoch FROM CASE WHEN e.agent_id = a.id THEN a.last_seen_at ELSE o.last_seen_at END) * "
    "1000000)::bigint) "
    "  ORDER BY e.id), '[]')::text "
    "FROM fleet_rollback_events e LEFT JOIN agents o ON o.id = e.agent_id AND o.tenant_id = e.tenant_id "
    "WHERE a.lifecycle_status = 'active' AND e.tenant_id = a.tenant_id AND e.resolved_at IS NULL "
    "  AND e.grace_expires_at <= a.watched_at "
    "  AND NOT (e.agent_id = a.id AND a.version <> '' AND a.version = a.previous_version))";

// Entries are appended to `out` as they are decoded, so on an error `out` may already hold the
// entries before the bad one. The text "[]", which the query yields for an inactive agent or for
// no due jumps, adds nothing and succeeds.
Status decodeHaltCandidates(std::string_view text, std::vector<haltCandidate>& out) {
  auto parsed = json::parse(text, size_t{16} << 20);
  if (!parsed.ok()) return errorf("scan rollback event: %w", parsed.error());
  const nlohmann::json& v = *parsed;
  if (!v.is_array()) return errorf("scan rollback event: %w", Error("not an array", json::ErrWrongType));
  for (const nlohmann::json& item : v) {
    // The five positions follow the json_build_array call in kHeartbeatPendingJumps: agent,
    // previous version, new version, channel, last seen. A change to one side needs the same
    // change here. Only the last may be null, because the query gives the channel a default.
    if (!item.is_array() || item.size() != 5 || !item[0].is_string() || !item[1].is_string() || !item[2].is_string() ||
        !item[3].is_string() || !(item[4].is_null() || item[4].is_number_integer())) {
      return errorf("scan rollback event: %w", Error("unexpected entry", json::ErrWrongType));
    }
    haltCandidate c{item[0].get<std::string>(), item[1].get<std::string>(), item[2].get<std::string>(),
                    item[3].get<std::string>(), std::nullopt};
    // The query sends whole microseconds since the epoch, so 1500000 stands for 1.5 s after it.
    // Null stays nullopt, which HaltOfflineCandidates counts as offline: the agent's row is gone
    // or was never seen.
    if (!item[4].is_null()) c.lastSeenAt = TimePoint(std::chrono::microseconds(item[4].get<int64_t>()));
    out.push_back(std::move(c));
  }
  return Status();
}

// The comparison is exact and case-sensitive, so "Canary" and the empty string are refused.
Status checkUpgradeChannel(std::string_view channel) {
  if (channel == "stable" || channel == "canary") return Status();
  return errorf("invalid upgrade channel %q (allowed: stable, canary)", channel);
}

// The tenant is part of the WHERE clause, so an agent of another tenant is reported as not found
// instead of being changed.
Status FleetStore::SetAgentUpgradeChannel(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                          std::string_view channel) const {
  PLM_TRY(checkUpgradeChannel(channel));
  auto n = pool_.exec_params(ctx, "UPDATE agents SET upgrade_channel = $3 WHERE id = $1 AND tenant_id = $2", agentID,
                             tenant.str(), channel);
  if (!n.ok()) return errorf("set agent upgrade channel: %w", n.error());
  // PostgreSQL counts matched rows, not changed ones, so setting the channel an agent already has
  // does not end up here.
  if (*n == 0) return ErrAgentNotFound;
  return Status();
}

// A NULL channel reads as "stable", the same default the watchdog queries use, so an empty result
// means that no row was read.
std::string FleetStore::GetAgentUpgradeChannel(const Context& ctx, const UUID& tenant, std::string_view agentID) const {
  auto v = pool_.query_value<std::string>(
      ctx, "SELECT COALESCE(upgrade_channel, 'stable') FROM agents WHERE id = $1 AND tenant_id = $2", agentID,
      tenant.str());
  return v.ok() ? *v : std::string();
}

std::string FleetStore::GetFleetUpgradeTarget(const Context& ctx, const UUID& tenant, std::string_view channel) const {
  auto v = pool_.query_value<std::string>(
      ctx, "SELECT target_version FROM fleet_upgrade_targets WHERE tenant_id = $1 AND channel = $2", tenant.str(),
      channel);
  return v.ok() ? *v : std::string();
}

// The channel is checked before the version is looked at, so clearing the target of an unknown
// channel fails as well.
Status FleetStore::SetFleetUpgradeTarget(const Context& ctx, const UUID& tenant, std::string_view channel,
                                         std::string_view version, std::string_view promotedBy) const {
  PLM_TRY(checkUpgradeChannel(channel));
  if (version.empty()) {
    // The number of deleted rows is not looked at: clearing a channel that has no target succeeds,
    // and repeating the call does no harm.
    auto n = pool_.exec_params(ctx, "DELETE FROM fleet_upgrade_targets WHERE tenant_id = $1 AND channel = $2",
                               tenant.str(), channel);
    if (!n.ok()) return errorf("clear fleet upgrade target: %w", n.error());
    return Status();
  }
  // One row per tenant and channel, so a new promotion replaces the old one. The conflict branch
  // sets promoted_at itself; promoting the same version again therefore still renews the time and
  // the promoter.
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO fleet_upgrade_targets (tenant_id, channel, target_version, promoted_by) "
                             "VALUES ($1, $2, $3, $4) ON CONFLICT (tenant_id, channel) DO UPDATE SET "
                             "target_version = EXCLUDED.target_version, promoted_at = now(), "
                             "promoted_by = EXCLUDED.promoted_by",
                             tenant.str(), channel, version, promotedBy);
  if (!n.ok()) return errorf("set fleet upgrade target: %w", n.error());
  return Status();
}

Result<std::vector<FleetUpgradeTarget>> FleetStore::ListFleetUpgradeTargets(const Context& ctx,
                                                                            const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT channel, target_version, promoted_at, promoted_by FROM fleet_upgrade_targets "
                          "WHERE tenant_id = $1 ORDER BY channel",
                          tenant.str());
  if (!rows.ok()) return errorf("list fleet upgrade targets: %w", rows.error());
  std::vector<FleetUpgradeTarget> out;
  for (const pg::Row& r : *rows) {
    FleetUpgradeTarget t;
    // Columns are bound by position, so this list and the SELECT must keep the same order. One
    // unreadable row fails the whole list; no partial result is returned.
    if (Status st = r.scan(t.Channel, t.TargetVersion, t.PromotedAt, t.PromotedBy); !st.ok()) {
      return errorf("scan fleet upgrade target: %w", st.error());
    }
    out.push_back(std::move(t));
  }
  return out;
}

// An agent that has not stored a version also gives "", the value the heartbeat SQL treats as no
// previous version.
std::string FleetStore::GetAgentVersion(const Context& ctx, const UUID& tenant, std::string_view agentID) const {
  auto v = pool_.query_value<std::string>(
      ctx, "SELECT COALESCE(version, '') FROM agents WHERE id = $1 AND tenant_id = $2", agentID, tenant.str());
  return v.ok() ? *v : std::string();
}

// Only pending events block the insert, so the same jump can be recorded again once the earlier
// one is resolved. The versions are stored as given: the empty and equal ones that
// kHeartbeatVersionWatch filters out are for the caller to keep away. A jump detected at 12:00:00
// has its grace until 12:05:00.
Status FleetStore::RecordVersionJump(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                     std::string_view previousVersion, std::string_view newVersion,
                                     TimePoint detectedAt) const {
  auto n = pool_.exec_params(
      ctx,
      "INSERT INTO fleet_rollback_events (tenant_id, agent_id, previous_version, new_version, detected_at, "
      "grace_expires_at) SELECT $1, $2, $3, $4, $5, $6 WHERE NOT EXISTS (SELECT 1 FROM fleet_rollback_events "
      "WHERE tenant_id = $1 AND agent_id = $2 AND previous_version = $3 AND new_version = $4 AND resolved_at IS NULL)",
      tenant.str(), agentID, previousVersion, newVersion, detectedAt, detectedAt + kVersionJumpGrace);
  if (!n.ok()) return errorf("record version jump: %w", n.error());
  return Status();
}

// Settles all pending events of the agent, whatever their versions. Matching no row is a success,
// which is what lets heartbeats repeat it.
Status FleetStore::ResolveVersionJumps(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                       std::string_view resolver) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE fleet_rollback_events SET resolved_at = now(), resolved_by = $3 "
                             "WHERE tenant_id = $1 AND agent_id = $2 AND resolved_at IS NULL",
                             tenant.str(), agentID, resolver);
  if (!n.ok()) return errorf("resolve version jumps: %w", n.error());
  return Status();
}

// The LEFT JOIN keeps events whose agent row is gone; they come back with channel "stable" and no
// last-seen time, and so count as offline. The conditions and the order mirror
// kHeartbeatPendingJumps and must change together with it. The order matters because the first
// offline candidate of a channel is the one its halt names.
Result<int64_t> FleetStore::CheckAndHaltRollout(const Context& ctx, const UUID& tenant, TimePoint now) const {
  auto rows = pool_.query(ctx,
                          "SELECT e.agent_id, e.previous_version, e.new_version, "
                          "COALESCE(a.upgrade_channel, 'stable'), a.last_seen_at FROM fleet_rollback_events e "
                          "LEFT JOIN agents a ON a.id = e.agent_id AND a.tenant_id = e.tenant_id "
                          "WHERE e.tenant_id = $1 AND e.resolved_at IS NULL AND e.grace_expires_at <= $2 "
                          "ORDER BY e.id",
                          tenant.str(), now);
  if (!rows.ok()) return errorf("check rollback events: %w", rows.error());
  std::vector<haltCandidate> candidates;
  for (const pg::Row& r : *rows) {
    haltCandidate c;
    if (Status st = r.scan(c.agentID, c.prevVer, c.newVer, c.channel, c.lastSeenAt); !st.ok()) {
      return errorf("scan rollback event: %w", st.error());
    }
    candidates.push_back(std::move(c));
  }
  return HaltOfflineCandidates(ctx, tenant, now, candidates);
}

Result<int64_t> FleetStore::HaltOfflineCandidates(const Context& ctx, const UUID& tenant, TimePoint now,
                                                  const std::vector<haltCandidate>& candidates) const {
  int64_t halts = 0;
  for (const haltCandidate& c : candidates) {
    // The limit itself still counts as online: 180 s of silence is not offline, 181 s is.
    const bool offline = !c.lastSeenAt || now - *c.lastSeenAt > kAgentOfflineAfter;
    if (!offline) continue;  // its next heartbeat with this version resolves it
    const std::string reason = strf("agent %s offline nach Versionssprung %s → %s", c.agentID, c.prevVer, c.newVer);
    // The halt comes before the resolving. If the second statement fails, the event stays pending
    // and a later pass tries again, finding the halt in place; the other way round, a failure
    // between the two would lose the halt.
    if (Status st = haltRollout(ctx, tenant, c.channel, c.agentID, reason); !st.ok()) return st.error();
    // This also resolves jumps of the agent whose grace is still running. If the agent has two
    // candidates in the list, the second round finds the halt active and no pending event, changes
    // nothing, and is still counted, giving 2.
    auto n = pool_.exec_params(ctx,
                               "UPDATE fleet_rollback_events SET resolved_at = now(), resolved_by = 'watchdog:halted' "
                               "WHERE tenant_id = $1 AND agent_id = $2 AND resolved_at IS NULL",
                               tenant.str(), c.agentID);
    if (!n.ok()) return errorf("resolve halted event: %w", n.error());
    ++halts;
  }
  return halts;
}

namespace {

// The halt of one channel over ($1 tenant, $2 channel, $3 agent, $4
// reason): an active halt keeps its first agent, reason and time.
constexpr std::string_view kHaltRollout =
    "INSERT INTO fleet_rollback_halts (tenant_id, channel, halted_by_agent, halted_reason) "
    "VALUES ($1, $2, $3, $4) ON CONFLICT (tenant_id, channel) DO UPDATE SET "
    "halted_at = now(), halted_by_agent = EXCLUDED.halted_by_agent, "
    "halted_reason = EXCLUDED.halted_reason, cleared_at = NULL, cleared_by = NULL "
    "WHERE fleet_rollback_halts.cleared_at IS NOT NULL";

}  // namespace

// The affected count is ignored on purpose of the upsert's WHERE: with a halt already active it
// updates no row, and that is success here. The channel is not checked against the known ones.
Status FleetStore::haltRollout(const Context& ctx, const UUID& tenant, std::string_view channel,
                               std::string_view agentID, std::string_view reason) const {
  auto n = pool_.exec_params(ctx, kHaltRollout, tenant.str(), channel, agentID, reason);
  if (!n.ok()) return errorf("halt rollout: %w", n.error());
  return Status();
}

// The CTEs and the halt share one snapshot, so the NOT EXISTS in `event` still sees as pending the
// row that `settle` is resolving. That is what keeps a jump of the same versions from being stored
// twice. Splitting this into statements run one after the other would break it.
Status FleetStore::RecordAgentRollback(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                       std::string_view fromVersion, std::string_view toVersion,
                                       std::string_view channel, TimePoint detectedAt) const {
  // One statement: the event, the halt and the settling of the agent's
  // other pending jumps happen together or not at all. A pending jump of
  // the same versions (the heartbeat's version watch saw the way back) is
  // the event itself, settled with the rest.
  static const std::string sql = strf(
      "WITH settle AS (UPDATE fleet_rollback_events SET resolved_at = now(), resolved_by = 'watchdog:halted' "
      "  WHERE tenant_id = $1 AND agent_id = $3 AND resolved_at IS NULL), "
      "event AS (INSERT INTO fleet_rollback_events (tenant_id, agent_id, previous_version, new_version, "
      "  detected_at, grace_expires_at, resolved_at, resolved_by) "
      "  SELECT $1, $3, $5, $6, $7, $8, now(), 'watchdog:halted' WHERE NOT EXISTS (SELECT 1 "
      "    FROM fleet_rollback_events WHERE tenant_id = $1 AND agent_id = $3 AND previous_version = $5 "
      "    AND new_version = $6 AND resolved_at IS NULL)) %s",
      kHaltRollout);
  const std::string reason =
      strf("agent %s nach Fehlstart von %s zurückgesetzt auf %s", agentID, fromVersion, toVersion);
  // The first four arguments are fixed by kHaltRollout, which forms the tail of the statement; the
  // additions start at $5. A move from 1.4.0 back to 1.3.2 is stored with 1.4.0 as the previous
  // version.
  auto n = pool_.exec_params(ctx, sql, tenant.str(), channel, agentID, reason, fromVersion, toVersion, detectedAt,
                             detectedAt + kVersionJumpGrace);
  if (!n.ok()) return errorf("record agent rollback: %w", n.error());
  return Status();
}

std::optional<FleetRollbackHalt> FleetStore::IsRolloutHalted(const Context& ctx, const UUID& tenant,
                                                             std::string_view channel) const {
  auto rows = pool_.query(ctx,
                          "SELECT channel, halted_at, halted_by_agent, halted_reason, cleared_at, "
                          "COALESCE(cleared_by, '') FROM fleet_rollback_halts "
                          "WHERE tenant_id = $1 AND channel = $2 AND cleared_at IS NULL",
                          tenant.str(), channel);
  // A failed read gives the same answer as no halt, so a caller cannot tell the two apart from the
  // result.
  if (!rows.ok() || rows->empty()) return std::nullopt;
  FleetRollbackHalt h;
  // ClearedAt is empty here, as the query takes only uncleared rows. ClearedBy is a plain string,
  // which is why the query turns the NULL left by a halt into ''.
  if (!rows->row(0).scan(h.Channel, h.HaltedAt, h.HaltedByAgent, h.HaltedReason, h.ClearedAt, h.ClearedBy).ok()) {
    return std::nullopt;
  }
  return h;
}

// The row is marked, not deleted, so the halt's agent and reason stay until kHaltRollout reopens
// it. Events already resolved with the halt do not bring it back; that takes another due jump or a
// reported rollback.
Status FleetStore::ClearRolloutHalt(const Context& ctx, const UUID& tenant, std::string_view channel,
                                    std::string_view clearedBy) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE fleet_rollback_halts SET cleared_at = now(), cleared_by = $3 "
                             "WHERE tenant_id = $1 AND channel = $2 AND cleared_at IS NULL",
                             tenant.str(), channel, clearedBy);
  if (!n.ok()) return errorf("clear rollback halt: %w", n.error());
  // A channel that was never halted and one already cleared both match no row and give this error,
  // so a second clear is not silent.
  if (*n == 0) return errorf("no active halt for channel %q", channel);
  return Status();
}

// Oldest halt first. The query leaves out the clearing columns, so ClearedAt and ClearedBy keep
// their default values.
Result<std::vector<FleetRollbackHalt>> FleetStore::ListActiveRollbackHalts(const Context& ctx,
                                                                           const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT channel, halted_at, halted_by_agent, halted_reason FROM fleet_rollback_halts "
                          "WHERE tenant_id = $1 AND cleared_at IS NULL ORDER BY halted_at",
                          tenant.str());
  if (!rows.ok()) return errorf("list rollback halts: %w", rows.error());
  std::vector<FleetRollbackHalt> out;
  for (const pg::Row& r : *rows) {
    FleetRollbackHalt h;
    if (Status st = r.scan(h.Channel, h.HaltedAt, h.HaltedByAgent, h.HaltedReason); !st.ok()) {
      return errorf("scan rollback halt: %w", st.error());
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace pellomar::authifadapter
