// FleetStore: staged agent upgrades. Every agent follows a channel
// (`agents.upgrade_channel`, "stable" or "canary"); each tenant promotes one
// target version per channel (`fleet_upgrade_targets`); every observed
// version jump of an agent is watched for a grace period
// (`fleet_rollback_events`); and an agent that falls silent after its jump
// halts its channel (`fleet_rollback_halts`) until an operator clears it.
// The contract every store keeps is in store.hpp.
//
// Versions are opaque text compared exactly. No lock is held: several
// heartbeats may run the watchdog pass for one tenant at once, resolving is
// idempotent, and the unique (tenant, channel) row makes a double halt one
// row.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

inline constexpr std::chrono::seconds kVersionJumpGrace{300};
// An agent is offline when more than this has passed since it was last seen.
inline constexpr std::chrono::seconds kAgentOfflineAfter{180};

struct FleetUpgradeTarget {
  std::string Channel;
  std::string TargetVersion;
  TimePoint PromotedAt;
  std::string PromotedBy;
};

struct FleetRollbackHalt {
  std::string Channel;
  TimePoint HaltedAt;
  std::string HaltedByAgent;
  std::string HaltedReason;
  std::optional<TimePoint> ClearedAt;
  std::string ClearedBy;
};

// The watchdog's working row: a pending version jump whose grace is over,
// with its agent's channel and last heartbeat (none when the row is gone).
struct haltCandidate {
  std::string agentID;
  std::string prevVer;
  std::string newVer;
  std::string channel;
  std::optional<TimePoint> lastSeenAt;
};

// The heartbeat's share of the watchdog, run inside the statement that
// refreshes the agent's row (agent_store.cpp) so that a heartbeat costs one
// transaction. Both read the CTE `up`, the refreshed row, with the columns
// id, tenant_id, lifecycle_status, version, upgrade_channel, last_seen_at,
// previous_version (the stored version before the write, '' for none),
// watched_at (the console's time of the heartbeat) and grace_until
// (watched_at + kVersionJumpGrace), and act only for an active agent.
//
// kHeartbeatVersionWatch: CTEs that do what RecordVersionJump (versions both
// non-empty and different) or ResolveVersionJumps with "heartbeat" (the
// reported version non-empty and unchanged) do.
extern const std::string_view kHeartbeatVersionWatch;
// kHeartbeatPendingJumps: with `up` in scope as `a`, the candidates the
// watchdog pass reads, as of after the version watch and the refresh (the
// agent's own jumps it confirms are not among them, its own row counts as
// just seen), as a JSON array text for decodeHaltCandidates.
extern const std::string_view kHeartbeatPendingJumps;
Status decodeHaltCandidates(std::string_view text, std::vector<haltCandidate>& out);

// Whether `channel` is one of "stable" and "canary"; else the error
// "invalid upgrade channel %q (allowed: stable, canary)".
Status checkUpgradeChannel(std::string_view channel);

class FleetStore {
 public:
  explicit FleetStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // ErrAgentNotFound for no row, else "set agent upgrade channel: %w".
  Status SetAgentUpgradeChannel(const Context& ctx, const UUID& tenant, std::string_view agentID,
                                std::string_view channel) const;
  // "" when the row is missing or cannot be read.
  std::string GetAgentUpgradeChannel(const Context& ctx, const UUID& tenant, std::string_view agentID) const;
  // "" when there is none or it cannot be read.
  std::string GetFleetUpgradeTarget(const Context& ctx, const UUID& tenant, std::string_view channel) const;
  // Promotes `version` (an empty one clears the channel's target).
  Status SetFleetUpgradeTarget(const Context& ctx, const UUID& tenant, std::string_view channel,
                               std::string_view version, std::string_view promotedBy) const;
  Result<std::vector<FleetUpgradeTarget>> ListFleetUpgradeTargets(const Context& ctx, const UUID& tenant) const;
  // "" when the row is missing or cannot be read.
  std::string GetAgentVersion(const Context& ctx, const UUID& tenant, std::string_view agentID) const;

  // A pending event with grace until detectedAt + 300 s, unless one with the
  // same agent and versions is pending already.
  Status RecordVersionJump(const Context& ctx, const UUID& tenant, std::string_view agentID,
                           std::string_view previousVersion, std::string_view newVersion, TimePoint detectedAt) const;
  Status ResolveVersionJumps(const Context& ctx, const UUID& tenant, std::string_view agentID,
                             std::string_view resolver) const;
  // The watchdog pass: every pending event whose grace ended by `now` and
  // whose agent is offline halts the agent's channel and is resolved
  // "watchdog:halted". The number of halts made (a halt already active
  // counts too), with the count so far when a step fails.
  Result<int64_t> CheckAndHaltRollout(const Context& ctx, const UUID& tenant, TimePoint now) const;
  // The pass after its read: the halts for `candidates` (read as of `now`),
  // counted as CheckAndHaltRollout counts them.
  Result<int64_t> HaltOfflineCandidates(const Context& ctx, const UUID& tenant, TimePoint now,
                                        const std::vector<haltCandidate>& candidates) const;
  // The agent's own verdict on a release: it moved back from `fromVersion`
  // to `toVersion` because that release could not keep up its heartbeat.
  // Records the event, resolved at once "watchdog:halted" (a pending one of
  // the same versions is taken for it), resolves the agent's other pending
  // events the same way and halts `channel` as a silent release does
  // (haltRollout), in one statement.
  // "record agent rollback: %w".
  Status RecordAgentRollback(const Context& ctx, const UUID& tenant, std::string_view agentID,
                             std::string_view fromVersion, std::string_view toVersion, std::string_view channel,
                             TimePoint detectedAt) const;
  // An active halt is left as it is; a cleared one becomes active again.
  Status haltRollout(const Context& ctx, const UUID& tenant, std::string_view channel, std::string_view agentID,
                     std::string_view reason) const;
  // The channel's active halt; none when there is none or it cannot be read.
  std::optional<FleetRollbackHalt> IsRolloutHalted(const Context& ctx, const UUID& tenant,
                                                   std::string_view channel) const;
  // "no active halt for channel %q" when there is none.
  Status ClearRolloutHalt(const Context& ctx, const UUID& tenant, std::string_view channel,
                          std::string_view clearedBy) const;
  Result<std::vector<FleetRollbackHalt>> ListActiveRollbackHalts(const Context& ctx, const UUID& tenant) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
